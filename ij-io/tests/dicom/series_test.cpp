// Series ordering and its refusals, the display range and affine rules, the decoded-frame cache and the
// conversion of stored samples into planes.
#include "ij-io/dicom/series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/dicom/frames.hpp"
#include "ij-io/tests/dicom_fixture.hpp"

namespace ij::io {
namespace {

using Vec3 = std::array<double, 3>;
// Row direction +x and column direction +y; their cross product makes the slice normal +z, so for
// these frames the position along the normal is simply z.
constexpr std::array<double, 6> axial{1, 0, 0, 0, 1, 0};

// Each frame gets position, orientation and spacing together, while the temporal and stack fields
// stay unset. Tests add a temporal index where they need one, so frames otherwise differ only by
// what the case varies.
DicomFrameGeometry at(Vec3 p, std::array<double, 6> o = axial) {
  DicomFrameGeometry g;
  g.image_position = p;
  g.image_orientation = o;
  g.pixel_spacing = std::array<double, 2>{0.5, 0.5};
  return g;
}

// Folds success and refusal into one string, so that a table row can expect either "ok" or the
// exact error text, prefix included.
std::string error_of(const std::vector<DicomFrameGeometry>& frames) {
  auto r = order_dicom_frames(frames);
  return r ? std::string("ok") : r.error().text();
}

const std::string irregular =
    "DICOM: DICOM series has duplicate positions or irregular slice spacing; open separate consistent series";
const std::string tilted =
    "DICOM: DICOM series has in-plane displacement/gantry tilt; a regular orthogonal volume is required";
const std::string inconsistent =
    "DICOM: DICOM series has inconsistent dimensions, pixel format, frame of reference, orientation or "
    "calibration";

TEST(DicomSeriesOrder, SortsAlongTheNormalWhateverTheReadingOrder) {
  auto r = order_dicom_frames(std::vector{at({0, 0, 3}), at({0, 0, 1}), at({0, 0, 2}), at({0, 0, 0})});
  ASSERT_TRUE(r) << r.error().text();
  // Entries are indices into the input, listed in slice order: input 3 lies at z = 0, then input 1
  // at z = 1, input 2 at z = 2 and input 0 at z = 3.
  EXPECT_EQ(r->order, (std::vector<std::size_t>{3, 1, 2, 0}));
  EXPECT_EQ(r->slices, 4u);
  EXPECT_EQ(r->time_points, 1u);
  EXPECT_DOUBLE_EQ(*r->z_spacing, 1.0);

  // Column direction towards the feet: the normal is −z and decreasing z comes first.
  constexpr std::array<double, 6> feet{1, 0, 0, 0, -1, 0};
  // Projected on (0, 0, -1) the inputs lie at -1, -3 and -2; ascending order is therefore input 1,
  // input 2, input 0.
  auto f = order_dicom_frames(std::vector{at({0, 0, 1}, feet), at({0, 0, 3}, feet), at({0, 0, 2}, feet)});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->order, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ(*f->normal, (Vec3{0, 0, -1}));
}

TEST(DicomSeriesOrder, SpacingAndTiltChecks) {
  struct Case {
    const char* what;
    std::vector<DicomFrameGeometry> frames;
    std::string expected;
  };
  // Gaps of 1.0 and 1.00005 pass while 1.0 and 1.001 do not. The tilt row advances exactly 1 along
  // the normal per frame, so its spacing is regular and only the 0.01 sideways step can refuse it.
  // The column direction (0, 0.9, 0.43589) has unit length and is perpendicular to the row
  // direction, so that frame is valid alone and fails only against the first one.
  const std::vector<Case> cases = {
      {"spacing within tolerance", {at({0, 0, 0}), at({0, 0, 1.0}), at({0, 0, 2.00005})}, "ok"},
      {"irregular spacing", {at({0, 0, 0}), at({0, 0, 1.0}), at({0, 0, 2.001})}, irregular},
      {"duplicate positions", {at({0, 0, 0}), at({0, 0, 0})}, irregular},
      {"gantry tilt", {at({0, 0, 0}), at({0.01, 0, 1}), at({0.02, 0, 2}), at({0.03, 0, 3})}, tilted},
      {"position without orientation",
       {[] {
         // Built by hand because at() always sets the orientation too; the frame must carry a
         // position alone to reach this refusal.
         DicomFrameGeometry g;
         g.image_position = Vec3{0, 0, 0};
         return g;
       }()},
       "DICOM: DICOM ImagePositionPatient and ImageOrientationPatient must be supplied together"},
      {"non-orthonormal orientation",
       {at({0, 0, 0}, {1, 0, 0, 0.1, 1, 0})},
       "DICOM: DICOM ImageOrientationPatient must contain orthonormal direction cosines"},
      {"orientation differs", {at({0, 0, 0}), at({0, 0, 1}, {1, 0, 0, 0, 0.9, 0.43589})}, inconsistent},
      {"empty", {}, "DICOM: DICOM series is empty"},
  };
  // The row's description is streamed so that a failure says which case broke; the loop goes on to
  // the remaining rows.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.frames), c.expected) << c.what;
}

TEST(DicomSeriesOrder, LongRegularSeriesDoesNotDriftIntoTilt) {
  // 2,000 slices: the first spacing is 1.00009, the others 1.0, all inside the tolerance of the first; the
  // positions drift from P + n·S₀·normal (S₀ the first spacing) by up to 0.18 mm, which a fixed first
  // spacing would call a tilt.
  std::vector<DicomFrameGeometry> frames;
  // Positions run 0, 1.00009, 2.00009, 3.00009 and so on: only the first gap is long, and each
  // later frame falls another 0.00009 short of a grid extrapolated from that gap.
  for (int n = 0; n < 2000; ++n) frames.push_back(at({-100.0, 50.0, n == 0 ? 0.0 : 1.00009 + (n - 1)}));
  auto r = order_dicom_frames(frames);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->slices, 2000u);
  // The reported spacing is the mean over the whole series, last position divided by 1999 gaps
  // (about 1.000000045), and not the first gap of 1.00009.
  EXPECT_NEAR(*r->z_spacing, (1.00009 + 1998) / 1999.0, 1e-12);

