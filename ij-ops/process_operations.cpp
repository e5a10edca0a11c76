#include "ij-ops/process_operations.hpp"

namespace ij::ops {
namespace {

constexpr ProcessOperationRow process_rows[] = {
#define QV_PROCESS_OPERATION(name, code, label, asks_value, operation) {code, #name, label, asks_value},
#include "ij-ops/process_operations.def"
#undef QV_PROCESS_OPERATION
};

}  // namespace

std::span<const ProcessOperationRow> process_operation_rows() noexcept { return process_rows; }

std::pair<Operation, std::string_view> process_operation_for_code(std::uint8_t code, double value,
                                                                  std::uint64_t seed) {
  switch (code) {
#define QV_PROCESS_OPERATION(name, number, label, asks_value, operation) \
  case number:                                                           \
    return {operation, label};
#include "ij-ops/process_operations.def"
#undef QV_PROCESS_OPERATION
    default:
      break;
  }
  return {Operation{Operation::Filter{{FilterOp::Smooth{}}}}, "Smooth"};
}

}  // namespace ij::ops
