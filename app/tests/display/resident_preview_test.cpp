#include "app/display/resident_preview.hpp"

#include <gtest/gtest.h>

#include "app/tests/display/synthetic_pyramid.hpp"

namespace app {
namespace {

using testing::synthetic_level;
using testing::synthetic_value;
using ReadCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// A section source that is never asked: previews are kept only for stacks that cut sections themselves.
class NoSections final : public ij::core::VolumeSliceSource {
 public:
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> slice(
      ij::core::SliceAxis, std::uint64_t, std::uint64_t, std::uint64_t,
      const ij::core::SelRect&) const override {
    return std::unexpected(std::string("no sections"));
  }
};

struct ResidentLevelSize {
  std::uint64_t width, height, factor;
};

// An entry over a lazy 16-bit pyramid of the given level sizes (level 0 first, with a section source), the
// reads of every level counted in `reads`.
ImageEntry resident_pyramid_entry(std::vector<ResidentLevelSize> sizes, ReadCounter reads = nullptr) {
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const ResidentLevelSize& s = sizes[i];
    auto stack = synthetic_level(s.width * s.factor, s.height * s.factor, s.factor, 1, reads);
    if (i == 0)
      stack = *ij::core::Hyperstack::with_source(stack->slots(), stack->dims(), stack->pixel_type(),
                                                 std::make_shared<NoSections>());
    pyramid->levels.push_back({std::to_string(i), std::nullopt, stack});
  }
  std::vector<ij::core::ChannelDisplay> displays(1);
  displays[0].lut = ij::core::Lut::grays();
  displays[0].max = 65535;
  auto document = *ij::core::ImageDocument::create(pyramid->levels.front().stack, std::nullopt, displays);
  document.pyramid = std::move(pyramid);
  return ImageEntry::create(std::move(document), 1);
}

// The sparse 100,000² pyramid: levels of factor 1, 2, 4, 8 and 16; only level 4 (6250², 74.5 MiB) fits
// the per-image budget.
ImageEntry sparse_entry(ReadCounter reads = nullptr) {
  std::vector<ResidentLevelSize> sizes;
  for (std::uint64_t f = 1; f <= 16; f *= 2) sizes.push_back({100'000 / f, 100'000 / f, f});
  return resident_pyramid_entry(sizes, std::move(reads));
}

constexpr std::uint64_t resident_test_mib = 1ull << 20;

TEST(ResidentPreviewJob, ChecksTheLevelAndThePerImageLimit) {
  // Level 2 of exactly 256 MiB (16384 × 8192 16-bit) is accepted; 16385 columns are refused.
  ImageEntry exact =
      resident_pyramid_entry({{65536, 32768, 1}, {32768, 16384, 2}, {16384, 8192, 4}, {8192, 4096, 8}});
  auto job = make_resident_preview_job(exact, 2);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->bytes, 256 * resident_test_mib);
  EXPECT_EQ(job->planes, 1u);
  EXPECT_EQ(job->source.identity, exact.identity);
  EXPECT_EQ(job->level_stack, exact.document.pyramid->levels[2].stack);

