#pragma once
// The operations of the Process menu by their one-byte code: the table of ij-ops/process_operations.def
// (which the window's interface takes its `ProcessOperation` codes from) and the operation each code
// becomes.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "ij-ops/ops.hpp"

namespace ij::ops {

/// One operation of the Process menu.
struct ProcessOperationRow {
  std::uint8_t code;       ///< the window's `ProcessOperation` number
  std::string_view name;   ///< the code's name ("GaussianBlur")
  std::string_view label;  ///< the command's label ("Gaussian Blur")
  bool asks_value;         ///< the menu asks for a number first
};

/// Every row, in code order (the codes are 0, 1, 2, ... without gaps).
[[nodiscard]] std::span<const ProcessOperationRow> process_operation_rows() noexcept;

/// The operation and label of `code` with the typed `value` (0 for the codes run at once); `seed` seeds
/// Add Noise and Salt and Pepper. A code past the table gives Smooth. Gamma, Log, Exp and Invert come
/// with bounds 0, 0, for the caller to set per channel. Pure; any thread.
[[nodiscard]] std::pair<Operation, std::string_view> process_operation_for_code(std::uint8_t code,
                                                                                double value,
                                                                                std::uint64_t seed);

}  // namespace ij::ops
