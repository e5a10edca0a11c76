#include "ij-io/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ij::io {
namespace {

TEST(IoError, DisplayTexts) {
  const std::pair<IoError, std::string> cases[] = {
      {IoError::os(ENOENT), "No such file or directory (os error 2)"},
      {IoError::io("file layer text"), "file layer text"},
      {IoError::tiff("bad strip"), "TIFF error: bad strip"},
      {IoError::image("bad PNG"), "image error: bad PNG"},
      {IoError::jpeg_ls("bad marker"), "JPEG-LS error: bad marker"},
      {IoError::unsupported_pixel_format("64-bit"), "unsupported pixel format: 64-bit"},
      {IoError::dimension_mismatch(), "pixel data does not match image dimensions"},
      {IoError::truncated("ROI data"), "ROI data ends before its declared contents"},
      {IoError::context("Zarr", "Path contains no Zarr stores"), "Zarr: Path contains no Zarr stores"},
      {IoError::message("Volume exceeds 256 channels"), "Volume exceeds 256 channels"},
      {IoError::stack(ij::core::StackError::mismatch(0, "6 planes", "5 loaders")),
       "plane 0 is 5 loaders, expected 6 planes (all planes in a stack must match)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(IoError, KindsAndParts) {
  EXPECT_EQ(IoError::os(ENOENT).os_error(), ENOENT);
  EXPECT_EQ(IoError::from_error_code(std::make_error_code(std::errc::permission_denied)).text(),
            "Permission denied (os error 13)");
  auto c = IoError::context("DICOM", "DICOM folder exceeds the 100,000-file import limit");
  EXPECT_EQ(c.kind(), IoError::Kind::Context);
  EXPECT_EQ(c.label(), "DICOM");
  EXPECT_EQ(c.detail(), "DICOM folder exceeds the 100,000-file import limit");
  auto s = IoError::stack(ij::core::StackError::empty());
  EXPECT_EQ(s.kind(), IoError::Kind::Stack);
  ASSERT_TRUE(s.stack_error());
  EXPECT_EQ(s.stack_error()->kind(), ij::core::StackError::Kind::Empty);
}

TEST(IoError, ContextInFrontKeepsTheErrorItself) {
  // What the error concerns goes in front; the kind, the parts and the text after it stay.
  auto io = IoError::os(EIO).within("TIFF page 3").within("image.tif");
  EXPECT_EQ(io.text(), "image.tif: TIFF page 3: Input/output error (os error 5)");
  EXPECT_EQ(io.kind(), IoError::Kind::Io);
  EXPECT_EQ(io.os_error(), EIO);
  EXPECT_EQ(io.detail(), "Input/output error (os error 5)");
  auto c = IoError::context("TIFF", "Invalid TIFF header").within("a.tif");
  EXPECT_EQ(c.text(), "a.tif: TIFF: Invalid TIFF header");
  EXPECT_EQ(c.label(), "TIFF");
  EXPECT_EQ(c.detail(), "Invalid TIFF header");
  auto s = IoError::stack(ij::core::StackError::empty()).within("b.tif");
  EXPECT_EQ(s.text(), "b.tif: stack requires at least one plane");
  EXPECT_EQ(s.stack_error()->kind(), ij::core::StackError::Kind::Empty);
}

}  // namespace
}  // namespace ij::io
