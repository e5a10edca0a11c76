/*
 * Builds new or changed images away from the UI thread and brings them back into tabs. The start
 * functions copy the active document's data, or receive a snapshot, show a running status and give
 * start_document_job a closure. That closure runs on a worker, calls one of the image builders,
 * which touch neither window nor application state, and its result returns as a completion to
 * finish_document_job. There an error is reported, a new image gets a tab, or apply_job_result
 * replaces the image the snapshot came from. The state lock covers only the copying and the
 * installing, so status texts and window syncs run after it is released.
 */
#include "app/document/document_jobs.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <memory>
#include <utility>

#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/document/memory.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/scope.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// The maximum projection keeps 8-byte working values per sample of one plane and its whole result in
// memory; both are tested on the sizes alone.
constexpr std::uint64_t max_projection_working_samples = 33'554'432;
// The sample limit above times 8 bytes is 268,435,456, the 256 MiB named in the refusal text; this
// one is 1,073,741,824 bytes. Both are compared with a strict greater-than, so a size equal to the
// limit passes.
constexpr std::uint64_t max_projection_result_bytes = 1ull << 30;

void show_job_status(ui::AppWindow& window, const std::string& text) {
  window.set_status_message(to_qstring(text));
}

std::string stack_error_text(const ij::core::StackError& error) { return error.message(); }

// The result's position: the tab's own, clamped to the result's size.
void take_position(ij::core::ImageDocument& result, const ij::core::ImageDocument& current) {
  // Extents are counts and positions start at 0, hence the minus one: a tab at slice 7 whose
  // result has a single slice moves to min(7, 0) = 0. This relies on every extent being at least
  // 1.
  const ij::core::StackDims& dims = result.stack->dims();
  result.c = std::min(current.c, dims.channels - 1);
  result.z = std::min(current.z, dims.slices - 1);
  result.t = std::min(current.t, dims.frames - 1);
}

// A copy of the active entry's document, taken under the lock; none without an active entry.
std::optional<ij::core::ImageDocument> active_document_copy(const AppContext& context) {
  // The entry belongs to the locked state, so its document is copied into the return value before
  // the lock is released at the end of the scope.
  auto state = context.state->lock();
  const ImageEntry* entry = state->active_entry();
  return entry ? std::optional(entry->document) : std::nullopt;
}

}  // namespace

void start_document_job(const SharedContext& context, std::string_view name,
                        std::function<DocumentJobResult()> work) {
  spawn_command_thread(
      name, [window = context->window, weak = std::weak_ptr(context), work = std::move(work)]() mutable {
        // The completion and its copies share one result through this pointer. It is moved out
        // when the completion runs, so the callback is good for a single run.
        auto job = std::make_shared<DocumentJobResult>(work());
        // Captures are released here, on the worker.
        work = nullptr;
        (void)post_completion(window, Completion{{}, [weak, job](ui::AppWindow& w) {
                                                   // The worker keeps only a weak reference, so a
                                                   // running job does not hold the context alive. When
                                                   // the context is gone, the result is dropped without
                                                   // a status text.
                                                   if (const auto context = weak.lock())
                                                     finish_document_job(w, context, std::move(*job));
                                                   return Refresh::None;
                                                 }});
      });
}

void finish_document_job(ui::AppWindow& window, const SharedContext& context, DocumentJobResult job) {
  if (!job.result) {
    // A plane processed inside a selection is named by its number, not by the provider's inner name.
    std::string reason = job.result.error();
    // For example, "failed to load scoped processing of plane 3: X" is shown as "plane 3: X"; an
    // error with another beginning is left as it is.
    constexpr std::string_view scoped = "failed to load scoped processing of plane ";
    if (reason.starts_with(scoped)) reason.replace(0, scoped.size(), "plane ");
    show_job_status(window, fmt::format("{} failed: {}", job.label, reason));
    return;
  }
  // Taken before the document is moved away below, because the keep step at the end still needs
  // the stack.
  const ij::core::SharedStack stack = job.result->stack;
  if (!job.snapshot) {
    add_document(window, *context, std::move(*job.result), std::nullopt, job.keep);
  } else if (!apply_job_result(window, *context, std::move(*job.result), *job.snapshot, job.label)) {
    // The result was refused and its status already written, so there is nothing to keep in
    // memory.
    return;
  }
  if (job.keep) keep_computed_stack_in_memory(window, context, stack);
}

