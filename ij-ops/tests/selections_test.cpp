/*
 * Builds tiny images, wraps each in a SelectionJob and checks what run_selection_job returns,
 * either as rows of '#' and '.' or as an exact error text. The wand is checked by hand-worked
 * grids and against an independent flood fill, and then inverse, enlarge, shrink and band are run
 * on fixed shapes. Jobs are plain values, so a test often builds one, changes a field and runs it
 * again. The last test drives selection_worker through a small mutex-guarded slot, where the order
 * of put, close and join decides what is delivered.
 */
#include "ij-ops/selections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "ij-core/selection.hpp"

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PlaneBuffer;
using core::RoiShape;
using core::Samples;

template <class T>
core::ImageDocument doc_of(std::uint64_t w, std::uint64_t h, std::vector<T> v) {
  // Both results are dereferenced unchecked, so callers must pass exactly w * h values in row
  // order.
  auto plane = std::move(*PlaneBuffer::from_samples<T>(w, h, Samples<T>(v.begin(), v.end()))).share();
  return *core::ImageDocument::from_stack(Hyperstack::from_plane(plane), std::nullopt);
}

// The pixels a shape selects, as '#' and '.' rows.
std::vector<std::string> pixels(const RoiShape& s, std::uint64_t w, std::uint64_t h) {
  std::vector<std::string> rows(h, std::string(w, '.'));
  // When no mask comes back the rows stay all dots, so an empty selection compares equal to a
  // blank grid.
  if (const auto m = core::to_mask(s, w, h))
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x)
        if (m->covers(x, y)) rows[y][x] = '#';
  return rows;
}

SelectionJob wand_at(core::ImageDocument doc, std::uint64_t x, std::uint64_t y, double tol,
                     bool eight = false) {
  // The kind and mode keep their defaults, and the wand tests depend on those defaults meaning a
  // plain wand click.
  SelectionJob j{std::move(doc)};
  j.x = x;
  j.y = y;
  j.tolerance = tol;
  j.eight_connected = eight;
  return j;
}

TEST(Wand, TableOfMasksAndTolerances) {
  // The grid holds a 5 block and a 7/9/20 block that meet only at a corner. Clicking the 7 with
  // tolerance 2 accepts 5 to 9, yet the 5s stay out because with 4 neighbours that corner does not
  // connect them.
  const std::vector<std::uint8_t> v{5, 5, 0, 0,  //
                                    5, 5, 0, 0,  //
                                    0, 0, 7, 9,  //
                                    0, 0, 9, 20};
  struct Case {
    std::uint64_t x, y;
    double tol;
    bool eight;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, 0, 0, false, {"##..", "##..", "....", "...."}},
      {0, 0, 5, false, {"####", "####", "####", "###."}},  // 0 … 10: everything but the 20
      {2, 2, 2, false, {"....", "....", "..##", "..#."}},
      {0, 0, 2, true, {"##..", "##..", "..#.", "...."}},   // 7 touches the corner of the 5 block
      {0, 0, 2, false, {"##..", "##..", "....", "...."}},  // not with 4 neighbours
  };
  for (const auto& c : cases) {
    // A fresh document is built per case, since wand_at moves it into the job.
    const auto r = run_selection_job(wand_at(doc_of<std::uint8_t>(4, 4, v), c.x, c.y, c.tol, c.eight));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pixels(*r, 4, 4), c.want) << c.x << "," << c.y << " tol " << c.tol;
  }
  // Uniform plane: one contour along the border.
  const auto all = run_selection_job(wand_at(doc_of<std::uint8_t>(3, 2, {4, 4, 4, 4, 4, 4}), 1, 1, 0));
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<RoiShape::Compound>(all->value).contours.size(), 1u);
}

