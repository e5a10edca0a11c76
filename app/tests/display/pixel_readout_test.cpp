/*
 * Checks the text shown for the pixel under the cursor, from formatting and hit testing up to a
 * worker that reads planes in the background. The fixture puts a lazily read plane in the app
 * state and starts the worker with a callback that stores its answers. A hover returns text at
 * once or an empty string, and in the latter case a queued read may deliver the text later through
 * the callback. Tests that need a read in progress hold the plane's gate, hover, wait until the
 * read is parked, change something and then release the gate.
 */
#include "app/display/pixel_readout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::SharedPlane;

// A lazily read 8-bit plane whose value at (x, y) is (x + y) mod 256; reads by region, counts its reads and
// can be held at a gate or made to fail.
class GatedReadoutPlane final : public ij::core::PlaneProvider {
 public:
  GatedReadoutPlane(std::uint64_t width, std::uint64_t height) : width_(width), height_(height) {}

  [[nodiscard]] std::expected<SharedPlane, std::string> load() const override {
    return read({0, 0, width_, height_});
  }
  [[nodiscard]] std::string describe() const override { return "gated plane"; }
  [[nodiscard]] bool supports_region_reads() const override { return regions_; }
  [[nodiscard]] ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override {
    // No value means that regions are not supported, which differs from a read that was tried and
    // failed: that one returns an error inside the optional.
    if (!regions_) return std::nullopt;
    return read(rect);
  }

  // Must come before the hover whose read is to be stopped; a read that has passed the gate is not
  // called back.
  void hold() {
    std::scoped_lock lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::scoped_lock lock(mutex_);
      held_ = false;
    }
    // Readers and wait_parked() share this condition variable, so all waiters are woken and each
    // tests its own condition.
    cv_.notify_all();
  }
  // Waits until a read is parked at the gate.
  void wait_parked() {
    std::unique_lock lock(mutex_);
    // Needs hold() first. With the gate open a read raises and lowers parked_ without letting go
    // of the mutex, so this thread would never see it above zero.
    cv_.wait(lock, [&] { return parked_ > 0; });
  }
  void fail(bool on) { failing_ = on; }
  void regions(bool on) { regions_ = on; }
  [[nodiscard]] int reads() const {
    std::scoped_lock lock(mutex_);
    return reads_;
  }

 private:
  std::expected<SharedPlane, std::string> read(const ij::core::SelRect& rect) const {
    {
      std::unique_lock lock(mutex_);
      // Counted and announced before the wait, so that wait_parked() wakes while this read is
      // still stopped. The wait gives up the mutex, which lets release() and reads() in.
      ++parked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --parked_;
      // Counts reads that got through the gate, including those that then fail below; a parked
      // read is not counted yet.
      ++reads_;
    }
    if (failing_) return std::unexpected(std::string("the file was removed"));
    auto plane = PlaneBuffer::for_overwrite(PixelType::U8, rect.w, rect.h);
    auto& array = *plane->get_if<std::uint8_t>();
    for (std::uint64_t y = 0; y < rect.h; ++y)
      for (std::uint64_t x = 0; x < rect.w; ++x)
        array.row(y)[x] = std::uint8_t((rect.x + x + rect.y + y) & 255);
    return std::move(*plane).share();
  }
  std::uint64_t width_, height_;
  mutable std::mutex mutex_;  // guards held_, parked_, reads_
  mutable std::condition_variable cv_;
  bool held_ = false;
  mutable int parked_ = 0;
  mutable int reads_ = 0;
  // Atomic because the worker reads this flag and regions_ without the mutex while the test thread
  // may set them.
  std::atomic<bool> failing_{false};
  std::atomic<bool> regions_{true};
};

// A document over `stack` with one gray display per channel; reads no plane.
ij::core::ImageDocument document_of(ij::core::SharedStack stack) {
  std::vector<ij::core::ChannelDisplay> displays(stack->channels());
  for (auto& display : displays) {
    display.lut = ij::core::Lut::grays();
    display.min = 0;
    display.max = 255;
  }
  auto document = ij::core::ImageDocument::create(std::move(stack), std::nullopt, std::move(displays));
  // A helper that returns a value cannot use ASSERT_TRUE, so a document that cannot be built ends
  // the test program.
  if (!document) std::abort();
  return std::move(*document);
}