bool apply_job_result(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                      const DocumentSnapshot& snapshot, std::string_view label) {
  // Read from the snapshot because the tab may be closed by now, and the refusal texts still have
  // to name it.
  const std::string title = snapshot.document.display_title();
  bool active = false;
  SnapshotLocation where;
  {
    // The check and the replacement share one lock, so the image cannot change between them. The
    // outcome is carried out of the block in `where` and `active`.
    auto state = context.state->lock();
    where = locate_snapshot_document(state->documents, snapshot);
    if (where.state == SnapshotState::Unchanged) {
      ImageEntry& entry = state->documents[where.index];
      // Must come before the replacement, while the entry still holds the old image's position.
      take_position(document, entry.document);
      replace_entry_image(entry, std::move(document), label);
      active = where.index == state->active_index;
    }
  }
  if (where.state == SnapshotState::Closed) {
    show_job_status(window, fmt::format("{} not applied: {} was closed", label, title));
    return false;
  }
  if (where.state == SnapshotState::Changed) {
    show_job_status(window,
                    fmt::format("{} not applied to {}: image changed while processing; run the command again",
                                label, title));
    return false;
  }
  sync_tabs_to_window(window, context.state);
  if (active) {
    sync_active_document_to_window(window, context);
    return true;
  }
  // Both the pointer and the callback can be unset, so each is tested. The status text is how the
  // user learns that a tab out of view is done.
  if (context.cells && context.cells->refresh_tiles) context.cells->refresh_tiles(window, context);
  show_job_status(window, fmt::format("{} finished for {}", label, title));
  return true;
}

std::expected<void, std::string> check_max_projection_size(const ij::core::StackDims& dims,
                                                           ij::core::PixelType type) {
  const auto pixels = ij::core::checked_mul(dims.width, dims.height);
  if (!pixels) return std::unexpected("MIP dimensions overflow");
  // A 4096 × 4096 RGB plane has 16,777,216 pixels but 50,331,648 samples and is refused below; the
  // same plane with one sample per pixel passes that test.
  const auto samples = ij::core::checked_mul(*pixels, type == ij::core::PixelType::Rgb ? 3u : 1u);
  if (!samples || !ij::core::checked_mul(*samples, 8u)) return std::unexpected("MIP working size overflows");
  if (*samples > max_projection_working_samples)
    return std::unexpected("This maximum projection exceeds the 256 MiB working limit per plane.");
  // Z is no factor, since the projection leaves one slice per channel and frame. A 2048 × 2048
  // plane at 2 bytes per pixel takes 8 MiB, so 128 planes across C × T reach exactly 1 GiB and
  // pass, while 129 do not.
  const auto result_bytes =
      ij::core::checked_product({*pixels, ij::core::bytes_per_pixel(type), dims.channels, dims.frames});
  if (!result_bytes) return std::unexpected("MIP result size overflows");
  if (*result_bytes > max_projection_result_bytes)
    return std::unexpected(
        "This maximum projection exceeds the 1 GiB result limit across channels and time points.");
  return {};
}

std::expected<ij::core::ImageDocument, std::string> max_projection_document(
    const ij::core::ImageDocument& source) {
  if (auto fits = check_max_projection_size(source.stack->dims(), source.stack->pixel_type()); !fits)
    return std::unexpected(std::move(fits).error());
  auto projected = ij::ops::z_project(source.stack, ij::ops::ZProjectMethod::Max);
  if (!projected) return std::unexpected(projected.error().message());
  auto document = ij::core::ImageDocument::create(std::move(*projected), std::nullopt, source.displays);
  if (!document) return std::unexpected(stack_error_text(document.error()));
  document->name = fmt::format("MIP — {}", source.display_title());
  document->channel_names = source.channel_names;
  document->calibration = source.calibration;
  document->composite = source.composite;
  // Only Z collapses, so the source's channel and frame remain valid while the slice has to be 0.
  document->c = source.c;
  document->z = 0;
  document->t = source.t;
  return std::move(*document);
}

std::expected<ij::core::ImageDocument, std::string> z_projection_document(
    const ij::core::ImageDocument& source, ij::ops::ZProjectMethod method) {
  // Indexed by the numeric value of the method, so the order must follow ZProjectMethod, and a new
  // method needs an entry here.
  static constexpr const char* prefixes[] = {"MAX", "MIN", "AVG", "SUM", "STD", "MED"};
  auto projected = ij::ops::z_project(source.stack, method);
  if (!projected) return std::unexpected(projected.error().message());
  auto document = ij::core::ImageDocument::from_stack(std::move(*projected), std::nullopt);
  if (!document) return std::unexpected(stack_error_text(document.error()));
  // The document is created first and then receives the source's LUTs, whereas
  // max_projection_document hands over the displays at creation.
  document->copy_channel_luts(source.displays, source.composite);
  document->name = fmt::format("{}_{}", prefixes[std::size_t(method)], source.display_title());
  document->calibration = source.calibration;
  return std::move(*document);
}

