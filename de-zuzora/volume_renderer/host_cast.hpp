#pragma once
// The ray-casting program as native code on the host's cores, for a device that is itself the CPU (a
// software Vulkan driver such as lavapipe). Such a driver runs the device program eight pixels in lockstep,
// pays for both sides of every branch and for the longest of eight loops, and fetches each texel through
// its general texture path; the same rays cast here, a pixel at a time on the data-parallel pool, take a
// small part of that. Every ray, sample position, skip rule and colour is the device program's, so frames
// agree with it within the rounding of the two compilers; only the interactive byte-atlas filter differs:
// it is exact here, where the device's linear sampler weighs texels in fixed point.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "de-zuzora/volume_renderer.hpp"

namespace zuzora::detail {

/// Leaves the elements of a new list unset, so that a list that is filled at once is written only once
/// (its pages first touched by the threads that fill it).
template <class T>
struct UnsetAllocator {
  using value_type = T;
  UnsetAllocator() = default;
  template <class U>
  explicit UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  friend bool operator==(const UnsetAllocator&, const UnsetAllocator&) noexcept { return true; }
};

/// The host's 16-bit words.
using WordStore = std::vector<std::uint16_t, UnsetAllocator<std::uint16_t>>;

/// The uploaded samples as the host casts them. Built once per upload; read-only afterwards, so any
/// number of threads may cast from it.
struct HostVolume {
  std::uint32_t x = 0, y = 0, z = 0, c = 0;
  /// True when every channel's samples are whole numbers within 65,535 of each other (0..65535 for the
  /// byte atlas; for example the Hounsfield values of a rescaled CT otherwise) and held in `words`.
  bool words_chosen = false;
  /// Each channel as 16-bit words, the sample less the channel's offset, every row followed by a copy of
  /// its last sample, (X + 1)·Y·Z words a channel: the two corners along x of any position are then one
  /// 32-bit load. Index of sample (x, y, z) of channel c: ((c·Z + z)·Y + y)·(X + 1) + x.
  WordStore words;
  /// Per channel, the whole number that its words are counted from (0 for the byte atlas).
  std::vector<float> word_offsets;
  /// Unless the samples are the byte atlas's, the samples as handed over, one list a channel, index
  /// (z·Y + y)·X + x: surfaces are cast from them, and projections too when there are no words.
  std::vector<SharedSamples> floats;
  /// The brick maxima of every channel, then their region maxima, laid out as the device's bounds buffer.
  std::vector<float> bounds;
};

/// The padded 16-bit words of `channels`, sample less `offsets[c]` (every difference a whole number
/// 0..65535), converted on the pool.
[[nodiscard]] WordStore padded_words(const std::vector<VolumeChannel>& channels,
                                     std::span<const float> offsets, std::uint32_t x, std::uint32_t y,
                                     std::uint32_t z);

/// Per channel the smallest sample, when every sample of every channel is a whole number of magnitude at
/// most 2^24 (so that its difference to that smallest is exact) and no channel spans more than 65,535;
/// nothing otherwise. One early-exiting scan on the pool.
[[nodiscard]] std::optional<std::vector<float>> whole_number_offsets(
    const std::vector<VolumeChannel>& channels);

/// Whether the casting uses the processor's vector instructions (AVX2) where it has them; on unless turned
/// off. Frames are the same either way. Any thread; a frame being cast may see either.
void set_host_vector_kernels(bool on) noexcept;
[[nodiscard]] bool host_vector_kernels() noexcept;

/// Casts the output rows [first_row, first_row + rows) of the frame that `params` describes into
/// `pixels` (four bytes R, G, B, A per pixel, pixel row·width + column), on the data-parallel pool.
/// `styles` holds one record per channel of `volume`; the rows lie inside the frame.
void host_cast_rows(const HostVolume& volume, std::span<const Style> styles, const Params& params,
                    std::uint32_t first_row, std::uint32_t rows, std::uint8_t* pixels);

}  // namespace zuzora::detail
