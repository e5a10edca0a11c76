// Codestream headers read before a decoder runs: JPEG (ITU T.81 B.2) and JPEG-LS (ITU T.87 C.2) frame
// headers, the JPEG 2000 SIZ segment (ITU T.800 A.5.1), the DICOM RLE header and PackBits segments
// (DICOM PS3.5 Annex G).

#include "ij-io/dicom/codestream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "ij-core/ascii.hpp"
#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/jpeg2000/codec.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

namespace {

using ij::core::load_be16;
using ij::core::load_be32;
using ij::core::load_le32;

constexpr std::string_view rle_uid = "1.2.840.10008.1.2.5";
constexpr std::string_view jpeg_family = "1.2.840.10008.1.2.4.";

std::uint64_t total_length(std::span<const std::vector<std::uint8_t>> fragments) {
  std::uint64_t total = 0;
  for (const auto& f : fragments) total += f.size();
  return total;
}

/// The first 1 MiB of the concatenated fragments.
std::vector<std::uint8_t> preflight_window(std::span<const std::vector<std::uint8_t>> fragments) {
  std::vector<std::uint8_t> window;
  window.reserve(std::min<std::uint64_t>(total_length(fragments), max_dicom_preflight_bytes));
  for (const auto& f : fragments) {
    const std::size_t take = std::min<std::size_t>(f.size(), max_dicom_preflight_bytes - window.size());
    window.insert(window.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(take));
    if (window.size() == max_dicom_preflight_bytes) break;
  }
  return window;
}

/// The whole frame as one run of bytes: the single fragment itself, or the fragments joined into `joined`.
std::span<const std::uint8_t> whole_frame(std::span<const std::vector<std::uint8_t>> fragments,
                                          std::vector<std::uint8_t>& joined) {
  if (fragments.size() == 1) return fragments.front();
  joined.reserve(total_length(fragments));
  for (const auto& f : fragments) joined.insert(joined.end(), f.begin(), f.end());
  return joined;
}

bool is_jpeg_frame_header(std::uint8_t code) {
  return (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) || code == 0xF7;
}

/// The end of the entropy-coded data that starts at `at`: the first byte of the marker that follows it (its
/// first fill byte), or none when the frame ends first. Stuffed bytes and restart markers belong to the
/// data; in JPEG-LS an 0xFF followed by a byte below 0x80 is a stuffed bit (ITU T.87 A.1), elsewhere only
/// 0xFF 0x00 is (ITU T.81 B.1.1.5).
std::optional<std::size_t> entropy_data_end(std::span<const std::uint8_t> b, std::size_t at, bool jpeg_ls) {
  while (at < b.size()) {
    const void* found = std::memchr(b.data() + at, 0xFF, b.size() - at);
    if (found == nullptr) return std::nullopt;
    const std::size_t ff = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - b.data());
    std::size_t next = ff + 1;
    while (next < b.size() && b[next] == 0xFF) ++next;
    if (next == b.size()) return std::nullopt;
    const std::uint8_t code = b[next];
    const bool in_data = code == 0x00 || (code >= 0xD0 && code <= 0xD7) || (jpeg_ls && code < 0x80);
    if (!in_data) return next - 1;
    at = next + 1;
  }
  return std::nullopt;
}