SharedPlane u8_plane(std::uint64_t width, std::uint64_t height, std::uint8_t value) {
  auto plane = PlaneBuffer::for_overwrite(PixelType::U8, width, height);
  auto& array = *plane->get_if<std::uint8_t>();
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x) array.row(y)[x] = value;
  return std::move(*plane).share();
}

// A worker answer as the UI side receives it.
struct Answer {
  PixelReadoutRequest request;
  std::string text;
  bool current = false;
};

// Runs a real worker against one active 512 × 256 document. The test thread plays the UI side, and
// answers_ is the meeting point of the two threads.
class PixelReadoutWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept by the fixture as well as by the stack's slot, so a test can steer the plane that the
    // worker reads.
    provider_ = std::make_shared<GatedReadoutPlane>(512, 256);
    auto stack = ij::core::Hyperstack::create({ij::core::PlaneSlot::lazy(provider_)},
                                              ij::core::StackDims{512, 256, 1, 1, 1}, PixelType::U8);
    ASSERT_TRUE(stack);
    add_entry(*stack);
    readout_ =
        start_cursor_readout_worker(engine_, state_,
                                    [this](const SharedCounter& generation, const SharedAppState& state,
                                           PixelReadoutRequest request, std::string text) {
                                      // The UI side's last test runs here, as the posted job would run it.
                                      const bool current = readout_answer_current(generation, state, request);
                                      std::scoped_lock lock(mutex_);
                                      answers_.push_back({std::move(request), std::move(text), current});
                                      cv_.notify_all();
                                    });
  }
  void TearDown() override {
    // The order matters: a read still parked at the gate would keep the join from returning. The
    // join must happen here because the callback uses mutex_, cv_ and answers_, which are
    // destroyed before engine_.
    provider_->release();
    readout_ = {};
    engine_.join();
  }
  void add_entry(ij::core::SharedStack stack) {
    auto state = state_->lock();
    state->documents.push_back(ImageEntry::create(document_of(std::move(stack)), 1));
    // The new document becomes the active one, so calling this during a test also acts as a switch
    // of tabs.
    state->active_index = state->documents.size() - 1;
  }
  // Waits for `count` answers (at most 10 s) and returns them.
  std::vector<Answer> answers(std::size_t count) {
    std::unique_lock lock(mutex_);
    // On a timeout this returns what has arrived so far, so callers check the size before they
    // index the result.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= count; });
    return answers_;
  }
  // Gives the worker time to answer what it has (used only to show that nothing more arrives).
  std::vector<Answer> answers_after_quiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::scoped_lock lock(mutex_);
    return answers_;
  }

  std::shared_ptr<GatedReadoutPlane> provider_;
  SharedAppState state_ = std::make_shared<AppStateCell>();
  Engine engine_;
  PixelReadout readout_;
  std::mutex mutex_;  // guards answers_
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

TEST(PixelReadoutText, FormatsGrayFloatAndRgbValues) {
  // The first pair of coordinates picks the sample and the second pair is printed. They differ
  // when the plane holds just a part of the image.
  EXPECT_EQ(format_pixel_readout(*u8_plane(20, 40, 56), 12, 34, 12, 34), "x=12 y=34  value=56");
  auto f = PlaneBuffer::for_overwrite(PixelType::F32, 2, 2);
  f->get_if<float>()->row(1)[0] = 0.5F;
  EXPECT_EQ(format_pixel_readout(*f, 0, 1, 7, 9), "x=7 y=9  value=0.5000") << "shown at the given position";
  auto rgb = PlaneBuffer::for_overwrite(PixelType::Rgb, 1, 1);
  rgb->get_if<ij::core::Rgb8>()->row(0)[0] = ij::core::Rgb8{255, 128, 0};
  EXPECT_EQ(format_pixel_readout(*rgb, 0, 0, 0, 0), "x=0 y=0  value=255,128,0");
  // The width is 20, so column 19 is the last one and 20 gives an empty text.
  EXPECT_EQ(format_pixel_readout(*u8_plane(20, 40, 56), 20, 0, 20, 0), "") << "outside the plane";

  PixelReadoutRequest request;
  request.x = 12;
  request.y = 34;
  request.z = 3;
  // The sample comes from (0, 0) of a 1 × 1 plane, while the printed position comes from the
  // request. z appears once the request carries a snapshot, as the next check shows.
  EXPECT_EQ(pixel_readout_text(request, *u8_plane(1, 1, 56), 0, 0), "x=12 y=34  value=56");
  request.snapshot = std::make_shared<DocumentSnapshot>();
  EXPECT_EQ(pixel_readout_text(request, *u8_plane(1, 1, 56), 0, 0), "x=12 y=34 z=3  value=56");
}

