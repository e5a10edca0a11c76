#pragma once
// Broken internal invariants: a caller of ours did what no correct caller does. The program stops with the
// message on standard error; data from files or users never reaches here.

#include <string_view>

namespace ij::core {

/// Prints "broken invariant: {message}" to standard error and aborts. Never returns.
[[noreturn]] void invariant_failure(std::string_view message) noexcept;

}  // namespace ij::core
