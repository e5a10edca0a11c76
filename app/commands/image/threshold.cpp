/*
 * Keeps the active document's threshold range in step with the panel controls and the tint on the
 * canvas, and builds masks from that range. The panel handlers share one pattern: copy or store
 * under the state lock, release it, update the window, then request a redraw. Masks take one of
 * two ways: make_mask snapshots the document, may ask for the scope, and lets a job run
 * threshold_mask_of on the copy, while threshold_create_mask removes the threshold first and then
 * applies the range it saved. The range lives in the document and not in the window, so it has to
 * be stored before the controls are synchronised.
 */
#include "app/commands/image/threshold.hpp"

#include <fmt/format.h>

#include <QString>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/display/present.hpp"
#include "app/display/redraw.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/questions.hpp"
#include "ij-core/threshold.hpp"
#include "ij-core/value_range.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/ops.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr const char* mask_source_gone = "Mask source changed or closed. Create the mask again.";
constexpr const char* no_threshold_range = "Choose a threshold range first.";

QString threshold_text(double value) { return to_qstring(ij::io::shortest_decimal(value)); }

// Stores `range` (or none) as the active document's threshold; false without an active entry.
bool store_threshold(const SharedAppState& shared, std::optional<ij::core::ThresholdRange> range) {
  auto state = shared->lock();
  ImageEntry* entry = state->active_entry();
  if (!entry) return false;
  entry->document.threshold = range;
  // Evaluated after the new range is in place, because the check looks at the whole entry.
  entry->document.unsaved = document_has_unsaved_changes(*entry);
  return true;
}

// The window's method choice as an index into the seventeen methods.
std::int64_t chosen_method(const ui::AppWindow& window) {
  // Holds the window's value within the method list, so with seventeen methods -1 becomes 0 and 20
  // becomes 16. Both callers of the method table can then rely on a valid index.
  return std::clamp<std::int64_t>(window.threshold_method(), 0,
                                  std::int64_t(ij::core::auto_threshold_method_count) - 1);
}

// The document's mask job from a copy of its current plane: the Threshold operation on that plane alone.
std::expected<ij::core::SharedStack, std::string> current_plane_mask(const ij::core::ImageDocument& source,
                                                                     const ij::core::ThresholdRange& range) {
  // A plane that cannot be obtained ends the mask with that error's text.
  auto plane = source.current_plane();
  if (!plane) return std::unexpected(plane.error().message());
  // Flat plane index with channels varying fastest, then slices, then frames. With 2 channels and
  // 5 slices, c = 1, z = 3, t = 2 gives 1 + 2 * (3 + 5 * 2) = 27.
  const std::uint64_t index =
      source.c + source.stack->channels() * (source.z + source.stack->slices() * source.t);
  auto mask = ij::ops::apply_operation(
      ij::ops::Operation{ij::ops::Operation::Threshold{range.lower, range.upper}}, **plane, index);
  if (!mask) return std::unexpected(mask.error().message());
  // The result is a stack of one plane, whatever the size of the source.
  return ij::core::Hyperstack::from_plane(std::move(*mask).share());
}

