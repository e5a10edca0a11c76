/*
 * Checks the path from a visible rectangle to finished RGBA pixels. A plan cuts the view into
 * source tiles of at most 512 × 512 level pixels, nearest the centre first; tiles come from a
 * cache or are read as regions, and are then sampled into the output. Where a reduced level ends
 * short of the image, level 0 fills the margin. The pixel tests compute the expected samples from
 * the synthetic formula or from the full plane and colour them with the ordinary lookup-table
 * renderer, so they compare against an independent choice of samples.
 */
#include "app/display/viewport_tiles.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/tests/display/synthetic_pyramid.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using app::testing::synthetic_level;
using app::testing::synthetic_value;
using ij::core::ChannelDisplay;
using ij::core::SharedStack;
using Reads = std::shared_ptr<std::atomic<std::uint64_t>>;

Reads counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Position zero in channel, slice and time, with the same spacing both ways. Spacing is the number
// of image pixels one level pixel covers: 2 for the half-resolution level.
LevelSource source(SharedStack stack, double spacing = 1.0) {
  return LevelSource{std::move(stack), 0, 0, 0, spacing, spacing};
}

ChannelDisplay gray16(bool active = true) {
  ChannelDisplay d;
  d.lut = ij::core::Lut::grays();
  d.min = 0;
  d.max = 65535;
  d.active = active;
  return d;
}

// A valid starting request that the tests then alter. Level and base are the same stack, so there
// is no margin, and there is one display for each channel, as validation demands.
ViewportRequest whole_view(SharedStack base, std::uint64_t out_w, std::uint64_t out_h) {
  ViewportRequest r;
  r.displays.assign(base->channels(), gray16());
  r.level = source(base);
  r.base = source(base);
  r.view_rect = {0, 0, double(base->width()), double(base->height())};
  r.output_width = out_w;
  r.output_height = out_h;
  return r;
}

TEST(ViewportTiles, WholeSmallImageGivesFourTilesNearestCentreFirst) {
  const auto stack = synthetic_level(1000, 700, 1, 1, nullptr);
  const auto tiles = plan_source_tiles(source(stack), source(stack), {0, 0, 1000, 700});
  ASSERT_TRUE(tiles);
  // The view centre is (500, 350) and the tile centres are (256, 256), (756, 256), (256, 606) and
  // (756, 606). Their squared distances, 68372, 74372, 125072 and 131072, give this order.
  EXPECT_EQ(*tiles, (TileList{{0, 0, 512, 512, false},
                              {512, 0, 488, 512, false},
                              {0, 512, 512, 188, false},
                              {512, 512, 488, 188, false}}));
}

// A fractional right or bottom edge shows part of one more pixel; when that pixel starts the next tile
// column or row, the tile is planned too. An edge exactly on the boundary reaches no further.
TEST(ViewportTiles, FractionalRightAndBottomEdgesReachThePartlyVisiblePixel) {
  const auto stack = synthetic_level(1000, 700, 1, 1, nullptr);
  // The right edge is 100 + 412.5 = 512.5, so half of column 512 shows and the second tile is
  // needed. With a width of 412 the edge is exactly 512 and column 511 is the last one.
  EXPECT_EQ(*plan_source_tiles(source(stack), source(stack), {100, 0, 412.5, 100}),
            (TileList{{0, 0, 512, 512, false}, {512, 0, 488, 512, false}}));
  EXPECT_EQ(*plan_source_tiles(source(stack), source(stack), {100, 0, 412, 100}),
            (TileList{{0, 0, 512, 512, false}}));
  // The same rule for rows: 100 + 412.25 = 512.25 reaches row 512, whose tile is only 700 - 512 =
  // 188 high.
  EXPECT_EQ(*plan_source_tiles(source(stack), source(stack), {0, 100, 100, 412.25}),
            (TileList{{0, 0, 512, 512, false}, {0, 512, 512, 188, false}}));
  EXPECT_EQ(*plan_source_tiles(source(stack), source(stack), {0, 100, 100, 412}),
            (TileList{{0, 0, 512, 512, false}}));
}

