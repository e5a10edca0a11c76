#pragma once
// The error value of stacks and documents. Each variant has one factory that builds its exact user text,
// so the text exists once and tests compare against it.

#include <cstdint>
#include <string>

namespace ij::core {

class StackError {
 public:
  enum class Kind : std::uint8_t {
    Empty,
    Mismatch,
    Load,
    InvalidRegion,
    DisplayCount,
    OutOfRange,
    OutOfPosition
  };

  /// "stack requires at least one plane"
  [[nodiscard]] static StackError empty();
  /// "plane {index} is {found}, expected {expected} (all planes in a stack must match)"
  [[nodiscard]] static StackError mismatch(std::uint64_t index, std::string expected, std::string found);
  /// "failed to load {source_name}: {message}"
  [[nodiscard]] static StackError load(std::string source_name, std::string message);
  /// "invalid plane region: {text}"
  [[nodiscard]] static StackError invalid_region(std::string text);
  /// "document has {found} channel displays, expected {expected}"
  [[nodiscard]] static StackError display_count(std::uint64_t expected, std::uint64_t found);
  /// "plane {index} is outside a stack of {planes} planes"
  [[nodiscard]] static StackError out_of_range(std::uint64_t index, std::uint64_t planes);
  /// "C{c} Z{z} T{t} is outside the stack"
  [[nodiscard]] static StackError out_of_position(std::uint64_t c, std::uint64_t z, std::uint64_t t);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The text users read, exactly as the factories build it.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// The variant and field names with their values, for logs and test failures.
  [[nodiscard]] const std::string& debug_text() const noexcept { return debug_; }

  friend bool operator==(const StackError&, const StackError&) = default;

 private:
  StackError(Kind kind, std::string message, std::string debug)
      : kind_(kind), message_(std::move(message)), debug_(std::move(debug)) {}

  Kind kind_;
  std::string message_;
  std::string debug_;
};

}  // namespace ij::core
