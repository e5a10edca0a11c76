#include "ij-io/tiff/reader.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <unordered_set>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/tiff/tags.hpp"

namespace ij::io {

using ij::core::checked_add;
using ij::core::checked_mul;
using ij::core::checked_product;
using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::Rgb8;

// ---------------------------------------------------------------------------------------------------------
// The libtiff handle of one page: a client stream over the shared file (positioned reads, the stream
// position private to this handle) and the first error libtiff reported, which becomes the `Tiff` text.
struct TiffDecoder::Libtiff {
  const SharedFile* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::string first_error;
  TIFF* tif = nullptr;

  Libtiff() = default;
  Libtiff(const Libtiff&) = delete;
  Libtiff& operator=(const Libtiff&) = delete;
  ~Libtiff() {
    if (tif) TIFFClose(tif);
  }
  [[nodiscard]] IoError error(std::string_view fallback) const {
    return IoError::tiff(first_error.empty() ? std::string(fallback) : first_error);
  }
};

namespace {

// Bytes read at once where a directory starts.
constexpr std::size_t directory_window_bytes = 512;
// Bytes read at once while the chain is walked; a directory is looked up in them when at least
// `directory_window_bytes` of them start at it.
constexpr std::size_t walk_window_bytes = 16 << 10;
// The entry tables kept from the walk of one chain: some 200,000 directories of a dozen entries.
constexpr std::uint64_t max_kept_directory_bytes = 32ull << 20;
// Planes up to this size are read without first comparing them with the file size.
constexpr std::uint64_t max_unchecked_direct_read_bytes = 1 << 20;
// A larger plane stored directly is read in pieces of this size on the pool: one read copies at the speed
// of one core, and a page of tens of MiB read as one would leave the other cores idle while a user steps
// through the slices of a large file. Whole huge pages of the plane, so that each thread faults its own.
constexpr std::uint64_t direct_read_piece_bytes = 4 << 20;
static_assert(max_plane_bytes % direct_read_piece_bytes == 0);

IoError tiff_context(std::string message) { return IoError::context("TIFF", std::move(message)); }
IoError lossless_refusal() {
  return IoError::unsupported_pixel_format(
      "32-bit integer and 64-bit TIFF samples cannot be represented losslessly; convert explicitly to a "
      "supported pixel type");
}

using ij::core::load_uint;

// Bytes per value of each field type; 0 for types this reader does not know.
unsigned field_type_size(TiffFieldType type) noexcept {
  using enum TiffFieldType;
  switch (type) {
    case Byte:
    case Ascii:
    case SByte:
    case Undefined:
      return 1;
    case Short:
    case SShort:
      return 2;
    case Long:
    case SLong:
    case Float:
    case Ifd:
      return 4;
    case Rational:
    case SRational:
    case Double:
    case Long8:
    case SLong8:
    case Ifd8:
      return 8;
  }
  return 0;
}

bool is_signed_integer_type(TiffFieldType type) noexcept {
  using enum TiffFieldType;
  return type == SByte || type == SShort || type == SLong || type == SLong8;
}
bool is_integer_type(TiffFieldType type) noexcept {
  using enum TiffFieldType;
  switch (type) {
    case Byte:
    case Short:
    case Long:
    case Ifd:
    case Long8:
    case Ifd8:
    case SByte:
    case SShort:
    case SLong:
    case SLong8:
      return true;
    default:
      return false;
  }
}

// An integer value of `size` bytes as stored, sign-extended to 64 bits for the signed types.
std::uint64_t integer_value(std::uint64_t stored, TiffFieldType type, unsigned size) noexcept {
  if (is_signed_integer_type(type) && size < 8 && (stored >> (8 * size - 1))) stored |= ~0ull << (8 * size);
  return stored;
}

std::string tag_error(std::uint16_t tag, std::string_view what) {
  return fmt::format("tag {}: {}", tag, what);
}

// What a page's samples are, from its tags.
enum class ColorType : std::uint8_t { Gray, Rgb, Rgba, Cmyk, YCbCr, Palette };

std::string_view color_type_name(ColorType c) noexcept {
  constexpr std::string_view names[] = {"Gray", "RGB", "RGBA", "CMYK", "YCbCr", "Palette"};
  return names[static_cast<std::size_t>(c)];
}

struct SampleLayout {
  ColorType color = ColorType::Gray;
  std::uint64_t bits = 8;     ///< bits per sample, the same for every sample
  std::uint64_t format = 1;   ///< SampleFormat: 1 unsigned, 2 signed, 3 float
  std::uint64_t samples = 1;  ///< samples per pixel
  std::uint64_t photometric = 1;
  PixelType pixel_type = PixelType::U8;
};

IoError color_type_refusal(ColorType c, std::uint64_t bits) {
  return IoError::unsupported_pixel_format(fmt::format("TIFF color type {}({})", color_type_name(c), bits));
}

std::expected<std::uint64_t, IoError> first_value_or(const TiffDecoder& d, std::uint16_t tag,
                                                     std::uint64_t fallback) {
  auto v = d.first_unsigned(tag);
  if (!v) return std::unexpected(std::move(v).error());
  return v->value_or(fallback);
}

std::expected<SampleLayout, IoError> sample_layout(const TiffDecoder& d) {
  SampleLayout s;
  auto formats = d.small_unsigned_values(tag_sample_format);
  if (!formats) return std::unexpected(std::move(formats).error());
  if (*formats) {
    const auto f = (*formats)->values();
    if (f.empty()) return std::unexpected(IoError::unsupported_pixel_format("Empty TIFF SampleFormat"));
    if (std::any_of(f.begin(), f.end(), [&](std::uint64_t x) { return x != f[0]; }))
      return std::unexpected(IoError::unsupported_pixel_format("Mixed TIFF sample formats"));
    s.format = f[0];
  }
  auto bits = d.small_unsigned_values(tag_bits_per_sample);
  if (!bits) return std::unexpected(std::move(bits).error());
  if (*bits && !(*bits)->empty()) {
    const auto b = (*bits)->values();
    if (std::any_of(b.begin(), b.end(), [&](std::uint64_t x) { return x != b[0]; }))
      return std::unexpected(IoError::tiff("samples of different bit depths are not supported"));
    s.bits = b[0];
  } else {
    s.bits = 1;  // the TIFF default
  }
  auto photometric = first_value_or(d, tag_photometric, 1);
  if (!photometric) return std::unexpected(std::move(photometric).error());
  auto samples = first_value_or(d, tag_samples_per_pixel, 1);
  if (!samples) return std::unexpected(std::move(samples).error());
  s.photometric = *photometric;
  s.samples = *samples;

  const std::uint64_t p = s.photometric, n = s.samples;
  if ((p == 0 || p == 1) && n == 1)
    s.color = ColorType::Gray;
  else if (p == 2 && n == 3)
    s.color = ColorType::Rgb;
  else if (p == 2 && n == 4)
    s.color = ColorType::Rgba;
  else if (p == 5 && n == 4)
    s.color = ColorType::Cmyk;
  else if (p == 6 && n == 3)
    s.color = ColorType::YCbCr;
  else if (p == 3 && n == 1)
    s.color = ColorType::Palette;
  else
    return std::unexpected(IoError::tiff(
        fmt::format("unsupported photometric interpretation {} with {} samples per pixel", p, n)));

  const std::uint64_t f = s.format, b = s.bits;
  switch (s.color) {
    case ColorType::Gray:
      if (f == 1 && b == 8)
        s.pixel_type = PixelType::U8;
      else if (f == 1 && b == 16)
        s.pixel_type = PixelType::U16;
      else if (f == 2 && (b == 8 || b == 16))
        s.pixel_type = PixelType::F32;
      else if (f == 3 && b == 32)
        s.pixel_type = PixelType::F32;
      else if (b == 32 || b == 64)
        return std::unexpected(lossless_refusal());
      else
        return std::unexpected(color_type_refusal(s.color, b));
      return s;
    case ColorType::Rgb:
    case ColorType::Rgba:
      if (f == 1 && b == 8) {
        s.pixel_type = PixelType::Rgb;
        return s;
      }
      return std::unexpected(color_type_refusal(s.color, b));
    case ColorType::Palette:
      if (f == 1 && b == 8)
        s.pixel_type = PixelType::U8;
      else if (f == 1 && b == 16)
        s.pixel_type = PixelType::U16;
      else
        return std::unexpected(color_type_refusal(s.color, b));
      return s;
    default:
      return std::unexpected(color_type_refusal(s.color, b));
  }
}

std::expected<std::uint64_t, IoError> checked_plane_bytes(std::uint64_t width, std::uint64_t height,
                                                          PixelType type) {
  auto bytes = checked_product({width, height, ij::core::bytes_per_pixel(type)});
  if (!bytes || *bytes == 0) return std::unexpected(invalid_tiff_plane_dimensions());
  if (*bytes > max_plane_bytes) return std::unexpected(tiff_plane_too_large());
  return *bytes;
}

// A fresh plane's memory is faulted in page by page while the read fills it; on large planes, asking for
// huge pages first makes that a few faults instead of thousands. Only whole huge pages inside the buffer
// are advised, and a refusal changes nothing.
void advise_huge_pages(std::span<std::byte> buffer) {
  constexpr std::uintptr_t huge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + buffer.size()) & ~(huge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// ---------------------------------------------------------------------------------------------------------
// libtiff glue: the client stream, the per-handle error routing and the open at one directory.

tmsize_t stream_read(thandle_t h, void* buffer, tmsize_t size) {
  auto* s = static_cast<TiffDecoder::Libtiff*>(h);
  if (size <= 0) return 0;
  auto got = s->file->read_at(s->position,
                              std::span(static_cast<std::byte*>(buffer), static_cast<std::size_t>(size)));
  if (!got) {
    if (s->first_error.empty()) s->first_error = got.error().text();
    return -1;
  }
  s->position += *got;
  return static_cast<tmsize_t>(*got);
}

tmsize_t stream_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t stream_seek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffDecoder::Libtiff*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR)
    base = s->position;
  else if (whence == SEEK_END)
    base = s->size;
  auto target = checked_add(base, offset);
  if (!target) return static_cast<toff_t>(-1);
  s->position = *target;
  return *target;
}

int stream_close(thandle_t) { return 0; }
toff_t stream_size(thandle_t h) { return static_cast<TiffDecoder::Libtiff*>(h)->size; }
int stream_map(thandle_t, void**, toff_t*) { return 0; }
void stream_unmap(thandle_t, void*, toff_t) {}

int record_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  auto* s = static_cast<TiffDecoder::Libtiff*>(user_data);
  if (s->first_error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    s->first_error = module && *module ? fmt::format("{}: {}", module, text) : std::string(text);
  }
  return 1;  // handled: libtiff prints nothing
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

// ---------------------------------------------------------------------------------------------------------

std::expected<void, IoError> TiffDecodeBudget::take(std::uint64_t bytes) {
  std::uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (bytes > left) return std::unexpected(tiff_decode_budget_exceeded(limit_));
  } while (!left_.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return {};
}

IoError tiff_decode_budget_exceeded(std::uint64_t budget_bytes) {
  return IoError::context(
      "TIFF", fmt::format("Decoding the pages exceeds the {}-byte read budget; the file may be damaged",
                          budget_bytes));
}

std::expected<bool, IoError> tiff_is_little_endian(const SharedFile& file) {
  std::array<std::byte, 2> b{};
  if (auto r = file.read_exact_at(0, b, IoError::ShortRead::Header); !r)
    return std::unexpected(std::move(r).error());
  return b[0] == std::byte{0x49} && b[1] == std::byte{0x49};
}

namespace {

// After this many directories the walk looks at how close together they lie.
constexpr std::size_t directories_before_mapping = 8;
// How far ahead of itself the walk through a mapping asks for evenly spaced directories.
constexpr std::uint64_t prefetch_directories = 6;

// A stretch of the chain walked straight through a mapping of the file: no read per directory and no copy
// of the bytes between directories. It takes each directory that is plainly sound (past every one taken so
// far, inside the mapping and the file, its table within the limit) and stops before any other, which the
// general walk then takes with its own checks and messages. Run under `SharedFile::copy_from_mapping`, so
// a file cut shorter meanwhile ends it with the changed-file error: it reads only the mapping and writes
// only the room given to it, and owns nothing.
struct MappedWalk {
  const std::uint8_t* map = nullptr;
  std::uint64_t limit = 0;  ///< the bytes that are both mapped and in the file
  bool little = true;
  bool big = false;
  std::uint64_t offset = 0;              ///< the next directory; 0 once the chain ended
  std::uint64_t highest = 0;             ///< the highest directory offset taken so far
  std::uint64_t* directories = nullptr;  ///< room for `room` offsets
  std::uint64_t* table_at = nullptr;     ///< room for `room` table positions
  std::size_t room = 0;
  std::size_t taken = 0;
  std::uint8_t* tables = nullptr;  ///< the kept tables; bytes `tables_used` … `tables_room` are free
  std::uint64_t tables_used = 0;
  std::uint64_t tables_room = 0;
  std::uint64_t tables_budget = 0;  ///< the bytes the kept tables may reach (tables beyond are not kept)
};

void walk_mapped(void* context) {
  auto& w = *static_cast<MappedWalk*>(context);
  const std::uint64_t count_size = w.big ? 8 : 2, entry_size = w.big ? 20 : 12, next_size = w.big ? 8 : 4;
  while (w.taken < w.room && w.offset > w.highest) {
    const std::uint64_t at = w.offset;
    if (at > w.limit || w.limit - at < count_size) return;
    const std::uint64_t count = load_uint(w.map + at, count_size, w.little);
    if (count > max_tiff_entry_table_bytes / entry_size) return;
    // Bounded by the table limit above, so none of these sums overflows.
    const std::uint64_t table_end = count_size + count * entry_size;
    if (w.limit - at < table_end + next_size) return;
    std::uint64_t kept = TiffDirectoryList::no_table;
    if (table_end <= walk_window_bytes && w.tables_used + table_end <= w.tables_budget) {
      if (w.tables_room - w.tables_used < table_end) return;  // more room first
      std::memcpy(w.tables + w.tables_used, w.map + at, table_end);
      kept = w.tables_used;
      w.tables_used += table_end;
    }
    w.directories[w.taken] = at;
    w.table_at[w.taken] = kept;
    ++w.taken;
    const std::uint64_t step = at - w.highest;
    w.highest = at;
    w.offset = load_uint(w.map + at + table_end, next_size, w.little);
    if (w.offset == 0) return;
    // Each directory's place is known only from the one before, so each would wait for memory in turn;
    // directories evenly spaced (the usual layout) are fetched a few ahead. A hint only: it never faults.
    if (w.offset == at + step && step <= (w.limit - at) / (prefetch_directories + 1))
      __builtin_prefetch(w.map + at + (prefetch_directories + 1) * step);
  }
}

}  // namespace

std::expected<TiffDirectoryList, IoError> read_tiff_directories(SharedFile file, bool follow_chain) {
  TiffDirectoryList list{std::move(file), {}, {}, 8, {}, {}};
  auto* header = reinterpret_cast<std::byte*>(list.header.data());
  if (auto r = list.file.read_exact_at(0, std::span(header, 8), IoError::ShortRead::Header); !r)
    return std::unexpected(std::move(r).error());
  const auto* h = list.header.data();
  bool little = false;
  if (h[0] == 0x49 && h[1] == 0x49)
    little = true;
  else if (!(h[0] == 0x4D && h[1] == 0x4D))
    return std::unexpected(tiff_context("Invalid byte order"));

  const std::uint64_t magic = load_uint(h + 2, 2, little);
  std::uint64_t first = 0;
  if (magic == 42) {
    first = load_uint(h + 4, 4, little);
  } else if (magic == 43 && load_uint(h + 4, 2, little) == 8 && load_uint(h + 6, 2, little) == 0) {
    if (auto r = list.file.read_exact_at(8, std::span(header + 8, 8), IoError::ShortRead::Header); !r)
      return std::unexpected(std::move(r).error());
    list.header_length = 16;
    first = load_uint(h + 8, 8, little);
  } else {
    return std::unexpected(tiff_context("Invalid TIFF header"));
  }
  auto file_size = list.file.size();
  if (!file_size) return std::unexpected(std::move(file_size).error());
  const bool big = list.is_big_tiff();
  const unsigned count_size = big ? 8 : 2, entry_size = big ? 20 : 12, next_size = big ? 8 : 4;
  if (first == 0) return std::unexpected(tiff_context("TIFF has no image directories"));

  // Loop check: an offset past every one so far is new; only once the chain turns back are the offsets
  // kept in a set (most files list their directories in file order and never need it).
  std::unordered_set<std::uint64_t> seen;
  bool turned_back = false;
  std::uint64_t highest = 0;
  auto is_new = [&](std::uint64_t at) {
    if (!turned_back && at > highest) return highest = at, true;
    if (!turned_back) {
      turned_back = true;
      seen.insert(list.directories.begin(), list.directories.end());
    }
    return seen.insert(at).second;
  };
  std::uint64_t offset = first;
  // A window holds the count, the entries and the next offset of any directory of up to a few dozen
  // entries; larger ones read their next offset separately. Directories that lie close together (after all
  // the pixels, or each beside its page's samples) come out of one read of `walk_window_bytes`; a directory
  // outside the bytes read so far starts a new read.
  std::vector<std::uint8_t> window(walk_window_bytes);
  std::uint64_t window_at = 0, window_got = 0;
  // Directories that lie closer together than a read takes at once (pages of a few kilobytes, or every
  // directory in one block) are walked through a mapping instead, from the first few on: the reads would
  // copy nearly every byte between them, and one read per directory costs far more than the directory.
  std::optional<std::span<const std::byte>> map;
  bool map_tried = false;
  auto walk_through_map = [&]() -> std::expected<void, IoError> {
    if (!map_tried) {
      const std::size_t n = list.directories.size();
      if (n < directories_before_mapping) return {};
      map_tried = true;
      const std::uint64_t spread = list.directories.back() - list.directories.front();
      if (spread / (n - 1) >= walk_window_bytes) return {};
      auto mapping = list.file.mapped(SharedFile::MapUse::parts);
      if (!mapping) return {};  // the reads below still work
      map = *mapping;
      // Room for as many directories as the rest of the file would hold at this spacing (within the
      // limits), so that the lists are not copied as they grow.
      const std::uint64_t spacing = std::max<std::uint64_t>(spread / (n - 1), 1);
      const std::uint64_t expected = std::min<std::uint64_t>(
          max_tiff_directories, n + (*file_size > offset ? (*file_size - offset) / spacing + 1 : 0));
      list.directories.reserve(expected);
      list.table_at.reserve(expected);
      list.tables.reserve(
          std::min<std::uint64_t>(max_kept_directory_bytes, expected * (list.tables.size() / n + 1)));
    }
    if (!map) return {};
    MappedWalk w;
    w.map = reinterpret_cast<const std::uint8_t*>(map->data());
    w.limit = std::min<std::uint64_t>(map->size(), *file_size);
    w.little = little;
    w.big = big;
    w.tables_budget = max_kept_directory_bytes;
    while (offset != 0 && offset > highest && list.directories.size() < max_tiff_directories) {
      // Room for the directories expected (or as many more as there are), their tables at the size of
      // those so far.
      const std::size_t n = list.directories.size();
      const std::size_t capacity = list.directories.capacity();
      const std::size_t more = std::min<std::size_t>(
          capacity > n ? capacity - n : std::max<std::size_t>(n, 64), max_tiff_directories - n);
      list.directories.resize(n + more);
      list.table_at.resize(n + more);
      const std::uint64_t used = list.tables.size();
      const std::uint64_t typical = used / n + 1;
      const std::uint64_t room = std::min<std::uint64_t>(
          max_kept_directory_bytes, used + std::max<std::uint64_t>(more * typical, walk_window_bytes));
      list.tables.resize(room);
      w.offset = offset;
      w.highest = highest;
      w.directories = list.directories.data() + n;
      w.table_at = list.table_at.data() + n;
      w.room = more;
      w.taken = 0;
      w.tables = list.tables.data();
      w.tables_used = used;
      w.tables_room = room;
      const auto walked = SharedFile::copy_from_mapping(walk_mapped, &w);
      list.directories.resize(n + w.taken);
      list.table_at.resize(n + w.taken);
      list.tables.resize(w.tables_used);
      if (!walked) return std::unexpected(walked.error());
      offset = w.offset;
      highest = w.highest;
      if (w.taken == 0) break;  // the general walk takes the next directory
    }
    return {};
  };
  while (list.directories.size() < max_tiff_directories) {
    if (follow_chain && !turned_back) {
      if (auto walked = walk_through_map(); !walked) return std::unexpected(std::move(walked).error());
      if (offset == 0) return list;
      if (list.directories.size() >= max_tiff_directories) break;
    }
    if (!is_new(offset)) return std::unexpected(tiff_context("Excessive or cyclic TIFF directory chain"));
    if (offset < window_at || offset - window_at >= window_got ||
        window_got - (offset - window_at) < directory_window_bytes) {
      auto got = list.file.read_at(offset, std::as_writable_bytes(std::span(window)));
      if (!got) return std::unexpected(std::move(got).error());
      window_at = offset;
      window_got = *got;
    }
    const std::uint8_t* here = window.data() + (offset - window_at);
    const std::uint64_t got = window_got - (offset - window_at);
    if (got < count_size) return std::unexpected(IoError::short_read(IoError::ShortRead::Directory));
    const std::uint64_t count = load_uint(here, count_size, little);
    auto table = checked_mul(count, entry_size);
    if (!table || *table > max_tiff_entry_table_bytes) return std::unexpected(tiff_metadata_too_large());
    auto entries_at = checked_add(offset, count_size);
    auto next_at = entries_at ? checked_add(*entries_at, *table) : std::nullopt;
    auto end = next_at ? checked_add(*next_at, next_size) : std::nullopt;
    if (!end || *end > *file_size) return std::unexpected(IoError::truncated("TIFF directory"));
    list.directories.push_back(offset);
    if (!follow_chain) return list;
    // The count and the entries, kept when this read holds them and the file's kept tables are not full.
    const std::uint64_t table_end = *next_at - offset;
    if (table_end <= got && list.tables.size() + table_end <= max_kept_directory_bytes) {
      list.table_at.push_back(list.tables.size());
      list.tables.insert(list.tables.end(), here, here + table_end);
    } else {
      list.table_at.push_back(TiffDirectoryList::no_table);
    }
    if (*end - offset <= got) {
      offset = load_uint(here + (*next_at - offset), next_size, little);
    } else {
      std::array<std::uint8_t, 8> field{};
      if (auto r =
              list.file.read_exact_at(*next_at, std::as_writable_bytes(std::span(field.data(), next_size)),
                                      IoError::ShortRead::Directory);
          !r)
        return std::unexpected(std::move(r).error());
      offset = load_uint(field.data(), next_size, little);
    }
    if (offset == 0) return list;
  }
  return std::unexpected(tiff_context("Excessive or cyclic TIFF directory chain"));
}

// ---------------------------------------------------------------------------------------------------------

TiffDecoder::TiffDecoder(const TiffDirectoryList& list, std::shared_ptr<const TiffDirectoryList> owner,
                         std::uint64_t index)
    : list_(&list), owner_(std::move(owner)), index_(index) {}
TiffDecoder::TiffDecoder(TiffDecoder&&) noexcept = default;
TiffDecoder& TiffDecoder::operator=(TiffDecoder&&) noexcept = default;
TiffDecoder::~TiffDecoder() = default;

const TiffEntry* TiffDecoder::find(std::uint16_t tag) const noexcept {
  const std::span<const TiffEntry> all = entries();
  auto it = std::lower_bound(all.begin(), all.end(), tag,
                             [](const TiffEntry& e, std::uint16_t t) { return e.tag < t; });
  return it != all.end() && it->tag == tag ? &*it : nullptr;
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> TiffDecoder::value_bytes(
    std::uint16_t tag) const {
  return stored_value(tag, false);
}

std::expected<std::optional<std::vector<std::uint8_t>>, IoError> TiffDecoder::stored_value(
    std::uint16_t tag, bool up_to_file_end) const {
  const TiffEntry* e = find(tag);
  if (!e) return std::optional<std::vector<std::uint8_t>>();
  const unsigned size = field_type_size(e->type);
  if (size == 0) return std::unexpected(IoError::tiff(tag_error(tag, "unknown field type")));
  auto bytes = checked_mul(e->count, size);
  if (!bytes || *bytes > max_tiff_value_bytes)
    return std::unexpected(
        IoError::tiff(tag_error(tag, fmt::format("value exceeds the {}-byte limit", max_tiff_value_bytes))));
  const unsigned inline_size = list_->is_big_tiff() ? 8 : 4;
  std::vector<std::uint8_t> out(*bytes);  // bounded by the check above
  if (*bytes <= inline_size) {
    if (!out.empty()) std::memcpy(out.data(), e->field.data(), out.size());
  } else {
    const std::uint64_t at = load_uint(e->field.data(), inline_size, list_->is_little_endian());
    const auto target = std::as_writable_bytes(std::span(out));
    if (up_to_file_end) {
      auto got = list_->file.read_at(at, target);
      if (!got) return std::unexpected(std::move(got).error());
      out.resize(*got);
    } else if (auto r = list_->file.read_exact_at(at, target); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  return out;
}

std::expected<const std::uint8_t*, IoError> TiffDecoder::integer_data(const TiffEntry& e,
                                                                      std::vector<std::uint8_t>& room) const {
  if (!is_integer_type(e.type))
    return std::unexpected(IoError::tiff(tag_error(e.tag, "not an integer field")));
  // Values stored inside the entry (most tags of most pages) are decoded from it without a copy.
  const unsigned inline_size = list_->is_big_tiff() ? 8 : 4;
  if (e.count <= inline_size / field_type_size(e.type)) return e.field.data();
  auto read = value_bytes(e.tag);
  if (!read) return std::unexpected(std::move(read).error());
  room = std::move(**read);
  return room.data();
}

std::expected<void, IoError> TiffDecoder::decode_unsigned(const TiffEntry& e, const std::uint8_t* data,
                                                          std::uint64_t* out) const {
  const unsigned size = field_type_size(e.type);
  const bool little = list_->is_little_endian();
  for (std::uint64_t i = 0; i < e.count; ++i) {
    const std::uint64_t v = integer_value(load_uint(data + i * size, size, little), e.type, size);
    if (is_signed_integer_type(e.type) && static_cast<std::int64_t>(v) < 0)
      return std::unexpected(IoError::tiff(tag_error(e.tag, "negative value")));
    out[i] = v;
  }
  return {};
}

std::expected<std::optional<std::vector<std::uint64_t>>, IoError> TiffDecoder::unsigned_values(
    std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e) return std::optional<std::vector<std::uint64_t>>();
  std::vector<std::uint8_t> room;
  auto data = integer_data(*e, room);
  if (!data) return std::unexpected(std::move(data).error());
  std::vector<std::uint64_t> values(e->count);  // the count was bounded when its bytes were
  if (auto ok = decode_unsigned(*e, *data, values.data()); !ok) return std::unexpected(std::move(ok).error());
  return values;
}

std::expected<std::optional<TiffValues>, IoError> TiffDecoder::small_unsigned_values(
    std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e) return std::optional<TiffValues>();
  std::vector<std::uint8_t> room;
  auto data = integer_data(*e, room);
  if (!data) return std::unexpected(std::move(data).error());
  TiffValues values;
  std::uint64_t* out = values.inline_.data();
  if (e->count > values.inline_.size()) {
    values.heap_.resize(e->count);
    out = values.heap_.data();
  } else {
    values.count_ = e->count;
  }
  if (auto ok = decode_unsigned(*e, *data, out); !ok) return std::unexpected(std::move(ok).error());
  return values;
}

std::expected<std::optional<std::uint64_t>, IoError> TiffDecoder::first_unsigned(std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e || e->count == 0) {
    if (e && !is_integer_type(e->type))
      return std::unexpected(IoError::tiff(tag_error(tag, "not an integer field")));
    return std::optional<std::uint64_t>();
  }
  const unsigned size = field_type_size(e->type);
  const unsigned inline_size = list_->is_big_tiff() ? 8 : 4;
  if (!is_integer_type(e->type) || e->count > inline_size / size) {
    auto all = unsigned_values(tag);
    if (!all) return std::unexpected(std::move(all).error());
    return (**all)[0];
  }
  const bool little = list_->is_little_endian();
  std::uint64_t first = 0;
  for (std::uint64_t i = 0; i < e->count; ++i) {
    const std::uint64_t v = integer_value(load_uint(e->field.data() + i * size, size, little), e->type, size);
    if (is_signed_integer_type(e->type) && static_cast<std::int64_t>(v) < 0)
      return std::unexpected(IoError::tiff(tag_error(tag, "negative value")));
    if (i == 0) first = v;
  }
  return first;
}

std::expected<std::optional<std::vector<double>>, IoError> TiffDecoder::real_values(std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e) return std::optional<std::vector<double>>();
  auto raw = value_bytes(tag);
  if (!raw) return std::unexpected(std::move(raw).error());
  const unsigned size = field_type_size(e->type);
  const bool little = list_->is_little_endian();
  std::vector<double> values(e->count);
  for (std::uint64_t i = 0; i < e->count; ++i) {
    const std::uint8_t* p = (*raw)->data() + i * size;
    const std::uint64_t v = load_uint(p, size, little);
    if (is_integer_type(e->type)) {
      const std::uint64_t n = integer_value(v, e->type, size);
      values[i] = is_signed_integer_type(e->type) ? static_cast<double>(static_cast<std::int64_t>(n))
                                                  : static_cast<double>(n);
      continue;
    }
    using enum TiffFieldType;
    switch (e->type) {
      case Rational:
        values[i] =
            static_cast<double>(load_uint(p, 4, little)) / static_cast<double>(load_uint(p + 4, 4, little));
        break;
      case SRational:
        values[i] = static_cast<double>(static_cast<std::int32_t>(load_uint(p, 4, little))) /
                    static_cast<double>(static_cast<std::int32_t>(load_uint(p + 4, 4, little)));
        break;
      case Float:
        values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(v));
        break;
      case Double:
        values[i] = std::bit_cast<double>(v);
        break;
      default:
        return std::unexpected(IoError::tiff(tag_error(tag, "not a numeric field")));
    }
  }
  return values;
}