TEST(ViewportTiles, EqualDistancesOrderByYThenX) {
  // The four tile centres lie 256 from the view centre in both directions, so distance alone
  // cannot order them; the tie rule keeps the plan the same from run to run.
  const auto stack = synthetic_level(1024, 1024, 1, 1, nullptr);
  const auto tiles = plan_source_tiles(source(stack), source(stack), {0, 0, 1024, 1024});
  ASSERT_TRUE(tiles);
  EXPECT_EQ(*tiles, (TileList{{0, 0, 512, 512, false},
                              {512, 0, 512, 512, false},
                              {0, 512, 512, 512, false},
                              {512, 512, 512, 512, false}}));
}

TEST(ViewportTiles, PlanRefusals) {
  const auto base = synthetic_level(1000, 700, 1, 1, nullptr);
  // Only the first spacing is varied; the second stays valid, so one bad direction must be enough
  // for a refusal.
  const auto bad_spacing = [&](double s) { return LevelSource{base, 0, 0, 0, s, 1.0}; };
  struct Case {
    LevelSource level;
    ViewRect view;
    const char* message;
  };
  // The rectangles are too wide by half a pixel, start left of the image, are empty, or hold NaN,
  // which compares false with everything and so needs a check that does not rely on a plain "out
  // of range" test. The spacing 1e307 is finite and positive, but 1000 × 1e307 overflows a double,
  // so the extent is refused instead.
  const Case cases[] = {
      {source(base), {0, 0, 1000.5, 700}, viewport_messages::rectangle},
      {source(base), {-1, 0, 10, 10}, viewport_messages::rectangle},
      {source(base), {0, 0, 0, 10}, viewport_messages::rectangle},
      {source(base), {NAN, 0, 10, 10}, viewport_messages::rectangle},
      {bad_spacing(0.0), {0, 0, 10, 10}, viewport_messages::spacing},
      {bad_spacing(-2.0), {0, 0, 10, 10}, viewport_messages::spacing},
      {bad_spacing(INFINITY), {0, 0, 10, 10}, viewport_messages::spacing},
      {bad_spacing(NAN), {0, 0, 10, 10}, viewport_messages::spacing},
      {bad_spacing(1e307), {0, 0, 10, 10}, viewport_messages::extent},
  };
  for (const auto& c : cases) {
    const auto tiles = plan_source_tiles(c.level, source(base), c.view);
    ASSERT_FALSE(tiles) << c.message;
    EXPECT_EQ(tiles.error(), c.message);
  }
  EXPECT_TRUE(plan_source_tiles(source(base), source(base), {0, 0, 1000, 700}));
  // The base is in image pixels, so a spacing of 2 in one direction is refused even though the
  // level and the view are valid.
  const auto base_spacing = LevelSource{base, 0, 0, 0, 1.0, 2.0};
  EXPECT_EQ(plan_source_tiles(source(base), base_spacing, {0, 0, 10, 10}).error(),
            viewport_messages::rectangle);
}

TEST(ViewportTiles, AtMostTenTwentyFourTiles) {
  // 32 × 32 tiles are exactly 1024 and pass; 33 × 32 are 1056 and fail. The planes are lazy and
  // planning needs only their dimensions, so these large levels cost no pixel memory.
  const auto accepted = synthetic_level(32 * 512, 32 * 512, 1, 1, nullptr);
  EXPECT_EQ(plan_source_tiles(source(accepted), source(accepted), {0, 0, 32 * 512, 32 * 512})->size(), 1024u);
  const auto refused = synthetic_level(33 * 512, 32 * 512, 1, 1, nullptr);
  EXPECT_EQ(plan_source_tiles(source(refused), source(refused), {0, 0, 33 * 512, 32 * 512}).error(),
            viewport_messages::too_many_tiles);
}

