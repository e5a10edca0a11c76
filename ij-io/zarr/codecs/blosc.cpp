// The "blosc" codec (Zarr v3 blosc codec; numcodecs Blosc for Zarr v2) through c-blosc 1.x, which reads
// every inner compressor it was built with (blosclz, lz4, lz4hc, snappy, zlib, zstd) from the buffer's
// own header. The header's sizes are checked against the buffer before anything is allocated.

#include <blosc.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

class BloscCodec final : public BytesToBytesCodec {
 public:
  std::optional<std::uint64_t> encoded_size(std::uint64_t) const noexcept override { return std::nullopt; }

  Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded,
                                           std::uint64_t max_decoded_bytes) const override {
    std::size_t decoded_size = 0;
    if (encoded.size() < BLOSC_MIN_HEADER_LENGTH ||
        blosc_cbuffer_validate(encoded.data(), encoded.size(), &decoded_size) != 0)
      return std::unexpected(detail::corrupt("blosc", "the buffer header does not match the stored bytes"));
    if (decoded_size > max_decoded_bytes)
      return std::unexpected(detail::corrupt(
          "blosc",
          fmt::format("the buffer declares {} bytes, more than {}", decoded_size, max_decoded_bytes)));
    std::vector<std::uint8_t> out(decoded_size);
    if (decoded_size == 0) return out;
    // One internal thread: chunks are decoded in parallel one level up.
    const int n = blosc_decompress_ctx(encoded.data(), out.data(), out.size(), 1);
    if (n < 0 || static_cast<std::size_t>(n) != decoded_size) return std::unexpected(damaged(encoded, n));
    return out;
  }

  Result<bool> decode_into(std::span<const std::uint8_t> encoded,
                           std::span<std::uint8_t> out) const override {
    std::size_t decoded_size = 0;
    if (encoded.size() < BLOSC_MIN_HEADER_LENGTH ||
        blosc_cbuffer_validate(encoded.data(), encoded.size(), &decoded_size) != 0 ||
        decoded_size != out.size() || decoded_size == 0)
      return false;
    const int n = blosc_decompress_ctx(encoded.data(), out.data(), out.size(), 1);
    if (n < 0 || static_cast<std::size_t>(n) != decoded_size) return std::unexpected(damaged(encoded, n));
    return true;
  }

 private:
  static Error damaged(std::span<const std::uint8_t> encoded, int n) {
    const char* library = blosc_cbuffer_complib(encoded.data());
    const std::string compressor = library ? library : "?";
    return detail::corrupt(
        "blosc", fmt::format("the buffer does not decode (error {}, inner compressor {})", n, compressor));
  }
};

}  // namespace

namespace detail {

Result<std::unique_ptr<const BytesToBytesCodec>> make_blosc_codec(const nlohmann::json& configuration) {
  // Decoding reads compressor, shuffle and type size from each buffer; the configuration is only checked.
  if (const auto it = configuration.find("cname"); it != configuration.end()) {
    static constexpr std::string_view names[] = {"blosclz", "lz4", "lz4hc", "snappy", "zlib", "zstd"};
    if (!it->is_string() ||
        std::find(std::begin(names), std::end(names), it->get<std::string>()) == std::end(names))
      return std::unexpected(
          invalid_configuration("blosc", fmt::format("cname {} is not a Blosc compressor", it->dump())));
  }
  return std::make_unique<BloscCodec>();
}

}  // namespace detail
}  // namespace ij::io::zarr
