#include "app/movie/turntable.hpp"

#include <algorithm>
#include <cmath>

namespace app {
namespace {

// The LUT of a display as the renderer takes it: 256 RGB entries, 3 bytes each.
std::array<std::uint8_t, 768> renderer_lut(const ij::core::LutEntries& entries) {
  std::array<std::uint8_t, 768> lut{};
  for (std::size_t i = 0; i < 256; ++i) {
    lut[3 * i] = entries[i].r;
    lut[3 * i + 1] = entries[i].g;
    lut[3 * i + 2] = entries[i].b;
  }
  return lut;
}

// A ramp from black to one primary, for the three components of an RGB stack.
std::array<std::uint8_t, 768> primary_ramp(std::size_t component) {
  std::array<std::uint8_t, 768> lut{};
  for (std::size_t i = 0; i < 256; ++i) lut[3 * i + component] = static_cast<std::uint8_t>(i);
  return lut;
}

float positive_or_one(double v) { return std::isfinite(v) && v > 0 ? static_cast<float>(v) : 1.0f; }

}  // namespace

std::vector<std::uint64_t> turntable_channels(const CapturedVolumeScene& scene) {
  std::vector<std::uint64_t> channels;
  if (!scene.composite) {
    if (scene.c < scene.displays.size()) channels.push_back(scene.c);
    return channels;
  }
  for (std::size_t k = 0; k < scene.displays.size(); ++k)
    if (scene.displays[k].active) channels.push_back(k);
  return channels;
}

ij::core::VolumeGrid turntable_sample_grid(const ij::core::Hyperstack& stack, std::uint64_t bytes_per_cell) {
  auto clamp_side = [](std::uint64_t side) { return std::clamp<std::uint64_t>(side, 1, ij::core::max_volume_grid_extent); };
  ij::core::VolumeGrid grid{clamp_side(stack.width()), clamp_side(stack.height()), clamp_side(stack.slices())};
  const double cells = double(grid.x) * double(grid.y) * double(grid.z);
  const double budget = double(ij::core::max_volume_sample_bytes) / double(std::max<std::uint64_t>(1, bytes_per_cell));
  if (cells > budget) {
    const double shrink = std::cbrt(budget / cells);
    auto scaled = [&](std::uint64_t side) {
      return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::floor(double(side) * shrink)));
    };
    grid = {scaled(grid.x), scaled(grid.y), scaled(grid.z)};
  }
  return grid;
}

std::expected<TurntableFramesSource, std::string> TurntableFramesSource::create(const CapturedVolumeScene& scene,
                                                                                 const MovieRequest& request,
                                                                                 std::uint64_t turn_frames,
                                                                                 const std::atomic<bool>& cancel) {
  const std::uint64_t frame_count = request.last - request.first + 1;
  const bool surface = scene.render_mode != 4;
  const std::vector<std::uint64_t> channels = turntable_channels(scene);
  if (!scene.stack || channels.empty())
    return TurntableFramesSource(std::nullopt, scene.camera, surface, turn_frames, frame_count, request);

  const ij::core::Hyperstack& stack = *scene.stack;
  const bool rgb = stack.pixel_type() == ij::core::PixelType::Rgb;
  const ij::core::VolumeGrid grid = turntable_sample_grid(stack, (rgb ? 12 : 4) * channels.size());
  auto samples = ij::core::sample_volume(stack, channels, scene.t, grid, [&cancel] { return cancel.load(); });
  if (!samples) return std::unexpected(std::move(samples.error()));
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));

  auto renderer = zuzora::create_native_renderer();
  if (!renderer) return std::unexpected(renderer.error().message());

  zuzora::VolumeInput input;
  input.x = grid.x;
  input.y = grid.y;
  input.z = grid.z;
  const ij::core::Calibration calibration = scene.calibration.value_or(ij::core::Calibration{});
  input.spacing = {positive_or_one(calibration.pixel_width) * float(stack.width()) / float(grid.x),
                   positive_or_one(calibration.pixel_height) * float(stack.height()) / float(grid.y),
                   positive_or_one(calibration.z_spacing) * float(stack.slices()) / float(grid.z)};
  for (std::size_t i = 0; i < samples->arrays.size(); ++i) {
    zuzora::VolumeChannel channel;
    const auto& array = *samples->arrays[i];
    channel.samples = std::make_shared<const std::vector<float>>(array.begin(), array.end());
    const ij::core::ChannelDisplay& display = scene.displays[channels[rgb ? i / 3 : i]];
    channel.lut = rgb ? primary_ramp(i % 3) : renderer_lut(display.lut.entries);
    channel.window_min = static_cast<float>(display.min);
    channel.window_max = static_cast<float>(display.max);
    input.channels.push_back(std::move(channel));
  }
  if (auto uploaded = zuzora::upload_volume_texture(*renderer, std::move(input)); !uploaded)
    return std::unexpected(uploaded.error().message());
  return TurntableFramesSource(std::move(*renderer), scene.camera, surface, turn_frames, frame_count, request);
}

std::expected<std::vector<std::uint8_t>, std::string> TurntableFramesSource::render_frame(
    std::uint64_t index, const std::atomic<bool>& cancel) {
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
  const std::uint64_t k = request_.first + index;
  if (k >= turn_frames_) return std::unexpected(std::string("Invalid turntable frame"));
  const float angle = static_cast<float>(k) * 6.2831855f / static_cast<float>(turn_frames_);
  const zuzora::Camera camera = camera_.rotated(angle);
  const std::uint64_t pixels = std::uint64_t{request_.width} * request_.height;
  std::vector<std::uint8_t> rgba;
  if (!renderer_) {
    if (pixels > 4'000'000) return std::unexpected(std::string("Movie frame is too large"));
    rgba.assign(pixels * 4, 0);
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  } else {
    auto frame = zuzora::render_volume_frame(*renderer_, surface_, camera, request_.width, request_.height,
                                             zuzora::full_quality);
    if (!frame) return std::unexpected(frame.error().message());
    if (frame->rgba.size() != pixels * 4) return std::unexpected(std::string("Movie frame is too large"));
    rgba = std::move(frame->rgba);
  }
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
  return rgba;
}

}  // namespace app