TEST(ViewportTiles, ShortLevelAddsMarginTilesFromBase) {
  const auto base = synthetic_level(1000, 700, 1, 1, nullptr);
  const auto level = synthetic_level(998, 700, 1, 1, nullptr);  // extent 998 × 700 at spacing 1
  const auto tiles = plan_source_tiles(source(level), source(base), {0, 0, 1000, 700});
  ASSERT_TRUE(tiles);
  std::size_t margins = 0;
  for (const auto& t : *tiles)
    if (t.from_base) {
      ++margins;
      EXPECT_EQ(t.x, 512u);
    }
  // The level gives 2 × 2 tiles. The strip from x = 998 to 1000 lies in the base's second tile
  // column and crosses two tile rows, which adds two base tiles and makes six.
  EXPECT_EQ(margins, 2u);
  EXPECT_EQ(tiles->size(), 6u);

  // The strip x ≥ 998 is drawn from base, the rest from the level.
  ViewportRequest request = whole_view(base, 1000, 700);
  request.level = source(level);
  ViewportTileCache cache;
  const auto image = render_viewport_request(request, cache);
  ASSERT_TRUE(image && *image);
  const auto* px = (*image)->pixels.get();
  // Columns 997 and 998 are the last from the level and the first from the base. Both stacks have
  // factor 1 and follow the same formula, so one expected value serves on either side.
  for (std::uint64_t y : {0u, 350u, 699u})
    for (std::uint64_t x : {0u, 997u, 998u, 999u}) {
      // A single sample goes through the renderer to get its grey; red, green and blue are equal
      // in the Grays table, so the first byte is enough.
      const auto one = ij::core::testing::plane_of<std::uint16_t>(1, 1, {synthetic_value(x, y, 0)});
      std::vector<std::uint8_t> rgba(4);
      ij::core::render_lut_rgba(one, ij::core::Lut::grays().entries, 0, 65535, rgba);
      const std::uint8_t expected = rgba[0];
      EXPECT_EQ(px[(y * 1000 + x) * 4], expected) << x << "," << y;
      EXPECT_EQ(px[(y * 1000 + x) * 4 + 3], 255);
    }
}

TEST(ViewportTiles, ValidationRefusalsInOrder) {
  const auto lazy = synthetic_level(1000, 700, 1, 2, nullptr);
  // A plane already in memory, used below as a stack that offers no region reads.
  const auto memory =
      ij::core::Hyperstack::from_plane(ij::core::testing::shared_plane_of<std::uint16_t>(2, 1, {1, 2}));
  struct Case {
    ViewportRequest request;
    const char* message;
  };
  // Starts from a valid request and applies one edit, so each refusal can be traced to that edit.
  auto make = [&](auto edit) {
    ViewportRequest r = whole_view(lazy, 100, 70);
    edit(r);
    return r;
  };
  // 2001 × 2000 is just over the accepted 4,000,000 output pixels. 2^40 × 2^40 would wrap to 0 in
  // 64 bits, so the limit cannot rest on the bare product. 5e-324 is the smallest positive double,
  // and a quarter of it rounds to a step of zero. Channel 2 is out of range because the two
  // channels are 0 and 1. The last case has one display for its one channel, so it passes the
  // position check and fails on region reads.
  const Case cases[] = {
      {make([](auto& r) { r.output_width = 0; }), viewport_messages::output},
      {make([](auto& r) { r.output_width = 2001, r.output_height = 2000; }), viewport_messages::output},
      {make([](auto& r) { r.output_width = 1ULL << 40, r.output_height = 1ULL << 40; }),
       viewport_messages::output},
      {make([](auto& r) { r.view_rect.width = 5e-324, r.output_width = 4; }),
       viewport_messages::sampling_step},
      {make([](auto& r) { r.displays.pop_back(); }), viewport_messages::position},
      {make([](auto& r) { r.level.z = 1; }), viewport_messages::position},
      {make([](auto& r) { r.base.c = 2; }), viewport_messages::position},
      {make([&](auto& r) {
         r.displays = {gray16()};
         r.level = r.base = source(memory);
       }),
       viewport_messages::region_io},
  };
  for (const auto& c : cases) {
    const auto valid = validate_viewport_request(c.request);
    ASSERT_FALSE(valid) << c.message;
    EXPECT_EQ(valid.error(), c.message);
  }
  EXPECT_TRUE(
      validate_viewport_request(make([](auto& r) { r.output_width = 2000, r.output_height = 2000; })));
}

