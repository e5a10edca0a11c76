#pragma once
// Run-time choice of the pixel kernels that have AVX2 or AVX-512 variants beside the baseline x86-64 one.
// The choice is made once per call of a whole-plane function, never per pixel.

// A function compiled once per vector unit and chosen by the loader on first call (target clones, resolved
// through an ifunc). ThreadSanitizer's runtime is not up yet when the loader resolves ifuncs, and the
// resolver's call into it crashes before main, so under it only the baseline variant is built.
#if defined(__SANITIZE_THREAD__)
#define QV_VECTOR_CLONES
#else
#define QV_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

namespace ij::core {

/// True when the AVX2 variants run: the processor has AVX2 and they have not been turned off.
[[nodiscard]] bool avx2_kernels() noexcept;

/// Turns the AVX2 variants off, or back on where the processor has AVX2, so that tests check both
/// variants on one machine. Not meant to change while kernels run.
void set_avx2_kernels(bool on) noexcept;

/// True when the AVX-512 variants run: the AVX2 variants run, the processor has AVX-512 and they have not
/// been turned off. Where there is no AVX-512 variant the AVX2 one runs.
[[nodiscard]] bool avx512_kernels() noexcept;

/// Turns the AVX-512 variants off, or back on where the processor has AVX-512; as `set_avx2_kernels`.
void set_avx512_kernels(bool on) noexcept;

/// True when the AVX-512 variants that permute bytes (VBMI) run: the AVX-512 variants run, the processor
/// has VBMI and they have not been turned off. Elsewhere the plain AVX-512 variant runs.
[[nodiscard]] bool avx512_vbmi_kernels() noexcept;

/// Turns the byte-permuting variants off, or back on where the processor has VBMI; as `set_avx2_kernels`.
void set_avx512_vbmi_kernels(bool on) noexcept;

}  // namespace ij::core
