// Frames: the view of a camera as the programs' uniform record, the ray-casting pass, and its way out of
// the GPU (read back into memory, or published into a texture that stays on the device).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "de-zuzora/volume_renderer.hpp"
#include "de-zuzora/volume_renderer/detail.hpp"

namespace zuzora {

namespace {

using Quaternion = std::array<float, 4>;

// Longest single wait on a band's fence in cast_frame; the deadline is looked at again between two
// such waits.
constexpr std::chrono::milliseconds poll_slice{50};

// Builds the orientation as (x, y, z, w): a turn by -yaw about y, followed by a turn by -pitch
// about x, multiplied out by hand. The result has unit length, and yaw = pitch = 0 gives the
// identity (0, 0, 0, 1).
Quaternion angles_quaternion(float yaw, float pitch) {
  const float sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
  const float sy = std::sin(yaw / 2), cy = std::cos(yaw / 2);
  return {-sp * cy, -cp * sy, sp * sy, cp * cy};
}

// Divides by the length without testing it, so a zero quaternion must not get here; for frames,
// the lower bound in finite_camera rules that out before prepare_volume_frame calls this.
Quaternion normalized(Quaternion q) {
  const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (float& v : q) v /= length;
  return q;
}

// Accepts a camera only if its angles, pan and zoom are finite and zoom is above zero. An
// orientation is optional, but when present it must be finite and long enough to be normalised.
bool finite_camera(const Camera& camera) {
  if (!std::isfinite(camera.yaw) || !std::isfinite(camera.pitch) || !std::isfinite(camera.zoom) ||
      !std::isfinite(camera.pan[0]) || !std::isfinite(camera.pan[1]) || !(camera.zoom > 0.0f))
    return false;
  if (!camera.orientation) return true;
  const Quaternion& q = *camera.orientation;
  for (float v : q)
    if (!std::isfinite(v)) return false;
  // The squared length is compared, so the shortest accepted quaternion is about 1e-6 long. It
  // need not be of unit length, because prepare_volume_frame normalises it.
  return q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] >= 1e-12f;
}

// Records one compute pass over a width × height frame. The binding state set here stays in the
// command buffer, so a later pass with another pipeline has to bind its own.
void dispatch(VkCommandBuffer commands, VkPipeline pipeline, VkPipelineLayout layout, VkDescriptorSet set,
              std::uint64_t width, std::uint64_t height) {
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
  // Rounds up to whole 8×8 workgroups so that the right and bottom edges are covered: 100 pixels
  // need (100 + 7) / 8 = 13 groups, which reach to pixel 104.
  vkCmdDispatch(commands, static_cast<std::uint32_t>((width + 7) / 8),
                static_cast<std::uint32_t>((height + 7) / 8), 1);
}

// Records a global barrier, which covers all memory and not one buffer; it changes no image
// layout, which is why image_barrier is used where a layout has to change.
void memory_barrier(VkCommandBuffer commands, VkAccessFlags src_access, VkAccessFlags dst_access,
                    VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  vkCmdPipelineBarrier(commands, src_stage, dst_stage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Overwrites the one uniform record in place. No submission that reads it may still be running,
// which is why the frame functions wait for their work before they return, even after a timeout.
void write_params(VolumeRenderer::Impl& r, const Params& params) {
  std::memcpy(r.camera->mapped, &params, sizeof(Params));
  detail::flush(*r.camera);
}

// Writes the frame's record and rebuilds the target's source bind group after an upload.
template <class Target>
VkResult prepare_target(VolumeRenderer::Impl& r, Target& target, const FramePlan& plan) {
  write_params(r, plan.params);
  // The set refers to the buffers and textures of one upload, so a newer generation makes it
  // stale. A new target starts with a null source and is bound here on its first frame.
  if (!target.source || target.source_generation != r.volume->generation) {
    // The old set is let go before a new one is requested, so the pool need not hold both. If the
    // request then fails, source stays null and the next frame tries again.
    target.source.reset();
    auto group = r.source_bind_group(*target.pixels);
    if (!group) return group.error();
    target.source = std::move(*group);
    target.source_generation = r.volume->generation;
  }
  return VK_SUCCESS;
}

// What a band of a frame aims to cost: short enough that a frame past its deadline, or a thread waiting
// for the renderer, waits for little more than one band; long enough that the submissions between bands
// cost nothing noticeable.
constexpr double band_target_ns = 100e6;

enum class CastOutcome : std::uint8_t { Done, TimedOut };

// A failed call while recording or submitting a band (waiting false) or while waiting for one.
struct CastFailure {
  VkResult result = VK_SUCCESS;
  bool waiting = false;
};

// Casts the frame's rows in bands of whole workgroup rows, one submission each (the whole frame at once
// without banding), with the ray-casting program over `source`; `finish` records what follows the last band
// into its command buffer. A volume cast on the host is cast into `host_pixels` band by band instead, always
// banded, and `finish` is not called. The deadline runs from the first band. When it passes, no further band
// is started and the band in flight is waited for, so the renderer's buffers are free again when this returns
// TimedOut.
template <class Finish>
std::expected<CastOutcome, CastFailure> cast_frame(VolumeRenderer::Impl& r, VkDescriptorSet source,
                                                   const FramePlan& plan, std::uint8_t* host_pixels,
                                                   Finish finish) {
  using Clock = std::chrono::steady_clock;
  const detail::HostVolume* host = r.volume->host ? &*r.volume->host : nullptr;
  const std::uint32_t width = plan.params.image[0], height = plan.params.image[1];
  const std::uint32_t mode = plan.params.image[2];
  const std::uint32_t groups_x = (width + 7) / 8, groups_y = (height + 7) / 8;
  // The storage code travels in half_extent[3] as a float, put there by prepare_volume_frame;
  // converting it back selects the pipeline specialised for this storage and mode. A host cast
  // needs no pipeline.
  const VkPipeline pipeline =
      host ? VK_NULL_HANDLE : r.raycast_for(static_cast<std::uint32_t>(plan.params.half_extent[3]), mode);
  // A pipeline made on first use that the driver could not make.
  if (!host && pipeline == VK_NULL_HANDLE)
    return std::unexpected(CastFailure{VK_ERROR_INITIALIZATION_FAILED});
  // A reference, so each finished band updates the estimate for the following band and for the
  // next frame of the same mode. The four modes are kept apart because their cost per pixel can
  // differ widely.
  double& pixel_cost = r.pixel_cost_ns[(mode & mode_surface) | ((mode & mode_full_quality) != 0 ? 2u : 0u)];
  const bool banded = r.banded || host != nullptr;
  // Number of workgroup rows in the next band. At width 1000 and 1000 ns per pixel, one group row
  // costs 8 × 1000 × 1000 = 8e6 ns, so 100e6 / 8e6 = 12.5 gives 12 groups, or 96 pixel rows.
  // Without a measurement a single group row is cast as a probe.
  const auto band_groups = [&](std::uint32_t remaining) -> std::uint32_t {
    if (!banded) return remaining;
    if (!(pixel_cost > 0.0)) return 1;
    const double groups = std::floor(band_target_ns / (pixel_cost * 8.0 * width));
    // Compared as doubles before the conversion, because a very small pixel cost gives a quotient
    // beyond 32 bits. At least one group is returned, so the loop in cast_frame always advances.
    return groups >= remaining ? remaining : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(groups));
  };
  Clock::time_point deadline{};
  for (std::uint32_t first = 0; first < groups_y;) {
    // The first band is exempt: the deadline is not set until it starts, so even a very short
    // deadline lets one band run.
    if (first > 0 && Clock::now() >= deadline) return CastOutcome::TimedOut;
    const std::uint32_t count = band_groups(groups_y - first);
    const bool last = first + count == groups_y;
    // The last group row may hang over the frame's lower edge. For height 100 there are 13 group
    // rows; the last starts at row 96 and counts min(8, 100 - 96) = 4 rows.
    const std::uint64_t rows =
        std::min<std::uint64_t>(std::uint64_t{count} * 8, height - std::uint64_t{first} * 8);
    const auto started = Clock::now();
    if (first == 0) deadline = started + r.frame_deadline;
    if (host) {
      detail::host_cast_rows(*host, r.volume->styles, plan.params, first * 8,
                             static_cast<std::uint32_t>(rows), host_pixels);
    } else {
      if (VkResult e = r.begin_commands(); e != VK_SUCCESS) return std::unexpected(CastFailure{e});
      vkCmdBindPipeline(r.commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vkCmdBindDescriptorSets(r.commands, VK_PIPELINE_BIND_POINT_COMPUTE, r.raycast_pipeline_layout, 0, 1,
                              &source, 0, nullptr);
      // The base offsets the workgroup ids by the rows already cast, so the program computes
      // positions in the whole frame and not in the band. Pipelines used this way need the
      // dispatch-base flag from raycast_flags.
      if (banded)
        vkCmdDispatchBase(r.commands, 0, first, 0, groups_x, count, 1);
      else
        vkCmdDispatch(r.commands, groups_x, count, 1);
      // Goes into the same submission as the last band, so the copy or publication needs no
      // separate submit and wait. Its barriers also cover the earlier bands, which came before on
      // the same queue.
      if (last) finish(r.commands);
      if (VkResult e = r.submit_commands(); e != VK_SUCCESS) return std::unexpected(CastFailure{e});
      // Collected in slices, so a finished band is taken at once.
      for (;;) {
        const auto now = Clock::now();
        // The wait without limit is needed because the band still uses the command buffer, the
        // fence and the pixel buffer. Its rows count as cast, but the frame is reported as timed
        // out even if this was the last band, and the cost estimate is left alone.
        if (now >= deadline) {
          (void)r.wait_commands(UINT64_MAX);
          r.rows_cast += rows;
          return CastOutcome::TimedOut;
        }
        // With 120 ms left the waits are 50, 50 and 20 ms, so the last one ends at the deadline
        // and not after it.
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, poll_slice);
        const VkResult e = r.wait_commands(static_cast<std::uint64_t>(slice.count()));
        if (e == VK_SUCCESS) break;
        // Any other result is a real failure of the wait. The waiting flag tells the caller that
        // work was already submitted, so render_volume_frame gives up its buffers in that case.
        if (e != VK_TIMEOUT) return std::unexpected(CastFailure{e, true});
      }
    }
    r.rows_cast += rows;
    const double spent = std::chrono::duration<double, std::nano>(Clock::now() - started).count();
    // Time per pixel over the whole band, with recording, submission and waiting included. For the
    // last band of a device frame it also contains the work added by finish.
    pixel_cost = spent / static_cast<double>(rows * width);
    first += count;
  }
  return CastOutcome::Done;
}

// A shared frame of a volume cast on the host: the rows go into the target's mapped pixel buffer, then the
// device runs only the publication pass, within what is left of the frame's deadline.
template <class Publish>
std::expected<Shared, RenderError> publish_host_frame(VolumeRenderer::Impl& r, detail::SharedTarget& target,
                                                      const FramePlan& plan, Publish publish) {
  using detail::describe;
  using Clock = std::chrono::steady_clock;
  // Taken before the cast, so casting and publication share one deadline and do not get one each.
  const auto start = Clock::now();
  write_params(r, plan.params);
  const auto cast = cast_frame(r, VK_NULL_HANDLE, plan, static_cast<std::uint8_t*>(target.pixels->mapped),
                               [](VkCommandBuffer) {});
  // A host cast uses no pipeline and submits nothing, so the failure that can reach this point is
  // the deadline; hence the fixed VK_TIMEOUT.
  if (!cast || *cast == CastOutcome::TimedOut)
    return std::unexpected(RenderError::context("3D GPU completion failed", describe(VK_TIMEOUT)));
  // The rows were written through the mapping, so they must be flushed before the submission that
  // reads them in the publication pass.
  detail::flush(*target.pixels);
  if (VkResult e = r.begin_commands(); e != VK_SUCCESS)
    return std::unexpected(RenderError::context("3D native frame validation", describe(e)));
  publish(r.commands);
  if (VkResult e = r.submit_commands(); e != VK_SUCCESS)
    return std::unexpected(RenderError::context("3D native frame validation", describe(e)));
  // Clamped at zero because a negative remainder would turn into a huge unsigned timeout. With a 5
  // s deadline and 4.8 s spent casting, 0.2 s is left; with nothing left, the wait only polls the
  // fence.
  const auto left = std::max<std::chrono::nanoseconds>(r.frame_deadline - (Clock::now() - start),
                                                       std::chrono::nanoseconds(0));
  if (VkResult e = r.wait_commands(static_cast<std::uint64_t>(left.count())); e != VK_SUCCESS) {
    // The frame is lost, but its submission still uses the renderer's command buffer and the
    // target, so it is waited out before the error is returned.
    if (e == VK_TIMEOUT) (void)r.wait_commands(UINT64_MAX);
    return std::unexpected(RenderError::context("3D GPU completion failed", describe(e)));
  }
  return Shared{target.texture, plan.params.image[0], plan.params.image[1]};
}

}  // namespace

// Turns the view about the screen's vertical axis, whatever the current tilt, because the new
// rotation is multiplied on the left and so acts after the present one. Without pitch, rotated(a)
// shows the same view as a yaw reduced by a. A non-finite angle returns the camera unchanged.
Camera Camera::rotated(float angle) const {
  if (!std::isfinite(angle)) return *this;
  const Quaternion q = normalized(orientation ? *orientation : angles_quaternion(yaw, pitch));
  const float s = std::sin(angle / 2), c = std::cos(angle / 2);
  // r·q with r = (0, s, 0, c), Hamilton product.
  const Quaternion product{c * q[0] + s * q[2], c * q[1] + s * q[3], c * q[2] - s * q[0],
                           c * q[3] - s * q[1]};
  Camera result = *this;
  // Normalised again so that rounding does not build up when many small turns are chained. Yaw and
  // pitch keep their old values, but prepare_volume_frame ignores them once an orientation is set.
  result.orientation = normalized(product);
  return result;
}

// Checks a request and turns it into the programs' parameter record without touching the device.
// The checks run in a fixed order (output size, buffer limits, camera, volume) and the first that
// fails decides the error. Both render functions rely on it to guarantee that a volume is present.
std::expected<FramePlan, RenderError> prepare_volume_frame(const VolumeRenderer& renderer, bool surface,
                                                           const Camera& camera, std::uint64_t width,
                                                           std::uint64_t height, RenderQuality quality,
                                                           bool shared) {
  const VolumeRenderer::Impl& r = *renderer.impl_;
  const DeviceLimits& l = r.device->limits;
  const std::uint64_t side = std::max(width, height);
  std::uint64_t pixels = 0;
  // A side may be at most 8 × max_dispatch pixels because a workgroup covers 8 of them. A shared
  // frame must also fit in a 2D texture. The product is checked for overflow before it is compared
  // with the pixel limit.
  if (width == 0 || height == 0 || side > 8 * l.max_dispatch || (shared && side > l.max_texture_2d) ||
      __builtin_mul_overflow(width, height, &pixels) || pixels > max_output_pixels)
    return std::unexpected(
        RenderError::output_limit("3D output is empty or exceeds the GPU dimension/pixel limit."));
  // Four bytes per pixel, one for each RGBA channel.
  const std::uint64_t bytes = pixels * 4;
  if (bytes > l.max_buffer_bytes || bytes > l.max_storage_binding_bytes)
    return std::unexpected(RenderError::output_limit("3D output exceeds this GPU's buffer limit."));
  if (!finite_camera(camera)) return std::unexpected(RenderError::invalid_camera());
  if (!r.volume) return std::unexpected(RenderError::no_volume());
  const detail::Volume& v = *r.volume;

  const Quaternion q =
      normalized(camera.orientation ? *camera.orientation : angles_quaternion(camera.yaw, camera.pitch));
  const float qx = q[0], qy = q[1], qz = q[2], qw = q[3];
  // The three vectors are the rows of the quaternion's rotation matrix, that is, the screen axes
  // expressed in volume space. The identity gives right = (1, 0, 0), down = (0, 1, 0) and forward
  // = (0, 0, 1).
  const std::array<float, 3> right{1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz),
                                   2 * (qx * qz + qw * qy)};
  const std::array<float, 3> down{2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz),
                                  2 * (qy * qz - qw * qx)};
  const std::array<float, 3> forward{2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx),
                                     1 - 2 * (qx * qx + qy * qy)};

  const std::array<float, 3> extent{v.spacing[0] * static_cast<float>(v.x),
                                    v.spacing[1] * static_cast<float>(v.y),
                                    v.spacing[2] * static_cast<float>(v.z)};
  const float largest = std::max({extent[0], extent[1], extent[2]});
  // Scales the physical size so that the longest side is 1 and the proportions stay. A 512×512×100
  // volume with spacing 1, 1, 2.56 measures 512, 512, 256 and becomes 1, 1, 0.5.
  const std::array<float, 3> unit{extent[0] / largest, extent[1] / largest, extent[2] / largest};
  const float zoom = std::min(100.0f, std::max(0.01f, camera.zoom));
  const float aspect = static_cast<float>(width) / static_cast<float>(height);
  const float diagonal = std::sqrt(unit[0] * unit[0] + unit[1] * unit[1] + unit[2] * unit[2]);
  // Fits the box's diagonal, with a 15 % margin, into the shorter side of the output, so the
  // volume stays in view at any orientation when zoom is 1 and pan is 0. For the box 1, 1, 0.5 the
  // diagonal is 1.5: aspect 2 shows 1.725 high and 3.45 wide, aspect 0.5 shows 3.45 high and 1.725
  // wide.
  const float shown_height = std::max(1.0f / aspect, 1.0f) * diagonal * 1.15f / zoom;
  const float shown_width = aspect * shown_height;

  // Upper bound on the voxel boundaries a straight ray can meet: an axis of n voxels has n + 1
  // planes, and each is crossed at most once. For 512×512×100 that is 513 + 513 + 101 = 1127.
  const std::uint32_t crossing = v.x + v.y + v.z + 3;
  const bool full = quality == full_quality;
  FramePlan plan;
  Params& p = plan.params;
  p.dims = {v.x, v.y, v.z, v.c};
  p.image = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
             (surface ? mode_surface : 0u) | (full ? mode_full_quality : 0u), crossing};
  p.right = {right[0], right[1], right[2], shown_width};
  p.down = {down[0], down[1], down[2], shown_height};
  // The fourth component depends on the quality: the crossing bound at full quality, which grows
  // with the volume, or a fixed number for interactive frames.
  p.forward = {forward[0], forward[1], forward[2],
               full ? static_cast<float>(crossing) : static_cast<float>(interactive_ray_samples)};
  p.half_extent = {0.5f * unit[0], 0.5f * unit[1], 0.5f * unit[2], static_cast<float>(v.storage)};
  p.pan = {camera.pan[0], camera.pan[1], 0.0f, 0.0f};
  plan.bytes = bytes;
  return plan;
}

