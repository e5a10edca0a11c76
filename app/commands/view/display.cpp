/*
 * Changes how the active image is shown: ranges, threshold, LUT, composite mode, visible channels
 * and pyramid level. A handler locks the state, looks up the active entry, edits its document, and
 * releases the lock before it updates the window, since calls such as `sync_tabs_to_window` lock
 * the same state themselves. Slider moves are redrawn through a timer, other edits directly or by
 * a full window sync. Automatic and reset ranges come from a histogram of the plane already in
 * memory. Applying a range to the pixels edits nothing here; it passes one operation per channel
 * to the scope dialog.
 */
#include "app/commands/view/display.hpp"

#include <QList>
#include <QString>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/display/present.hpp"
#include "app/display/redraw.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/ascii.hpp"
#include "ij-core/histogram.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/utf8.hpp"
#include "ij-ops/ops.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// The toggle buttons under the canvas cover the first eight channels; the "Visible" check box all of them.
constexpr std::size_t toggled_channel_count = 8;

// The list must not be empty: `size() - 1` would wrap around and the index would point outside it,
// so callers test `displays.empty()` first. A channel beyond the list uses the last display;
// channel 5 with three displays gives index 2.
ij::core::ChannelDisplay& current_display(ij::core::ImageDocument& doc) {
  return doc.displays[std::min<std::size_t>(doc.c, doc.displays.size() - 1)];
}

// Call this after the edit and under the same lock, because it compares the entry as it stands. It
// sets the flag only; the tab title changes when the tabs are synced.
void recompute_unsaved(ImageEntry& entry) { entry.document.unsaved = document_has_unsaved_changes(entry); }

// Which end of the range a slider moves.
enum class RangeEnd : std::uint8_t { Min, Max };

// Shared body of both sliders. The moved end is clamped and the other stays put: with a range of
// 50 to 200, moving the minimum to 250 stores 200, which leaves an empty range but never a
// reversed one.
void set_display_end(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float value,
                     RangeEnd end) {
  // Comparisons with NaN are false, so the clamping below would let a NaN through and store it as
  // the bound.
  if (std::isnan(value)) return;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry || entry->document.displays.empty()) return;
    auto& display = current_display(entry->document);
    // The moved end stops at the other one; a NaN other end accepts any value.
    if (end == RangeEnd::Max)
      display.max = double(value) < display.min ? display.min : double(value);
    else
      display.min = double(value) > display.max ? display.max : double(value);
    recompute_unsaved(*entry);
  }
  sync_active_display_range(window, context.state);
  // A drag sends many values, so the redraw goes through the timer that the caller owns, while the
  // stored range and the window's numbers follow each value at once.
  schedule_display_rerender(context, window, timer);
}

// The resident plane at the active entry's position and a copy of the entry's document; no plane when it
// is not in memory.
struct CurrentPlane {
  // Null when the plane is not in memory; the shared handle lets the histogram be computed after
  // the state is unlocked.
  ij::core::SharedPlane plane;
  // Tells whether there was an active entry, not whether a plane was found: true with a null
  // `plane` means an image whose plane is not in memory.
  bool present = false;
};

CurrentPlane resident_current_plane(const SharedAppState& shared) {
  auto state = shared->lock();
  const ImageEntry* entry = state->active_entry();
  if (!entry) return {};
  const auto& doc = entry->document;
  return {doc.stack->resident_plane_at(doc.c, doc.z, doc.t), true};
}

// Stores `range` as the current channel's display range of the active entry; false without one.
bool store_current_range(const SharedAppState& shared, double min, double max) {
  // The entry is looked up again because callers compute their histogram with the state unlocked,
  // and a pointer from the earlier lock must not be kept. The bounds are stored as given, without
  // an order check.
  auto state = shared->lock();
  ImageEntry* entry = state->active_entry();
  if (!entry || entry->document.displays.empty()) return false;
  auto& display = current_display(entry->document);
  display.min = min;
  display.max = max;
  recompute_unsaved(*entry);
  return true;
}