  ImageEntry over =
      resident_pyramid_entry({{65536, 32768, 1}, {32768, 16384, 2}, {16385, 8192, 4}, {8193, 4096, 8}});
  struct Case {
    std::uint64_t level;
    std::string error;
  };
  const Case cases[] = {
      {0, "choose a stored overview level"},
      {4, "this image has no Level 4"},
      {2, "Level 2 needs 256.0 MiB; the limit is 256 MiB per image; try Level 3"},
      {1, "Level 1 needs 1024.0 MiB; the limit is 256 MiB per image"},
  };
  for (const Case& c : cases) {
    auto refused = make_resident_preview_job(over, c.level);
    ASSERT_FALSE(refused) << c.level;
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_TRUE(make_resident_preview_job(over, 3)) << "8193 × 4096 is 64 MiB";

  // A level wider than the image is incompatible.
  ImageEntry wide = resident_pyramid_entry({{100, 100, 1}, {101, 50, 2}});
  EXPECT_EQ(make_resident_preview_job(wide, 1).error(),
            "overview dimensions or pixel type are incompatible with the original");
  EXPECT_EQ(overview_byte_size(false, 7).error(), "overview dimensions overflow");
  EXPECT_EQ(*overview_byte_size(true, 7), 7u);
}

// The per-image cap keeps any one preview at 256 MiB, so the combined 1 GiB limit is met by the fifth
// image of 220 MiB: four fit (880 MiB), the fifth is refused.
std::vector<ImageEntry> five_resident_images() {
  std::vector<ImageEntry> entries;
  // 11264 × 10240 16-bit = 220 MiB.
  for (int i = 0; i < 5; ++i)
    entries.push_back(resident_pyramid_entry({{100'000, 100'000, 1}, {11264, 10240, 8}}));
  return entries;
}

TEST(ResidentPreviewBudget, TheFifthImageMeetsTheCombinedLimit) {
  AppState state;
  state.documents = five_resident_images();
  state.active_index = 2;
  const auto jobs = decide_resident_previews(state, true, std::nullopt);
  ASSERT_EQ(jobs.size(), 4u);
  // The active image first, then the others in tab order; the last in tab order is refused.
  EXPECT_EQ(jobs[0].source.identity, state.documents[2].identity);
  EXPECT_EQ(jobs[1].source.identity, state.documents[0].identity);
  EXPECT_EQ(jobs[3].source.identity, state.documents[3].identity);
  EXPECT_EQ(resident_reserved_bytes(state.documents), 880 * resident_test_mib);
  EXPECT_LE(resident_reserved_bytes(state.documents), max_resident_total_bytes);
  for (const ImageEntry& entry : state.documents)
    EXPECT_LE(entry.resident_preview.reserved_bytes, max_resident_preview_bytes);
  ImageEntry& fifth = state.documents[4];
  EXPECT_FALSE(fifth.resident_preview.level_chosen);
  EXPECT_EQ(check_resident_budget(state.documents, fifth.identity, 220 * resident_test_mib).error(),
            "880.0 MiB is reserved by other images; the combined limit is 1 GiB. Turn another memory preview "
            "Off");

  // Decided once: nothing changes on the next tick; when an image closes, the fifth is decided again.
  EXPECT_TRUE(decide_resident_previews(state, true, std::nullopt).empty());
  state.documents.erase(state.documents.begin());
  state.active_index = 1;
  const auto again = decide_resident_previews(state, true, std::nullopt);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].source.identity, state.documents[3].identity);
  EXPECT_EQ(resident_reserved_bytes(state.documents), 880 * resident_test_mib);
}

TEST(ResidentPreviewBudget, AChosenLevelKeepsTheRefusalAsItsError) {
  AppState state;
  state.documents = five_resident_images();
  for (ImageEntry& entry : state.documents) {
    // The pyramids get a second stored overview so that "Keep Level 2" exists: 220 MiB at level 2.
    auto pyramid = std::make_shared<ij::core::ZarrPyramid>(*entry.document.pyramid);
    pyramid->levels.insert(pyramid->levels.begin() + 1, pyramid->levels[1]);
    pyramid->levels[1].stack = synthetic_level(50'000, 50'000, 1, 1, nullptr);
    entry.document.pyramid = std::move(pyramid);
  }
  const auto jobs = decide_resident_previews(state, true, MemoryPreviewChoice{true, 2});
  EXPECT_EQ(jobs.size(), 4u);
  ASSERT_TRUE(state.documents[4].resident_preview.error);
  EXPECT_EQ(*state.documents[4].resident_preview.error,
            "880.0 MiB is reserved by other images; the combined limit is 1 GiB. Turn another memory preview "
            "Off");
  EXPECT_EQ(resident_preview_choices(state.documents[4]).description,
            "Memory preview unavailable: 880.0 MiB is reserved by other images; the combined limit is 1 GiB. "
            "Turn another memory preview Off");
  // With the preference off, stale previews are still forgotten but nothing is started.
  state.documents[0].version += 1;
  EXPECT_TRUE(decide_resident_previews(state, false, std::nullopt).empty());
  EXPECT_FALSE(state.documents[0].resident_preview.level_chosen);
  EXPECT_FALSE(state.documents[0].retained_overview);
}

TEST(ResidentPreviewChoices, OptionsFollowTheLevelCount) {
  ImageEntry three = resident_pyramid_entry({{64, 64, 1}, {32, 32, 2}, {16, 16, 4}});
  EXPECT_EQ(resident_preview_choices(three).options, (std::vector<std::string>{"Off", "Keep Level 2"}));
  EXPECT_TRUE(resident_preview_choices(three).enabled);
  ImageEntry four = resident_pyramid_entry({{64, 64, 1}, {32, 32, 2}, {16, 16, 4}, {8, 8, 8}});
  EXPECT_EQ(resident_preview_choices(four).options.size(), 3u);
  ImageEntry single = resident_pyramid_entry({{64, 64, 1}});
  EXPECT_EQ(resident_preview_choices(single).options, (std::vector<std::string>{"Off"}));
  EXPECT_EQ(no_resident_preview_choices(), (PreviewLevelChoice{{"Off"}, "", 0, false}));
  EXPECT_EQ(resident_size_text(1536), "1.5 KiB");
  EXPECT_EQ(resident_size_text(resident_test_mib), "1.0 MiB");
  EXPECT_EQ(resident_size_text(78'125'000), "74.5 MiB");
  // A single level never gets a preview automatically.
  AppState state;
  state.documents.push_back(std::move(single));
  EXPECT_TRUE(decide_resident_previews(state, true, std::nullopt).empty());
}

