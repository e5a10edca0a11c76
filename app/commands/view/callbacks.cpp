#include "app/commands/view/callbacks.hpp"

#include <fmt/format.h>

#include <QImage>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>

#include "app/commands/image/params.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/results_table.hpp"
#include "app/core/settings.hpp"
#include "app/display/canvas.hpp"
#include "app/display/overlays.hpp"
#include "app/display/present.hpp"
#include "app/display/redraw.hpp"
#include "app/display/roi_overlay.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr std::uint64_t mebibyte = 1ull << 20;
// The parameter dialog of the image's calibration.
constexpr std::uint8_t calibration_dialog = 16;

// Whether the plane layer shows fewer pixels than the view draws of it: fewer columns than the image's
// or than its width on the screen, or likewise rows (with the pixels' own height).
bool shown_plane_coarser_than_view(const ui::AppWindow& window) {
  if (alternate_view_active(window) || window.multi_image_active() || window.floating_preview_visible())
    return false;
  const QImage shown = window.secondary_frame_image();
  if (shown.isNull()) return false;
  const double extent_x = window.secondary_frame_extent_x() > 0 ? double(window.secondary_frame_extent_x())
                                                                : double(window.image_width());
  const double extent_y = window.secondary_frame_extent_y() > 0 ? double(window.secondary_frame_extent_y())
                                                                : double(window.image_height());
  const QQuickWindow* quick = window.window();
  const double scale = std::max(0.01, quick ? double(quick->devicePixelRatio()) : 1.0);
  const double zoom = double(window.canvas_zoom()) * scale;
  const double aspect = window.alternate_view_zoom() > 0 ? double(window.alternate_view_zoom()) : 1.0;
  const double wanted_x = std::min(extent_x, std::ceil(extent_x * zoom));
  const double wanted_y = std::min(extent_y, std::ceil(extent_y * zoom * aspect));
  return double(shown.width()) < wanted_x || double(shown.height()) < wanted_y;
}

constexpr HandlerRow workspace_row_table[] = {
    {"set_appearance", WiringStep::Appearance,
     with_window<&ui::AppWindow::on_set_appearance, &WiringHandles::locations>(
         [](ui::AppWindow& w, const auto& locations, quint8 appearance) {
           set_appearance(w, locations.settings, appearance);
         })},
    {"rename_image", WiringStep::Edit,
     with_state<&ui::AppWindow::on_rename_image>(
         [](ui::AppWindow& w, const SharedAppState& state) { rename_image(w, state); })},
    {"show_image_properties", WiringStep::Edit,
     with_context<&ui::AppWindow::on_show_image_properties>(
         [](ui::AppWindow& w, const AppContext& c) { open_parameter_dialog(w, c, calibration_dialog); })},
    {"set_measurement_enabled", WiringStep::Analysis,
     holding<&ui::AppWindow::on_set_measurement_enabled, capture::state>(
         [](const SharedAppState& state, int item, bool on) {
           auto locked = state->lock();
           set_measurement_enabled(locked->measurement_settings, item, on);
         })},
    {"store_view_state", WiringStep::View,
     with_context<&ui::AppWindow::on_store_view_state>(
         [](ui::AppWindow& w, const AppContext& context) { store_view_state(w, context); })},
    {"toggle_brightness_contrast", WiringStep::View,
     with_context<&ui::AppWindow::on_toggle_brightness_contrast>(
         [](ui::AppWindow& w, const AppContext& context) { toggle_brightness_contrast(w, context); })},
    {"show_preferences", WiringStep::Preferences,
     with_window<&ui::AppWindow::on_show_preferences>([](ui::AppWindow& w) { show_preferences(w); })},
    {"set_scroll_quality", WiringStep::Preferences,
     with_context<&ui::AppWindow::on_set_scroll_quality, &WiringHandles::locations>(
         [](ui::AppWindow& w, const AppContext& context, const auto& locations, int choice) {
           set_scroll_quality(w, context, locations.preferences, choice);
         })},
    {"set_keep_overview", WiringStep::Preferences,
     with_context<&ui::AppWindow::on_set_keep_overview, &WiringHandles::locations>(
         [](ui::AppWindow& w, const AppContext& context, const auto& locations, bool on) {
           set_keep_overview(w, context, locations.preferences, on);
         })},
    {"set_zarr_cache_size", WiringStep::ZarrCache,
     with_state<&ui::AppWindow::on_set_zarr_cache_size, &WiringHandles::cache_sizes,
                &WiringHandles::locations>(
         [](ui::AppWindow& w, const SharedAppState& state, const auto& sizes, const auto& locations,
            int index) { set_zarr_cache_size(w, state, *sizes, locations.preferences, index); })},
};

}  // namespace

std::filesystem::path local_path(const QString& entry) {
  // The panels and drops give URLs; a plain path is taken as it is.
  const QUrl url(entry);
  const QString file = url.isLocalFile() ? url.toLocalFile() : entry;
  return std::filesystem::path(file.toStdString());
}

std::span<const HandlerRow> workspace_callback_rows() { return workspace_row_table; }

ZarrCacheChoice zarr_cache_choice(std::uint64_t budget_bytes) {
  ZarrCacheChoice choice;
  choice.index = -1;
  for (const std::uint64_t mib : zarr_cache_choices_mib) {
    if (mib * mebibyte == budget_bytes) choice.index = int(choice.sizes.size());
    choice.sizes.push_back(mib * mebibyte);
    choice.labels.push_back(mib < 1024 ? fmt::format("{} MiB", mib) : fmt::format("{} GiB", mib / 1024));
  }
  if (choice.index < 0) {
    choice.index = int(choice.sizes.size());
    choice.sizes.push_back(budget_bytes);
    choice.labels.push_back(fmt::format("Custom · {:.1f} MiB", double(budget_bytes) / double(mebibyte)));
  }
  return choice;
}

