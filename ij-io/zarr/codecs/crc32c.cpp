// The "crc32c" codec (Zarr v3 crc32c codec): the bytes followed by their CRC-32C (Castagnoli) checksum,
// 4 bytes little-endian.

#include "ij-io/zarr/codecs/crc32c.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Slicing-by-8 tables for the reflected polynomial 0x82F63B78.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The subtraction gives all ones when the low bit is set and zero otherwise, so the polynomial
    // is applied without a branch: 2 becomes 1, and 1 becomes 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t[0][i] = c;
  }
  // Each table advances the previous one by one more zero byte, so they must be filled in
  // ascending order.
  for (std::size_t s = 1; s < 8; ++s)
    for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xffu];
  return t;
}

constexpr auto tables = make_tables();

class Crc32cCodec final : public BytesToBytesCodec {
 public:
  std::optional<std::uint64_t> encoded_size(std::uint64_t decoded_size) const noexcept override {
    return decoded_size + 4;
  }

  Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded,
                                           std::uint64_t max_decoded_bytes) const override {
    // Keeps the subtraction below from wrapping. Exactly 4 bytes is valid and stands for empty
    // data.
    if (encoded.size() < 4)
      return std::unexpected(detail::corrupt("crc32c", "the buffer is shorter than its checksum"));
    const auto data = encoded.first(encoded.size() - 4);
    // Tested before the checksum and the copy, so oversized input costs neither.
    if (data.size() > max_decoded_bytes)
      return std::unexpected(
          detail::corrupt("crc32c", fmt::format("the buffer holds more than {} bytes", max_decoded_bytes)));
    const std::uint32_t stored = detail::load_le<std::uint32_t>(encoded.data() + data.size());
    const std::uint32_t actual = crc32c(data);
    if (stored != actual)
      return std::unexpected(detail::corrupt(
          "crc32c", fmt::format("checksum {:08x} does not match the stored {:08x}", actual, stored)));
    return std::vector<std::uint8_t>(data.begin(), data.end());
  }
};

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept {
  // With no input, this value meets the final xor and the result is 0.
  std::uint32_t c = 0xffffffffu;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    // The running value is folded into the first four bytes only, and the little-endian load keeps
    // the result independent of the host.
    const std::uint32_t lo = detail::load_le<std::uint32_t>(p) ^ c;
    const std::uint32_t hi = detail::load_le<std::uint32_t>(p + 4);
    // A byte's table number is how many bytes follow it in the block: the first uses table 7, the
    // last table 0. Up to seven remaining bytes go through table 0 singly.
    c = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^
        tables[4][lo >> 24] ^ tables[3][hi & 0xff] ^ tables[2][(hi >> 8) & 0xff] ^
        tables[1][(hi >> 16) & 0xff] ^ tables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ tables[0][(c ^ *p++) & 0xffu];
  return c ^ 0xffffffffu;
}

namespace detail {

Result<std::unique_ptr<const BytesToBytesCodec>> make_crc32c_codec(const nlohmann::json&) {
  return std::make_unique<Crc32cCodec>();
}

}  // namespace detail
}  // namespace ij::io::zarr