  // The same series shifted sideways by 1 µm per slice is a real tilt and stays refused.
  for (std::size_t n = 0; n < frames.size(); ++n)
    (*frames[n].image_position)[0] += 1e-6 * static_cast<double>(n);
  // The shift leaves each position along the normal as it was, so the spacing still passes. The x
  // offset grows to 1999 · 1e-6 = 0.001999 at the last frame, which is enough for the refusal.
  EXPECT_EQ(error_of(frames), tilted);
}

// Time is the outer key and position along the normal the inner one. The temporal indices must be
// consecutive but need not begin at 1: 3, 4, 5 is accepted.
TEST(DicomSeriesOrder, TimeGroups) {
  std::vector<DicomFrameGeometry> frames;
  // Both keys are fed out of order: inputs 0 and 1 are time 5, inputs 2 and 3 time 3, inputs 4 and
  // 5 time 4, each pair with z = 1 before z = 0. Sorted, time 3 gives 3, 2, then time 4 gives 5, 4
  // and time 5 gives 1, 0.
  for (std::uint64_t t : {5u, 3u, 4u})
    for (double zz : {1.0, 0.0}) {
      auto g = at({0, 0, zz});
      g.temporal_index = t;
      frames.push_back(g);
    }
  auto r = order_dicom_frames(frames);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->slices, 2u);
  EXPECT_EQ(r->time_points, 3u);
  EXPECT_EQ(r->order, (std::vector<std::size_t>{3, 2, 5, 4, 1, 0}));