// Runs the worker over the jobs of one tick.
std::vector<ResidentPreviewJob> queue_and_run(const SharedAppState& cell, int& stored) {
  std::vector<ResidentPreviewJob> jobs;
  {
    auto state = cell->lock();
    jobs = decide_resident_previews(*state, true, std::nullopt);
  }
  ResidentPreviewQueue queue;
  for (const auto& job : jobs) queue.push(job);
  resident_preview_worker(queue, cell, [&] { ++stored; });
  return jobs;
}

TEST(ResidentPreviewWorker, HoldsTheSparsePyramidsOverviewAfterOneRead) {
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto cell = std::make_shared<AppStateCell>();
  cell->lock()->documents.push_back(sparse_entry(reads));
  int stored = 0;
  const auto jobs = queue_and_run(cell, stored);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].level, 4u) << "levels 1 to 3 exceed 256 MiB";
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(reads->load(), 1u) << "one load of the level's one plane";

  auto state = cell->lock();
  const ImageEntry& entry = state->documents[0];
  const auto held = resident_level_of(entry);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->level, 4u);
  EXPECT_FALSE(held->stack->is_lazy());
  const auto plane = held->stack->resident_plane_at(0, 0, 0);
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->width(), 6250u);
  const auto* samples = plane->get_if<std::uint16_t>();
  ASSERT_NE(samples, nullptr);
  EXPECT_EQ(samples->row(3)[5], synthetic_value(5 * 16, 3 * 16, 0));
  EXPECT_EQ(entry.resident_preview.reserved_bytes, 78'125'000u);
  EXPECT_EQ(resident_preview_choices(entry).description, "Holding Level 4 · 74.5 MiB");
  // A region of the held copy is cut from memory.
  const auto region = held->stack->plane_region(0, {10, 20, 4, 2});
  ASSERT_TRUE(region);
  EXPECT_EQ((*region)->get_if<std::uint16_t>()->row(1)[3], synthetic_value(13 * 16, 21 * 16, 0));
  EXPECT_EQ(reads->load(), 1u) << "the held copy reads no file";
  // The render path now resolves level 4 to the held copy.
  EXPECT_FALSE(entry.resident_preview.cancel) << "the build is finished";
}

TEST(ResidentPreviewWorker, ABuildOfAResetOrClosedImageIsDropped) {
  for (const bool close : {false, true}) {
    SCOPED_TRACE(close);
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto cell = std::make_shared<AppStateCell>();
    cell->lock()->documents.push_back(sparse_entry(reads));
    std::vector<ResidentPreviewJob> jobs;
    {
      auto state = cell->lock();
      jobs = decide_resident_previews(*state, true, std::nullopt);
      // Another choice, or closing the image, before the worker starts.
      if (close)
        state->documents.clear();
      else
        reset_resident_preview(state->documents[0]);
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].cancel->load() || close);
    ResidentPreviewQueue queue;
    queue.push(jobs[0]);
    int stored = 0;
    resident_preview_worker(queue, cell, [&] { ++stored; });
    EXPECT_EQ(stored, 0);
    EXPECT_EQ(reads->load(), 0u) << "stopped before the first plane";
    auto state = cell->lock();
    if (!close) {
      EXPECT_FALSE(resident_level_of(state->documents[0]));
    }
  }
}

TEST(ResidentPreviewQueue, KeepsOneJobPerImageAndNoneAfterClosing) {
  ResidentPreviewQueue queue;
  ResidentPreviewJob a, b, c;
  a.source.identity = 1;
  a.level = 2;
  b.source.identity = 2;
  c.source.identity = 1;
  c.level = 3;
  queue.push(a);
  queue.push(b);
  queue.push(c);
  EXPECT_EQ(queue.waiting(), 2u);
  EXPECT_EQ(queue.take()->source.identity, 2u);
  EXPECT_EQ(queue.take()->level, 3u);
  EXPECT_FALSE(queue.take());
  queue.push(a);
  queue.close();
  EXPECT_FALSE(queue.take());
  queue.push(b);
  EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace app