TEST(ViewportTiles, TileErrorsNameTheTile) {
  // Claims region reads and then fails them. The whole-plane load fails with a different text, so
  // the message shows which of the two was used.
  class Broken final : public ij::core::PlaneProvider {
   public:
    std::expected<ij::core::SharedPlane, std::string> load() const override {
      return std::unexpected(std::string("x"));
    }
    std::string describe() const override { return "broken level"; }
    bool supports_region_reads() const override { return true; }
    ij::core::RegionRead load_region(const ij::core::SelRect&) const override {
      return std::expected<ij::core::SharedPlane, std::string>(
          std::unexpected(std::string("chunk 3 is truncated")));
    }
  };
  std::vector<ij::core::PlaneSlot> slots{ij::core::PlaneSlot::lazy(std::make_shared<Broken>())};
  const auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {600, 600, 1, 1, 1}, ij::core::PixelType::U16);
  ViewportTileCache cache;
  const ViewportRequest request = whole_view(stack, 60, 60);
  // The last argument allows reading. The tile is 600 - 512 = 88 pixels wide, and the error names
  // channel, slice, time and tile origin before the provider's own reason.
  const auto tile = render_source_tile(cache, request, {512, 0, 88, 512, false}, true);
  ASSERT_FALSE(tile);
  EXPECT_TRUE(tile.error().starts_with("Viewport tile C0 Z0 T0 at 512,0: ")) << tile.error();
  EXPECT_NE(tile.error().find("chunk 3 is truncated"), std::string::npos);
  // Without permission to read, a tile missing from the cache is reported as evicted, and the
  // provider's error does not appear.
  EXPECT_EQ(render_source_tile(cache, request, {0, 0, 512, 512, false}, false).error(),
            viewport_messages::evicted);
  // With no readable tile at all, the request as a whole is an error.
  EXPECT_FALSE(render_viewport_request(request, cache));
}

// One damaged chunk does not hide the rest: every other tile is drawn, the unreadable one stays
// transparent, and the request says where it lies in image pixels.
TEST(ViewportTiles, AnUnreadableTileLeavesTheOthersDrawn) {
  class OneBadTile final : public ij::core::PlaneProvider {
   public:
    std::expected<ij::core::SharedPlane, std::string> load() const override {
      return std::unexpected(std::string("x"));
    }
    std::string describe() const override { return "one bad tile"; }
    bool supports_region_reads() const override { return true; }
    ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override {
      // Matches on the origin of the region, so it relies on the tile being read from its own top
      // left corner.
      if (rect.x == 512 && rect.y == 512)
        return std::expected<ij::core::SharedPlane, std::string>(
            std::unexpected(std::string("Invalid shard chunk byte range")));
      auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, rect.w, rect.h);
      auto& array = *plane->get_if<std::uint16_t>();
      for (std::uint64_t y = 0; y < rect.h; ++y) std::ranges::fill(array.row(y), std::uint16_t(65535));
      return std::move(*plane).share();
    }
  };
  std::vector<ij::core::PlaneSlot> slots{ij::core::PlaneSlot::lazy(std::make_shared<OneBadTile>())};
  const auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {1000, 700, 1, 1, 1}, ij::core::PixelType::U16);
  ViewportTileCache cache;
  const ViewportRequest request = whole_view(stack, 1000, 700);
  UnreadTiles unread;
  // The two empty arguments leave out the partial-image callback and the cancellation check. The
  // last one receives what could not be read, while the result itself still counts as a success.
  const auto image = render_viewport_request(request, cache, {}, {}, &unread);
  ASSERT_TRUE(image && *image) << (image ? "cancelled" : image.error());
  const auto* px = (*image)->pixels.get();
  const auto alpha = [&](std::uint64_t x, std::uint64_t y) { return px[(y * 1000 + x) * 4 + 3]; };
  // One pixel from each good tile. (511, 511) is the last pixel of the first tile and touches the
  // bad tile's corner, so a gap drawn one pixel too large would show.
  for (const auto& [x, y] :
       std::array<std::pair<std::uint64_t, std::uint64_t>, 4>{{{0, 0}, {999, 0}, {0, 699}, {511, 511}}})
    EXPECT_EQ(alpha(x, y), 255) << x << "," << y;
  EXPECT_EQ(alpha(512, 512), 0);
  EXPECT_EQ(alpha(999, 699), 0);
  EXPECT_EQ(unread.count, 1u);
  EXPECT_EQ(unread.x, 512.0);
  EXPECT_EQ(unread.y, 512.0);
  EXPECT_NE(unread.reason.find("Invalid shard chunk byte range"), std::string::npos) << unread.reason;
  EXPECT_EQ(unread_tiles_text(unread),
            "The image tile at x 512, y 512 could not be read; the rest of the view is shown");
  // Only the count is changed, to get the plural wording; the position stays that of the first
  // unread tile.
  unread.count = 3;
  EXPECT_EQ(unread_tiles_text(unread),
            "3 image tiles could not be read, the first at x 512, y 512; the rest of the view is shown");
}

