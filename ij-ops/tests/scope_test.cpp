/*
 * Checks how an operation is applied to part of an image: to one plane through load_scoped_plane,
 * to a plane produced on demand by ScopedOpPlane, and to a whole document through
 * apply_operation_to_document. A scope limits the work to ranges of channels and slices and to a
 * selection, and whatever lies outside must come back unchanged. Several tests compare plane
 * pointers, not just pixels, to show that an untouched plane is the source plane itself. The rest
 * covers which document properties survive and the exact error messages.
 */
#include "ij-ops/scope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "ij-core/doc.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PixelType;
using core::PlaneBuffer;
using core::PlaneSlot;
using core::RoiMask;
using core::Samples;

using core::testing::plane_of;

using core::testing::samples;

core::SharedStack stack_of(std::vector<PlaneBuffer> planes, PixelType type) {
  std::vector<PlaneSlot> slots;
  // The size is read before the loop moves the planes away. There must be at least one plane, and
  // all of them become slices of a single channel and frame.
  const auto w = planes[0].width(), h = planes[0].height();
  const auto n = planes.size();
  for (auto& p : planes) slots.push_back(PlaneSlot::memory(std::move(p).share()));
  return *Hyperstack::create(std::move(slots), {w, h, 1, n, 1}, type);
}

// ApplyRange {0, 127} of an 8-bit pixel v: ⌊v · 256 / 127⌋ clamped to 255.
const Operation stretch{Operation::ApplyRange{0, 127}};
// Outline accepts only 8-bit planes made of 0 and 255, which makes it a handy way to provoke the
// binary mask error.
const Operation binary_outline{Operation::Binary{BinaryOp{BinaryOp::Outline{}}}};

TEST(ScopedPlane, WithoutOperationIsTheSourcePlaneItself) {
  const auto stack =
      stack_of({plane_of<std::uint8_t>(2, 1, {1, 2}), plane_of<std::uint8_t>(2, 1, {3, 4})}, PixelType::U8);
  const auto got = load_scoped_plane(*stack, 1, nullptr, nullptr);
  ASSERT_TRUE(got);
  // Pointer equality shows that nothing was copied. Indices count from 0 but messages count from
  // 1, so index 1 is described as plane 2.
  EXPECT_EQ(got->get(), stack->plane_at(1)->get());
  EXPECT_EQ(scoped_plane_description(1), "scoped processing of plane 2");
}

TEST(ScopedPlane, MaskKeepsSourcePixelsOutside) {
  const auto stack = stack_of({plane_of<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6})}, PixelType::U8);
  const RoiMask mask{{1, 0}, 1, 0, 2, 1};  // only (1, 0) is inside; (2, 0) is in the rectangle but 0
  const auto got = load_scoped_plane(*stack, 0, &stretch, &mask);
  ASSERT_TRUE(got) << got.error().message();
  // Only the 2 changes, to ⌊2 · 256 / 127⌋ = 4. The 3 lies inside the rectangle of the mask, but
  // its mask byte is 0, so it stays.
  EXPECT_EQ(samples<std::uint8_t>(**got), (std::vector<std::uint8_t>{1, 4, 3, 4, 5, 6}));
  const auto whole = load_scoped_plane(*stack, 0, &stretch, nullptr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(samples<std::uint8_t>(**whole), (std::vector<std::uint8_t>{2, 4, 6, 8, 10, 12}));
}

