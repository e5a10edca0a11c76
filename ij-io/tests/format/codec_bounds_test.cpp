// Hostile JPEG, PNG and JPEG 2000 files that ask for far more work or memory than their size: each is
// refused (or decoded) within a bound on time and memory, and the real files next to them decode as before.

#include <zlib.h>

#include <cstdio>
// jpeglib.h needs FILE declared first.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "ij-io/dicom/frames.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/jpeg2000/codec.hpp"
#include "ij-io/tests/codec_fixtures.hpp"
#include "ij-io/tests/cost_bound.hpp"
#include "ij-io/tests/dicom_fixture.hpp"

namespace ij::io {
namespace {

using testing::Bytes;
using testing::measure_cost;

// Generous for a loaded two-core machine and the sanitizer tree; the costs refused here are seconds and
// hundreds of MiB (or more) before the bounds.
constexpr double max_seconds = 2.0;
constexpr std::uint64_t max_growth_mib = 48;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return b;
}

class HostileFiles : public ::testing::Test {
 protected:
  std::expected<ij::core::PlaneBuffer, IoError> decode(const std::string& name, const Bytes& bytes) {
    auto file = SharedFile::open(dir_.write(name, bytes));
    if (!file) return std::unexpected(std::move(file).error());
    return decode_raster_plane(*file);
  }
  std::expected<ImageProbe, IoError> probe(const std::string& name, const Bytes& bytes) {
    return probe_image_2d(dir_.write(name, bytes));
  }
  core::testing::TempDir dir_;
};

Bytes plane_bytes(const ij::core::PlaneBuffer& p) {
  const auto b = p.bytes();
  const auto* d = reinterpret_cast<const std::uint8_t*>(b.data());
  return Bytes(d, d + b.size());
}

// ---- JPEG ----------------------------------------------------------------------------------------

/// A JPEG of `components` (1 grey, 3 RGB) written with the scan script `scans`.
Bytes encode_scripted_jpeg(std::uint32_t w, std::uint32_t h, int components, const Bytes& samples,
                           const std::vector<jpeg_scan_info>& scans) {
  return testing::encode_jpeg(w, h, components, components == 1 ? JCS_GRAYSCALE : JCS_RGB, samples, 90,
                              scans);
}

jpeg_scan_info scan(int component, int ss, int se, int ah, int al) {
  jpeg_scan_info s{};
  s.comps_in_scan = 1;
  s.component_index[0] = component;
  s.Ss = ss;
  s.Se = se;
  s.Ah = ah;
  s.Al = al;
  return s;
}

// A valid progressive script: for each component the DC and every AC band (of `band` coefficients)
// first at `bits` of precision dropped, then refined one bit at a time.
std::vector<jpeg_scan_info> refining_script(int components, int band, int bits) {
  std::vector<jpeg_scan_info> scans;
  for (int c = 0; c < components; ++c)
    for (int al = bits; al >= 0; --al) scans.push_back(scan(c, 0, 0, al == bits ? 0 : al + 1, al));
  for (int c = 0; c < components; ++c)
    for (int ss = 1; ss <= 63; ss += band)
      for (int al = bits; al >= 0; --al)
        scans.push_back(scan(c, ss, std::min(63, ss + band - 1), al == bits ? 0 : al + 1, al));
  return scans;
}

TEST_F(HostileFiles, JpegScansAreLimited) {
  constexpr std::uint32_t w = 24, h = 16;
  const Bytes rgb = pattern(w * h * 3);
  // A few dozen scans (3 components, 4 bands of 16 coefficients, two refinements): decoded as libjpeg does.
  const Bytes real = encode_scripted_jpeg(w, h, 3, rgb, refining_script(3, 16, 2));
  auto plane = decode("real.jpg", real);
  ASSERT_TRUE(plane) << plane.error().text();
  EXPECT_EQ(plane_bytes(*plane), testing::reference_jpeg_decode(real, JCS_RGB));

  // 2,112 valid scans: every coefficient of every component refined bit by bit from 10 bits dropped.
  const Bytes many = encode_scripted_jpeg(w, h, 3, rgb, refining_script(3, 1, 10));
  std::optional<std::expected<ij::core::PlaneBuffer, IoError>> refused;
  const auto cost = measure_cost([&] { refused = decode("many.jpg", many); });
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().text(), "image error: JPEG image has more than 100 scans");
  EXPECT_LT(cost.cpu_seconds, max_seconds);
  EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
}

