#include "ij-io/jpeg2000/codec.hpp"

#include <fmt/format.h>
#include <openjpeg.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/jpeg2000/siz.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;

constexpr std::string_view context = "JPEG2000";
// Samples from which one decode is worth OpenJPEG's thread pool.
constexpr std::uint64_t parallel_decode_samples = 1u << 20;
constexpr std::uint8_t jp2_signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                            0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

IoError refusal(std::string message) { return IoError::context(context, std::move(message)); }

std::uint8_t u8(std::span<const std::byte> b, std::size_t at) { return std::to_integer<std::uint8_t>(b[at]); }
using ij::core::load_be16;
using ij::core::load_be32;
using ij::core::load_be64;

bool has_jp2_signature(std::span<const std::byte> d) {
  return d.size() >= 12 && std::memcmp(d.data(), jp2_signature, 12) == 0;
}
bool starts_codestream(std::span<const std::byte> d) {
  return d.size() >= 2 && u8(d, 0) == 0xFF && u8(d, 1) == 0x4F;
}
bool is_type(const Jp2Box& box, std::string_view type) {
  return std::string_view(box.type.data(), 4) == type;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// ---- What OpenJPEG will build for the coding parameters --------------------------------------------
//
// OpenJPEG holds, for every tile, its coding parameters (about 9 KiB, plus 1 KiB per component) and, for
// the tile it decodes, one record per precinct of each band, one per code block, and a packet-inclusion
// table of (layers + 1) × resolutions × components × the most precincts of one resolution. Tiny precincts
// and code blocks turn a file of a hundred bytes into millions of these, and the packet iterator visits
// layers × precincts packets whether data is there or not. The coding-style segments (COD, COC, POC) of
// the main header and of the tile-part headers are read here, and the estimate of both is refused
// past the decode budget before OpenJPEG sees the file. The byte costs are OpenJPEG's record sizes rounded
// up. Segments that OpenJPEG itself refuses (truncated, more than 32 levels) end the walk: it reports them.

constexpr std::uint64_t tile_parameter_bytes = 9216;
constexpr std::uint64_t component_parameter_bytes = 1152;
constexpr std::uint64_t precinct_bytes = 256;
constexpr std::uint64_t code_block_bytes = 384;
constexpr std::uint64_t inclusion_entry_bytes = 2;
constexpr unsigned max_levels = 32;

// One component's coding style: decomposition levels, code-block exponents, precinct exponents per
// resolution (15 when the segment gives none).
struct ComponentStyle {
  unsigned levels = 5;
  unsigned xcb = 6, ycb = 6;
  std::array<std::uint8_t, max_levels + 1> ppx{}, ppy{};
  ComponentStyle() {
    ppx.fill(15);
    ppy.fill(15);
  }
  friend bool operator==(const ComponentStyle&, const ComponentStyle&) = default;
};

struct TileStyle {
  std::uint64_t layers = 1;
  std::uint64_t progressions = 1;  // POC entries, each a further pass of the packet iterator
  std::array<ComponentStyle, 3> components;
  std::array<bool, 3> component_set{};  // a COC at this level already gave the component its style
  // Whether two styles cost the same (which header gave a component its style does not matter).
  [[nodiscard]] bool same_cost(const TileStyle& o) const {
    return layers == o.layers && progressions == o.progressions && components == o.components;
  }
};

struct Geometry {
  std::uint64_t x0, y0, x1, y1;    // image area on the reference grid
  std::uint64_t tx0, ty0, tw, th;  // tile grid origin and size
  std::uint64_t columns, rows;
  std::uint64_t components;
  std::array<std::uint64_t, 3> dx{}, dy{};
};

// Saturating product and sum: the estimate only needs to know that it is past the budget.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  return ij::core::checked_mul(a, b).value_or(UINT64_MAX);
}
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return ij::core::checked_add(a, b).value_or(UINT64_MAX);
}
std::int64_t ceil_shift(std::int64_t v, unsigned n) { return -((-v) >> n); }
std::int64_t floor_shift(std::int64_t v, unsigned n) { return v >> n; }

// The cells of a grid of 2^e anchored at 0 that the interval [a, b) touches; 0 when it is empty.
std::uint64_t cells(std::int64_t a, std::int64_t b, unsigned e) {
  if (b <= a) return 0;
  return static_cast<std::uint64_t>(ceil_shift(b, e) - floor_shift(a, e));
}

// A tile's interval along one axis, on a component's grid of step `d`.
std::pair<std::int64_t, std::int64_t> tile_span(std::uint64_t index, std::uint64_t origin, std::uint64_t size,
                                                std::uint64_t lo, std::uint64_t hi, std::uint64_t d) {
  const std::uint64_t a = std::max(origin + index * size, lo), b = std::min(origin + (index + 1) * size, hi);
  return {static_cast<std::int64_t>(ceil_div(a, d)), static_cast<std::int64_t>(ceil_div(b, d))};
}