std::expected<std::optional<std::string>, IoError> TiffDecoder::ascii(std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e || e->type != TiffFieldType::Ascii) return std::optional<std::string>();
  auto raw = value_bytes(tag);
  if (!raw) return std::unexpected(std::move(raw).error());
  const auto& b = **raw;
  const auto zero = std::find(b.begin(), b.end(), std::uint8_t{0});
  return std::string(b.begin(), zero);
}

std::expected<std::optional<std::string>, IoError> TiffDecoder::ascii_before_end(std::uint16_t tag) const {
  const TiffEntry* e = find(tag);
  if (!e || e->type != TiffFieldType::Ascii) return std::optional<std::string>();
  auto raw = stored_value(tag, true);
  if (!raw) return std::unexpected(std::move(raw).error());
  const auto& b = **raw;
  return std::string(b.begin(), std::find(b.begin(), b.end(), std::uint8_t{0}));
}

namespace {

// The entries of a table, one loop per layout so that every field is a load of a fixed width.
template <bool Big, bool Little>
void decode_entries(const std::uint8_t* table, std::span<TiffEntry> entries) {
  constexpr unsigned entry_size = Big ? 20 : 12, count_size = Big ? 8 : 4, field_size = Big ? 8 : 4;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* p = table + i * entry_size;
    TiffEntry& e = entries[i];
    e.tag = static_cast<std::uint16_t>(load_uint(p, 2, Little));
    e.type = static_cast<TiffFieldType>(load_uint(p + 2, 2, Little));
    e.count = load_uint(p + 4, count_size, Little);
    std::memcpy(e.field.data(), p + 4 + count_size, field_size);
  }
}

}  // namespace

