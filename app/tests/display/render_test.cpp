/*
 * Checks what the renderer produces, byte by byte, on stacks mostly small enough to work out by
 * hand. Helpers build 8-bit channel stacks and display settings; a test puts them in a
 * PlaneRenderRequest, passes it to render_plane_rgba and compares the returned image, histogram,
 * error and generation. Other cases draw a histogram from bare counts, render one plane of a
 * document, or take image buffers directly to see what a new one holds. Pixels are four bytes in
 * the order red, green, blue, alpha.
 */
#include "app/display/render.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ij-core/histogram.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using ij::core::ChannelDisplay;
using ij::core::Hyperstack;
using ij::core::Lut;
using ij::core::SharedStack;
using ij::core::testing::shared_plane_of;

// The range 0 to 255 leaves 8-bit samples unscaled: with the gray table a sample of 201 comes out
// as 201, 201, 201, so expected pixels can be read straight from the input.
ChannelDisplay display(Lut lut, bool active = true) {
  ChannelDisplay d;
  d.lut = std::move(lut);
  d.min = 0;
  d.max = 255;
  d.active = active;
  return d;
}

// Takes one inner list per channel, holding two values because the planes are 2 × 1. The created
// stack is dereferenced at once, so the lists have to make a valid one.
SharedStack channel_stack(std::vector<std::vector<std::uint8_t>> channels) {
  std::vector<ij::core::SharedPlane> planes;
  for (auto& values : channels) planes.push_back(shared_plane_of<std::uint8_t>(2, 1, values));
  return *Hyperstack::from_channel_planes(std::move(planes));
}

std::vector<std::uint8_t> pixels(const RgbaImage& image) {
  return {image.pixels.get(), image.pixels.get() + image.byte_size()};
}

// Both strings matter: the renderer joins describe() and the error of load() into the message the
// failing-channel test expects.
class FailingPlane final : public ij::core::PlaneProvider {
 public:
  std::expected<ij::core::SharedPlane, std::string> load() const override {
    return std::unexpected(std::string("the disk is gone"));
  }
  std::string describe() const override { return "channel one"; }
};

TEST(RenderPlane, NewBufferIsTransparentBlack) {
  const RgbaImage image = new_rgba_buffer(3, 2);
  EXPECT_EQ(image.byte_size(), 24u);
  EXPECT_EQ(pixels(image), std::vector<std::uint8_t>(24, 0));
  EXPECT_FALSE(image.has_visible_pixel());
}

// Released images are recycled: a new zeroed image is still all zero, and a plane rendered over a buffer
// that held other pixels shows only its own.
TEST(RenderPlane, RecycledBuffersAreClearedOrOverwritten) {
  const std::uint32_t side = 1024;  // 4 MiB: large enough to be recycled
  for (int round = 0; round < 2; ++round) {
    {
      // The inner scope ends this image's life before the next one of equal size is requested, so
      // its memory can come back. The fill byte 0xA5 is 165, which neither a zeroed image nor the
      // rendered samples 0 to 6 contain, so a leftover shows.
      RgbaImage used = new_rgba_buffer_for_overwrite(side, side);
      std::fill_n(used.pixels.get(), used.byte_size(), std::uint8_t{0xA5});
    }
    if (round == 0) {
      const RgbaImage image = new_rgba_buffer(side, side);
      EXPECT_EQ(std::count(image.pixels.get(), image.pixels.get() + image.byte_size(), 0), 4 * side * side);
    } else {
      PlaneRenderRequest request;
      std::vector<std::uint8_t> values(side * side);
      for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::uint8_t(i % 7);
      request.stack = Hyperstack::from_plane(shared_plane_of<std::uint8_t>(side, side, values));
      request.displays = {display(Lut::grays())};
      const PlaneRenderOutput out = render_plane_rgba(std::move(request));
      ASSERT_TRUE(out.image);
      const auto* p = out.image->pixels.get();
      for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_TRUE(p[4 * i] == values[i] && p[4 * i + 1] == values[i] && p[4 * i + 2] == values[i] &&
                    p[4 * i + 3] == 255)
            << i;
    }
  }
}

