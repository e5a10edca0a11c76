/*
 * Runs movie export jobs over small synthetic stacks and checks what is left on disk, in the
 * progress counters and in the result slot. JobBench builds an application state with a single
 * tab, snapshots that tab and fills in a job which shares the state, so a test can change the
 * source, the cancel flag or the destination before the job starts. Most tests run the job on
 * their own thread through run(); the one about a waiting writer needs a second thread, because it
 * cancels midway. Finished movies are probed and decoded again to compare frames, size and rate.
 */
#include "app/movie/export_job.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/movie/mp4_writer.hpp"
#include "app/tests/commands/open_fixture.hpp"
#include "app/tests/movie/movie_peers.hpp"
#include "app/tests/movie/movie_scenes.hpp"
#include "app/tests/movie/movie_stacks.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// A state with one active tab over `stack`, and a job exporting its planes into `destination`.
struct JobBench {
  // Shares its state cell with job.context, so a change a test makes here after construction is
  // seen by the job.
  AppContext context;
  MovieExportJob job;

  JobBench(ij::core::SharedStack stack, fs::path destination, MovieRequest request) {
    context.state = std::make_shared<AppStateCell>();
    auto doc = testing::document_of(stack);
    {
      // The entry is added and snapshotted under one lock, which ends with this block, before a
      // job can run. The snapshot therefore carries the version the entry was created with, and a
      // later bump of that version makes the job stop.
      auto state = context.state->lock();
      state->documents.push_back(ImageEntry::create(doc, 1));
      state->active_index = 0;
      job.snapshot = std::make_shared<const DocumentSnapshot>(snapshot_document(state->documents[0]));
    }
    job.request = request;
    job.capture.stack = stack;
    job.capture.displays = doc.displays;
    // The middle of the plane: a 40 × 30 stack gives x = 20, y = 15.
    job.capture.x = stack->width() / 2;
    job.capture.y = stack->height() / 2;
    job.destination = std::move(destination);
    job.context = context;
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    job.progress = std::make_shared<MovieProgress>();
    job.result_slot = std::make_shared<MovieResultSlot>();
    // An arbitrary tag that comes back beside the result; run() checks that it is the same one.
    job.generation = 7;
  }
  // Runs the job to its end on the calling thread, then takes the result out of the slot. Taking
  // empties the slot, so the same bench can run again after its job was altered.
  MovieResult run() {
    movie_export_job(job);
    auto taken = job.result_slot->take();
    // EXPECT, since the ASSERT macros return without a value and so cannot be used here; the next
    // line turns a missing result into an error instead of reading an empty optional.
    EXPECT_TRUE(taken);
    if (!taken) return std::unexpected(std::string("no result"));
    EXPECT_EQ(taken->first, 7u);
    return std::move(taken->second);
  }
};

// Both ends count and start from 0: planes(1, 4, ...) asks for 4 frames, the second to the fifth
// slice, at 15 frames per second.
MovieRequest planes(std::uint64_t first, std::uint64_t last, std::uint32_t w, std::uint32_t h) {
  return MovieRequest{first, last, w, h, 15, 8'000'000, MovieAxis::XY, MovieMode::ThroughPlanes};
}

