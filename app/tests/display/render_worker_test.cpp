/*
 * Checks how render results get from a job to the UI side. A job is built from the document under
 * the state lock, a worker is called with it directly, and its results land in a mailbox whose
 * poster plays the part of the UI wake-up; WorkerFixture holds these shared parts and can record
 * what is published. The tests look at which results survive a burst, when work stops because the
 * document closed or the view changed, and how often planes are read. The histogram worker hands
 * its outcome to a callback instead of the mailbox.
 */
#include "app/display/render_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/display/histogram_worker.hpp"
#include "app/display/pipeline.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using app::testing::synthetic_pyramid_document;

// Fills in just what the mailbox tests need: generation and sequence decide which result is newer,
// and the preview flag selects the slot.
RenderResult result(std::uint64_t generation, std::uint64_t sequence, bool preview = false) {
  RenderResult r;
  r.header.generation = generation;
  r.header.preview_layer = preview;
  r.sequence = sequence;
  return r;
}

TEST(RenderMailbox, BurstKeepsTheNewestAndPostsOneWakeUp) {
  RenderMailbox mailbox;
  int posts = 0;
  // The comma expression counts the call and then returns true, which tells the mailbox that the
  // wake-up was posted.
  const RenderMailbox::WakePoster post = [&] { return ++posts, true; };
  for (std::uint64_t s = 1; s <= 3; ++s) mailbox.publish(result(4, s), post);
  mailbox.publish(result(4, 4), post);
  mailbox.publish(result(4, 4), post);  // same generation and sequence: dropped
  mailbox.publish(result(3, 9), post);  // older generation: dropped
  // Generation 2 is older than the waiting plane's 4 but is kept, because previews have a slot of
  // their own and are not compared with planes. It needs no second wake-up, since one take_both
  // fetches both slots.
  mailbox.publish(result(2, 1, true), post);
  EXPECT_EQ(posts, 1);
  auto [plane, preview] = mailbox.take_both();
  ASSERT_TRUE(plane && preview);
  EXPECT_EQ(plane->sequence, 4u);
  EXPECT_EQ(preview->header.generation, 2u);
  EXPECT_FALSE(mailbox.take_both().first);
  mailbox.publish(result(5, 0), post);  // after the drain a new burst posts again
  EXPECT_EQ(posts, 2);
}

TEST(RenderMailbox, FailedPostEmptiesBothSlots) {
  RenderMailbox mailbox;
  mailbox.publish(result(1, 0), [] { return false; });
  auto [plane, preview] = mailbox.take_both();
  EXPECT_FALSE(plane);
  EXPECT_FALSE(preview);
  int posts = 0;
  // The failed post must not leave the mailbox believing that a wake-up is still on its way, or
  // this publish would post nothing and the UI would never drain it.
  mailbox.publish(result(2, 0), [&] { return ++posts, true; });
  EXPECT_EQ(posts, 1);
}

// State, mailbox and token are shared with the workers and jobs. The posters capture the fixture's
// address, so it has to stay in place and outlive its workers; the tests declare it before them
// for that reason.
struct WorkerFixture {
  SharedAppState state = std::make_shared<AppStateCell>();
  std::shared_ptr<RenderMailbox> mailbox = std::make_shared<RenderMailbox>();
  int posts = 0;
  std::vector<RenderResult> seen;  // every result as published, in order
  SharedCounter token = std::make_shared<std::atomic<std::uint64_t>>(0);

  explicit WorkerFixture(ij::core::ImageDocument document) {
    auto guard = state->lock();
    guard->documents.push_back(ImageEntry::create(std::move(document), 1));
  }
  // Counts wake-ups and leaves the results in the mailbox.
  RenderPublisher publisher() {
    return {state, mailbox, [this] { return ++posts, true; }, {}};
  }
  // A worker whose every result is also recorded, as a UI loop that drains at once would see them.
  PlaneRenderWorker recording_worker() {
    return PlaneRenderWorker({state,
                              mailbox,
                              [this] {
                                ++posts;
                                // Draining inside the poster empties the slots after each publish,
                                // so a partial result is recorded before the next one can replace
                                // it, and the next publish posts again.
                                auto [a, b] = mailbox->take_both();
                                if (a) seen.push_back(std::move(*a));
                                if (b) seen.push_back(std::move(*b));
                                return true;
                              },
                              {}});
  }
  PlaneJob view_job(std::uint8_t quality, ViewGeometry view) {
    // The guard ends with the function, so the state is unlocked again before the worker runs and
    // looks at it.
    auto guard = state->lock();
    const auto& entry = guard->documents.front();
    return build_view_render_job(entry, {0, 0, 0}, view, quality, false, 1, token);
  }
};

