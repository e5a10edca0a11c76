#include "ij-io/io_error.hpp"

#include <fmt/format.h>
#include <string.h>

namespace ij::io {

IoError IoError::os(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  IoError e(Kind::Io, fmt::format("{} (os error {})", description, error_number));
  e.os_error_ = error_number;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os(ec.value());
  return io(ec.message());
}

IoError IoError::io(std::string text) { return {Kind::Io, std::move(text)}; }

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
  within_length_ += where.size() + 2;
  return std::move(*this);
}

std::string_view IoError::detail() const noexcept {
  std::string_view t = text_;
  t.remove_prefix(within_length_);
  if (kind_ == Kind::Context) t.remove_prefix(label_.size() + 2);
  return t;
}

}  // namespace ij::io