// Nothing but the named files remains in `folder`: no temporary folder is left behind.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // The directory iterator gives no particular order; sorting makes the comparison repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string content(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MovieExportJob, WritesTheMovieAndLeavesNoTemporaryFolder) {
  testing::TempFolder folder;
  const fs::path destination = folder.path / "planes.mp4";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the job starts.
  std::ofstream(destination) << "old movie";
  JobBench bench(testing::ramp_stack(40, 30, 5), destination, planes(1, 4, 80, 60));
  const MovieResult result = bench.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(entries(folder.path), std::vector<std::string>{"planes.mp4"});
  const std::string probe = testing::probe_movie(destination);
  EXPECT_NE(probe.find("codec_name=h264\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=80\nheight=60\npix_fmt=yuv420p\nr_frame_rate=15/1\n"), std::string::npos)
      << probe;
  EXPECT_NE(probe.find("nb_read_frames=4\n"), std::string::npos) << probe;
  {
    std::scoped_lock lock(bench.job.progress->mutex);
    EXPECT_EQ(bench.job.progress->done, 4u);
    EXPECT_EQ(bench.job.progress->total, 4u);
  }
  // The first frame is slice 1 enlarged twice: the decoded grey matches within the codec's error.
  const std::vector<std::uint8_t> rgb = testing::decode_rgb(destination);
  // Three bytes per pixel and four frames: 80 · 60 · 3 · 4 = 57,600 bytes.
  ASSERT_EQ(rgb.size(), 80u * 60 * 3 * 4);
  std::vector<std::uint8_t> expected(80 * 60 * 4);
  // Halving by integer division maps each 2 × 2 block to one source pixel: x = 10, y = 6 gives 5 +
  // 3 + 40 = 48. The largest value is 39 + 29 + 40 = 108, so nothing wraps. The fourth byte of
  // each pixel stays 0.
  for (std::uint32_t y = 0; y < 60; ++y)
    for (std::uint32_t x = 0; x < 80; ++x)
      for (int k = 0; k < 3; ++k) expected[(y * 80 + x) * 4 + k] = std::uint8_t(x / 2 + y / 2 + 40);
  EXPECT_GT(testing::psnr_rgb(rgb.data(), expected), 35.0);
}

TEST(MovieExportJob, ATurntableOfTheCapturedViewIsAMovieOfItsTurnFrames) {
  testing::TempFolder folder;
  const fs::path destination = folder.path / "turn.mp4";
  auto stack = testing::ramp_stack(8, 8, 4);
  // The range 0 to 5 counts turn frames here, not slices: the stack has only four.
  JobBench bench(stack, destination,
                 MovieRequest{0, 5, 32, 24, 30, 8'000'000, MovieAxis::XY, MovieMode::Turntable});
  bench.job.turntable_frames = 6;
  // The first run has no scene and must fail; the second uses the same bench with the scene added.
  // The folder check at the end thus covers what both runs left.
  MovieResult result = bench.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The captured 3D scene is unavailable");
  bench.job.scene = testing::captured_scene(testing::document_of(stack));
  result = bench.run();
  ASSERT_TRUE(result) << result.error();
  const std::string probe = testing::probe_movie(destination);
  EXPECT_NE(probe.find("width=32\nheight=24\npix_fmt=yuv420p\nr_frame_rate=30/1\n"), std::string::npos)
      << probe;
  EXPECT_NE(probe.find("nb_read_frames=6\n"), std::string::npos) << probe;
  EXPECT_EQ(entries(folder.path), std::vector<std::string>{"turn.mp4"});
}

TEST(MovieExportJob, ACancelledExportKeepsTheOldFileAndRemovesItsFolder) {
  testing::TempFolder folder;
  const fs::path destination = folder.path / "kept.mp4";
  std::ofstream(destination) << "old movie";
  JobBench bench(testing::ramp_stack(16, 16, 3), destination, planes(0, 2, 16, 16));
  bench.job.cancel->store(true);
  const MovieResult result = bench.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Movie export cancelled");
  EXPECT_EQ(content(destination), "old movie");
  EXPECT_EQ(entries(folder.path), std::vector<std::string>{"kept.mp4"});
}

