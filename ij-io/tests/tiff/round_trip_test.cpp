// Hyperstacks written by the TIFF writer read back through the TIFF document reader unchanged: shape,
// every sample, calibration, display ranges, LUTs and the composite flag.
#include <gtest/gtest.h>

#include "ij-core/lut.hpp"
#include "ij-io/tests/export_fixture.hpp"
#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/writer.hpp"

namespace ij::io {
namespace {

using ij::core::PixelType;
using testing::make_document;
using testing::make_plane;
using testing::make_stack;

struct RoundTripCase {
  PixelType type;
  std::uint64_t c, z, t;
  bool composite;
};

class TiffRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TiffRoundTrip, ReaderGetsBackWhatTheWriterWrote) {
  const RoundTripCase& rc = GetParam();
  constexpr std::uint64_t w = 7, h = 5;
  // Plane k holds 37k + 3i at sample i before conversion to the pixel type, so plane 2 starts
  // sample 4 from 86. Neighbouring planes and samples therefore differ, and a swapped plane or
  // shifted row breaks the comparison.
  auto stack = make_stack(rc.type, w, h, rc.c, rc.z, rc.t, [&](std::uint64_t k) {
    return make_plane(rc.type, w, h, [&](std::size_t i) {
      const double v = static_cast<double>(k * 37 + i * 3);
      // Float planes also get negative and fractional samples, such as 3 * 0.25 - 10 = -9.25.
      // Quarters are exact in binary, so the byte comparison needs no tolerance.
      return rc.type == PixelType::F32 ? v * 0.25 - 10.0 : v;
    });
  });
  auto document = make_document(stack);
  // Width and height differ on purpose: a reader or writer that exchanged the two would fail.
  document.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 2.0};
  document.composite = rc.composite;
  if (rc.type != PixelType::Rgb) {
    for (std::uint64_t c = 0; c < rc.c; ++c) {
      document.displays[c].min = 3.0 + static_cast<double>(c);
      document.displays[c].max = 200.0 + static_cast<double>(c);
      // Channels alternate between two LUTs while the range moves up by one per channel, so
      // channels 0 and 2, which share Green, still differ by their ranges.
      document.displays[c].lut = *ij::core::Lut::by_name(c % 2 ? "Fire" : "Green");
    }
  }

  core::testing::TempDir folder;
  const auto path = folder / "round.tif";
  ASSERT_TRUE(write_tiff_hyperstack(path, document)) << path;
  auto read = read_tiff_document(path);
  ASSERT_TRUE(read) << read.error().text();

  const auto& s = *read->stack;
  EXPECT_EQ(s.dims(), stack->dims());
  EXPECT_EQ(s.pixel_type(), rc.type);
  for (std::uint64_t k = 0; k < s.plane_count(); ++k) {
    auto expected = stack->plane_at(k);
    auto got = s.plane_at(k);
    // Loading a plane can fail, so both results are checked before they are dereferenced.
    ASSERT_TRUE(expected && got) << k;
    EXPECT_TRUE(std::ranges::equal((*expected)->bytes(), (*got)->bytes())) << "plane " << k;
  }
  ASSERT_TRUE(read->calibration);
  EXPECT_EQ(read->calibration->unit, "µm");
  EXPECT_DOUBLE_EQ(read->calibration->pixel_width, 0.5);
  EXPECT_DOUBLE_EQ(read->calibration->pixel_height, 0.25);
  // The slice spacing is written only where there is more than one slice.
  if (rc.z > 1) {
    EXPECT_DOUBLE_EQ(read->calibration->z_spacing, 2.0);
  }
  if (rc.type != PixelType::Rgb) {
    ASSERT_EQ(read->displays.size(), rc.c);
    for (std::uint64_t c = 0; c < rc.c; ++c) {
      EXPECT_DOUBLE_EQ(read->displays[c].min, document.displays[c].min) << c;
      EXPECT_DOUBLE_EQ(read->displays[c].max, document.displays[c].max) << c;
      EXPECT_EQ(read->displays[c].lut.entries, document.displays[c].lut.entries) << c;
    }
    // The composite flag is compared for several channels only, because a single-channel
    // description carries no mode line to restore it from.
    if (rc.c > 1) {
      EXPECT_EQ(read->composite, rc.composite);
    }
  }
}

// The first case has more than one channel, slice and frame at once (12 planes), so it also fixes
// the plane order. The others cover single-axis and single-plane shapes.
INSTANTIATE_TEST_SUITE_P(Types, TiffRoundTrip,
                         ::testing::Values(RoundTripCase{PixelType::U8, 2, 3, 2, true},
                                           RoundTripCase{PixelType::U16, 3, 1, 2, false},
                                           RoundTripCase{PixelType::F32, 1, 4, 1, false},
                                           RoundTripCase{PixelType::U16, 1, 1, 1, false},
                                           RoundTripCase{PixelType::Rgb, 1, 2, 1, false}),
                         [](const auto& info) {
                           // Test names must be unique within the suite. The two U16 cases stay
                           // apart through their shape: C3Z1T2 and C1Z1T1.
                           const RoundTripCase& c = info.param;
                           return "Type" + std::to_string(static_cast<int>(c.type)) + "_C" +
                                  std::to_string(c.c) + "Z" + std::to_string(c.z) + "T" + std::to_string(c.t);
                         });

}  // namespace
}  // namespace ij::io
