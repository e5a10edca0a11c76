#include "de-zuzora/volume_renderer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "de-zuzora/tests/reference_raycast.hpp"
#include "de-zuzora/tests/volume_fixture.hpp"
#include "de-zuzora/volume_renderer/host_cast.hpp"

namespace zuzora {
namespace {

using testing::TestVolume;

// A renderer of the device's own choice of casting, or, given one, the device program or the host caster.
VolumeRenderer make_renderer(std::optional<bool> host_casting = std::nullopt) {
  testing::limit_cpu_device_threads();
  auto renderer = create_native_renderer();
  if (!renderer) ADD_FAILURE() << renderer.error().message();
  // The frame limit is for users; here it only guards against a hang, so a busy machine (the shader compiled
  // on first use, every core taken) cannot fail an exactness test. The limit's own test sets it itself.
  if (renderer) renderer->set_frame_deadline(std::chrono::seconds(600));
  if (renderer && host_casting) renderer->set_host_casting(*host_casting);
  return std::move(*renderer);
}

// Tests that run once with the device program and once with the host caster: both cast the same rays.
class BothCasters : public ::testing::TestWithParam<bool> {
 protected:
  [[nodiscard]] static VolumeRenderer renderer() { return make_renderer(GetParam()); }
};

std::string caster_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "HostCaster" : "DeviceProgram";
}

TestVolume small_volume() { return testing::blob_volume(8, 6, 4, {1, 1, 1}, true); }

struct FrameDiff {
  int worst = 0;
  std::size_t over = 0;  // components differing by more than the tolerance
};

FrameDiff compare(const std::vector<std::uint8_t>& gpu, const std::vector<std::uint8_t>& cpu, int tolerance) {
  FrameDiff d;
  EXPECT_EQ(gpu.size(), cpu.size());
  for (std::size_t i = 0; i < std::min(gpu.size(), cpu.size()); ++i) {
    const int diff = std::abs(int(gpu[i]) - int(cpu[i]));
    d.worst = std::max(d.worst, diff);
    if (diff > tolerance) ++d.over;
  }
  return d;
}

// --- Error texts ---

TEST(RenderError, TextsAreTheFixedSentences) {
  const std::vector<std::pair<RenderError, std::string>> cases{
      {RenderError::no_gpu("x"), "No native GPU available for 3D: x"},
      {RenderError::device_creation("x"), "Cannot create native 3D device: x"},
      {RenderError::shader("Out of Memory"), "Cannot validate 3D shader: Out of Memory"},
      {RenderError::buffer_limit(), "3D volume exceeds this GPU's buffer limit; choose a smaller preview."},
      {RenderError::no_volume(), "No 3D volume is loaded"},
      {RenderError::channel_out_of_bounds(), "3D display channel is out of bounds"},
      {RenderError::invalid_camera(),
       "3D camera must have finite angles, pan and orientation and a positive zoom"},
      {RenderError::context("Cannot upload 3D volume", "Out of Memory"),
       "Cannot upload 3D volume: Out of Memory"},
      {RenderError::mapping_lost(), "3D GPU mapping callback was lost."},
      {RenderError::readback_timeout(), "3D GPU did not return pixels within five seconds."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// --- Channel styles ---

TEST(ChannelStyle, SurfaceColourIsTheMostSaturatedBrightEntry) {
  std::array<std::uint8_t, 768> grays = testing::ramp_lut(255, 255, 255);
  auto grey = build_channel_style(0, 10, grays);
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->range[2], float(255 + 256 * 255 + 65536 * 255));
  EXPECT_EQ(grey->range[0], 0.0f);
  EXPECT_EQ(grey->range[1], 10.0f);
  EXPECT_EQ(grey->range[3], 0.0f);
  EXPECT_EQ(grey->lut[128], 128u + 256u * 128 + 65536u * 128 + 0xFF000000u);

  auto red = build_channel_style(0, 1, testing::ramp_lut(255, 0, 0));
  ASSERT_TRUE(red);
  EXPECT_EQ(red->range[2], 255.0f);

  // A half-saturated bright entry loses to a fully saturated darker one when chroma·luminance is larger.
  std::array<std::uint8_t, 768> mixed{};
  mixed[3 * 10] = 255, mixed[3 * 10 + 1] = 128, mixed[3 * 10 + 2] = 128;  // K 127, L 39779
  mixed[3 * 20] = 0, mixed[3 * 20 + 1] = 200, mixed[3 * 20 + 2] = 0;      // K 200, L 36600
  auto pick = build_channel_style(0, 1, mixed);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->range[2], float(256 * 200));
}

TEST(ChannelStyle, NonFiniteWindowIsRefused) {
  for (auto [lo, hi] : std::vector<std::pair<float, float>>{{0, INFINITY}, {NAN, 1}, {-INFINITY, 0}}) {
    auto style = build_channel_style(lo, hi, testing::ramp_lut(255, 255, 255));
    ASSERT_FALSE(style);
    EXPECT_EQ(style.error().kind(), RenderError::Kind::InvalidInput);
    EXPECT_EQ(style.error().message(), "3D display limits must be finite.");
  }
}

// --- Upload checks ---

struct UploadCase {
  const char* name;
  std::uint64_t x, y, z;
  int channels;
  std::array<float, 3> spacing;
  std::int64_t samples;  // per channel; -1 for X·Y·Z
  const char* text;
};

TEST(VolumeUpload, EveryLimitIsRefusedBeforeAnyAllocation) {
  VolumeRenderer renderer = make_renderer();
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  const std::uint64_t allocations = renderer.device_allocation_count();
  const std::uint64_t uploads = renderer.upload_count();

  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<UploadCase> cases{
      {"x zero", 0, 4, 4, 1, {1, 1, 1}, 0, "3D dimensions must be 1–4096 with 1–256 channels."},
      {"z 4097", 4, 4, 4097, 1, {1, 1, 1}, 0, "3D dimensions must be 1–4096 with 1–256 channels."},
      {"no channel", 4, 4, 4, 0, {1, 1, 1}, -1, "3D dimensions must be 1–4096 with 1–256 channels."},
      {"257 channels", 1, 1, 1, 257, {1, 1, 1}, -1, "3D dimensions must be 1–4096 with 1–256 channels."},
      {"zero spacing", 2, 2, 2, 1, {1, 0, 1}, -1, "3D voxel spacing must be finite and positive."},
      {"negative spacing", 2, 2, 2, 1, {1, 1, -1}, -1, "3D voxel spacing must be finite and positive."},
      {"NaN spacing", 2, 2, 2, 1, {NAN, 1, 1}, -1, "3D voxel spacing must be finite and positive."},
      {"infinite spacing", 2, 2, 2, 1, {inf, 1, 1}, -1, "3D voxel spacing must be finite and positive."},
      // Refused on the count alone: no sample list of that size exists.
      {"4096x4096x5", 4096, 4096, 5, 1, {1, 1, 1}, 0, "3D preview exceeds the 256 MiB source-data limit."},
      {"two of 4096x4096x3",
       4096,
       4096,
       3,
       2,
       {1, 1, 1},
       0,
       "3D preview exceeds the 256 MiB source-data limit."},
      // Exactly 67,108,864 samples pass the count and reach the length check.
      {"4096x4096x4", 4096, 4096, 4, 1, {1, 1, 1}, 0, "3D samples must match XYZ dimensions exactly."},
      {"short channel", 2, 2, 2, 1, {1, 1, 1}, 7, "3D samples must match XYZ dimensions exactly."},
      {"extent overflow", 4, 1, 1, 1, {1e38f, 1, 1}, -1, "Calibrated 3D extent is invalid."},
      {"extreme aspect",
       1,
       1,
       1,
       1,
       {1e-30f, 1e10f, 1},
       -1,
       "Calibrated 3D aspect cannot be represented by this GPU preview."},
  };
  for (const UploadCase& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeInput input;
    input.x = c.x, input.y = c.y, input.z = c.z, input.spacing = c.spacing;
    const std::size_t count = c.samples < 0 ? c.x * c.y * c.z : static_cast<std::size_t>(c.samples);
    auto samples = std::make_shared<const std::vector<float>>(count, 1.0f);
    for (int k = 0; k < c.channels; ++k)
      input.channels.push_back(VolumeChannel{samples, testing::ramp_lut(255, 255, 255), 0, 1});
    auto result = upload_volume_texture(renderer, std::move(input));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), RenderError::Kind::InvalidInput);
    EXPECT_EQ(result.error().message(), c.text);
  }
  // A window that is not finite fails after every size check, still before the device is touched.
  TestVolume bad = small_volume();
  bad.windows[1] = {0, std::numeric_limits<float>::infinity()};
  auto styled = upload_volume_texture(renderer, bad.input());
  ASSERT_FALSE(styled);
  EXPECT_EQ(styled.error().message(), "3D display limits must be finite.");