std::expected<ij::core::ImageDocument, std::string> threshold_mask_document(
    const ij::core::SharedStack& stack, std::uint64_t c, double lower, double upper, std::string_view title) {
  // Narrowing the stack to one channel first keeps the other channels out of the threshold and out
  // of the mask.
  auto channel = ij::core::Hyperstack::channel_stack(stack, c);
  if (!channel) return std::unexpected(stack_error_text(channel.error()));
  auto mask = ij::ops::apply_operation_per_channel(
      *channel, ij::ops::Operation{ij::ops::Operation::Threshold{lower, upper}});
  if (!mask) return std::unexpected(mask.error().message());
  auto document = ij::core::ImageDocument::from_stack(std::move(*mask), std::nullopt);
  if (!document) return std::unexpected(stack_error_text(document.error()));
  // The channel index starts at 0 and the name at 1, so index 1 of "cells" gives "MASK_C2-cells".
  document->name = fmt::format("MASK_C{}-{}", c + 1, title);
  return std::move(*document);
}

void start_max_projection(ui::AppWindow& window, const SharedContext& context) {
  if (window.modal_open()) return;
  std::optional<ij::core::ImageDocument> source = active_document_copy(*context);
  if (!source) return;
  // The same text without the ellipsis becomes the job label, so a failure reads "Generating
  // maximum projection · 20 slices failed: …".
  std::string label = fmt::format("Generating maximum projection · {} slices", source->stack->slices());
  show_job_status(window, label + "…");
  start_document_job(
      context, "maximum projection", [source = std::move(*source), label = std::move(label)]() mutable {
        return DocumentJobResult{max_projection_document(source), std::nullopt, std::move(label), false};
      });
}

void start_z_projection(ui::AppWindow& window, const SharedContext& context, std::uint8_t method) {
  // Leaves before the plane-view check, so the maximum projection is not bound by it.
  if (method == 0) return start_max_projection(window, context);
  // Bounds the raw number before it is cast to the enum and used as an index into the name
  // prefixes.
  if (method > std::uint8_t(ij::ops::ZProjectMethod::Median)) return;
  if (!require_plane_view(window)) return;
  std::optional<ij::core::ImageDocument> source = active_document_copy(*context);
  if (!source) return;
  std::string label = fmt::format("Projecting {} slices", source->stack->slices());
  show_job_status(window, label + "…");
  start_document_job(
      context, "stack command", [source = std::move(*source), method, label = std::move(label)]() mutable {
        return DocumentJobResult{z_projection_document(source, ij::ops::ZProjectMethod(method)), std::nullopt,
                                 std::move(label), false};
      });
}

void start_threshold_mask(ui::AppWindow& window, const SharedContext& context, std::uint64_t c, double lower,
                          double upper) {
  ij::core::SharedStack stack;
  std::string title;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    // The mask needs just the stack and the title, so the rest of the document is not taken.
    stack = entry->document.stack;
    title = entry->document.display_title();
  }
  show_job_status(window, "Threshold…");
  start_document_job(context, "threshold apply",
                     [stack = std::move(stack), c, lower, upper, title = std::move(title)] {
                       return DocumentJobResult{threshold_mask_document(stack, c, lower, upper, title),
                                                std::nullopt, "Threshold", false};
                     });
}

void start_processing_job(ui::AppWindow& window, const SharedContext& context, DocumentSnapshot snapshot,
                          std::vector<ij::ops::Operation> operations, ij::ops::ProcessScope scope,
                          std::string label) {
  show_job_status(window, fmt::format("{}…", label));
  start_document_job(
      context, "processing",
      [snapshot = std::move(snapshot), operations = std::move(operations), scope = std::move(scope),
       label = std::move(label)]() mutable {
        // The snapshot's document is the input here, so the snapshot may be moved into the result
        // only afterwards. Sending it back is what makes finish_document_job replace the tab's
        // image instead of adding a tab.
        auto result = ij::ops::apply_operation_to_document(snapshot.document, std::move(operations), scope);
        return DocumentJobResult{std::move(result), std::move(snapshot), std::move(label), true};
      });
}

}  // namespace app
