#pragma once
// The error value of the processing library. Its display text is the stack error's own text for `Stack`
// and the carried text, unchanged, for every other kind: there is no prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ij-core/stack_error.hpp"

namespace ij::ops {

class OpError {
 public:
  enum class Kind : std::uint8_t {
    Stack,
    Unsupported,
    InvalidSelection,
    InvalidKernel,
    NotBinary,
    Incompatible
  };

  /// Carries a stack error; the text is the stack error's own text.
  [[nodiscard]] static OpError stack(core::StackError e) {
    OpError error(Kind::Stack, e.message());
    error.stack_ = std::move(e);
    return error;
  }
  [[nodiscard]] static OpError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
  [[nodiscard]] static OpError invalid_selection(std::string text) {
    return {Kind::InvalidSelection, std::move(text)};
  }
  [[nodiscard]] static OpError invalid_kernel(std::string text) {
    return {Kind::InvalidKernel, std::move(text)};
  }
  [[nodiscard]] static OpError not_binary(std::string text) { return {Kind::NotBinary, std::move(text)}; }
  [[nodiscard]] static OpError incompatible(std::string text) {
    return {Kind::Incompatible, std::move(text)};
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The display text, shown to the user unchanged.
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// The stack error of a `Stack` error; null for the other kinds.
  [[nodiscard]] const core::StackError* stack_error() const noexcept { return stack_ ? &*stack_ : nullptr; }

  friend bool operator==(const OpError&, const OpError&) = default;

 private:
  OpError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<core::StackError> stack_;
};

}  // namespace ij::ops