  EXPECT_EQ(renderer.device_allocation_count(), allocations);
  EXPECT_EQ(renderer.upload_count(), uploads);
  // The previous volume is still there and renders.
  EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::ByteAtlas);
  EXPECT_TRUE(render_volume_frame(renderer, false, Camera{}, 16, 16, 1));
}

// Rows are tested several samples at a time: an odd sample at any place of a row of 13 (the lanes and the
// rest) forces the exact texture.
TEST(VolumeUpload, AnOddSampleAnywhereInARowForcesTheExactTexture) {
  VolumeRenderer renderer = make_renderer();
  for (float odd : {-0.0f, 0.25f, 70000.0f, std::numeric_limits<float>::quiet_NaN()}) {
    for (int at = 0; at < 13; ++at) {
      SCOPED_TRACE(::testing::Message() << odd << " at " << at);
      TestVolume w = testing::blob_volume(13, 3, 2, {1, 1, 1}, true);
      (*w.samples[1])[13 * 3 + 13 + at] = odd;
      ASSERT_TRUE(upload_volume_texture(renderer, w.input()));
      EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::ScalarTexture);
    }
  }
  TestVolume whole = testing::blob_volume(13, 3, 2, {1, 1, 1}, true);
  ASSERT_TRUE(upload_volume_texture(renderer, whole.input()));
  EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::ByteAtlas);
}

TEST(VolumeUpload, StorageFollowsTheSamples) {
  VolumeRenderer renderer = make_renderer();
  TestVolume v = small_volume();
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::ByteAtlas);
  EXPECT_EQ(renderer.upload_count(), 1u);
  for (float odd : {-0.0f, 0.5f, -1.0f, 65536.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(odd);
    TestVolume w = small_volume();
    (*w.samples[2])[w.samples[2]->size() - 1] = odd;
    ASSERT_TRUE(upload_volume_texture(renderer, w.input()));
    EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::ScalarTexture);
  }
  TestVolume top = small_volume();
  (*top.samples[0])[3] = 65535.0f;
  ASSERT_TRUE(upload_volume_texture(renderer, top.input()));
  EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::ByteAtlas);

  // Deeper than the device's 3-D textures: the storage buffer.
  const std::uint64_t depth = renderer.limits().max_texture_3d / 2 + 1;
  TestVolume deep = testing::blob_volume(2, 2, static_cast<int>(depth), {1, 1, 1}, true);
  deep.samples.pop_back(), deep.luts.pop_back(), deep.windows.pop_back(), deep.surfaces.pop_back();
  ASSERT_TRUE(upload_volume_texture(renderer, deep.input()));
  EXPECT_EQ(renderer.uploaded_storage(), SampleStorage::Buffer);
  EXPECT_EQ(renderer.upload_count(), 8u);
}

TEST(VolumeUpload, ReleaseLeavesTheCounterAndRefusesFrames) {
  VolumeRenderer renderer = make_renderer();
  auto before = render_volume_frame(renderer, false, Camera{}, 8, 8, 1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), RenderError::Kind::NoVolume);
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  ASSERT_TRUE(render_volume_frame(renderer, false, Camera{}, 8, 8, 1));
  renderer.release_volume();
  EXPECT_EQ(renderer.uploaded_storage(), std::nullopt);
  EXPECT_EQ(renderer.readback_capacity_bytes(), 0u);
  EXPECT_EQ(renderer.upload_count(), 1u);
  auto after = render_shared_frame(renderer, true, Camera{}, 8, 8, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "No 3D volume is loaded");
}

