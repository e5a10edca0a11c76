#pragma once
// Test helper: stacks and documents for the movie tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "app/tests/volume/volume_fixture.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app::testing {

/// A lazy 16-bit plane of w × h whose region reads answer with 8-bit planes.
class EightBitRegions final : public ij::core::PlaneProvider {
 public:
  EightBitRegions(std::uint64_t w, std::uint64_t h) : w_(w), h_(h) {}
  std::expected<ij::core::SharedPlane, std::string> load() const override {
    return ij::core::testing::shared_plane_of<std::uint16_t>(w_, h_, std::vector<std::uint16_t>(w_ * h_, 1));
  }
  std::string describe() const override { return "8-bit regions"; }
  bool supports_region_reads() const override { return true; }
  ij::core::RegionRead load_region(const ij::core::SelRect& r) const override {
    return ij::core::testing::shared_plane_of<std::uint8_t>(r.w, r.h,
                                                            std::vector<std::uint8_t>(r.w * r.h, 1));
  }

 private:
  std::uint64_t w_, h_;
};

/// One 16-bit plane of w × h over `EightBitRegions`.
inline ij::core::SharedStack eight_bit_region_stack(std::uint64_t w, std::uint64_t h) {
  return *ij::core::Hyperstack::create({ij::core::PlaneSlot::lazy(std::make_shared<EightBitRegions>(w, h))},
                                       {w, h, 1, 1, 1}, ij::core::PixelType::U16);
}

/// A W × H × Z stack (one channel, `frames` frames) of unread 8-bit planes.
inline ij::core::SharedStack unread_8bit_stack(std::uint64_t w, std::uint64_t h, std::uint64_t z,
                                               std::uint64_t frames = 1) {
  return unread_stack(w, h, z, 1, ij::core::PixelType::U8, frames);
}

/// A W × H × Z one-channel 8-bit stack in memory: pixel (x, y) of slice z is (x + y + 40z) mod 256.
inline ij::core::SharedStack ramp_stack(std::uint64_t w, std::uint64_t h, std::uint64_t z) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < z; ++k) {
    std::vector<std::uint8_t> v(w * h);
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) v[y * w + x] = std::uint8_t((x + y + 40 * k) % 256);
    slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(w, h, v)));
  }
  return *ij::core::Hyperstack::create(std::move(slots), {w, h, 1, z, 1}, ij::core::PixelType::U8);
}

/// A document over `stack` with grey displays of 0 … 255 (nothing is read).
inline ij::core::ImageDocument document_of(ij::core::SharedStack stack, const char* name = "cells.tif") {
  std::vector<ij::core::ChannelDisplay> displays(
      stack->channels(), ij::core::ChannelDisplay{ij::core::Lut::grays(), 0.0, 255.0, true});
  auto document = ij::core::ImageDocument::create(std::move(stack), std::nullopt, std::move(displays));
  EXPECT_TRUE(document.has_value());
  document->name = name;
  return std::move(*document);
}

}  // namespace app::testing