// Precincts and code blocks along one axis of one tile, for resolution r of a component (bands 0..3:
// LL at r = 0, HL, LH, HH above; band b is high-pass horizontally when b & 1, vertically when b & 2).
struct AxisCounts {
  std::uint64_t precincts = 0;
  std::array<std::uint64_t, 4> blocks{};
};
AxisCounts axis_counts(std::int64_t c0, std::int64_t c1, unsigned levels, unsigned r, unsigned pp,
                       unsigned cb, bool vertical) {
  AxisCounts out;
  const unsigned n = levels - r;
  out.precincts = cells(ceil_shift(c0, n), ceil_shift(c1, n), pp);
  if (r == 0) {
    out.blocks[0] = cells(ceil_shift(c0, n), ceil_shift(c1, n), std::min(cb, pp));
    return out;
  }
  const unsigned e = std::min(cb, pp == 0 ? 0u : pp - 1), m = n + 1;
  for (unsigned b = 1; b <= 3; ++b) {
    const bool high = vertical ? (b & 2) != 0 : (b & 1) != 0;
    const std::int64_t shift = high ? std::int64_t{1} << (m - 1) : 0;
    out.blocks[b] = cells(ceil_shift(c0 - shift, m), ceil_shift(c1 - shift, m), e);
  }
  return out;
}

struct Estimate {
  std::uint64_t tile_bytes = 0;  // the largest tile's records and inclusion table
  std::uint64_t packets = 0;     // packet visits over all the tiles given
};

// The estimate for tiles with `style`: every tile when `only` is empty (an upper bound over the grid, the
// largest column times the largest row), else the one tile given.
Estimate estimate_tiles(const Geometry& g, const TileStyle& style, std::optional<std::uint64_t> only) {
  Estimate out;
  std::uint64_t records = 0, most_precincts = 0, most_resolutions = 0, precinct_sum = 0;
  const std::uint64_t c_lo = only ? *only % g.columns : 0, c_hi = only ? c_lo + 1 : g.columns;
  const std::uint64_t r_lo = only ? *only / g.columns : 0, r_hi = only ? r_lo + 1 : g.rows;
  for (std::uint64_t c = 0; c < g.components; ++c) {
    const ComponentStyle& cs = style.components[c];
    most_resolutions = std::max<std::uint64_t>(most_resolutions, cs.levels + 1);
    for (unsigned r = 0; r <= cs.levels; ++r) {
      // The largest counts of the tiles [first, last) along one axis, and the sum of their precincts.
      const auto along = [&](std::uint64_t first, std::uint64_t last, std::uint64_t origin,
                             std::uint64_t size, std::uint64_t lo, std::uint64_t hi, std::uint64_t d,
                             unsigned pp, unsigned cb, bool vertical) {
        AxisCounts most;
        std::uint64_t sum = 0;
        for (std::uint64_t i = first; i < last; ++i) {
          const auto [a, b] = tile_span(i, origin, size, lo, hi, d);
          const AxisCounts k = axis_counts(a, b, cs.levels, r, pp, cb, vertical);
          most.precincts = std::max(most.precincts, k.precincts);
          for (unsigned j = 0; j < 4; ++j) most.blocks[j] = std::max(most.blocks[j], k.blocks[j]);
          sum = add_sat(sum, k.precincts);
        }
        return std::pair{most, sum};
      };
      const auto [most_x, sum_px] =
          along(c_lo, c_hi, g.tx0, g.tw, g.x0, g.x1, g.dx[c], cs.ppx[r], cs.xcb, false);
      const auto [most_y, sum_py] =
          along(r_lo, r_hi, g.ty0, g.th, g.y0, g.y1, g.dy[c], cs.ppy[r], cs.ycb, true);
      const std::uint64_t precincts = mul_sat(most_x.precincts, most_y.precincts);
      const std::uint64_t bands = r == 0 ? 1 : 3;
      records = add_sat(records, mul_sat(mul_sat(precincts, bands), precinct_bytes));
      for (unsigned b = r == 0 ? 0 : 1; b < (r == 0 ? 1u : 4u); ++b)
        records = add_sat(records, mul_sat(mul_sat(most_x.blocks[b], most_y.blocks[b]), code_block_bytes));
      most_precincts = std::max(most_precincts, precincts);
      precinct_sum = add_sat(precinct_sum, mul_sat(sum_px, sum_py));
    }
  }
  const std::uint64_t inclusion = mul_sat(
      mul_sat(mul_sat(add_sat(style.layers, 1), most_resolutions), mul_sat(g.components, most_precincts)),
      inclusion_entry_bytes);
  out.tile_bytes = add_sat(records, inclusion);
  out.packets = mul_sat(mul_sat(precinct_sum, style.layers), style.progressions);
  return out;
}

