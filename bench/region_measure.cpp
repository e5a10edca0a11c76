// Measuring a region set: 10,000 regions (rectangles, ovals, polygons and squares with holes) of a ROI-set
// archive on a 4096 × 4096 16-bit plane, every column (basic row, moment block, Feret block, %Area).
// `--fixture DIR` also writes the plane and the regions as a label image (DIR/plane.u16, DIR/labels.i32,
// raw little-endian, row-major) for bench/peers/region_measure.py, which runs this program and
// skimage.measure.regionprops on the same regions and reports the ratio.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/selection.hpp"
#include "ij-io/roi/roi.hpp"
#include "ij-ops/area_stats.hpp"

namespace {

using namespace ij;
using core::RoiPoint;
using core::RoiShape;

// The grid spans 48 + 100 × 40 = 4048 of the 4096 pixels, so a margin of 48 stays free on all four
// sides. Changing one of these constants means checking that sum again.
constexpr std::uint64_t side = 4096;
constexpr int grid = 100;  // 100 × 100 cells of 40 pixels, one region each
constexpr int cell = 40;
constexpr int margin = 48;

const core::PlaneBuffer& plane() {
  // Built on the first call and kept for the whole process. The fixed seed makes a run that writes
  // the fixture and a later timing run see identical pixels. Values stay within about 500 to 3899,
  // well inside 16 bits.
  static const core::PlaneBuffer p = [] {
    core::Samples<std::uint16_t> s(side * side);
    std::mt19937 rng(3);
    for (std::uint64_t y = 0; y < side; ++y)
      for (std::uint64_t x = 0; x < side; ++x)
        s[y * side + x] = std::uint16_t(
            2000 + 1500 * std::sin(double(x) / 97.0) * std::cos(double(y) / 131.0) + rng() % 400);
    return *core::PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s));
  }();
  return p;
}

// Region k sits in column k % 100 and row k / 100: k = 205 gives x0 = 48 + 5 × 40 = 248, y0 = 48 +
// 2 × 40 = 128, and 205 % 4 = 1 makes it an oval. Every size limit below keeps the shape inside
// its own 40-pixel cell, so regions never overlap.
RoiShape region(int k, std::mt19937& rng) {
  const double x0 = margin + (k % grid) * cell, y0 = margin + (k / grid) * cell;
  // Both ends are included. Each call takes one number from the shared generator, so adding or
  // reordering calls changes every later region.
  const auto pick = [&](int lo, int hi) { return lo + int(rng() % unsigned(hi - lo + 1)); };
  switch (k % 4) {
    case 0:
      return RoiShape{RoiShape::Rect{{std::uint64_t(x0) + 2, std::uint64_t(y0) + 2,
                                      std::uint64_t(pick(8, 34)), std::uint64_t(pick(8, 34))}}};
    case 1:
      return RoiShape{RoiShape::Oval{{std::uint64_t(x0) + 1, std::uint64_t(y0) + 1,
                                      std::uint64_t(pick(8, 36)), std::uint64_t(pick(8, 36))}}};
    case 2: {
      RoiShape::Polygon p;
      const int n = pick(5, 12);
      for (int i = 0; i < n; ++i) {
        // The angle grows steadily while the radius is drawn afresh per vertex, giving an
        // irregular outline that doesn't cross itself. The largest radius, 18.25 about the cell's
        // centre at 20, reaches 38.25.
        const double t = 2 * std::numbers::pi * i / n, r = pick(6, 18) + 0.25;
        p.points.push_back({x0 + 20 + r * std::cos(t), y0 + 20 + r * std::sin(t)});
      }
      p.freehand = true;
      return RoiShape{std::move(p)};
    }
    default: {
      // The hole's side b is at most a - 8, so the rim o is at least 4 pixels wide. With a = 15
      // and b = 4, o is 5.5 and the hole's corners fall on half pixels.
      const double a = pick(14, 36), b = pick(4, int(a) - 8);
      const double o = (a - b) / 2;
      // The inner ring runs the opposite way round to the outer one.
      return RoiShape{RoiShape::Compound{
          {{{x0 + 1, y0 + 1}, {x0 + 1 + a, y0 + 1}, {x0 + 1 + a, y0 + 1 + a}, {x0 + 1, y0 + 1 + a}},
           {{x0 + 1 + o, y0 + 1 + o},
            {x0 + 1 + o, y0 + 1 + o + b},
            {x0 + 1 + o + b, y0 + 1 + o + b},
            {x0 + 1 + o + b, y0 + 1 + o}}}}};
    }
  }
}

