#pragma once
// The operations of the Process menu by their one-byte code: the table of ij-ops/process_operations.def
// (which the window's interface takes its `ProcessOperation` codes from), the value each command asks for
// and the operation each code becomes.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ij-ops/ops.hpp"

namespace ij::ops {

/// The numbers the processing-scope dialog accepts for an operation's value.
enum class ValueRange : std::uint8_t {
  Any,       ///< every finite number
  Positive,  ///< above 0 (a filter size)
  NonZero,   ///< all but 0 (a divisor)
};

/// The value a Process command asks for.
struct ProcessArgument {
  std::string_view prompt;        ///< the prompt's title after "{label} — " ("sigma (px)")
  std::string_view default_text;  ///< the prompt's starting text ("2")
  ValueRange range = ValueRange::Any;
  std::string_view scope_label;  ///< the value's name in the processing-scope dialog; empty: not shown there
};

/// One operation of the Process menu.
struct ProcessOperationRow {
  std::uint8_t code;         ///< the window's `ProcessOperation` number
  std::string_view name;     ///< the code's name ("GaussianBlur")
  std::string_view label;    ///< the command's label ("Gaussian Blur")
  bool asks_value;           ///< the menu asks for a number first
  ProcessArgument argument;  ///< what it asks for (empty when it asks nothing)
};

/// Every row, in code order (the codes are 0, 1, 2, ... without gaps).
[[nodiscard]] std::span<const ProcessOperationRow> process_operation_rows() noexcept;

/// The operation and label of `code` with the typed `value` (0 for the codes run at once); `seed` seeds
/// Add Noise and Salt and Pepper. A code past the table gives Smooth. Gamma, Log, Exp and Invert come
/// with bounds 0, 0, for the caller to set per channel. Pure; any thread.
[[nodiscard]] std::pair<Operation, std::string_view> process_operation_for_code(std::uint8_t code,
                                                                                double value,
                                                                                std::uint64_t seed);

/// The first row whose operation is of `op`'s kind (the same filter or math operation, whatever its
/// numbers: Despeckle's median is the Median row's); none for an operation that no row makes. Pure.
[[nodiscard]] const ProcessOperationRow* process_operation_row_of(const Operation& op) noexcept;

/// The number a filter or math operation carries (its sigma, radius or operand); none for one without
/// a single such number. Pure.
[[nodiscard]] std::optional<double> process_operation_value(const Operation& op) noexcept;

/// Whether `value` lies in `range`. Pure.
[[nodiscard]] bool value_in_range(ValueRange range, double value) noexcept;

}  // namespace ij::ops
