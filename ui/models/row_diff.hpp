#pragma once
// The change between two row sequences as the few edits a view needs: one replaced run in the middle,
// with a removal or an insertion at its end.

#include <algorithm>
#include <cstddef>

namespace ui::detail {

/// How `after` differs from `before`: the rows before `first` and the last `suffix` rows are equal;
/// the `replaced` rows from `first` on exist in both (some may differ), then `removed` rows of `before`
/// go or `inserted` rows of `after` come (never both).
struct RowDiff {
  std::size_t first = 0;
  std::size_t replaced = 0;
  std::size_t removed = 0;
  std::size_t inserted = 0;
};

template <class Rows, class Equal>
[[nodiscard]] RowDiff diff_rows(const Rows& before, const Rows& after, Equal equal) {
  const std::size_t n_before = std::size_t(before.size()), n_after = std::size_t(after.size());
  const std::size_t shorter = std::min(n_before, n_after);
  std::size_t prefix = 0;
  while (prefix < shorter && equal(before[prefix], after[prefix])) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix && equal(before[n_before - 1 - suffix], after[n_after - 1 - suffix]))
    ++suffix;
  const std::size_t middle_before = n_before - prefix - suffix, middle_after = n_after - prefix - suffix;
  RowDiff d;
  d.first = prefix;
  d.replaced = std::min(middle_before, middle_after);
  d.removed = middle_before - d.replaced;
  d.inserted = middle_after - d.replaced;
  return d;
}

}  // namespace ui::detail
