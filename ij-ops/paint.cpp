#include "ij-ops/paint.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <type_traits>

#include "ij-core/numeric.hpp"

namespace ij::ops {
namespace {

using core::Rgb8;

template <class T>
T from_gray(double g) {
  if constexpr (std::is_same_v<T, Rgb8>) {
    const auto v = core::saturate_cast<std::uint8_t>(g);
    return Rgb8{v, v, v};
  } else if constexpr (std::is_same_v<T, float>) {
    return core::to_f32(g);
  } else {
    return core::saturate_cast<T>(g);
  }
}

template <class T>
T from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if constexpr (std::is_same_v<T, Rgb8>)
    return Rgb8{r, g, b};
  else
    return from_gray<T>((double(r) + double(g) + double(b)) / 3.0);
}

// Converts one source sample to the target's sample type by the rules of `put_pixel`.
template <class T, class S>
T convert(const S& s) {
  if constexpr (std::is_same_v<S, Rgb8>)
    return from_rgb<T>(s.r, s.g, s.b);
  else
    return from_gray<T>(static_cast<double>(s));
}

// Rows of the source per task; each task writes only its own target rows.
constexpr std::uint64_t rows_per_task = 32;

}  // namespace

void put_pixel(core::PlaneBuffer& plane, std::uint64_t x, std::uint64_t y, const core::PaintValue& value) {
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    array.at(x, y) = std::visit(
        [](const auto& v) -> T {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, core::PaintValue::Gray>)
            return from_gray<T>(v.value);
          else
            return from_rgb<T>(v.r, v.g, v.b);
        },
        value.value);
  });
}

core::PlaneBuffer paste_plane(const core::PlaneBuffer& target, const core::PlaneBuffer& source,
                              const core::RoiMask* source_mask, std::int64_t x, std::int64_t y) {
  core::PlaneBuffer result = target;
  // The overlap in target coordinates, computed in 128 bits so that no offset can overflow.
  using Wide = __int128;
  const Wide tx0 = std::max<Wide>(x, 0), ty0 = std::max<Wide>(y, 0);
  const Wide tx1 = std::min<Wide>(Wide(target.width()), Wide(x) + Wide(source.width()));
  const Wide ty1 = std::min<Wide>(Wide(target.height()), Wide(y) + Wide(source.height()));
  if (tx0 >= tx1 || ty0 >= ty1) return result;
  const auto sx0 = static_cast<std::uint64_t>(tx0 - x), sy0 = static_cast<std::uint64_t>(ty0 - y);
  const auto cols = static_cast<std::uint64_t>(tx1 - tx0), rows = static_cast<std::uint64_t>(ty1 - ty0);
  const auto dx0 = static_cast<std::uint64_t>(tx0), dy0 = static_cast<std::uint64_t>(ty0);

  result.visit([&](auto& dst) {
    using T = typename std::decay_t<decltype(dst)>::value_type;
    source.visit([&](const auto& src) {
      using S = typename std::decay_t<decltype(src)>::value_type;
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, rows_per_task), [&](const auto& range) {
        for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
          const auto in = src.row(sy0 + r).subspan(sx0, cols);
          const auto out = dst.row(dy0 + r).subspan(dx0, cols);
          if constexpr (std::is_same_v<T, S>) {
            if (!source_mask) {
              std::copy(in.begin(), in.end(), out.begin());
              continue;
            }
          }
          for (std::uint64_t c = 0; c < cols; ++c) {
            if (source_mask && !source_mask->covers(sx0 + c, sy0 + r)) continue;
            out[c] = convert<T>(in[c]);
          }
        }
      });
    });
  });
  return result;
}

}  // namespace ij::ops