TEST(ChannelStyle, SetStyleChecksTheChannelAndChangesTheNextFrame) {
  VolumeRenderer renderer = make_renderer();
  auto none = set_channel_style(renderer, 0, *build_channel_style(0, 1, testing::ramp_lut(255, 255, 255)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), RenderError::Kind::NoVolume);

  TestVolume v = testing::blob_volume(16, 16, 16, {1, 1, 1}, false);
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  auto out = set_channel_style(renderer, 3, *build_channel_style(0, 1, v.luts[0]));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "3D display channel is out of bounds");

  // Channel 1 shown through a grey LUT and a narrower window: the frame follows the reference of the new
  // style.
  v.luts[1] = testing::ramp_lut(255, 255, 255);
  v.windows[1] = {100, 400};
  v.surfaces[1] = {255, 255, 255};
  ASSERT_TRUE(set_channel_style(renderer, 1, *build_channel_style(100, 400, v.luts[1])));
  EXPECT_EQ(renderer.upload_count(), 1u);
  const Camera camera{std::nullopt, 0.3f, 0.2f, 1.2f, {0, 0}};
  auto frame = render_volume_frame(renderer, false, camera, 32, 24, full_quality);
  ASSERT_TRUE(frame) << frame.error().message();
  const testing::RefVolume ref = v.reference();
  const auto cpu = testing::RefCaster(ref, testing::reference_view(camera), 32, 24, false, true).render();
  EXPECT_LE(compare(frame->rgba, cpu, 1).worst, 1);
}

// --- Frame preparation ---

TEST(FramePreparation, WorkedExampleOfTheBoxAndFraming) {
  VolumeRenderer renderer = make_renderer();
  TestVolume v = testing::blob_volume(64, 48, 32, {1, 1, 1}, true);
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  auto plan = prepare_volume_frame(renderer, false, Camera{}, 640, 480, 1, false);
  ASSERT_TRUE(plan);
  const Params& p = plan->params;
  EXPECT_EQ(p.half_extent[0], 0.5f);
  EXPECT_EQ(p.half_extent[1], 0.375f);
  EXPECT_EQ(p.half_extent[2], 0.25f);
  EXPECT_EQ(p.half_extent[3], 2.0f);
  EXPECT_NEAR(p.down[3], 1.548235, 1e-5);
  EXPECT_NEAR(p.right[3], 2.064313, 1e-5);
  EXPECT_EQ(p.image, (std::array<std::uint32_t, 4>{640, 480, 0, 147}));
  EXPECT_EQ(p.dims, (std::array<std::uint32_t, 4>{64, 48, 32, 3}));
  EXPECT_EQ(p.forward[3], 256.0f);
  EXPECT_EQ(plan->bytes, 640u * 480 * 4);
  // yaw = pitch = 0 looks along +z with +x to the right and +y down.
  EXPECT_EQ((std::array<float, 3>{p.right[0], p.right[1], p.right[2]}), (std::array<float, 3>{1, 0, 0}));
  EXPECT_EQ((std::array<float, 3>{p.down[0], p.down[1], p.down[2]}), (std::array<float, 3>{0, 1, 0}));
  EXPECT_EQ((std::array<float, 3>{p.forward[0], p.forward[1], p.forward[2]}),
            (std::array<float, 3>{0, 0, 1}));

  auto tall = prepare_volume_frame(renderer, true, Camera{}, 480, 640, full_quality, true);
  ASSERT_TRUE(tall);
  EXPECT_NEAR(tall->params.right[3], 1.548235, 1e-5);
  EXPECT_NEAR(tall->params.down[3], 2.064313, 1e-5);
  EXPECT_EQ(tall->params.image[2], mode_surface | mode_full_quality);
  EXPECT_EQ(tall->params.forward[3], 147.0f);

  Camera side;
  side.yaw = std::numbers::pi_v<float> / 2;
  auto turned = prepare_volume_frame(renderer, false, side, 64, 64, 1, false);
  ASSERT_TRUE(turned);
  EXPECT_NEAR(turned->params.forward[0], 1, 1e-6);
  EXPECT_NEAR(turned->params.forward[2], 0, 1e-6);
  EXPECT_NEAR(turned->params.right[0], 0, 1e-6);
  EXPECT_NEAR(turned->params.right[2], -1, 1e-6);

  // Zoom is clamped when framing.
  Camera tiny{std::nullopt, 0, 0, 0.001f, {0, 0}}, floor_zoom{std::nullopt, 0, 0, 0.01f, {0, 0}};
  Camera huge{std::nullopt, 0, 0, 1000.0f, {0, 0}}, ceiling{std::nullopt, 0, 0, 100.0f, {0, 0}};
  EXPECT_EQ(prepare_volume_frame(renderer, false, tiny, 64, 64, 1, false)->params.down[3],
            prepare_volume_frame(renderer, false, floor_zoom, 64, 64, 1, false)->params.down[3]);
  EXPECT_EQ(prepare_volume_frame(renderer, false, huge, 64, 64, 1, false)->params.down[3],
            prepare_volume_frame(renderer, false, ceiling, 64, 64, 1, false)->params.down[3]);
  // An unnormalised orientation is normalised: (0, 0, 0, 2) is the identity.
  Camera two{std::array<float, 4>{0, 0, 0, 2}, 0.7f, 0.1f, 1, {0, 0}};
  auto identity = prepare_volume_frame(renderer, false, two, 64, 64, 1, false);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->params.forward, (std::array<float, 4>{0, 0, 1, 256}));
}

TEST(FramePreparation, OutputAndCameraLimits) {
  VolumeRenderer renderer = make_renderer();
  const std::string size_text = "3D output is empty or exceeds the GPU dimension/pixel limit.";
  // Output checks come before the volume check, so they hold with nothing uploaded.
  for (auto [w, h] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 10}, {10, 0}, {4097, 4096}, {1ull << 32, 1ull << 32}, {UINT64_MAX, 2}}) {
    auto plan = prepare_volume_frame(renderer, false, Camera{}, w, h, 1, false);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), RenderError::Kind::OutputLimit);
    EXPECT_EQ(plan.error().message(), size_text);
  }
  auto empty = prepare_volume_frame(renderer, false, Camera{}, 4096, 4096, 1, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), RenderError::Kind::NoVolume);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Camera> bad{
      Camera{std::nullopt, 0, 0, 0.0f, {0, 0}},
      Camera{std::nullopt, 0, 0, nan, {0, 0}},
      Camera{std::nullopt, 0, 0, -1.0f, {0, 0}},
      Camera{std::nullopt, nan, 0, 1, {0, 0}},
      Camera{std::nullopt, 0, 0, 1, {0, std::numeric_limits<float>::infinity()}},
      Camera{std::array<float, 4>{0, 0, 0, 0}, 0, 0, 1, {0, 0}},
      Camera{std::array<float, 4>{0, nan, 0, 1}, 0, 0, 1, {0, 0}},
  };
  for (const Camera& c : bad) {
    auto plan = prepare_volume_frame(renderer, false, c, 64, 64, 1, false);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), RenderError::Kind::InvalidCamera);
  }
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  EXPECT_TRUE(prepare_volume_frame(renderer, false, Camera{}, 4096, 4096, 1, true));
}

