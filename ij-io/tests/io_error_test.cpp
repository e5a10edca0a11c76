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
      {IoError::short_read(IoError::ShortRead::Header), "the file ends inside its header"},
      {IoError::short_read(IoError::ShortRead::Directory), "the file ends inside an image directory"},
      {IoError::short_read(IoError::ShortRead::ImageData), "the file ends before its image data"},
      {IoError::short_read(IoError::ShortRead::Data), "the file ends before the data it declares"},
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

// What a user reads: the system's text and number give way to the reason in words, wherever the error was
// wrapped; anything that only looks like a system error stays as it is.
TEST(SystemErrorsInWords, ReplaceEachSystemErrorByItsReason) {
  struct Case {
    std::string text;
    std::string words;
  };
  const std::string enoent = IoError::os(ENOENT).text();
  const Case cases[] = {
      {enoent, "no such file or folder"},
      {IoError::os(EACCES).text(), "permission denied"},
      {IoError::os(EPERM).text(), "permission denied"},
      {IoError::os(EISDIR).text(), "it is a folder, not a file"},
      {IoError::os(ESPIPE).within("TIFF").within("/a/fifo.tif").text(),
       "/a/fifo.tif: TIFF: it is a pipe or socket, not a file"},
      {IoError::os(EIO).within("TIFF page 3").text(), "TIFF page 3: the disk reported an input/output error"},
      {IoError::os(ENOSPC).text(), "the disk is full"},
      {IoError::os(EROFS).text(), "the disk is read-only"},
      // Numbers without words of their own keep the system's description, in lower case.
      {IoError::os(EXDEV).text(), "invalid cross-device link"},
      // Two in one text (a plane's error inside a stack's), each replaced.
      {"failed to load plane 2: " + IoError::os(EIO).text() + "; then " + enoent,
       "failed to load plane 2: the disk reported an input/output error; then no such file or folder"},
      // Not what `os` writes: a number without the system's description before it, an unclosed marker, a
      // marker with no number.
      {"Some words (os error 2)", "Some words (os error 2)"},
      {"No such file or directory (os error 2", "No such file or directory (os error 2"},
      {"No such file or directory (os error )", "No such file or directory (os error )"},
      {"Permission denied (os error 2)", "Permission denied (os error 2)"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const Case& k : cases) EXPECT_EQ(system_errors_in_words(k.text), k.words) << k.text;
}

}  // namespace
}  // namespace ij::io