TEST(ScopedPlane, RestoreKeepsFloatBitsExactly) {
  // NaN and -0.0 are chosen because arithmetic or a plain comparison could lose them; restoring
  // has to copy the bits. The checks below use isnan and signbit, since NaN differs from itself
  // and -0.0 equals 0.0.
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
  // The first two planes are valid binary masks, one of them all 0. The third holds a 1, which is
  // neither 0 nor 255.
  const auto stack = stack_of({plane_of<std::uint8_t>(2, 1, {0, 0}), plane_of<std::uint8_t>(2, 1, {255, 0}),
                               plane_of<std::uint8_t>(2, 1, {1, 0})},
                              PixelType::U8);
  const auto not_binary = load_scoped_plane(*stack, 2, &binary_outline, nullptr);
  EXPECT_EQ(not_binary.error().kind(), OpError::Kind::NotBinary);
  EXPECT_EQ(not_binary.error().message(), "Plane 3 is not an 8-bit binary mask");
  // An empty plane passes, as it has no pixel that breaks the rule. The 16-bit plane below fails
  // on its type alone, although its only value is 0.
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
  // This mask covers the whole plane, yet it still counts as a selection. Changing the pixel type
  // is refused even though no source pixel would have to be merged back.
  const RoiMask mask = RoiMask::full(2, 1);
  const auto retyped = load_scoped_plane(*stack, 0, &to_float, &mask);
  EXPECT_EQ(retyped.error().kind(), OpError::Kind::Incompatible);
  EXPECT_EQ(retyped.error().message(), "Selection processing must preserve pixel type");
  EXPECT_TRUE(load_scoped_plane(*stack, 0, &to_float, nullptr));  // without a selection the type may change

  // A quarter turn makes the 2×1 plane 1×2, so the mask and the source pixels no longer line up
  // with it.
  const Operation turn{Operation::Rot90Cw{}};
  EXPECT_EQ(load_scoped_plane(*stack, 0, &turn, &mask).error().message(),
            "Selection processing must preserve plane size");

  // Index 9 is past the three planes, and the message must be the one the stack itself gives.
  const auto missing = load_scoped_plane(*stack, 9, nullptr, nullptr);
  EXPECT_EQ(missing.error().kind(), OpError::Kind::Stack);
  EXPECT_EQ(missing.error().message(), stack->plane_at(9).error().message());
}

TEST(ScopedOpPlane, ProviderAnswers) {
  const auto stack =
      stack_of({plane_of<std::uint8_t>(2, 1, {1, 2}), plane_of<std::uint8_t>(2, 1, {3, 4})}, PixelType::U8);
  const auto op = std::make_shared<const Operation>(stretch);
  // Without an operation the provider only passes the source plane on: it reports that plane as
  // already resident and asks not to be cached. With an operation the pixels have to be computed,
  // so it is cacheable and has no resident plane.
  const ScopedOpPlane processed(stack, 1, op, nullptr), passed(stack, 1, nullptr, nullptr);
  EXPECT_EQ(processed.describe(), "scoped processing of plane 2");
  EXPECT_TRUE(processed.cacheable());
  EXPECT_FALSE(passed.cacheable());
  EXPECT_EQ(processed.resident_plane(), nullptr);
  EXPECT_EQ(passed.resident_plane().get(), stack->plane_at(1)->get());
  EXPECT_EQ(passed.load()->get(), stack->plane_at(1)->get());
  EXPECT_EQ(samples<std::uint8_t>(**processed.load()), (std::vector<std::uint8_t>{6, 8}));
  EXPECT_FALSE(processed.supports_region_reads());
  const ScopedOpPlane failing(stack, 0, std::make_shared<const Operation>(binary_outline), nullptr);
  // A provider reports failure as plain text, so only the message of the operation error is left.
  EXPECT_EQ(failing.load().error(), "Plane 1 is not an 8-bit binary mask");
}