TEST(PixelReadoutRequest, TakesWholePixelsInsideThePlaneOnly) {
  const auto entry =
      ImageEntry::create(document_of(ij::core::Hyperstack::from_plane(u8_plane(512, 4, 0))), 1);
  const auto at = [&](float x, float y, std::uint64_t c = 0) {
    return build_pixel_readout_request(entry, c, 0, 0, nullptr, x, y);
  };
  ASSERT_TRUE(at(511.9F, 3.99F));
  EXPECT_EQ(at(511.9F, 3.99F)->x, 511u);
  EXPECT_EQ(at(511.9F, 3.99F)->y, 3u);
  // Negative zero compares equal to zero and so counts as inside.
  EXPECT_TRUE(at(-0.0F, 0));
  // The far edges are exclusive. -0.5 must be refused before conversion to an integer, since
  // truncation would turn it into column 0, and NaN must not reach that conversion at all.
  for (const auto& [x, y] : {std::pair{512.0F, 0.0F}, {-0.5F, 0.0F}, {0.0F, 4.0F}, {NAN, 0.0F}})
    EXPECT_FALSE(at(x, y)) << x << "," << y;
  EXPECT_FALSE(at(0, 0, 1)) << "channel outside the stack";
}

TEST_F(PixelReadoutWorker, ResidentPlaneIsAnsweredAtOnceWithoutTheWorker) {
  // This plane is already in memory and its document becomes active in place of the lazy one, so
  // the text is the return value and the callback stays silent.
  add_entry(ij::core::Hyperstack::from_plane(u8_plane(8, 8, 42)));
  EXPECT_EQ(active_pixel_readout_at(readout_, 3.5F, 2.0F), "x=3 y=2  value=42");
  EXPECT_TRUE(answers_after_quiet().empty());
}

// The first hover queues the request; hovering again over the same pixel queues nothing; after the
// worker's answer the next hover returns the stored text at once, without a read.
TEST_F(PixelReadoutWorker, AnswersFromTheWorkerThenFromTheLastResult) {
  EXPECT_EQ(active_pixel_readout_at(readout_, 12.5F, 34.5F), "");
  // 12.2 and 34.9 fall in the same whole pixel, (12, 34), as 12.5 and 34.5.
  EXPECT_EQ(active_pixel_readout_at(readout_, 12.2F, 34.9F), "") << "the same pixel is pending";
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "x=12 y=34  value=46");
  EXPECT_TRUE(got[0].current);
  EXPECT_EQ(active_pixel_readout_at(readout_, 12.0F, 34.0F), "x=12 y=34  value=46");
  EXPECT_EQ(answers_after_quiet().size(), 1u);
  EXPECT_EQ(provider_->reads(), 1) << "one 1 × 1 region read in all";
}