TEST_F(HostileFiles, ThousandsOfEmptyScansAreRefusedQuickly) {
  // A progressive file whose last scan is repeated 5,000 times before the end of the image: every repeat
  // refines bits that were already refined.
  constexpr std::uint32_t w = 64, h = 64;
  const Bytes file = encode_scripted_jpeg(w, h, 1, pattern(w * h), refining_script(1, 63, 1));
  std::size_t last_scan = file.size() - 2;
  while (!(file[last_scan] == 0xFF && file[last_scan + 1] == 0xDA)) --last_scan;
  Bytes hostile(file.begin(), file.end() - 2);
  const Bytes repeat(file.begin() + static_cast<std::ptrdiff_t>(last_scan), file.end() - 2);
  for (int i = 0; i < 5000; ++i) testing::append(hostile, repeat);
  testing::append(hostile, {0xFF, 0xD9});
  std::optional<std::expected<ij::core::PlaneBuffer, IoError>> refused;
  const auto cost = measure_cost([&] { refused = decode("empty-scans.jpg", hostile); });
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().kind(), IoError::Kind::Image);
  EXPECT_LT(cost.cpu_seconds, max_seconds);
  EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
}

TEST_F(HostileFiles, CorruptJpegDataIsAnError) {
  constexpr std::uint32_t w = 64, h = 64;
  const Bytes good = testing::encode_jpeg(w, h, 3, JCS_RGB, pattern(w * h * 3));
  std::size_t sos = 0;
  while (!(good[sos] == 0xFF && good[sos + 1] == 0xDA)) ++sos;
  const std::size_t data = sos + 2 + (std::size_t{good[sos + 2]} << 8 | good[sos + 3]);
  // The scan ends after one byte of entropy-coded data: libjpeg would fill the rest with grey.
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(data + 1));
  testing::append(cut, {0xFF, 0xD9});
  auto r = decode("cut-scan.jpg", cut);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "image error: Corrupt JPEG data: premature end of data segment");
  // A marker where the restart marker should be, and bytes that are no Huffman code, fail alike.
  Bytes garbled = good;
  for (std::size_t i = data + 8; i < garbled.size() - 2; i += 7) garbled[i] = 0xFF;
  auto g = decode("garbled.jpg", garbled);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().text().starts_with("image error: Corrupt JPEG data")) << g.error().text();
  // Bytes stepped over between segments lose no pixels: still the image.
  Bytes padded(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(sos));
  testing::append(padded, {0x00, 0x00, 0x00});
  padded.insert(padded.end(), good.begin() + static_cast<std::ptrdiff_t>(sos), good.end());
  auto p = decode("padded.jpg", padded);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(plane_bytes(*p), testing::reference_jpeg_decode(good, JCS_RGB));
}

// ---- PNG -----------------------------------------------------------------------------------------

void put_chunk(Bytes& png, std::string_view type, const Bytes& data) {
  testing::put_be32(png, static_cast<std::uint32_t>(data.size()));
  Bytes typed;
  testing::append_text(typed, type);
  testing::append(typed, data);
  testing::append(png, typed);
  testing::put_be32(png, static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

// A zlib stream of `n` zero bytes, written piece by piece: the test itself must not touch the memory whose
// absence it measures.
Bytes deflate_zeros(std::size_t n) {
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  Bytes zeros(1 << 16, 0), out, piece(1 << 16);
  for (std::size_t left = n; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const std::size_t take = std::min(left, zeros.size());
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(take);
      left -= take;
    }
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    deflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), piece.data(), z.next_out);
  }
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    z.next_out = piece.data();
    z.avail_out = static_cast<uInt>(piece.size());
    status = deflate(&z, Z_FINISH);
    out.insert(out.end(), piece.data(), z.next_out);
  }
  deflateEnd(&z);
  return out;
}

