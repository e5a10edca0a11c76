/*
 * Connects the window's pointer read-out callbacks and delivers read-out answers back to the
 * window. The connectors are listed as rows that the wiring walks step by step; each handler keeps
 * a weak window handle and its own copy of the read-out, so a call after the window is gone does
 * nothing or returns an empty text. Answers take the other path: a delivery function packs each
 * text with a test of whether it is still wanted and posts both.
 */
#include "app/workspace/readout_callbacks.hpp"

#include <QString>

#include "app/workspace/completion.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

void connect_clear_pointer_readout(ui::AppWindow& window, const WiringHandles& h) {
  window.on_clear_pointer_readout([weak = h.window, readout = *h.readout] {
    const auto w = weak.lock();
    if (!w) return;
    // Cancelling goes with emptying the text: emptying alone would let a posted answer that still
    // counts as current write its text back.
    cancel_pixel_readout(readout);
    w->set_pointer_readout(QString());
  });
}

void connect_plane_value_at(ui::AppWindow& window, const WiringHandles& h) {
  window.on_plane_value_at([weak = h.window, readout = *h.readout](float x, float y) {
    // The window is only tested, not locked, because the text goes back to the caller and no
    // window property is set.
    if (weak.expired()) return QString();
    return QString::fromStdString(active_pixel_readout_at(readout, x, y));
  });
}

void connect_viewer_pointer_hover(ui::AppWindow& window, const WiringHandles& h) {
  // The state travels inside the read-out's own handles.
  window.on_viewer_pointer_hover([weak = h.window, readout = *h.readout](float x, float y) {
    const auto w = weak.lock();
    if (!w) return;
    w->set_pointer_readout(QString::fromStdString(active_pixel_readout_at(readout, x, y)));
  });
}

constexpr HandlerRow readout_connectors[] = {
    {"clear_pointer_readout",
     WiringStep::View,
     {connect_clear_pointer_readout, capture::window | capture::cell}},
    {"plane_value_at", WiringStep::View, {connect_plane_value_at, capture::window | capture::cell}},
    {"viewer_pointer_hover",
     WiringStep::View,
     {connect_viewer_pointer_hover, capture::window | capture::state | capture::cell}},
};

}  // namespace

std::span<const HandlerRow> pointer_readout_rows() { return readout_connectors; }

ReadoutDeliver ui_readout_deliver(std::weak_ptr<ui::AppWindow> window) {
  return [window = std::move(window)](const SharedCounter& generation, const SharedAppState& state,
                                      PixelReadoutRequest request, std::string text) {
    // Current while no newer request raised the generation and the active entry still matches the request.
    Completion completion{[generation, state, request = std::move(request)](ui::AppWindow&) {
                            // Tested inside the completion rather than before posting, so a
                            // request made in between can still outdate this answer.
                            return readout_answer_current(generation, state, request);
                          },
                          [text = std::move(text)](ui::AppWindow& w) {
                            w.set_pointer_readout(QString::fromStdString(text));
                            return Refresh::None;
                          }};
    // Dropped without a message when no event loop takes it.
    (void)post_completion(window, std::move(completion));
  };
}

}  // namespace app