TEST(CameraRotation, FullTurnAndNonFiniteAngles) {
  const Camera start{std::nullopt, 0.4f, -0.3f, 1.5f, {0.1f, -0.2f}};
  const Camera same = start.rotated(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(same.orientation.has_value());
  EXPECT_EQ(same.yaw, start.yaw);
  EXPECT_FALSE(start.rotated(std::numeric_limits<float>::infinity()).orientation.has_value());

  VolumeRenderer renderer = make_renderer();
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  const Params a = prepare_volume_frame(renderer, false, start, 64, 64, 1, false)->params;
  const Camera turned = start.rotated(2 * std::numbers::pi_v<float>);
  ASSERT_TRUE(turned.orientation.has_value());
  EXPECT_EQ(turned.zoom, start.zoom);
  EXPECT_EQ(turned.pan, start.pan);
  const Params b = prepare_volume_frame(renderer, false, turned, 64, 64, 1, false)->params;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(a.right[i], b.right[i], 1e-5);
    EXPECT_NEAR(a.down[i], b.down[i], 1e-5);
    EXPECT_NEAR(a.forward[i], b.forward[i], 1e-5);
  }
  // A quarter turn: right' = forward, forward' = -right.
  const Params q =
      prepare_volume_frame(renderer, false, start.rotated(std::numbers::pi_v<float> / 2), 64, 64, 1, false)
          ->params;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(q.right[i], a.forward[i], 1e-5);
    EXPECT_NEAR(q.down[i], a.down[i], 1e-5);
    EXPECT_NEAR(q.forward[i], -a.right[i], 1e-5);
  }
}

TEST(ReadbackFrame, TargetGrowsAndIsReused) {
  VolumeRenderer renderer = make_renderer(false);
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  const std::uint64_t base = renderer.device_allocation_count();
  ASSERT_TRUE(render_volume_frame(renderer, false, Camera{}, 640, 480, 1));
  EXPECT_EQ(renderer.readback_capacity_bytes(), 640u * 480 * 4);
  EXPECT_EQ(renderer.device_allocation_count(), base + 2);
  auto smaller = render_volume_frame(renderer, true, Camera{}, 320, 240, 1);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->rgba.size(), 320u * 240 * 4);
  EXPECT_EQ(renderer.readback_capacity_bytes(), 640u * 480 * 4);
  EXPECT_EQ(renderer.device_allocation_count(), base + 2);
  ASSERT_TRUE(render_volume_frame(renderer, false, Camera{}, 800, 600, 1));
  EXPECT_EQ(renderer.readback_capacity_bytes(), 800u * 600 * 4);
  EXPECT_EQ(renderer.device_allocation_count(), base + 4);
}

// A frame past its deadline is given up after the band of rows in flight, not after the whole frame, and
// the renderer answers the next camera at once with the whole, exact frame. Before, the thread waited for
// the abandoned frame to finish, which on a slow device held the view for tens of seconds.
using FrameDeadline = BothCasters;

TEST_P(FrameDeadline, PastItsDeadlineAFrameStopsAfterOneBandAndTheNextIsWhole) {
  VolumeRenderer renderer = this->renderer();
  const TestVolume v = testing::blob_volume(64, 64, 64, {1.0f, 1.25f, 2.0f}, false);
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  constexpr int width = 96, height = 200;
  renderer.set_frame_deadline(std::chrono::nanoseconds(0));
  const std::uint64_t before = renderer.rows_cast();
  const Camera first{std::nullopt, 0.6f, -0.45f, 1.3f, {0, 0}};
  auto late = render_volume_frame(renderer, false, first, width, height, full_quality);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "3D GPU did not return pixels within five seconds.");
  EXPECT_EQ(renderer.rows_cast() - before, 8u) << "one band of one workgroup row, then no more";
  EXPECT_EQ(renderer.readback_capacity_bytes(), 0u) << "the target of a failed readback is dropped";

  renderer.set_frame_deadline(std::chrono::seconds(600));  // a hang guard only
  const Camera next = first.rotated(0.5f);
  auto frame = render_volume_frame(renderer, false, next, width, height, full_quality);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(renderer.rows_cast() - before, 8u + height);
  const auto cpu =
      testing::RefCaster(v.reference(), testing::reference_view(next), width, height, false, true).render();
  EXPECT_LE(compare(frame->rgba, cpu, 1).worst, 1);
}

INSTANTIATE_TEST_SUITE_P(Casters, FrameDeadline, ::testing::Bool(), caster_name);

// Frames cast on the host are made in memory: no device buffer is made for them, and the volume keeps the
// way it was uploaded with until the next upload.
TEST(HostCaster, FramesNeedNoDeviceTargetAndTheChoiceFollowsTheUpload) {
  VolumeRenderer renderer = make_renderer(true);
  EXPECT_FALSE(renderer.casts_on_host());
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  EXPECT_TRUE(renderer.casts_on_host());
  const std::uint64_t base = renderer.device_allocation_count();
  auto frame = render_volume_frame(renderer, false, Camera{}, 640, 480, 1);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->rgba.size(), 640u * 480 * 4);
  EXPECT_EQ(renderer.readback_capacity_bytes(), 0u);
  EXPECT_EQ(renderer.device_allocation_count(), base);

  renderer.set_host_casting(false);
  EXPECT_TRUE(renderer.casts_on_host()) << "the uploaded volume keeps its way";
  ASSERT_TRUE(render_volume_frame(renderer, false, Camera{}, 64, 48, 1));
  EXPECT_EQ(renderer.readback_capacity_bytes(), 0u);
  ASSERT_TRUE(upload_volume_texture(renderer, small_volume().input()));
  EXPECT_FALSE(renderer.casts_on_host());
  ASSERT_TRUE(render_volume_frame(renderer, false, Camera{}, 64, 48, 1));
  EXPECT_EQ(renderer.readback_capacity_bytes(), 64u * 48 * 4);
}

// --- Exactness against the CPU reference ---

struct ExactCase {
  const char* name;
  bool whole_numbers;
  RenderQuality quality;
  SampleStorage storage;
  bool surface;
  int tolerance;
};

