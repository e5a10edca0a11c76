#pragma once

namespace ij::core {

/// A visitor built from several lambdas, one per variant alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17, used for fuzzing).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace ij::core