void set_appearance(ui::AppWindow& window, const std::optional<std::filesystem::path>& settings,
                    std::uint8_t appearance) {
  static constexpr std::array<const char*, 3> words = {"system", "light", "dark"};
  if (appearance >= words.size()) return;
  window.write_appearance(appearance);
  if (!settings) return;
  if (auto saved = save_appearance(*settings, words[appearance]); !saved)
    std::fprintf(stderr, "Unable to save appearance preference: %s\n", saved.error().c_str());
}

void set_scroll_quality(ui::AppWindow& window, const AppContext& context,
                        const std::optional<std::filesystem::path>& preferences, int choice) {
  ScrollQualityChange change;
  {
    auto state = context.state->lock();
    change = choose_scroll_quality(*state, choice);
  }
  window.set_scroll_quality_choice(change.scroll_quality);
  window.set_scroll_quality_effective(change.scroll_quality);
  if (!change.changed) return;
  (void)save_preferences(preferences, change.preferences);
  // The level choice reads the quality: the view is redrawn with it at once.
  if (!window.playing()) rerender_current_plane(context, render_quality::navigation);
}

void set_keep_overview(ui::AppWindow& window, const AppContext& context,
                       const std::optional<std::filesystem::path>& preferences, bool on) {
  Preferences stored;
  bool changed = false;
  {
    auto state = context.state->lock();
    changed = state->overview_enabled != on;
    state->overview_enabled = on;
    stored = state->preferences();
  }
  window.write_keep_overview(on);
  if (!changed) return;
  (void)save_preferences(preferences, stored);
  {
    // Every retained overview is dropped, and a build still running is outdated by the raised revision.
    auto state = context.state->lock();
    for (ImageEntry& entry : state->documents) {
      forget_resident_preview(entry);
    }
  }
  if (!window.playing()) rerender_current_plane(context, render_quality::navigation);
}

void set_zarr_cache_size(ui::AppWindow& window, const SharedAppState& state,
                         const std::vector<std::uint64_t>& sizes,
                         const std::optional<std::filesystem::path>& preferences, int index) {
  if (index < 0 || std::size_t(index) >= sizes.size()) return;
  const std::uint64_t bytes = sizes[std::size_t(index)];
  ij::io::set_zarr_cache_budget(bytes);
  window.set_zarr_cache_index(index);
  // A custom size is applied but neither stored nor saved.
  const bool preset = bytes % mebibyte == 0 && std::ranges::find(zarr_cache_choices_mib, bytes / mebibyte) !=
                                                   std::end(zarr_cache_choices_mib);
  if (!preset) return;
  Preferences stored;
  {
    auto locked = state->lock();
    locked->zarr_cache_mib = bytes / mebibyte;
    stored = locked->preferences();
  }
  (void)save_preferences(preferences, stored);
}

void set_measurement_enabled(MeasurementSettings& s, int item, bool on) {
  // The dialog's rows, in their order; a negative row counts as the first, one past the last changes nothing.
  const auto& choices = measurement_choices();
  if (item >= int(choices.size())) return;
  s.*choices[item < 0 ? 0 : std::size_t(item)].field = on;
}

void rename_image(ui::AppWindow& window, const SharedAppState& state) {
  std::string title;
  {
    auto locked = state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    locked->open_text_input = {TextInputPurpose::RenameImage};
    title = entry->document.display_title();
  }
  window.set_text_input_title(QStringLiteral("Rename image"));
  window.set_text_input_value(to_qstring(title));
  window.set_text_input_visible(true);
}

void show_preferences(ui::AppWindow& window) {
  if (!window.modal_open()) window.set_preferences_visible(true);
}

void store_view_state(ui::AppWindow& window, const AppContext& context) {
  const auto view = read_view_state(window);
  if (!view) return;
  bool drawn_whole = false;
  {
    auto locked = context.state->lock();
    if (ImageEntry* entry = locked->active_entry()) {
      entry->view_state = *view;
      const auto& doc = entry->document;
      drawn_whole = !doc.stack->supports_region_reads(doc.c, doc.z, doc.t);
    }
  }
  // The handles and the point marks are sized for the zoom they are drawn at, so that they keep their size
  // on the screen.
  refresh_canvas_overlays(window, context.state);
  refresh_roi_overlay(window, context.state);
  // A plane drawn whole may show a reduced copy made for a smaller zoom (the first picture of a large
  // image); zoomed past it, the copy would show pixels that are not the image's.
  if (drawn_whole && shown_plane_coarser_than_view(window))
    request_redraw(context, window.brightness_contrast_visible());
}

void toggle_brightness_contrast(ui::AppWindow& window, const AppContext& context) {
  // The panel counts as shown only while the user can see it: the flag alone stays set when the inspector
  // is hidden or shows another tab, and flipping it then would change nothing on the screen.
  constexpr int display_tab = 1;
  const bool shown = window.brightness_contrast_visible() && window.inspector_visible() &&
                     window.inspector_tab() == display_tab;
  window.set_brightness_contrast_visible(!shown);
  if (shown) {
    window.set_inspector_visible(false);
    return;
  }
  window.set_inspector_visible(true);
  window.write_inspector_tab(display_tab);
  request_redraw(context, true);
}

void apply_zarr_cache_choice(ui::AppWindow& window, const ZarrCacheChoice& choice) {
  window.set_zarr_cache_choices(to_string_list(choice.labels));
  window.set_zarr_cache_index(choice.index);
}

}  // namespace app
