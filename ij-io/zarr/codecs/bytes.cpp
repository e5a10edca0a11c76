// The "bytes" codec (Zarr v3 core specification, "bytes" codec): elements one after the other in C order,
// in the configured byte order ("little" or "big"; required for elements of more than one byte).

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Both decoding paths end the same way: the bytes stand in the output and are swapped there only
// for big-endian elements wider than one byte. Little-endian input needs no further work because
// decoded elements are held little-endian.
class BytesCodec final : public ArrayToBytesCodec {
 public:
  BytesCodec(Endian endian, std::uint64_t size, std::size_t element_size)
      : endian_(endian), size_(size), element_size_(element_size) {}

  // Fixed by shape and data type alone, so CodecChain can use it as the output limit for the first
  // bytes-to-bytes codec.
  std::optional<std::uint64_t> encoded_size() const noexcept override { return size_; }

  Result<void> decode(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> decoded) const override {
    // Must come before the copy, because memcpy takes its length from the input. Three 2-byte
    // elements need 6 bytes, so a chunk of 5 or 7 is refused as corrupt.
    if (encoded.size() != size_)
      return std::unexpected(detail::corrupt(
          "bytes", fmt::format("the chunk holds {} bytes where its shape needs {}", encoded.size(), size_)));
    std::memcpy(decoded.data(), encoded.data(), encoded.size());
    if (endian_ == Endian::Big && element_size_ > 1) detail::swap_bytes_in_place(decoded, element_size_);
    return {};
  }

  bool decodes_in_place() const noexcept override { return true; }
  // Makes no size check and cannot report an error: the caller must already have filled the whole
  // span.
  void decode_in_place(std::span<std::uint8_t> decoded) const noexcept override {
    if (endian_ == Endian::Big && element_size_ > 1) detail::swap_bytes_in_place(decoded, element_size_);
  }

 private:
  Endian endian_;
  std::uint64_t size_;
  std::size_t element_size_;
};

}  // namespace

namespace detail {

Result<std::unique_ptr<const ArrayToBytesCodec>> make_bytes_codec(const nlohmann::json& configuration,
                                                                  const ChunkRepresentation& decoded,
                                                                  const CodecRegistry&) {
  Endian endian = Endian::Little;
  const auto it = configuration.find("endian");
  // Byte order means nothing for one-byte elements, so a missing endian is accepted for them and
  // the default stands.
  if (it == configuration.end()) {
    if (decoded.data_type.size() > 1)
      return std::unexpected(invalid_configuration(
          "bytes", fmt::format("endian is required for data type {}", decoded.data_type.name())));
  } else if (*it == "big") {
    endian = Endian::Big;
  } else if (*it != "little") {
    return std::unexpected(
        invalid_configuration("bytes", fmt::format("endian {} is not \"little\" or \"big\"", it->dump())));
  }
  return std::make_unique<BytesCodec>(endian, decoded.byte_count(), decoded.data_type.size());
}

}  // namespace detail
}  // namespace ij::io::zarr