ViewGeometry wide_view() {
  ViewGeometry v;
  v.canvas_width = 1600;
  v.canvas_height = 1200;
  return v;
}

TEST(PlaneRenderWorker, ClosedDocumentProducesNothing) {
  WorkerFixture f(synthetic_pyramid_document(600, 400, 1));
  PlaneJob job = f.view_job(render_quality::settled, wide_view());
  // The job was built while the document existed, so the worker has to find out for itself that
  // the document is gone. The temporary guard releases the lock at the end of this statement.
  f.state->lock()->documents.clear();
  PlaneRenderWorker worker(f.publisher());
  worker(std::move(job));
  EXPECT_EQ(f.posts, 0);
}

TEST(PlaneRenderWorker, ViewportPartialsThenFinal) {
  WorkerFixture f(synthetic_pyramid_document(3000, 2000, 1));
  PlaneRenderWorker worker = f.recording_worker();
  worker(f.view_job(render_quality::settled, wide_view()));  // 1632 × 1232 px of 3000 × 2000: 4 × 3 tiles
  // At least two partials and the final result. The exact number is left open.
  ASSERT_GE(f.seen.size(), 3u);
  // Writing i + 1 < size leaves out the last result, the final one, which is checked separately
  // below.
  for (std::size_t i = 0; i + 1 < f.seen.size(); ++i) {
    EXPECT_FALSE(f.seen[i].final);
    EXPECT_EQ(f.seen[i].sequence, i + 1);
    EXPECT_EQ(f.seen[i].image->pixels, f.seen.back().image->pixels);  // the same image, still being filled
  }
  EXPECT_TRUE(f.seen.back().final);
  EXPECT_EQ(f.seen.back().header.level, 0u);
  EXPECT_FALSE(f.seen.back().error);
  EXPECT_EQ(f.seen.back().placement.width, 1632.0f);  // the canvas and 32 px beyond its right edge

  // Quality 4 draws only cached tiles and its result is not final; playback posts no partials.
  f.seen.clear();
  // The same view was just drawn, so its tiles can come from the cache; even so the result is not
  // marked final.
  worker(f.view_job(render_quality::cached_tiles, wide_view()));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_FALSE(f.seen[0].final);
  f.seen.clear();
  ViewGeometry moved = wide_view();
  // The pan brings in columns that the first job did not draw, so playback has new tiles to fetch
  // and still publishes a single result.
  moved.pan_x = -1300;
  worker(f.view_job(render_quality::playback, moved));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_TRUE(f.seen[0].final);
}

TEST(PlaneRenderWorker, RaisedViewTokenStopsBetweenTiles) {
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  WorkerFixture f(synthetic_pyramid_document(3000, 2000, 1, 1, reads));
  PlaneRenderWorker worker({f.state,
                            f.mailbox,
                            [&] {
                              // The job holds the same counter, so raising it here, inside the
                              // first publish, makes the job outdated while its worker is still
                              // running.
                              f.token->fetch_add(1);  // the user zooms while the first partial is shown
                              ++f.posts;
                              // Emptying the mailbox matters: a further publish would then post
                              // again and appear as a second entry in seen.
                              f.seen.push_back(*f.mailbox->take_both().first);
                              return true;
                            },
                            {}});
  worker(f.view_job(render_quality::settled, wide_view()));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_FALSE(f.seen[0].final);
  // One read of the twelve tiles this view covers shows that the token is looked at before the
  // next tile is loaded.
  EXPECT_EQ(reads->load(), 1u);
}

TEST(PlaneRenderWorker, ReducedStackIsBuiltOncePerPosition) {
  auto document = synthetic_pyramid_document(200, 100, 1, 2);
  // Channel 1 gets a table of its own and becomes the current channel with composite off, so a
  // copy made with the wrong channel's table would show in green and blue.
  document.displays[1].lut = *ij::core::Lut::by_name("Red");
  document.composite = false;
  document.c = 1;
  // An in-memory copy: whole-plane jobs render planes that do not read regions.
  std::vector<ij::core::SharedPlane> planes;
  for (std::uint64_t ch = 0; ch < 2; ++ch) planes.push_back(*document.stack->plane_at(ch));
  document.stack = *ij::core::Hyperstack::from_channel_planes(std::move(planes));
  WorkerFixture f(std::move(document));
  PlaneRenderWorker worker = f.recording_worker();
  const auto job = [&] {
    auto guard = f.state->lock();
    PlaneJob j = build_plane_render_job(guard->documents.front(), {1, 0, 0}, false, 1);
    // A quarter of 200 × 100 in both directions. The second job asks for the same size and
    // position, so it can use the copy built for the first.
    j.reduced_size = std::pair<std::uint64_t, std::uint64_t>{50, 25};
    return j;
  };
  worker(job());
  worker(job());
  EXPECT_EQ(worker.reduced_builds(), 1u);
  ASSERT_EQ(f.seen.size(), 2u);
  const RgbaImage& image = *f.seen[1].image;
  EXPECT_EQ(image.width, 50u);
  EXPECT_EQ(image.height, 25u);
  // Only channel 1's Red table was used: green and blue stay 0.
  EXPECT_EQ(image.pixels[1], 0);
  EXPECT_EQ(image.pixels[2], 0);
  // Four bytes a pixel: index 40 is the red byte of pixel 10 in the first row.
  EXPECT_GT(image.pixels[4 * 10], 0);
}

