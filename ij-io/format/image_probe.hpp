#pragma once
// What the header probe of a 2-D file finds. `probe_image_2d` answers with it and so does each format
// row's own probe; it stands apart from `image.hpp` because that reader walks the rows.

#include <cstdint>

#include "ij-core/buffer.hpp"

namespace ij::io {

/// What a full decode of a 2-D file would give.
struct ImageProbe {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
  friend bool operator==(const ImageProbe&, const ImageProbe&) = default;
};

}  // namespace ij::io
