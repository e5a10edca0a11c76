// The cost of files that describe a million frames or fragments in a few megabytes: opening one must stay
// a matter of bytes per record, not of a kilobyte and several microseconds each.
#include <gtest/gtest.h>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/dicom/file.hpp"
#include "ij-io/dicom/frames.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/tests/cost_bound.hpp"
#include "ij-io/tests/dicom_fixture.hpp"

namespace ij::io {
namespace {

using testing::DicomFixture;

constexpr std::uint32_t million = 1'000'000;
// Such an open now costs about 150 MiB and half a second of CPU at most (about 150 bytes a record: the
// frame records while the series is ordered, then the stack's plane slots); it cost 880-930 MB and 7-25 s,
// and 360 MiB with records of 312 bytes. The margins cover the sanitizer tree and a machine shared with
// other builds.
constexpr double max_open_seconds = 15.0;
constexpr std::uint64_t max_open_growth_mib = 300;

DicomFixture tiny_frames(std::uint32_t frames) {
  DicomFixture f;
  f.rows = f.columns = 1;
  f.bits_allocated = f.bits_stored = 8;
  f.high_bit = 7;
  f.frames = frames;
  return f;
}

// 1 × 1 8-bit native frames whose one sample is the frame number modulo 256.
DicomFixture native_frames(std::uint32_t frames) {
  DicomFixture f = tiny_frames(frames);
  f.pixels.resize(frames + frames % 2);
  for (std::uint32_t k = 0; k < frames; ++k) f.pixels[k] = static_cast<std::uint8_t>(k);
  return f;
}

// Cine frames: ordered by a uniform frame time, one time point each.
DicomFixture cine(DicomFixture f) {
  f.frame_time = "40";
  f.frame_increment_pointer = std::array<std::uint16_t, 2>{0x0018, 0x1063};
  return f;
}

// A classic multi-frame volume: frames stacked 0.5 mm apart along the normal of an axial first frame.
DicomFixture stacked(DicomFixture f) {
  f.position = std::array<double, 3>{-10, 20, 30};
  f.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
  f.pixel_spacing = std::array<double, 2>{0.8, 0.8};
  f.spacing_between_slices = "0.5";
  return f;
}

DicomFixture compressed(DicomFixture f) {
  // 10 bytes a fragment: the 8-byte item header and two data bytes.
  f.transfer_syntax = "1.2.840.10008.1.2.4.80";
  f.fragments.assign(million, std::vector<std::uint8_t>{0xFF, 0xD8});
  return f;
}

struct Bomb {
  const char* name;
  DicomFixture (*make)();
  std::uint64_t slices, time_points;
  std::uint64_t fragments_of_last_frame;  ///< 0 for native pixel data
};

void PrintTo(const Bomb& bomb, std::ostream* os) { *os << bomb.name; }

std::uint8_t sample_of(const ij::core::ImageDocument& doc, std::uint64_t z, std::uint64_t t) {
  auto plane = doc.stack->plane_at_czt(0, z, t);
  EXPECT_TRUE(plane) << plane.error().message();
  return plane ? static_cast<std::uint8_t>((*plane)->bytes()[0]) : std::uint8_t{0};
}

// One process per case (CTest runs each on its own), so that each peak is its own.
class DicomRecordCost : public ::testing::TestWithParam<Bomb> {};

TEST_P(DicomRecordCost, OpensAtAFewHundredBytesPerRecord) {
  const Bomb& c = GetParam();
  const core::testing::TempDir dir;
  const std::string bytes = c.make().bytes();
  const std::vector<std::filesystem::path> paths = {dir.write("bomb.dcm", bytes)};
  std::optional<std::expected<std::vector<ij::core::ImageDocument>, IoError>> docs;
  const auto cost = testing::measure_cost([&] { docs = import_dicom_series(paths); });
  ASSERT_TRUE(*docs) << (*docs).error().text();
  const auto& doc = (*docs)->front();
  EXPECT_EQ(doc.stack->slices(), c.slices);
  EXPECT_EQ(doc.stack->frames(), c.time_points);
  EXPECT_LT(cost.cpu_seconds, max_open_seconds);
  EXPECT_LT(cost.peak_growth_mib, max_open_growth_mib * testing::peak_memory_factor);

  if (c.fragments_of_last_frame == 0) {
    // Frame 999,999 holds 999,999 mod 256 = 63; frame 256 holds 0, frame 255 holds 255.
    const bool z_axis = c.slices == million;
    const auto sample = [&](std::uint64_t k) { return sample_of(doc, z_axis ? k : 0, z_axis ? 0 : k); };
    EXPECT_EQ(sample(999'999), 63);
    EXPECT_EQ(sample(256), 0);
    EXPECT_EQ(sample(255), 255);
    if (z_axis) {
      // Slices 0.5 mm apart from (-10, 20, 30).
      ASSERT_TRUE(doc.source_info && doc.source_info->affine);
      EXPECT_EQ(doc.source_info->affine->matrix[2][2], 0.5);
      EXPECT_EQ(doc.source_info->affine->matrix[2][3], 30.0);
    }
    return;
  }
  const auto series = std::dynamic_pointer_cast<const DicomSeries>(doc.stack->source());
  ASSERT_TRUE(series);
  const auto& table = std::get<DicomEncapsulatedPixels>(series->frames().front().file->pixel_data).frames;
  const std::uint64_t frames = c.slices * c.time_points;
  ASSERT_EQ(table.size(), frames);
  EXPECT_EQ(table[frames - 1].size(), c.fragments_of_last_frame);
  // The first item follows the empty offset table; the delimiter's 8 bytes end the file. Fragment 999,999
  // starts 9,999,990 bytes after the first, its data 8 bytes later.
  const std::uint64_t first_item = bytes.size() - 8 - 10ull * million;
  EXPECT_EQ(table[0][0], (DicomFragment{first_item + 8, 2}));
  EXPECT_EQ(table[frames - 1].back(), (DicomFragment{first_item + 9'999'990 + 8, 2}));
}

// The records of a file whose frames all read the same elements hold those values once: a million of them
// cost 64 bytes each, not the 312 of a record that carries every value, and each frame keeps its own index
// and place.
TEST(DicomFrameRecords, AMillionFramesOfOneFileShareTheirValues) {
  const core::testing::TempDir dir;
  const auto stack_path = dir.write("stack.dcm", stacked(native_frames(million)).bytes());
  const auto cine_path = dir.write("cine.dcm", cine(native_frames(million)).bytes());
  for (const auto& path : {stack_path, cine_path}) {
    SCOPED_TRACE(path.filename().string());
    std::optional<std::expected<std::vector<DicomFrameInfo>, IoError>> frames;
    const auto cost = testing::measure_cost([&] { frames = read_dicom_file(path, dicom_frame_budget); });
    ASSERT_TRUE(*frames) << (*frames).error().text();
    const auto& records = **frames;
    ASSERT_EQ(records.size(), million);
    EXPECT_LT(cost.peak_growth_mib, 100 * testing::peak_memory_factor);  // 61 MiB of records
    EXPECT_LT(cost.cpu_seconds, max_open_seconds);
    const bool stack = path == stack_path;
    for (const std::uint64_t k : {0u, 1u, 777'777u, million - 1}) {
      const DicomFrameInfo& f = records[k];
      EXPECT_EQ(f.frame_index(), k);
      EXPECT_EQ(&f.values(), &records.front().values());
      if (stack) {
        // 0.5 mm a frame along the normal of an axial frame at (-10, 20, 30).
        ASSERT_TRUE(f.image_position());
        EXPECT_EQ(*f.image_position(), (std::array<double, 3>{-10, 20, 30 + 0.5 * static_cast<double>(k)}));
        EXPECT_FALSE(f.temporal_index());
      } else {
        EXPECT_EQ(f.temporal_index(), k + 1);
        EXPECT_FALSE(f.image_position());
        EXPECT_TRUE(f.timed());
        EXPECT_EQ(f.frame_time(), 40.0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bombs, DicomRecordCost,
    ::testing::Values(Bomb{"NativeCine", [] { return cine(native_frames(million)); }, 1, million, 0},
                      Bomb{"NativeStack", [] { return stacked(native_frames(million)); }, million, 1, 0},
                      Bomb{"FragmentPerFrame", [] { return compressed(cine(tiny_frames(million))); }, 1,
                           million, 1},
                      Bomb{"FragmentsOfOneFrame", [] { return compressed(tiny_frames(1)); }, 1, 1, million}),
    [](const ::testing::TestParamInfo<Bomb>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ij::io
