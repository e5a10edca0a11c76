#include "ij-ops/scope.hpp"

#include <gtest/gtest.h>

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PixelType;
using core::PlaneBuffer;
using core::PlaneSlot;
using core::RoiMask;
using core::Samples;

template <class T>
PlaneBuffer plane_of(std::uint64_t w, std::uint64_t h, std::vector<T> v) {
  return *PlaneBuffer::from_samples<T>(w, h, Samples<T>(v.begin(), v.end()));
}

template <class T>
std::vector<T> samples(const PlaneBuffer& p) {
  const auto s = p.get_if<T>()->samples();
  return {s.begin(), s.end()};
}

core::SharedStack stack_of(std::vector<PlaneBuffer> planes, PixelType type) {
  std::vector<PlaneSlot> slots;
  const auto w = planes[0].width(), h = planes[0].height();
  const auto n = planes.size();
  for (auto& p : planes) slots.push_back(PlaneSlot::memory(std::move(p).share()));
  return *Hyperstack::create(std::move(slots), {w, h, 1, n, 1}, type);
}

// A stand-in operation: adds 100 to every 8-bit pixel.
ScopedStep add_100(bool binary = false) {
  return {binary, [](const PlaneBuffer& p, std::uint64_t) -> std::expected<PlaneBuffer, std::string> {
            PlaneBuffer out = p;
            for (auto& v : out.get_if<std::uint8_t>()->samples()) v = static_cast<std::uint8_t>(v + 100);
            return out;
          }};
}

TEST(ScopedPlane, WithoutOperationIsTheSourcePlaneItself) {
  const auto stack =
      stack_of({plane_of<std::uint8_t>(2, 1, {1, 2}), plane_of<std::uint8_t>(2, 1, {3, 4})}, PixelType::U8);
  const auto got = load_scoped_plane(*stack, 1, nullptr, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), stack->plane_at(1)->get());
  EXPECT_EQ(scoped_plane_description(1), "scoped processing of plane 2");
}

TEST(ScopedPlane, MaskKeepsSourcePixelsOutside) {
  const auto stack = stack_of({plane_of<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6})}, PixelType::U8);
  const RoiMask mask{{1, 0}, 1, 0, 2, 1};  // only (1, 0) is inside; (2, 0) is in the rectangle but 0
  const ScopedStep step = add_100();
  const auto got = load_scoped_plane(*stack, 0, &step, &mask);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(samples<std::uint8_t>(**got), (std::vector<std::uint8_t>{1, 102, 3, 4, 5, 6}));
  const auto whole = load_scoped_plane(*stack, 0, &step, nullptr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(samples<std::uint8_t>(**whole), (std::vector<std::uint8_t>{101, 102, 103, 104, 105, 106}));
}

TEST(ScopedPlane, RestoreKeepsFloatBitsExactly) {
  const auto source = plane_of<float>(3, 1, {NAN, 7, -0.0f});
  const auto processed = plane_of<float>(3, 1, {1, 2, 3});
  // (0, 0) lies left of the rectangle, (2, 0) in it with byte 0: both come back from the source.
  const auto got = restore_outside_mask(processed, source, RoiMask{{1, 0}, 1, 0, 2, 1});
  ASSERT_TRUE(got);
  const auto s = samples<float>(*got);
  EXPECT_TRUE(std::isnan(s[0]));
  EXPECT_EQ(s[1], 2.0f);
  EXPECT_TRUE(s[2] == 0.0f && std::signbit(s[2]));
}

TEST(ScopedPlane, Errors) {
  const auto stack = stack_of({plane_of<std::uint8_t>(1, 1, {0}), plane_of<std::uint8_t>(1, 1, {255}),
                               plane_of<std::uint8_t>(1, 1, {1})},
                              PixelType::U8);
  const ScopedStep binary = add_100(true);
  EXPECT_EQ(load_scoped_plane(*stack, 2, &binary, nullptr).error(), "Plane 3 is not an 8-bit binary mask");
  EXPECT_TRUE(load_scoped_plane(*stack, 1, &binary, nullptr));
  EXPECT_TRUE(check_binary_plane(*PlaneBuffer::zeros(PixelType::U8, 0, 0), 0));
  EXPECT_EQ(check_binary_plane(*PlaneBuffer::zeros(PixelType::U16, 1, 1), 6).error(),
            "Plane 7 is not an 8-bit binary mask");

  const ScopedStep failing{
      false, [](const PlaneBuffer&, std::uint64_t index) -> std::expected<PlaneBuffer, std::string> {
        return std::unexpected("no operation on plane " + std::to_string(index));
      }};
  EXPECT_EQ(load_scoped_plane(*stack, 1, &failing, nullptr).error(), "no operation on plane 1");

  const ScopedStep to_float{
      false, [](const PlaneBuffer& p, std::uint64_t) -> std::expected<PlaneBuffer, std::string> {
        return *PlaneBuffer::zeros(PixelType::F32, p.width(), p.height());
      }};
  const RoiMask mask = RoiMask::full(1, 1);
  EXPECT_EQ(load_scoped_plane(*stack, 0, &to_float, &mask).error(),
            "Selection processing must preserve pixel type");
  EXPECT_TRUE(load_scoped_plane(*stack, 0, &to_float, nullptr));  // without a selection the type may change

  const ScopedStep grow{false,
                        [](const PlaneBuffer&, std::uint64_t) -> std::expected<PlaneBuffer, std::string> {
                          return *PlaneBuffer::zeros(PixelType::U8, 2, 2);
                        }};
  EXPECT_EQ(load_scoped_plane(*stack, 0, &grow, &mask).error(),
            "Selection processing must preserve plane size");

  EXPECT_EQ(load_scoped_plane(*stack, 9, nullptr, nullptr).error(), stack->plane_at(9).error().message());
}

}  // namespace
}  // namespace ij::ops