// The component of a reference breadth-first flood over `in`, as rows.
std::vector<std::string> reference_flood(const std::vector<bool>& in, std::uint64_t w, std::uint64_t h,
                                         std::uint64_t x0, std::uint64_t y0, bool eight) {
  std::vector<std::string> rows(h, std::string(w, '.'));
  // Coordinates are signed so that a step left of column 0 gives -1 and is caught by the bounds
  // check instead of wrapping to a huge value.
  std::queue<std::pair<std::int64_t, std::int64_t>> q;
  // The start pixel is marked without looking at `in`. The caller's start pixel differs from
  // itself by 0, so it meets every tolerance used here.
  rows[y0][x0] = '#';
  q.emplace(x0, y0);
  while (!q.empty()) {
    const auto [x, y] = q.front();
    q.pop();
    for (std::int64_t dy = -1; dy <= 1; ++dy)
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        // Skips the centre, and with 4 neighbours also the diagonals, where both steps are
        // nonzero.
        if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) continue;
        const std::int64_t nx = x + dx, ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= std::int64_t(w) || ny >= std::int64_t(h)) continue;
        // The output rows double as the visited set. Marking a pixel before it is queued means it
        // enters the queue once, which is what ends the loop.
        if (rows[ny][nx] == '#' || !in[std::size_t(ny) * w + std::size_t(nx)]) continue;
        rows[ny][nx] = '#';
        q.emplace(nx, ny);
      }
  }
  return rows;
}

// Random planes of few values, so that components wind, touch at corners and hold holes: the wand selects
// exactly the reference flood's component, for every pixel type and both connectivities.
TEST(Wand, MatchesAReferenceFloodOnRandomPlanes) {
  // Unequal sides make a swapped width and height show up as a mismatch.
  constexpr std::uint64_t w = 37, h = 23;
  // The fixed seed gives the same planes on each run, so the round number in a failure message is
  // enough to reproduce it.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::uint16_t> v(w * h);
    for (auto& x : v) x = std::uint16_t(rng() % 3);
    const std::uint64_t x0 = rng() % w, y0 = rng() % h;
    // Even rounds use tolerance 0 and odd rounds 1. With values 0 to 2, a click on 0 at tolerance
    // 1 accepts 0 and 1, while a click on 1 accepts the whole plane.
    const double tol = double(round % 2);
    std::vector<bool> in(w * h);
    const double clicked = v[y0 * w + x0];
    for (std::size_t i = 0; i < v.size(); ++i) in[i] = std::abs(double(v[i]) - clicked) <= tol;
    std::vector<std::uint8_t> u8(v.begin(), v.end());
    std::vector<float> f32(v.begin(), v.end());
    std::vector<core::Rgb8> rgb;
    // Equal channels make the mean of each colour pixel its gray value, so one expected flood
    // serves all four pixel types.
    for (const auto x : v) rgb.push_back({std::uint8_t(x), std::uint8_t(x), std::uint8_t(x)});
    for (const bool eight : {false, true}) {
      const auto expected = reference_flood(in, w, h, x0, y0, eight);
      const core::ImageDocument docs[] = {doc_of(w, h, v), doc_of(w, h, u8), doc_of(w, h, f32),
                                          doc_of(w, h, rgb)};
      for (const auto& doc : docs) {
        const auto shape = run_selection_job(wand_at(doc, x0, y0, tol, eight));
        ASSERT_TRUE(shape);
        EXPECT_EQ(pixels(*shape, w, h), expected) << round << " eight " << eight;
      }
    }
  }
}