// The reduced copy of a composite reads the planes of its active channels only; a channel made active
// later is read then, the others come from the cache.
TEST(PlaneRenderWorker, ReducedCompositeReadsOnlyTheActiveChannels) {
  // Records which channels were loaded. The mutex allows loads from several threads, and taken()
  // sorts because their order is not fixed; it also empties the list, so a later call reports just
  // the loads since the previous one.
  struct Loads {
    std::mutex mutex;
    std::vector<std::uint64_t> channels;
    std::vector<std::uint64_t> taken() {
      std::scoped_lock lock(mutex);
      auto list = std::exchange(channels, {});
      std::sort(list.begin(), list.end());
      return list;
    }
  };
  // Channel c of a 40 × 20 8-bit stack: every pixel 20·c.
  class ChannelPlane final : public ij::core::PlaneProvider {
   public:
    ChannelPlane(std::uint64_t c, std::shared_ptr<Loads> loads) : c_(c), loads_(std::move(loads)) {}
    std::expected<ij::core::SharedPlane, std::string> load() const override {
      {
        // Held for the record alone, not while the plane is built.
        std::scoped_lock lock(loads_->mutex);
        loads_->channels.push_back(c_);
      }
      // The highest channel is 9, giving 180, so the value fits in a byte.
      return ij::core::testing::shared_plane_of<std::uint8_t>(
          40, 20, std::vector<std::uint8_t>(800, std::uint8_t(20 * c_)));
    }
    std::string describe() const override { return "channel plane"; }

   private:
    std::uint64_t c_;
    std::shared_ptr<Loads> loads_;
  };
  constexpr std::uint64_t channels = 10;
  const auto loads = std::make_shared<Loads>();
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t c = 0; c < channels; ++c)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<ChannelPlane>(c, loads)));
  auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {40, 20, channels, 1, 1}, ij::core::PixelType::U8);
  // All ten channels start inactive; the next line switches on 1, 4 and 7.
  std::vector<ij::core::ChannelDisplay> displays(channels, {ij::core::Lut::grays(), 0.0, 255.0, false});
  for (const std::uint64_t c : {1, 4, 7}) displays[c].active = true;
  auto document = *ij::core::ImageDocument::create(std::move(stack), std::nullopt, std::move(displays));
  document.composite = true;
  document.c = 4;
  WorkerFixture f(std::move(document));
  PlaneRenderWorker worker = f.recording_worker();
  const auto job = [&] {
    auto guard = f.state->lock();
    PlaneJob j = build_plane_render_job(guard->documents.front(), {4, 0, 0}, false, 1);
    j.reduced_size = std::pair<std::uint64_t, std::uint64_t>{20, 10};
    return j;
  };
  worker(job());
  EXPECT_EQ(loads->taken(), (std::vector<std::uint64_t>{1, 4, 7}));
  ASSERT_EQ(f.seen.size(), 1u);
  ASSERT_TRUE(f.seen[0].image);
  EXPECT_EQ(f.seen[0].image->width, 20u);
  // 20 + 80 + 140 = 240 stays below 255, so a missing or an extra channel would change the value.
  EXPECT_EQ(f.seen[0].image->pixels[0], 20 + 80 + 140) << "the three active channels added";

  // Changed in the document rather than in a job, because job() reads the displays anew when it
  // builds the next one.
  f.state->lock()->documents.front().document.displays[2].active = true;
  worker(job());
  EXPECT_EQ(loads->taken(), (std::vector<std::uint64_t>{2}));
  // The new set of active channels needs a second reduced build, although three of its four planes
  // were not loaded again.
  EXPECT_EQ(worker.reduced_builds(), 2u);
  ASSERT_EQ(f.seen.size(), 2u);
  // Channel 2 adds 40: 240 + 40 = 280, cut off at 255.
  EXPECT_EQ(f.seen[1].image->pixels[0], 255) << "four channels saturate";
}