// Bar heights of the 256 × 96 histogram drawing, from the bottom row up.
std::vector<int> bar_heights(const RgbaImage& image) {
  std::vector<int> heights(image.width, 0);
  // Climbs from the bottom row until the red byte is no longer 200, the bar color. The condition
  // compares y before decrementing it, so row 0 is still visited and the unsigned wrap afterwards
  // is never used as an index.
  for (std::uint32_t x = 0; x < image.width; ++x)
    for (std::uint32_t y = image.height;
         y-- > 0 && image.pixels[(std::size_t{y} * image.width + x) * 4] == 200;)
      ++heights[x];
  return heights;
}

TEST(RenderPlane, HistogramDrawingCoversTheValueRangeOfEveryType) {
  // A 16-bit plane whose values span 0-65535 fills every column (its histogram is binned to the columns).
  std::vector<std::uint16_t> values(256 * 64);
  // 16,384 samples in steps of 4 run from 0 to 65,532. Spread over 256 columns that is 64 samples
  // a column, so all bars share the peak height of 96.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::uint16_t(i * 4);
  const auto h16 = ij::core::histogram(*shared_plane_of<std::uint16_t>(256, 64, values));
  const RgbaImage drawn = render_histogram_rgba(h16.counts);
  ASSERT_EQ(drawn.width, 256u);
  ASSERT_EQ(drawn.height, 96u);
  EXPECT_EQ(bar_heights(drawn), std::vector<int>(256, 96));
  EXPECT_EQ(std::vector<std::uint8_t>(drawn.pixels.get(), drawn.pixels.get() + 4),
            (std::vector<std::uint8_t>{200, 200, 200, 255}));

  // A count per 16-bit value is summed down to the columns: values 32768 and up fill the right half.
  std::vector<std::uint32_t> per_value(65'536, 0);
  // Each column sums 256 values, so value 32,768 opens column 128, and columns 128 to 255 reach
  // the peak of 256.
  for (std::size_t v = 32'768; v < per_value.size(); ++v) per_value[v] = 1;
  per_value[100] = 128;  // column 0 holds half the peak of 256
  const auto heights = bar_heights(render_histogram_rgba(per_value));
  EXPECT_EQ(heights[0], 48);
  EXPECT_EQ(std::count(heights.begin() + 1, heights.begin() + 128, 0), 127);
  EXPECT_EQ(std::count(heights.begin() + 128, heights.end(), 96), 128);

  // All-zero counts draw no bars: every pixel is the dark ground.
  const RgbaImage empty = render_histogram_rgba(std::vector<std::uint32_t>(256, 0));
  for (std::size_t i = 0; i < empty.byte_size(); i += 4)
    ASSERT_EQ(std::vector<std::uint8_t>(empty.pixels.get() + i, empty.pixels.get() + i + 4),
              (std::vector<std::uint8_t>{27, 27, 27, 255}));
}

TEST(RenderPlane, SingleChannelThroughLutThenThresholdTintInclusive) {
  PlaneRenderRequest request;
  request.stack = channel_stack({{100, 201}});
  request.displays = {display(Lut::grays())};
  // The tint mixes 40 % red into the pixel: sample 100 becomes 0.6 × 100 + 0.4 × 255 = 162 in red
  // and 0.6 × 100 = 60 in green and blue.
  request.threshold_overlay = std::pair{100.0, 200.0};  // 100 is the lower bound, 201 just above the upper
  request.want_histogram = true;
  request.generation = 7;
  const PlaneRenderOutput out = render_plane_rgba(std::move(request));
  ASSERT_TRUE(out.image);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.generation, 7u);
  EXPECT_EQ(pixels(*out.image), (std::vector<std::uint8_t>{162, 60, 60, 255, 201, 201, 201, 255}));
  ASSERT_TRUE(out.histogram);
  std::uint64_t total = 0;
  for (auto n : out.histogram->counts) total += n;
  EXPECT_EQ(total, 2u);
}

TEST(RenderPlane, CompositeCurrentChannelBeyondStackTintsAndMeasuresTheLast) {
  PlaneRenderRequest request;
  request.stack = channel_stack({{10, 10}, {50, 60}});
  request.displays = {display(Lut::by_name("Red").value()), display(Lut::by_name("Green").value())};
  request.composite = true;
  request.channel_count = 2;
  // A stack of two has no channel 5, so the last one, index 1, is used. Threshold and histogram
  // then look at the green samples 50 and 60, not at the red 10s.
  request.c = 5;
  // The tint works on the composed color: pixel 1 gets 0.6 × 10 + 102 = 108 in red and 0.6 × 60 =
  // 36 in green.
  request.threshold_overlay = std::pair{55.0, 70.0};
  request.want_histogram = true;
  const PlaneRenderOutput out = render_plane_rgba(std::move(request));
  ASSERT_TRUE(out.image);
  // Pixel 0: red 10 + green 50, not tinted (50 < 55). Pixel 1: red 10 + green 60, tinted.
  EXPECT_EQ(pixels(*out.image), (std::vector<std::uint8_t>{10, 50, 0, 255, 108, 36, 0, 255}));
  ASSERT_TRUE(out.histogram);
  EXPECT_EQ(out.histogram->counts[50], 1u);
  EXPECT_EQ(out.histogram->counts[60], 1u);
}

TEST(RenderPlane, CompositeOfOneChannelEqualsSingleChannel) {
  PlaneRenderRequest composite;
  composite.stack = channel_stack({{30, 240}});
  composite.displays = {display(Lut::by_name("Cyan").value())};
  composite.composite = true;
  // Copied before the flag is cleared, so the two requests differ in composite alone.
  PlaneRenderRequest single = composite;
  single.composite = false;
  EXPECT_EQ(pixels(*render_plane_rgba(composite).image), pixels(*render_plane_rgba(single).image));
}

TEST(RenderPlane, CompositeWithEveryChannelInactiveIsOpaqueBlack) {
  PlaneRenderRequest request;
  request.stack = channel_stack({{30, 240}, {1, 2}});
  request.displays = {display(Lut::grays(), false), display(Lut::grays(), false)};
  request.composite = true;
  request.channel_count = 2;
  // No channel adds color, yet alpha is 255, unlike a new buffer, whose alpha is 0.
  EXPECT_EQ(pixels(*render_plane_rgba(request).image),
            (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(RenderPlane, FailingMiddleChannelGivesItsErrorAndNoImage) {
  // Channels 0 and 2 can be read, so this also checks that no image is composed from the remaining
  // channels.
  std::vector<ij::core::PlaneSlot> slots = {
      ij::core::PlaneSlot::memory(shared_plane_of<std::uint8_t>(2, 1, {1, 2})),
      ij::core::PlaneSlot::lazy(std::make_shared<FailingPlane>()),
      ij::core::PlaneSlot::memory(shared_plane_of<std::uint8_t>(2, 1, {3, 4}))};
  PlaneRenderRequest request;
  request.stack = *Hyperstack::create(std::move(slots), {2, 1, 3, 1, 1}, ij::core::PixelType::U8);
  request.displays = {display(Lut::grays()), display(Lut::grays()), display(Lut::grays())};
  request.composite = true;
  request.channel_count = 3;
  request.want_histogram = true;
  request.generation = 3;
  const PlaneRenderOutput out = render_plane_rgba(std::move(request));
  EXPECT_FALSE(out.image);
  EXPECT_FALSE(out.histogram);
  // The generation comes back with a failure too, so the receiver can match the error to its
  // request.
  EXPECT_EQ(out.generation, 3u);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(*out.error, "failed to load channel one: the disk is gone");
}

TEST(RenderPlane, DocumentPlaneOfCompositeRendersOnlyChannelC) {
  auto document = *ij::core::ImageDocument::create(
      channel_stack({{10, 20}, {50, 60}}), std::nullopt,
      {display(Lut::by_name("Red").value()), display(Lut::by_name("Green").value())});
  document.composite = true;
  // The document's composite flag does not add the channels here; if it did, red would show 10 and
  // 20.
  const auto image = render_document_plane(document, 1, 0, 0);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixels(*image), (std::vector<std::uint8_t>{0, 50, 0, 255, 0, 60, 0, 255}));
  // Channel 2 is past the end and gives no image, whereas the composite render above falls back to
  // the last channel.
  EXPECT_FALSE(render_document_plane(document, 2, 0, 0));
}

}  // namespace
}  // namespace app
