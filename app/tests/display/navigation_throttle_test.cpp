/*
 * Drives the read-ahead of neighbouring planes and the throttle in front of the renderer, mostly
 * on tiny stacks whose plane sources count, hold back or measure their loads. For the read-ahead,
 * a list of positions is built from the state and then read into the stack's cache, alone or
 * beside a render worker. For the throttle, a job passes only while it fits the pending request in
 * the shared state, so the tests set that request before they send jobs. In the timed tests an
 * engine worker calls the throttle, a mutex guards the list of rendered slices, and the engine is
 * joined before the counts are checked.
 */
#include "app/display/navigation_throttle.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/display/render_worker.hpp"
#include "app/tests/counting_plane.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

using testing::CountingPlane;

// The slots share one counter, so it counts the loads of the whole stack, whichever plane was
// read. Three channels, four slices and two frames make 24 lazy slots.
ij::core::SharedStack lazy_stack(std::uint64_t c, std::uint64_t z, std::uint64_t t,
                                 const std::shared_ptr<std::atomic<int>>& loads) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t i = 0; i < c * z * t; ++i)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<CountingPlane>(loads)));
  return *ij::core::Hyperstack::create(std::move(slots), {2, 2, c, z, t}, ij::core::PixelType::U8);
}

// The position is set only after the document is made, so the display ranges are read at the
// document's first position and not at z and t. Neither is checked here against the size of the
// stack.
ImageEntry entry_at(ij::core::SharedStack stack, std::uint64_t z, std::uint64_t t) {
  auto document = *ij::core::ImageDocument::from_stack(std::move(stack), std::nullopt);
  document.z = z;
  document.t = t;
  return ImageEntry::create(std::move(document), 1);
}

TEST(NeighbourPrefetch, NextAndPreviousSliceAndNextFrameOfEveryChannel) {
  const auto loads = std::make_shared<std::atomic<int>>(0);
  AppState state;
  state.documents.push_back(entry_at(lazy_stack(3, 4, 2, loads), 0, 1));  // slice 0 of the last frame
  const int loads_before = loads->load();  // the displays' ranges were read when the document was made
  // Slice 0 has no slice before it and frame 1 of 2 has none after it, so each of the three
  // channels adds just its next slice: three positions, not nine.
  auto job = neighbour_prefetch_job(state);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->positions, (std::vector<PlanePosition3>{{0, 1, 1}, {1, 1, 1}, {2, 1, 1}}));

  // From slice 2 of 4 in frame 0 of 2 all three neighbours exist: slices 3 and 1, and slice 2 of
  // frame 1. Vectors compare in order, so the list must run channel by channel.
  state.documents[0].document.z = 2;
  state.documents[0].document.t = 0;
  job = neighbour_prefetch_job(state);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->positions, (std::vector<PlanePosition3>{{0, 3, 0},
                                                         {0, 1, 0},
                                                         {0, 2, 1},
                                                         {1, 3, 0},
                                                         {1, 1, 0},
                                                         {1, 2, 1},
                                                         {2, 3, 0},
                                                         {2, 1, 0},
                                                         {2, 2, 1}}));
  EXPECT_EQ(loads->load(), loads_before) << "building the list reads nothing";
}

TEST(NeighbourPrefetch, NothingForOnePlaneARegionReaderOrNoImage) {
  AppState state;
  EXPECT_FALSE(neighbour_prefetch_job(state)) << "no image";
  state.documents.push_back(entry_at(lazy_stack(1, 1, 1, std::make_shared<std::atomic<int>>(0)), 0, 0));
  EXPECT_FALSE(neighbour_prefetch_job(state)) << "a single plane";
  state.documents[0] = ImageEntry::create(app::testing::synthetic_pyramid_document(64, 64, 1), 1);
  EXPECT_FALSE(neighbour_prefetch_job(state)) << "planes read by regions are shown from tiles";
}

