#pragma once
// Runs a check once per kernel variant the machine has, so that tests on one machine cover the baseline
// kernels as well as the vector ones that would otherwise be the only ones run there.

#include "ij-core/cpu_dispatch.hpp"

namespace ij::core::testing {

/// Calls f(name) with the baseline variant in use, then with the AVX2, AVX-512 and AVX-512 VBMI ones where
/// they exist; every variant the processor has is back on afterwards.
template <class F>
void for_each_kernel(F&& f) {
  set_avx2_kernels(false);
  f("baseline");
  set_avx2_kernels(true);
  set_avx512_kernels(false);
  if (avx2_kernels()) f("avx2");
  set_avx512_kernels(true);
  set_avx512_vbmi_kernels(false);
  if (avx512_kernels()) f("avx512");
  set_avx512_vbmi_kernels(true);
  if (avx512_vbmi_kernels()) f("avx512 vbmi");
}

}  // namespace ij::core::testing