TEST(ViewportTiles, CompositeChannelsAndThreshold) {
  const auto stack = synthetic_level(600, 600, 1, 2, nullptr);
  ViewportRequest request = whole_view(stack, 600, 600);
  request.composite = true;
  // With both channels inactive nothing has to be read: the tile comes out black and the cache
  // stays empty.
  request.displays = {gray16(false), gray16(false)};
  EXPECT_TRUE(request_channels(request, 0).empty());
  ViewportTileCache cache;
  const auto black = render_source_tile(cache, request, {0, 0, 512, 512, false}, true);
  ASSERT_TRUE(black && *black);
  for (std::size_t i = 0; i < (*black)->size(); i += 4)
    ASSERT_EQ((**black)[i] + (**black)[i + 1] + (**black)[i + 2], 0);
  EXPECT_EQ(cache.size(), 0u);

  // An inactive current channel with a threshold is read and tints, but draws no colour.
  request.threshold_overlay = std::pair{0.0, 65535.0};
  EXPECT_EQ(request_channels(request, 0), (std::vector<std::uint64_t>{0}));
  const auto tinted = render_source_tile(cache, request, {0, 0, 512, 512, false}, true);
  ASSERT_TRUE(tinted && *tinted);
  // Red is 102 of 255, two fifths of full strength, over black; a grey contribution from the
  // channel would also raise green above 0.
  EXPECT_EQ((**tinted)[0], 102);
  EXPECT_EQ((**tinted)[1], 0);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ViewportTiles, ResidentOnlyWithEmptyCacheReadsNothing) {
  const Reads reads = counter();
  const auto stack = synthetic_level(1000, 700, 1, 1, reads);
  ViewportRequest request = whole_view(stack, 100, 70);
  request.resident_only = true;
  ViewportTileCache cache;
  const auto image = render_viewport_request(request, cache);
  // Missing tiles are neither read nor treated as an error: an image is returned, but it is fully
  // transparent.
  ASSERT_TRUE(image && *image);
  EXPECT_FALSE((*image)->has_visible_pixel());
  EXPECT_EQ(reads->load(), 0u);
}

TEST(ViewportTiles, CacheBudgetEvictsLeastRecentlyUsed) {
  const auto stack = synthetic_level(512 * 33, 512, 1, 1, nullptr);
  const auto level = source(stack);
  ViewportTileCache cache;
  auto tile = [](std::uint64_t i) { return SourceTile{i * 512, 0, 512, 512, false}; };
  // 512 × 512 samples of 4 bytes are exactly 1 MiB, so 32 tiles fill the default budget and the
  // next one must push another out.
  const auto float_tile =
      std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::F32, 512, 512)).share();
  for (std::uint64_t i = 0; i < 32; ++i) cache.insert(level, 0, tile(i), float_tile);
  EXPECT_EQ(cache.used_bytes(), 32u << 20);
  EXPECT_TRUE(cache.get(level, 0, tile(0)));  // a probe counts as a use
  // Tile 0 has just been used, which leaves tile 1 as the oldest. Evicting by order of insertion
  // would have dropped tile 0 instead.
  cache.insert(level, 0, tile(32), float_tile);
  EXPECT_EQ(cache.size(), 32u);
  EXPECT_TRUE(cache.get(level, 0, tile(0)));
  EXPECT_FALSE(cache.get(level, 0, tile(1)));
  EXPECT_TRUE(cache.get(level, 0, tile(32)));
  EXPECT_FALSE(cache.get(level, 1, tile(0)));  // another channel is another key

  // The budget is in bytes. A 1 MiB tile can never fit into 100, so it is not stored.
  ViewportTileCache small(100);
  small.insert(level, 0, tile(0), float_tile);
  EXPECT_EQ(small.size(), 0u);  // larger than the whole budget
}

