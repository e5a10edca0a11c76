/*
 * Builds the error values of stacks, one factory per kind. Each factory formats its arguments
 * twice, into a sentence for users and a debug text with field names, and hands both to the
 * private constructor. The arguments themselves are not kept, so afterwards only the kind and the
 * two texts tell errors apart. Equality compares all three, so a change of wording here also
 * changes which errors are equal.
 */
#include "ij-core/stack_error.hpp"

#include <fmt/format.h>

namespace ij::core {

StackError StackError::empty() { return {Kind::Empty, "stack requires at least one plane", "Empty"}; }

StackError StackError::mismatch(std::uint64_t index, std::string expected, std::string found) {
  // The sentence puts found before expected, the reverse of the parameters: (0, "3×3 8-bit", "8
  // samples") starts "plane 0 is 8 samples, expected 3×3 8-bit".
  auto message =
      fmt::format("plane {} is {}, expected {} (all planes in a stack must match)", index, found, expected);
  // Doubled braces are fmt's escape for one literal brace.
  auto debug =
      fmt::format("Mismatch {{ index: {}, expected: \"{}\", found: \"{}\" }}", index, expected, found);
  return {Kind::Mismatch, std::move(message), std::move(debug)};
}

StackError StackError::load(std::string source_name, std::string message) {
  auto text = fmt::format("failed to load {}: {}", source_name, message);
  auto debug = fmt::format("Load {{ source_name: \"{}\", message: \"{}\" }}", source_name, message);
  return {Kind::Load, std::move(text), std::move(debug)};
}

StackError StackError::invalid_region(std::string text) {
  auto message = fmt::format("invalid plane region: {}", text);
  return {Kind::InvalidRegion, std::move(message), fmt::format("InvalidRegion(\"{}\")", text)};
}

StackError StackError::display_count(std::uint64_t expected, std::uint64_t found) {
  return {Kind::DisplayCount, fmt::format("document has {} channel displays, expected {}", found, expected),
          fmt::format("DisplayCount {{ expected: {}, found: {} }}", expected, found)};
}

StackError StackError::out_of_range(std::uint64_t index, std::uint64_t planes) {
  return {Kind::OutOfRange, fmt::format("plane {} is outside a stack of {} planes", index, planes),
          fmt::format("OutOfRange {{ index: {}, planes: {} }}", index, planes)};
}

StackError StackError::out_of_position(std::uint64_t c, std::uint64_t z, std::uint64_t t) {
  return {Kind::OutOfPosition, fmt::format("C{} Z{} T{} is outside the stack", c, z, t),
          fmt::format("OutOfPosition {{ c: {}, z: {}, t: {} }}", c, z, t)};
}

}  // namespace ij::core