constexpr HandlerRow display_row_table[] = {
    {"apply_typed_display_range", WiringStep::View,
     with_context<&ui::AppWindow::on_apply_typed_display_range>(
         [](ui::AppWindow& w, const AppContext& context, bool threshold) {
           apply_typed_display_range(w, context, threshold);
         })},
    {"set_display_min", WiringStep::View,
     with_context<&ui::AppWindow::on_set_display_min, &WiringHandles::display_range_timer>(
         [](ui::AppWindow& w, const AppContext& context, const auto& timer, float value) {
           // Without a timer the slider value is dropped entirely, not just its redraw.
           if (timer) set_display_min(w, context, *timer, value);
         })},
    {"set_display_max", WiringStep::View,
     with_context<&ui::AppWindow::on_set_display_max, &WiringHandles::display_range_timer>(
         [](ui::AppWindow& w, const AppContext& context, const auto& timer, float value) {
           if (timer) set_display_max(w, context, *timer, value);
         })},
    {"auto_display_range", WiringStep::View,
     with_context<&ui::AppWindow::on_auto_display_range>(
         [](ui::AppWindow& w, const AppContext& context) { auto_display_range(w, context); })},
    {"reset_display_range", WiringStep::View,
     with_context<&ui::AppWindow::on_reset_display_range>(
         [](ui::AppWindow& w, const AppContext& context) { reset_display_range(w, context); })},
    {"apply_display_range_to_pixels", WiringStep::View,
     with_context<&ui::AppWindow::on_apply_display_range_to_pixels>(
         [](ui::AppWindow& w, const AppContext& context) { apply_display_range_to_pixels(w, context); })},
    {"set_lut", WiringStep::View,
     with_context<&ui::AppWindow::on_set_lut>(
         [](ui::AppWindow& w, const AppContext& context, const QString& name) {
           set_lut(w, context, name.toStdString());
         })},
    {"set_composite_mode", WiringStep::View,
     with_context<&ui::AppWindow::on_set_composite_mode>(
         [](ui::AppWindow& w, const AppContext& context, bool on) { set_composite_mode(w, context, on); })},
    {"toggle_channel_visible", WiringStep::View,
     with_context<&ui::AppWindow::on_toggle_channel_visible>(
         [](ui::AppWindow& w, const AppContext& context, int channel) {
           toggle_channel_visible(w, context, channel);
         })},
    {"select_view_resolution", WiringStep::View,
     with_context<&ui::AppWindow::on_select_view_resolution>(
         [](ui::AppWindow& w, const AppContext& context, int index) {
           select_view_resolution(w, context, index);
         })},
};

}  // namespace

// The span views a table with static storage, so callers may keep it for the whole run.
std::span<const HandlerRow> display_command_rows() { return display_row_table; }

// Gives no value both for text that is not a number and for a number that is not finite, so
// callers need a single test. Surrounding Unicode spaces are ignored.
std::optional<double> parse_typed_bound(std::string_view text) {
  std::string trimmed(ij::core::trim_unicode_space(text));
  // The typographic minus reads as the ASCII one.
  constexpr std::string_view minus_sign = "\u2212";
  // Only a leading sign is replaced, and by its full UTF-8 length of three bytes; a typographic
  // minus further on, as in an exponent, stays as typed.
  if (trimmed.starts_with(minus_sign)) trimmed.replace(0, minus_sign.size(), "-");
  const auto value = ij::core::parse_decimal_real(trimmed);
  return value && std::isfinite(*value) ? value : std::nullopt;
}