TEST(PlaneRenderWorker, FullResolutionHistogramOrItsError) {
  auto document = synthetic_pyramid_document(200, 100, 2);
  // Level 1 is the half-size level, 100 pixels wide, so the picture comes from it while the
  // histogram has to come from level 0.
  document.level = 1;
  WorkerFixture f(std::move(document));
  PlaneRenderWorker worker = f.recording_worker();
  PlaneJob job = [&] {
    auto guard = f.state->lock();
    return build_plane_render_job(guard->documents.front(), {0, 0, 0}, true, 1);
  }();
  // The render step is told not to measure, since it would count the reduced pixels. The
  // full-resolution stack travels with the job instead.
  EXPECT_FALSE(job.render.want_histogram);
  ASSERT_TRUE(job.full_resolution_stack);
  // Copied before the job is moved into the worker, so that the failing run differs in its
  // full-resolution stack alone.
  PlaneJob failing = job;
  worker(std::move(job));
  ASSERT_EQ(f.seen.size(), 1u);
  ASSERT_TRUE(f.seen[0].histogram);
  EXPECT_EQ(f.seen[0].image->width, 100u);

  class Broken final : public ij::core::PlaneProvider {
   public:
    std::expected<ij::core::SharedPlane, std::string> load() const override {
      return std::unexpected(std::string("gone"));
    }
    std::string describe() const override { return "level 0"; }
  };
  std::vector<ij::core::PlaneSlot> slots{ij::core::PlaneSlot::lazy(std::make_shared<Broken>())};
  // Size and pixel type are given as 200 × 100 and U16, so creating the stack succeeds and the
  // failure comes later, when the plane is loaded.
  failing.full_resolution_stack =
      *ij::core::Hyperstack::create(std::move(slots), {200, 100, 1, 1, 1}, ij::core::PixelType::U16);
  f.seen.clear();
  worker(std::move(failing));
  ASSERT_EQ(f.seen.size(), 1u);
  // A histogram that cannot be read does not cost the user the picture: image and error arrive in
  // the same result.
  EXPECT_TRUE(f.seen[0].image);
  EXPECT_EQ(f.seen[0].error, "Original-resolution histogram: failed to load level 0: gone");
}

// The histogram worker reads the full-resolution plane once per distinct plane, reuses its result for the
// same plane, reads again after the stack is replaced and drops jobs that no longer fit the document.
TEST(PlaneHistogramWorker, ReadsEachPlaneOnceAndDropsStaleJobs) {
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  WorkerFixture f(synthetic_pyramid_document(300, 200, 2, 1, reads));
  std::vector<std::pair<HistogramOutcome, bool>> delivered;
  // The bool tells whether the outcome was reused from an earlier job.
  PlaneHistogramWorker worker(f.state, [&](RenderHeader, HistogramOutcome outcome, bool reused) {
    delivered.emplace_back(std::move(outcome), reused);
  });
  // Built from the current state on each call, so a header made after the stack is replaced fits
  // the new stack.
  const auto header = [&] {
    auto guard = f.state->lock();
    return result_header_from_job(build_plane_render_job(guard->documents.front(), {0, 0, 0}, true, 1), true,
                                  false);
  };
  worker(header());
  worker(header());
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(reads->load(), 1u);
  const auto first = std::get<SharedHistogram>(delivered[0].first);
  EXPECT_FALSE(delivered[0].second);
  EXPECT_TRUE(delivered[1].second);
  EXPECT_EQ(std::get<SharedHistogram>(delivered[1].first), first);  // the same shared value
  // 16-bit samples arrive binned into the drawing's 256 columns, spread over the values present.
  EXPECT_EQ(first->lower, 0.0);
  EXPECT_GT(first->upper, 255.0);

  // A new stack at the same position is read again.
  {
    auto guard = f.state->lock();
    auto& doc = guard->documents.front().document;
    // The position stays 0, 0, 0 and the size is unchanged, so a result remembered by position
    // alone would wrongly be reused. The new stack shares the counter, which therefore goes from 1
    // to 2.
    doc.stack = app::testing::synthetic_level(300, 200, 1, 1, reads);
  }
  worker(header());
  EXPECT_EQ(reads->load(), 2u);
  EXPECT_FALSE(delivered.back().second);

  // A job whose document was closed is dropped unread.
  const RenderHeader stale = header();
  // The header is made before the documents are cleared, because building it needs the first
  // document.
  f.state->lock()->documents.clear();
  worker(stale);
  // Still the three earlier deliveries: a dropped job does not call back, not even with an error.
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_EQ(reads->load(), 2u);
}

}  // namespace
}  // namespace app
