// The Zarr v2 "lz4" compressor (numcodecs LZ4): the decoded size as a 4-byte little-endian integer, then
// one LZ4 block.

#include <fmt/format.h>
#include <lz4.h>

#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Decodes buffers made of a 4-byte size header and one raw LZ4 block, which does not itself record
// its decoded length. decode allocates the declared size and returns a new buffer, while
// decode_into writes straight into the caller's span. Both hold the block to its header: the byte
// count LZ4 reports must equal the declared size. The codec keeps no state, so calls do not depend
// on each other.
class Lz4Codec final : public BytesToBytesCodec {
 public:
  std::optional<std::uint64_t> encoded_size(std::uint64_t) const noexcept override { return std::nullopt; }

  Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded,
                                           std::uint64_t max_decoded_bytes) const override {
    // A shorter buffer would also make the size() - 4 below wrap round to a huge value.
    if (encoded.size() < 4) return std::unexpected(detail::corrupt("lz4", "the buffer has no size header"));
    const std::uint32_t size = detail::load_le<std::uint32_t>(encoded.data());
    // Tested before the allocation, so a damaged header cannot request up to 4 GiB. The LZ4 limit
    // also keeps size within int for the cast in the call.
    if (size > max_decoded_bytes || size > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE))
      return std::unexpected(detail::corrupt(
          "lz4", fmt::format("the buffer declares {} bytes, more than {}", size, max_decoded_bytes)));
    if (encoded.size() - 4 > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
      return std::unexpected(detail::corrupt("lz4", "the block is too large"));
    std::vector<std::uint8_t> out(size);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(encoded.data() + 4),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(encoded.size() - 4), static_cast<int>(size));
    // LZ4 returns a negative value for malformed input, otherwise the bytes written. A header of
    // 256 over a block that yields 200 fails here instead of returning 56 trailing zeros.
    if (n < 0 || static_cast<std::uint32_t>(n) != size)
      return std::unexpected(
          detail::corrupt("lz4", "the block is damaged or decodes to another size than declared"));
    return out;
  }

  Result<bool> decode_into(std::span<const std::uint8_t> encoded,
                           std::span<std::uint8_t> out) const override {
    // false means that nothing was decoded and out is untouched; it is not an error. The length
    // test must come first because load_le reads four bytes.
    if (encoded.size() < 4 || detail::load_le<std::uint32_t>(encoded.data()) != out.size() ||
        out.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) ||
        encoded.size() - 4 > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE))
      return false;
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(encoded.data() + 4),
                                      reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(encoded.size() - 4), static_cast<int>(out.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size())
      return std::unexpected(
          detail::corrupt("lz4", "the block is damaged or decodes to another size than declared"));
    return true;
  }
};

}  // namespace

namespace detail {

Result<std::unique_ptr<const BytesToBytesCodec>> make_lz4_codec(const nlohmann::json&) {
  return std::make_unique<Lz4Codec>();
}

}  // namespace detail
}  // namespace ij::io::zarr
