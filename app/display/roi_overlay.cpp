/*
 * Turns the ROI list into a plain view value under the state lock and writes it to the window once
 * the lock is released, so the setters never run with the state locked.
 */
#include "app/display/roi_overlay.hpp"

#include <QStringList>
#include <algorithm>

#include "app/core/qt_text.hpp"
#include "ui/app_window.hpp"

namespace app {

RoiOverlayView roi_overlay_view(const AppState& state, float zoom) {
  RoiOverlayView view;
  view.show_all = state.show_all_rois;
  const auto& list = state.roi_list;
  // An index past the end of the list leaves the selection at -1.
  if (state.roi_selected && *state.roi_selected < list.size()) view.selected = int(*state.roi_selected);
  // At zoom 2 a mark is 2.5 image pixels, which is 5 on screen; the lower bound prevents a
  // division by zero.
  const double mark = 5.0 / std::max(double(zoom), 0.001);
  for (std::size_t i = 0; i < list.size(); ++i) {
    view.names.push_back(list[i].name);
    if (!view.show_all || int(i) == view.selected) continue;
    if (!view.outline.empty()) view.outline += ' ';
    view.outline += list[i].shape.to_path_commands(mark);
  }
  return view;
}

void sync_roi_overlay(const RoiOverlayView& view, ui::AppWindow& window) {
  QStringList names;
  for (const auto& name : view.names) names << to_qstring(name);
  if (window.roi_names() != names) window.set_roi_names(names);
  window.set_roi_index(view.selected);
  window.set_roi_show_all(view.show_all);
  window.set_roi_outlines_path(to_qstring(view.outline));
}

void refresh_roi_overlay(ui::AppWindow& window, const SharedAppState& state) {
  const float zoom = window.canvas_zoom();
  RoiOverlayView view;
  {
    auto guard = state->lock();
    view = roi_overlay_view(*guard, zoom);
  }
  sync_roi_overlay(view, window);
}

}  // namespace app