// A 2-channel, 3-slice 16-bit document: plane i holds 100·i + x in pixel x of a 4×2 plane.
core::ImageDocument document_of() {
  std::vector<PlaneBuffer> planes;
  for (std::uint16_t i = 0; i < 6; ++i) {
    std::vector<std::uint16_t> v;
    for (std::uint16_t k = 0; k < 8; ++k) v.push_back(static_cast<std::uint16_t>(100 * i + k % 4));
    planes.push_back(plane_of<std::uint16_t>(4, 2, v));
  }
  std::vector<PlaneSlot> slots;
  for (auto& p : planes) slots.push_back(PlaneSlot::memory(std::move(p).share()));
  // The channel varies fastest, so plane i belongs to channel i % 2 and slice i / 2.
  auto doc =
      *core::ImageDocument::from_stack(*Hyperstack::create(std::move(slots), {4, 2, 2, 3, 1}, PixelType::U16),
                                       std::filesystem::path("/data/cells.tif"));
  // The properties set from here on differ from one another or from plain defaults, so the tests
  // can tell whether each was kept, swapped, reset or dropped.
  doc.displays[1].lut = core::Lut::inverted();
  doc.displays[0].min = 7;
  doc.displays[0].max = 9;
  doc.channel_names = std::vector<std::string>{"dapi", "gfp"};
  doc.calibration = core::Calibration{"µm", 0.5, 2.0, 3.0};
  doc.selection = core::RoiShape{core::RoiShape::Rect{{1, 0, 2, 2}}};
  doc.scale_bar = core::ScaleBar{};
  doc.c = 1;
  doc.z = 2;
  doc.composite = false;
  return doc;
}

TEST(DocumentProcessing, GeometryReplacesTheStackAndAdjustsCalibration) {
  const auto doc = document_of();
  const auto full = ProcessScope::full(doc.stack->dims());
  // The list holds one operation per channel, and this document has two channels.
  const auto turned = apply_operation_to_document(
      doc, {Operation{Operation::Rot90Cw{}}, Operation{Operation::Rot90Cw{}}}, full);
  ASSERT_TRUE(turned) << turned.error();
  EXPECT_EQ(turned->stack->width(), 2u);
  EXPECT_EQ(turned->stack->height(), 4u);
  // The pixel was 0.5 wide and 2.0 high, so a quarter turn swaps the two. The unequal sizes make a
  // missing swap visible.
  EXPECT_EQ(turned->calibration->pixel_width, 2.0);
  EXPECT_EQ(turned->calibration->pixel_height, 0.5);
  EXPECT_EQ(turned->name, "cells.tif");
  // The name is kept but the path is not. The selection and scale bar, placed for the old
  // geometry, are dropped as well.
  EXPECT_FALSE(turned->path);
  EXPECT_FALSE(turned->selection);
  EXPECT_FALSE(turned->scale_bar);
  EXPECT_EQ(turned->displays, doc.displays);  // not range-changing: the old displays stay
  EXPECT_EQ(turned->channel_names, doc.channel_names);
  EXPECT_EQ(turned->c, 1u);
  EXPECT_EQ(turned->z, 2u);

  const Operation to_u8{Operation::ConvertU8{0, 600}};
  const auto converted = apply_operation_to_document(doc, {to_u8, to_u8}, full);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_EQ(converted->stack->pixel_type(), PixelType::U8);
  // Range-changing over the full image: new default ranges, the old colour tables.
  EXPECT_EQ(converted->displays[0].min, 0.0);
  // The old range of 7 to 9 on channel 0 would make no sense for the converted samples, so it
  // becomes the full 8-bit range.
  EXPECT_EQ(converted->displays[0].max, 255.0);
  EXPECT_EQ(converted->displays[1].lut, core::Lut::inverted());
  EXPECT_EQ(converted->calibration, doc.calibration);

  ProcessScope some = full;
  // Ranges exclude their end, so this is the first slice only. One slice cannot change its pixel
  // type while the others keep theirs.
  some.slices = {0, 1};
  EXPECT_EQ(apply_operation_to_document(doc, {to_u8, to_u8}, some).error(),
            "Geometry and pixel-type changes require the full image and every plane");
  EXPECT_EQ(apply_operation_to_document(doc, {to_u8}, full).error(), "One operation per channel is required");
}

