// Neighbourhood filters and the rolling ball on 4096 × 4096 planes (the rolling ball, one more 8-bit
// Gaussian, an RGB Gaussian and an RGB median on 2048 × 2048), all cores. bench/peers/filters.py runs OpenCV,
// scipy and scikit-image on the same planes.
#include "ij-ops/filters.hpp"

#include <benchmark/benchmark.h>

#include "ij-core/buffer.hpp"
#include "ij-ops/background.hpp"

namespace {

using namespace ij::core;
using namespace ij::ops;

// The same hash as the peer script: ((x·73856093) xor (y·19349663)) mod 2^32.
std::uint32_t hash(std::uint64_t x, std::uint64_t y) {
  // The products are formed in 64 bits and the casts keep their low 32, which gives the mod 2^32
  // of the formula, since xor mixes no bits between positions.
  return static_cast<std::uint32_t>(x * 73856093u) ^ static_cast<std::uint32_t>(y * 19349663u);
}

// Samples of all three types come from the same hash bits, so at a given pixel the 8-bit sample is
// the low byte of the 16-bit one, and the float is a quarter of the 16-bit one.
template <Sample T>
PlaneBuffer make_plane(std::uint64_t side) {
  Samples<T> s(side * side);
  for (std::uint64_t y = 0; y < side; ++y)
    for (std::uint64_t x = 0; x < side; ++x) {
      // Bit k of the hash depends only on the low k + 1 bits of x and y, so its lowest byte
      // repeats every 256 pixels; the shift drops that byte. Pixel (1, 0) hashes to 73856093,
      // shifted 288500, giving 244 as 8-bit, 26356 as 16-bit and 6589.0 as float.
      const std::uint32_t h = hash(x, y) >> 8;
      // Any type but the two integer ones falls through to the float branch, whose values run from
      // 0 to 16383.75 in exact quarters.
      if constexpr (std::is_same_v<T, std::uint8_t>)
        s[y * side + x] = static_cast<std::uint8_t>(h & 255);
      else if constexpr (std::is_same_v<T, std::uint16_t>)
        s[y * side + x] = static_cast<std::uint16_t>(h & 65535);
      else
        s[y * side + x] = static_cast<float>(h & 65535) * 0.25f;
    }
  return PlaneBuffer::from_samples<T>(side, side, std::move(s)).value();
}

// The first call builds all three planes, whichever type it asks for, and they stay in memory
// until the program ends: 16, 32 and 64 MiB of samples. A type other than U8 and U16 gets the
// float plane.
const PlaneBuffer& plane(PixelType t) {
  static const PlaneBuffer u8 = make_plane<std::uint8_t>(4096);
  static const PlaneBuffer u16 = make_plane<std::uint16_t>(4096);
  static const PlaneBuffer f32 = make_plane<float>(4096);
  return t == PixelType::U8 ? u8 : t == PixelType::U16 ? u16 : f32;
}

// The plane is fetched before the loop, so building it is never timed. The library may call this
// function several times while it settles the iteration count, and the static planes spare a
// rebuild.
void BM_Filter(benchmark::State& state, PixelType type, FilterKind kind, double value) {
  const PlaneBuffer& p = plane(type);
  for (auto _ : state) benchmark::DoNotOptimize(filter_plane(p, kind, value));
  // An item is a pixel, so the reported rate compares across pixel types and plane sizes.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.width() * p.height()));
}

// The 8-bit Gaussian on one 2048 × 2048 plane, the planes of bench/process_stack: a plane of 4 MB meets the
// caches otherwise than one of 16 MB.
void BM_Gaussian2048(benchmark::State& state) {
  static const PlaneBuffer p = make_plane<std::uint8_t>(2048);
  for (auto _ : state) benchmark::DoNotOptimize(filter_plane(p, FilterKind::Gaussian, 2));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.width() * p.height()));
}

// A filter on a 2048 × 2048 RGB plane, its components the hash's three lowest bytes.
void BM_Rgb2048(benchmark::State& state, FilterKind kind, double value) {
  // Built once and shared by the Gaussian and the median registered below, so both filter the same
  // pixels.
  static const PlaneBuffer p = [] {
    Samples<Rgb8> s(2048 * 2048);
    for (std::uint64_t y = 0; y < 2048; ++y)
      for (std::uint64_t x = 0; x < 2048; ++x) {
        // The shift leaves 24 bits, so the components are bits 8-15, 16-23 and 24-31 of the hash;
        // the first equals the sample of the 8-bit plane at the same pixel.
        const std::uint32_t h = hash(x, y) >> 8;
        s[y * 2048 + x] = Rgb8{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
                               static_cast<std::uint8_t>(h >> 16)};
      }
    return PlaneBuffer::from_samples<Rgb8>(2048, 2048, std::move(s)).value();
  }();
  for (auto _ : state) benchmark::DoNotOptimize(filter_plane(p, kind, value));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(p.width() * p.height()));
}

void BM_RollingBall(benchmark::State& state) {
  // Noise of 0 to 4095 on a ramp rising by 8 per pixel in x and y. The largest possible sample is
  // 4095 + 4094 · 8 = 36847, so the cast to 16 bits never wraps.
  static const PlaneBuffer p = [] {
    Samples<std::uint16_t> s(2048 * 2048);
    for (std::uint64_t y = 0; y < 2048; ++y)
      for (std::uint64_t x = 0; x < 2048; ++x)
        s[y * 2048 + x] = static_cast<std::uint16_t>(((hash(x, y) >> 8) & 4095) + (x + y) * 8);
    return PlaneBuffer::from_samples<std::uint16_t>(2048, 2048, std::move(s)).value();
  }();
  for (auto _ : state)
    benchmark::DoNotOptimize(subtract_background_rolling_ball(p, {50, false, false, false}));
}

// The macro adds the enum scopes, so type and kind are given as bare enumerators, and the caller
// supplies the closing semicolon. Wall time is reported because CPU time of the calling thread
// would miss work done on other cores.
#define QV_FILTER(name, type, kind, value)                                     \
  BENCHMARK_CAPTURE(BM_Filter, name, PixelType::type, FilterKind::kind, value) \
      ->Unit(benchmark::kMillisecond)                                          \
      ->UseRealTime()                                                          \
      ->MinTime(0.5)

QV_FILTER(gauss2_u8, U8, Gaussian, 2);
QV_FILTER(gauss2_u16, U16, Gaussian, 2);
QV_FILTER(gauss2_f32, F32, Gaussian, 2);
QV_FILTER(gauss8_u8, U8, Gaussian, 8);
QV_FILTER(gauss8_u16, U16, Gaussian, 8);
QV_FILTER(gauss8_f32, F32, Gaussian, 8);
QV_FILTER(median2_u8, U8, Median, 2);
QV_FILTER(median2_u16, U16, Median, 2);
QV_FILTER(median10_u8, U8, Median, 10);
QV_FILTER(median10_u16, U16, Median, 10);
QV_FILTER(min5_u8, U8, Min, 5);
QV_FILTER(max5_u8, U8, Max, 5);
QV_FILTER(min5_u16, U16, Min, 5);
QV_FILTER(max5_f32, F32, Max, 5);
// The explicit name replaces the function's, so this row carries no BM_ prefix, unlike the
// captured ones; a name filter has to allow for that.
BENCHMARK(BM_Gaussian2048)
    ->Name("gauss2_u8_2048")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Rgb2048, gauss2_rgb_2048, FilterKind::Gaussian, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK_CAPTURE(BM_Rgb2048, median2_rgb_2048, FilterKind::Median, 2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);
BENCHMARK(BM_RollingBall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
