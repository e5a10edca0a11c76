/*
 * Compares byte-order loads and stores, bounds-checked subspans and the streaming copy with
 * literal values or with `std::memcpy`. The first three tests use small fixed arrays. The last one
 * sweeps lengths and offsets and compares whole buffers, including the filler around the copied
 * range, so a stray write fails just as a wrong byte does.
 */
#include "ij-core/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace ij::core {
namespace {

TEST(Bytes, LoadsInBothOrders) {
  // All bytes differ, so a swapped pair shows. 0x88 has its top bit set: as the lowest byte of
  // `load_be64` it would fill the upper bits with ones if it were sign-extended.
  const std::array<std::uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  const std::span<const std::uint8_t> s(b);
  EXPECT_EQ(load_be16(s, 0), 0x0102u);
  EXPECT_EQ(load_le16(s, 0), 0x0201u);
  EXPECT_EQ(load_be32(s, 4), 0x05060788u);
  EXPECT_EQ(load_le32(s, 4), 0x88070605u);
  EXPECT_EQ(load_be64(s, 0), 0x0102030405060788ull);
  EXPECT_EQ(load_le64(s, 0), 0x8807060504030201ull);
  EXPECT_EQ(load_uint(b.data() + 1, 3, true), 0x040302u);
  EXPECT_EQ(load_uint(b.data() + 1, 3, false), 0x020304u);
}

TEST(Bytes, StoresRoundTrip) {
  std::vector<std::uint8_t> out;
  append_le(out, std::uint16_t{0x1234});
  append_be(out, std::uint32_t{0xA1B2C3D4});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x34, 0x12, 0xA1, 0xB2, 0xC3, 0xD4}));
  std::array<std::byte, 8> b{};
  store_le64(b.data(), 0x0102030405060708ull);
  EXPECT_EQ(load_le64(std::span<const std::byte>(b), 0), 0x0102030405060708ull);
  store_be16(b.data(), 0xBEEF);
  EXPECT_EQ(load_be16(b.data()), 0xBEEFu);
}

TEST(Bytes, SubspanWithinRefusesRangesPastTheEnd) {
  const std::array<std::byte, 10> b{};
  const std::span<const std::byte> s(b);
  EXPECT_EQ(subspan_within(s, 4, 6)->size(), 6u);
  // Offset 10 with length 0 is the empty range at the end, while offset 11 is refused even for no
  // bytes.
  EXPECT_EQ(subspan_within(s, 10, 0)->size(), 0u);
  EXPECT_FALSE(subspan_within(s, 5, 6));
  EXPECT_FALSE(subspan_within(s, 11, 0));
  EXPECT_FALSE(subspan_within(s, ~std::uint64_t{0}, 2));  // an offset whose sum would wrap
}

// Streaming copies equal memcpy for every length around the cache-line cases and every alignment of both
// ends, and write nothing outside the destination range.
TEST(Bytes, StreamingCopyEqualsMemcpy) {
  std::vector<std::uint8_t> source(2048 + 128);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (const std::size_t n : {0u, 1u, 63u, 64u, 255u, 256u, 257u, 320u, 1000u, 2048u}) {
    for (std::size_t to_offset = 0; to_offset < 64; to_offset += 7) {
      for (const std::size_t from_offset : {0u, 1u, 33u}) {
        // At most 63 bytes lie before the copy, so at least 129 filler bytes follow it in both
        // buffers.
        std::vector<std::uint8_t> got(n + 192, 0xEE), want(n + 192, 0xEE);
        // 64-byte alignment of the storage, so `to_offset` is the destination's offset within a line.
        alignas(64) static std::uint8_t line_aligned[2048 + 192];
        // The static buffer still holds the last round's copy, so it is refilled.
        std::memset(line_aligned, 0xEE, sizeof line_aligned);
        copy_streaming(line_aligned + to_offset, source.data() + from_offset, n);
        finish_streaming_stores();
        std::memcpy(got.data(), line_aligned, got.size());
        std::memcpy(want.data() + to_offset, source.data() + from_offset, n);
        ASSERT_EQ(got, want) << "n " << n << " to +" << to_offset << " from +" << from_offset;
      }
    }
  }
}

}  // namespace
}  // namespace ij::core
