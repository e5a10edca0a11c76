/*
 * Checks how an image document is built from a stack of planes, and how its title, current view,
 * lookup tables and unit spelling are worked out. Most tests build tiny planes in memory, pass
 * them through Hyperstack into ImageDocument::from_stack, and compare the result with values
 * worked by hand. Two plane providers take the place of lazily loaded planes: one fails, the other
 * counts its loads, which shows what a document reads while it is built and which error it passes
 * on. The later document tests change the fields of a finished document directly and then query
 * it.
 */
#include "ij-core/doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "ij-core/tests/plane_values.hpp"

namespace ij::core {
namespace {

using testing::plane_of;
using testing::shared_plane_of;

// Dereferences the result unchecked, so the channels must be ones from_channel_planes accepts; the
// callers here pass planes of one size and one pixel type.
SharedStack stack_of(std::vector<SharedPlane> channels) {
  return *Hyperstack::from_channel_planes(std::move(channels));
}

TEST(ImageDocument, DefaultDisplaysPerPixelType) {
  struct Case {
    const char* name;
    SharedPlane plane;
    double min, max;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 8-bit and RGB planes get the fixed range 0 to 255 whatever they hold, while 16-bit and float
  // planes get their own minimum and maximum. A constant plane would give an empty range, so its
  // maximum is raised by one: 9, 9 becomes 9 to 10. With no number to measure, as in the all-NaN
  // plane, the range is 0 to 1.
  const Case cases[] = {
      {"8-bit", shared_plane_of<std::uint8_t>(2, 1, {3, 9}), 0, 255},
      {"RGB", shared_plane_of<Rgb8>(1, 1, {{1, 2, 3}}), 0, 255},
      {"16-bit", shared_plane_of<std::uint16_t>(3, 1, {4000, 100, 2500}), 100, 4000},
      {"16-bit constant", shared_plane_of<std::uint16_t>(2, 1, {9, 9}), 9, 10},
      {"float constant", shared_plane_of<float>(2, 1, {7.5f, 7.5f}), 7.5, 8.5},
      {"float all NaN", shared_plane_of<float>(2, 1, {nan, nan}), 0, 1},
  };
  for (const Case& c : cases) {
    auto doc = ImageDocument::from_stack(Hyperstack::from_plane(c.plane), std::nullopt);
    ASSERT_TRUE(doc) << c.name;
    // An assertion, not an expectation, because the next line indexes the first display.
    ASSERT_EQ(doc->displays.size(), 1u);
    const ChannelDisplay& d = doc->displays[0];
    EXPECT_EQ(d.min, c.min) << c.name;
    EXPECT_EQ(d.max, c.max) << c.name;
    EXPECT_EQ(d.lut, Lut::grays());
    EXPECT_TRUE(d.active);
    EXPECT_FALSE(doc->composite);
    EXPECT_FALSE(doc->unsaved);
    EXPECT_EQ(doc->level, 0u);
    EXPECT_FALSE(doc->threshold || doc->calibration || doc->scale_bar || doc->selection || doc->name);
    EXPECT_EQ(doc->pyramid, nullptr);
    EXPECT_EQ(doc->source_info, nullptr);
  }
}

TEST(ImageDocument, ThreeChannelsAreCompositeAndAllGrays) {
  auto stack = stack_of({shared_plane_of<std::uint8_t>(1, 1, {1}), shared_plane_of<std::uint8_t>(1, 1, {2}),
                         shared_plane_of<std::uint8_t>(1, 1, {3})});
  auto doc = ImageDocument::from_stack(stack, std::filesystem::path("/data/cells.tif"));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->displays.size(), 3u);
  for (const ChannelDisplay& d : doc->displays) EXPECT_EQ(d.lut.name, "Grays");
  EXPECT_TRUE(doc->composite);
  EXPECT_EQ(doc->stack, stack);  // shared, not copied
}

TEST(ImageDocument, DisplayCountMustMatchChannels) {
  auto stack = stack_of({shared_plane_of<std::uint8_t>(1, 1, {1}), shared_plane_of<std::uint8_t>(1, 1, {2}),
                         shared_plane_of<std::uint8_t>(1, 1, {3})});
  // Unlike from_stack, create takes the displays from its caller, so their number can disagree
  // with the stack: here two displays for three channels.
  auto doc = ImageDocument::create(stack, std::nullopt,
                                   {ChannelDisplay{Lut::grays()}, ChannelDisplay{Lut::grays()}});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), StackError::Kind::DisplayCount);
  EXPECT_EQ(doc.error().message(), "document has 2 channel displays, expected 3");
}

// A plane that can never be read. The expected document error is assembled from both texts:
// describe() names the plane and the string from load() gives the cause.
class FailingProvider final : public PlaneProvider {
 public:
  std::expected<SharedPlane, std::string> load() const override {
    return std::unexpected(std::string("the file is truncated"));
  }
  std::string describe() const override { return "x.tif page 2"; }
};

