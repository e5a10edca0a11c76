/*
 * Builds the error values of the file layer, each through a named factory that fixes the kind and
 * composes the display text at once. `within` later adds prefixes to that text and counts their
 * bytes, so `detail` can cut them off again. `system_errors_in_words` works on finished text
 * alone: it finds what `os` wrote by its exact wording, so the format in `os`, the marker searched
 * for and `system_description` must stay in step.
 */
#include "ij-io/io_error.hpp"

#include <fmt/format.h>
#include <string.h>

#include <cerrno>
#include <charconv>

namespace ij::io {
namespace {

// Returning a `std::string` copies the text before `buffer` goes out of scope.
std::string system_description(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return strerror_r(error_number, buffer, sizeof buffer);
}

// The reason a user reads for a system error: the system's own words where they read well, in lower case;
// plainer ones where they do not ("Is a directory", "Illegal seek").
struct Reason {
  int error_number;
  const char* words;
};
constexpr Reason reasons[] = {
    {ENOENT, "no such file or folder"},
    {EACCES, "permission denied"},
    {EPERM, "permission denied"},
    {EISDIR, "it is a folder, not a file"},
    {ENOTDIR, "a part of its path is not a folder"},
    {ESPIPE, "it is a pipe or socket, not a file"},
    {EIO, "the disk reported an input/output error"},
    {ELOOP, "its path has too many symbolic links"},
    {EMFILE, "too many files are open"},
    {ENFILE, "too many files are open"},
    {ENOSPC, "the disk is full"},
    {EDQUOT, "the disk quota is used up"},
    {EROFS, "the disk is read-only"},
    {EFBIG, "the file is too large"},
    {ENXIO, "the device is not available"},
    {ENODEV, "the device is not available"},
    {ESTALE, "the network file is no longer available"},
    {EBUSY, "the file is busy"},
    {ETXTBSY, "the file is busy"},
};

// The first match in `reasons` wins. A number not listed there falls back to the system's text
// with its first ASCII capital lowered, so "Invalid argument" becomes "invalid argument".
std::string reason_in_words(int error_number) {
  for (const Reason& r : reasons)
    if (r.error_number == error_number) return r.words;
  std::string text = system_description(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

IoError IoError::os(int error_number) {
  IoError e(Kind::Io, fmt::format("{} (os error {})", system_description(error_number), error_number));
  e.os_error_ = error_number;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Values of these two categories are system error numbers, which `os` can describe. A number
  // from another category would be misread as one, so only its message is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os(ec.value());
  return io(ec.message());
}

IoError IoError::io(std::string text) { return {Kind::Io, std::move(text)}; }

IoError IoError::short_read(ShortRead what) {
  switch (what) {
    case ShortRead::Header:
      return io("the file ends inside its header");
    case ShortRead::Directory:
      return io("the file ends inside an image directory");
    case ShortRead::ImageData:
      return io("the file ends before its image data");
    // Leaves the switch for the general text below, which a value outside the enumerators gets
    // too.
    case ShortRead::Data:
      break;
  }
  return io("the file ends before the data it declares");
}

IoError IoError::tiff(std::string decoder_text) {
  return {Kind::Tiff, fmt::format("TIFF error: {}", decoder_text)};
}

IoError IoError::image(std::string codec_text) {
  return {Kind::Image, fmt::format("image error: {}", codec_text)};
}

IoError IoError::jpeg_ls(std::string codec_text) {
  return {Kind::JpegLs, fmt::format("JPEG-LS error: {}", codec_text)};
}

IoError IoError::stack(ij::core::StackError error) {
  IoError e(Kind::Stack, error.message());
  // The move must come after `error.message()` has been read for the text above.
  e.stack_ = std::move(error);
  return e;
}

IoError IoError::unsupported_pixel_format(std::string text) {
  return {Kind::UnsupportedPixelFormat, fmt::format("unsupported pixel format: {}", text)};
}

IoError IoError::dimension_mismatch() {
  return {Kind::DimensionMismatch, "pixel data does not match image dimensions"};
}

IoError IoError::truncated(std::string_view label) {
  IoError e(Kind::Truncated, fmt::format("{} ends before its declared contents", label));
  e.label_ = label;
  return e;
}

IoError IoError::context(std::string_view context, std::string message) {
  IoError e(Kind::Context, fmt::format("{}: {}", context, message));
  e.label_ = context;
  return e;
}

IoError IoError::message(std::string text) { return {Kind::Message, std::move(text)}; }

IoError IoError::within(std::string_view where) && {
  text_ = fmt::format("{}: {}", where, text_);
  // The 2 is for ": ". Wrapping in "TIFF page 3" and then "image.tif" adds 13 and 11, so `detail`
  // skips 24 bytes.
  within_length_ += where.size() + 2;
  return std::move(*this);
}

std::string_view IoError::detail() const noexcept {
  std::string_view t = text_;
  t.remove_prefix(within_length_);
  // `within` leaves `label_` alone, so the context and its ": " still come first once the prefixes
  // are gone. `Truncated` has a label too, but its text is not built that way and stays whole.
  if (kind_ == Kind::Context) t.remove_prefix(label_.size() + 2);
  return t;
}

std::string system_errors_in_words(std::string_view text) {
  constexpr std::string_view marker = " (os error ";
  std::string out;
  std::size_t done = 0;  // bytes of `text` already in `out`
  // `at` never falls behind `done`, so `at - done` below cannot wrap.
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const char* digits = text.data() + at + marker.size();
    const char* end = text.data() + text.size();
    int number = 0;
    const auto [past, ec] = std::from_chars(digits, end, number);
    // `past == end` is tested before `*past` is read. A number too large for `int` sets `ec`, and
    // the text stays as it was.
    if (ec != std::errc() || past == digits || past == end || *past != ')') continue;
    // Only the system's own description of that number, right before the marker, is replaced.
    const std::string description = system_description(number);
    // The length test keeps the match out of bytes already copied and `at - description.size()`
    // from wrapping.
    if (at - done < description.size() ||
        text.substr(at - description.size(), description.size()) != description)
      continue;
    out.append(text.substr(done, at - description.size() - done));
    out += reason_in_words(number);
    // In "a.tif: Permission denied (os error 13)" the marker is at 24 and the description starts
    // at 7, so "a.tif: " is copied, the reason added, and `done` becomes 38, just past the
    // parenthesis.
    done = static_cast<std::size_t>(past + 1 - text.data());
    // The loop's `at + 1` then resumes the search exactly at `done`.
    at = done - 1;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace ij::io