void expect_matches_reference(VolumeRenderer& renderer, const TestVolume& v, const ExactCase& c,
                              const Camera& camera, int width, int height) {
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  ASSERT_EQ(renderer.uploaded_storage(), c.storage);
  auto frame = render_volume_frame(renderer, c.surface, camera, width, height, c.quality);
  ASSERT_TRUE(frame) << frame.error().message();
  const testing::RefVolume ref = v.reference();
  const auto cpu = testing::RefCaster(ref, testing::reference_view(camera), width, height, c.surface,
                                      c.quality == full_quality)
                       .render();
  const FrameDiff d = compare(frame->rgba, cpu, c.tolerance);
  ::testing::Test::RecordProperty(std::string(c.name) + " worst", d.worst);
  ::testing::Test::RecordProperty(std::string(c.name) + " over", static_cast<int>(d.over));
  std::size_t lit = 0;
  for (std::size_t i = 0; i < cpu.size(); i += 4) lit += cpu[i] + cpu[i + 1] + cpu[i + 2] > 0;
  EXPECT_GT(lit, cpu.size() / 4 / 8) << "the view shows too little of the volume to compare";
  EXPECT_LE(d.worst, c.tolerance) << d.over << " components differ by more";
}

using RenderExactness = BothCasters;

TEST_P(RenderExactness, MipMatchesTheReferenceWithinOneLevel) {
  VolumeRenderer renderer = this->renderer();
  const Camera camera{std::nullopt, 0.6f, -0.45f, 1.3f, {0.04f, -0.03f}};
  const std::vector<ExactCase> cases{
      {"float texture, interactive", false, 1, SampleStorage::ScalarTexture, false, 1},
      {"float texture, full", false, full_quality, SampleStorage::ScalarTexture, false, 1},
      {"byte atlas, full", true, full_quality, SampleStorage::ByteAtlas, false, 1},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_matches_reference(renderer, testing::blob_volume(64, 64, 64, {1.0f, 1.25f, 2.0f}, c.whole_numbers),
                             c, camera, 96, 80);
  }
  // An orientation quaternion instead of angles, and a rotated turntable camera.
  const Camera oriented{std::array<float, 4>{0.2f, -0.5f, 0.1f, 0.8f}, 0, 0, 0.9f, {0, 0}};
  expect_matches_reference(renderer, testing::blob_volume(64, 64, 64, {1.0f, 1.25f, 2.0f}, false), cases[1],
                           oriented.rotated(0.8f), 80, 96);
}

TEST_P(RenderExactness, MipFromTheStorageBufferMatchesTheReference) {
  VolumeRenderer renderer = this->renderer();
  const int depth = static_cast<int>(renderer.limits().max_texture_3d / 3 + 8);
  // Interactive quality caps the rays at 256 samples: the deep volume's frame stays well inside the
  // five-second readback deadline on a busy machine. The buffer is always interpolated by hand.
  const Camera camera{std::nullopt, 1.2f, 0.3f, 1.0f, {0, 0}};
  expect_matches_reference(renderer, testing::blob_volume(12, 10, depth, {8.0f, 9.0f, 0.05f}, false),
                           {"buffer", false, 1, SampleStorage::Buffer, false, 1}, camera, 48, 40);
}

TEST_P(RenderExactness, InteractiveByteAtlasUsesTheSamplerWithinThreeLevels) {
  // The device's linear filter weighs texels in fixed point (8 bits on lavapipe), so values stay close
  // rather than exact.
  VolumeRenderer renderer = this->renderer();
  const Camera camera{std::nullopt, 0.6f, -0.45f, 1.3f, {0, 0}};
  expect_matches_reference(renderer, testing::blob_volume(64, 64, 64, {1.0f, 1.25f, 2.0f}, true, 40000),
                           {"atlas sampler", true, 1, SampleStorage::ByteAtlas, false, 3}, camera, 96, 80);
}

TEST_P(RenderExactness, SurfaceMatchesTheReference) {
  VolumeRenderer renderer = this->renderer();
  const Camera camera{std::nullopt, -0.7f, 0.35f, 1.2f, {0, 0}};
  for (const ExactCase& c :
       std::vector<ExactCase>{{"float texture", false, full_quality, SampleStorage::ScalarTexture, true, 2},
                              {"byte atlas", true, full_quality, SampleStorage::ByteAtlas, true, 2}}) {
    SCOPED_TRACE(c.name);
    expect_matches_reference(renderer, testing::blob_volume(64, 64, 64, {1.0f, 1.25f, 2.0f}, c.whole_numbers),
                             c, camera, 96, 80);
  }
}

// A dim volume with single bright samples on both sides of the borders of 8-sample bricks and of their
// 64-sample regions, and at the edges: rays skip the dim bricks and regions, so a bound that missed a
// neighbour of its brick, or a jump past a brick's exit, drops a bright sample from the projection or ends
// a surface search too late.
constexpr int sparse_x = 81, sparse_y = 34, sparse_z = 27;

std::size_t sparse_index(int x, int y, int z) { return (std::size_t(z) * sparse_y + y) * sparse_x + x; }

TestVolume sparse_volume(bool whole_numbers) {
  TestVolume v;
  v.x = sparse_x, v.y = sparse_y, v.z = sparse_z;
  v.spacing = {1.0f, 2.0f, 3.0f};
  auto samples = std::make_shared<std::vector<float>>(std::size_t{sparse_x} * sparse_y * sparse_z,
                                                      whole_numbers ? 30.0f : 30.25f);
  // All in the second region along x (beyond the first region's cover, which reaches x = 65).
  const std::array<std::array<int, 3>, 14> bright{{{71, 8, 8},
                                                   {72, 15, 16},
                                                   {79, 16, 7},
                                                   {80, 23, 24},
                                                   {66, 24, 15},
                                                   {71, 31, 0},
                                                   {72, 0, 23},
                                                   {79, 7, 26},
                                                   {80, 33, 8},
                                                   {75, 16, 16},
                                                   {67, 12, 20},
                                                   {76, 20, 3},
                                                   {68, 24, 24},
                                                   {73, 20, 20}}};
  for (std::size_t i = 0; i < bright.size(); ++i) {
    const auto [x, y, z] = bright[i];
    (*samples)[sparse_index(x, y, z)] = (whole_numbers ? 1000.0f : 1000.5f) + 120.0f * i;
  }
  v.samples = {samples};
  v.luts = {testing::ramp_lut(255, 255, 255)};
  v.windows = {{0.0f, 2800.0f}};
  v.surfaces = {{255, 255, 255}};
  return v;
}