// The two mask rows take the shared context because their jobs or questions outlive the callback;
// the others need it only during the call.
constexpr HandlerRow threshold_row_table[] = {
    {"toggle_threshold", WiringStep::View,
     with_context<&ui::AppWindow::on_toggle_threshold>(
         [](ui::AppWindow& w, const AppContext& c) { toggle_threshold(w, c); })},
    {"set_threshold_range", WiringStep::View,
     with_context<&ui::AppWindow::on_set_threshold_range, &WiringHandles::display_range_timer>(
         [](ui::AppWindow& w, const AppContext& context, const auto& timer, float lower, float upper) {
           // The timer handle can be empty, and then a slider change is dropped entirely, without
           // storing the range.
           if (timer) set_threshold_range(w, context, *timer, lower, upper);
         })},
    {"auto_threshold", WiringStep::View,
     with_context<&ui::AppWindow::on_auto_threshold>(
         [](ui::AppWindow& w, const AppContext& c) { auto_threshold(w, c); })},
    {"make_mask", WiringStep::View,
     with_context<&ui::AppWindow::on_make_mask>(
         [](ui::AppWindow& w, const SharedContext& c) { make_mask(w, c); })},
    {"threshold_create_mask", WiringStep::View,
     with_context<&ui::AppWindow::on_threshold_create_mask>(
         [](ui::AppWindow& w, const SharedContext& c) { threshold_create_mask(w, c); })},
    {"set_dark_background", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_set_dark_background>(
         [](ui::AppWindow& w, const AppContext& c, bool on) { set_dark_background(w, c, on); })},
};

}  // namespace

// Works on a copy of the active document, so the window setters run without the state lock. It
// returns without touching the window when no image is active, which toggle_threshold detects by
// the panel still being hidden.
void prepare_threshold_panel(ui::AppWindow& window, const AppContext& context) {
  std::optional<ij::core::ImageDocument> document;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry()) document = entry->document;
  }
  if (!document) return;
  // Stays 0 to 0 if the plane is not in memory and the document has no displays.
  double data_min = 0.0, data_max = 0.0;
  // Asks only for a plane already in memory, so opening the panel does not make the UI thread wait
  // for a read.
  if (const auto plane = document->stack->resident_plane_at(document->c, document->z, document->t)) {
    std::tie(data_min, data_max) = ij::core::min_max(*plane);
  } else if (!document->displays.empty()) {
    const auto& display =
        document->displays[std::min<std::size_t>(document->c, document->displays.size() - 1)];
    data_min = display.min;
    data_max = display.max;
  }
  // The handles start at the stored threshold, and the slider range widens to contain it. Data
  // from 10 to 200 with a threshold of 5 to 150 gives sliders from 5 to 200 with the handles at 5
  // and 150.
  const double lower = document->threshold ? document->threshold->lower : data_min;
  const double upper = document->threshold ? document->threshold->upper : data_max;
  QStringList names;
  for (std::size_t i = 0; i < ij::core::auto_threshold_method_count; ++i) {
    const std::string_view name = ij::core::display_name(ij::core::AutoThresholdMethod(i));
    names << to_qstring(name);
  }
  window.set_threshold_method_names(names);
  // A NaN bound leaves the slider range at the data range (std::min and std::max keep their first argument).
  window.set_threshold_histogram_min(float(std::isnan(lower) ? data_min : std::min(data_min, lower)));
  window.set_threshold_histogram_max(float(std::isnan(upper) ? data_max : std::max(data_max, upper)));
  window.set_threshold_lower(float(lower));
  window.set_threshold_upper(float(upper));
  window.set_threshold_lower_text(threshold_text(lower));
  window.set_threshold_upper_text(threshold_text(upper));
  // Clears any message left from an earlier use of the panel.
  window.set_threshold_range_message(QString());
  window.set_threshold_overlay(document->threshold.has_value());
  // Shown last, once all its values are set.
  window.set_threshold_visible(true);
}

// The panel's visibility is the switch: closing it also discards the threshold, so reopening
// starts again from the data range.
void toggle_threshold(ui::AppWindow& window, const AppContext& context) {
  if (window.threshold_visible()) {
    (void)store_threshold(context.state, std::nullopt);
    window.set_threshold_visible(false);
    window.set_threshold_overlay(false);
    request_redraw(context, window.brightness_contrast_visible());
    return;
  }
  prepare_threshold_panel(window, context);
  // Still hidden here means there was no active image to prepare for, and the inspector tab is
  // then left alone.
  if (window.threshold_visible()) window.write_inspector_tab(int(ui::InspectorPage::Mask));
}