// Finds the outermost bins whose counts are neither negligible nor dominant and makes a range of
// them. There is no result for an empty histogram, or when fewer than two bins qualify.
std::optional<std::pair<double, double>> auto_display_range_of(const ij::core::PlaneHistogram& histogram) {
  std::uint64_t total = 0;
  for (const std::uint32_t count : histogram.counts) total += count;
  if (total == 0) return std::nullopt;
  // Integer division sets the limits: 10000 pixels give 2 and 1000, so a bin needs 3 to 1000
  // pixels. Below 5000 pixels one pixel is enough for the lower limit; below 10 the ceiling is 0
  // and no bin qualifies.
  const std::uint64_t floor = total / 5000, ceiling = total / 10;
  const auto qualifies = [&](std::uint32_t count) { return count > floor && count <= ceiling; };
  const auto& counts = histogram.counts;
  const auto low = std::find_if(counts.begin(), counts.end(), qualifies);
  if (low == counts.end()) return std::nullopt;
  const auto high = std::find_if(counts.rbegin(), counts.rend(), qualifies);
  const auto k = std::size_t(low - counts.begin());
  // The distance from a reverse iterator to `rend` is the bin's index plus one: a match in the
  // last of 256 bins gives 256 - 1 = 255. The search cannot fail here, since the forward one found
  // a bin.
  const auto i = std::size_t(counts.rend() - high) - 1;
  // A single qualifying bin is both ends at once and would give a range of zero width.
  if (k >= i) return std::nullopt;
  const double width = histogram.bin_width();
  // With a lower bound of 10, a bin width of 2 and bins 5 and 90, the range is 20 to 190.
  return std::pair{histogram.lower + double(k) * width, histogram.lower + double(i) * width};
}

// Changes the current channel's table only. An open modal dialog, an unknown name, an RGB image or
// the table already in use leaves everything as it is, without a redraw.
void set_lut(ui::AppWindow& window, const AppContext& context, std::string_view name) {
  if (window.modal_open()) return;
  const auto lut = ij::core::Lut::by_name(name);
  if (!lut) return;
  ij::core::ImageDocument document;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry || entry->document.displays.empty() ||
        entry->document.stack->pixel_type() == ij::core::PixelType::Rgb)
      return;
    auto& display = current_display(entry->document);
    // The entries are compared as well as the name, so a different table under the same name still
    // counts as a change.
    if (display.lut.name == lut->name && display.lut.entries == lut->entries) return;
    display.lut = *lut;
    recompute_unsaved(*entry);
    // Copied after the edit and the flag update, so the window calls below can read the new LUT
    // without holding the lock.
    document = entry->document;
  }
  sync_lut_to_window(window, &document);
  sync_tabs_to_window(window, context.state);
  // The summary names the LUT; views that draw no plane (3-D, XZ, YZ, tiles) would leave it stale.
  refresh_image_summary(window, image_summary_text(document));
  // No histogram is requested, because a LUT changes the colours and not the pixel counts.
  request_redraw(context, false);
}

void set_composite_mode(ui::AppWindow& window, const AppContext& context, bool on) {
  std::string summary;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    entry->document.composite = on;
    recompute_unsaved(*entry);
    // The text is built while the entry is locked, so only a string has to outlive the lock.
    summary = image_summary_text(*entry);
  }
  window.write_composite_mode(on);
  refresh_image_summary(window, summary);
  request_redraw(context, window.brightness_contrast_visible());
}

void toggle_channel_visible(ui::AppWindow& window, const AppContext& context, int channel) {
  QList<bool> shown, visibility;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    auto& displays = entry->document.displays;
    // A negative channel counts as the first. One past the end flips nothing, but the window's
    // lists are still rewritten and the view redrawn.
    const auto index = std::size_t(std::max(channel, 0));
    if (index < displays.size()) displays[index].active = !displays[index].active;
    for (std::size_t k = 0; k < displays.size(); ++k) {
      // With ten channels `shown` gets eight values and `visibility` ten.
      if (k < toggled_channel_count) shown << displays[k].active;
      visibility << displays[k].active;
    }
  }
  window.set_channel_shown(shown);
  window.set_channel_visibility(visibility);
  request_redraw(context, window.brightness_contrast_visible());
}

void set_display_min(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float value) {
  set_display_end(window, context, timer, value, RangeEnd::Min);
}

void set_display_max(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float value) {
  set_display_end(window, context, timer, value, RangeEnd::Max);
}

