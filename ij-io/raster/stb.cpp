// BMP, TGA and Radiance HDR through stb_image, whose implementation is compiled here
// and nowhere else. stb_image has no allocation limit of its own, so its allocator is routed through a
// per-thread budget: a decode that would allocate past the limit fails instead of allocating.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {
namespace {

// Bytes stb_image may still allocate on this thread; set around each call into it.
thread_local std::uint64_t stb_budget = 0;
constexpr std::size_t header_bytes = 16;  // keeps the block's size and the malloc alignment

void* budget_malloc(std::size_t n) {
  if (n > stb_budget || n > SIZE_MAX - header_bytes) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(n + header_bytes));
  if (!block) return nullptr;
  std::memcpy(block, &n, sizeof n);
  stb_budget -= n;
  return block + header_bytes;
}

void budget_free(void* p) {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - header_bytes;
  std::size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  stb_budget += n;
  std::free(block);
}

// Only the PNG path of stb_image reallocates, and it is not compiled in; kept so the three macros agree.
[[maybe_unused]] void* budget_realloc(void* p, std::size_t n) {
  if (!p) return budget_malloc(n);
  std::size_t old = 0;
  std::memcpy(&old, static_cast<unsigned char*>(p) - header_bytes, sizeof old);
  void* fresh = budget_malloc(n);
  if (!fresh) return nullptr;
  std::memcpy(fresh, p, old < n ? old : n);
  budget_free(p);
  return fresh;
}

}  // namespace
}  // namespace ij::io::raster

#define STBI_MALLOC(n) ::ij::io::raster::budget_malloc(n)
#define STBI_REALLOC(p, n) ::ij::io::raster::budget_realloc(p, n)
#define STBI_FREE(p) ::ij::io::raster::budget_free(p)
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_FAILURE_USERMSG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace ij::io::raster {

namespace {

int stb_read(void* user, char* out, int n) {
  return static_cast<int>(static_cast<ByteReader*>(user)->read(out, static_cast<std::size_t>(n)));
}
void stb_skip(void* user, int n) {
  auto* reader = static_cast<ByteReader*>(user);
  if (n >= 0)
    reader->skip(static_cast<std::uint64_t>(n));
  else
    reader->seek(reader->position() -
                 std::min<std::uint64_t>(reader->position(), static_cast<std::uint64_t>(-(std::int64_t{n}))));
}
int stb_eof(void* user) { return static_cast<ByteReader*>(user)->at_end() ? 1 : 0; }

constexpr stbi_io_callbacks callbacks{stb_read, stb_skip, stb_eof};

// Sets the per-thread budget for one call into stb_image and restores it afterwards.
class BudgetScope {
 public:
  explicit BudgetScope(std::uint64_t limit) : saved_(stb_budget) { stb_budget = limit; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;
  ~BudgetScope() { stb_budget = saved_; }

 private:
  std::uint64_t saved_;
};

class StbDecoder final : public RasterDecoder {
 public:
  StbDecoder(Format format, ByteReader& reader, std::uint64_t limit)
      : format_(format), reader_(reader), start_(reader.position()), limit_(limit) {}

  std::expected<RasterInfo, IoError> read_info() override {
    BudgetScope budget(limit_);
    int x = 0, y = 0, comp = 0;
    reader_.seek(start_);
    if (!stbi_info_from_callbacks(&callbacks, &reader_, &x, &y, &comp)) return std::unexpected(failure());
    bool is_float = false, is_wide = false;
    if (format_ == Format::Hdr) {
      reader_.seek(start_);
      is_float = stbi_is_hdr_from_callbacks(&callbacks, &reader_) != 0;
    }
    if (!is_float) {
      reader_.seek(start_);
      is_wide = stbi_is_16_bit_from_callbacks(&callbacks, &reader_) != 0;
    }
    if (reader_.io_error()) return std::unexpected(*reader_.io_error());
    if (comp < 1 || comp > 4 || x < 0 || y < 0)
      return std::unexpected(IoError::image("unsupported channel count"));
    constexpr Layout narrow[] = {Layout::L8, Layout::La8, Layout::Rgb8, Layout::Rgba8};
    constexpr Layout wide[] = {Layout::L16, Layout::La16, Layout::Rgb16, Layout::Rgba16};
    Layout layout = is_wide ? wide[comp - 1] : narrow[comp - 1];
    // Radiance files hold RGB floats whatever stb reports as their channel count.
    if (is_float) layout = comp == 4 ? Layout::Rgba32F : Layout::Rgb32F;
    info_ = RasterInfo{static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), layout};
    return info_;
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    if (bytes_per_channel(info_.layout) == 4)
      return std::unexpected(IoError::image("float samples are not decoded"));
    BudgetScope budget(limit_);
    reader_.seek(start_);
    int x = 0, y = 0, comp = 0;
    const bool wide = bytes_per_channel(info_.layout) == 2;
    void* pixels =
        wide ? static_cast<void*>(stbi_load_16_from_callbacks(&callbacks, &reader_, &x, &y, &comp, 0))
             : static_cast<void*>(stbi_load_from_callbacks(&callbacks, &reader_, &x, &y, &comp, 0));
    if (!pixels) return std::unexpected(failure());
    const bool same = static_cast<std::uint64_t>(x) == info_.width &&
                      static_cast<std::uint64_t>(y) == info_.height &&
                      static_cast<std::uint64_t>(comp) == channels(info_.layout);
    if (same) std::memcpy(out.data(), pixels, out.size());
    stbi_image_free(pixels);
    if (!same) return std::unexpected(IoError::dimension_mismatch());
    return {};
  }

 private:
  IoError failure() const {
    if (reader_.io_error()) return *reader_.io_error();
    const char* reason = stbi_failure_reason();
    return IoError::image(reason ? reason : "decoding failed");
  }

  Format format_;
  ByteReader& reader_;
  std::uint64_t start_;
  std::uint64_t limit_;
  RasterInfo info_;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_stb_decoder(Format format, ByteReader& reader,
                                                std::uint64_t alloc_limit) {
  return std::make_unique<StbDecoder>(format, reader, alloc_limit);
}

}  // namespace ij::io::raster