TEST(Wand, RgbMeanThresholdAndErrors) {
  // Three of the four pixels have mean 20 despite different colours, so tolerance 0 joins them and
  // leaves out only the black one.
  std::vector<core::Rgb8> rgb{{10, 20, 30}, {20, 20, 20}, {0, 0, 0}, {30, 20, 10}};
  const auto r = run_selection_job(wand_at(doc_of<core::Rgb8>(2, 2, rgb), 0, 0, 0, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(pixels(*r, 2, 2), (std::vector<std::string>{"##", ".#"}));
  // The click is on 50 with tolerance 0, yet 60 is selected too: with use_threshold set, the range
  // 40 to 100 decides membership instead of the tolerance.
  auto thr = wand_at(doc_of<std::uint8_t>(3, 1, {1, 50, 60}), 1, 0, 0);
  thr.source.threshold = core::ThresholdRange{40, 100};
  thr.use_threshold = true;
  EXPECT_EQ(pixels(*run_selection_job(thr), 3, 1), (std::vector<std::string>{".##"}));
  thr.x = 0;
  const std::string outside = "The clicked pixel is outside the threshold or has no finite value.";
  EXPECT_EQ(run_selection_job(thr).error(), outside);
  // A NaN start pixel is refused even with a huge tolerance, because no distance to it can be
  // computed.
  const float nan = std::nanf("");
  EXPECT_EQ(run_selection_job(wand_at(doc_of<float>(2, 1, {nan, 1}), 0, 0, 1e9)).error(), outside);
  // x = 2 is the first column past a plane two pixels wide.
  EXPECT_EQ(run_selection_job(wand_at(doc_of<float>(2, 1, {0, 1}), 2, 0, 0)).error(),
            "Click inside the image.");
  for (double bad : {-1.0, double(INFINITY), double(NAN)})
    EXPECT_EQ(run_selection_job(wand_at(doc_of<float>(2, 1, {0, 1}), 0, 0, bad)).error(),
              "Tolerance must be finite and nonnegative.");
  // Negative zero compares equal to zero, so it must pass the nonnegative check.
  EXPECT_TRUE(run_selection_job(wand_at(doc_of<float>(2, 1, {0, 1}), 0, 0, -0.0)));
}

TEST(Wand, CombinesWithTheSelection) {
  // The wand picks pixels 0 and 1 and the existing rectangle covers 1 and 2. Mode 1 gives their
  // union, all three, and mode 3 their intersection, pixel 1 alone.
  auto j = wand_at(doc_of<std::uint8_t>(3, 1, {1, 1, 9}), 0, 0, 0);
  j.source.selection = RoiShape{RoiShape::Rect{{1, 0, 2, 1}}};
  j.mode = 1;
  EXPECT_EQ(pixels(*run_selection_job(j), 3, 1), (std::vector<std::string>{"###"}));
  j.mode = 3;
  EXPECT_EQ(pixels(*run_selection_job(j), 3, 1), (std::vector<std::string>{".#."}));
}

SelectionJob transform(std::uint64_t w, std::uint64_t h, RoiShape sel, SelectionJobKind kind, double r = 0,
                       bool band = false) {
  // The plane is all zeros because these jobs work on the shape; the image supplies the bounds.
  SelectionJob j{doc_of<std::uint8_t>(w, h, std::vector<std::uint8_t>(w * h, 0))};
  j.source.selection = std::move(sel);
  j.kind = kind;
  j.radius = r;
  // For an Enlarge job, mode 1 asks for the band around the selection instead of the grown area.
  j.mode = band ? 1 : 0;
  return j;
}

TEST(SelectionJobs, InverseEnlargeShrinkBand) {
  const RoiShape px{RoiShape::Rect{{3, 3, 1, 1}}};
  // Distance is Euclidean: at radius 2 the diagonal neighbour (about 1.41 away) is in, but two
  // across and one down (about 2.24) is out.
  const auto grown = run_selection_job(transform(7, 7, px, SelectionJobKind::Enlarge, 2));
  ASSERT_TRUE(grown);
  EXPECT_EQ(pixels(*grown, 7, 7), (std::vector<std::string>{".......", "...#...", "..###..", ".#####.",
                                                            "..###..", "...#...", "......."}));
  // The band leaves out the original pixel, hence the gap in the middle of row 3.
  const auto band = run_selection_job(transform(7, 7, px, SelectionJobKind::Enlarge, 1, true));
  EXPECT_EQ(pixels(*band, 7, 7)[3], "..#.#..");
  EXPECT_EQ(pixels(*band, 7, 7)[2], "...#...");
  const auto shrunk = run_selection_job(
      transform(5, 5, RoiShape{RoiShape::Rect{{1, 1, 3, 3}}}, SelectionJobKind::Enlarge, -1));
  EXPECT_EQ(pixels(*shrunk, 5, 5), (std::vector<std::string>{".....", ".....", "..#..", ".....", "....."}));
  // The image edge erodes like the outside of the selection.
  const auto edge = run_selection_job(
      transform(3, 3, RoiShape{RoiShape::Rect{{0, 0, 3, 3}}}, SelectionJobKind::Enlarge, -1));
  EXPECT_EQ(pixels(*edge, 3, 3), (std::vector<std::string>{"...", ".#.", "..."}));
  const RoiShape sel{RoiShape::Rect{{1, 1, 2, 2}}};
  // Radius 0 hands back an equal shape, still a rectangle and not traced contours. The same radius
  // is an error for a band, which would have no width.
  EXPECT_EQ(*run_selection_job(transform(5, 5, sel, SelectionJobKind::Enlarge, 0)), sel);
  for (double bad : {0.0, -3.0})
    EXPECT_EQ(run_selection_job(transform(5, 5, sel, SelectionJobKind::Enlarge, bad, true)).error(),
              "Enter a finite radius (positive for a band).");
  const auto inv =
      run_selection_job(transform(3, 1, RoiShape{RoiShape::Rect{{1, 0, 1, 1}}}, SelectionJobKind::Inverse));
  EXPECT_EQ(pixels(*inv, 3, 1), (std::vector<std::string>{"#.#"}));
  // Inverting a selection of the whole image succeeds with no contours; it is not reported as an
  // error.
  const auto none =
      run_selection_job(transform(3, 1, RoiShape{RoiShape::Rect{{0, 0, 3, 1}}}, SelectionJobKind::Inverse));
  EXPECT_TRUE(std::get<RoiShape::Compound>(none->value).contours.empty());
  auto no_sel = transform(3, 1, sel, SelectionJobKind::Inverse);
  no_sel.source.selection.reset();
  EXPECT_EQ(run_selection_job(no_sel).error(), "Select an area first.");
  no_sel.kind = SelectionJobKind::Enlarge;
  EXPECT_EQ(run_selection_job(no_sel).error(), "Select an area first.");
  // A line encloses no area, so it is refused just like a missing selection.
  EXPECT_EQ(
      run_selection_job(transform(3, 1, RoiShape{RoiShape::Line{0, 0, 2, 0}}, SelectionJobKind::Inverse))
          .error(),
      "Select an area first.");
}

// A one-job slot as the application's: a new job replaces one still waiting; closing ends the worker.
struct FakeSlot {
  // Guards both job and closed, which the waiting side reads together.
  std::mutex m;
  std::condition_variable cv;
  std::optional<SelectionJob> job;
  bool closed = false;
  void put(SelectionJob j) {
    {
      std::lock_guard lock(m);
      job = std::move(j);
    }
    cv.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(m);
      closed = true;
    }
    cv.notify_one();
  }
  std::optional<SelectionJob> take() {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a put or close that came before the wait is not
    // lost, and spurious wakeups are ignored.
    cv.wait(lock, [&] { return job || closed; });
    // The job is tested rather than closed, so one still waiting at close is handed out first and
    // the empty result comes on the next call.
    if (!job) return std::nullopt;
    // The exchange leaves the slot empty. A plain move would keep the optional engaged, and the
    // next take would return the moved-from job.
    return std::exchange(job, std::nullopt);
  }
};

TEST(SelectionWorker, OnlyTheNewestWaitingJobRunsAndCloseEnds) {
  FakeSlot slot;
  std::vector<SelectionJobResult> loop;  // the fake UI loop's queue
  auto first = wand_at(doc_of<std::uint8_t>(2, 1, {1, 2}), 0, 0, 0);
  first.generation = 1;
  auto second = first;
  second.generation = 2;
  // Column 5 is outside the image, so this job also shows that a failure is delivered as a result
  // and not dropped.
  second.x = 5;
  slot.put(first);
  slot.put(second);
  // Both puts and the close happen before the worker runs on this same thread. That makes the
  // replacement certain and lets the call return instead of blocking for a third job.
  slot.close();
  selection_worker(slot, [&](SelectionJobResult r) { loop.push_back(std::move(r)); });
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop[0].job.generation, 2);
  EXPECT_EQ(loop[0].shape.error(), "Click inside the image.");

  FakeSlot live;
  std::vector<std::int32_t> done;
  std::thread worker(
      [&] { selection_worker(live, [&](SelectionJobResult r) { done.push_back(r.job.generation); }); });
  live.put(first);
  live.close();
  // Joining before reading `done` is what makes the unlocked vector safe to read here.
  worker.join();
  EXPECT_EQ(done, (std::vector<std::int32_t>{1}));
}

}  // namespace
}  // namespace ij::ops
