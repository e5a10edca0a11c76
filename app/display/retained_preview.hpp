#pragma once
// The retained-preview worker: a view that the memory-resident overview level of a document can show is
// drawn from that level's planes in memory, without reading a tile. `post_plane_job` routes such jobs here
// (`retained_preview_can_serve`); the worker samples the visible rectangle of the level at the output size
// (nearest pixel), colours it with the LUTs or the composite, tints the threshold range and publishes one
// final result into the preview layer's mailbox slot. Each output row and channel first asks whether the
// job is still current, so fast navigation never waits for a stale sample.
//
// Lock order: the application-state lock only around the currency tests; the mailbox lock to publish.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/display/pipeline.hpp"

namespace app {

/// The most output pixels of one retained preview.
inline constexpr std::uint64_t max_retained_preview_pixels = 4'000'000;

/// Nearest-pixel samples of the request's view rectangle of `plane` (a plane of the request's level) at the
/// output size: output (k, j) takes level pixel (⌊((k + 0.5)·w / W + x) / spacing_x⌋, ⌊((j + 0.5)·h / H + y)
/// / spacing_y⌋), clamped to the plane. None ("cancelled") when `still_current`, asked before every row,
/// answers false; "Unable to allocate retained preview" when the samples cannot be reserved. Any thread.
[[nodiscard]] std::expected<std::optional<ij::core::PlaneBuffer>, std::string> sample_retained_region(
    const ij::core::PlaneBuffer& plane, const ViewportRequest& request,
    const std::function<bool()>& still_current);

/// The worker's body, run once per job taken from its slot. Its own thread only.
class RetainedPreviewWorker {
 public:
  explicit RetainedPreviewWorker(RenderPublisher publisher) : publisher_(std::move(publisher)) {}
  void operator()(PlaneJob job);

 private:
  RenderPublisher publisher_;
};

}  // namespace app
