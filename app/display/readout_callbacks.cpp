#include "app/display/readout_callbacks.hpp"

#include <QString>

#include "app/core/completion.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/floating_preview.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// While a polygon is being drawn, its outline runs on to the pointer. A busy state skips this move: the
// pointer never waits for another thread.
void follow_outline_to_pointer(ui::AppWindow& window, const SharedAppState& state, float x, float y) {
  std::string path;
  {
    auto guard = state->try_lock();
    if (!guard) return;
    const FloatingEdit& edit = (*guard)->floating_edit;
    if (!edit.outline || !(*guard)->active_entry()) return;
    path = floating_outline_path(edit, ij::core::RoiPoint{x, y});
  }
  window.set_floating_region_path(to_qstring(path));
}

constexpr HandlerRow readout_row_table[] = {
    {"clear_pointer_readout", WiringStep::View,
     with_window<&ui::AppWindow::on_clear_pointer_readout, &WiringHandles::readout>(
         [](ui::AppWindow& w, const auto& readout) { clear_pointer_readout(w, *readout); })},
    {"plane_value_at", WiringStep::View,
     with_window<&ui::AppWindow::on_plane_value_at, &WiringHandles::readout>(
         [](ui::AppWindow&, const auto& readout, float x, float y) {
           return to_qstring(active_pixel_readout_at(*readout, x, y));
         })},
    {"viewer_pointer_hover", WiringStep::View,
     // The state travels inside the read-out's own handles.
     with_window<&ui::AppWindow::on_viewer_pointer_hover, &WiringHandles::readout>(
         [](ui::AppWindow& w, const auto& readout, float x, float y) {
           // The 3-D view has no pixel under the pointer; a resliced view's pixel is a sample of the
           // volume, not of the document's plane at the same coordinates.
           if (w.volume_view_shown()) return clear_pointer_readout(w, *readout);
           if (w.resliced_view_active()) return w.set_pointer_readout(w.invoke_volume_value_at(x, y));
           w.set_pointer_readout(to_qstring(active_pixel_readout_at(*readout, x, y)));
           follow_outline_to_pointer(w, readout->state, x, y);
         })},
};

}  // namespace

void clear_pointer_readout(ui::AppWindow& window, const PixelReadout& readout) {
  cancel_pixel_readout(readout);
  window.set_pointer_readout(QString());
}

std::span<const HandlerRow> pointer_readout_rows() { return readout_row_table; }

ReadoutDeliver ui_readout_deliver(std::weak_ptr<ui::AppWindow> window) {
  return [window = std::move(window)](const SharedCounter& generation, const SharedAppState& state,
                                      PixelReadoutRequest request, std::string text) {
    // Current while no newer request raised the generation and the active entry still matches the request.
    Completion completion{[generation, state, request = std::move(request)](ui::AppWindow&) {
                            return readout_answer_current(generation, state, request);
                          },
                          [text = std::move(text)](ui::AppWindow& w) {
                            w.set_pointer_readout(to_qstring(text));
                            return Refresh::None;
                          }};
    // Dropped without a message when no event loop takes it.
    (void)post_completion(window, std::move(completion));
  };
}

}  // namespace app
