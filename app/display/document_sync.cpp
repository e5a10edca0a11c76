#include "app/display/document_sync.hpp"

#include <fmt/format.h>

#include <QImage>
#include <QList>
#include <QQuickWindow>
#include <QStringList>
#include <cmath>

#include "app/core/history.hpp"
#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/canvas.hpp"
#include "app/display/navigation.hpp"
#include "app/display/navigation_throttle.hpp"
#include "app/display/overlays.hpp"
#include "app/display/present.hpp"
#include "app/display/redraw.hpp"
#include "app/display/resident_preview_upkeep.hpp"
#include "app/display/selection_panel.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr std::uint64_t max_canvas_side = std::uint64_t(1) << 31;

// "Auto · Match the view", then "Original · {w}×{h}" and "Level {i} · {w}×{h}[×{z}]" per level.
QStringList resolution_choices(const ij::core::ImageDocument& doc) {
  QStringList choices;
  if (!doc.pyramid || doc.pyramid->levels.empty()) return choices;
  choices << QStringLiteral("Auto · Match the view");
  for (std::size_t i = 0; i < doc.pyramid->levels.size(); ++i) {
    const auto& stack = *doc.pyramid->levels[i].stack;
    const std::string name = i == 0 ? std::string("Original") : fmt::format("Level {}", i);
    const std::string size = stack.slices() < 2
                                 ? fmt::format("{}×{}", stack.width(), stack.height())
                                 : fmt::format("{}×{}×{}", stack.width(), stack.height(), stack.slices());
    choices << to_qstring(name + " · " + size);
  }
  return choices;
}

// The refreshed sizes and plane counts change the window's layout (the slider rows, the docked inspector),
// and a view render is only shown for the view geometry it was planned for: the redraw is requested once
// the window has laid out the new values, before its next frame is drawn.
void redraw_after_layout(ui::AppWindow& window, const AppContext& context) {
  QQuickWindow* quick = window.window();
  if (!quick) {
    request_first_redraw(context);
    return;
  }
  QObject::connect(
      quick, &QQuickWindow::beforeSynchronizing, &window, [context] { request_first_redraw(context); },
      Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
  quick->update();
}

}  // namespace

float pixel_aspect(const std::optional<ij::core::Calibration>& calibration) {
  if (!calibration) return 1.0F;
  const double w = calibration->pixel_width, h = calibration->pixel_height;
  if (!(std::isfinite(w) && w > 0 && std::isfinite(h) && h > 0)) return 1.0F;
  const double r = h / w;
  const float f = float(r);
  if (!std::isfinite(f) || !(r > 0x1p-150)) return 1.0F;
  return f;
}

void reset_view_images(ui::AppWindow& window) {
  window.set_frame_image(QImage());
  window.set_secondary_frame_image(QImage());
  window.set_preview_image(QImage());
  window.set_preview_extent_x(0);
  window.set_preview_extent_y(0);
}

bool require_plane_view(ui::AppWindow& window) {
  if (!window.volume_view_shown() && !window.resliced_view_active()) return true;
  window.set_status_message(QStringLiteral("Return to XY to edit, measure, or copy image pixels."));
  return false;
}

