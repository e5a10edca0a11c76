/*
 * Prints the message by explicit length, since a view need not be null-terminated, then aborts.
 */
#include "ij-core/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace ij::core {

void invariant_failure(std::string_view message) noexcept {
  std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ij::core
