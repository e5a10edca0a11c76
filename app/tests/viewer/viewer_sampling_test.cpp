/*
 * Checks nearest-index sampling, the cutting of volume sections, the rendering of the three viewer
 * panes and the record of which panes are shown. Small stacks are built in memory or read back
 * from a NIfTI file, with samples that encode their own coordinates, so a wrong axis or offset
 * changes the value read. The sampling and rendering calls take a shared generation counter and
 * the job's own number, and a mismatch between them ends the job. The pane tests keep one set of
 * caches across several renders, so the order of those calls decides what can be reused.
 */
#include "app/viewer/viewer_sampling.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/tests/viewer/nifti_volume.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/doc.hpp"
#include "ij-io/nifti/reader.hpp"

namespace app {
namespace {

namespace core = ij::core;
namespace fs = std::filesystem;

// Takes the plane out of a successful result and hands it on as a shared one. The result is
// dereferenced without a check, so pass only input that is known to build.
core::SharedPlane share(std::expected<core::PlaneBuffer, core::StackError> plane) {
  return std::move(*plane).share();
}

// Distinct coordinates give distinct values while x and y stay below 100, and the sum fits 16 bits
// for z up to 5. For example (6, 3, 2) gives 6 + 300 + 20000 = 20306.
std::uint16_t voxel(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  return static_cast<std::uint16_t>(x + 100 * y + 10000 * z);
}

// A W × H × Z stack of 16-bit planes in memory, voxel (x, y, z) = x + 100·y + 10000·z.
core::SharedStack memory_stack(std::uint64_t w, std::uint64_t h, std::uint64_t z) {
  std::vector<core::SharedPlane> planes;
  for (std::uint64_t k = 0; k < z; ++k) {
    // A fresh buffer is needed for each slice because it is moved into its plane at the end of the
    // pass.
    core::Samples<std::uint16_t> samples(w * h);
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) samples[y * w + x] = voxel(x, y, k);
    planes.push_back(share(core::PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(samples))));
  }
  return *core::Hyperstack::from_slices(std::move(planes));
}

// A plane of another pixel type gives an empty vector, so two such planes would compare equal. Use
// it only where 16-bit samples are expected.
std::vector<std::uint16_t> samples_of(const core::PlaneBuffer& plane) {
  const auto* a = plane.get_if<std::uint16_t>();
  return a ? std::vector<std::uint16_t>(a->samples().begin(), a->samples().end())
           : std::vector<std::uint16_t>{};
}

// Calls that pass this counter together with job number 0 are current and run to the end.
const std::atomic<std::uint64_t> generation_zero{0};

TEST(NearestIndexRuns, MapsOutputCentresOntoTheSource) {
  NearestIndexRuns wide(5000, 512);
  EXPECT_EQ(wide.size(), 2048u);
  // Output 0 has its centre at 0.5 · 5000 / 2048 = 1.22, which floors to 1. Output 2047 gives
  // 2047.5 · 5000 / 2048 = 4998.78, hence 4998.
  EXPECT_EQ(wide.source(0), 1u);
  EXPECT_EQ(wide.source(2047), 4998u);
  NearestIndexRuns narrow(2048, 512);
  // At exactly 2048 the factor is 1, and floor(i + 0.5) is i, so nothing is skipped.
  for (std::uint64_t i : {0u, 1u, 1000u, 2047u}) EXPECT_EQ(narrow.source(i), i);
  NearestIndexRuns one(1, 1);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.source(0), 0u);
}

TEST(NearestIndexRuns, GroupsRunsByBlockOfTheSource) {
  NearestIndexRuns runs(1200, 512);
  std::vector<NearestIndexRuns::Run> all;
  while (auto r = runs.next()) all.push_back(*r);
  // A run holds a half-open output range followed by the first and last source index, both
  // inclusive. 1200 is below the 2048 limit, so source and output indices agree, and the last run
  // is cut short at 1200 instead of 1536.
  EXPECT_EQ(all, (std::vector<NearestIndexRuns::Run>{
                     {0, 512, 0, 511}, {512, 1024, 512, 1023}, {1024, 1200, 1024, 1199}}));
  // With block 1 every output is a run of its own.
  NearestIndexRuns rows(3, 1);
  int count = 0;
  while (rows.next()) ++count;
  EXPECT_EQ(count, 3);
}