TEST(ImageDocument, FirstPlaneErrorOfAnyChannelFailsTheDocument) {
  // The dimensions are width, height, channels, slices and frames. Creating the stack succeeds
  // although its second plane cannot load, so the failure only shows once a document asks for the
  // display range of that channel.
  auto stack = *Hyperstack::create({PlaneSlot::memory(shared_plane_of<std::uint8_t>(1, 1, {1})),
                                    PlaneSlot::lazy(std::make_shared<FailingProvider>())},
                                   {1, 1, 2, 1, 1}, PixelType::U8);
  auto doc = ImageDocument::from_stack(stack, std::nullopt);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), StackError::Kind::Load);
  EXPECT_EQ(doc.error().message(), "failed to load x.tif page 2: the file is truncated");

  // Channels count from zero, so index 2 is one past the end of this two-channel stack and is
  // reported by position, not as a load failure.
  auto beyond = ChannelDisplay::for_channel(*stack, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "C2 Z0 T0 is outside the stack");
}

// A lazy channel plane that counts its loads and fails for the channels named.
class CountingProvider final : public PlaneProvider {
 public:
  CountingProvider(std::uint16_t value, bool fails) : value_(value), fails_(fails) {}
  std::expected<SharedPlane, std::string> load() const override {
    // Counted before the failure check, so failed attempts are included too.
    ++loads;
    if (fails_) return std::unexpected("channel " + std::to_string(value_) + " is damaged");
    // Both pixels depend on the channel number, so a display range given to the wrong channel
    // shows up: channel 5 holds 5 and 22, channel 6 holds 6 and 25.
    return shared_plane_of<std::uint16_t>(2, 1, {value_, static_cast<std::uint16_t>(3 * value_ + 7)});
  }
  std::string describe() const override { return "c" + std::to_string(value_); }
  // Mutable because load() is const, and atomic so that loads running on several threads at once
  // are all counted.
  mutable std::atomic<int> loads = 0;

 private:
  std::uint16_t value_;
  bool fails_;
};

TEST(ImageDocument, ManyChannelsReadEachFirstPlaneOnceAndKeepChannelOrder) {
  constexpr std::uint64_t channels = 96, slices = 2;
  // Builds the stack and also returns its providers, in slot order, so that the test can read
  // their counters afterwards.
  const auto make = [&](std::initializer_list<std::uint64_t> failing) {
    std::vector<std::shared_ptr<CountingProvider>> providers;
    std::vector<PlaneSlot> slots;
    for (std::uint64_t i = 0; i < channels * slices; ++i) {
      // Channels vary fastest in the slot order, then slices: with 96 channels, slot 100 is
      // channel 4 of slice 1.
      const auto c = static_cast<std::uint16_t>(i % channels);
      // Only planes of the first slice can fail, since those are the ones a document reads for its
      // ranges.
      const bool fails = i < channels && std::find(failing.begin(), failing.end(), c) != failing.end();
      providers.push_back(std::make_shared<CountingProvider>(c, fails));
      slots.push_back(PlaneSlot::lazy(providers.back()));
    }
    auto stack = *Hyperstack::create(std::move(slots), {2, 1, channels, slices, 1}, PixelType::U16);
    return std::pair{stack, providers};
  };

  auto [stack, providers] = make({});
  auto doc = ImageDocument::from_stack(stack, std::nullopt);
  ASSERT_TRUE(doc);
  for (std::uint64_t c = 0; c < channels; ++c) {
    EXPECT_EQ(doc->displays[c].min, c) << c;
    EXPECT_EQ(doc->displays[c].max, 3 * c + 7) << c;
    EXPECT_EQ(providers[c]->loads, 1) << c;             // read once, then cached
    EXPECT_EQ(providers[channels + c]->loads, 0) << c;  // the other slices stay lazy
  }
  // The plane that was read for the range is still held by the stack: two 16-bit pixels, 4 bytes.
  EXPECT_EQ(stack->resident_plane_at(5, 0, 0)->byte_size(), 4u);

  // Of several failing channels the document reports the first in channel order.
  auto [bad, bad_providers] = make({61, 17, 90});
  auto failed = ImageDocument::from_stack(bad, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to load c17: channel 17 is damaged");
}

TEST(ImageDocument, TitleRules) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::filesystem::path> path;
    std::string expected;
  };
  // A set name wins, even an empty one. Otherwise the last real component of the path is the
  // title, so a trailing slash or "/." still gives "series", and paths without such a component
  // give "Untitled". Invalid UTF-8 is replaced by U+FFFD: the bytes FF and C3 give one each, while
  // the cut-off sequence E2 82 gives one for both bytes.
  const Case cases[] = {
      {std::nullopt, "/data/cells.tif", "cells.tif"},
      {"A", "/data/cells.tif", "A"},
      {"", "/data/cells.tif", ""},
      {std::nullopt, std::nullopt, "Untitled"},
      {std::nullopt, "/", "Untitled"},
      {std::nullopt, "", "Untitled"},
      {std::nullopt, "/data/series/", "series"},
      {std::nullopt, "/data/series/.", "series"},
      {std::nullopt, "/data/..", "Untitled"},
      {std::nullopt, "relative.png", "relative.png"},
      {std::nullopt, "/data/caf\xC3\xA9.tif", "caf\xC3\xA9.tif"},
      {std::nullopt, "/data/bad\xFF\xC3.tif", "bad\xEF\xBF\xBD\xEF\xBF\xBD.tif"},
      {std::nullopt, "/data/cut\xE2\x82", "cut\xEF\xBF\xBD"},
  };
  auto doc = *ImageDocument::from_stack(Hyperstack::from_plane(shared_plane_of<std::uint8_t>(1, 1, {0})),
                                        std::nullopt);
  for (const Case& c : cases) {
    doc.name = c.name;
    doc.path = c.path;
    EXPECT_EQ(doc.display_title(), c.expected) << (c.path ? c.path->native() : "(no path)");
  }
}

