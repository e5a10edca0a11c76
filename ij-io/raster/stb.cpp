// BMP, TGA and Radiance HDR through stb_image, whose implementation is compiled here and nowhere else.
// Two things stb_image does not do are added around it:
// - an allocation limit: its allocator is routed through a per-thread budget, so a decode that would
//   allocate past the limit fails instead of allocating;
// - an end-of-data check: stb_image reads zeros past the end of its input and reports a cut file as a
//   complete image. Our read callback leaves the decode by longjmp the first time stb_image asks for bytes
//   past the end, and the blocks it had allocated are freed from the per-thread list. stb_image is C code
//   without destructors, so the jump skips nothing that needs running.

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ij-io/format/row.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {
namespace {

// One allocation of stb_image, linked into the thread's list of live blocks. 32 bytes keep malloc's
// 16-byte alignment for what follows.
struct alignas(16) Block {
  std::size_t size;
  Block* prev;
  Block* next;
};
static_assert(sizeof(Block) == 32);

// The per-thread state of one call into stb_image: its remaining budget, its live blocks, and where to
// jump when it reads past the end (null outside pixel decoding).
struct StbCall {
  std::uint64_t budget = 0;
  Block* live = nullptr;
  std::jmp_buf* on_end_of_data = nullptr;
};
thread_local StbCall stb_call;

void* budget_malloc(std::size_t n) {
  if (n > stb_call.budget || n > SIZE_MAX - sizeof(Block)) return nullptr;
  auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + n));
  if (!block) return nullptr;
  *block = Block{n, nullptr, stb_call.live};
  if (stb_call.live) stb_call.live->prev = block;
  stb_call.live = block;
  stb_call.budget -= n;
  return block + 1;
}

void budget_free(void* p) {
  if (!p) return;
  Block* block = static_cast<Block*>(p) - 1;
  if (block->prev)
    block->prev->next = block->next;
  else
    stb_call.live = block->next;
  if (block->next) block->next->prev = block->prev;
  stb_call.budget += block->size;
  std::free(block);
}

// Only the PNG path of stb_image reallocates, and it is not compiled in; kept so the three macros agree.
[[maybe_unused]] void* budget_realloc(void* p, std::size_t n) {
  if (!p) return budget_malloc(n);
  const std::size_t old = (static_cast<Block*>(p) - 1)->size;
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
  const std::size_t got = static_cast<ByteReader*>(user)->read(out, static_cast<std::size_t>(n));
  if (got == 0 && n > 0 && stb_call.on_end_of_data) std::longjmp(*stb_call.on_end_of_data, 1);
  return static_cast<int>(got);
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

// One call into stb_image on this thread: sets its budget, and frees whatever it left allocated (after a
// jump out of it) when the call is over.
class StbScope {
 public:
  explicit StbScope(std::uint64_t limit) {
    stb_call = StbCall{.budget = limit, .live = nullptr, .on_end_of_data = nullptr};
  }
  StbScope(const StbScope&) = delete;
  StbScope& operator=(const StbScope&) = delete;
  ~StbScope() {
    stb_call.on_end_of_data = nullptr;
    while (stb_call.live) budget_free(stb_call.live + 1);
  }
};

// The pixel load, left by longjmp when stb_image reads past the end; null then, with `cut` set. Only
// trivially destructible locals here.
void* load_until_end(ByteReader* reader, bool wide, int* x, int* y, int* comp, bool* cut) {
  std::jmp_buf jump;
  if (setjmp(jump)) {
    stb_call.on_end_of_data = nullptr;
    *cut = true;
    return nullptr;
  }
  stb_call.on_end_of_data = &jump;
  void* pixels = wide ? static_cast<void*>(stbi_load_16_from_callbacks(&callbacks, reader, x, y, comp, 0))
                      : static_cast<void*>(stbi_load_from_callbacks(&callbacks, reader, x, y, comp, 0));
  stb_call.on_end_of_data = nullptr;
  return pixels;
}

class StbDecoder final : public RasterDecoder {
 public:
  StbDecoder(StbFormat format, ByteReader& reader, std::uint64_t limit)
      : format_(format), reader_(reader), start_(reader.position()), limit_(limit) {}

  std::expected<RasterInfo, IoError> read_info() override {
    StbScope call(limit_);
    int x = 0, y = 0, comp = 0;
    reader_.seek(start_);
    if (!stbi_info_from_callbacks(&callbacks, &reader_, &x, &y, &comp)) return std::unexpected(failure());
    bool is_float = false, is_wide = false;
    if (format_ == StbFormat::Hdr) {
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
    StbScope call(limit_);
    reader_.seek(start_);
    int x = 0, y = 0, comp = 0;
    bool cut = false;
    void* pixels = load_until_end(&reader_, bytes_per_channel(info_.layout) == 2, &x, &y, &comp, &cut);
    if (cut) {
      if (reader_.io_error()) return std::unexpected(*reader_.io_error());
      return std::unexpected(IoError::image("the file ends before its pixel data"));
    }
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

  StbFormat format_;
  ByteReader& reader_;
  std::uint64_t start_;
  std::uint64_t limit_;
  RasterInfo info_;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_stb_decoder(StbFormat format, ByteReader& reader,
                                                std::uint64_t alloc_limit) {
  return std::make_unique<StbDecoder>(format, reader, alloc_limit);
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view bmp_extensions[] = {"bmp"};
constexpr std::string_view tga_extensions[] = {"tga", "icb", "vda", "vst"};
constexpr std::string_view hdr_extensions[] = {"hdr"};
bool bmp_signature(std::span<const std::uint8_t> head) { return starts_with(head, "BM"sv); }
bool hdr_signature(std::span<const std::uint8_t> head) {
  return starts_with(head, "#?RADIANCE"sv) || starts_with(head, "#?RGBE"sv);
}
template <raster::StbFormat F>
std::unique_ptr<raster::RasterDecoder> stb_decoder(raster::ByteReader& reader, std::uint64_t alloc_limit) {
  return raster::make_stb_decoder(F, reader, alloc_limit);
}
}  // namespace

constinit const FormatRow bmp_row{.name = "BMP",
                                  .extensions = bmp_extensions,
                                  .signature = bmp_signature,
                                  .codec = stb_decoder<raster::StbFormat::Bmp>};
// TGA has no signature: only its extension names it.
constinit const FormatRow tga_row{
    .name = "TGA", .extensions = tga_extensions, .codec = stb_decoder<raster::StbFormat::Tga>};
constinit const FormatRow hdr_row{.name = "HDR",
                                  .extensions = hdr_extensions,
                                  .signature = hdr_signature,
                                  .codec = stb_decoder<raster::StbFormat::Hdr>};

}  // namespace ij::io::format