/// The fewest bytes of Huffman-coded data that a JPEG frame header `sof` (its content after the length,
/// for frame header `code`) can be coded in, or nothing when no bound applies. Every 8×8 block of every
/// component of a DCT frame (baseline, extended, progressive) takes at least one code of one bit in its DC
/// scan, and every sample of a lossless frame at least one bit. A stream with less data was cut short: the
/// decoder behind the DICOM parser fills the rest of the image instead of failing (the standalone JPEG
/// reader refuses such a stream), so a tiny frame could make it fill gigabytes. Arithmetic coding and
/// JPEG-LS can code an even image in a few bytes and get no bound; neither do frames of at most
/// `max_unbounded_jpeg_frame_samples` samples, which are cheap to fill.
std::optional<std::uint64_t> least_jpeg_coded_bytes(std::uint8_t code, std::span<const std::uint8_t> sof) {
  const bool dct = code == 0xC0 || code == 0xC1 || code == 0xC2;
  if ((!dct && code != 0xC3) || sof.size() < 6) return std::nullopt;
  const std::uint64_t height = load_be16(sof.data() + 1);
  const std::uint64_t width = load_be16(sof.data() + 3);
  const std::size_t components = sof[5];
  if (height == 0 || components == 0 || sof.size() < 6 + 3 * components) return std::nullopt;
  if (width * height * components <= max_unbounded_jpeg_frame_samples) return std::nullopt;
  std::uint64_t h_max = 1, v_max = 1;
  for (std::size_t c = 0; c < components; ++c) {
    h_max = std::max<std::uint64_t>(h_max, sof[6 + 3 * c + 1] >> 4);
    v_max = std::max<std::uint64_t>(v_max, sof[6 + 3 * c + 1] & 0x0F);
  }
  std::uint64_t units = 0;  // blocks or samples: at most 4 × 65,535², no overflow
  for (std::size_t c = 0; c < components; ++c) {
    const std::uint64_t h = std::max<std::uint64_t>(1, sof[6 + 3 * c + 1] >> 4);
    const std::uint64_t v = std::max<std::uint64_t>(1, sof[6 + 3 * c + 1] & 0x0F);
    const std::uint64_t w = (width * h + h_max - 1) / h_max;
    const std::uint64_t l = (height * v + v_max - 1) / v_max;
    units += dct ? ((w + 7) / 8) * ((l + 7) / 8) : w * l;
  }
  return (units + 7) / 8;
}

/// Walks the whole JPEG or JPEG-LS frame `b` from its start-of-image marker to its end-of-image marker:
/// every marker segment must lie inside the frame, nothing may stand between segments, there is one frame
/// header and at least one scan, and the JPEG processes hold at most `max_jpeg_scans` scans. The decoder
/// behind the DICOM parser treats some of these faults (stray bytes before a marker) as a broken
/// assumption and ends the process, and reads each scan as a pass over the whole image; nothing it has not
/// been shown whole reaches it.
std::expected<void, IoError> check_jpeg_frame_structure(std::span<const std::uint8_t> b, bool jpeg_ls) {
  bool frame_header = false;
  std::size_t components = 0;
  std::optional<std::uint8_t> adobe_transform;
  std::uint64_t scans = 0;
  std::optional<std::uint64_t> least_coded_bytes;
  std::uint64_t coded_bytes = 0;
  std::size_t at = 2;  // after the start of image, which the header preflight checked
  for (;;) {
    if (at >= b.size())
      return std::unexpected(dicom_error("Truncated DICOM JPEG frame: no end-of-image marker"));
    if (b[at] != 0xFF)
      return std::unexpected(dicom_error("DICOM JPEG frame has stray bytes between its marker segments"));
    while (at < b.size() && b[at] == 0xFF) ++at;
    if (at == b.size())
      return std::unexpected(dicom_error("Truncated DICOM JPEG frame: no end-of-image marker"));
    const std::uint8_t code = b[at++];
    if (code == 0xD9) {
      if (scans == 0) return std::unexpected(dicom_error("DICOM JPEG frame has no scan"));
      // The colour transforms that libjpeg knows for three and four components (ITU T.872 6.5.3); with any
      // other it warns while reading the header, which the DICOM parser's decoder treats as a broken
      // assumption and ends the process.
      if (least_coded_bytes && coded_bytes < *least_coded_bytes)
        return std::unexpected(
            dicom_error("Truncated DICOM JPEG frame: its coded data is too short for its size"));
      if (adobe_transform && ((components == 3 && *adobe_transform > 1) ||
                              (components == 4 && *adobe_transform != 0 && *adobe_transform != 2)))
        return std::unexpected(dicom_error("DICOM JPEG frame has an unknown Adobe colour transform"));
      return {};  // bytes after the end of image are padding; no decoder reads them
    }
    if (code == 0x01) continue;
    if (code == 0x00 || code == 0xD8 || (code >= 0xD0 && code <= 0xD7))
      return std::unexpected(dicom_error("Invalid DICOM JPEG/JPEG-LS marker"));
    if (b.size() - at < 2) return std::unexpected(dicom_error("Truncated DICOM JPEG segment"));
    const std::size_t length = load_be16(b.data() + at);
    if (length < 2 || length > b.size() - at)
      return std::unexpected(dicom_error("Truncated or oversized DICOM JPEG segment"));
    const std::uint8_t* segment = b.data() + at + 2;
    const std::size_t content = length - 2;
    if (is_jpeg_frame_header(code)) {
      if (frame_header)
        return std::unexpected(dicom_error("DICOM JPEG frame has more than one frame header"));
      frame_header = true;
      components = content >= 6 ? segment[5] : 0;
      least_coded_bytes = least_jpeg_coded_bytes(code, std::span(segment, content));
    }
    // A JFIF header of another major version than 1 (ITU T.871), which libjpeg warns about while reading
    // the header (what it examines: at least 14 bytes of APP0).
    if (code == 0xE0 && content >= 14 && std::memcmp(segment, "JFIF\0", 5) == 0 && segment[5] != 1)
      return std::unexpected(dicom_error("DICOM JPEG frame has an unknown JFIF version"));
    if (code == 0xEE && content >= 12 && std::memcmp(segment, "Adobe", 5) == 0) adobe_transform = segment[11];
    if (code != 0xDA) {
      at += length;
      continue;
    }
    if (!frame_header) return std::unexpected(dicom_error("DICOM JPEG scan precedes its frame header"));
    const std::size_t components = length >= 3 ? b[at + 2] : 0;
    if (components == 0 || components > 4 || length != 6 + 2 * components)
      return std::unexpected(dicom_error("Invalid DICOM JPEG scan header"));
    if (++scans > max_jpeg_scans && !jpeg_ls)
      return std::unexpected(
          dicom_error(fmt::format("DICOM JPEG frame has more than {} scans", max_jpeg_scans)));
    const auto end = entropy_data_end(b, at + length, jpeg_ls);
    if (!end) return std::unexpected(dicom_error("Truncated DICOM JPEG frame: no end-of-image marker"));
    coded_bytes += *end - (at + length);
    at = *end;
  }
}