std::expected<TiffDecoder, IoError> open_tiff_decoder_at(std::shared_ptr<const TiffDirectoryList> list,
                                                         std::uint64_t index) {
  if (!list) return std::unexpected(IoError::dimension_mismatch());
  const TiffDirectoryList& held = *list;
  return TiffDecoder::open(held, std::move(list), index);
}

std::expected<TiffDecoder, IoError> open_tiff_decoder_in(const TiffDirectoryList& list, std::uint64_t index) {
  return TiffDecoder::open(list, nullptr, index);
}

std::expected<TiffDecoder, IoError> TiffDecoder::open(const TiffDirectoryList& listed,
                                                      std::shared_ptr<const TiffDirectoryList> owner,
                                                      std::uint64_t index) {
  const TiffDirectoryList* list = &listed;
  if (index >= list->directories.size()) return std::unexpected(IoError::dimension_mismatch());
  const std::uint64_t offset = list->directories[index];
  const bool big = list->is_big_tiff(), little = list->is_little_endian();
  if (!big && offset > 0xFFFFFFFFull) return std::unexpected(IoError::dimension_mismatch());
  const unsigned count_size = big ? 8 : 2, entry_size = big ? 20 : 12;

  // The table kept from the walk of the chain, or one read for the count and, for a directory of up to a
  // few dozen entries, the whole table.
  std::array<std::uint8_t, directory_window_bytes> window{};
  const std::uint8_t* start = window.data();
  std::uint64_t got = 0;
  if (index < list->table_at.size() && list->table_at[index] != TiffDirectoryList::no_table) {
    start = list->tables.data() + list->table_at[index];
    got = list->tables.size() - list->table_at[index];
  } else {
    auto read = list->file.read_at(offset, std::as_writable_bytes(std::span(window)));
    if (!read) return std::unexpected(std::move(read).error());
    got = *read;
  }
  if (got < count_size) return std::unexpected(IoError::short_read(IoError::ShortRead::Directory));
  const std::uint64_t count = load_uint(start, count_size, little);
  // The file may have changed since it was listed: check the table again before sizing anything by it.
  auto table_bytes = checked_mul(count, entry_size);
  if (!table_bytes || *table_bytes > max_tiff_entry_table_bytes)
    return std::unexpected(tiff_metadata_too_large());
  std::vector<std::uint8_t> large_table;
  const std::uint8_t* table = start + count_size;
  if (*table_bytes > got - count_size) {
    large_table.resize(*table_bytes);
    if (auto r = list->file.read_exact_at(offset + count_size, std::as_writable_bytes(std::span(large_table)),
                                          IoError::ShortRead::Directory);
        !r)
      return std::unexpected(std::move(r).error());
    table = large_table.data();
  }

  TiffDecoder d(listed, std::move(owner), index);  // the table pointers above stay valid while the list lives
  if (count > TiffDecoder::inline_entries)
    d.more_entries_.resize(count);  // bounded by the table limit above
  else
    d.entry_count_ = count;
  const std::span<TiffEntry> entries = d.entries();
  if (big)
    little ? decode_entries<true, true>(table, entries) : decode_entries<true, false>(table, entries);
  else
    little ? decode_entries<false, true>(table, entries) : decode_entries<false, false>(table, entries);
  // Tags should be sorted already; a stable sort keeps the first of duplicated tags in front.
  const auto by_tag = [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; };
  if (!std::is_sorted(entries.begin(), entries.end(), by_tag))
    std::stable_sort(entries.begin(), entries.end(), by_tag);

  for (auto [tag, out, name] : {std::tuple{tag_image_width, &d.width_, "ImageWidth"},
                                std::tuple{tag_image_length, &d.height_, "ImageLength"}}) {
    auto v = d.first_unsigned(tag);
    if (!v) return std::unexpected(std::move(v).error());
    if (!*v || d.find(tag)->count != 1)
      return std::unexpected(IoError::tiff(fmt::format("missing required {} tag", name)));
    *out = **v;
  }
  return d;
}