// `png` with `chunk` inserted right after IHDR (8 bytes of signature, 25 of IHDR).
Bytes with_chunk(const Bytes& png, std::string_view type, const Bytes& data) {
  Bytes out(png.begin(), png.begin() + 33);
  put_chunk(out, type, data);
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

TEST_F(HostileFiles, PngTextAndProfilesAreNeverInflated) {
  constexpr std::uint32_t w = 8, h = 8;
  const Bytes grey = pattern(w * h);
  const Bytes good = testing::encode_png(w, h, PNG_COLOR_TYPE_GRAY, 8, grey);
  // 64 MiB of zeros behind a keyword, as compressed text, international text and a colour profile: about
  // 64 KB each in the file.
  const Bytes bomb = deflate_zeros(64u << 20);
  Bytes ztxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
  testing::append(ztxt, bomb);
  Bytes itxt = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0};
  testing::append(itxt, bomb);
  Bytes iccp = {'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
  testing::append(iccp, bomb);
  for (const auto& [type, data] :
       {std::pair{"zTXt", ztxt}, std::pair{"iTXt", itxt}, std::pair{"iCCP", iccp}}) {
    SCOPED_TRACE(type);
    const Bytes file = with_chunk(good, type, data);
    std::optional<std::expected<ImageProbe, IoError>> probed;
    std::optional<std::expected<ij::core::PlaneBuffer, IoError>> plane;
    const auto cost = measure_cost([&] {
      probed = probe("bomb.png", file);
      plane = decode("bomb.png", file);
    });
    ASSERT_TRUE(*probed) << probed->error().text();
    EXPECT_EQ(**probed, (ImageProbe{w, h, ij::core::PixelType::U8}));
    ASSERT_TRUE(*plane) << plane->error().text();
    EXPECT_EQ(plane_bytes(**plane), grey);
    EXPECT_LT(cost.cpu_seconds, max_seconds);
    EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
  }
  // Plain text and other ancillary chunks of ordinary size are stepped over.
  Bytes text = {'T', 'i', 't', 'l', 'e', 0};
  testing::append(text, pattern(4000));
  auto plane = decode("text.png", with_chunk(with_chunk(good, "tEXt", text), "pHYs", Bytes(9, 1)));
  ASSERT_TRUE(plane) << plane.error().text();
  EXPECT_EQ(plane_bytes(*plane), grey);
}

// ---- JPEG 2000 -----------------------------------------------------------------------------------

struct Coding {
  std::uint32_t width = 1024, height = 1024, tile_width = 0, tile_height = 0;
  std::uint8_t components = 1;
  std::uint8_t levels = 0, xcb = 6, ycb = 6;
  std::optional<std::uint8_t> precinct;  // PPx = PPy at every resolution; none: the maximum
  std::uint16_t layers = 1;
};

void put_segment(Bytes& b, std::uint16_t marker, const Bytes& body) {
  testing::put_be16(b, marker);
  testing::put_be16(b, static_cast<std::uint32_t>(body.size() + 2));
  testing::append(b, body);
}

// COD or COC contents after the component index: style byte, then (COD only) progression, layers and
// transform, then levels, code-block exponents, style, wavelet and the precinct sizes.
Bytes coding_style(const Coding& s, bool cod) {
  Bytes b = {static_cast<std::uint8_t>(s.precinct ? 1 : 0)};
  if (cod) {
    b.push_back(0);
    testing::put_be16(b, s.layers);
    b.push_back(0);
  }
  testing::append(
      b, {s.levels, static_cast<std::uint8_t>(s.xcb - 2), static_cast<std::uint8_t>(s.ycb - 2), 0, 1});
  if (s.precinct)
    for (int r = 0; r <= s.levels; ++r) b.push_back(static_cast<std::uint8_t>(*s.precinct * 17));
  return b;
}

// A codestream: SOC, SIZ, COD (and a COC for component 0 when `coc` is given), QCD, then one tile-part
// per tile (with `tile_cod` in the header of tile `tile_cod_at` when given), EOC. Tens of bytes, unless the
// first tile-part carries `first_tile_data` bytes of packet data.
Bytes j2k(const Coding& s, std::optional<Coding> coc = {}, std::optional<Coding> tile_cod = {},
          std::uint32_t tile_cod_at = 0, std::size_t first_tile_data = 0) {
  const std::uint32_t tw = s.tile_width ? s.tile_width : s.width,
                      th = s.tile_height ? s.tile_height : s.height;
  Bytes b = {0xFF, 0x4F};
  Bytes siz;
  testing::put_be16(siz, 0);
  for (std::uint32_t v : {s.width, s.height, 0u, 0u, tw, th, 0u, 0u}) testing::put_be32(siz, v);
  testing::put_be16(siz, s.components);
  for (int c = 0; c < s.components; ++c) testing::append(siz, {7, 1, 1});
  put_segment(b, 0xFF51, siz);
  put_segment(b, 0xFF52, coding_style(s, true));
  if (coc) {
    Bytes body = {0};
    testing::append(body, coding_style(*coc, false));
    put_segment(b, 0xFF53, body);
  }
  Bytes qcd = {0x40};
  for (int i = 0; i < 3 * std::max(s.levels, tile_cod ? tile_cod->levels : std::uint8_t{0}) + 1; ++i)
    qcd.push_back(8 << 3);
  put_segment(b, 0xFF5C, qcd);
  const std::uint32_t tiles = ((s.width + tw - 1) / tw) * ((s.height + th - 1) / th);
  for (std::uint32_t t = 0; t < tiles; ++t) {
    Bytes header;
    if (t == tile_cod_at && tile_cod) put_segment(header, 0xFF52, coding_style(*tile_cod, true));
    const std::size_t data = t == 0 ? first_tile_data : 0;
    testing::append(b, {0xFF, 0x90});
    testing::put_be16(b, 10);
    testing::put_be16(b, t);
    testing::put_be32(b, static_cast<std::uint32_t>(12 + header.size() + 2 + data));
    testing::append(b, {0, 1});
    testing::append(b, header);
    testing::append(b, {0xFF, 0x93});
    b.resize(b.size() + data, 0);
  }
  testing::append(b, {0xFF, 0xD9});
  return b;
}

constexpr const char* over_budget =
    "JPEG2000: Coding parameters exceed the 256 MiB decode budget (tiles, precincts, code blocks or packets)";

TEST_F(HostileFiles, Jpeg2000CodingParametersAreBoundedBeforeDecoding) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Coding tiny_precincts{.precinct = 0};
  const Coding plain{};
  const std::vector<Case> cases = {
      // 1 × 1 precincts and code blocks: a million (64 million) of each, hundreds of MiB (gigabytes).
      {"1x1 precincts", j2k(tiny_precincts)},
      {"1x1 precincts, 8192 square", j2k({.width = 8192, .height = 8192, .precinct = 0})},
      // Two-sample precincts over six resolutions.
      {"small precincts, 5 levels", j2k({.width = 2048, .height = 2048, .levels = 5, .precinct = 1})},
      // 4 × 4 code blocks over 8192 × 8192: four million blocks in one precinct.
      {"4x4 code blocks", j2k({.width = 8192, .height = 8192, .xcb = 2, .ycb = 2})},
      // 16,384 precincts × 4,000 layers: 65 million packets visited with no data behind them.
      {"many layers", j2k({.width = 2048, .height = 2048, .precinct = 4, .layers = 4000})},
      // 65,280 tiles of one pixel: each tile's coding parameters, before any is decoded.
      {"one-pixel tiles", j2k({.width = 255, .height = 256, .tile_width = 1, .tile_height = 1})},
      // The main header is plain; a component's COC, or the first tile-part's COD, is not.
      {"COC", j2k(plain, tiny_precincts)},
      {"tile-part COD", j2k(plain, {}, tiny_precincts)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = read_jpeg2000_header(testing::as_bytes(c.bytes));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().text(), over_budget);
    std::optional<std::expected<ij::core::PlaneBuffer, IoError>> decoded;
    const auto cost = measure_cost([&] { decoded = decode_jpeg2000(testing::as_bytes(c.bytes)); });
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->error().text(), over_budget);
    EXPECT_LT(cost.cpu_seconds, max_seconds);
    EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
  }
  // The probe reads 64 codestream bytes: enough for SIZ and the main COD.
  auto probed = probe_image_2d(dir_.write("tiny-precincts.j2k", j2k(tiny_precincts)));
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().text(), over_budget);

  // Ordinary parameters pass: default precincts and 64 × 64 code blocks on 8192 × 8192 over five levels,
  // 32 × 32 precincts with 20 layers, 1,024 tiles of 32 × 32.
  for (const Coding& ok :
       {Coding{.width = 8192, .height = 8192, .levels = 5},
        Coding{.width = 4096, .height = 4096, .levels = 5, .precinct = 5, .layers = 20},
        Coding{.width = 1024, .height = 1024, .tile_width = 32, .tile_height = 32, .levels = 5}}) {
    const auto header = read_jpeg2000_header(testing::as_bytes(j2k(ok)));
    EXPECT_TRUE(header) << header.error().text();
  }
}