std::expected<void, IoError> preflight_rle(std::span<const std::uint8_t> w, std::uint64_t total,
                                           const DicomSampleLayout& layout) {
  if (w.size() < 64) return std::unexpected(dicom_error("Truncated DICOM RLE header"));
  const std::uint32_t count = load_le32(w.data());
  if (count > 15 || count != layout.samples_per_pixel() * layout.bytes_per_sample())
    return std::unexpected(dicom_error("DICOM RLE segments do not match its pixel metadata"));
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t offset = load_le32(w.data() + 4 + 4 * i);
    if (offset < 64 || offset >= total || (i > 0 && offset <= previous))
      return std::unexpected(dicom_error("Invalid DICOM RLE segment offsets"));
    previous = offset;
  }
  return {};
}

/// dcmtk and GDCM encode samples of fewer stored bits at the full allocated precision (12 stored bits as
/// 16-bit JPEG-LS or JPEG 2000): both decode into the allocated sample size, so both are accepted.
bool precision_fits(unsigned precision, const DicomSampleLayout& layout) {
  return precision == layout.bits_stored || precision == layout.bits_allocated;
}

IoError jpeg_mismatch() {
  return dicom_error(
      "DICOM JPEG/JPEG-LS codestream dimensions/components/precision disagree with the image metadata");
}

std::expected<void, IoError> preflight_jpeg(std::span<const std::uint8_t> w,
                                            const DicomSampleLayout& layout) {
  if (w.size() < 2 || w[0] != 0xFF || w[1] != 0xD8)
    return std::unexpected(dicom_error("DICOM JPEG/JPEG-LS frame lacks a codestream header"));
  std::size_t at = 2;
  for (;;) {
    if (w.size() - at < 4)
      return std::unexpected(
          dicom_error("DICOM JPEG/JPEG-LS header is truncated or exceeds the one MiB preflight limit"));
    if (w[at] != 0xFF) return std::unexpected(dicom_error("Invalid DICOM JPEG/JPEG-LS marker"));
    while (at < w.size() && w[at] == 0xFF) ++at;
    if (at == w.size()) return std::unexpected(dicom_error("Truncated DICOM JPEG marker"));
    const std::uint8_t code = w[at++];
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD9)) continue;
    if (w.size() - at < 2) return std::unexpected(dicom_error("Truncated DICOM JPEG segment"));
    const std::size_t length = load_be16(w.data() + at);
    if (length < 2 || length > w.size() - at)
      return std::unexpected(dicom_error("Truncated or oversized DICOM JPEG header segment"));
    if (code == 0xDA) return std::unexpected(dicom_error("DICOM JPEG scan precedes its frame header"));
    if (is_jpeg_frame_header(code)) {
      const std::uint8_t* s = w.data() + at;
      if (length < 8 || !precision_fits(s[2], layout) || load_be16(s + 3) != layout.rows ||
          load_be16(s + 5) != layout.columns || s[7] != layout.samples_per_pixel())
        return std::unexpected(jpeg_mismatch());
      return {};
    }
    at += length;
  }
}

