#include "ij-ops/process.hpp"

#include <cmath>
#include <array>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/pixel_loop.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;

// The smallest positive normal double: keeps max = min from dividing by zero.
constexpr double min_normal = std::numeric_limits<double>::min();

template <class T>
constexpr bool is_integer_sample = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;

double rgb_mean(Rgb8 p) noexcept { return (static_cast<double>(p.r) + p.g + p.b) / 3.0; }

// A new plane of type Out and the input's size, every sample written by f(input sample).
template <class Out, class In, class F>
PlaneBuffer map_samples(const core::PixelArray<In>& in, const F& f) {
  // The input exists, so a plane of the same size and no wider samples cannot overflow.
  PlaneBuffer out = *PlaneBuffer::for_overwrite(core::pixel_type_of<Out>, in.width(), in.height());
  Out* dst = out.get_if<Out>()->samples().data();
  const In* src = in.samples().data();
  for_pixel_chunks(in.samples().size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) dst[i] = f(src[i]);
  });
  return out;
}

// Integer inputs go through a table of every input value, computed once per plane, so the pixel loop is a
// plain lookup whatever the formula.
template <class Out, class In, class F>
PlaneBuffer map_through_table(const core::PixelArray<In>& in, const F& f) {
  std::vector<Out> table(std::size_t{1} << (8 * sizeof(In)));
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = f(static_cast<double>(v));
  const Out* t = table.data();
  return map_samples<Out>(in, [t](In v) { return t[v]; });
}

// ⌊(v − min) · levels / r⌋ clamped to T, levels being 256 or 65536; NaN gives 0 through the saturating cast.
template <class T>
T range_level(double v, double min, double r) noexcept {
  constexpr double levels = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  return core::saturate_cast<T>(std::floor((v - min) * levels / r));
}

}  // namespace

PlaneBuffer convert_to_u8(const PlaneBuffer& plane, double min, double max) {
  return core::to_u8_range(plane, min, max);
}

PlaneBuffer convert_to_u16(const PlaneBuffer& plane, double min, double max) {
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (is_integer_sample<T>) {
      return map_samples<std::uint16_t>(a, [](T v) { return static_cast<std::uint16_t>(v); });
    } else if constexpr (std::is_same_v<T, float>) {
      const double s = 65535.0 / std::max(max - min, 0x1p-52);
      return map_samples<std::uint16_t>(a, [=](float v) {
        return core::saturate_round<std::uint16_t>((static_cast<double>(v) - min) * s);
      });
    } else {
      return map_samples<std::uint16_t>(a, [](Rgb8 p) { return static_cast<std::uint16_t>(rgb_mean(p)); });
    }
  });
}

PlaneBuffer convert_to_f32(const PlaneBuffer& plane) {
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (std::is_same_v<T, Rgb8>) {
      return map_samples<float>(a, [](Rgb8 p) { return static_cast<float>(rgb_mean(p)); });
    } else {
      return map_samples<float>(a, [](T v) { return static_cast<float>(v); });
    }
  });
}

PlaneBuffer apply_display_range(const PlaneBuffer& plane, double min, double max) {
  const double r = std::max(max - min, min_normal);
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return map_through_table<std::uint8_t>(a, [&](double v) { return range_level<std::uint8_t>(v, min, r); });
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return map_through_table<std::uint16_t>(a, [&](double v) { return range_level<std::uint16_t>(v, min, r); });
    } else if constexpr (std::is_same_v<T, float>) {
      return plane;
    } else {
      std::array<std::uint8_t, 256> table{};
      for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = range_level<std::uint8_t>(static_cast<double>(v), min, r);
      return map_samples<Rgb8>(a, [&table](Rgb8 p) { return Rgb8{table[p.r], table[p.g], table[p.b]}; });
    }
  });
}

PlaneBuffer threshold_plane(const PlaneBuffer& plane, double lo, double hi) {
  const auto inside = [=](double x) -> std::uint8_t { return lo <= x && x <= hi ? 255 : 0; };
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (is_integer_sample<T>) {
      return map_through_table<std::uint8_t>(a, inside);
    } else if constexpr (std::is_same_v<T, float>) {
      return map_samples<std::uint8_t>(a, [&](float v) { return inside(static_cast<double>(v)); });
    } else {
      return map_samples<std::uint8_t>(a, [&](Rgb8 p) { return inside(rgb_mean(p)); });
    }
  });
}

}  // namespace ij::ops