std::expected<TiffDecoder::Libtiff*, IoError> TiffDecoder::libtiff() {
  if (libtiff_) return libtiff_.get();
  auto handle = std::make_unique<Libtiff>();
  handle->file = &list_->file;
  auto size = list_->file.size();
  if (!size) return std::unexpected(std::move(size).error());
  handle->size = *size;

  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return std::unexpected(IoError::tiff("out of memory"));
  // Every allocation libtiff makes for this page, decoded strips and tiles included, is bounded from the
  // very first read of the header.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(max_tiff_decode_bytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options, record_error, handle.get());
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, handle.get());
  // "h": read the header only, so that the one directory we want is the only one libtiff reads.
  handle->tif = TIFFClientOpenExt(list_->file.path().c_str(), "rhm", handle.get(), stream_read, stream_write,
                                  stream_seek, stream_close, stream_size, stream_map, stream_unmap, options);
  TIFFOpenOptionsFree(options);
  if (!handle->tif) return std::unexpected(handle->error("cannot open the file"));
  if (!TIFFSetSubDirectory(handle->tif, list_->directories[index_]))
    return std::unexpected(handle->error("cannot read the directory"));
  libtiff_ = std::move(handle);
  return libtiff_.get();
}

std::expected<ij::core::PixelType, IoError> tiff_pixel_type(const TiffDecoder& decoder) {
  auto s = sample_layout(decoder);
  if (!s) return std::unexpected(std::move(s).error());
  return s->pixel_type;
}