TEST_P(RenderExactness, BrickSkippingKeepsEveryBrightSample) {
  VolumeRenderer renderer = this->renderer();
  const std::vector<Camera> cameras{
      Camera{std::nullopt, 0.03f, 0.02f, 1.0f, {0, 0}}, Camera{std::nullopt, 0.6f, -0.45f, 1.1f, {0, 0}},
      Camera{std::array<float, 4>{0.3f, 0.6f, -0.2f, 0.7f}, 0, 0, 1.2f, {0, 0}}};
  for (const bool whole : {true, false}) {
    const TestVolume v = sparse_volume(whole);
    const SampleStorage storage = whole ? SampleStorage::ByteAtlas : SampleStorage::ScalarTexture;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      const Camera& camera = cameras[i];
      SCOPED_TRACE(std::string(whole ? "byte atlas" : "float texture") + ", camera " + std::to_string(i));
      expect_matches_reference(renderer, v, {"sparse MIP", whole, full_quality, storage, false, 1}, camera,
                               96, 80);
      if (!whole)
        expect_matches_reference(renderer, v, {"sparse MIP", whole, 1, storage, false, 1}, camera, 96, 80);
    }
  }
  // The surface threshold lies above the dim samples: only the bright ones are hit, here also two walls
  // on the far side of brick and region borders.
  for (const bool whole : {false, true}) {
    TestVolume v = sparse_volume(whole);
    v.windows = {{500.0f, 2800.0f}};
    for (int z = 3; z < 24; ++z)
      for (int y = 2; y < 32; ++y) (*v.samples[0])[sparse_index(72, y, z)] = 1200.0f;
    for (int y = 2; y < 32; ++y)
      for (int x = 2; x < 79; ++x) (*v.samples[0])[sparse_index(x, y, 16)] = 900.0f;
    const SampleStorage storage = whole ? SampleStorage::ByteAtlas : SampleStorage::ScalarTexture;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
      SCOPED_TRACE(std::string(whole ? "byte atlas" : "float texture") + " surface, camera " +
                   std::to_string(i));
      expect_matches_reference(renderer, v, {"sparse surface", whole, full_quality, storage, true, 2},
                               cameras[i], 96, 80);
    }
  }
}

// Whole numbers that reach below zero, as a rescaled CT's Hounsfield values: the device keeps them as
// floats, the host casts their projections from 16-bit words counted from the least sample. A MIP shows the
// lowest LUT entry (here white, the LUT inverted) wherever no sample rises into the window, so the bricks
// that lie wholly below the window, which neither caster samples, must still give that entry.
TestVolume below_zero(TestVolume v, float by) {
  for (auto& samples : v.samples) {
    auto shifted = std::make_shared<std::vector<float>>(*samples);
    for (float& value : *shifted) value += by;
    samples = std::move(shifted);
  }
  for (auto& window : v.windows) window = {window[0] + by, window[1] + by};
  return v;
}

TEST_P(RenderExactness, WholeNumbersBelowZeroMatchTheReference) {
  VolumeRenderer renderer = this->renderer();
  const Camera camera{std::nullopt, 0.6f, -0.45f, 1.3f, {0.04f, -0.03f}};
  // Window minima between whole numbers: a surface threshold equal to samples makes each crossing a tie
  // that the last bit of every mix decides.
  TestVolume blob = below_zero(testing::blob_volume(64, 64, 64, {0.7f, 0.7f, 1.0f}, true), -1024.0f);
  for (auto& window : blob.windows) window[0] += 0.5f;
  for (const ExactCase& c :
       std::vector<ExactCase>{{"MIP, interactive", true, 1, SampleStorage::ScalarTexture, false, 1},
                              {"MIP, full", true, full_quality, SampleStorage::ScalarTexture, false, 1},
                              {"surface, full", true, full_quality, SampleStorage::ScalarTexture, true, 2}}) {
    SCOPED_TRACE(c.name);
    expect_matches_reference(renderer, blob, c, camera, 96, 80);
  }
  TestVolume sparse = below_zero(sparse_volume(true), -1024.0f);
  sparse.windows = {{500.0f - 1024.0f, 2800.0f - 1024.0f}};
  std::array<std::uint8_t, 768> inverted{};
  for (int i = 0; i < 256; ++i) inverted[3 * i] = inverted[3 * i + 1] = inverted[3 * i + 2] = 255 - i;
  sparse.luts = {inverted};
  for (const RenderQuality quality : {RenderQuality{1}, full_quality}) {
    SCOPED_TRACE("sparse, inverted LUT, quality " + std::to_string(quality));
    expect_matches_reference(
        renderer, sparse, {"sparse", true, quality, SampleStorage::ScalarTexture, false, 1}, camera, 96, 80);
  }
}

// The vector kernels take eight samples at a time (a projection's whole ray, eight under one bound), the
// scalar ones one, brick by brick: the frames are the same bytes, also where a ray's last samples lie in a
// bright edge brick and its runs end at every lane, zoomed in, and for whole numbers below zero.
TEST(HostCaster, VectorAndScalarSamplesGiveTheSameFrames) {
  if (!detail::host_vector_kernels()) GTEST_SKIP() << "the processor has no vector kernels";
  VolumeRenderer renderer = make_renderer(true);
  const std::vector<Camera> cameras{
      Camera{std::nullopt, 0.03f, 0.02f, 1.0f, {0, 0}}, Camera{std::nullopt, 0.6f, -0.45f, 1.1f, {0, 0}},
      Camera{std::array<float, 4>{0.3f, 0.6f, -0.2f, 0.7f}, 0, 0, 1.2f, {0.05f, 0}},
      Camera{std::nullopt, 1.4f, 0.2f, 4.0f, {0.3f, 0.1f}}};
  const std::vector<std::pair<TestVolume, SampleStorage>> volumes{
      {sparse_volume(true), SampleStorage::ByteAtlas},
      {testing::blob_volume(40, 33, 27, {1.0f, 1.5f, 0.8f}, true), SampleStorage::ByteAtlas},
      {below_zero(testing::blob_volume(40, 33, 27, {0.7f, 0.7f, 1.0f}, true), -1024.0f),
       SampleStorage::ScalarTexture}};
  for (const auto& [v, storage] : volumes) {
    ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
    ASSERT_EQ(renderer.uploaded_storage(), storage);
    for (std::size_t i = 0; i < cameras.size(); ++i)
      for (const RenderQuality quality : {RenderQuality{1}, full_quality}) {
        SCOPED_TRACE("camera " + std::to_string(i) + ", quality " + std::to_string(quality));
        detail::set_host_vector_kernels(false);
        auto scalar = render_volume_frame(renderer, false, cameras[i], 97, 83, quality);
        detail::set_host_vector_kernels(true);
        auto vector = render_volume_frame(renderer, false, cameras[i], 97, 83, quality);
        ASSERT_TRUE(scalar && vector);
        EXPECT_EQ(scalar->rgba, vector->rgba);
      }
  }
}

