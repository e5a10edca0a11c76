#pragma once
// A lazy, region-reading 16-bit pyramid computed from a formula, for tests and benchmarks of the viewport
// path: the sample of level pixel (x, y) of a level with factor f is `synthetic_value` at image pixel
// (x·f, y·f), so a level is an exact decimation of level 0 and any crop can be checked against the formula.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"

namespace app::testing {

[[nodiscard]] inline std::uint16_t synthetic_value(std::uint64_t x, std::uint64_t y, std::uint64_t c) {
  return static_cast<std::uint16_t>((x * 7 + y * 13 + c * 1000) & 0xFFFF);
}

/// One plane of a synthetic level; counts its region reads and whole-plane loads.
class SyntheticPlane final : public ij::core::PlaneProvider {
 public:
  SyntheticPlane(std::uint64_t width, std::uint64_t height, std::uint64_t factor, std::uint64_t channel,
                 std::shared_ptr<std::atomic<std::uint64_t>> reads)
      : width_(width), height_(height), factor_(factor), channel_(channel), reads_(std::move(reads)) {}

  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    if (width_ * height_ > (64ULL << 20))
      return std::unexpected(std::string("synthetic plane too large to load"));
    return compute(ij::core::SelRect{0, 0, width_, height_});
  }
  [[nodiscard]] std::string describe() const override { return "synthetic level"; }
  [[nodiscard]] bool supports_region_reads() const override { return true; }
  [[nodiscard]] ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override {
    return compute(rect);
  }

 private:
  std::expected<ij::core::SharedPlane, std::string> compute(const ij::core::SelRect& rect) const {
    if (reads_) reads_->fetch_add(1, std::memory_order_relaxed);
    auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, rect.w, rect.h);
    if (!plane) return std::unexpected(plane.error().message());
    auto& array = *plane->get_if<std::uint16_t>();
    for (std::uint64_t y = 0; y < rect.h; ++y) {
      auto row = array.row(y);
      for (std::uint64_t x = 0; x < rect.w; ++x)
        row[x] = synthetic_value((rect.x + x) * factor_, (rect.y + y) * factor_, channel_);
    }
    return std::move(*plane).share();
  }
  std::uint64_t width_, height_, factor_, channel_;
  std::shared_ptr<std::atomic<std::uint64_t>> reads_;
};

/// A C-channel, one-slice level of width ⌊W/f⌋ × ⌊H/f⌋ (at least 1).
[[nodiscard]] inline ij::core::SharedStack synthetic_level(
    std::uint64_t width, std::uint64_t height, std::uint64_t factor, std::uint64_t channels,
    std::shared_ptr<std::atomic<std::uint64_t>> reads) {
  const std::uint64_t w = std::max<std::uint64_t>(width / factor, 1),
                      h = std::max<std::uint64_t>(height / factor, 1);
  std::vector<ij::core::PlaneSlot> plane_slots;
  for (std::uint64_t c = 0; c < channels; ++c)
    plane_slots.push_back(
        ij::core::PlaneSlot::lazy(std::make_shared<SyntheticPlane>(w, h, factor, c, reads)));
  return *ij::core::Hyperstack::create(std::move(plane_slots), ij::core::StackDims{w, h, channels, 1, 1},
                                       ij::core::PixelType::U16);
}

/// A document over a synthetic pyramid with levels of factors 1, 2, 4, … (`levels` of them), displays of
/// range 0–65535 in the Grays table.
[[nodiscard]] inline ij::core::ImageDocument synthetic_pyramid_document(
    std::uint64_t width, std::uint64_t height, std::uint64_t levels, std::uint64_t channels = 1,
    std::shared_ptr<std::atomic<std::uint64_t>> reads = nullptr) {
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  for (std::uint64_t i = 0, f = 1; i < levels; ++i, f *= 2)
    pyramid->levels.push_back(
        {std::to_string(i), std::nullopt, synthetic_level(width, height, f, channels, reads)});
  std::vector<ij::core::ChannelDisplay> displays(channels);
  for (auto& d : displays) {
    d.lut = ij::core::Lut::grays();
    d.min = 0;
    d.max = 65535;
  }
  auto document = *ij::core::ImageDocument::create(pyramid->levels.front().stack, std::nullopt, displays);
  document.composite = channels > 1;
  if (levels > 1) document.pyramid = std::move(pyramid);
  return document;
}

}  // namespace app::testing