namespace {

// The direct layout of a page whose sample layout is known.
std::expected<std::optional<TiffPageInfo>, IoError> page_info(const TiffDecoder& d,
                                                              const SampleLayout& layout) {
  using Answer = std::optional<TiffPageInfo>;
  for (std::uint16_t tag : {tag_compression, tag_planar_configuration, tag_predictor}) {
    auto v = first_value_or(d, tag, 1);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v != 1) return Answer();
  }
  const SampleLayout* s = &layout;
  const PixelType type = s->pixel_type;

  auto bits = d.small_unsigned_values(tag_bits_per_sample);
  if (!bits) return std::unexpected(std::move(bits).error());
  constexpr std::uint64_t rgb_bits[] = {8, 8, 8};
  const std::uint64_t gray_bits = type == PixelType::U8 ? 8 : type == PixelType::U16 ? 16 : 32;
  const std::span<const std::uint64_t> want_bits =
      type == PixelType::Rgb ? std::span<const std::uint64_t>(rgb_bits) : std::span(&gray_bits, 1);
  if (!*bits || !std::ranges::equal((*bits)->values(), want_bits)) return Answer();

  const bool palette = s->color == ColorType::Palette;
  const std::uint64_t want_photometric = type == PixelType::Rgb ? 2 : palette ? 3 : 1;
  if (s->photometric != want_photometric) return Answer();