TEST(NeighbourPrefetch, TheWorkerReadsTheListedPlanesIntoTheCache) {
  const auto loads = std::make_shared<std::atomic<int>>(0);
  auto state = std::make_shared<AppStateCell>();
  // Slice 1 of three is the one shown, so the list names slices 0 and 2.
  state->lock()->documents.push_back(entry_at(lazy_stack(1, 3, 1, loads), 1, 0));
  std::optional<PrefetchJob> posted;
  // The callback just keeps the job. The reads start later, when the test itself calls
  // prefetch_planes, so the loads can be counted around that call.
  queue_neighbour_prefetch(state, [&](PrefetchJob job) { posted = std::move(job); });
  ASSERT_TRUE(posted);
  // Copied out before the job is moved away, for the cache checks below.
  const auto stack = posted->stack;
  const int loads_before = loads->load();
  prefetch_planes(std::move(*posted));
  EXPECT_EQ(loads->load() - loads_before, 1) << "slice 0 was cached when its display range was read";
  EXPECT_TRUE(stack->resident_plane_at(0, 0, 0));
  EXPECT_TRUE(stack->resident_plane_at(0, 2, 0));
  EXPECT_FALSE(stack->resident_plane_at(0, 1, 0)) << "the shown plane is not prefetched";
}

// A plane source that notes the concurrency of the pool its load runs in.
class ConcurrencyPlane final : public ij::core::PlaneProvider {
 public:
  explicit ConcurrencyPlane(std::shared_ptr<std::atomic<int>> seen) : seen_(std::move(seen)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    // This is the limit of the arena the load runs in, not the number of threads busy at that
    // moment, so the result does not depend on timing.
    seen_->store(tbb::this_task_arena::max_concurrency());
    return ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4});
  }
  [[nodiscard]] std::string describe() const override { return "concurrency plane"; }

 private:
  // load() is const, so it reports through this shared atomic, which the test also holds and reads
  // after the source has gone into the stack.
  std::shared_ptr<std::atomic<int>> seen_;
};

// A read ahead leaves half the cores to the render of the plane on screen.
TEST(NeighbourPrefetch, TheReadsAheadTakeAtMostHalfThePool) {
  const auto seen = std::make_shared<std::atomic<int>>(0);
  std::vector<ij::core::PlaneSlot> slots;
  for (int i = 0; i < 2; ++i)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<ConcurrencyPlane>(seen)));
  const auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {2, 2, 1, 2, 1}, ij::core::PixelType::U8);
  // The stack is used without a document, so no display range is read first and the value seen
  // comes from this read.
  prefetch_planes(PrefetchJob{stack, {{0, 1, 0}}});
  EXPECT_TRUE(stack->resident_plane_at(0, 1, 0));
  // The 0 it started with would mean that no load ran.
  EXPECT_GE(seen->load(), 1);
  // Integer division: a default of 8 allows 4, but 1 would give 0, so the bound is raised to 1.
  EXPECT_LE(seen->load(), std::max(1, tbb::info::default_concurrency() / 2));
}

// A job of navigation request `id` for the active entry.
PlaneJob navigation_job(const AppState& state, std::uint64_t id, std::uint64_t z) {
  // The active entry is dereferenced, so the state must hold one. Channel and frame are fixed at
  // 0, and only the slice varies between jobs.
  PlaneJob job = build_plane_render_job(*state.active_entry(), {0, z, 0}, false, 1);
  job.navigation_request = id;
  return job;
}

// A plane source whose loads wait until the gate opens; counts the loads begun.
struct Gate {
  std::mutex mutex;
  // Signals both ways: a load tells the test that it has begun, and the test tells the loads that
  // the gate is open. Each side waits on its own condition under the mutex.
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
};

class GatedPlane final : public ij::core::PlaneProvider {
 public:
  explicit GatedPlane(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    std::unique_lock lock(gate_->mutex);
    // Counted and announced before the wait, so the test can see a load that is under way but
    // held. The wait gives up the mutex, so a second load could get in and be counted too.
    ++gate_->entered;
    gate_->changed.notify_all();
    gate_->changed.wait(lock, [&] { return gate_->open; });
    return ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, {5, 6, 7, 8});
  }
  [[nodiscard]] std::string describe() const override { return "gated plane"; }

 private:
  std::shared_ptr<Gate> gate_;
};

