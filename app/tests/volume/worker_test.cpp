#include "app/volume/worker.hpp"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/tests/volume/volume_fixture.hpp"

namespace app {
namespace {

// The worker on the CPU Vulkan device, served entry by entry on the test's thread; results are collected
// instead of being posted.
class RenderWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    zuzora::testing::limit_cpu_device_threads();
    generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    gpu_ = std::make_shared<SharedGpuSlot>();
  }
  VolumeRenderWorker make(VolumeRendererFactory factory = {}) {
    return VolumeRenderWorker(
        generation_, gpu_,
        [this](VolumeRenderResult result) {
          results_.push_back(std::move(result));
          return true;
        },
        false, std::move(factory));
  }
  VolumeJob job_for(ij::core::ImageDocument document, std::uint64_t width = 48, std::uint64_t height = 40) {
    VolumeJob job;
    job.params.displays = document.displays;
    job.params.calibration = document.calibration;
    job.params.stack = document.stack.get();
    job.params.t = document.t;
    job.params.c = document.c;
    job.params.composite = document.composite;
    job.params.width = width;
    job.params.height = height;
    job.params.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    job.document = std::move(document);
    job.generation = generation_->load();
    job.epoch = 1;
    job.request = 1;
    return job;
  }
  static const QImage& image_of(const VolumeRenderResult& result) { return std::get<QImage>(result.frame); }
  static std::string error_of(const VolumeRenderResult& result) {
    const auto* error = std::get_if<VolumeFrameError>(&result.frame);
    return error ? error->text : std::string("(a frame)");
  }
  std::vector<VolumeRenderResult> take() { return std::exchange(results_, {}); }

  SharedCounter generation_;
  std::shared_ptr<SharedGpuSlot> gpu_;
  std::vector<VolumeRenderResult> results_;
};

// The first request samples, builds the renderer and uploads; a second one with only the camera changed
// re-uploads nothing and shows the frame of the CPU reference at the new camera; changing one LUT window
// restyles the uploaded channel without resampling or uploading.
TEST_F(RenderWorker, CameraOnlyReusesTheUploadAndDisplayOnlyRestyles) {
  VolumeRenderWorker worker = make();
  VolumeJob job = job_for(testing::blob_document(24, 20, 16));
  worker.run(job);
  auto first = take();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<QImage>(first[0].frame)) << error_of(first[0]);
  EXPECT_EQ(first[0].text, "MIP · 3D preview · Level 0 · 24×20×16");
  EXPECT_EQ(worker.counts().samplings, 1u);
  EXPECT_EQ(worker.counts().uploads, 1u);
  EXPECT_EQ(worker.counts().renderer_builds, 1u);

  job.params.orientation = {0.0f, 0.38268343f, 0.0f, 0.92387953f};
  job.params.zoom = 1.3f;
  worker.run(job);
  auto turned = take();
  ASSERT_EQ(turned.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<QImage>(turned[0].frame)) << error_of(turned[0]);
  EXPECT_EQ(worker.counts().samplings, 1u) << "no resampling";
  EXPECT_EQ(worker.counts().uploads, 1u) << "no upload";
  EXPECT_EQ(worker.renderer_uploads(), 1u);
  EXPECT_EQ(worker.counts().restyles, 0u);
  zuzora::Camera camera;
  camera.orientation = job.params.orientation;
  camera.zoom = 1.3f;
  const QImage& image = image_of(turned[0]);
  ASSERT_EQ(image.width(), 48);
  ASSERT_EQ(image.height(), 40);
  const auto reference = testing::reference_mip(24, 20, 16, camera, 48, 40, true);
  EXPECT_LE(testing::worst_difference(image.constBits(), reference), 1);

  job.params.displays[0].max = 2000;
  job.document.displays[0].max = 2000;
  worker.run(job);
  auto restyled = take();
  ASSERT_EQ(restyled.size(), 1u);
  EXPECT_EQ(worker.counts().samplings, 1u);
  EXPECT_EQ(worker.counts().uploads, 1u);
  EXPECT_EQ(worker.counts().restyles, 1u);
  EXPECT_NE(image_of(restyled[0]), image) << "a narrower window brightens the frame";
}