  auto formats = d.small_unsigned_values(tag_sample_format);
  if (!formats) return std::unexpected(std::move(formats).error());
  if (*formats) {
    if ((*formats)->empty()) return Answer();
    for (std::uint64_t f : (*formats)->values())
      if (!(f == 1 || (f == 3 && type == PixelType::F32))) return Answer();
  } else if (type == PixelType::F32) {
    return Answer();  // unsigned 32-bit by default, which is refused before this point anyway
  }

  auto offsets = d.small_unsigned_values(tag_strip_offsets);
  if (!offsets) return std::unexpected(std::move(offsets).error());
  auto counts = d.small_unsigned_values(tag_strip_byte_counts);
  if (!counts) return std::unexpected(std::move(counts).error());
  if (!*offsets || !*counts || (*offsets)->size() != (*counts)->size() || (*offsets)->empty())
    return Answer();
  const auto off = (*offsets)->values();
  const auto cnt = (*counts)->values();

  std::uint64_t total = 0;
  for (std::uint64_t c : cnt)
    if (const auto next = ij::core::checked_add(total, c))
      total = *next;
    else
      return Answer();
  auto plane = checked_product({d.width(), d.height(), ij::core::bytes_per_pixel(type)});
  if (!plane || total != *plane) return Answer();
  for (std::size_t i = 0; i + 1 < off.size(); ++i) {
    auto end = checked_add(off[i], cnt[i]);
    if (!end || *end != off[i + 1]) return Answer();
  }
  return TiffPageInfo{off[0], type};
}

}  // namespace

std::expected<std::optional<TiffPageInfo>, IoError> tiff_page_info(const TiffDecoder& d) {
  for (std::uint16_t tag : {tag_compression, tag_planar_configuration, tag_predictor}) {
    auto v = first_value_or(d, tag, 1);
    if (!v) return std::unexpected(std::move(v).error());
    if (*v != 1) return std::optional<TiffPageInfo>();
  }
  auto s = sample_layout(d);
  if (!s) return std::unexpected(std::move(s).error());
  return page_info(d, *s);
}