void set_dark_background(ui::AppWindow& window, const AppContext& context, bool on) {
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    // Stored per entry, so each image keeps its own polarity; the window receives its copy after
    // the lock is released.
    entry->dark_background = on;
  }
  window.write_dark_background(on);
  request_redraw(context, window.brightness_contrast_visible());
}

void set_threshold_range(ui::AppWindow& window, const AppContext& context, RerenderTimer& timer, float lower,
                         float upper) {
  // Widened to double, the type the range is stored in; float values convert exactly.
  const double first = lower, second = upper;
  // The smaller first; a NaN value gives way to the other.
  const double low = std::isnan(second) || first < second ? first : second;
  // Traced: 80 and 20 give 20 to 80. NaN and 50 give 50 to 50, and 30 and NaN give 30 to 30. Two
  // NaN values stay NaN.
  const double high = first < second || std::isnan(first) ? second : first;
  (void)store_threshold(context.state, ij::core::ThresholdRange{low, high});
  // Reads the state that was just written, so it has to follow the store.
  sync_active_display_range(window, context.state);
  schedule_display_rerender(context, window, timer);
}

// Computes on a copied document outside the lock, then stores the result in whichever entry is
// active.
void auto_threshold(ui::AppWindow& window, const AppContext& context) {
  std::optional<ij::core::ImageDocument> document;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry()) document = entry->document;
  }
  if (document) {
    // When the plane is not in memory, the threshold and sliders keep their values and only the
    // redraw at the end runs.
    if (const auto plane = document->stack->resident_plane_at(document->c, document->z, document->t)) {
      const auto [min, max] = ij::core::min_max(*plane);
      const ij::core::ThresholdRange range =
          ij::core::auto_threshold_plane(*plane, chosen_method(window), window.threshold_dark_background());
      if (store_threshold(context.state, range)) {
        // The controls follow the stored range first; the sliders then show it held inside the plane.
        sync_active_display_range(window, context.state);
        // Only the sliders are limited; the stored range is untouched. For a plane from 10 to 200
        // and a range of 0 to 90 they show 10 and 90. A NaN plane bound cannot limit anything, so
        // the range's own bound is used.
        window.set_threshold_lower(float(std::isnan(min) ? range.lower : std::max(range.lower, min)));
        window.set_threshold_upper(float(std::isnan(max) ? range.upper : std::min(range.upper, max)));
      }
    }
  }
  request_redraw(context, window.brightness_contrast_visible());
}

// Touches neither the window nor the shared state, which lets it run on a job's thread. All input,
// including the threshold, comes from the document passed in.
std::expected<ij::core::ImageDocument, std::string> threshold_mask_of(const ij::core::ImageDocument& source,
                                                                      bool whole_stack) {
  if (!source.threshold) return std::unexpected(no_threshold_range);
  const ij::core::ThresholdRange range = *source.threshold;
  std::expected<ij::core::ImageDocument, std::string> document;
  if (whole_stack) {
    document =
        threshold_mask_document(source.stack, source.c, range.lower, range.upper, source.display_title());
    if (!document) return document;
    // The mask opens at the source's position, held to its own last slice and frame: z = 7 in a
    // mask of 5 slices becomes 4.
    document->z = std::min(source.z, document->stack->slices() - 1);
    document->t = std::min(source.t, document->stack->frames() - 1);
  } else {
    auto stack = current_plane_mask(source, range);
    if (!stack) return std::unexpected(std::move(stack).error());
    auto built = ij::core::ImageDocument::from_stack(std::move(*stack), std::nullopt);
    if (!built) return std::unexpected(built.error().message());
    document = std::move(*built);
    // The channel number is counted from 1, so channel 0 of "cells" gives "MASK_C1-cells". The
    // whole-stack branch passes the title to threshold_mask_document instead.
    document->name = fmt::format("MASK_C{}-{}", source.c + 1, source.display_title());
  }
  document->calibration = source.calibration;
  // Mask values are 0 or 255, so the full range is set explicitly in place of whatever the
  // document was built with.
  for (auto& display : document->displays) {
    display.min = 0.0;
    display.max = 255.0;
  }
  return document;
}