// The render worker asks for the plane the prefetch worker is half way through reading: it waits for that
// read and draws the plane from the cache, so the plane is read once, not twice side by side.
TEST(NeighbourPrefetch, TheRenderWorkerWaitsForThePlaneBeingPrefetched) {
  const auto gate = std::make_shared<Gate>();
  std::vector<ij::core::PlaneSlot> slots;
  // Slice 0 must not be gated: making the document reads it for the display range, on the test's
  // own thread, which would then wait for a gate that nobody opens.
  slots.push_back(
      ij::core::PlaneSlot::lazy(std::make_shared<CountingPlane>(std::make_shared<std::atomic<int>>(0))));
  slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<GatedPlane>(gate)));
  const auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {2, 2, 1, 2, 1}, ij::core::PixelType::U8);
  auto state = std::make_shared<AppStateCell>();
  state->lock()->documents.push_back(entry_at(stack, 0, 0));
  state->lock()->documents[0].document.z = 1;
  // Both the prefetch and the render worker get this same object; it is what they share about
  // reads in progress, besides the stack.
  const auto reads = std::make_shared<PrefetchReads>();

  std::thread prefetch([&] { prefetch_planes(PrefetchJob{stack, {{0, 1, 0}}}, reads.get()); });
  {
    std::unique_lock lock(gate->mutex);
    // Holds the test until the prefetch is inside its load, so the render worker surely starts
    // second.
    gate->changed.wait(lock, [&] { return gate->entered == 1; });
  }
  auto mailbox = std::make_shared<RenderMailbox>();
  PlaneRenderWorker worker({state, mailbox, [] { return true; }, {}}, reads);
  // The state's lock is a temporary that ends with this statement, so it is free again before the
  // render thread starts.
  PlaneJob job = build_plane_render_job(*state->lock()->active_entry(), {0, 1, 0}, false, 1);
  std::thread render([&] { worker(std::move(job)); });
  {
    // A second read would begin at once; without one the render worker is left a while to start it.
    std::unique_lock lock(gate->mutex);
    // Normally this runs out after 300 ms. A second load would end it early, and the count checked
    // after the joins would then be 2. The gate opens in both cases, so neither thread is left
    // waiting.
    gate->changed.wait_for(lock, 300ms, [&] { return gate->entered == 2; });
    gate->open = true;
  }
  gate->changed.notify_all();
  prefetch.join();
  render.join();
  EXPECT_EQ(gate->entered, 1);
  auto [plane, preview] = mailbox->take_both();
  ASSERT_TRUE(plane);
  EXPECT_FALSE(plane->error);
  ASSERT_TRUE(plane->image);
  EXPECT_EQ(plane->header.z, 1u);
}

// The request keeps what the entry shows at the time of the call, its snapshot, level, slice and
// background. A later move of the entry therefore makes the request stale.
PendingPlaneRequest pending_for(const ImageEntry& entry, std::uint64_t id, std::uint64_t z) {
  PendingPlaneRequest request;
  request.snapshot = snapshot_document(entry);
  request.request_id = id;
  request.level_index = entry.document.level;
  request.shown_z = entry.document.z;
  request.target_z = z;
  request.dark_background = entry.dark_background;
  return request;
}

TEST(NavigationThrottle, PassesOnOnlyTheJobOfThePendingRequestOfTheActiveEntry) {
  auto state = std::make_shared<AppStateCell>();
  {
    auto s = state->lock();
    s->documents.push_back(entry_at(lazy_stack(1, 5, 1, std::make_shared<std::atomic<int>>(0)), 0, 0));
    s->pending_plane_request = pending_for(s->documents[0], 7, 3);
  }
  std::vector<std::uint64_t> rendered;
  // Called directly and not through a spaced worker, so no spacing applies and each outcome can be
  // checked at once.
  const NavigationThrottle throttle(state, {[&](PlaneJob job) { rendered.push_back(job.z); }, {}});
  // The lock taken to build the job is released when the lambda returns, before the throttle runs.
  const auto job = [&](std::uint64_t id, std::uint64_t z) { return navigation_job(*state->lock(), id, z); };

  throttle(job(7, 3));
  EXPECT_EQ(rendered, std::vector<std::uint64_t>{3});
  throttle(job(6, 2));
  PlaneJob unnumbered = job(7, 4);
  // Id 7 would match the pending request, so the job is dropped for having no id, not for a wrong
  // one.
  unnumbered.navigation_request.reset();
  throttle(std::move(unnumbered));
  EXPECT_EQ(rendered.size(), 1u) << "a superseded request and a job without one are dropped";

  // The request was made with slice 0 shown. The very job that passed above is now dropped, though
  // its id still matches.
  state->lock()->documents[0].document.z = 1;  // the entry moved on: the request no longer matches
  throttle(job(7, 3));
  state->lock()->pending_plane_request.reset();
  throttle(job(7, 3));
  EXPECT_EQ(rendered.size(), 1u);
  EXPECT_FALSE(state->lock()->pending_plane_request) << "the throttle never creates or clears the request";
}

