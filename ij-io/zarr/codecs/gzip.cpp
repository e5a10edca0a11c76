// The "gzip" codec (Zarr v3 gzip codec; numcodecs GZip for Zarr v2: one RFC 1952 member) and the Zarr v2
// "zlib" compressor (numcodecs Zlib: one RFC 1950 stream), both through zlib.

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Serves both formats, which differ here only in the window bits given to zlib and the name used
// in error texts. The stream state is local to each call, so calls share nothing that changes.
class InflateCodec final : public BytesToBytesCodec {
 public:
  InflateCodec(std::string_view name, int window_bits) : name_(name), window_bits_(window_bits) {}

  std::optional<std::uint64_t> encoded_size(std::uint64_t) const noexcept override { return std::nullopt; }

  Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded,
                                           std::uint64_t max_decoded_bytes) const override {
    z_stream z{};
    if (inflateInit2(&z, window_bits_) != Z_OK)
      return std::unexpected(detail::corrupt(name_, "zlib cannot start"));
    // Guesses four times the input, but at least 1 MiB and at most the limit. With a limit of 8
    // MiB, 100 input bytes start at 1 MiB and 1 MiB of input starts at 4 MiB.
    std::vector<std::uint8_t> out(
        std::min<std::uint64_t>(max_decoded_bytes, std::max<std::uint64_t>(encoded.size() * 4, 1 << 20)));
    // The zlib field may be declared non-const, but inflate only reads the input. It also advances
    // this pointer, so the loop renews just the count.
    z.next_in = const_cast<Bytef*>(encoded.data());
    std::size_t produced = 0;
    std::size_t remaining_in = encoded.size();
    int rc = Z_OK;
    while (true) {
      if (produced == out.size()) {
        if (out.size() >= max_decoded_bytes) {
          // Full: the stream must end here without producing more.
          std::uint8_t probe;
          // A stream that fits exactly may still have its trailer unread, so inflate gets one
          // spare byte. Reaching the end with that byte unused proves nothing more was produced.
          z.next_out = &probe;
          z.avail_out = 1;
          z.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining_in, 1u << 30));
          const std::size_t before = z.avail_in;
          rc = inflate(&z, Z_NO_FLUSH);
          remaining_in -= before - z.avail_in;
          if (rc == Z_STREAM_END && z.avail_out == 1) break;
          inflateEnd(&z);
          return std::unexpected(detail::corrupt(
              name_, fmt::format("the stream decodes to more than {} bytes", max_decoded_bytes)));
        }
        out.resize(std::min<std::uint64_t>(max_decoded_bytes, out.size() * 2));
      }
      // Computed afresh on each pass because the resize may have moved the buffer.
      z.next_out = out.data() + produced;
      // The zlib counters are narrower than size_t on common 64-bit platforms, so input and output
      // are offered in pieces of at most 1 GiB.
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, 1u << 30));
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining_in, 1u << 30));
      const std::size_t in_before = z.avail_in, out_before = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      remaining_in -= in_before - z.avail_in;
      produced += out_before - z.avail_out;
      if (rc == Z_STREAM_END) break;
      // No progress with the input used up and room left means a truncated stream. Without this
      // the loop would repeat forever, since Z_BUF_ERROR is otherwise taken as a reason to go
      // round again.
      if (rc == Z_BUF_ERROR && remaining_in == 0 && z.avail_out > 0) rc = Z_DATA_ERROR;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        const std::string reason = rc == Z_DATA_ERROR && z.msg ? z.msg : "the stream ends early";
        inflateEnd(&z);
        return std::unexpected(detail::corrupt(name_, fmt::format("the stream is damaged ({})", reason)));
      }
    }
    inflateEnd(&z);
    // A second gzip member also counts as trailing bytes and is refused.
    if (remaining_in != 0)
      return std::unexpected(
          detail::corrupt(name_, fmt::format("{} bytes follow the end of the stream", remaining_in)));
    out.resize(produced);
    return out;
  }

  // The stream does not declare its size: it is inflated into `out` and taken when it ends exactly there.
  // Anything else (shorter, longer, damaged, trailing bytes) is left to `decode` and its texts.
  Result<bool> decode_into(std::span<const std::uint8_t> encoded,
                           std::span<std::uint8_t> out) const override {
    // Sizes up to 1 GiB fit the zlib counters, so one inflate call is enough. Larger or empty
    // outputs go to decode.
    if (encoded.size() > (1u << 30) || out.size() > (1u << 30) || out.empty()) return false;
    z_stream z{};
    if (inflateInit2(&z, window_bits_) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(encoded.data());
    z.avail_in = static_cast<uInt>(encoded.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    // All three conditions are needed: the end was reached, the output is full, and no input is
    // left over.
    const bool exact = rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
    inflateEnd(&z);
    return exact;
  }

 private:
  // Does not own its text; the factories below pass string literals, which outlive the codec.
  std::string_view name_;
  int window_bits_;
};

// Checks the setting without keeping it, because inflating does not need the compression level. A
// missing level is accepted.
Result<void> check_level(std::string_view codec, const nlohmann::json& configuration) {
  const auto it = configuration.find("level");
  if (it == configuration.end()) return {};
  if (!it->is_number_integer() || it->get<std::int64_t>() < -1 || it->get<std::int64_t>() > 9)
    return std::unexpected(
        detail::invalid_configuration(codec, fmt::format("level {} is not within 0 to 9", it->dump())));
  return {};
}

}  // namespace

namespace detail {

Result<std::unique_ptr<const BytesToBytesCodec>> make_gzip_codec(const nlohmann::json& configuration) {
  if (auto r = check_level("gzip", configuration); !r) return std::unexpected(std::move(r).error());
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; 15 is the largest
  // window, so streams written with smaller ones decode too.
  return std::make_unique<InflateCodec>("gzip", 15 + 16);
}

Result<std::unique_ptr<const BytesToBytesCodec>> make_zlib_codec(const nlohmann::json& configuration) {
  if (auto r = check_level("zlib", configuration); !r) return std::unexpected(std::move(r).error());
  // Plain 15 selects the zlib header and checksum instead of gzip's.
  return std::make_unique<InflateCodec>("zlib", 15);
}

}  // namespace detail
}  // namespace ij::io::zarr