// SPcod / SPcoc from `at` in segment `s` (which ends at `end`): false when OpenJPEG would refuse them.
bool read_component_style(std::span<const std::byte> s, std::size_t at, std::size_t end, bool precincts,
                          ComponentStyle& out) {
  if (end - at < 5) return false;
  const unsigned levels = u8(s, at), xcb = u8(s, at + 1) + 2u, ycb = u8(s, at + 2) + 2u;
  if (levels > max_levels || xcb > 10 || ycb > 10 || xcb + ycb > 12) return false;
  if (precincts && end - at < 5 + levels + 1) return false;
  out = ComponentStyle();
  out.levels = levels;
  out.xcb = xcb;
  out.ycb = ycb;
  if (precincts)
    for (unsigned r = 0; r <= levels; ++r) {
      out.ppx[r] = u8(s, at + 5 + r) & 0x0F;
      out.ppy[r] = u8(s, at + 5 + r) >> 4;
    }
  return true;
}

// Applies one COD, COC or POC segment (marker `m`, contents [at, end)) to `style`; false when it is one
// OpenJPEG refuses.
bool apply_segment(std::span<const std::byte> c, std::uint16_t m, std::size_t at, std::size_t end,
                   std::uint64_t components, TileStyle& style) {
  if (m == 0xFF52) {  // COD: Scod, progression, layers, transform, SPcod
    if (end - at < 5) return false;
    ComponentStyle cs;
    if (!read_component_style(c, at + 5, end, (u8(c, at) & 1) != 0, cs)) return false;
    style.layers = load_be16(c, at + 2);
    for (std::uint64_t i = 0; i < components; ++i)
      if (!style.component_set[i]) style.components[i] = cs;
  } else if (m == 0xFF53) {  // COC: component (one byte below 257 components), Scoc, SPcoc
    if (end - at < 2) return false;
    const std::uint64_t index = u8(c, at);
    if (index >= components) return false;
    if (!read_component_style(c, at + 2, end, (u8(c, at + 1) & 1) != 0, style.components[index]))
      return false;
    style.component_set[index] = true;
  } else if (m == 0xFF5F) {  // POC: entries of seven bytes
    style.progressions = std::max<std::uint64_t>(style.progressions, (end - at) / 7);
  }
  return true;
}