TEST(ImageDocument, CurrentPlaneAndRange) {
  auto stack =
      stack_of({shared_plane_of<std::uint16_t>(1, 1, {10}), shared_plane_of<std::uint16_t>(1, 1, {20})});
  auto doc = *ImageDocument::from_stack(stack, std::nullopt);
  doc.c = 1;
  doc.threshold = ThresholdRange{3, 4};
  // Values other than the 20 to 21 that the document worked out itself, so the check below proves
  // that the edited display is read.
  doc.displays[1].min = 5;
  doc.displays[1].max = 6;
  EXPECT_EQ(std::get<PixelValue::Gray>((*doc.current_plane())->pixel_value(0, 0).value).value, 20);
  // The range joins two sources: the threshold belongs to the document, the minimum and maximum to
  // the display of the selected channel.
  EXPECT_EQ(doc.current_channel_display_range(), (ChannelDisplayRange{ThresholdRange{3, 4}, 5, 6}));
}

TEST(ImageDocument, CopyChannelLutsNeedsMatchingLength) {
  auto stack =
      stack_of({shared_plane_of<std::uint16_t>(1, 1, {10}), shared_plane_of<std::uint16_t>(1, 1, {20})});
  auto doc = *ImageDocument::from_stack(stack, std::nullopt);
  ASSERT_TRUE(doc.composite);
  // One display for two channels: the call must change nothing, not even the composite flag it was
  // asked to clear.
  const ChannelDisplay one[] = {{Lut::for_channel(0), 0, 1, false}};
  doc.copy_channel_luts(one, false);
  EXPECT_TRUE(doc.composite);
  EXPECT_EQ(doc.displays[0].lut.name, "Grays");

  // With matching lengths the lookup tables, the active flags and the composite flag are taken
  // over. The 0 to 1 ranges given here are not: channel 0 keeps its minimum of 10, and channel 1
  // its maximum of 21, the constant 20 raised by one.
  const ChannelDisplay two[] = {{Lut::for_channel(0), 0, 1, false}, {Lut::for_channel(1), 0, 1, true}};
  doc.copy_channel_luts(two, false);
  EXPECT_FALSE(doc.composite);
  EXPECT_EQ(doc.displays[0].lut, Lut::for_channel(0));
  EXPECT_FALSE(doc.displays[0].active);
  EXPECT_EQ(doc.displays[1].lut.name, "Green");
  EXPECT_EQ(doc.displays[0].min, 10);  // ranges are kept
  EXPECT_EQ(doc.displays[1].max, 21);
}

TEST(NormalizeUnit, MicronSpellingsAndTrimming) {
  // Known spellings of the micrometre, with the micro sign, the Greek mu or a literal backslash
  // escape, all become the micro sign U+00B5 followed by m. Matching is case-sensitive, so "UM"
  // and "Micron" pass through. Trimming covers Unicode spaces such as U+00A0, U+3000, U+202F and
  // U+0085, but only at the ends: "u m" stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {" micron ", "\xC2\xB5m"},
      {"um", "\xC2\xB5m"},
      {"\xCE\xBCm", "\xC2\xB5m"},
      {"microns", "\xC2\xB5m"},
      {"\\u00B5m", "\xC2\xB5m"},
      {"\xC2\xB5m", "\xC2\xB5m"},
      {"UM", "UM"},
      {"Micron", "Micron"},
      {"nm", "nm"},
      {"pixel", "pixel"},
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0um\xE3\x80\x80", "\xC2\xB5m"},
      {"\xE2\x80\x8Bum", "\xE2\x80\x8Bum"},  // zero-width space is not a space character
      {"\xE2\x80\xAF mm \xC2\x85", "mm"},
      {"u m", "u m"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_unit(in), out) << in;
}

}  // namespace
}  // namespace ij::core
