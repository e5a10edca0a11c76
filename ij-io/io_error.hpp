#pragma once
// The one error value of the file layer. Its display text is what the user reads, unchanged. Texts meant for
// the user say what is wrong and, after "; ", what to do, with no final full stop. A failure that belongs to
// one format is a `Context` error whose context is the format's name ("TIFF", "ROI set", ...).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ij-core/stack_error.hpp"

namespace ij::io {

class IoError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    Tiff,
    Image,
    JpegLs,
    Stack,
    UnsupportedPixelFormat,
    DimensionMismatch,
    Truncated,
    Context,
    Message,
  };

  /// `Io` for a system error number: "{system description} (os error {n})".
  [[nodiscard]] static IoError os(int error_number);
  /// `Io` from a `std::error_code` of the system category (its number), or with the code's text otherwise.
  [[nodiscard]] static IoError from_error_code(const std::error_code& ec);
  /// `Io` carrying a text of the file layer, shown as it is.
  [[nodiscard]] static IoError io(std::string text);
  /// What a read that met the end of the file first was after.
  enum class ShortRead : std::uint8_t { Header, Directory, ImageData, Data };
  /// `Io` for a read that met the end of the file first, in words: "the file ends inside its header",
  /// "the file ends inside an image directory", "the file ends before its image data", "the file ends
  /// before the data it declares".
  [[nodiscard]] static IoError short_read(ShortRead what);
  /// "TIFF error: {}" with the decoder's text.
  [[nodiscard]] static IoError tiff(std::string decoder_text);
  /// "image error: {}" with the raster codec's text.
  [[nodiscard]] static IoError image(std::string codec_text);
  /// "JPEG-LS error: {}" with the codec's text.
  [[nodiscard]] static IoError jpeg_ls(std::string codec_text);
  /// The stack error's own text, with no prefix.
  [[nodiscard]] static IoError stack(ij::core::StackError error);
  /// "unsupported pixel format: {}"
  [[nodiscard]] static IoError unsupported_pixel_format(std::string text);
  /// "pixel data does not match image dimensions"
  [[nodiscard]] static IoError dimension_mismatch();
  /// "{label} ends before its declared contents"
  [[nodiscard]] static IoError truncated(std::string_view label);
  /// "{context}: {message}"
  [[nodiscard]] static IoError context(std::string_view context, std::string message);
  /// The text, unchanged.
  [[nodiscard]] static IoError message(std::string text);

  /// The same error with `where` and ": " in front of its text, naming what it concerns (the file, the
  /// format's page or record): "image.tif: TIFF page 3: the file ends before its image data". Kind, label,
  /// system error number and wrapped stack error are kept, and so is `detail()`.
  [[nodiscard]] IoError within(std::string_view where) &&;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The display text. Never fails, never truncates.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// For `Context`, the format name; for `Truncated`, the label; empty otherwise.
  [[nodiscard]] std::string_view label() const noexcept { return label_; }
  /// The text without what `within` put in front: for `Context`, the message after the context; otherwise
  /// the error's own text.
  [[nodiscard]] std::string_view detail() const noexcept;
  /// For `Io` errors that carry one, the system error number.
  [[nodiscard]] std::optional<int> os_error() const noexcept { return os_error_; }
  /// For `Stack`, the wrapped error.
  [[nodiscard]] const std::optional<ij::core::StackError>& stack_error() const noexcept { return stack_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string label_;
  std::size_t within_length_ = 0;  ///< bytes of `within` prefixes at the front of text_
  std::optional<int> os_error_;
  std::optional<ij::core::StackError> stack_;
};

/// `text` as a user reads it: every system error that `IoError::os` wrote ("{description} (os error {n})")
/// becomes its reason in words ("permission denied", "it is a folder, not a file"), without the number;
/// the rest is unchanged. For the messages the application shows; error values keep the system's text.
[[nodiscard]] std::string system_errors_in_words(std::string_view text);

}  // namespace ij::io
