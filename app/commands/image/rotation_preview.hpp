#pragma once
// The live preview of the Rotate dialog: a long-lived worker that reduces the document's current plane
// once to at most 480 × 320 pixels, then rotates that small plane for every new angle, interpolation or
// "Enlarge to fit" and renders it through the current channel's table. Requests coalesce in the worker's
// slot (the newest wins); the UI thread decides by generation number whether a result is still wanted.

#include <QImage>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "ij-ops/geometry.hpp"
#include "ij-ops/ops.hpp"

namespace app {

/// One preview request: the document as the dialog opened for it, the angle as typed (degrees,
/// clockwise), the request's generation, "Enlarge to fit" and the interpolation.
struct RotationPreviewJob {
  DocumentSnapshot snapshot;
  double angle = 0.0;
  int generation = 0;
  bool enlarge = false;
  ij::ops::Interpolation interp = ij::ops::Interpolation::Bilinear;
};

/// What a request produced: the rendered picture or the error text, with the request's snapshot and
/// generation.
struct RotationPreviewResult {
  DocumentSnapshot snapshot;
  int generation = 0;
  std::expected<QImage, std::string> image;
};

/// The preview size of a `width` × `height` plane: scaled by min(320 / height, 480 / width, 1), each side
/// rounded (halves away from zero) and at least 1. Pure.
[[nodiscard]] ij::ops::PlaneSize rotation_preview_size(std::uint64_t width, std::uint64_t height);

/// The worker's body with its cache of the reduced plane, keyed by the stack (held weakly) and the plane's
/// channel, slice and frame. One thread at a time.
class RotationPreviewer {
 public:
  /// The rotated preview of the job's current plane, rendered through the current channel's table and
  /// range; the load or operation error's text on failure (the cache stays as it was).
  [[nodiscard]] std::expected<QImage, std::string> render(const RotationPreviewJob& job);
  /// How many times a source plane was reduced so far.
  [[nodiscard]] std::uint64_t reductions() const noexcept { return reductions_; }

 private:
  std::weak_ptr<const ij::core::Hyperstack> stack_;
  std::uint64_t c_ = 0, z_ = 0, t_ = 0;
  std::optional<ij::core::PlaneBuffer> reduced_;
  std::uint64_t reductions_ = 0;
};

/// The slot of the started worker, shared by the closures that post to it.
struct RotationPreviewSlot {
  std::function<void(RotationPreviewJob)> post;
};

/// Starts the worker; every result goes to `deliver` on the worker thread (which posts it to the UI).
[[nodiscard]] std::shared_ptr<RotationPreviewSlot> start_rotation_preview_worker(
    Engine& engine, std::function<void(RotationPreviewResult)> deliver);

}  // namespace app