// A slider dragged through 41 slices within about 200 ms: at most one job per 50 ms goes on, never more
// than the elapsed time allows, and the last one is the newest slice.
TEST(NavigationThrottle, DispatchesAtMostOneJobEveryFiftyMillisecondsAndTheNewestLast) {
  auto state = std::make_shared<AppStateCell>();
  {
    auto s = state->lock();
    s->documents.push_back(entry_at(lazy_stack(1, 41, 1, std::make_shared<std::atomic<int>>(0)), 0, 0));
    s->pending_plane_request = pending_for(s->documents[0], 1, 0);
  }
  std::mutex mutex;
  std::vector<std::uint64_t> rendered;
  Engine engine;
  // Taken before the worker exists, so the elapsed time covers every dispatch and the bound
  // computed from it cannot come out too small.
  const auto start = std::chrono::steady_clock::now();
  {
    auto sender =
        engine.start_spaced_worker<PlaneJob>("navigation throttle", navigation_job_spacing,
                                             NavigationThrottle(state, {[&](PlaneJob job) {
                                                                          // The renderer callback runs on the worker's thread
                                                                          // while the test polls the same vector.
                                                                          std::scoped_lock lock(mutex);
                                                                          rendered.push_back(job.z);
                                                                        },
                                                                        {}}));
    for (std::uint64_t z = 0; z <= 40; ++z) {
      {
        auto s = state->lock();
        s->pending_plane_request->target_z = z;  // coalesced: the id stays
      }
      sender.post_if_open(navigation_job(*state->lock(), 1, z));
      // 41 sleeps of at least 5 ms make at least 205 ms, so the posts span several spacings and
      // not just one.
      std::this_thread::sleep_for(5ms);
    }
    // Polls while the sender is still alive, since the newest job may have to wait out its
    // spacing. If slice 40 never comes, the loop ends and the checks below fail instead of
    // hanging.
    for (int i = 0; i < 2000; ++i) {
      {
        std::scoped_lock lock(mutex);
        if (!rendered.empty() && rendered.back() == 40) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  engine.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::scoped_lock lock(mutex);
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(rendered.back(), 40u);
  // One job goes at once and one more for each full spacing: 230 ms at 50 ms gives 1 + 4 = 5. The
  // division drops the remainder.
  EXPECT_LE(rendered.size(), std::size_t(1 + elapsed / navigation_job_spacing));
  EXPECT_LT(rendered.size(), 41u) << "jobs waiting while the spacing ran were replaced";
}

// A hundred slider steps posted within 50 ms (a fast drag or a flick of the wheel) reach the renderer as at
// most two jobs: the first at once, then the newest once the spacing has run; the last one rendered is the
// last slice asked for.
TEST(NavigationThrottle, CollapsesAHundredStepsWithinFiftyMillisecondsIntoTwoRenders) {
  auto state = std::make_shared<AppStateCell>();
  {
    auto s = state->lock();
    // 101 slices, so that the last step, slice 100, exists.
    s->documents.push_back(entry_at(lazy_stack(1, 101, 1, std::make_shared<std::atomic<int>>(0)), 0, 0));
    s->pending_plane_request = pending_for(s->documents[0], 1, 0);
  }
  std::mutex mutex;
  std::vector<std::uint64_t> rendered;
  Engine engine;
  std::chrono::steady_clock::duration posting{};
  {
    auto sender =
        engine.start_spaced_worker<PlaneJob>("navigation throttle", navigation_job_spacing,
                                             NavigationThrottle(state, {[&](PlaneJob job) {
                                                                          std::scoped_lock lock(mutex);
                                                                          rendered.push_back(job.z);
                                                                        },
                                                                        {}}));
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t z = 1; z <= 100; ++z) {
      PlaneJob job;
      {
        // Target and job are made under one lock, so they agree, and the lock is released before
        // the post.
        auto s = state->lock();
        s->pending_plane_request->target_z = z;
        job = navigation_job(*s, 1, z);
      }
      sender.post_if_open(std::move(job));
    }
    // Measured before the polling, so the wait for the last render does not loosen the bound.
    posting = std::chrono::steady_clock::now() - start;
    for (int i = 0; i < 5000; ++i) {
      {
        std::scoped_lock lock(mutex);
        if (!rendered.empty() && rendered.back() == 100) break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  engine.join();
  std::scoped_lock lock(mutex);
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(rendered.back(), 100u);
  // On a machine so busy that posting took longer than the spacing, one more job per spacing may pass.
  EXPECT_LE(rendered.size(), std::size_t(2 + posting / navigation_job_spacing))
      << "posting took " << std::chrono::duration_cast<std::chrono::microseconds>(posting).count() << " us";
}

}  // namespace
}  // namespace app