  frames[2].temporal_index = 1;  // indices 1, 4, 5
  frames[3].temporal_index = 1;
  EXPECT_EQ(error_of(frames), "DICOM: DICOM temporal positions are not a consecutive grid");
  // The indices left, 1, 4 and 5, still have a gap, yet the error is the one about mixing: missing
  // indices are reported ahead of the consecutive check.
  frames[2].temporal_index.reset();
  EXPECT_EQ(error_of(frames), "DICOM: DICOM series mixes missing and explicit temporal positions");

  // Each time point holds one slice and is valid by itself; only comparing the positions across
  // time, z = 0 against z = 0.5, reveals the mismatch.
  std::vector<DicomFrameGeometry> moved;
  for (std::uint64_t t : {1u, 2u}) {
    auto g = at({0, 0, t == 1 ? 0.0 : 0.5});
    g.temporal_index = t;
    moved.push_back(g);
  }
  EXPECT_EQ(error_of(moved), "DICOM: DICOM temporal frames do not share one spatial grid");
}

// Without patient geometry the order comes from the stack ID and in-stack position, and there is
// no distance to derive a z spacing from.
TEST(DicomSeriesOrder, StackMode) {
  const auto stacked = [](std::optional<std::uint64_t> position, std::optional<std::string> id = "1") {
    DicomFrameGeometry g;
    g.stack_id = id;
    g.in_stack_position = position;
    return g;
  };
  auto r = order_dicom_frames(std::vector{stacked(2), stacked(1)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->order, (std::vector<std::size_t>{1, 0}));
  EXPECT_FALSE(r->z_spacing);
  // Unlike temporal indices, in-stack positions have to start at 1: 2, 3 has no gap and is still
  // refused.
  EXPECT_EQ(error_of({stacked(2), stacked(3)}),
            "DICOM: DICOM in-stack positions must form a consecutive grid");
  // Two frames with neither geometry nor stack fields are refused instead of being kept in input
  // order.
  EXPECT_EQ(error_of({stacked(std::nullopt, std::nullopt), stacked(std::nullopt, std::nullopt)}),
            "DICOM: A DICOM volume needs patient geometry or explicit StackID/InStackPositionNumber; "
            "filename/InstanceNumber ordering is unsafe");
  // Positions 1 and 2 would form a grid, so the differing stack IDs alone cause the refusal.
  EXPECT_EQ(error_of({stacked(1), stacked(2, "2")}), inconsistent);
  // One frame without geometry is a single plane.
  auto single = order_dicom_frames(std::vector{DicomFrameGeometry{}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->slices, 1u);

  std::vector<DicomFrameGeometry> uneven;
  // Time 1 has positions 1 and 2, time 2 only position 1. The time indices are consecutive and
  // each group starts at 1, which leaves the unequal slice counts as the reason to refuse.
  for (auto [t, p] : {std::pair{1u, 1u}, {1u, 2u}, {2u, 1u}}) {
    auto g = stacked(p);
    g.temporal_index = t;
    uneven.push_back(g);
  }
  EXPECT_EQ(error_of(uneven), "DICOM: DICOM temporal frames have different slice counts");
}

// Several series in one selection are named by what their files say about them, so that their tabs tell
// them apart; one series keeps the plain name.
TEST(DicomSeriesImport, SeveralSeriesAreNamedByDescriptionAndNumber) {
  // The distinct UIDs are what split a selection into several series; description and number
  // affect the titles only.
  struct Series {
    const char* uid;
    std::optional<std::string> description, number;
  };
  struct Case {
    const char* what;
    std::vector<Series> series;
    std::vector<std::string> names;
  };
  // The title falls back in steps: description with number, description alone, "Series" with the
  // number, then the series' place in the selection. Titles that still collide get their place in
  // parentheses. The last row has a description and a number, but a lone series ignores both.
  const Case cases[] = {
      {"description and number",
       {{"1.2.1", "CT Axial 5mm", "2"}, {"1.2.2", "Scout", "1"}},
       {"CT Axial 5mm · series 2", "Scout · series 1"}},
      {"one of each, and neither",
       {{"1.2.1", "Scout", std::nullopt},
        {"1.2.2", std::nullopt, "7"},
        {"1.2.3", std::nullopt, std::nullopt}},
       {"Scout", "Series 7", "DICOM series 3"}},
      {"a shared name takes its place",
       {{"1.2.1", "Axial", std::nullopt}, {"1.2.2", "Axial", std::nullopt}},
       {"Axial (1)", "Axial (2)"}},
      {"one series", {{"1.2.1", "CT Axial 5mm", "2"}}, {"DICOM series"}},
  };
  for (const Case& c : cases) {
    core::testing::TempDir dir;
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < c.series.size(); ++i) {
      testing::DicomFixture f;
      f.series_uid = c.series[i].uid;
      f.series_description = c.series[i].description;
      f.series_number = c.series[i].number;
      f.pixels.assign(std::size_t(f.rows) * f.columns * 2, std::uint8_t(i));
      paths.push_back(dir.write("f" + std::to_string(i) + ".dcm", f.bytes()));
    }
    auto docs = import_dicom_series(paths);
    ASSERT_TRUE(docs) << c.what << ": " << docs.error().text();
    std::vector<std::string> names;
    // Names are compared in order, so this also requires the documents to come back in the order
    // of the paths.
    for (const auto& doc : *docs) names.push_back(doc.display_title());
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(DicomSeriesValues, StoredRangeAndAffine) {
  EXPECT_EQ(dicom_stored_value_range(false, 12, 1, 0), (std::pair{0.0, 4095.0}));
  // The ends are the stored extremes after rescaling: -32768 · 2 - 1024 = -66560 and 32767 · 2 -
  // 1024 = 64510.
  EXPECT_EQ(dicom_stored_value_range(true, 16, 2, -1024), (std::pair{-66560.0, 64510.0}));
  // A negative slope maps 0..255 onto 0..-255, so the ends must be swapped to keep the lower value
  // first.
  EXPECT_EQ(dicom_stored_value_range(false, 8, -1, 0), (std::pair{-255.0, 0.0}));

  // Matrix columns are the steps along x, y and z, then the origin. Pixel spacing lists the
  // distance between rows first, so the x step is the row direction times 0.6, (0, 0.6, 0), and
  // the y step the column direction times 0.7, (0, 0, -0.7). The z step is the normal times 2.5.
  const auto m = dicom_patient_affine({0, 1, 0, 0, 0, -1}, {0.7, 0.6}, {-1, 0, 0}, 2.5, {10, 20, 30});
  const ij::core::Matrix4 want{{{0, 0, -2.5, 10}, {0.6, 0, 0, 20}, {0, -0.7, 0, 30}, {0, 0, 0, 1}}};
  EXPECT_EQ(m, want);
}

// One byte a sample, so a plane weighs w · h bytes and the cache tests can read weights straight
// from the dimensions.
ij::core::SharedPlane plane_of_bytes(std::uint64_t w, std::uint64_t h) {
  return ij::core::PlaneBuffer::zeros(ij::core::PixelType::U8, w, h).value().share();
}

TEST(DecodedFrameCacheTest, EntryAndByteLimitsDropLeastRecentlyUsed) {
  // The limits are entries first, bytes second. Here 1000 bytes is far above the 30 inserted, so
  // only the count can evict; by_bytes below reverses the roles.
  DecodedFrameCache by_count(2, 1000);
  by_count.insert(1, plane_of_bytes(10, 1));
  by_count.insert(2, plane_of_bytes(10, 1));
  EXPECT_TRUE(by_count.find(1));  // 1 is now the most recently used
  // A third entry exceeds the limit of two. The lookup above refreshed frame 1, so frame 2 is
  // dropped although it was inserted later.
  by_count.insert(3, plane_of_bytes(10, 1));
  EXPECT_TRUE(by_count.find(1));
  EXPECT_FALSE(by_count.find(2));
  EXPECT_TRUE(by_count.find(3));

  DecodedFrameCache by_bytes(100, 100);
  by_bytes.insert(1, plane_of_bytes(60, 1));
  by_bytes.insert(2, plane_of_bytes(30, 1));
  by_bytes.insert(3, plane_of_bytes(30, 1));  // 60 + 30 + 30 > 100: frame 1 goes
  EXPECT_FALSE(by_bytes.find(1));
  EXPECT_EQ(by_bytes.weight(), 60u);
  by_bytes.insert(2, plane_of_bytes(50, 1));  // replaces the entry of frame 2
  EXPECT_EQ(by_bytes.size(), 2u);
  // The replaced plane's 30 bytes are given back before the new 50 count: 30 for frame 3 plus 50
  // for frame 2.
  EXPECT_EQ(by_bytes.weight(), 80u);
  by_bytes.insert(4, plane_of_bytes(101, 1));  // heavier than the whole cache: not stored, nothing dropped
  EXPECT_FALSE(by_bytes.find(4));
  EXPECT_EQ(by_bytes.size(), 2u);
}

DicomSampleLayout gray(std::uint16_t allocated, std::uint16_t stored, std::uint16_t high, bool is_signed) {
  DicomSampleLayout l;
  l.bits_allocated = allocated;
  l.bits_stored = stored;
  l.high_bit = high;
  l.is_signed = is_signed;
  return l;
}

template <class T>
std::vector<T> samples_of(const ij::core::PlaneBuffer& p) {
  // Null when the plane holds another pixel type; the empty result then fails the comparison, so
  // the expected type is checked along with the values.
  const auto* a = p.get_if<T>();
  if (!a) return {};
  return {a->samples().begin(), a->samples().end()};
}

TEST(DicomSamplesToPlane, BitsSignAndRescale) {
  // Little-endian words 0xFFFF, 0x0800, 0x000A and 0x1234. The first and last have bits set above
  // bit 11, which a 12-bit sample must lose: 0x1234 becomes 0x0234.
  const std::vector<std::uint8_t> words{0xFF, 0xFF, 0x00, 0x08, 0x0A, 0x00, 0x34, 0x12};
  auto masked = dicom_samples_to_plane(words, gray(16, 12, 11, false), false, false, 1, 0, 4, 1, false);
  ASSERT_TRUE(masked);
  EXPECT_EQ(samples_of<std::uint16_t>(*masked), (std::vector<std::uint16_t>{0x0FFF, 0x0800, 10, 0x0234}));

  // Bit 11 is the sign: 0xFFF reads as -1 and 0x800 as -2048, while 0x234 stays 564. The last
  // argument asks for float output; with false the samples stay 16-bit integers.
  auto signed12 = dicom_samples_to_plane(words, gray(16, 12, 11, true), false, false, 1, 0, 4, 1, true);
  ASSERT_TRUE(signed12);
  EXPECT_EQ(samples_of<float>(*signed12), (std::vector<float>{-1, -2048, 10, 564}));

  auto rescaled = dicom_samples_to_plane(words, gray(16, 12, 11, true), false, false, 2, -1024, 4, 1, true);
  ASSERT_TRUE(rescaled);
  // Sign extension comes before rescaling: the third word gives 10 · 2 - 1024 = -1004.
  EXPECT_EQ(samples_of<float>(*rescaled)[2], -1004.0f);

  // HighBit above BitsStored − 1: the samples are shifted down first.
  const std::vector<std::uint8_t> high{0x00, 0xF0};
  // The stored bits are 4 to 15, so 0xF000 moves down by 15 - 11 = 4 bits to 0x0F00. Masking
  // without the shift would give 0.
  auto shifted = dicom_samples_to_plane(high, gray(16, 12, 15, false), false, false, 1, 0, 1, 1, false);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(samples_of<std::uint16_t>(*shifted), (std::vector<std::uint16_t>{0x0F00}));

  // Big-endian words hold the same values as their little-endian twins.
  const std::vector<std::uint8_t> swapped{0xFF, 0xFF, 0x08, 0x00, 0x00, 0x0A, 0x12, 0x34};
  auto big = dicom_samples_to_plane(swapped, gray(16, 12, 11, false), true, false, 1, 0, 4, 1, false);
  ASSERT_TRUE(big);
  EXPECT_EQ(samples_of<std::uint16_t>(*big), samples_of<std::uint16_t>(*masked));

  const std::vector<std::uint8_t> bytes{200, 7};
  auto eight = dicom_samples_to_plane(bytes, gray(8, 8, 7, true), false, false, 1, 0, 2, 1, true);
  ASSERT_TRUE(eight);
  // With 8 stored bits the sign is bit 7: 200 - 256 = -56.
  EXPECT_EQ(samples_of<float>(*eight), (std::vector<float>{-56, 7}));
}

TEST(DicomSamplesToPlane, Refusals) {
  const std::vector<std::uint8_t> words{0xFF, 0x7F, 0x01, 0x00};
  // The samples are 32767 and 1. The first times 1e36 is about 3.3e40, beyond the float maximum of
  // about 3.4e38, and one such sample refuses the whole plane.
  auto huge = dicom_samples_to_plane(words, gray(16, 16, 15, false), false, false, 1e36, 0, 2, 1, true);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "DICOM: DICOM modality rescaling exceeds representable float32 values");
  // The opposite end: 32767 · 1e-50 is about 3.3e-46, which rounds to zero in float32, so a
  // nonzero sample would silently turn into 0.
  auto vanishing = dicom_samples_to_plane(words, gray(16, 16, 15, false), false, false, 1e-50, 0, 2, 1, true);
  ASSERT_FALSE(vanishing);
  EXPECT_EQ(vanishing.error().text(), "DICOM: DICOM modality rescaling exceeds representable float32 values");
  // Three 16-bit samples need 6 bytes and only 4 are given.
  auto short_run = dicom_samples_to_plane(words, gray(16, 16, 15, false), false, false, 1, 0, 3, 1, false);
  ASSERT_FALSE(short_run);
  EXPECT_EQ(short_run.error().text(), "DICOM: Decoded DICOM frame length does not match its metadata");
  // Zero bytes do match a 0 × 1 frame, so the length check cannot catch this; the error is about
  // the dimensions and carries no "DICOM: " prefix.
  auto empty = dicom_samples_to_plane({}, gray(16, 16, 15, false), false, false, 1, 0, 0, 1, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Invalid or overflowing volume dimensions");
}

TEST(DicomSamplesToPlane, PlanarAndInterleavedRgbAgree) {
  DicomSampleLayout rgb = gray(8, 8, 7, false);
  rgb.color = true;
  std::vector<std::uint8_t> interleaved(3 * 6), planar(3 * 6);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t s = 0; s < 3; ++s) {
      // Pixel i, channel s holds 10 · i + s in both buffers. Interleaved keeps a pixel's three
      // channels adjacent; planar stores all six values of one channel before the next.
      interleaved[3 * i + s] = static_cast<std::uint8_t>(10 * i + s);
      planar[s * 6 + i] = static_cast<std::uint8_t>(10 * i + s);
    }
  auto a = dicom_samples_to_plane(interleaved, rgb, false, false, 1, 0, 3, 2, false);
  auto b = dicom_samples_to_plane(planar, rgb, false, true, 1, 0, 3, 2, false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(samples_of<ij::core::Rgb8>(*a), samples_of<ij::core::Rgb8>(*b));
  // Equality alone would also hold if both layouts were misread alike, so one pixel is pinned to
  // its known value: pixel 4 is 40, 41, 42.
  EXPECT_EQ(samples_of<ij::core::Rgb8>(*a)[4], (ij::core::Rgb8{40, 41, 42}));
}

}  // namespace
}  // namespace ij::io