TEST(ViewportTiles, DroppedStackEntriesAreMissesAndPurged) {
  ViewportTileCache cache;
  auto stack = synthetic_level(512, 512, 1, 1, nullptr);
  LevelSource level = source(stack);
  const SourceTile tile{0, 0, 512, 512, false};
  cache.insert(level, 0, tile,
               std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U16, 512, 512)).share());
  // Both references must go, since either would keep the stack alive. The cache does not own it,
  // and the entry is dead from here on.
  level.stack.reset();
  stack.reset();
  const auto other = source(synthetic_level(512, 512, 1, 1, nullptr));
  // A new stack with the same dimensions, channel and tile must miss. A key made of the bare
  // address could match by chance if the memory were reused.
  EXPECT_FALSE(cache.get(other, 0, tile));
  // The dead entry still counts towards size and bytes until it is purged.
  EXPECT_EQ(cache.size(), 1u);
  cache.purge_dead();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.used_bytes(), 0u);
}

// A view over level 1 (half resolution) equals the full plane cut and sampled by hand at the same points.
TEST(ViewportTiles, LevelViewMatchesHandSampledFullPlane) {
  const std::uint64_t W = 1500, H = 1100;
  const auto base = synthetic_level(W, H, 1, 1, nullptr);
  const auto half = synthetic_level(W, H, 2, 1, nullptr);
  ViewportRequest request;
  request.displays = {gray16()};
  // A range narrower than the data, so that scaling and clamping at both ends are compared too.
  request.displays[0].min = 1000;
  request.displays[0].max = 30000;
  request.level = source(half, 2.0);
  request.base = source(base);
  request.view_rect = {301.5, 122.25, 997.0, 801.0};
  request.output_width = 423;
  request.output_height = 377;
  int partials = 0;
  ViewportTileCache cache;
  const auto image = render_viewport_request(request, cache, [&](const RgbaImage&) { ++partials; });
  ASSERT_TRUE(image && *image);

  const auto full = *base->plane_at(0);
  const auto& full_samples = *full->get_if<std::uint16_t>();
  std::vector<std::uint16_t> sampled;
  const double step_x = request.view_rect.width / 423, step_y = request.view_rect.height / 377;
  for (std::uint64_t r = 0; r < 377; ++r)
    for (std::uint64_t c = 0; c < 423; ++c) {
      // Samples are taken at the centre of each output pixel. The first is at x = 301.5 + 0.5 ×
      // 997 / 423 ≈ 302.68 and y = 122.25 + 0.5 × 801 / 377 ≈ 123.31.
      const double X = request.view_rect.x + (c + 0.5) * step_x, Y = request.view_rect.y + (r + 0.5) * step_y;
      // Level pixel ⌊X / 2⌋ equals the full plane's pixel at twice that index. For the first
      // output pixel, columns 151 and rows 61 lead to (302, 122), whose sample is 302 × 7 + 122 ×
      // 13 = 3700.
      sampled.push_back(full_samples.at(std::uint64_t(X / 2) * 2, std::uint64_t(Y / 2) * 2));
    }
  const auto expected_plane = ij::core::testing::plane_of<std::uint16_t>(423, 377, sampled);
  std::vector<std::uint8_t> expected(423 * 377 * 4);
  ij::core::render_lut_rgba(expected_plane, request.displays[0].lut.entries, 1000, 30000, expected);
  EXPECT_EQ(std::vector<std::uint8_t>((*image)->pixels.get(), (*image)->pixels.get() + (*image)->byte_size()),
            expected);
  // The view needs two level tiles (level columns 150-650, rows 61-462), both missing: a partial after
  // tile 1.
  EXPECT_EQ(partials, 1);

  // Warm: every tile resident, rendered in the first pass with no partial and no read.
  partials = 0;
  const auto again = render_viewport_request(request, cache, [&](const RgbaImage&) { ++partials; });
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(partials, 0);
}