std::expected<ij::core::PlaneBuffer, IoError> read_tiff_strips(const RawPlaneRequest& r) {
  auto bytes = checked_plane_bytes(r.width, r.height, r.pixel_type);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // A small file that claims a large plane is refused before the plane's memory is taken. A small plane
  // is simply read: a short read fails the same way, and a page of many small planes saves a system call
  // per plane.
  if (*bytes > max_unchecked_direct_read_bytes) {
    auto file_size = r.file.size();
    if (!file_size) return std::unexpected(std::move(file_size).error());
    if (!ij::core::range_within(r.offset, *bytes, *file_size))
      return std::unexpected(IoError::short_read(IoError::ShortRead::ImageData));
  }
  auto plane = PlaneBuffer::for_overwrite(r.pixel_type, r.width, r.height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  std::span<std::byte> out = plane->bytes();
  // Filled once by the reads below: small pages, cleared one by one just ahead of the copy, cost a fresh
  // plane about half what clearing whole huge pages inside the read does.
  ij::core::advise_small_pages(out);
  const bool host_little = std::endian::native == std::endian::little;
  const std::size_t swap_width = r.little_endian == host_little   ? 0
                                 : r.pixel_type == PixelType::U16 ? 2
                                 : r.pixel_type == PixelType::F32 ? 4
                                                                  : 0;
  // Each piece's samples are swapped right after its read, while they are still in the cache.
  const auto read_piece = [&](std::uint64_t at, std::span<std::byte> piece) -> std::expected<void, IoError> {
    if (auto read = r.file.read_exact_at(r.offset + at, piece, IoError::ShortRead::ImageData); !read)
      return std::unexpected(std::move(read).error());
    if (swap_width) ij::core::byteswap_samples(piece, swap_width);
    return {};
  };
  const std::uint64_t pieces = (*bytes + direct_read_piece_bytes - 1) / direct_read_piece_bytes;
  if (pieces <= 1) {
    if (auto ok = read_piece(0, out); !ok) return std::unexpected(std::move(ok).error());
    return std::move(*plane);
  }
  // The error is the first failing piece's, in file order: what one read from the start would have met.
  std::array<std::optional<IoError>, max_plane_bytes / direct_read_piece_bytes> failed;
  tbb::parallel_for(std::uint64_t{0}, pieces, [&](std::uint64_t k) {
    const std::uint64_t at = k * direct_read_piece_bytes;
    const std::uint64_t length = std::min<std::uint64_t>(direct_read_piece_bytes, *bytes - at);
    if (auto ok = read_piece(at, out.subspan(at, length)); !ok) failed[k] = std::move(ok).error();
  });
  for (std::uint64_t k = 0; k < pieces; ++k)
    if (failed[k]) return std::unexpected(std::move(*failed[k]));
  return std::move(*plane);
}

namespace {

// Decodes the current libtiff page into `out`: width × height pixels of `samples` interleaved samples of
// `sample_bytes` bytes each, rows top to bottom. `out` is exactly that size.
std::expected<void, IoError> decode_page(TiffDecoder::Libtiff& lt, std::uint64_t width, std::uint64_t height,
                                         std::uint64_t samples, std::uint64_t sample_bytes,
                                         std::span<std::byte> out, TiffDecodeBudget* budget) {
  TIFF* tif = lt.tif;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  const bool separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
  const std::uint64_t pixel_bytes = samples * sample_bytes;
  const std::uint64_t row_bytes = width * pixel_bytes;  // bounded by the decode limit checked by the caller
  const std::uint64_t unit_bytes = separate ? sample_bytes : pixel_bytes;

  // Scratch is written whole by each decode before it is read, so it is never cleared first.
  auto scratch_for = [&](std::uint64_t size) -> std::expected<std::unique_ptr<std::byte[]>, IoError> {
    if (size == 0 || size > max_tiff_decode_bytes)
      return std::unexpected(
          IoError::tiff(fmt::format("a strip or tile of {} bytes exceeds the decoder limit", size)));
    return std::make_unique_for_overwrite<std::byte[]>(size);
  };
  auto take = [&](std::uint64_t bytes) -> std::expected<void, IoError> {
    if (!budget) return {};
    return budget->take(bytes);
  };
  // Copies a block of decoded units (rows × cols, with a row stride) into the interleaved output.
  auto place = [&](const std::byte* src, std::uint64_t src_stride, std::uint64_t x0, std::uint64_t y0,
                   std::uint64_t cols, std::uint64_t rows, std::uint64_t sample) {
    for (std::uint64_t y = 0; y < rows; ++y) {
      const std::byte* s = src + y * src_stride;
      std::byte* d = out.data() + (y0 + y) * row_bytes + x0 * pixel_bytes;
      if (!separate) {
        std::memcpy(d, s, cols * pixel_bytes);
      } else {
        d += sample * sample_bytes;
        for (std::uint64_t x = 0; x < cols; ++x)
          std::memcpy(d + x * pixel_bytes, s + x * sample_bytes, sample_bytes);
      }
    }
  };
  const std::uint64_t planes = separate ? samples : 1;

  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) ||
        tw == 0 || th == 0)
      return std::unexpected(lt.error("invalid tile size"));
    const std::uint64_t tile_stride = std::uint64_t{tw} * unit_bytes;
    if (!checked_mul(tile_stride, th)) return std::unexpected(IoError::tiff("tile size overflows"));
    // Only the tile rows inside the page are decoded (libtiff stops a tile's decode at the size asked for,
    // in whole rows, which the predictor needs): a page smaller than its tiles needs no tile-sized buffer.
    const std::uint64_t page_rows = std::min<std::uint64_t>(th, height);
    auto scratch = scratch_for(page_rows * tile_stride);
    if (!scratch) return std::unexpected(std::move(scratch).error());
    for (std::uint64_t k = 0; k < planes; ++k)
      for (std::uint64_t y = 0; y < height; y += th)
        for (std::uint64_t x = 0; x < width; x += tw) {
          const std::uint64_t rows = std::min<std::uint64_t>(th, height - y);
          const std::uint64_t want = rows * tile_stride;
          if (auto ok = take(want); !ok) return std::unexpected(std::move(ok).error());
          const std::uint32_t tile =
              TIFFComputeTile(tif, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0,
                              static_cast<std::uint16_t>(k));
          const tmsize_t got = TIFFReadEncodedTile(tif, tile, scratch->get(), static_cast<tmsize_t>(want));
          if (got < 0) return std::unexpected(lt.error("cannot decode a tile"));
          if (static_cast<std::uint64_t>(got) != want) return std::unexpected(IoError::dimension_mismatch());
          place(scratch->get(), tile_stride, x, y, std::min<std::uint64_t>(tw, width - x), rows, k);
        }
    return {};
  }

  std::uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  const std::uint64_t rps = rows_per_strip == 0 || rows_per_strip > height ? height : rows_per_strip;
  const std::uint64_t strips_per_plane = (height + rps - 1) / rps;
  auto needed = checked_mul(strips_per_plane, planes);
  if (!needed || TIFFNumberOfStrips(tif) < *needed)
    return std::unexpected(IoError::tiff("fewer strips than the image needs"));
  const std::uint64_t strip_stride = width * unit_bytes;
  std::unique_ptr<std::byte[]> scratch;
  if (separate) {
    auto s = scratch_for(strip_stride * rps);
    if (!s) return std::unexpected(std::move(s).error());
    scratch = std::move(*s);
  }
  for (std::uint64_t k = 0; k < planes; ++k)
    for (std::uint64_t i = 0; i < strips_per_plane; ++i) {
      const std::uint64_t y = i * rps, rows = std::min(rps, height - y);
      const std::uint64_t want = rows * strip_stride;
      // Contiguous strips decode straight into their rows of the output.
      std::byte* target = separate ? scratch.get() : out.data() + y * row_bytes;
      if (auto ok = take(want); !ok) return std::unexpected(std::move(ok).error());
      const auto strip = static_cast<std::uint32_t>(k * strips_per_plane + i);
      const tmsize_t got = TIFFReadEncodedStrip(tif, strip, target, static_cast<tmsize_t>(want));
      if (got < 0) return std::unexpected(lt.error("cannot decode a strip"));
      if (static_cast<std::uint64_t>(got) != want) return std::unexpected(IoError::dimension_mismatch());
      if (separate) place(target, strip_stride, 0, y, width, rows, k);
    }
  return {};
}

// Checks that libtiff sees the page as our own directory reading does, so the buffers sized from our
// reading are the ones libtiff fills.
std::expected<void, IoError> check_libtiff_agrees(TIFF* tif, const TiffDecoder& d, const SampleLayout& s) {
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0, samples = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h))
    return std::unexpected(IoError::dimension_mismatch());
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (w != d.width() || h != d.height() || bits != s.bits || samples != s.samples)
    return std::unexpected(IoError::dimension_mismatch());
  return {};
}

template <class From>
void convert_to_float(std::span<const std::byte> in, std::span<float> out) {
  const std::size_t n = out.size();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 65536),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        From v;
                        std::memcpy(&v, in.data() + i * sizeof(From), sizeof(From));
                        out[i] = static_cast<float>(v);
                      }
                    });
}

}  // namespace

namespace {

// The checks of a page before any of its samples is read, in this order: the sample layout, the plane
// size, then whether it can be read directly.
struct PagePlan {
  SampleLayout layout;
  std::uint64_t plane_bytes = 0;
  std::optional<TiffPageInfo> direct;
};

std::expected<PagePlan, IoError> plan_page(const TiffDecoder& decoder) {
  auto layout = sample_layout(decoder);
  if (!layout) return std::unexpected(std::move(layout).error());
  auto plane_bytes = checked_plane_bytes(decoder.width(), decoder.height(), layout->pixel_type);
  if (!plane_bytes) return std::unexpected(std::move(plane_bytes).error());
  auto info = page_info(decoder, *layout);
  if (!info) return std::unexpected(std::move(info).error());
  return PagePlan{*layout, *plane_bytes, *info};
}

}  // namespace