// Renders a frame into host memory. A host volume is cast directly into the result; otherwise the
// device casts into a device-local buffer, copies it into a mapped one after the last band, and
// the bytes are taken from there. Blocks until the frame is done or given up.
std::expected<Pixels, RenderError> render_volume_frame(VolumeRenderer& renderer, bool surface,
                                                       const Camera& camera, std::uint64_t width,
                                                       std::uint64_t height, RenderQuality quality) {
  auto plan = prepare_volume_frame(renderer, surface, camera, width, height, quality, false);
  if (!plan) return std::unexpected(std::move(plan).error());
  VolumeRenderer::Impl& r = *renderer.impl_;
  using detail::describe;

  if (r.volume->host) {
    // Cast straight into the frame: there is nothing to read back.
    Pixels frame;
    frame.width = width;
    frame.height = height;
    frame.rgba.resize(plan->bytes);
    const auto cast = cast_frame(r, VK_NULL_HANDLE, *plan, frame.rgba.data(), [](VkCommandBuffer) {});
    if (!cast || *cast == CastOutcome::TimedOut) return std::unexpected(RenderError::readback_timeout());
    return frame;
  }
  // Reallocates only when the frame does not fit, so smaller frames reuse a larger target; the
  // pixel data depends on the byte count and not on the shape.
  if (!r.readback || r.readback->capacity < plan->bytes) {
    auto pixels = detail::make_buffer(r.device, plan->bytes,
                                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                      detail::MemoryUse::DeviceLocal);
    if (!pixels)
      return std::unexpected(RenderError::context("Cannot allocate 3D readback target", pixels.error()));
    auto readback = detail::make_buffer(r.device, plan->bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        detail::MemoryUse::HostRead);
    if (!readback)
      return std::unexpected(RenderError::context("Cannot allocate 3D readback target", readback.error()));
    // Reached only when both new buffers exist, so a failed allocation leaves the old target
    // usable. The null source makes prepare_target bind the new pixel buffer.
    r.readback.reset();
    r.readback = detail::ReadbackTarget{std::move(*pixels), std::move(*readback), plan->bytes, nullptr, 0};
  }
  detail::ReadbackTarget& target = *r.readback;
  const auto copy_out = [&](VkCommandBuffer commands) {
    // The copy must not start before the ray-casting writes are finished and visible to the
    // transfer stage.
    memory_barrier(commands, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    // Copies this frame's bytes only; the buffers may be larger than that.
    const VkBufferCopy copy{0, 0, plan->bytes};
    vkCmdCopyBuffer(commands, target.pixels->buffer, target.readback->buffer, 1, &copy);
    // Makes the copied bytes available to host reads; waiting for the fence alone does not do
    // that.
    memory_barrier(commands, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT);
  };
  if (VkResult e = prepare_target(r, target, *plan); e != VK_SUCCESS)
    return std::unexpected(RenderError::context("3D frame validation failed", describe(e)));
  const auto cast = cast_frame(r, target.source->set, *plan, nullptr, copy_out);
  if (!cast && !cast.error().waiting)
    return std::unexpected(RenderError::context("3D frame validation failed", describe(cast.error().result)));
  if (!cast) {
    // Destroys the object that target refers to, so target must not be used after this. The next
    // frame allocates a new one.
    r.readback.reset();
    return std::unexpected(RenderError::context("3D GPU readback failed", describe(cast.error().result)));
  }
  if (*cast == CastOutcome::TimedOut) {
    r.readback.reset();
    return std::unexpected(RenderError::readback_timeout());
  }
  // Has to come after the fence wait and before the memcpy, or non-coherent memory could still
  // show stale bytes to the host.
  detail::invalidate(*target.readback);
  Pixels frame;
  frame.width = width;
  frame.height = height;
  frame.rgba.resize(plan->bytes);
  std::memcpy(frame.rgba.data(), target.readback->mapped, plan->bytes);
  return frame;
}

// Renders a frame into a texture that stays on the device. Frames of the same size reuse one
// texture, so a later frame overwrites what an earlier call returned; a change of size makes a new
// texture, while the old one lives on as long as its holder keeps it.
std::expected<Shared, RenderError> render_shared_frame(VolumeRenderer& renderer, bool surface,
                                                       const Camera& camera, std::uint64_t width,
                                                       std::uint64_t height, RenderQuality quality) {
  auto plan = prepare_volume_frame(renderer, surface, camera, width, height, quality, true);
  if (!plan) return std::unexpected(std::move(plan).error());
  VolumeRenderer::Impl& r = *renderer.impl_;
  using detail::describe;

  // Needs the exact size, unlike the readback target, because the texture's dimensions are those
  // of the frame.
  if (!r.shared || r.shared->width != width || r.shared->height != height) {
    auto fail = [](const std::string& detail) {
      return std::unexpected(RenderError::context("Cannot allocate 3D native target", detail));
    };
    // Assembled on the side and moved into r.shared only when complete, so an error on the way
    // leaves the previous target in place.
    detail::SharedTarget next;
    next.width = width;
    next.height = height;
    // Pixels cast on the host are written into the buffer where they are.
    auto pixels =
        detail::make_buffer(r.device, plan->bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                            r.volume->host ? detail::MemoryUse::HostWrite : detail::MemoryUse::DeviceLocal);
    if (!pixels) return fail(pixels.error());
    next.pixels = std::move(*pixels);
    auto texture =
        detail::make_image(r.device, VK_IMAGE_TYPE_2D, VK_FORMAT_R8G8B8A8_UNORM,
                           {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 1},
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                               VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (!texture) return fail(texture.error());
    next.texture = std::move(*texture);
    auto group = std::make_unique<detail::BindGroup>();
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = r.pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &r.present_layout;
    if (VkResult e = vkAllocateDescriptorSets(r.device->device, &alloc, &group->set); e != VK_SUCCESS)
      return fail(describe(e));
    group->device = r.device;
    group->pool = r.pool;
    const VkDescriptorBufferInfo camera_info{r.camera->buffer, 0, VK_WHOLE_SIZE};
    const VkDescriptorBufferInfo pixels_info{next.pixels->buffer, 0, VK_WHOLE_SIZE};
    // Storage images are accessed in the general layout, which must match the one that publish
    // moves the texture into before the pass.
    const VkDescriptorImageInfo frame_info{VK_NULL_HANDLE, next.texture->view_handle,
                                           VK_IMAGE_LAYOUT_GENERAL};
    std::array<VkWriteDescriptorSet, 3> writes{};
    // Bindings 0, 1 and 2 are the camera record, the pixel buffer and the output image; their
    // types and infos are filled in below.
    for (std::uint32_t i = 0; i < 3; ++i) {
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = group->set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
    }
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[0].pBufferInfo = &camera_info;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[1].pBufferInfo = &pixels_info;
    writes[2].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    writes[2].pImageInfo = &frame_info;
    vkUpdateDescriptorSets(r.device->device, 3, writes.data(), 0, nullptr);
    next.publication = std::move(group);
    r.shared.reset();
    r.shared = std::move(next);
  }
  detail::SharedTarget& target = *r.shared;
  const auto publish = [&](VkCommandBuffer commands) {
    // The whole texture is rewritten, so its old content is discarded; earlier work of the queue that
    // reads it comes first.
    detail::image_barrier(commands, target.texture->handle, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_GENERAL, 0, VK_ACCESS_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    // Lets the publication pass see the pixels written by the ray-casting pass. After a host cast
    // there are no such writes, and the submission itself makes the flushed host data visible.
    memory_barrier(commands, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    dispatch(commands, r.present, r.present_pipeline_layout, target.publication->set, width, height);
    // Makes the finished texture visible to later shader reads and transfers on this queue. It is
    // left in the general layout.
    memory_barrier(commands, VK_ACCESS_SHADER_WRITE_BIT,
                   VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  };
  // Branches off before prepare_target, since a host cast needs no descriptor set over the volume.
  if (r.volume->host) return publish_host_frame(r, target, *plan, publish);
  if (VkResult e = prepare_target(r, target, *plan); e != VK_SUCCESS)
    return std::unexpected(RenderError::context("3D native frame validation", describe(e)));
  const auto cast = cast_frame(r, target.source->set, *plan, nullptr, publish);
  if (!cast && !cast.error().waiting)
    return std::unexpected(RenderError::context("3D native frame validation", describe(cast.error().result)));
  if (!cast || *cast == CastOutcome::TimedOut)
    return std::unexpected(
        RenderError::context("3D GPU completion failed", describe(cast ? VK_TIMEOUT : cast.error().result)));
  return Shared{target.texture, width, height};
}

// Drops the renderer's own reference only; a texture already handed out stays valid for its
// holder. The next shared frame builds a new target.
void discard_shared_target(VolumeRenderer& renderer) { renderer.impl_->shared.reset(); }

}  // namespace zuzora
