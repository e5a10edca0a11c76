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

// ApplyRange {0, 127} of an 8-bit pixel v: ⌊v · 256 / 127⌋ clamped to 255.
const Operation stretch{Operation::ApplyRange{0, 127}};
const Operation binary_outline{Operation::Binary{BinaryOp{BinaryOp::Outline{}}}};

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
  const auto got = load_scoped_plane(*stack, 0, &stretch, &mask);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(samples<std::uint8_t>(**got), (std::vector<std::uint8_t>{1, 4, 3, 4, 5, 6}));
  const auto whole = load_scoped_plane(*stack, 0, &stretch, nullptr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(samples<std::uint8_t>(**whole), (std::vector<std::uint8_t>{2, 4, 6, 8, 10, 12}));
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
  const auto stack = stack_of({plane_of<std::uint8_t>(2, 1, {0, 0}), plane_of<std::uint8_t>(2, 1, {255, 0}),
                               plane_of<std::uint8_t>(2, 1, {1, 0})},
                              PixelType::U8);
  const auto not_binary = load_scoped_plane(*stack, 2, &binary_outline, nullptr);
  EXPECT_EQ(not_binary.error().kind(), OpError::Kind::NotBinary);
  EXPECT_EQ(not_binary.error().message(), "Plane 3 is not an 8-bit binary mask");
  EXPECT_TRUE(check_binary_plane(*PlaneBuffer::zeros(PixelType::U8, 0, 0), 0));
  EXPECT_TRUE(check_binary_plane(**stack->plane_at(1), 1));
  EXPECT_EQ(check_binary_plane(*PlaneBuffer::zeros(PixelType::U16, 1, 1), 6).error().message(),
            "Plane 7 is not an 8-bit binary mask");

  // The operation's own error comes through unchanged.
  const Operation bad_kernel{Operation::Convolve{{1, 2}, 3, 3, false}};
  const auto failed = load_scoped_plane(*stack, 1, &bad_kernel, nullptr);
  EXPECT_EQ(failed.error().kind(), OpError::Kind::InvalidKernel);
  EXPECT_EQ(failed.error().message(), "kernel must be odd-sized and have 3×3 values");

  const Operation to_float{Operation::ConvertF32{}};
  const RoiMask mask = RoiMask::full(2, 1);
  const auto retyped = load_scoped_plane(*stack, 0, &to_float, &mask);
  EXPECT_EQ(retyped.error().kind(), OpError::Kind::Incompatible);
  EXPECT_EQ(retyped.error().message(), "Selection processing must preserve pixel type");
  EXPECT_TRUE(load_scoped_plane(*stack, 0, &to_float, nullptr));  // without a selection the type may change

  const Operation turn{Operation::Rot90Cw{}};
  EXPECT_EQ(load_scoped_plane(*stack, 0, &turn, &mask).error().message(),
            "Selection processing must preserve plane size");

  const auto missing = load_scoped_plane(*stack, 9, nullptr, nullptr);
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Stack);
  EXPECT_EQ(missing.error().message(), stack->plane_at(9).error().message());
}

}  // namespace
}  // namespace ij::ops