// Walks the marker segments of a header from `at` until `stop` (SOT for the main header, SOD for a
// tile-part header), applying the coding-style ones; the offset of the stop marker, or nothing when the
// bytes end first or a segment is one OpenJPEG refuses.
std::optional<std::size_t> walk_header(std::span<const std::byte> c, std::size_t at, std::uint16_t stop,
                                       std::uint64_t components, TileStyle& style) {
  while (at <= c.size() && c.size() - at >= 2) {
    const std::uint16_t m = load_be16(c, at);
    if (m == stop) return at;
    if ((m >> 8) != 0xFF || c.size() - at < 4) return std::nullopt;
    const std::size_t length = load_be16(c, at + 2);
    if (length < 2 || c.size() - at - 2 < length) return std::nullopt;
    if (!apply_segment(c, m, at + 4, at + 2 + length, components, style)) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

// Whether OpenJPEG's bookkeeping for codestream `c` stays within the decode budget. `g` is the checked
// SIZ geometry, `main_header` the offset of the first segment after SIZ. A header cut short (the probe
// reads 64 bytes) is judged on the segments it holds.
bool coding_within_budget(std::span<const std::byte> c, const Geometry& g, std::size_t main_header) {
  const std::uint64_t tiles = g.columns * g.rows;
  const std::uint64_t parameters =
      mul_sat(tiles, tile_parameter_bytes + component_parameter_bytes * g.components);
  if (parameters > max_jpeg2000_structure_bytes) return false;
  TileStyle main;
  const auto sot = walk_header(c, main_header, 0xFF90, g.components, main);
  const auto within = [&](const Estimate& e, std::uint64_t packets) {
    return add_sat(parameters, e.tile_bytes) <= max_jpeg2000_structure_bytes &&
           packets <= max_jpeg2000_packets;
  };
  Estimate all = estimate_tiles(g, main, std::nullopt);
  if (!within(all, all.packets)) return false;
  if (!sot) return true;
  // Tile-parts: a tile-part header may replace the main header's styles for its tile. More tile-parts
  // that do so than two per tile is no file an encoder writes, and would make this walk the slow part.
  std::uint64_t packets = all.packets, estimated = 0;
  for (std::size_t at = *sot;
       c.size() - at >= 12 && load_be16(c, at) == 0xFF90 && load_be16(c, at + 2) == 10;) {
    const std::uint64_t tile = load_be16(c, at + 4), length = load_be32(c, at + 6);
    TileStyle own = main;
    own.component_set = {};
    if (tile < tiles && walk_header(c, at + 12, 0xFF93, g.components, own).has_value() &&
        !own.same_cost(main)) {
      if (++estimated > 2 * tiles) return false;
      const Estimate e = estimate_tiles(g, own, tile);
      packets = add_sat(packets, e.packets);
      if (!within(e, packets)) return false;
    }
    if (length < 14 || c.size() - at <= length) break;
    at += length;
  }
  return true;
}

// The geometry of `siz`, or nothing when SIZ is not one the estimate can rely on: component records cut
// short, not one or three components, an origin past the image's end, a bad tile grid or a zero sampling
// step.
std::optional<Geometry> siz_geometry(const Jpeg2000Siz& siz) {
  if ((siz.csiz != 1 && siz.csiz != 3) || !siz.has_all_components() || !siz.has_valid_origin() ||
      !siz.has_valid_tile_grid())
    return std::nullopt;
  Geometry g{.x0 = siz.xosiz,
             .y0 = siz.yosiz,
             .x1 = siz.xsiz,
             .y1 = siz.ysiz,
             .tx0 = siz.xtosiz,
             .ty0 = siz.ytosiz,
             .tw = siz.xtsiz,
             .th = siz.ytsiz,
             .columns = *siz.tile_columns(),
             .rows = *siz.tile_rows(),
             .components = siz.csiz};
  for (std::uint64_t i = 0; i < siz.csiz; ++i) {
    g.dx[i] = siz.components[i].dx;
    g.dy[i] = siz.components[i].dy;
    if (g.dx[i] == 0 || g.dy[i] == 0) return std::nullopt;
  }
  return g;
}

bool siz_coding_within_budget(std::span<const std::byte> codestream, const Jpeg2000Siz& siz) {
  const auto g = siz_geometry(siz);
  return g && coding_within_budget(codestream, *g, siz.end_offset());
}

}  // namespace

bool jpeg2000_coding_within_budget(std::span<const std::byte> codestream, const Jpeg2000Siz& siz) {
  return siz_coding_within_budget(codestream, siz);
}

bool jpeg2000_coding_within_budget(std::span<const std::byte> codestream) {
  const auto siz = read_jpeg2000_siz(codestream);
  return siz && siz_coding_within_budget(codestream, *siz);
}

namespace {

// The SIZ checks on a codestream; the order of the checks is what decides which refusal a bad file gets.
std::expected<Jpeg2000Header, IoError> read_codestream_header(std::span<const std::byte> c) {
  const auto siz = read_jpeg2000_siz(c);
  if (!siz)
    return std::unexpected(refusal(siz.error() == Jpeg2000SizAbsence::Missing
                                       ? "Missing codestream SIZ header"
                                       : "Truncated SIZ header"));
  if (!siz->has_valid_origin()) return std::unexpected(refusal("Invalid image origin"));
  constexpr std::string_view too_large = "Unsupported components or decoded plane exceeds 256 MiB";
  if (siz->csiz != 1 && siz->csiz != 3) return std::unexpected(refusal(std::string(too_large)));
  const std::uint64_t width = siz->width(), height = siz->height();
  // OpenJPEG holds every decoded sample in 4 bytes, whatever the precision.
  auto decoded_bytes = checked_element_count({width, height, siz->csiz, 4});
  if (!decoded_bytes) return std::unexpected(std::move(decoded_bytes).error());
  if (*decoded_bytes > max_plane_bytes) return std::unexpected(refusal(std::string(too_large)));
  if (!siz->has_valid_tile_grid())
    return std::unexpected(
        refusal("Invalid tile grid, coordinates exceed signed 32-bit limits, or more than 65536 tiles"));
  if (!siz->has_all_components()) return std::unexpected(refusal("Truncated component specifications"));
  for (const Jpeg2000Component& component : siz->components)
    if (component.precision() > 16 || component.dx == 0 || component.dy == 0)
      return std::unexpected(refusal("JPEG2000 requires 1–16-bit components and valid sampling"));
  Jpeg2000Header header{.width = width, .height = height};
  if (siz->csiz == 3) {
    for (const Jpeg2000Component& component : siz->components)
      if (component.ssiz > 7)
        return std::unexpected(refusal("Only unsigned RGB8 color components are representable without loss"));
    header.pixel_type = PixelType::Rgb;
  } else {
    const Jpeg2000Component& gray = siz->components.front();
    header.pixel_type = gray.is_signed()       ? PixelType::F32
                        : gray.precision() > 8 ? PixelType::U16
                                               : PixelType::U8;
  }
  if (!siz_coding_within_budget(c, *siz))
    return std::unexpected(refusal(fmt::format(
        "Coding parameters exceed the {} MiB decode budget (tiles, precincts, code blocks or packets)",
        max_jpeg2000_structure_bytes >> 20)));
  return header;
}

// ---- OpenJPEG over memory: the one stream of the decoder and the encoder -----------------------------

// Reading serves `input`; writing (when `output` is set) fills `output`, which never grows past
// `max_jpeg2000_output_bytes`; a write after a seek past the end fills the gap with zero bytes.
struct MemoryStream {
  std::span<const std::byte> input{};
  std::vector<std::uint8_t>* output = nullptr;
  std::uint64_t position = 0;
  [[nodiscard]] std::uint64_t limit() const { return output ? max_jpeg2000_output_bytes : input.size(); }
};

OPJ_SIZE_T stream_read(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  const std::uint64_t left = s->input.size() - s->position;
  if (left == 0) return static_cast<OPJ_SIZE_T>(-1);
  const std::uint64_t n = std::min<std::uint64_t>(left, count);
  std::memcpy(buffer, s->input.data() + s->position, n);
  s->position += n;
  return n;
}

OPJ_SIZE_T stream_write(void* data, OPJ_SIZE_T length, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (length > s->limit() || s->position > s->limit() - length) return static_cast<OPJ_SIZE_T>(-1);
  const std::uint64_t end = s->position + length;
  if (end > s->output->size()) s->output->resize(end, 0);
  std::memcpy(s->output->data() + s->position, data, length);
  s->position = end;
  return length;
}

OPJ_OFF_T stream_skip(OPJ_OFF_T count, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (count < 0) {
    if (static_cast<std::uint64_t>(-count) > s->position) return -1;
    s->position -= static_cast<std::uint64_t>(-count);
    return count;
  }
  const std::uint64_t room = s->limit() - s->position;
  const auto forward = static_cast<std::uint64_t>(count);
  // A read skip stops at the end of the input; a write skip may not pass the output cap.
  if (s->output && forward > room) return -1;
  const std::uint64_t n = std::min(room, forward);
  s->position += n;
  return static_cast<OPJ_OFF_T>(n);
}

OPJ_BOOL stream_seek(OPJ_OFF_T to, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (to < 0 || static_cast<std::uint64_t>(to) > s->limit()) return OPJ_FALSE;
  s->position = static_cast<std::uint64_t>(to);
  return OPJ_TRUE;
}

// An OpenJPEG stream over `memory` (which must outlive it): a reading stream when `memory.output` is null,
// else a writing one. Null when OpenJPEG cannot allocate it.
opj_stream_t* open_memory_stream(MemoryStream& memory) {
  const bool reading = memory.output == nullptr;
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, reading ? OPJ_TRUE : OPJ_FALSE);
  if (!stream) return nullptr;
  opj_stream_set_user_data(stream, &memory, nullptr);
  if (reading) {
    opj_stream_set_user_data_length(stream, memory.input.size());
    opj_stream_set_read_function(stream, stream_read);
  } else {
    opj_stream_set_write_function(stream, stream_write);
  }
  opj_stream_set_skip_function(stream, stream_skip);
  opj_stream_set_seek_function(stream, stream_seek);
  return stream;
}

// The codec's error callback writes here, one per decode, so concurrent decodes keep their own texts.
struct Messages {
  std::string error;
};

void on_error(const char* msg, void* user) {
  auto* m = static_cast<Messages*>(user);
  if (!m->error.empty()) return;  // the first error names the cause; later ones are consequences
  m->error = msg;
  while (!m->error.empty() && (m->error.back() == '\n' || m->error.back() == ' ')) m->error.pop_back();
}
void ignore_message(const char*, void*) {}

struct CodecDeleter {
  void operator()(opj_codec_t* c) const noexcept { opj_destroy_codec(c); }
};
struct StreamDeleter {
  void operator()(opj_stream_t* s) const noexcept { opj_stream_destroy(s); }
};
struct ImageDeleter {
  void operator()(opj_image_t* i) const noexcept { opj_image_destroy(i); }
};

template <class T, class Convert>
void convert_rows(std::span<T> out, std::uint64_t width, std::uint64_t height, Convert&& convert) {
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, height),
                    [&](const tbb::blocked_range<std::uint64_t>& rows) {
                      for (std::uint64_t y = rows.begin(); y != rows.end(); ++y)
                        for (std::uint64_t x = 0; x < width; ++x) out[y * width + x] = convert(y * width + x);
                    });
}