// A float surface takes its steps, its halvings and its normal's samples eight lanes at a time: the same
// bytes as one at a time, for one channel and for three, zoomed in so that rays cross the volume's last
// column, and where corners are NaN or infinite (the full rule, one sample at a time).
TEST(HostCaster, VectorAndScalarFloatSurfacesGiveTheSameFrames) {
  if (!detail::host_vector_kernels()) GTEST_SKIP() << "the processor has no vector kernels";
  VolumeRenderer renderer = make_renderer(true);
  const std::vector<Camera> cameras{
      Camera{std::nullopt, 0.03f, 0.02f, 1.0f, {0, 0}}, Camera{std::nullopt, 0.6f, -0.45f, 1.1f, {0, 0}},
      Camera{std::array<float, 4>{0.3f, 0.6f, -0.2f, 0.7f}, 0, 0, 1.2f, {0.05f, 0}},
      Camera{std::nullopt, 1.4f, 0.2f, 4.0f, {0.3f, 0.1f}}};
  TestVolume three = below_zero(testing::blob_volume(40, 33, 27, {0.7f, 0.7f, 1.0f}, false), -1024.0f);
  for (auto& window : three.windows) window[0] += 0.5f;
  TestVolume one = three;
  one.samples.resize(1);
  one.luts.resize(1);
  one.windows.resize(1);
  if (!one.surfaces.empty()) one.surfaces.resize(1);
  TestVolume special = one;
  auto holes = std::make_shared<std::vector<float>>(*special.samples[0]);
  for (std::size_t i = 0; i < holes->size(); i += 97)
    (*holes)[i] =
        i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  special.samples[0] = holes;
  TestVolume sparse = sparse_volume(false);
  sparse.windows = {{500.25f, 2800.0f}};
  for (const TestVolume& v : {one, three, special, sparse}) {
    ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
    ASSERT_EQ(renderer.uploaded_storage(), SampleStorage::ScalarTexture);
    for (std::size_t i = 0; i < cameras.size(); ++i)
      for (const RenderQuality quality : {RenderQuality{1}, full_quality}) {
        SCOPED_TRACE("channels " + std::to_string(v.samples.size()) + ", camera " + std::to_string(i) +
                     ", quality " + std::to_string(quality));
        detail::set_host_vector_kernels(false);
        auto scalar = render_volume_frame(renderer, true, cameras[i], 97, 83, quality);
        detail::set_host_vector_kernels(true);
        auto vector = render_volume_frame(renderer, true, cameras[i], 97, 83, quality);
        ASSERT_TRUE(scalar && vector);
        EXPECT_EQ(scalar->rgba, vector->rgba);
      }
  }
}

// The host caster against the device program itself, beside each one's comparison with the reference:
// the same rays, samples, skips, windows and lighting, so the same frames within the two compilers'
// rounding, over the float and the whole-number stores, both modes and both qualities (the interactive
// byte atlas excepted, whose device filter weighs in fixed point).
TEST(HostCaster, FramesAgreeWithTheDeviceProgram) {
  VolumeRenderer host = make_renderer(true);
  VolumeRenderer device = make_renderer(false);
  const std::vector<Camera> cameras{
      Camera{std::nullopt, 0.6f, -0.45f, 1.3f, {0.04f, -0.03f}},
      Camera{std::array<float, 4>{0.3f, 0.6f, -0.2f, 0.7f}, 0, 0, 1.2f, {0, 0}}};
  struct Case {
    const char* name;
    TestVolume volume;
  };
  // Above a threshold that the dim samples lie below: a wall and a floor across brick and region borders.
  TestVolume sparse_surface = sparse_volume(false);
  sparse_surface.windows = {{500.0f, 2800.0f}};
  for (int z = 3; z < 24; ++z)
    for (int y = 2; y < 32; ++y) (*sparse_surface.samples[0])[sparse_index(72, y, z)] = 1200.0f;
  for (int y = 2; y < 32; ++y)
    for (int x = 2; x < 79; ++x) (*sparse_surface.samples[0])[sparse_index(x, y, 16)] = 900.0f;
  // Window minima between whole numbers, so that no surface crossing is a tie.
  TestVolume ct_like = below_zero(testing::blob_volume(40, 33, 27, {0.7f, 0.7f, 1.0f}, true), -1024.0f);
  for (auto& window : ct_like.windows) window[0] += 0.5f;
  const std::vector<Case> cases{
      {"float blob", testing::blob_volume(64, 64, 64, {1.0f, 1.25f, 2.0f}, false)},
      {"whole-number blob", testing::blob_volume(40, 33, 27, {1.0f, 1.5f, 0.8f}, true)},
      {"sparse, whole numbers", sparse_volume(true)},
      {"sparse surface, floats", sparse_surface},
      {"whole numbers below zero", ct_like},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(upload_volume_texture(host, c.volume.input()));
    ASSERT_TRUE(upload_volume_texture(device, c.volume.input()));
    ASSERT_TRUE(host.casts_on_host());
    ASSERT_FALSE(device.casts_on_host());
    const bool atlas = device.uploaded_storage() == SampleStorage::ByteAtlas;
    for (std::size_t i = 0; i < cameras.size(); ++i)
      for (const bool surface : {false, true})
        for (const RenderQuality quality : {RenderQuality{1}, full_quality}) {
          if (atlas && quality != full_quality) continue;
          SCOPED_TRACE(std::string(c.name) + ", camera " + std::to_string(i) +
                       (surface ? ", surface" : ", MIP") + ", quality " + std::to_string(quality));
          auto from_host = render_volume_frame(host, surface, cameras[i], 89, 71, quality);
          auto from_device = render_volume_frame(device, surface, cameras[i], 89, 71, quality);
          ASSERT_TRUE(from_host && from_device);
          const int tolerance = surface ? 2 : 1;
          const FrameDiff d = compare(from_host->rgba, from_device->rgba, tolerance);
          EXPECT_LE(d.worst, tolerance) << d.over << " components differ by more";
          std::size_t lit = 0;
          for (std::size_t k = 0; k < from_device->rgba.size(); k += 4)
            lit += from_device->rgba[k] + from_device->rgba[k + 1] + from_device->rgba[k + 2] > 0;
          EXPECT_GT(lit, 89u * 71 / 16) << "the view shows too little of the volume to compare";
        }
  }
}

