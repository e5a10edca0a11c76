#pragma once
// The selection jobs that need a pass over the pixels: the magic wand, Make Inverse, and enlarging,
// shrinking or banding a selection by a Euclidean distance. They run on one long-lived worker.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ij-core/doc.hpp"
#include "ij-core/roi.hpp"

namespace ij::ops {

enum class SelectionJobKind : std::uint8_t { Wand = 0, Inverse = 1, Enlarge = 2 };

struct SelectionJob {
  core::ImageDocument source;  ///< threshold, selection, stack and current plane of the active image
  SelectionJobKind kind = SelectionJobKind::Wand;
  /// Wand: the selection mode (0 replace, 1 add, 2 subtract, 3 intersect); Enlarge: 1 for the outer band.
  std::uint8_t mode = 0;
  bool eight_connected = false;  ///< Wand: corners connect too
  bool use_threshold = false;    ///< Wand: the document's threshold is the range
  std::uint64_t x = 0, y = 0;    ///< Wand: the clicked pixel
  double radius = 0.0;           ///< Enlarge: pixels, negative shrinks
  double tolerance = 0.0;        ///< Wand
  std::int32_t generation = 0;   ///< returned unchanged, so the UI can drop stale results
};

struct SelectionJobResult {
  SelectionJob job;
  std::expected<core::RoiShape, std::string> shape;
};

/// Runs one job: the new selection, or the text to show.
[[nodiscard]] std::expected<core::RoiShape, std::string> run_selection_job(const SelectionJob& job);

/// The worker's thread body: takes jobs until the slot is closed, posting each result. `take` blocks
/// until a job is there (the newest one posted; older waiting jobs are replaced) and gives nothing once
/// the slot is closed; `post` hands the result to the UI loop (or drops it when that loop has ended).
template <class Slot, class Post>
  requires requires(Slot& s) {
    { s.take() } -> std::same_as<std::optional<SelectionJob>>;
  } && std::invocable<Post&, SelectionJobResult>
void selection_worker(Slot& slot, Post post) {
  while (auto job = slot.take()) {
    auto shape = run_selection_job(*job);
    post(SelectionJobResult{std::move(*job), std::move(shape)});
  }
}

}  // namespace ij::ops