// Moves while the worker reads: only the newest waiting position is read after the one in hand, and only
// its answer is current.
TEST_F(PixelReadoutWorker, QuickMovesReadOnlyTheNewestWaitingPosition) {
  provider_->hold();
  EXPECT_EQ(active_pixel_readout_at(readout_, 1, 1), "");
  // Makes sure that the worker already has (1, 1) in hand. Otherwise a later move could replace
  // that request while it waited, and the count of two reads below would not hold.
  provider_->wait_parked();
  for (int x = 2; x <= 50; ++x) EXPECT_EQ(active_pixel_readout_at(readout_, float(x), 1), "");
  provider_->release();
  const auto got = answers(1);
  const auto all = answers_after_quiet();
  ASSERT_EQ(all.size(), 1u) << "the first read became stale and its answer was dropped";
  EXPECT_EQ(all[0].text, "x=50 y=1  value=51");
  EXPECT_TRUE(all[0].current);
  EXPECT_EQ(provider_->reads(), 2) << "the stale read and the newest position";
}

TEST_F(PixelReadoutWorker, LeavingTheImageDropsTheReadInProgress) {
  provider_->hold();
  EXPECT_EQ(active_pixel_readout_at(readout_, 5, 5), "");
  provider_->wait_parked();
  // The read is already under way and still completes, hence the count of 1 below; what the cancel
  // prevents is the delivery of its answer.
  cancel_pixel_readout(readout_);
  provider_->release();
  EXPECT_TRUE(answers_after_quiet().empty());
  EXPECT_EQ(provider_->reads(), 1);
}

TEST_F(PixelReadoutWorker, SwitchingTabsDropsTheReadInProgress) {
  provider_->hold();
  EXPECT_EQ(active_pixel_readout_at(readout_, 5, 5), "");
  provider_->wait_parked();
  // Nothing is cancelled here; the answer is dropped because another entry is active. Taking the
  // state lock while the worker is parked also shows that the worker does not hold it during a
  // read.
  add_entry(ij::core::Hyperstack::from_plane(u8_plane(8, 8, 1)));
  provider_->release();
  EXPECT_TRUE(answers_after_quiet().empty()) << "the active entry no longer matches";
}

TEST_F(PixelReadoutWorker, AFailedReadGivesAnEmptyText) {
  provider_->fail(true);
  EXPECT_EQ(active_pixel_readout_at(readout_, 5, 5), "");
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  // The reader's error message is not shown, but the answer still arrives and counts as current.
  EXPECT_EQ(got[0].text, "");
  EXPECT_TRUE(got[0].current);
}

TEST_F(PixelReadoutWorker, BusyStateGivesAnEmptyTextAndKeepsThePendingRequest) {
  provider_->hold();
  EXPECT_EQ(active_pixel_readout_at(readout_, 5, 5), "");
  provider_->wait_parked();
  {
    // This thread holds the state lock itself, so a hover that waited for it would never return.
    // The block ends before the gate opens, because checking the answer needs the state too.
    auto held = state_->lock();
    EXPECT_EQ(active_pixel_readout_at(readout_, 6, 6), "") << "never waits for the lock";
  }
  provider_->release();
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "x=5 y=5  value=10") << "the pending request was not cancelled";
}

// A plane that is neither resident nor read by regions is not queued from the main canvas, but is from a
// document view (the plane viewer), whose text also shows z.
TEST_F(PixelReadoutWorker, WholePlaneSourcesAreQueuedOnlyForADocumentView) {
  // From here load_region() returns no value, so a pixel can be had only by loading the whole
  // plane.
  provider_->regions(false);
  EXPECT_EQ(active_pixel_readout_at(readout_, 5, 5), "");
  EXPECT_TRUE(answers_after_quiet().empty());
  std::shared_ptr<const DocumentSnapshot> snapshot;
  {
    auto state = state_->lock();
    // The snapshot is taken under the lock, which is given up before the hover below because a
    // hover does not wait for a busy state.
    snapshot = std::make_shared<DocumentSnapshot>(snapshot_document(*state->active_entry()));
  }
  EXPECT_EQ(pixel_readout_at(readout_, snapshot, 0, 0, 0, 5, 5), "");
  const auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  // The whole plane was loaded this time, so the sample is taken at (5, 5) itself: 5 + 5 = 10.
  EXPECT_EQ(got[0].text, "x=5 y=5 z=0  value=10");
  EXPECT_TRUE(got[0].current);
}

}  // namespace
}  // namespace app
