// The "zstd" codec (Zarr v3 zstd codec; numcodecs Zstd for Zarr v2): one or more Zstandard frames.

#include <fmt/format.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Decompresses Zstandard data with a context that each thread creates once and keeps, freed
// through this deleter. decode picks one of two ways: if the header declares a size, it allocates
// that size and decompresses in one call, otherwise it streams into a buffer that grows up to the
// caller's limit. decode_into serves only the case where the declared size equals the caller's
// span. The codec object itself holds no state; what carries over between chunks is the thread's
// context, so the streaming path resets it before use.
struct ContextDeleter {
  void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

// One decoding context per thread, reused across chunks.
ZSTD_DCtx* thread_context() {
  // Created on a thread's first call and freed when the thread ends, so the pointer must not be
  // handed to another thread. It is null if creation failed, which both callers test.
  thread_local std::unique_ptr<ZSTD_DCtx, ContextDeleter> context(ZSTD_createDCtx());
  return context.get();
}

class ZstdCodec final : public BytesToBytesCodec {
 public:
  std::optional<std::uint64_t> encoded_size(std::uint64_t) const noexcept override { return std::nullopt; }

  Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded,
                                           std::uint64_t max_decoded_bytes) const override {
    ZSTD_DCtx* context = thread_context();
    if (!context) return std::unexpected(detail::corrupt("zstd", "no decoding context"));
    const unsigned long long declared = ZSTD_getFrameContentSize(encoded.data(), encoded.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR)
      return std::unexpected(detail::corrupt("zstd", "the frame header is damaged"));
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
      // Checked before the allocation, as the declared size comes from the data and could be huge.
      if (declared > max_decoded_bytes)
        return std::unexpected(detail::corrupt(
            "zstd", fmt::format("the frames declare {} bytes, more than {}", declared, max_decoded_bytes)));
      std::vector<std::uint8_t> out(declared);
      const std::size_t n =
          ZSTD_decompressDCtx(context, out.data(), out.size(), encoded.data(), encoded.size());
      if (ZSTD_isError(n)) return std::unexpected(detail::corrupt("zstd", ZSTD_getErrorName(n)));
      if (n != declared)
        return std::unexpected(detail::corrupt("zstd", "the frames decode to fewer bytes than declared"));
      return out;
    }
    // Frames written by a streaming encoder do not declare their size: decode with a growing bound.
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    // Starts at four times the input, but at least 1 MiB and at most the limit: 100000 input bytes
    // give 1048576, 1000000 give 4000000.
    std::vector<std::uint8_t> out(
        std::min<std::uint64_t>(max_decoded_bytes, std::max<std::uint64_t>(encoded.size() * 4, 1 << 20)));
    ZSTD_inBuffer in{encoded.data(), encoded.size(), 0};
    std::size_t produced = 0;
    // Nonzero means that a frame is unfinished; ZSTD_decompressStream returns 0 once a frame is
    // complete and flushed. With input left after that, the loop goes on to the next frame.
    std::size_t rc = 1;
    while (in.pos < in.size || rc != 0) {
      if (produced == out.size()) {
        if (out.size() >= max_decoded_bytes)
          return std::unexpected(detail::corrupt(
              "zstd", fmt::format("the frames decode to more than {} bytes", max_decoded_bytes)));
        // Doubling keeps the number of copies small, and the limit caps the last step.
        out.resize(std::min<std::uint64_t>(max_decoded_bytes, out.size() * 2));
      }
      // Built anew each round because resize may have moved the buffer.
      ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
      const std::size_t in_before = in.pos;
      rc = ZSTD_decompressStream(context, &o, &in);
      if (ZSTD_isError(rc)) return std::unexpected(detail::corrupt("zstd", ZSTD_getErrorName(rc)));
      produced += o.pos;
      // No input left, none taken and nothing written: a truncated frame would otherwise loop
      // forever. Comparing with in_before allows one more call after the last input is consumed,
      // to flush pending output.
      if (rc != 0 && in.pos == in.size && in.pos == in_before && o.pos == 0)
        return std::unexpected(detail::corrupt("zstd", "the frame ends early"));
    }
    out.resize(produced);
    return out;
  }

  Result<bool> decode_into(std::span<const std::uint8_t> encoded,
                           std::span<std::uint8_t> out) const override {
    ZSTD_DCtx* context = thread_context();
    // Unknown size and damaged header come back as values near 2^64, which no span length matches.
    // They too return false with out untouched, and not an error.
    if (!context || ZSTD_getFrameContentSize(encoded.data(), encoded.size()) != out.size()) return false;
    const std::size_t n =
        ZSTD_decompressDCtx(context, out.data(), out.size(), encoded.data(), encoded.size());
    if (ZSTD_isError(n)) return std::unexpected(detail::corrupt("zstd", ZSTD_getErrorName(n)));
    if (n != out.size())
      return std::unexpected(detail::corrupt("zstd", "the frames decode to fewer bytes than declared"));
    return true;
  }
};

}  // namespace

namespace detail {

Result<std::unique_ptr<const BytesToBytesCodec>> make_zstd_codec(const nlohmann::json& configuration) {
  // The level matters only for compression, so it is checked for form and then dropped. A missing
  // level is accepted; 3.0 is refused because JSON holds it as a float.
  if (const auto it = configuration.find("level"); it != configuration.end() && !it->is_number_integer())
    return std::unexpected(
        invalid_configuration("zstd", fmt::format("level {} is not an integer", it->dump())));
  return std::make_unique<ZstdCodec>();
}

}  // namespace detail
}  // namespace ij::io::zarr