void sync_active_document_to_window(ui::AppWindow& window, const AppContext& context) {
  // 1-2. The entry's values, copied under the lock; the summary too, with the window's line width and zoom
  // read before.
  window.set_floating_preview_visible(false);
  const int line_width = window.line_width();
  const float zoom = window.canvas_zoom();
  std::optional<ij::core::ImageDocument> copy;
  std::optional<SelectionSummary> overlays;
  NavState nav;
  std::string summary;
  int resolution_index = 0;
  std::uint64_t scroll_quality = 1;
  bool dark_background = true;
  bool threshold_overlay_shown = true;
  PreviewLevelChoice memory_choice;
  bool resident_preview_held = false;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    copy = entry->document;
    nav = navigation_state(*state);
    overlays = build_selection_summary(entry->document, state->floating_edit, line_width, zoom);
    summary = image_summary_text(*entry);
    memory_choice = resident_preview_choices(*entry);
    resident_preview_held = resident_level_of(*entry).has_value();
    resolution_index = entry->auto_resolution ? 0 : int(entry->document.level + 1);
    scroll_quality = entry->scroll_quality;
    dark_background = entry->dark_background;
    threshold_overlay_shown = entry->threshold_overlay_shown;
  }
  const auto& doc = *copy;
  const auto& stack = *doc.stack;

  // 3-5. A new size clears the old pictures; title, status line and the resolution choices.
  if (std::uint64_t(window.image_width()) != stack.width() ||
      std::uint64_t(window.image_height()) != stack.height())
    reset_view_images(window);
  window.set_threshold_overlay(doc.threshold.has_value());
  window.write_dark_background(dark_background);
  window.write_threshold_overlay_shown(threshold_overlay_shown);
  sync_history_panel(window, context.state);
  window.set_window_title(to_qstring(doc.display_title()));
  window.set_status_message(to_qstring(summary));
  window.set_resolution_level_choices(resolution_choices(doc));
  window.set_resolution_index(resolution_index);
  window.set_scroll_quality_effective(int(scroll_quality));
  apply_resident_preview_choices(memory_choice, window);
  window.set_resident_preview_on(resident_preview_held);
  window.set_inspector_available(true);

  // 7. Too large for the canvas.
  if (stack.width() >= max_canvas_side || stack.height() >= max_canvas_side) {
    reset_view_images(window);
    window.set_view_detail_label(QStringLiteral("Image dimensions exceed the canvas limit"));
    return;
  }

  // 6.1-6.3. Sizes, the pixel aspect (the canvas's vertical factor, left to the alternate views while they
  // show) and the positions.
  window.set_image_width(int(stack.width()));
  window.set_image_height(int(stack.height()));
  if (!window.resliced_view_active() && !window.volume_view_shown())
    window.set_alternate_view_zoom(pixel_aspect(doc.calibration));
  window.set_image_depth(int(stack.slices()));
  window.set_z_index(int(doc.z));
  window.set_time_frame_count(int(stack.frames()));
  window.set_t_index(int(doc.t));
  window.set_channel_count(int(stack.channels()));
  window.set_channel_index(int(doc.c));
  window.write_composite_mode(doc.composite);
  // The slider shows the target of a request still pending for this image, else its slice.
  apply_navigation_state(nav, window);

  // 6.4-6.6. Channel names and shown flags; the threshold panel closes without a threshold.
  QStringList names;
  QList<bool> shown, visibility;
  for (std::uint64_t k = 0; k < stack.channels(); ++k) {
    const bool named = doc.channel_names && k < doc.channel_names->size() && !(*doc.channel_names)[k].empty();
    names << (named ? to_qstring((*doc.channel_names)[k]) : QStringLiteral("Channel %1").arg(k + 1));
    if (k < doc.displays.size()) {
      if (k < 8) shown << doc.displays[k].active;
      visibility << doc.displays[k].active;
    }
  }
  window.set_channel_choices(names);
  window.set_channel_shown(shown);
  window.set_channel_visibility(visibility);
  if (!doc.threshold && window.threshold_visible()) window.set_threshold_visible(false);

  // 6.7-6.8. Display range, LUT and the overlays.
  sync_entry_display_range(window, doc);
  sync_lut_to_window(window, &doc);
  sync_canvas_overlays(std::move(*overlays), window);

  // 6.9. The views, the redraw and the planes around the current one.
  refresh_volume_view(context);
  refresh_volume_scene(context);
  redraw_after_layout(window, context);
  if (!alternate_view_active(window)) queue_neighbour_prefetch(context.state, context.post_prefetch);
}

}  // namespace app