// The colour space a JP2 file names in its "colr" box (ISO 15444-1 I.5.3.3, METH 1). OpenJPEG
// leaves the image's colour space unspecified when it is told to ignore palette and channel boxes, so the
// box is read here; without it a YCC file would pass as RGB.
OPJ_COLOR_SPACE jp2_colour_space(std::span<const std::byte> d) {
  if (!has_jp2_signature(d)) return OPJ_CLRSPC_UNSPECIFIED;
  for (std::uint64_t offset = 12; offset < d.size();) {
    auto box = read_jp2_box(d, offset);
    if (!box) break;
    if (is_type(*box, "jp2h")) {
      const auto header_box = d.first(box->box_end);
      for (std::uint64_t sub = box->content_start; sub < box->box_end;) {
        auto child = read_jp2_box(header_box, sub);
        if (!child) break;
        if (is_type(*child, "colr") && child->box_end - child->content_start >= 7 &&
            u8(d, child->content_start) == 1) {
          switch (load_be32(d, child->content_start + 3)) {
            case 16:
              return OPJ_CLRSPC_SRGB;
            case 17:
              return OPJ_CLRSPC_GRAY;
            case 18:
              return OPJ_CLRSPC_SYCC;
            case 24:
              return OPJ_CLRSPC_EYCC;
            case 12:
              return OPJ_CLRSPC_CMYK;
            default:
              return OPJ_CLRSPC_UNKNOWN;
          }
        }
        sub = child->box_end;
      }
      break;
    }
    offset = box->box_end;
  }
  return OPJ_CLRSPC_UNSPECIFIED;
}

}  // namespace