// Every output pixel, for views that copy whole rows, repeat columns when zoomed in, skip them when zoomed
// out and cross the right and bottom margins a coarser level leaves, is the sample the rule picks: the
// level's pixel inside the level's extent, level 0's pixel outside it.
TEST(ViewportTiles, EveryOutputPixelIsTheNearestSampleOfItsSource) {
  const std::uint64_t W = 1025, H = 777;  // level 1 is 512 × 388: extent 1024 × 776, one-pixel margins
  const auto base = synthetic_level(W, H, 1, 1, nullptr);
  const auto half = synthetic_level(W, H, 2, 1, nullptr);
  struct Case {
    std::uint64_t factor;
    ViewRect view;
    std::uint64_t out_w, out_h;
  };
  // In order: the whole image at its own size over level 1, with both margins; the bottom right
  // corner at four output pixels per image pixel; a one-to-one view from a fractional x; the whole
  // image shrunk, with steps of about 3.4 and 3.9; and a narrow view across the tile boundaries at
  // 512.
  for (const Case& k :
       {Case{2, {0, 0, 1025, 777}, 1025, 777}, Case{2, {1000.25, 700.5, 24.75, 76.5}, 99, 306},
        Case{1, {3.5, 5, 1020, 700}, 1020, 700}, Case{2, {0, 0, 1025, 777}, 300, 200},
        Case{1, {511.75, 0.5, 2.5, 776}, 10, 3}}) {
    ViewportRequest request = whole_view(base, k.out_w, k.out_h);
    request.displays[0].min = 500;
    request.displays[0].max = 20000;
    if (k.factor == 2) request.level = source(half, 2.0);
    request.view_rect = k.view;
    // A fresh cache for each case, so no tile carries over from the one before.
    ViewportTileCache cache;
    const auto image = render_viewport_request(request, cache);
    ASSERT_TRUE(image && *image);

    const double ex = k.factor == 2 ? 1024 : double(W), ey = k.factor == 2 ? 776 : double(H);
    std::vector<std::uint16_t> sampled;
    const double step_x = k.view.width / double(k.out_w), step_y = k.view.height / double(k.out_h);
    for (std::uint64_t r = 0; r < k.out_h; ++r)
      for (std::uint64_t c = 0; c < k.out_w; ++c) {
        const double X = k.view.x + (double(c) + 0.5) * step_x, Y = k.view.y + (double(r) + 0.5) * step_y;
        // Passing either edge is enough: a point below row 776 comes from level 0 even when its
        // column is inside the level.
        const bool outside = X >= ex || Y >= ey;
        const double f = outside ? 1.0 : double(k.factor);
        // X = 1000.375 with factor 2 gives ⌊500.1875⌋ × 2 = 1000. X = 1024.5 lies outside the
        // level, so the factor is 1 and column 1024 is used.
        sampled.push_back(
            synthetic_value(std::uint64_t(std::floor(X / f) * f), std::uint64_t(std::floor(Y / f) * f), 0));
      }
    const auto expected_plane = ij::core::testing::plane_of<std::uint16_t>(k.out_w, k.out_h, sampled);
    std::vector<std::uint8_t> expected(k.out_w * k.out_h * 4);
    ij::core::render_lut_rgba(expected_plane, request.displays[0].lut.entries, 500, 20000, expected);
    EXPECT_EQ(
        std::vector<std::uint8_t>((*image)->pixels.get(), (*image)->pixels.get() + (*image)->byte_size()),
        expected)
        << k.view.x << "," << k.view.y << " " << k.out_w << "×" << k.out_h;
  }
}

TEST(ViewportTiles, CancellationStopsBetweenTiles) {
  const Reads reads = counter();
  const auto stack = synthetic_level(2048, 2048, 1, 1, reads);
  const ViewportRequest request = whole_view(stack, 512, 512);
  ViewportTileCache cache;
  int checks = 0;
  // 2048 / 512 = 4, so the view needs 16 tiles. The callback answers false 19 times and true from
  // the 20th call, by which point one region has been read.
  const auto image = render_viewport_request(
      request, cache, {}, [&] { return ++checks > 16 + 3; });  // 16 first-pass probes, then 3 reads
  // Cancellation is a successful result without an image, which keeps it apart from a failed
  // request.
  ASSERT_TRUE(image);
  EXPECT_FALSE(*image);
  EXPECT_EQ(reads->load(), 1u);
}

}  // namespace
}  // namespace app
