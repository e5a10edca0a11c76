#pragma once
// Private to ij-io: the eager-read budget seam of open/file_selection.cpp. Opening files as one stack reads
// their planes at once, up to `max_eager_read_bytes` in all; tests lower that budget so that they need not
// decode a gigabyte to reach it. No public header includes this one.

#include <cstdint>

namespace ij::io {

/// Test seam: while alive, a files-as-stack open (`open_file_selection` in stack mode) started on the
/// constructing thread reads at most `budget_bytes` of planes eagerly instead of `max_eager_read_bytes`,
/// and its refusal names that budget. Scopes do not nest; the destructor restores the real budget.
class ScopedEagerReadBudget {
 public:
  explicit ScopedEagerReadBudget(std::uint64_t budget_bytes) noexcept;
  ~ScopedEagerReadBudget();
  ScopedEagerReadBudget(const ScopedEagerReadBudget&) = delete;
  ScopedEagerReadBudget& operator=(const ScopedEagerReadBudget&) = delete;
};

}  // namespace ij::io
