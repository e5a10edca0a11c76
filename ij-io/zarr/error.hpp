#pragma once
// The error value of the Zarr array layer. The kind tells a caller's mistake from stored data that is
// damaged, a format feature this layer does not read, and a failure of the file system; the text is what the
// user reads inside the file layer's own messages, context first ("chunk c/0/1: gzip stream is damaged").

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace ij::io::zarr {

class Error {
 public:
  enum class Kind : std::uint8_t {
    InvalidArgument,  // the caller asked for something the array does not have
    InvalidMetadata,  // a metadata document the format does not allow
    Unsupported,      // allowed by the format, not read by this layer
    Corrupt,          // stored bytes that do not decode to what the metadata says
    Io,               // the file system refused
  };

  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  /// The same error with `context` and ": " put in front of its text.
  [[nodiscard]] Error with_context(std::string_view context) const {
    return {kind_, std::string(context) + ": " + text_};
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ij::io::zarr