// Each route (memory planes, the NIfTI section source) gives exactly the stack's own sections.
TEST(ConvertVolumeSamples, EverySectionEqualsTheStacksOwn) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("qv-viewer-sampling-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto nifti = ij::io::read_nifti(testing::write_nifti_volume(dir / "v.nii", 7, 5, 4, voxel));
  ASSERT_TRUE(nifti) << nifti.error().text();
  // Without a section source the NIfTI stack would not exercise the second route, and the loop
  // below would prove less than it seems to.
  ASSERT_TRUE(nifti->stack->source());
  const std::vector<core::SharedStack> stacks{memory_stack(7, 5, 4), nifti->stack};
  struct Case {
    ViewAxis axis;
    std::uint64_t position;
    core::SelRect rect;
  };
  // Rectangles are in the section's own coordinates: x and y for XY, x and z for XZ, y and z for
  // YZ. {5, 1, 2, 3} on XZ ends exactly at x = 7 and z = 4, the far corner that must still be
  // accepted.
  const Case cases[] = {{ViewAxis::XY, 2, {0, 0, 7, 5}}, {ViewAxis::XY, 3, {2, 1, 3, 2}},
                        {ViewAxis::XZ, 4, {0, 0, 7, 4}}, {ViewAxis::XZ, 0, {5, 1, 2, 3}},
                        {ViewAxis::YZ, 6, {0, 0, 5, 4}}, {ViewAxis::YZ, 3, {1, 2, 1, 1}}};
  for (const auto& stack : stacks) {
    for (const Case& c : cases) {
      SampleOutcome got =
          convert_volume_samples(*stack, 0, 0, c.axis, c.position, c.rect, generation_zero, 0);
      ASSERT_TRUE(std::holds_alternative<core::PlaneBuffer>(got)) << int(c.axis);
      // The stack's own section is the reference, so position and rectangle have to mean the same
      // to both functions.
      auto want = stack->orthogonal_slice(c.axis, c.position, 0, 0, c.rect);
      ASSERT_TRUE(want);
      EXPECT_EQ(samples_of(std::get<core::PlaneBuffer>(got)), samples_of(**want))
          << int(c.axis) << " " << c.position;
    }
  }
  // A worked value: the XZ section at row 3 holds voxel (x, 3, z) at column x, row z.
  auto xz = convert_volume_samples(*nifti->stack, 0, 0, ViewAxis::XZ, 3, {0, 0, 7, 4}, generation_zero, 0);
  // 6 + 100·3 + 10000·2 = 20306. This check does not lean on the stack's own slicing, which could
  // share a mistake with the code under test.
  EXPECT_EQ(std::get<core::PlaneBuffer>(xz).get_if<std::uint16_t>()->at(6, 2), voxel(6, 3, 2));
  fs::remove_all(dir);
}

TEST(ConvertVolumeSamples, RefusesWhatLiesOutsideAndStopsWhenOvertaken) {
  const auto stack = memory_stack(4, 3, 2);
  const std::string outside = "Volume position or viewport is outside the source dimensions.";
  struct Case {
    std::uint64_t c, t;
    ViewAxis axis;
    std::uint64_t position;
    core::SelRect rect;
  };
  // Each row breaks one limit of the 4 × 3 × 2 stack: a position equal to the axis length, an
  // empty rectangle, one running past x = 4 or z = 2, or a channel or frame that is not there. In
  // the last row the offset is 2^64 − 1, and adding the width 2 wraps to 1, so a plain offset +
  // width comparison would let it through.
  const Case bad[] = {{0, 0, ViewAxis::XY, 2, {0, 0, 1, 1}},    {0, 0, ViewAxis::XZ, 3, {0, 0, 1, 1}},
                      {0, 0, ViewAxis::YZ, 4, {0, 0, 1, 1}},    {0, 0, ViewAxis::XY, 0, {0, 0, 0, 1}},
                      {0, 0, ViewAxis::XY, 0, {3, 0, 2, 1}},    {0, 0, ViewAxis::XZ, 0, {0, 1, 1, 2}},
                      {1, 0, ViewAxis::XY, 0, {0, 0, 1, 1}},    {0, 1, ViewAxis::XY, 0, {0, 0, 1, 1}},
                      {0, 0, ViewAxis::XY, 0, {~0ull, 0, 2, 1}}};
  for (const Case& c : bad) {
    auto got = convert_volume_samples(*stack, c.c, c.t, c.axis, c.position, c.rect, generation_zero, 0);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), outside);
  }
  // The counter stands at 5 while the job carries 4, so a valid request still comes back as
  // cancelled.
  const std::atomic<std::uint64_t> moved{5};
  EXPECT_TRUE(std::holds_alternative<SamplingCancelled>(
      convert_volume_samples(*stack, 0, 0, ViewAxis::XY, 0, {0, 0, 4, 3}, moved, 4)));
  // A 1 × 1 rectangle gives one sample.
  auto one = convert_volume_samples(*stack, 0, 0, ViewAxis::YZ, 2, {1, 1, 1, 1}, generation_zero, 0);
  EXPECT_EQ(samples_of(std::get<core::PlaneBuffer>(one)), std::vector<std::uint16_t>{voxel(2, 1, 1)});
}