// Sets either the threshold or the current channel's display range from a pair of text fields, and
// reports errors beside the pair that was used. Both bounds must pass before anything is stored;
// equal bounds are accepted.
void apply_typed_display_range(ui::AppWindow& window, const AppContext& context, bool threshold) {
  const QString lower_text = threshold ? window.threshold_lower_text() : window.display_min_text();
  const QString upper_text = threshold ? window.threshold_upper_text() : window.display_max_text();
  const auto report = [&](std::string_view message) {
    const QString text = to_qstring(message);
    if (threshold)
      window.set_threshold_range_message(text);
    else
      window.set_display_range_message(text);
  };
  {
    // Checked before parsing so that no error message appears when there is no image to apply the
    // values to.
    auto state = context.state->lock();
    if (!state->active_entry()) return;
  }
  const auto lower = parse_typed_bound(lower_text.toStdString());
  const auto upper = parse_typed_bound(upper_text.toStdString());
  if (!lower || !upper) return report(typed_range_not_numbers);
  if (*upper < *lower) return report(typed_range_out_of_order);
  {
    // Looked up anew, since the entry seen under the first lock may not be used once that lock is
    // released.
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry || entry->document.displays.empty()) return;
    if (threshold) {
      entry->document.threshold = ij::core::ThresholdRange{*lower, *upper};
    } else {
      auto& display = current_display(entry->document);
      display.min = *lower;
      display.max = *upper;
    }
    recompute_unsaved(*entry);
  }
  sync_active_display_range(window, context.state);
  request_redraw(context, window.brightness_contrast_visible());
}

void auto_display_range(ui::AppWindow& window, const AppContext& context) {
  const CurrentPlane current = resident_current_plane(context.state);
  if (!current.present) return;
  if (current.plane) {
    if (const auto range = auto_display_range_of(ij::core::histogram(*current.plane));
        range && store_current_range(context.state, range->first, range->second))
      sync_active_display_range(window, context.state);
  }
  // Reached even when the plane is not in memory or no range was found: the stored range then
  // stays and the view is only redrawn.
  request_redraw(context, false);
}

// Sets the range to the histogram's own bounds. Unlike the automatic range, it does nothing at
// all, not even a redraw, when the plane is not in memory.
void reset_display_range(ui::AppWindow& window, const AppContext& context) {
  const CurrentPlane current = resident_current_plane(context.state);
  if (!current.plane) return;
  const ij::core::PlaneHistogram histogram = ij::core::histogram(*current.plane);
  // Stored first, so that the window's data bounds stay unchanged if there is no display to take
  // the range.
  if (!store_current_range(context.state, histogram.lower, histogram.upper)) return;
  window.set_data_min(float(histogram.lower));
  window.set_data_max(float(histogram.upper));
  sync_active_display_range(window, context.state);
  request_redraw(context, false);
}

void apply_display_range_to_pixels(ui::AppWindow& window, const AppContext& context) {
  std::vector<ij::ops::Operation> operations;
  bool float_pixels = false;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    float_pixels = entry->document.stack->pixel_type() == ij::core::PixelType::F32;
    // Each channel contributes its own range in channel order, so three channels give three
    // operations, whichever channel is current.
    for (const auto& display : entry->document.displays)
      operations.push_back(ij::ops::Operation{ij::ops::Operation::ApplyRange{display.min, display.max}});
  }
  if (float_pixels) {
    window.set_status_message(to_qstring(apply_range_float_refused));
    return;
  }
  if (!require_plane_view(window)) return;
  // The hook may be unset, and then nothing happens; otherwise the dialog decides which channels
  // and planes are changed.
  if (context.open_process_scope) context.open_process_scope(window, operations, "Apply");
}

void select_view_resolution(ui::AppWindow& window, const AppContext& context, int index) {
  if (window.modal_open() || index < 0) return;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    auto& doc = entry->document;
    // Row 0 is the automatic choice and rows from 1 are levels, so a pyramid of three levels
    // accepts 0 to 3, and row 3 selects level 2. An image without a pyramid ignores the call.
    if (!doc.pyramid || doc.pyramid->levels.size() < std::size_t(index)) return;
    // Row 0 lets the level follow the view and keeps the level chosen by hand for later.
    entry->auto_resolution = index == 0;
    if (index > 0) doc.level = std::uint64_t(index - 1);
  }
  sync_active_document_to_window(window, context);
}

}  // namespace app