TEST_F(HostileFiles, DicomJpeg2000FramesShareTheCodingBudget) {
  // A JPEG 2000 DICOM frame of w × h 8-bit samples holding `codestream`, imported and decoded whole.
  int serial = 0;
  const auto decode_frame = [&](std::uint16_t w, std::uint16_t h, const Bytes& codestream) {
    testing::DicomFixture f;
    f.columns = w;
    f.rows = h;
    f.bits_allocated = f.bits_stored = 8;
    f.high_bit = 7;
    f.pixel_vr_ow = false;
    f.transfer_syntax = "1.2.840.10008.1.2.4.90";
    f.fragments = {codestream};
    const std::vector<std::filesystem::path> paths = {
        dir_.write("frame" + std::to_string(serial++) + ".dcm", f.bytes())};
    auto docs = import_dicom_series(paths);
    if (!docs) return std::expected<ij::core::SharedPlane, IoError>(std::unexpected(std::move(docs).error()));
    const auto series = std::dynamic_pointer_cast<const DicomSeries>(docs->front().stack->source());
    EXPECT_TRUE(series);
    return decode_dicom_frame(*series, 0, {0, 0, w, h});
  };
  constexpr const char* refused =
      "DICOM: DICOM JPEG2000 coding parameters exceed the 256 MiB decode budget (tiles, precincts, code "
      "blocks "
      "or packets)";
  struct Case {
    const char* name;
    Coding coding;
  };
  for (const Case& c :
       {Case{"1x1 precincts", {.precinct = 0}},
        Case{"4x4 code blocks", {.width = 8192, .height = 8192, .xcb = 2, .ycb = 2}},
        Case{"65,536 one-pixel tiles", {.width = 256, .height = 256, .tile_width = 1, .tile_height = 1}}}) {
    SCOPED_TRACE(c.name);
    const Bytes codestream = j2k(c.coding);
    std::optional<std::expected<ij::core::SharedPlane, IoError>> decoded;
    const auto cost = measure_cost([&] {
      decoded = decode_frame(static_cast<std::uint16_t>(c.coding.width),
                             static_cast<std::uint16_t>(c.coding.height), codestream);
    });
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->error().text(), refused);
    EXPECT_LT(cost.cpu_seconds, max_seconds);
    EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
  }
  // The second tile's own COD lies behind more than a MiB of the first tile's data, past the window the
  // header checks read: the budget reads every tile-part header of the frame.
  {
    const Bytes codestream = j2k({.width = 2048, .height = 1024, .tile_width = 1024, .tile_height = 1024}, {},
                                 Coding{.precinct = 0}, 1, std::size_t{1} << 20);
    std::optional<std::expected<ij::core::SharedPlane, IoError>> decoded;
    const auto cost = measure_cost([&] { decoded = decode_frame(2048, 1024, codestream); });
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->error().text(), refused);
    EXPECT_LT(cost.cpu_seconds, max_seconds);
    EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
  }
  // A frame of 16384 × 16384 in a few hundred bytes: the standalone reader refuses the codestream before
  // decoding (OpenJPEG would hold a gigabyte of samples), and a DICOM frame of it meets the same refusal.
  {
    const Bytes codestream = j2k({.width = 16384, .height = 16384}, {}, {}, 0, 400);
    ASSERT_LT(codestream.size(), 600u);
    const auto standalone = decode_jpeg2000(testing::as_bytes(codestream));
    ASSERT_FALSE(standalone);
    EXPECT_EQ(standalone.error().text(), "JPEG2000: Unsupported components or decoded plane exceeds 256 MiB");
    std::optional<std::expected<ij::core::SharedPlane, IoError>> decoded;
    const auto cost = measure_cost([&] { decoded = decode_frame(16384, 16384, codestream); });
    ASSERT_FALSE(*decoded);
    EXPECT_EQ(decoded->error().text(),
              "DICOM: DICOM compressed frame decode failed: " + standalone.error().text());
    EXPECT_LT(cost.cpu_seconds, max_seconds);
    EXPECT_LT(cost.peak_growth_mib, max_growth_mib);
  }
  // The same preflight passes a real frame, tiled 16 × 16, which then decodes exactly.
  constexpr std::uint16_t w = 40, h = 30;
  std::vector<std::int32_t> values(w * h);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>((i * 37) % 256);
  auto plane = decode_frame(w, h, testing::encode_j2k(w, h, {{values, 8}}, false, OPJ_CLRSPC_GRAY, 16));
  ASSERT_TRUE(plane) << plane.error().text();
  const auto px = (*plane)->get_if<std::uint8_t>()->samples();
  ASSERT_EQ(px.size(), values.size());
  for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i], values[i]) << i;
}

TEST_F(HostileFiles, Jpeg2000LargeImageDecodesOnOpenJpegThreads) {
  // A tiled RGB image large enough for the thread pool decodes exactly.
  constexpr std::uint32_t w = 1100, h = 1000;
  std::vector<std::int32_t> r(w * h), g(w * h), b(w * h);
  for (std::size_t i = 0; i < r.size(); ++i) {
    r[i] = static_cast<std::int32_t>(i % 251);
    g[i] = static_cast<std::int32_t>((i / w) % 256);
    b[i] = static_cast<std::int32_t>((i * 7) % 256);
  }
  const Bytes file = testing::encode_j2k(w, h, {{r, 8}, {g, 8}, {b, 8}}, true, OPJ_CLRSPC_SRGB, 256);
  auto plane = decode_jpeg2000(testing::as_bytes(file));
  ASSERT_TRUE(plane) << plane.error().text();
  const auto px = plane->get_if<ij::core::Rgb8>()->samples();
  for (std::size_t i = 0; i < px.size(); ++i)
    ASSERT_EQ(px[i], (ij::core::Rgb8{std::uint8_t(r[i]), std::uint8_t(g[i]), std::uint8_t(b[i])})) << i;
}

}  // namespace
}  // namespace ij::io
