/*
 * Computes SipHash in a streaming form. A writer is seeded from the two key halves, packs incoming
 * bytes into 64-bit little-endian words, mixes each full word into four state words, and folds the
 * rest in at the end. Since the partial word and length carry over between writes, splitting the
 * input differently does not change the hash.
 */
#include "ij-io/zarr/siphash.hpp"

#include <bit>
#include <vector>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Feeds message words; keeps the partial last word and the total length for the final block.
template <int c>
class SipWriter {
 public:
  SipWriter(std::uint64_t k0, std::uint64_t k1) noexcept
      : s_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
           k1 ^ 0x7465646279746573ull} {}

  void write(std::span<const std::uint8_t> bytes) noexcept {
    for (const std::uint8_t b : bytes) {
      tail_ |= std::uint64_t{b} << (8 * (length_ & 7));
      ++length_;
      if ((length_ & 7) == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }

  template <int d>
  std::uint64_t finish() noexcept {
    // The top byte holds the length modulo 256, the lower seven the leftover bytes: after 11
    // bytes, three sit in bits 0 to 23 and 11 in the top byte. This alters the state, so call it
    // once, after the last write.
    compress(tail_ | (length_ << 56));
    s_.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s_.round();
    return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
  }

 private:
  void compress(std::uint64_t m) noexcept {
    s_.v3 ^= m;
    for (int i = 0; i < c; ++i) s_.round();
    s_.v0 ^= m;
  }

  SipState s_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace

template <int c, int d>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) noexcept {
  SipWriter<c> w(k0, k1);
  w.write(bytes);
  return w.template finish<d>();
}

// The template body is visible only here, so other round counts need their own instantiation to
// link.
template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) noexcept;
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) noexcept;

std::uint64_t metadata_hash(std::span<const std::uint8_t> bytes) noexcept {
  std::uint8_t prefix[8];
  detail::store_le<std::uint64_t>(prefix, bytes.size());
  SipWriter<1> w(0, 0);
  // Exactly one word, so the content starts on a word boundary.
  w.write(prefix);
  w.write(bytes);
  return w.finish<3>();
}

}  // namespace ij::io::zarr
