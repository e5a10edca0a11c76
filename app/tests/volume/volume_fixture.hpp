#pragma once
// Stacks and documents for the 3-D view's tests: stacks of any size whose planes are never read (for the
// plans), and small 16-bit volumes of smooth blobs held in memory (for the worker and the scene), with
// the same samples handed to the renderer's CPU reference.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "de-zuzora/tests/volume_fixture.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/stack.hpp"

namespace app::testing {

/// A plane provider for stacks that are only measured: reading it fails.
class UnreadPlane final : public ij::core::PlaneProvider {
 public:
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    return std::unexpected(std::string("plane not readable in this test"));
  }
  [[nodiscard]] std::string describe() const override { return "unread plane"; }
};

/// A W × H × Z stack of C channels and T frames whose planes are never read.
inline ij::core::SharedStack unread_stack(std::uint64_t w, std::uint64_t h, std::uint64_t z,
                                          std::uint64_t c = 1,
                                          ij::core::PixelType type = ij::core::PixelType::U16,
                                          std::uint64_t t = 1) {
  std::vector<ij::core::PlaneSlot> slots;
  const auto provider = std::make_shared<UnreadPlane>();
  for (std::uint64_t i = 0; i < c * z * t; ++i) slots.push_back(ij::core::PlaneSlot::lazy(provider));
  return *ij::core::Hyperstack::create(std::move(slots), ij::core::StackDims{w, h, c, z, t}, type);
}

/// Displays of range 0-4000 in the Grays table.
inline std::vector<ij::core::ChannelDisplay> gray_displays(std::uint64_t channels) {
  std::vector<ij::core::ChannelDisplay> displays(channels);
  for (auto& d : displays) {
    d.lut = ij::core::Lut::grays();
    d.min = 0;
    d.max = 4000;
  }
  return displays;
}

/// A document over a pyramid of the given level stacks (level 0 first), each level with an optional
/// physical pixel size.
inline ij::core::ImageDocument pyramid_document(
    std::vector<ij::core::SharedStack> levels,
    std::vector<std::optional<ij::core::Calibration>> spacing = {}) {
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  for (std::size_t i = 0; i < levels.size(); ++i)
    pyramid->levels.push_back({std::to_string(i), i < spacing.size() ? spacing[i] : std::nullopt, levels[i]});
  auto document = *ij::core::ImageDocument::create(levels.front(), std::nullopt,
                                                   gray_displays(levels.front()->channels()));
  document.composite = levels.front()->channels() > 1;
  document.pyramid = std::move(pyramid);
  return document;
}

/// The samples of channel `c` of a blob volume, whole numbers 0-4000, index (z·Y + y)·X + x.
inline std::vector<float> blob_samples(int x, int y, int z, int c) {
  return zuzora::testing::blob_channel(x, y, z, c, 4000, true);
}

/// A 16-bit X × Y × Z volume of `channels` blob channels held in memory.
inline ij::core::SharedStack blob_stack(int x, int y, int z, int channels = 1) {
  std::vector<std::vector<float>> samples;
  for (int c = 0; c < channels; ++c) samples.push_back(blob_samples(x, y, z, c));
  std::vector<ij::core::PlaneSlot> slots;
  for (int k = 0; k < z; ++k)
    for (int c = 0; c < channels; ++c) {
      auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, x, y);
      auto& array = *plane->get_if<std::uint16_t>();
      for (int j = 0; j < y; ++j) {
        auto row = array.row(j);
        for (int i = 0; i < x; ++i)
          row[i] = static_cast<std::uint16_t>(samples[c][(static_cast<std::size_t>(k) * y + j) * x + i]);
      }
      slots.push_back(ij::core::PlaneSlot::memory(std::move(*plane).share()));
    }
  return *ij::core::Hyperstack::create(
      std::move(slots),
      ij::core::StackDims{std::uint64_t(x), std::uint64_t(y), std::uint64_t(channels), std::uint64_t(z), 1},
      ij::core::PixelType::U16);
}

/// A document over `blob_stack`, displays 0-4000 in Grays.
inline ij::core::ImageDocument blob_document(int x, int y, int z, int channels = 1) {
  auto document = *ij::core::ImageDocument::create(blob_stack(x, y, z, channels), std::nullopt,
                                                   gray_displays(static_cast<std::uint64_t>(channels)));
  document.composite = channels > 1;
  return document;
}

/// A 16-bit X × Y × Z volume whose every sample is `value`, displays 0-4000 in Grays: its MIP is the box's
/// outline filled with one grey.
inline ij::core::ImageDocument uniform_document(int x, int y, int z, std::uint16_t value) {
  std::vector<ij::core::PlaneSlot> slots;
  for (int k = 0; k < z; ++k) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, x, y);
    auto& array = *plane->get_if<std::uint16_t>();
    for (int j = 0; j < y; ++j)
      for (auto& sample : array.row(j)) sample = value;
    slots.push_back(ij::core::PlaneSlot::memory(std::move(*plane).share()));
  }
  auto stack = *ij::core::Hyperstack::create(
      std::move(slots), ij::core::StackDims{std::uint64_t(x), std::uint64_t(y), 1, std::uint64_t(z), 1},
      ij::core::PixelType::U16);
  return *ij::core::ImageDocument::create(std::move(stack), std::nullopt, gray_displays(1));
}

/// The CPU reference's frame of channel 0 of a blob volume shown in MIP through Grays 0-4000.
inline std::vector<std::uint8_t> reference_mip(int x, int y, int z, const zuzora::Camera& camera, int width,
                                               int height, bool full_quality) {
  static thread_local std::vector<float> samples;
  samples = blob_samples(x, y, z, 0);
  zuzora::testing::RefVolume volume;
  volume.x = x;
  volume.y = y;
  volume.z = z;
  zuzora::testing::RefChannel channel;
  channel.samples = &samples;
  for (int i = 0; i < 256; ++i)
    channel.lut[3 * i] = channel.lut[3 * i + 1] = channel.lut[3 * i + 2] = std::uint8_t(i);
  channel.window_min = 0;
  channel.window_max = 4000;
  volume.channels.push_back(channel);
  return zuzora::testing::RefCaster(volume, zuzora::testing::reference_view(camera), width, height, false,
                                    full_quality)
      .render();
}

/// The largest difference of any colour component between two RGBA frames of one size.
inline int worst_difference(const std::uint8_t* a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (i % 4 != 3) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

}  // namespace app::testing