IoError jpeg2000_over_budget() {
  return dicom_error(fmt::format(
      "DICOM JPEG2000 coding parameters exceed the {} MiB decode budget (tiles, precincts, code blocks or "
      "packets)",
      max_jpeg2000_structure_bytes >> 20));
}

// `w` is the window of the frame `whole` whose headers are checked.
std::expected<void, IoError> preflight_jpeg2000(std::span<const std::uint8_t> w,
                                                std::span<const std::uint8_t> whole,
                                                const DicomSampleLayout& layout) {
  // Three bytes of the first component record are needed besides the fixed fields.
  const auto siz = read_jpeg2000_siz(std::as_bytes(w));
  if (!siz || w.size() < 45)
    return std::unexpected(dicom_error("DICOM JPEG2000 requires a complete raw codestream SIZ header"));
  if (siz->lsiz != 38 + 3 * std::uint64_t{siz->csiz} || siz->csiz != layout.samples_per_pixel() ||
      w.size() < siz->end_offset())
    return std::unexpected(dicom_error("DICOM JPEG2000 component header disagrees with its metadata"));
  if (!siz->has_valid_origin() || siz->width() != layout.columns || siz->height() != layout.rows ||
      siz->xtsiz == 0 || siz->ytsiz == 0 || siz->xosiz < siz->xtosiz || siz->yosiz < siz->ytosiz)
    return std::unexpected(
        dicom_error("DICOM JPEG2000 codestream dimensions disagree with the image metadata"));
  const auto tiles = siz->tile_count();
  if (!tiles || *tiles > max_jpeg2000_tiles)
    return std::unexpected(dicom_error("DICOM JPEG2000 codestream exceeds the tile-count limit"));
  for (const Jpeg2000Component& c : siz->components) {
    if (!precision_fits(c.precision(), layout) || c.is_signed() != layout.is_signed || c.dx != 1 || c.dy != 1)
      return std::unexpected(
          dicom_error("DICOM JPEG2000 precision/sign/subsampling disagrees with supported image metadata"));
  }
  // A few bytes of COD can make OpenJPEG build gigabytes of precinct and code-block records, and tile-part
  // headers past the window may set coding styles of their own: the budget reads the whole frame.
  if (!jpeg2000_coding_within_budget(std::as_bytes(whole), *siz))
    return std::unexpected(jpeg2000_over_budget());
  return {};
}

/// The last dot-separated component as a decimal number (optional "+"), or none.
std::optional<std::uint64_t> last_component(std::string_view uid) {
  return ij::core::parse_decimal(uid.substr(uid.rfind('.') + 1));
}