std::expected<Jp2Box, IoError> read_jp2_box(std::span<const std::byte> head, std::uint64_t offset,
                                            std::uint64_t end) {
  if (offset > end || end - offset < 8 || head.size() < 8)
    return std::unexpected(refusal("Truncated JP2 box"));
  const std::uint64_t available = end - offset;
  std::uint64_t length = load_be32(head, 0);
  std::uint64_t header = 8;
  if (length == 1) {
    if (available < 16 || head.size() < 16) return std::unexpected(refusal("Truncated extended JP2 box"));
    length = load_be64(head, 8);
    header = 16;
  } else if (length == 0) {
    length = available;
  }
  if (length < header || length > available) return std::unexpected(refusal("Invalid JP2 box length"));
  Jp2Box box{.content_start = offset + header, .box_end = offset + length};
  std::memcpy(box.type.data(), head.data() + 4, 4);
  return box;
}

std::expected<Jp2Box, IoError> read_jp2_box(std::span<const std::byte> bytes, std::uint64_t offset) {
  if (offset > bytes.size()) return std::unexpected(refusal("Truncated JP2 box"));
  const std::uint64_t left = bytes.size() - offset;
  return read_jp2_box(bytes.subspan(offset, std::min<std::uint64_t>(left, 16)), offset, bytes.size());
}

std::expected<Jpeg2000Header, IoError> read_jpeg2000_header(std::span<const std::byte> bytes) {
  if (starts_codestream(bytes)) return read_codestream_header(bytes);
  if (!has_jp2_signature(bytes)) return std::unexpected(refusal("Invalid JP2 signature"));
  std::uint64_t offset = 12;
  while (offset < bytes.size()) {
    auto box = read_jp2_box(bytes, offset);
    if (!box) return std::unexpected(std::move(box).error());
    if (is_type(*box, "jp2h")) {
      // Sub-boxes are bounded by their parent: a length that runs past the header box is refused.
      const auto header_box = bytes.first(box->box_end);
      for (std::uint64_t sub = box->content_start; sub < box->box_end;) {
        auto child = read_jp2_box(header_box, sub);
        if (!child) return std::unexpected(std::move(child).error());
        if (is_type(*child, "pclr") || is_type(*child, "cmap") || is_type(*child, "cdef"))
          return std::unexpected(refusal("JP2 palette/component remapping is unsupported"));
        sub = child->box_end;
      }
    } else if (is_type(*box, "jp2c")) {
      return read_codestream_header(bytes.subspan(box->content_start, box->box_end - box->content_start));
    }
    offset = box->box_end;
  }
  return std::unexpected(refusal("Missing JP2 codestream box"));
}