void start_create_mask(ui::AppWindow& window, const SharedContext& context, const DocumentSnapshot& snapshot,
                       bool whole_stack) {
  bool current = false;
  {
    auto state = context->state->lock();
    // The scope question can stay open while the tab is closed or edited, so the snapshot is
    // compared with the open documents once more before work starts.
    current = locate_snapshot_document(state->documents, snapshot).state == SnapshotState::Unchanged;
  }
  if (!current) {
    window.set_status_message(to_qstring(mask_source_gone));
    return;
  }
  window.set_status_message(QStringLiteral("Create mask…"));
  // The job owns a copy of the document, threshold included, so later changes to the tab do not
  // affect the mask being built.
  start_document_job(context, "mask", [source = snapshot.document, whole_stack] {
    return DocumentJobResult{threshold_mask_of(source, whole_stack), std::nullopt, "Create mask", false};
  });
}

void make_mask(ui::AppWindow& window, const SharedContext& context) {
  if (window.modal_open() || !require_plane_view(window)) return;
  std::optional<DocumentSnapshot> snapshot;
  {
    auto state = context->state->lock();
    if (const ImageEntry* entry = state->active_entry()) snapshot = snapshot_document(*entry);
  }
  if (!snapshot || !snapshot->document.threshold) return;
  const auto& stack = *snapshot->document.stack;
  // Only slices and frames call for the question. An image with three channels and a single plane
  // in each starts at once, since the mask covers just the current channel.
  if (stack.slices() < 2 && stack.frames() < 2) return start_create_mask(window, context, *snapshot, false);
  // The question gets its own copy of the snapshot; this must come before the callback below moves
  // the original into its capture.
  Question question{Question::MaskFromChannel{*snapshot}};
  ask_question(window, context->state, std::move(question),
               [snapshot = std::move(*snapshot)](ui::AppWindow& window, const SharedContext& context,
                                                 std::uint8_t button) {
                 // Button 0 makes the mask from the current plane and button 1 from the whole
                 // stack; a higher value leaves everything unchanged.
                 if (button > 1) return;
                 start_create_mask(window, context, snapshot, button == 1);
               });
}

void threshold_create_mask(ui::AppWindow& window, const SharedContext& context) {
  // Saved first, because the threshold is removed from the document before the range is used.
  std::optional<ij::core::ThresholdRange> range;
  {
    auto state = context->state->lock();
    if (const ImageEntry* entry = state->active_entry()) range = entry->document.threshold;
  }
  if (!range) return;
  window.set_threshold_visible(false);
  (void)store_threshold(context->state, std::nullopt);
  window.set_threshold_overlay(false);
  // The tint goes whether or not the mask is made (the scope dialog may be cancelled).
  request_redraw(*context, window.brightness_contrast_visible());
  std::uint64_t channels = 0, c = 0;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    // The state was unlocked in between, so the active entry is looked up again and may be gone.
    if (!entry) return;
    channels = entry->document.stack->channels();
    c = entry->document.c;
  }
  // This route comes before the plane-view check, which therefore applies only to single-channel
  // images.
  if (channels > 1) return start_threshold_mask(window, context, c, range->lower, range->upper);
  if (!require_plane_view(window)) return;
  const ij::ops::Operation threshold{ij::ops::Operation::Threshold{range->lower, range->upper}};
  // The span refers to the local operation and is valid only during this call, so a dialog that
  // stays open needs its own copy. Without a registered opener nothing more happens, though the
  // threshold has already been removed.
  if (context->open_process_scope) context->open_process_scope(window, std::span(&threshold, 1), "Threshold");
}

std::span<const HandlerRow> threshold_command_rows() { return threshold_row_table; }

}  // namespace app