// Frames are cast in a scattered order of 8-pixel tile rows; heights whose row count shares a factor with
// the first stride tried (15 rows: 9, 25 rows: 15) must still cast every row once. The view is first
// drawn panned off the volume, so a row left out keeps that frame's black.
TEST_P(RenderExactness, EveryTileRowIsCastOnce) {
  VolumeRenderer renderer = this->renderer();
  TestVolume v = testing::blob_volume(16, 16, 16, {1, 1, 1}, false);
  // Green rises along y, so every ray through the box is lit and rows differ.
  std::vector<float>& green = *v.samples[1];
  for (std::size_t i = 0; i < green.size(); ++i) green[i] = 100.0f + 35.0f * static_cast<float>(i / 16 % 16);
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  const testing::RefVolume ref = v.reference();
  // Zoomed so far into the narrow frames that the box covers all of them.
  const Camera away{std::nullopt, 0, 0, 1, {3.0f, 0}}, view{std::nullopt, 0.3f, 0.2f, 20.0f, {0, 0}};
  for (const int height : {80, 120, 200, 13}) {
    SCOPED_TRACE(height);
    ASSERT_TRUE(render_volume_frame(renderer, false, away, 24, height, full_quality));
    auto frame = render_volume_frame(renderer, false, view, 24, height, full_quality);
    ASSERT_TRUE(frame) << frame.error().message();
    const auto cpu = testing::RefCaster(ref, testing::reference_view(view), 24, height, false, true).render();
    EXPECT_LE(compare(frame->rgba, cpu, 1).worst, 1);
    std::size_t lit_rows = 0;
    for (int y = 0; y < height; ++y) lit_rows += cpu[(y * 24 + 12) * 4 + 1] > 0;
    EXPECT_EQ(lit_rows, static_cast<std::size_t>(height));
  }
}

TEST_P(RenderExactness, SpecialSamplesAndEdges) {
  VolumeRenderer renderer = this->renderer();
  TestVolume v = testing::blob_volume(16, 16, 16, {1, 1, 1}, false);
  // Channel 0 has no valid sample at all: it shows LUT entry 0, here the brightest of an inverted LUT.
  std::fill(v.samples[0]->begin(), v.samples[0]->end(), std::numeric_limits<float>::quiet_NaN());
  for (int i = 0; i < 256; ++i) v.luts[0][3 * i] = static_cast<std::uint8_t>(255 - i);
  // +inf in the middle of channel 1 is a valid maximum (entry 255).
  (*v.samples[1])[(8 * 16 + 8) * 16 + 8] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(upload_volume_texture(renderer, v.input()));
  const Camera small_view{std::nullopt, 0, 0, 0.5f, {0, 0}};
  auto frame = render_volume_frame(renderer, false, small_view, 40, 40, full_quality);
  ASSERT_TRUE(frame) << frame.error().message();
  const auto px = [&](int x, int y) {
    const std::uint8_t* p = frame->rgba.data() + (y * 40 + x) * 4;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{0, 0, 0, 255}));  // the ray misses the box
  EXPECT_EQ(px(20, 20)[0], 255);                            // NaN channel: inverted LUT entry 0
  EXPECT_EQ(px(20, 20)[1], 255);                            // the infinite sample
  const testing::RefVolume ref = v.reference();
  const auto cpu = testing::RefCaster(ref, testing::reference_view(small_view), 40, 40, false, true).render();
  EXPECT_LE(compare(frame->rgba, cpu, 1).worst, 1);

  // pan (0.5, 0) moves the content right by half the displayed width: 16 of 32 columns.
  TestVolume plain = testing::blob_volume(16, 16, 16, {1, 1, 1}, false);
  ASSERT_TRUE(upload_volume_texture(renderer, plain.input()));
  const Camera centred{std::nullopt, 0, 0, 2, {0, 0}}, panned{std::nullopt, 0, 0, 2, {0.5f, 0}};
  auto a = render_volume_frame(renderer, false, centred, 32, 32, full_quality);
  auto b = render_volume_frame(renderer, false, panned, 32, 32, full_quality);
  ASSERT_TRUE(a && b);
  const testing::RefVolume plain_ref = plain.reference();
  const auto shifted =
      testing::RefCaster(plain_ref, testing::reference_view(panned), 32, 32, false, true).render();
  EXPECT_LE(compare(b->rgba, shifted, 1).worst, 1);
  // Jitter follows the pixel, so shifted columns agree in sum rather than sample by sample.
  auto column = [](const Pixels& f, int x) {
    long sum = 0;
    for (int y = 0; y < 32; ++y)
      for (int k = 0; k < 3; ++k) sum += f.rgba[(y * 32 + x) * 4 + k];
    return sum;
  };
  for (int x = 0; x < 16; ++x) {
    EXPECT_NEAR(column(*a, x), column(*b, x + 16), 0.03 * column(*a, x) + 32) << x;
    if (x < 8) {
      EXPECT_EQ(column(*b, x), 0) << x;
    }
  }
  EXPECT_GT(column(*a, 8), 32 * 3 * 20);
}

INSTANTIATE_TEST_SUITE_P(Casters, RenderExactness, ::testing::Bool(), caster_name);

// --- No device ---

TEST(NativeRenderer, NoVulkanDriverIsAnErrorValue) {
  const char* saved = std::getenv("VK_ICD_FILENAMES");
  const std::string keep = saved ? saved : "";
  ::setenv("VK_ICD_FILENAMES", "/nonexistent/quellvista-no-driver.json", 1);
  auto renderer = create_native_renderer();
  if (saved)
    ::setenv("VK_ICD_FILENAMES", keep.c_str(), 1);
  else
    ::unsetenv("VK_ICD_FILENAMES");
  ASSERT_FALSE(renderer);
  EXPECT_EQ(renderer.error().kind(), RenderError::Kind::NoGpu);
  EXPECT_EQ(renderer.error().message(),
            "No native GPU available for 3D: no compatible Vulkan driver is installed");
}

}  // namespace
}  // namespace zuzora