std::expected<PlaneBuffer, IoError> decode_jpeg2000(std::span<const std::byte> bytes) {
  auto header = read_jpeg2000_header(bytes);
  if (!header) return std::unexpected(std::move(header).error());
  const std::uint64_t width = header->width, height = header->height;

  MemoryStream memory{.input = bytes};
  std::unique_ptr<opj_stream_t, StreamDeleter> stream(open_memory_stream(memory));
  if (!stream) return std::unexpected(refusal("cannot create a decoding stream"));

  std::unique_ptr<opj_codec_t, CodecDeleter> codec(
      opj_create_decompress(starts_codestream(bytes) ? OPJ_CODEC_J2K : OPJ_CODEC_JP2));
  if (!codec) return std::unexpected(refusal("cannot create a decoder"));
  Messages messages;
  opj_set_error_handler(codec.get(), on_error, &messages);
  opj_set_warning_handler(codec.get(), ignore_message, nullptr);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  parameters.flags |= OPJ_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG;
  const auto failed = [&] {
    return refusal(messages.error.empty() ? std::string("failed to decode the image") : messages.error);
  };
  if (!opj_setup_decoder(codec.get(), &parameters)) return std::unexpected(failed());
  // A large image is decoded on every core by OpenJPEG's own threads (its code blocks in parallel). A
  // small one stays on the calling thread, and so does a decode on a pool worker: that is one of many
  // files of a sequence decoded side by side, which already keep the cores busy.
  if (width * height >= parallel_decode_samples && tbb::this_task_arena::current_thread_index() <= 0 &&
      opj_has_thread_support())
    opj_codec_set_threads(codec.get(), tbb::this_task_arena::max_concurrency());
  opj_image_t* raw_image = nullptr;
  if (!opj_read_header(stream.get(), codec.get(), &raw_image)) {
    opj_image_destroy(raw_image);
    return std::unexpected(failed());
  }
  std::unique_ptr<opj_image_t, ImageDeleter> image(raw_image);
  if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
    return std::unexpected(failed());

  const std::span<const opj_image_comp_t> comps(image->comps, image->numcomps);
  for (const opj_image_comp_t& comp : comps)
    if (comp.w != width || comp.h != height || comp.prec > 16 || comp.data == nullptr)
      return std::unexpected(refusal("Subsampled or inconsistent JPEG2000 components are unsupported"));

  if (comps.size() == 1) {
    const opj_image_comp_t& comp = comps[0];
    const std::span<const OPJ_INT32> data(comp.data, width * height);
    const PixelType type = comp.sgnd ? PixelType::F32 : comp.prec > 8 ? PixelType::U16 : PixelType::U8;
    auto plane = PlaneBuffer::for_overwrite(type, width, height);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    plane->visit([&]<class T>(ij::core::PixelArray<T>& out) {
      if constexpr (std::is_same_v<T, float>) {
        convert_rows(out.samples(), width, height,
                     [&](std::uint64_t i) { return static_cast<float>(data[i]); });
      } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint8_t>) {
        convert_rows(out.samples(), width, height,
                     [&](std::uint64_t i) { return static_cast<T>(static_cast<std::uint32_t>(data[i])); });
      }
    });
    return std::move(*plane);
  }
  const OPJ_COLOR_SPACE space =
      image->color_space != OPJ_CLRSPC_UNSPECIFIED ? image->color_space : jp2_colour_space(bytes);
  const bool plain_rgb = comps.size() == 3 && (space == OPJ_CLRSPC_SRGB || space == OPJ_CLRSPC_UNSPECIFIED ||
                                               space == OPJ_CLRSPC_UNKNOWN);
  bool unsigned8 = true;
  for (const opj_image_comp_t& comp : comps) unsigned8 = unsigned8 && !comp.sgnd && comp.prec <= 8;
  if (!plain_rgb || !unsigned8)
    return std::unexpected(refusal("Only unsigned RGB8 color JPEG2000 is representable without loss"));
  auto plane = PlaneBuffer::for_overwrite(PixelType::Rgb, width, height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  const OPJ_INT32* r = comps[0].data;
  const OPJ_INT32* g = comps[1].data;
  const OPJ_INT32* b = comps[2].data;
  convert_rows(plane->get_if<ij::core::Rgb8>()->samples(), width, height, [&](std::uint64_t i) {
    return ij::core::Rgb8{static_cast<std::uint8_t>(r[i]), static_cast<std::uint8_t>(g[i]),
                          static_cast<std::uint8_t>(b[i])};
  });
  return std::move(*plane);
}

namespace {

std::expected<PlaneBuffer, IoError> decode_jpeg2000_file(const SharedFile& file) {
  auto bytes = file.read_bounded(max_encoded_input_bytes, context);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return decode_jpeg2000(std::as_bytes(std::span(*bytes)));
}

}  // namespace

std::expected<PlaneBuffer, IoError> read_jpeg2000_file(const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  return decode_jpeg2000_file(*file);
}

}  // namespace ij::io

// ---- The format row: the header probe and the lossless encoder -----------------------------------------

namespace ij::io {

namespace {

using ij::core::PixelArray;
using ij::core::Rgb8;

// Width, height and pixel type from the box headers and the first codestream bytes: the walk reads one
// small piece per box, whatever the file's size.
std::expected<ImageProbe, IoError> probe_jpeg2000(const SharedFile& file) {
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size).error());
  if (*size > max_encoded_input_bytes) return std::unexpected(refusal("Encoded input exceeds 512 MiB"));
  const auto read = [&](std::uint64_t offset,
                        std::size_t n) -> std::expected<std::vector<std::byte>, IoError> {
    std::vector<std::byte> bytes(n);
    auto got = file.read_at(offset, bytes);
    if (!got) return std::unexpected(std::move(got).error());
    bytes.resize(*got);
    return bytes;
  };
  auto head = read(0, 12);
  if (!head) return std::unexpected(std::move(head).error());
  std::uint64_t start = 0;
  std::uint64_t length = *size;
  if (!starts_codestream(*head)) {
    if (!has_jp2_signature(*head)) return std::unexpected(refusal("Invalid JP2 signature"));
    std::uint64_t offset = 12;
    bool found = false;
    for (std::uint64_t boxes = 0; offset < *size && boxes < max_jp2_probe_boxes; ++boxes) {
      auto box_head = read(offset, 16);
      if (!box_head) return std::unexpected(std::move(box_head).error());
      auto box = read_jp2_box(*box_head, offset, *size);
      if (!box) return std::unexpected(std::move(box).error());
      if (is_type(*box, "jp2c")) {
        start = box->content_start;
        length = box->box_end - box->content_start;
        found = true;
        break;
      }
      offset = box->box_end;
    }
    if (!found) return std::unexpected(refusal("Missing codestream or JP2 exceeds 1024 boxes"));
  }
  auto codestream =
      read(start, static_cast<std::size_t>(std::min(length, max_jpeg2000_probe_codestream_bytes)));
  if (!codestream) return std::unexpected(std::move(codestream).error());
  auto header = read_jpeg2000_header(*codestream);
  if (!header) return std::unexpected(std::move(header).error());
  return ImageProbe{header->width, header->height, header->pixel_type};
}

