/*
 * Switches inspector pages and the threshold overlay: both handlers write the window's property
 * and, where the picture changes with it, ask for a redraw, while the row table binds them to
 * their window callbacks.
 */
#include "app/commands/view/inspector.hpp"

#include "app/commands/image/threshold.hpp"
#include "app/core/handlers.hpp"
#include "app/display/redraw.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr HandlerRow inspector_row_table[] = {
    {"set_inspector_tab", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_set_inspector_tab>(
         [](ui::AppWindow& w, const AppContext& c, int tab) { set_inspector_tab(w, c, tab); })},
    {"set_threshold_overlay_shown", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_set_threshold_overlay_shown>(
         [](ui::AppWindow& w, const AppContext& c, bool on) { set_threshold_overlay_shown(w, c, on); })},
};

}  // namespace

void set_inspector_tab(ui::AppWindow& window, const AppContext& context, int tab) {
  window.write_inspector_tab(tab);
  if (tab == int(ui::InspectorPage::Display)) {
    window.set_brightness_contrast_visible(true);
    request_redraw(context, true);
  } else if (tab == int(ui::InspectorPage::Mask)) {
    prepare_threshold_panel(window, context);
  } else if (tab == int(ui::InspectorPage::Rois)) {
    window.set_rois_visible(true);
  }
}

void set_threshold_overlay_shown(ui::AppWindow& window, const AppContext& context, bool shown) {
  {
    // The inner block releases the state lock before the window is written; without an active
    // image the early return leaves the window's flag as it was too.
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    entry->threshold_overlay_shown = shown;
  }
  window.write_threshold_overlay_shown(shown);
  // The second argument asks for the histogram as well, which is needed only while the brightness
  // and contrast panel is open.
  request_redraw(context, window.brightness_contrast_visible());
}

std::span<const HandlerRow> inspector_command_rows() { return inspector_row_table; }

}  // namespace app