/// One PackBits segment into every `stride`-th byte of `out`, starting at `out_at`.
std::expected<void, IoError> unpack_segment(std::span<const std::uint8_t> seg, std::uint64_t n,
                                            std::uint8_t* out, std::uint64_t stride) {
  std::uint64_t produced = 0;
  std::size_t at = 0;
  while (produced < n) {
    if (at >= seg.size())
      return std::unexpected(dicom_error("DICOM RLE segment is shorter than its pixel count"));
    const auto c = static_cast<std::int8_t>(seg[at++]);
    if (c == -128) continue;
    if (c >= 0) {
      const std::uint64_t run = static_cast<std::uint64_t>(c) + 1;
      if (run > n - produced)
        return std::unexpected(dicom_error("DICOM RLE segment expands beyond its pixel count"));
      if (run > seg.size() - at) return std::unexpected(dicom_error("Truncated DICOM RLE literal run"));
      for (std::uint64_t i = 0; i < run; ++i) out[(produced + i) * stride] = seg[at + i];
      at += run;
      produced += run;
    } else {
      const std::uint64_t run = 1 - static_cast<std::int64_t>(c);
      if (run > n - produced)
        return std::unexpected(dicom_error("DICOM RLE segment expands beyond its pixel count"));
      if (at >= seg.size()) return std::unexpected(dicom_error("Truncated DICOM RLE repeat run"));
      const std::uint8_t b = seg[at++];
      for (std::uint64_t i = 0; i < run; ++i) out[(produced + i) * stride] = b;
      produced += run;
    }
  }
  // What follows the pixels: no-op controls only, and an even-length pad byte at the very end.
  for (; at < seg.size(); ++at) {
    if (seg[at] == 0x80) continue;
    if (at + 1 == seg.size() && seg[at] == 0x00) break;
    return std::unexpected(dicom_error("DICOM RLE segment has data beyond its pixel count"));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> preflight_dicom_codestream(std::span<const std::vector<std::uint8_t>> fragments,
                                                        const DicomSampleLayout& layout,
                                                        std::string_view transfer_syntax_uid) {
  if (transfer_syntax_uid == rle_uid) {
    const auto window = preflight_window(fragments);
    return preflight_rle(window, total_length(fragments), layout);
  }
  if (!transfer_syntax_uid.starts_with(jpeg_family)) return {};
  const auto number = last_component(transfer_syntax_uid.substr(jpeg_family.size()));
  if (!number) return {};
  const bool jpeg = *number >= 50 && *number <= 81;
  const bool jpeg2000 = (*number >= 90 && *number <= 93) || (*number >= 201 && *number <= 203);
  if (!jpeg && !jpeg2000) return {};
  std::vector<std::uint8_t> joined;
  const auto whole = whole_frame(fragments, joined);
  const auto window = whole.first(std::min<std::size_t>(whole.size(), max_dicom_preflight_bytes));
  if (jpeg2000) return preflight_jpeg2000(window, whole, layout);
  if (auto r = preflight_jpeg(window, layout); !r) return r;
  // The JPEG processes (not JPEG-LS) read progressive scans, as many as the stream holds.
  return check_jpeg_frame_structure(whole, *number >= 80);
}

std::expected<std::vector<std::uint8_t>, IoError> decode_dicom_rle(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& layout) {
  if (fragments.size() != 1)
    return std::unexpected(dicom_error("DICOM RLE requires exactly one fragment per frame"));
  if (layout.photometric == DicomPhotometric::YbrFull422)
    return std::unexpected(
        dicom_error("DICOM RLE frames in YBR_FULL_422 are unsupported; RLE stores full-resolution YBR_FULL"));
  const std::uint64_t spp = layout.samples_per_pixel();
  const std::uint64_t bps = layout.bytes_per_sample();
  const auto n = ij::core::checked_mul(layout.columns, layout.rows);
  const auto bytes = n ? ij::core::checked_product({*n, spp, bps}) : std::nullopt;
  if (!bytes || layout.bits_allocated < 8) return std::unexpected(invalid_volume_dimensions());
  const auto& frame = fragments.front();
  // The preflight checked the header; check again, the caller may not have run it.
  if (auto r = preflight_rle(frame, frame.size(), layout); !r) return std::unexpected(std::move(r).error());
  std::vector<std::uint8_t> out(*bytes);
  const std::uint64_t segments = spp * bps;
  for (std::uint64_t i = 0; i < segments; ++i) {
    const std::uint64_t begin = load_le32(frame.data() + 4 + 4 * i);
    const std::uint64_t end = i + 1 < segments ? load_le32(frame.data() + 8 + 4 * i) : frame.size();
    const std::uint64_t s = i / bps;
    const std::uint64_t b = i % bps;
    const std::span<const std::uint8_t> seg(frame.data() + begin, end - begin);
    if (auto r = unpack_segment(seg, *n, out.data() + s * bps + (bps - 1 - b), spp * bps); !r)
      return std::unexpected(std::move(r).error());
  }
  if (layout.photometric == DicomPhotometric::YbrFull) convert_ybr_full_to_rgb(out);
  return out;
}

void convert_ybr_full_to_rgb(std::span<std::uint8_t> p) noexcept {
  // Full-range ITU-R BT.601 (DICOM PS3.3 C.7.6.3.1.2), rounded and clamped to 0…255.
  const auto clamp = [](double v) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(v + 0.5), 0.0, 255.0));
  };
  for (std::size_t i = 0; i + 2 < p.size(); i += 3) {
    const double y = p[i];
    const double cb = p[i + 1] - 128.0;
    const double cr = p[i + 2] - 128.0;
    p[i] = clamp(y + 1.402 * cr);
    p[i + 1] = clamp(y - 0.344136 * cb - 0.714136 * cr);
    p[i + 2] = clamp(y + 1.772 * cb);
  }
}

}  // namespace ij::io