// The regions go through a ROI-set archive and back, as the ROI Manager would hand them over.
const std::vector<io::RoiRecord>& regions() {
  static const std::vector<io::RoiRecord> set = [] {
    std::mt19937 rng(5);
    std::vector<io::RoiRecord> records;
    for (int k = 0; k < grid * grid; ++k)
      records.push_back({std::nullopt, "r" + std::to_string(k), region(k, rng)});
    const auto bytes = io::write_roi_set_archive(records);
    const auto path = std::filesystem::temp_directory_path() / "bench_region_measure.zip";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    io::RoiSetLimits limits = io::default_roi_set_limits();
    auto read = io::read_roi_set(path, limits);
    std::filesystem::remove(path);
    return std::move(read->records);
  }();
  return set;
}

ops::MeasureOptions every_column() {
  ops::MeasureOptions o;
  o.mode = o.moments = o.ellipse = o.feret = o.shape = o.area_fraction = true;
  return o;
}

const core::Calibration calibration{"µm", 0.25, 0.25, 1.0};

void BM_MeasureRegionSet(benchmark::State& state) {
  // Fetched before the loop so that building the plane and the archive round trip stay out of the
  // timing.
  const auto& p = plane();
  const auto& set = regions();
  const ops::MeasureOptions options = state.range(0) ? every_column() : ops::MeasureOptions{};
  for (auto _ : state) {
    std::size_t pairs = 0;
    for (const auto& r : set)
      pairs += ops::measure_roi(p, &r.shape, &calibration, {}, 0, options).at(0).size();
    benchmark::DoNotOptimize(pairs);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(set.size()));
}
BENCHMARK(BM_MeasureRegionSet)
    ->ArgName("all_columns")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same regions measured side by side on the pool, one region per task.
void BM_MeasureRegionSetRegionsInParallel(benchmark::State& state) {
  const auto& p = plane();
  const auto& set = regions();
  const ops::MeasureOptions options = every_column();
  // Sized up front: each task writes only its own element, so the tasks need no lock.
  std::vector<ops::Measurement> rows(set.size());
  for (auto _ : state) {
    tbb::parallel_for(std::size_t{0}, set.size(), [&](std::size_t k) {
      rows[k] = ops::measure_roi(p, &set[k].shape, &calibration, {}, 0, options).at(0);
    });
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(set.size()));
}
BENCHMARK(BM_MeasureRegionSetRegionsInParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

void write_fixture(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto bytes = plane().bytes();
  std::ofstream(dir / "plane.u16", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  std::vector<std::int32_t> labels(side * side, 0);
  const auto& set = regions();
  // Label k + 1 leaves 0 for the background. The mask covers only a box at (x, y), so its indices
  // are shifted into the plane: region 0 starts at (50, 50), index 50 × 4096 + 50 = 204850.
  for (std::size_t k = 0; k < set.size(); ++k) {
    const auto mask = core::to_mask(set[k].shape, side, side);
    for (std::uint64_t r = 0; r < mask->height; ++r)
      for (std::uint64_t c = 0; c < mask->width; ++c)
        if (mask->data[r * mask->width + c]) labels[(mask->y + r) * side + mask->x + c] = std::int32_t(k + 1);
  }
  std::ofstream(dir / "labels.i32", std::ios::binary)
      .write(reinterpret_cast<const char*>(labels.data()),
             std::streamsize(labels.size() * sizeof(std::int32_t)));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // The option and its directory are taken out before the benchmark library parses the rest. The
    // benchmarks still run afterwards, on the same cached plane and regions.
    if (std::strcmp(argv[i], "--fixture") == 0 && i + 1 < argc) {
      write_fixture(argv[++i]);
      continue;
    }
    args.push_back(argv[i]);
  }
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
