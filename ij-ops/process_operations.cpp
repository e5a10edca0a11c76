/*
 * Turns one-byte operation codes into menu rows and `Operation` values, and finds the row for a
 * given `Operation`. One .def list is expanded twice, as the constant row table and as the cases
 * of a switch, so a row and its operation share one entry. The reverse lookup rebuilds each row's
 * operation and compares kinds.
 */
#include "ij-ops/process_operations.hpp"

#include <type_traits>
#include <variant>

namespace ij::ops {
namespace {

// Expands to two initializers, so one macro argument fills both `asks_value` and `argument` of the
// row.
#define QV_VALUE(prompt, default_text, range, scope_label) \
  true, ProcessArgument { prompt, default_text, ValueRange::range, scope_label }
#define QV_NO_VALUE \
  false, ProcessArgument {}
constexpr ProcessOperationRow process_rows[] = {
#define QV_PROCESS_OPERATION(name, code, label, argument, operation) {code, #name, label, argument},
#include "ij-ops/process_operations.def"
#undef QV_PROCESS_OPERATION
};
#undef QV_VALUE
#undef QV_NO_VALUE

// The variant index of the filter or math operation inside `op`'s own alternative (0 for the others).
std::size_t inner_kind(const Operation& op) {
  return std::visit(
      [](const auto& alternative) -> std::size_t {
        // An alternative without an inner variant gives 0, so `same_kind` then rests on the outer
        // index alone.
        if constexpr (requires { alternative.op.value.index(); })
          return alternative.op.value.index();
        else
          return 0;
      },
      op.value);
}

bool same_kind(const Operation& a, const Operation& b) {
  return a.value.index() == b.value.index() && inner_kind(a) == inner_kind(b);
}

}  // namespace

std::span<const ProcessOperationRow> process_operation_rows() noexcept { return process_rows; }

std::pair<Operation, std::string_view> process_operation_for_code(std::uint8_t code, double value,
                                                                  std::uint64_t seed) {
  switch (code) {
// The operation expression is pasted into this function, where it can use `value` and `seed`.
// `asks` is dropped, so the undefined QV_VALUE macros do no harm.
#define QV_PROCESS_OPERATION(name, number, label, asks, operation) \
  case number:                                                     \
    return {operation, label};
#include "ij-ops/process_operations.def"
#undef QV_PROCESS_OPERATION
    default:
      break;
  }
  return {Operation{Operation::Filter{{FilterOp::Smooth{}}}}, "Smooth"};
}

const ProcessOperationRow* process_operation_row_of(const Operation& op) noexcept {
  // The 1.0 and seed 1 are arbitrary, since only variant indices are compared; the earliest of
  // several matching rows wins.
  for (const ProcessOperationRow& row : process_rows)
    if (same_kind(process_operation_for_code(row.code, 1.0, 1).first, op)) return &row;
  return nullptr;
}

std::optional<double> process_operation_value(const Operation& op) noexcept {
  return std::visit(
      [](const auto& alternative) -> std::optional<double> {
        if constexpr (requires { alternative.op.value; }) {
          return std::visit(
              [](const auto& inner) -> std::optional<double> {
                // Tested in order: an inner type with both sigma and radius would report sigma.
                if constexpr (requires { double(inner.sigma); })
                  return inner.sigma;
                else if constexpr (requires { double(inner.radius); })
                  return inner.radius;
                else if constexpr (requires { double(inner.operand); })
                  return inner.operand;
                else
                  return std::nullopt;
              },
              alternative.op.value);
        } else {
          return std::nullopt;
        }
      },
      op.value);
}

bool value_in_range(ValueRange range, double value) noexcept {
  switch (range) {
    case ValueRange::Any:
      return true;
    case ValueRange::Positive:
      return value > 0;
    case ValueRange::NonZero:
      return value != 0;
  }
  // Reached only by a number cast to `ValueRange` that matches no enumerator; it accepts nothing.
  return false;
}

}  // namespace ij::ops
