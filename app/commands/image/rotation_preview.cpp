/*
 * Shrinks an image plane to preview size, rotates the small copy and turns it into a picture on a
 * worker thread. A job posted through the slot reaches one long-lived previewer, whose render
 * result is delivered with the job's snapshot and generation. The reduced plane stays in the
 * previewer between jobs, so a new angle on the same plane repeats only the rotation and the
 * rendering.
 */
#include "app/commands/image/rotation_preview.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "app/commands/image/param_fields.hpp"
#include "ij-core/composite.hpp"

namespace app {
namespace {

constexpr double max_preview_width = 480.0;
constexpr double max_preview_height = 320.0;

std::uint64_t preview_side(double side) {
  const double rounded = std::round(side);
  // The negated test also catches NaN, which compares false with everything, so it becomes 1 like
  // a side that rounds to 0.
  if (!(rounded >= 1.0)) return 1;
  // The bound is 2^64, the first double beyond the integer range; converting it or anything larger
  // would be undefined.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(rounded);
}

}  // namespace

ij::ops::PlaneSize rotation_preview_size(std::uint64_t width, std::uint64_t height) {
  const double by_height = max_preview_height / double(height);
  const double by_width = max_preview_width / double(width);
  // The 1.0 keeps small planes from being enlarged. For 1920 × 1080 the ratios are 0.25 by width
  // and about 0.296 by height, so 0.25 wins and gives 480 × 270.
  const double scale = std::min({std::isnan(by_height) ? by_width : by_height, by_width, 1.0});
  return {preview_side(double(width) * scale), preview_side(double(height) * scale)};
}

std::expected<QImage, std::string> RotationPreviewer::render(const RotationPreviewJob& job) {
  const ij::core::ImageDocument& document = job.snapshot.document;
  // Neither pointer ordering before the other means both share one owner, tested without locking
  // the weak pointer. The expired test keeps two empty pointers from counting as a match.
  const bool cached = reduced_ && !stack_.owner_before(document.stack) &&
                      !document.stack.owner_before(stack_) && !stack_.expired() && c_ == document.c &&
                      z_ == document.z && t_ == document.t;
  if (!cached) {
    const auto plane = document.current_plane();
    if (!plane) return std::unexpected(plane.error().message());
    const ij::ops::PlaneSize size = rotation_preview_size((*plane)->width(), (*plane)->height());
    auto reduced =
        ij::ops::apply_operation(ij::ops::Operation{ij::ops::Operation::Resize{
                                     size.width, size.height, ij::ops::Interpolation::Bilinear, true}},
                                 **plane, 0);
    if (!reduced) return std::unexpected(reduced.error().message());
    // The plane and its key change together, after both error exits, so the key always describes
    // the plane held.
    reduced_ = std::move(*reduced);
    stack_ = document.stack;
    c_ = document.c;
    z_ = document.z;
    t_ = document.t;
    ++reductions_;
  }
  // Rotation starts from the unrotated reduced plane each time, so interpolation losses don't
  // build up from one angle to the next.
  const ij::ops::Operation rotate =
      build_rotate_operation(reduced_->width(), reduced_->height(), job.interp, job.enlarge, job.angle);
  const auto rotated = ij::ops::apply_operation(rotate, *reduced_, 0);
  if (!rotated) return std::unexpected(rotated.error().message());
  // The documents keep one display per channel; the last stands in should a list be short.
  if (document.displays.empty()) return std::unexpected(std::string("the image has no channel display"));
  const ij::core::ChannelDisplay& display =
      document.displays[std::min<std::size_t>(document.c, document.displays.size() - 1)];
  QImage image(int(rotated->width()), int(rotated->height()), QImage::Format_RGBA8888);
  if (image.isNull()) return std::unexpected(std::string("the preview picture could not be made"));
  // A QImage pads its rows to 4 bytes, which RGBA rows already are, so the bits are one tight block.
  render_lut_rgba(*rotated, display.lut.entries, display.min, display.max,
                  std::span<std::uint8_t>(image.bits(), std::size_t(image.sizeInBytes())));
  return image;
}

std::shared_ptr<RotationPreviewSlot> start_rotation_preview_worker(
    Engine& engine, std::function<void(RotationPreviewResult)> deliver) {
  auto sender = engine.start_worker<RotationPreviewJob>(
      "rotation preview", [previewer = std::make_shared<RotationPreviewer>(),
                           deliver = std::move(deliver)](RotationPreviewJob job) {
        auto image = previewer->render(job);
        // The snapshot can be moved out only now, because render reads it through a reference to
        // the job.
        deliver(RotationPreviewResult{std::move(job.snapshot), job.generation, std::move(image)});
      });
  auto slot = std::make_shared<RotationPreviewSlot>();
  slot->post = [sender = std::move(sender)](RotationPreviewJob job) { sender.post(std::move(job)); };
  return slot;
}

}  // namespace app