TEST(ConvertVolumeSamples, SubsamplesWideRectanglesByNearestIndex) {
  // 5000 columns become 2048: output column k reads source offset floor((k + 0.5)·5000/2048).
  std::vector<core::SharedPlane> planes;
  // Two slices of one row each make the XZ section 5000 × 2. Only the width is above the limit, so
  // both rows survive, and each sample equals its column.
  for (int k = 0; k < 2; ++k) {
    core::Samples<std::uint16_t> row(5000);
    for (std::uint64_t x = 0; x < 5000; ++x) row[x] = static_cast<std::uint16_t>(x);
    planes.push_back(share(core::PlaneBuffer::from_samples<std::uint16_t>(5000, 1, std::move(row))));
  }
  const auto stack = *core::Hyperstack::from_slices(std::move(planes));
  auto got = convert_volume_samples(*stack, 0, 0, ViewAxis::XZ, 0, {0, 0, 5000, 2}, generation_zero, 0);
  const auto& a = *std::get<core::PlaneBuffer>(got).get_if<std::uint16_t>();
  ASSERT_EQ(a.width(), 2048u);
  EXPECT_EQ(a.at(0, 0), 1);
  EXPECT_EQ(a.at(2047, 1), 4998);
  EXPECT_EQ(a.at(1024, 0), 2501);  // floor(1024.5 · 5000 / 2048)
}

// Builds the requests in the pane order XY, XZ, YZ, each with the full rectangle of its section.
// The same x, y, z go into each request; the XY pane depends on z, the XZ pane on y and the YZ
// pane on x.
PaneRequests all_panes(const core::SharedStack& stack, std::vector<core::ChannelDisplay> displays,
                       bool composite, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  PaneRequests requests;
  const std::uint64_t w = stack->width(), h = stack->height(), d = stack->slices();
  const core::SelRect rects[3] = {{0, 0, w, h}, {0, 0, w, d}, {0, 0, h, d}};
  for (std::size_t i = 0; i < 3; ++i) {
    ViewerPlaneRequest r;
    r.source = {displays, std::nullopt, stack, 0, z, 0, x, y, composite};
    r.rect = rects[i];
    requests[i] = r;
  }
  return requests;
}

core::ChannelDisplay gray(double min, double max, bool active = true) {
  return {*core::Lut::by_name("Grays"), min, max, active};
}

TEST(RenderViewerPlanes, KeepsPanesWhosePositionDidNotChange) {
  const auto stack = memory_stack(6, 4, 3);
  // One cache set serves the renders below, since reuse can only show when a later call sees what
  // an earlier one left.
  PaneCaches caches;
  auto first =
      render_viewer_planes(caches, all_panes(stack, {gray(0, 30000)}, false, 2, 1, 1), generation_zero, 0);
  ASSERT_TRUE(std::holds_alternative<ViewerPlanes>(first));
  const auto& a = std::get<ViewerPlanes>(first).images;
  EXPECT_EQ(a[1].width, 6u);
  EXPECT_EQ(a[1].height, 3u);
  // Moving along x only re-renders the YZ pane.
  auto second =
      render_viewer_planes(caches, all_panes(stack, {gray(0, 30000)}, false, 4, 1, 1), generation_zero, 0);
  const auto& b = std::get<ViewerPlanes>(second).images;
  // These compare buffer pointers, not pixel values: equality means the pane was handed out again
  // without rendering. The first result is still alive here, so a new buffer cannot happen to get
  // an old address.
  EXPECT_EQ(b[0].pixels, a[0].pixels);
  EXPECT_EQ(b[1].pixels, a[1].pixels);
  EXPECT_NE(b[2].pixels, a[2].pixels);
  // A new display range re-renders every pane.
  auto third =
      render_viewer_planes(caches, all_panes(stack, {gray(0, 20000)}, false, 4, 1, 1), generation_zero, 0);
  const auto& c = std::get<ViewerPlanes>(third).images;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(c[i].pixels, b[i].pixels) << i;
  // The XZ pane's pixel (x 3, z 2) through the range: voxel(3, 1, 2) = 20103 ≥ 20000 is white.
  EXPECT_EQ(c[1].pixels[(2 * 6 + 3) * 4], 255);
  // An absent request leaves its pane empty.
  auto requests = all_panes(stack, {gray(0, 30000)}, false, 4, 1, 1);
  requests[1].reset();
  auto partial = render_viewer_planes(caches, requests, generation_zero, 0);
  EXPECT_FALSE(std::get<ViewerPlanes>(partial).images[1].pixels);
  // A job overtaken before it starts is stale.
  const std::atomic<std::uint64_t> moved{1};
  // The requests are the ones that just rendered, so only the counter, 1 against job 0, can make
  // this stale.
  EXPECT_TRUE(std::holds_alternative<ViewerPlanesStale>(render_viewer_planes(caches, requests, moved, 0)));
}