// The decoding of one page into bytes that a plane of its own or a run of planes holds.
struct TiffPageReading {
  // Decodes a page that is not read directly with libtiff into the bytes that `target()` gives (exactly the
  // plane's size), which is asked for only once libtiff agrees with the directory, then converts samples
  // that are not stored as the plane's.
  template <class Target>
  static std::expected<void, IoError> decode(TiffDecoder& decoder, const PagePlan& plan, Target&& target,
                                             TiffDecodeBudget* budget) {
    const SampleLayout& layout = plan.layout;
    const std::uint64_t w = decoder.width(), h = decoder.height();
    const PixelType type = layout.pixel_type;
    // Size the decoded buffer from the checked directory values before libtiff reads any strip.
    const std::uint64_t sample_bytes = layout.bits / 8;
    auto decoded_bytes = checked_product({w, h, layout.samples, sample_bytes});
    if (!decoded_bytes || *decoded_bytes > max_tiff_decode_bytes)
      return std::unexpected(IoError::tiff("decoded image exceeds the 268435456-byte decoder limit"));
    auto lt = decoder.libtiff();
    if (!lt) return std::unexpected(std::move(lt).error());
    if (auto ok = check_libtiff_agrees((*lt)->tif, decoder, layout); !ok)
      return std::unexpected(std::move(ok).error());

    auto out = target();
    if (!out) return std::unexpected(std::move(out).error());
    const bool native = *decoded_bytes == plan.plane_bytes && layout.format != 2;  // stored as the plane's
    std::unique_ptr<std::byte[]> converted;  // decoded samples that still need converting; filled whole
    std::span<std::byte> decoded = *out;
    if (!native) {
      converted = std::make_unique_for_overwrite<std::byte[]>(*decoded_bytes);
      decoded = std::span(converted.get(), *decoded_bytes);
    }
    if (auto ok = decode_page(**lt, w, h, layout.samples, sample_bytes, decoded, budget); !ok)
      return std::unexpected(std::move(ok).error());
    if (native) return {};
    const std::span<const std::byte> scratch = decoded;
    const auto as = [&]<class T>(T*) {
      return std::span(reinterpret_cast<T*>(out->data()), out->size() / sizeof(T));
    };

    if (type == PixelType::F32 && layout.bits == 8) {
      convert_to_float<std::int8_t>(scratch, as(static_cast<float*>(nullptr)));
    } else if (type == PixelType::F32 && layout.bits == 16) {
      convert_to_float<std::int16_t>(scratch, as(static_cast<float*>(nullptr)));
    } else if (type == PixelType::Rgb && layout.samples == 4) {
      auto rgb = as(static_cast<Rgb8*>(nullptr));
      for (std::size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = {static_cast<std::uint8_t>(scratch[4 * i]), static_cast<std::uint8_t>(scratch[4 * i + 1]),
                  static_cast<std::uint8_t>(scratch[4 * i + 2])};
    } else {
      return std::unexpected(color_type_refusal(layout.color, layout.bits));
    }
    return {};
  }
};

std::expected<ij::core::PlaneBuffer, IoError> read_tiff_plane(TiffDecoder& decoder, bool little_endian,
                                                              TiffDecodeBudget* budget) {
  auto plan = plan_page(decoder);
  if (!plan) return std::unexpected(std::move(plan).error());
  const std::uint64_t w = decoder.width(), h = decoder.height();
  const PixelType type = plan->layout.pixel_type;
  if (plan->direct) {
    if (budget)
      if (auto ok = budget->take(plan->plane_bytes); !ok) return std::unexpected(std::move(ok).error());
    const auto& list = decoder.list();
    return read_tiff_strips({list.file.path(), list.file, plan->direct->offset, w, h, type, little_endian});
  }
  std::optional<PlaneBuffer> plane;
  auto target = [&]() -> std::expected<std::span<std::byte>, IoError> {
    auto made = PlaneBuffer::for_overwrite(type, w, h);
    if (!made) return std::unexpected(IoError::stack(std::move(made).error()));
    plane = std::move(*made);
    advise_huge_pages(plane->bytes());
    return plane->bytes();
  };
  if (auto ok = TiffPageReading::decode(decoder, *plan, target, budget); !ok)
    return std::unexpected(std::move(ok).error());
  return std::move(*plane);
}

std::expected<TiffPagePlacement, IoError> place_tiff_plane(TiffDecoder& decoder, std::span<std::byte> out,
                                                           TiffDecodeBudget* budget) {
  auto plan = plan_page(decoder);
  if (!plan) return std::unexpected(std::move(plan).error());
  if (out.size() != plan->plane_bytes) return std::unexpected(IoError::dimension_mismatch());
  if (plan->direct) {
    if (budget)
      if (auto ok = budget->take(plan->plane_bytes); !ok) return std::unexpected(std::move(ok).error());
    return TiffPagePlacement{plan->direct->offset};
  }
  auto target = [&]() -> std::expected<std::span<std::byte>, IoError> { return out; };
  if (auto ok = TiffPageReading::decode(decoder, *plan, target, budget); !ok)
    return std::unexpected(std::move(ok).error());
  return TiffPagePlacement{};
}

std::expected<std::optional<std::vector<Rgb8>>, IoError> tiff_color_map(const TiffDecoder& decoder) {
  using Answer = std::optional<std::vector<Rgb8>>;
  auto photometric = first_value_or(decoder, tag_photometric, 1);
  if (!photometric) return std::unexpected(std::move(photometric).error());
  // Palette pages, and min-is-black pages that carry a colour map as a display LUT (how 16-bit single
  // images with a LUT are written by the established microscopy program).
  if (*photometric != 3 && *photometric != 1) return Answer();
  auto bits = first_value_or(decoder, tag_bits_per_sample, 1);
  if (!bits) return std::unexpected(std::move(bits).error());
  if (*bits != 8 && *bits != 16) return Answer();
  auto map = decoder.unsigned_values(tag_color_map);
  if (!map) return std::unexpected(std::move(map).error());
  if (!*map) return Answer();
  // A map holds one entry per sample value; the microscopy program writes a 16-bit min-is-black page's LUT
  // as 256 entries per component instead, which it reads as the LUT itself.
  const std::uint64_t full = std::uint64_t{1} << *bits;
  const bool lut_of_256 = *photometric == 1 && (*map)->size() == 3 * 256;
  if ((*map)->size() != 3 * full && !lut_of_256) return Answer();
  const std::uint64_t n = (*map)->size() / 3;
  const auto& m = **map;
  const std::uint64_t step = n == 256 ? 1 : 257;
  std::vector<Rgb8> entries(256);
  auto high = [](std::uint64_t v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); };
  for (std::uint64_t i = 0; i < 256; ++i) {
    const std::uint64_t k = i * step;
    entries[i] = {high(m[k]), high(m[n + k]), high(m[2 * n + k])};
  }
  return entries;
}

}  // namespace ij::io