// A request whose epoch the scene has left while it was prepared (the canvas changed size, say) is sampled
// and uploaded for the request behind it, but neither cast nor handed over; that request then only casts.
TEST_F(RenderWorker, RequestOfAnEpochLeftIsPreparedButNotCast) {
  VolumeRenderWorker worker = make();
  std::uint64_t current_epoch = 2;
  std::vector<std::uint64_t> asked;
  worker.set_epoch_current([&](std::uint64_t epoch) {
    asked.push_back(epoch);
    return epoch == current_epoch;
  });
  VolumeJob job = job_for(testing::blob_document(24, 20, 16));
  worker.run(job);
  EXPECT_TRUE(take().empty()) << "a frame of epoch 1 could never be shown";
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(worker.counts().samplings, 1u);
  EXPECT_EQ(worker.counts().uploads, 1u);
  EXPECT_EQ(worker.counts().results, 0u);

  VolumeJob wider = job_for(testing::blob_document(24, 20, 16), 64, 40);
  wider.document = job.document;
  wider.params.stack = job.params.stack;
  wider.epoch = 2;
  wider.request = 2;
  worker.run(wider);
  auto shown = take();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<QImage>(shown[0].frame)) << error_of(shown[0]);
  EXPECT_EQ(image_of(shown[0]).width(), 64);
  EXPECT_EQ(shown[0].epoch, 2u);
  EXPECT_EQ(worker.counts().samplings, 1u) << "the samples of the first request serve the second";
  EXPECT_EQ(worker.counts().uploads, 1u);
}

// A three-level pyramid whose level 0 fits shows level 2 first, then level 0, both for the same request;
// asked again, the cached finest level skips the coarse pass.
TEST_F(RenderWorker, CoarseLevelFirstThenFineUntilCached) {
  VolumeRenderWorker worker = make();
  VolumeJob job = job_for(testing::pyramid_document(
      {testing::blob_stack(32, 32, 16), testing::blob_stack(16, 16, 8), testing::blob_stack(8, 8, 4)}));
  job.params.auto_level = true;
  job.request = 7;
  worker.run(job);
  auto results = take();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, "MIP · 3D preview · Level 2 · 8×8×4");
  EXPECT_EQ(results[1].text, "MIP · 3D preview · Level 0 · 32×32×16");
  EXPECT_EQ(results[0].request, 7u);
  EXPECT_EQ(results[1].request, 7u);
  EXPECT_EQ(worker.counts().samplings, 2u);

  job.params.yaw = 0.5f;
  worker.run(job);
  results = take();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].level, 0u);
  EXPECT_EQ(worker.counts().samplings, 2u);
}

TEST_F(RenderWorker, StaleRequestsAndResets) {
  VolumeRenderWorker worker = make();
  VolumeJob job = job_for(testing::blob_document(16, 16, 8));
  generation_->store(1);  // the scene moved on before the worker took the job
  worker.run(job);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(worker.counts().samplings, 0u);

  job.generation = 1;
  worker.run(job);
  ASSERT_EQ(take().size(), 1u);
  worker.run(std::nullopt);  // a reset drops the samples and the upload
  worker.run(job);
  ASSERT_EQ(take().size(), 1u);
  EXPECT_EQ(worker.counts().samplings, 2u);
  EXPECT_EQ(worker.counts().uploads, 2u);
  EXPECT_EQ(worker.counts().renderer_builds, 1u) << "the renderer stays across resets";
}

// No active channel: an opaque black frame of the output size, on which nothing was sampled.
TEST_F(RenderWorker, NoActiveChannelGivesABlackFrame) {
  VolumeRenderWorker worker = make();
  ij::core::ImageDocument document = testing::blob_document(8, 8, 4, 2);
  for (auto& d : document.displays) d.active = false;
  worker.run(job_for(std::move(document), 40, 33));
  auto results = take();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, "MIP · 3D preview · Level 0 · 0×0×0");
  const QImage& image = image_of(results[0]);
  ASSERT_EQ(image.size(), QSize(40, 33));
  EXPECT_EQ(image.pixel(0, 0), qRgba(0, 0, 0, 255));
  EXPECT_EQ(image.pixel(39, 32), qRgba(0, 0, 0, 255));
  EXPECT_EQ(worker.counts().samplings, 0u);
}