TEST(DocumentProcessing, ScopedPlanesKeepWhatLiesOutside) {
  const auto doc = document_of();
  ProcessScope scope = ProcessScope::full(doc.stack->dims());
  // Channel 1 with slices 1 and 2 selects planes 3 and 5, which is what the condition on i in the
  // loop below expresses.
  scope.channels = {1, 2};
  scope.slices = {1, 3};
  scope.selection = core::RoiShape{core::RoiShape::Rect{{1, 0, 2, 1}}};
  const Operation range{Operation::ApplyRange{0, 1023}};
  const auto got = apply_operation_to_document(doc, {range, range}, scope);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->stack->pixel_type(), PixelType::U16);
  EXPECT_EQ(got->displays, doc.displays);  // partial scope: displays unchanged
  EXPECT_EQ(got->selection, doc.selection);
  EXPECT_TRUE(got->scale_bar);
  EXPECT_EQ(got->calibration, doc.calibration);
  for (std::uint64_t i = 0; i < 6; ++i) {
    const auto plane = got->stack->plane_at(i);
    ASSERT_TRUE(plane) << plane.error().message();
    const bool inside = i % 2 == 1 && i >= 2;
    if (!inside) {
      EXPECT_EQ(plane->get(), doc.stack->plane_at(i)->get()) << i;  // the very source plane
      continue;
    }
    // Only pixels 1 and 2 of the first row change: ⌊v · 65536 / 1023⌋.
    const auto v = [&](std::uint64_t x) {
      // For plane 3 and x = 1 this is ⌊301 · 65536 / 1023⌋ = 19282. The largest input here is 502,
      // so no result reaches the 16-bit limit and no clamp is needed.
      return static_cast<std::uint16_t>(
          std::floor((100.0 * static_cast<double>(i) + static_cast<double>(x)) * 65536.0 / 1023.0));
    };
    const auto s = static_cast<std::uint16_t>(100 * i);
    EXPECT_EQ(samples<std::uint16_t>(**plane),
              (std::vector<std::uint16_t>{
                  s, v(1), v(2), static_cast<std::uint16_t>(s + 3), s, static_cast<std::uint16_t>(s + 1),
                  static_cast<std::uint16_t>(s + 2), static_cast<std::uint16_t>(s + 3)}))
        << i;
  }

  // ApplyRange over the full image sets every range to the type's full scale.
  const auto burnt = apply_operation_to_document(doc, {range, range}, ProcessScope::full(doc.stack->dims()));
  ASSERT_TRUE(burnt) << burnt.error();
  // The samples themselves now carry the stretch, so the display range is reset to the full scale
  // while each colour table stays.
  EXPECT_EQ(burnt->displays[0].max, 65535.0);
  EXPECT_EQ(burnt->displays[1].min, 0.0);
  EXPECT_EQ(burnt->displays[1].lut, core::Lut::inverted());

  ProcessScope outside = ProcessScope::full(doc.stack->dims());
  // The rectangle starts at (10, 10), outside the 4×2 image, so it selects no pixel and is refused
  // instead of silently doing nothing.
  outside.selection = core::RoiShape{core::RoiShape::Rect{{10, 10, 2, 2}}};
  EXPECT_EQ(apply_operation_to_document(doc, {range, range}, outside).error(),
            "Select an area containing image pixels");
  const Operation equalize{Operation::Equalize{}};
  // This selection does cover pixels, so the refusal can only come from Equalize, which does not
  // support selections.
  outside.selection = doc.selection;
  EXPECT_EQ(apply_operation_to_document(doc, {equalize, equalize}, outside).error(),
            "This operation supports full images only; selection processing is unavailable");
}

TEST(DocumentProcessing, ResizeDividesThePixelSize) {
  auto doc = document_of();
  // The image goes from 4×2 to 8×1 while its physical size stays the same. The pixel width becomes
  // 0.5 · 4 / 8 = 0.25 and the height 2.0 · 2 / 1 = 4.
  const Operation twice{Operation::Resize{8, 1, Interpolation::None, false}};
  const auto got = apply_operation_to_document(doc, {twice, twice}, ProcessScope::full(doc.stack->dims()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->stack->width(), 8u);
  EXPECT_EQ(got->stack->height(), 1u);
  EXPECT_EQ(got->calibration->pixel_width, 0.25);
  EXPECT_EQ(got->calibration->pixel_height, 4.0);
}

}  // namespace
}  // namespace ij::ops