// The encoder is held, so the third frame finds the writer's queue full and waits; a cancel then ends
// that wait within its poll, the partial movie is dropped and the private folder removed.
TEST(MovieExportJob, ACancelEndsTheWaitForAWriterThatIsNotReady) {
  testing::TempFolder folder;
  const fs::path destination = folder.path / "held.mp4";
  JobBench bench(testing::ramp_stack(64, 48, 6), destination, planes(0, 5, 64, 48));
  // Lets the encoders go however the test ends, also when an ASSERT returns early. Until then they
  // stay held, so the job below has to finish by the cancel alone.
  struct Release {
    ~Release() { hold_mp4_encoders(false); }
  } release;
  hold_mp4_encoders(true);
  std::thread job([&bench] { movie_export_job(bench.job); });
  bool waiting = false;
  // Polls for at least 20 s before giving up, and stops as soon as one append is waiting.
  for (int i = 0; i < 20'000 && !waiting; ++i) {
    waiting = mp4_appends_waiting() == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Not an ASSERT: returning before the join would destroy a running std::thread, which terminates
  // the program.
  EXPECT_TRUE(waiting) << "the third frame should wait for the held encoder";
  {
    // Nothing is published while the encoder is held.
    std::scoped_lock lock(bench.job.progress->mutex);
    // Frames count as done once the writer accepts them, not once they are encoded: two are
    // queued, the third waits.
    EXPECT_EQ(bench.job.progress->done, 2u);
  }
  EXPECT_FALSE(fs::exists(destination));
  const auto cancelled_at = std::chrono::steady_clock::now();
  bench.job.cancel->store(true);
  job.join();
  // Without the cancel the wait lasts about 120 s; with it, one 2 ms poll plus the clean-up.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(30));
  EXPECT_EQ(mp4_appends_waiting(), 0u);
  auto taken = bench.job.result_slot->take();
  ASSERT_TRUE(taken);
  ASSERT_FALSE(taken->second);
  EXPECT_EQ(taken->second.error(), "Movie export cancelled");
  {
    std::scoped_lock lock(bench.job.progress->mutex);
    EXPECT_EQ(bench.job.progress->done, 2u) << "the waiting frame was never accepted";
  }
  EXPECT_TRUE(entries(folder.path).empty());
}

TEST(MovieExportJob, AChangedSourceOrAMissingFolderFailsWithoutTouchingTheDestination) {
  testing::TempFolder folder;
  const fs::path destination = folder.path / "changed.mp4";
  JobBench bench(testing::ramp_stack(16, 16, 3), destination, planes(0, 2, 16, 16));
  // The snapshot was taken in the constructor, so the live entry is now one version ahead of it.
  // The lock lasts only for this statement and is free again when the job runs.
  bench.context.state->lock()->documents[0].version += 1;
  MovieResult result = bench.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Movie export stopped because the source changed");
  EXPECT_TRUE(entries(folder.path).empty());

  // Back to the snapshot's version, so that the failures below come from the destination and not
  // from the source check.
  bench.context.state->lock()->documents[0].version -= 1;
  // A folder nobody may create entries in, not even the superuser.
  bench.job.destination = "/proc/qv-movie-test.mp4";
  result = bench.run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Cannot create movie beside selected destination: "))
      << result.error();

  bench.job.destination = folder.path / "missing" / "x.mp4";
  result = bench.run();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
  EXPECT_TRUE(entries(folder.path).empty());
}

TEST(MovieExportJob, AFailureAfterTheFolderExistsStillRemovesIt) {
  // The 16-bit tab whose region read answers 8-bit planes fails on the first frame.
  testing::TempFolder folder;
  JobBench bench(testing::eight_bit_region_stack(8, 8), folder.path / "x.mp4", planes(0, 0, 8, 8));
  const MovieResult result = bench.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "plane 0 is 8×8 8-bit, expected 8×8 16-bit (all planes in a stack must match)");
  EXPECT_TRUE(entries(folder.path).empty());
}

TEST(MovieExportJob, TemporaryNamesResultsAndPublishTexts) {
  // The dot is escaped and the whole name has to match: a hidden folder name ending in exactly six
  // letters or digits.
  const std::regex name("\\.quellvista-movie-[A-Za-z0-9]{6}");
  EXPECT_TRUE(std::regex_match(movie_temp_folder_name(), name));
  EXPECT_NE(movie_temp_folder_name(), movie_temp_folder_name());
  EXPECT_EQ(movie_publish_error(std::nullopt), std::nullopt);
  EXPECT_EQ(movie_publish_error(std::make_error_code(std::errc::permission_denied)),
            "Cannot publish completed movie: Permission denied");
  MovieResultSlot slot;
  // The slot keeps a single result: the second store replaces the first, a take returns generation
  // 2, and another take finds nothing. The empty braces stand for a success.
  slot.store(1, std::unexpected(std::string("older")));
  slot.store(2, {});
  auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, 2u);
  EXPECT_TRUE(taken->second);
  EXPECT_FALSE(slot.take());
}

}  // namespace
}  // namespace app