// A drag posts camera requests far faster than frames are made. While the worker is busy with a frame
// (held here until the requests are posted), 50 newer cameras arrive: the worker then renders only the
// newest, so the drag shows one stale frame at most and ends on the camera the pointer reached. (Frames at
// full quality, so that the last one can be checked exactly against the reference.)
TEST_F(RenderWorker, CameraRequestsDuringASlowFrameEndOnTheNewest) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VolumeRenderResult> results;
  bool release = false;
  Engine engine;
  VolumeRenderWorker worker(
      generation_, gpu_,
      [&](VolumeRenderResult result) {
        std::unique_lock lock(mutex);
        results.push_back(std::move(result));
        changed.notify_all();
        // The first frame is slow: it ends only after the drag has moved on.
        if (results.size() == 1) changed.wait(lock, [&] { return release; });
        return true;
      },
      false);
  const VolumeJob base = job_for(testing::blob_document(24, 20, 16), 48, 40);
  const auto camera_job = [&](std::uint64_t request) {
    VolumeJob job = base;
    const float angle = 0.02f * static_cast<float>(request);
    job.params.orientation = {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)};
    job.request = request;
    return job;
  };
  constexpr std::uint64_t newest = 51;
  const auto hang_guard = std::chrono::minutes(2);
  {
    auto sender = start_volume_render_worker(engine, std::move(worker));
    sender.post(camera_job(1));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, hang_guard, [&] { return !results.empty(); }));
    }
    for (std::uint64_t request = 2; request <= newest; ++request) sender.post(camera_job(request));
    {
      std::unique_lock lock(mutex);
      release = true;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(lock, hang_guard, [&] { return results.back().request == newest; }));
    }
  }
  engine.join();  // the slot is closed: nothing else can arrive
  ASSERT_EQ(results.size(), 2u) << "the slow frame and the newest camera, none between";
  EXPECT_EQ(results[0].request, 1u);
  EXPECT_EQ(results[1].request, newest);
  ASSERT_TRUE(std::holds_alternative<QImage>(results[1].frame)) << error_of(results[1]);
  zuzora::Camera camera;
  camera.orientation = camera_job(newest).params.orientation;
  const QImage& image = image_of(results[1]);
  EXPECT_LE(
      testing::worst_difference(image.constBits(), testing::reference_mip(24, 20, 16, camera, 48, 40, true)),
      1)
      << "the frame shows the newest camera";
  zuzora::Camera first;
  first.orientation = camera_job(1).params.orientation;
  EXPECT_GT(
      testing::worst_difference(image.constBits(), testing::reference_mip(24, 20, 16, first, 48, 40, true)),
      1)
      << "and differs from the first one";
}

// Every failure becomes an error frame with its text; the next request tries again.
TEST_F(RenderWorker, FailuresBecomeErrorFrames) {
  int builds = 0;
  VolumeRenderWorker failing = make([&](std::uint64_t) -> std::expected<zuzora::VolumeRenderer, std::string> {
    if (++builds == 2) throw std::runtime_error("driver crashed");
    return std::unexpected(std::string("No GPU available for 3D rendering"));
  });
  const VolumeJob job = job_for(testing::blob_document(8, 8, 4));
  failing.run(job);
  failing.run(job);
  failing.run(job);
  auto results = take();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(error_of(results[0]), "No GPU available for 3D rendering");
  EXPECT_EQ(error_of(results[1]), "3D renderer initialization failed");
  EXPECT_EQ(error_of(results[2]), "No GPU available for 3D rendering");

  // The job expects device 5; the UI toolkit has lent device 6 since.
  VolumeRenderWorker shared = make();
  gpu_->token = 6;
  VolumeJob lent = job;
  lent.params.device_token = 5;
  shared.run(lent);
  results = take();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(error_of(results[0]), "Cancelled");

  // Planes that cannot be read: the sampling's text.
  VolumeRenderWorker unreadable = make();
  unreadable.run(job_for(*ij::core::ImageDocument::create(testing::unread_stack(8, 8, 4), std::nullopt,
                                                          testing::gray_displays(1))));
  results = take();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(error_of(results[0]).find("plane not readable in this test"), std::string::npos)
      << error_of(results[0]);
}

}  // namespace
}  // namespace app
