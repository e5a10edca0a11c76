// Fuzzes the parser of the plane-cache budget variable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ij-core/cache.hpp"

// Turns arbitrary bytes into text and traps when a parsed value below 2^44, whose shift by 20 fits
// 64 bits, disagrees with the budget.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ij::core::parse_cache_mb(text);
  const auto budget = ij::core::plane_cache_budget(text, 1 << 20, 4096);
  if (parsed && *parsed < (1ull << 44) && budget != *parsed << 20) __builtin_trap();
  return 0;
}