/// ⌊log2(n)⌋ + 1 for n ≥ 1.
std::uint32_t bit_width_of(std::uint64_t n) { return static_cast<std::uint32_t>(std::bit_width(n)); }

template <class T>
void fill_components(opj_image_t& image, const PixelArray<T>& array) {
  const auto samples = array.samples();
  if constexpr (std::is_same_v<T, Rgb8>) {
    OPJ_INT32* r = image.comps[0].data;
    OPJ_INT32* g = image.comps[1].data;
    OPJ_INT32* b = image.comps[2].data;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      r[i] = samples[i].r;
      g[i] = samples[i].g;
      b[i] = samples[i].b;
    }
  } else {
    OPJ_INT32* out = image.comps[0].data;
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<OPJ_INT32>(samples[i]);
  }
}

std::expected<void, IoError> encode_jpeg2000(BufferedWriter& writer, const PlaneBuffer& plane,
                                             const std::filesystem::path& container_path) {
  const PixelType type = plane.pixel_type();
  if (type == PixelType::F32)
    return std::unexpected(refusal("JPEG2000 saves unsigned 8/16-bit gray or RGB8; use TIFF for float"));
  const std::uint64_t width = plane.width(), height = plane.height();
  const std::uint32_t components = type == PixelType::Rgb ? 3 : 1;
  const auto samples = ij::core::checked_product({width, height, components});
  if (width == 0 || height == 0 || !samples || *samples >= (std::uint64_t{1} << 62))
    return std::unexpected(invalid_volume_dimensions());
  if (*samples > max_jpeg2000_samples)
    return std::unexpected(refusal("Native encoder component buffers exceed 256 MiB"));

  const std::uint32_t precision = type == PixelType::U16 ? 16 : 8;
  opj_image_cmptparm_t parameters[3] = {};
  for (std::uint32_t i = 0; i < components; ++i) {
    parameters[i].dx = 1;
    parameters[i].dy = 1;
    parameters[i].w = static_cast<OPJ_UINT32>(width);
    parameters[i].h = static_cast<OPJ_UINT32>(height);
    parameters[i].x0 = 0;
    parameters[i].y0 = 0;
    parameters[i].prec = precision;
    parameters[i].sgnd = 0;
  }
  // Destroyed in reverse: stream, codec, then image.
  const std::unique_ptr<opj_image_t, ImageDeleter> image(
      opj_image_create(components, parameters, components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY));
  if (!image) return std::unexpected(refusal("Cannot allocate encoder image"));
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  for (std::uint32_t i = 0; i < components; ++i)
    if (!image->comps[i].data) return std::unexpected(refusal("Cannot allocate encoder samples"));
  plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    if constexpr (!std::is_same_v<T, float>) fill_components(*image, array);
  });

  opj_cparameters_t encoder{};
  opj_set_default_encoder_parameters(&encoder);
  encoder.tcp_numlayers = 1;
  encoder.tcp_rates[0] = 0;  // lossless
  encoder.cp_disto_alloc = 1;
  encoder.irreversible = 0;  // the reversible 5/3 wavelet
  encoder.numresolution = static_cast<int>(std::min<std::uint32_t>(bit_width_of(std::min(width, height)), 6));

  const bool jp2 = lowercase_extension(container_path) == "jp2";
  const std::unique_ptr<opj_codec_t, CodecDeleter> codec(
      opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
  std::vector<std::uint8_t> output;
  MemoryStream memory{.output = &output};
  const std::unique_ptr<opj_stream_t, StreamDeleter> stream(open_memory_stream(memory));
  if (!codec || !stream) return std::unexpected(refusal("Cannot create encoder"));
  // OpenJPEG's messages are not shown to the user; the fixed texts below are.
  opj_set_error_handler(codec.get(), ignore_message, nullptr);
  opj_set_warning_handler(codec.get(), ignore_message, nullptr);
  opj_set_info_handler(codec.get(), ignore_message, nullptr);

  if (!opj_setup_encoder(codec.get(), &encoder, image.get()) ||
      !opj_start_compress(codec.get(), image.get(), stream.get()) || !opj_encode(codec.get(), stream.get()) ||
      !opj_end_compress(codec.get(), stream.get()))
    return std::unexpected(refusal("Lossless encoding failed"));
  return writer.write(std::span<const std::uint8_t>(output));
}

}  // namespace

namespace format {

namespace {
constexpr std::string_view jpeg2000_extensions[] = {"jp2", "j2k", "jpc"};
}  // namespace

constinit const FormatRow jpeg2000_row{.name = "JPEG2000",
                                       .extensions = jpeg2000_extensions,
                                       .probe = probe_jpeg2000,
                                       .decode = decode_jpeg2000_file,
                                       .save_format = SinglePlaneFormat::Jpeg2000,
                                       .encode = encode_jpeg2000};

}  // namespace format

}  // namespace ij::io