TEST(RenderViewerPlanes, CompositeAddsActiveChannelsAndSaturates) {
  // Two channels of value 200 each, shown red and red through a range that maps 200 to 200.
  std::vector<core::SharedPlane> planes;
  for (int k = 0; k < 4; ++k) {
    core::Samples<std::uint8_t> s(4, 200);
    planes.push_back(share(core::PlaneBuffer::from_samples<std::uint8_t>(2, 2, std::move(s))));
  }
  // The four equal planes become 2 channels × 2 slices × 1 frame, which gives the side panes a
  // depth of 2.
  auto stack = *core::Hyperstack::reshape(*core::Hyperstack::from_slices(std::move(planes)), 2, 2, 1);
  const core::ChannelDisplay red{*core::Lut::by_name("Red"), 0, 255, true};
  PaneCaches caches;
  auto sum = render_viewer_planes(caches, all_panes(stack, {red, red}, true, 0, 0, 0), generation_zero, 0);
  const auto& img = std::get<ViewerPlanes>(sum).images[0];
  EXPECT_EQ(img.pixels[0], 255);  // 200 + 200 saturates
  EXPECT_EQ(img.pixels[1], 0);
  EXPECT_EQ(img.pixels[3], 255);
  // All channels inactive: opaque black.
  core::ChannelDisplay off = red;
  off.active = false;
  // New caches, so that nothing drawn for the active channels can be returned here.
  PaneCaches fresh;
  auto black = render_viewer_planes(fresh, all_panes(stack, {off, off}, true, 0, 0, 0), generation_zero, 0);
  const auto& k = std::get<ViewerPlanes>(black).images[0];
  EXPECT_EQ((std::vector<std::uint8_t>(k.pixels.get(), k.pixels.get() + 4)),
            (std::vector<std::uint8_t>{0, 0, 0, 255}));
  // A composite request on one channel draws that channel through its LUT even when inactive.
  auto one = *core::Hyperstack::from_slices(
      {share(core::PlaneBuffer::from_samples<std::uint8_t>(2, 2, core::Samples<std::uint8_t>(4, 200))),
       share(core::PlaneBuffer::from_samples<std::uint8_t>(2, 2, core::Samples<std::uint8_t>(4, 200)))});
  PaneCaches single;
  auto lone = render_viewer_planes(single, all_panes(one, {off}, true, 0, 0, 0), generation_zero, 0);
  // The range 0 to 255 leaves 200 as it is, and the Red table puts it in the first byte. Black
  // here would mean that the inactive flag had been applied.
  EXPECT_EQ(std::get<ViewerPlanes>(lone).images[0].pixels[0], 200);
}

TEST(ShownViewerPanes, KeepsPositionsOfTheSameVolumeOnly) {
  const auto stack = memory_stack(4, 3, 2);
  PlaneViewSource s{{gray(0, 255)}, std::nullopt, stack, 0, 1, 0, 2, 1, false};
  const auto first = record_shown_panes(std::nullopt, s, std::nullopt, nullptr, {true, true, true});
  // Positions follow the pane order, so they read z = 1, y = 1, x = 2.
  EXPECT_EQ(first.positions, (std::array<std::optional<std::uint64_t>, 3>{1, 1, 2}));
  PlaneViewSource moved = s;
  moved.x = 3;
  // Only the YZ pane is flagged as shown. The other two keep their earlier positions because
  // volume and display are unchanged.
  const auto second = record_shown_panes(first, moved, std::nullopt, nullptr, {false, false, true});
  EXPECT_EQ(second.positions, (std::array<std::optional<std::uint64_t>, 3>{1, 1, 3}));
  // Another axis or another display starts from nothing.
  EXPECT_FALSE(shown_panes_match(second, moved, std::uint8_t{1}));
  PlaneViewSource other = moved;
  other.displays[0].max = 100;
  // The changed maximum makes the old record useless: only the pane flagged now has a position,
  // and the others become empty instead of keeping 1 and 3.
  const auto third = record_shown_panes(second, other, std::nullopt, nullptr, {true, false, false});
  EXPECT_EQ(third.positions, (std::array<std::optional<std::uint64_t>, 3>{1, std::nullopt, std::nullopt}));
  // Calibrations must agree too (NaN equals NaN).
  PlaneViewSource calibrated = moved;
  // Ordinary comparison makes NaN differ from itself, which would leave such a calibration never
  // matching its own record.
  calibrated.calibration = core::Calibration{"mm", std::nan(""), 1, 1};
  PlaneViewSource same = calibrated;
  const auto fourth = record_shown_panes(std::nullopt, calibrated, std::nullopt, nullptr, {true, true, true});
  EXPECT_TRUE(shown_panes_match(fourth, same, std::nullopt));
  EXPECT_FALSE(shown_panes_match(fourth, moved, std::nullopt));
}

}  // namespace
}  // namespace app
