/*
 * Tests JPEG 2000 reading in three stages: the SIZ segment with its tile grid, the header checks
 * made before a decode, and full decodes compared sample by sample. Most header cases are built by
 * hand from SOC and SIZ alone, bare or wrapped in JP2 boxes, so refusals are reached without any
 * coded image data. Full decodes take their input from encode_j2k. Many cases change one thing in
 * a valid 64 × 32 grey header, and the expected error text then tells which check stopped it, so
 * both the wording and the order of the checks are pinned here.
 */
#include "ij-io/jpeg2000/codec.hpp"

#include <gtest/gtest.h>

#include "ij-io/format/image.hpp"
#include "ij-io/tests/codec_fixtures.hpp"

namespace ij::io {
namespace {

using ij::core::PixelType;
using testing::Bytes;

// The default is unsigned 8-bit at full resolution. As an example, 0x8B has bit 7 set and 11 in
// the low bits: signed, 12-bit.
struct Comp {
  std::uint8_t ssiz = 7;  // bit 7 signed, bits 0-6 precision − 1
  // Sampling steps in x and y: 1 keeps a sample at every grid point, 2 halves the component's size
  // on that axis, and 0 is invalid.
  std::uint8_t xr = 1, yr = 1;
};

struct Siz {
  // xsiz and ysiz are the far edges on the reference grid, not the size: the width is xsiz − xo.
  // By default one tile covers the whole image, so a test that shrinks the tile or grows the image
  // changes the tile count too. Designated initialisers have to keep this order.
  std::uint32_t xsiz = 64, ysiz = 32, xo = 0, yo = 0, xt = 64, yt = 32, xto = 0, yto = 0;
  std::vector<Comp> comps = {Comp{}};
};

// SOC and a SIZ marker segment (ISO 15444-1 A.5.1).
Bytes codestream(const Siz& s) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51};
  // The segment length counts itself but not the marker: 41 for one component, 47 for three. The
  // component records therefore start at byte 4 + 38 = 42, which the truncation tests rely on.
  testing::put_be16(b, static_cast<std::uint32_t>(38 + 3 * s.comps.size()));
  testing::put_be16(b, 0);  // Rsiz
  for (std::uint32_t v : {s.xsiz, s.ysiz, s.xo, s.yo, s.xt, s.yt, s.xto, s.yto}) testing::put_be32(b, v);
  testing::put_be16(b, static_cast<std::uint32_t>(s.comps.size()));
  for (const Comp& c : s.comps) testing::append(b, {c.ssiz, c.xr, c.yr});
  return b;
}

// The length field includes its own 8-byte header, so 14 bytes of content give a box of 22.
Bytes box(std::string_view type, const Bytes& content) {
  Bytes b;
  testing::put_be32(b, static_cast<std::uint32_t>(8 + content.size()));
  testing::append_text(b, type);
  testing::append(b, content);
  return b;
}

const Bytes signature = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

// Puts the signature in front, so an empty list gives a file that ends right after it.
Bytes jp2(std::initializer_list<Bytes> boxes) {
  Bytes b = signature;
  for (const Bytes& x : boxes) testing::append(b, x);
  return b;
}

// One text serves two refusals, a component count other than 1 or 3 and a plane over the size
// limit, so the case itself has to make clear which one is meant.
constexpr const char* too_large = "JPEG2000: Unsupported components or decoded plane exceeds 256 MiB";
constexpr const char* bad_grid =
    "JPEG2000: Invalid tile grid, coordinates exceed signed 32-bit limits, or more than 65536 tiles";
// Shared by two checks as well: the precision and the sampling steps.
constexpr const char* bad_components = "JPEG2000: JPEG2000 requires 1–16-bit components and valid sampling";

// The segment as stored, with the tile grid worked out: 100 × 50 from (10, 5) on a grid of 110 × 55, tiles
// of 32 × 32 from (0, 0): ⌈110 / 32⌉ = 4 columns, ⌈55 / 32⌉ = 2 rows.
TEST(Jpeg2000Siz, ReadsTheFieldsAndTheTileGrid) {
  const Bytes bytes = codestream(Siz{.xsiz = 110,
                                     .ysiz = 55,
                                     .xo = 10,
                                     .yo = 5,
                                     .xt = 32,
                                     .yt = 32,
                                     .comps = {Comp{0x8B, 2, 3}, Comp{7}, Comp{7}}});
  const auto siz = read_jpeg2000_siz(std::as_bytes(std::span(bytes)));
  ASSERT_TRUE(siz.has_value());
  // 38 + 3 × 3 = 47, and the two 2-byte markers in front put the segment's end at 51.
  EXPECT_EQ(siz->lsiz, 47u);
  EXPECT_EQ(siz->end_offset(), 51u);
  EXPECT_EQ(siz->csiz, 3u);
  ASSERT_TRUE(siz->has_all_components());
  // 0x8B holds 11 in its low bits, so the precision is 12.
  EXPECT_EQ(siz->components[0].precision(), 12u);
  EXPECT_TRUE(siz->components[0].is_signed());
  EXPECT_EQ(siz->components[0].dx, 2u);
  EXPECT_EQ(siz->components[0].dy, 3u);
  EXPECT_FALSE(siz->components[1].is_signed());
  ASSERT_TRUE(siz->has_valid_origin());
  EXPECT_EQ(siz->width(), 100u);
  EXPECT_EQ(siz->height(), 50u);
  EXPECT_EQ(siz->tile_columns(), 4u);
  EXPECT_EQ(siz->tile_rows(), 2u);
  EXPECT_EQ(siz->tile_count(), 8u);
  EXPECT_TRUE(siz->has_valid_tile_grid());

  // A header cut inside the component records keeps those it holds.
  Bytes cut = bytes;
  // 42 bytes of fixed fields, one whole record of 3 bytes and 2 bytes of the next. The partial
  // record is dropped, while the component count still says three.
  cut.resize(42 + 3 + 2);
  const auto partial = read_jpeg2000_siz(std::as_bytes(std::span(cut)));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->components.size(), 1u);
  EXPECT_FALSE(partial->has_all_components());
  // One byte short of the fixed fields, so there is nothing usable to return and the result is an
  // error, not a partial segment.
  cut.resize(41);
  EXPECT_EQ(read_jpeg2000_siz(std::as_bytes(std::span(cut))).error(), Jpeg2000SizAbsence::Truncated);
  const Bytes jp2_start = signature;
  // A JP2 file does not start with a codestream, which counts as a missing SIZ and not as a
  // truncated one.
  EXPECT_EQ(read_jpeg2000_siz(std::as_bytes(std::span(jp2_start))).error(), Jpeg2000SizAbsence::Missing);
}

TEST(Jpeg2000Siz, TileGridsOpenJpegIsNotGiven) {
  struct Case {
    const char* name;
    Siz siz;
    // Empty when no count can be worked out: a tile width of zero, or a first tile that starts
    // beyond the image origin. A count that is merely too high is still returned, and `valid`
    // alone refuses it. The last case has a single tile and fails because 2^31 is one more than a
    // signed 32-bit integer holds.
    std::optional<std::uint64_t> tiles;
    bool valid;
  };
  const Case cases[] = {
      {"zero tile width", Siz{.xt = 0}, std::nullopt, false},
      {"first tile past the image origin", Siz{.xo = 4, .xto = 5}, std::nullopt, false},
      {"65,536 tiles", Siz{.xsiz = 256, .ysiz = 256, .xt = 1, .yt = 1}, 65'536u, true},
      {"65,537 tiles", Siz{.xsiz = 65'537, .ysiz = 1, .xt = 1, .yt = 1}, 65'537u, false},
      {"a coordinate of 2^31", Siz{.xsiz = 1u << 31, .xt = 1u << 31}, 1u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = codestream(c.siz);
    const auto siz = read_jpeg2000_siz(std::as_bytes(std::span(bytes)));
    ASSERT_TRUE(siz.has_value());
    EXPECT_EQ(siz->tile_count(), c.tiles);
    EXPECT_EQ(siz->has_valid_tile_grid(), c.valid);
  }
}

TEST(Jpeg2000Header, CodestreamChecksInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Set when the header is accepted; when empty, `error` holds the whole expected text.
    std::optional<Jpeg2000Header> ok;
    std::string error;
  };
  // Applies one edit to the default header, so a case states just what differs from a valid one.
  const auto with = [](auto edit) {
    Siz s;
    edit(s);
    return codestream(s);
  };
  Bytes short_siz = codestream(Siz{});
  // The fixed fields take 42 bytes, so this cut falls inside the last of them.
  short_siz.resize(41);
  Bytes short_comps = with([](Siz& s) { s.comps = {Comp{}, Comp{}, Comp{}}; });
  // Drops the last byte of the third record while the count still promises three.
  short_comps.resize(42 + 3 * 3 - 1);
  // The expected texts fix which check answers. An origin equal to the far edge is not past it, so
  // it gets as far as the zero-width refusal. A width of 16 at 0x80000000 needs one tile and fails
  // on the coordinate limit alone. 8192 × 8192 passes and one more row does not, which fits a
  // count of four bytes a pixel even for 8-bit grey: 8192 × 8192 × 4 is exactly 256 MiB.
  const Case cases[] = {
      {"8-bit grey", codestream(Siz{}), Jpeg2000Header{64, 32, PixelType::U8}, ""},
      {"1-bit grey", with([](Siz& s) { s.comps = {Comp{0}}; }), Jpeg2000Header{64, 32, PixelType::U8}, ""},
      {"12-bit grey", with([](Siz& s) { s.comps = {Comp{11}}; }), Jpeg2000Header{64, 32, PixelType::U16}, ""},
      {"signed 16-bit", with([](Siz& s) { s.comps = {Comp{0x8F}}; }), Jpeg2000Header{64, 32, PixelType::F32},
       ""},
      {"RGB", with([](Siz& s) {
         s.comps = {Comp{}, Comp{}, Comp{}};
       }),
       Jpeg2000Header{64, 32, PixelType::Rgb}, ""},
      {"origin inside", with([](Siz& s) { s.xo = s.xto = 10, s.yo = s.yto = 2; }),
       Jpeg2000Header{54, 30, PixelType::U8}, ""},
      {"8192² is the largest plane", with([](Siz& s) { s.xsiz = s.ysiz = s.xt = s.yt = 8192; }),
       Jpeg2000Header{8192, 8192, PixelType::U8}, ""},
      // 65,536 tiles pass the tile-grid check; the coding parameters OpenJPEG keeps for each (about 10 KiB)
      // are then past the decode budget.
      {"65,536 tiles", with([](Siz& s) { s.xsiz = s.ysiz = 256, s.xt = s.yt = 1; }), std::nullopt,
       "JPEG2000: Coding parameters exceed the 256 MiB decode budget (tiles, precincts, code blocks or "
       "packets)"},
      {"16,384 tiles", with([](Siz& s) { s.xsiz = s.ysiz = 128, s.xt = s.yt = 1; }),
       Jpeg2000Header{128, 128, PixelType::U8}, ""},
      {"no SIZ", {0xFF, 0x4F, 0xFF, 0x52, 0, 0}, std::nullopt, "JPEG2000: Missing codestream SIZ header"},
      {"short SIZ", short_siz, std::nullopt, "JPEG2000: Truncated SIZ header"},
      {"origin past the end", with([](Siz& s) { s.xo = 65; }), std::nullopt,
       "JPEG2000: Invalid image origin"},
      {"two components", with([](Siz& s) {
         s.comps = {Comp{}, Comp{}};
       }),
       std::nullopt, too_large},
      {"four components", with([](Siz& s) {
         s.comps = {Comp{}, Comp{}, Comp{}, Comp{}};
       }),
       std::nullopt, too_large},
      {"one row over 256 MiB", with([](Siz& s) { s.xsiz = s.xt = 8192, s.ysiz = s.yt = 8193; }), std::nullopt,
       too_large},
      {"zero width", with([](Siz& s) { s.xo = s.xsiz; }), std::nullopt,
       "Invalid or overflowing volume dimensions"},
      {"1×1 tiles on 512²", with([](Siz& s) { s.xsiz = s.ysiz = 512, s.xt = s.yt = 1; }), std::nullopt,
       bad_grid},
      {"zero tile width", with([](Siz& s) { s.xt = 0; }), std::nullopt, bad_grid},
      {"tile origin right of image origin", with([](Siz& s) { s.xto = 1; }), std::nullopt, bad_grid},
      {"coordinates past 2^31",
       with([](Siz& s) { s.xsiz = 0x80000010u, s.xo = s.xto = 0x80000000u, s.xt = 16; }), std::nullopt,
       bad_grid},
      {"component specs cut short", short_comps, std::nullopt,
       "JPEG2000: Truncated component specifications"},
      {"17-bit component", with([](Siz& s) { s.comps = {Comp{16}}; }), std::nullopt, bad_components},
      {"zero sampling", with([](Siz& s) {
         s.comps = {Comp{7, 0, 1}};
       }),
       std::nullopt, bad_components},
      {"9-bit colour", with([](Siz& s) {
         s.comps = {Comp{}, Comp{8}, Comp{}};
       }),
       std::nullopt, "JPEG2000: Only unsigned RGB8 color components are representable without loss"},
      {"signed colour", with([](Siz& s) {
         s.comps = {Comp{0x87}, Comp{}, Comp{}};
       }),
       std::nullopt, "JPEG2000: Only unsigned RGB8 color components are representable without loss"},
  };
  for (const Case& c : cases) {
    auto r = read_jpeg2000_header(testing::as_bytes(c.bytes));
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, *c.ok) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    // The zero-width refusal is a plain message without the format's label, so the expected kind
    // follows from how the text begins.
    EXPECT_EQ(r.error().kind(),
              c.error.starts_with("JPEG2000") ? IoError::Kind::Context : IoError::Kind::Message)
        << c.name;
  }
}

TEST(Jpeg2000Header, Jp2Boxes) {
  const Bytes cs = codestream(Siz{});
  // Its content is all zeros, yet the cases expect 64 × 32: the size comes from the codestream and
  // not from this box.
  const Bytes ihdr = box("ihdr", Bytes(14, 0));
  Bytes open_ended;  // a jp2c box of length 0 runs to the end of the file
  testing::put_be32(open_ended, 0);
  testing::append_text(open_ended, "jp2c");
  testing::append(open_ended, cs);
  Bytes extended;  // LBox = 1 with a 64-bit length
  testing::put_be32(extended, 1);
  testing::append_text(extended, "jp2c");
  testing::put_be32(extended, 0);
  // The 64-bit length is written as two halves, the high one zero. It counts the 16-byte extended
  // header: 16 + 45 = 61 for this codestream.
  testing::put_be32(extended, static_cast<std::uint32_t>(16 + cs.size()));
  testing::append(extended, cs);
  Bytes short_length;
  // A box cannot be shorter than its own 8-byte header, so 7 has to be refused, not used as a step
  // to the next box.
  testing::put_be32(short_length, 7);
  testing::append_text(short_length, "free");
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // empty: reads the codestream's header
  };
  const Case cases[] = {
      {"header then codestream", jp2({box("ftyp", Bytes(12, 0)), box("jp2h", ihdr), box("jp2c", cs)}), ""},
      {"open-ended codestream box", jp2({box("jp2h", ihdr), open_ended}), ""},
      {"extended length", jp2({extended}), ""},
      {"palette",
       jp2({box("jp2h",
                [&] {
                  Bytes b = ihdr;
                  testing::append(b, box("pclr", Bytes(3, 0)));
                  return b;
                }()),
            box("jp2c", cs)}),
       "JPEG2000: JP2 palette/component remapping is unsupported"},
      {"component mapping", jp2({box("jp2h", box("cmap", Bytes(4, 0))), box("jp2c", cs)}),
       "JPEG2000: JP2 palette/component remapping is unsupported"},
      {"channel definitions", jp2({box("jp2h", box("cdef", Bytes(2, 0))), box("jp2c", cs)}),
       "JPEG2000: JP2 palette/component remapping is unsupported"},
      {"no codestream box", jp2({box("jp2h", ihdr)}), "JPEG2000: Missing JP2 codestream box"},
      {"length below the header", jp2({short_length}), "JPEG2000: Invalid JP2 box length"},
      {"box past the end",
       [&] {
         // Taking one byte away leaves the box's stated length one past the end of the file.
         Bytes b = jp2({box("jp2c", cs)});
         b.pop_back();
         return b;
       }(),
       "JPEG2000: Invalid JP2 box length"},
      {"sub-box past its parent",
       jp2({box("jp2h", Bytes{0, 0, 0, 0x40, 'c', 'o', 'l', 'r'}), box("jp2c", cs)}),
       "JPEG2000: Invalid JP2 box length"},
      {"trailing bytes",
       [&] {
         Bytes b = jp2({box("jp2h", ihdr)});
         // Three bytes are too few for a box header, so this counts as a truncated box and not as
         // a missing codestream.
         testing::append(b, {0, 0, 0});
         return b;
       }(),
       "JPEG2000: Truncated JP2 box"},
      {"cut extended header",
       [] {
         Bytes b = jp2({});
         // A length of 1 promises eight more length bytes, but one follows.
         testing::append(b, {0, 0, 0, 1, 'j', 'p', '2', 'c', 0});
         return b;
       }(),
       "JPEG2000: Truncated extended JP2 box"},
      {"bad signature",
       [] {
         Bytes b = signature;
         // Damages the signature and leaves its length as it was.
         b[4] = 'k';
         return b;
       }(),
       "JPEG2000: Invalid JP2 signature"},
      {"neither", {0x00, 0x01}, "JPEG2000: Invalid JP2 signature"},
  };
  for (const Case& c : cases) {
    auto r = read_jpeg2000_header(testing::as_bytes(c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, (Jpeg2000Header{64, 32, PixelType::U8})) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), IoError::Kind::Context) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  // With the extended header the content starts at 16 instead of 8, and the end is the 64-bit
  // length.
  auto b = read_jp2_box(testing::as_bytes(extended), 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->content_start, 16u);
  EXPECT_EQ(b->box_end, extended.size());
  EXPECT_EQ(std::string_view(b->type.data(), 4), "jp2c");
}

// Not a rising ramp: the multiplier scatters the values over lo to hi inclusive, in the same way
// on every run. For 0 to 255 the sequence starts 0, 177, 98. Neighbouring samples differ widely,
// so shifted or swapped pixels are unlikely to go unnoticed.
std::vector<std::int32_t> ramp(std::size_t n, std::int32_t lo, std::int32_t hi) {
  std::vector<std::int32_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = lo + static_cast<std::int32_t>((i * 2654435761u) % static_cast<std::uint32_t>(hi - lo + 1));
  return v;
}

// Runs each pixel layout both as a bare codestream and inside JP2 boxes, and expects the samples
// back unchanged.
TEST(Jpeg2000, LosslessRoundTrips) {
  constexpr std::uint32_t w = 45, h = 31;
  const auto u8 = ramp(w * h, 0, 255), u16 = ramp(w * h, 0, 65535), s16 = ramp(w * h, -32768, 32767);
  const auto r = ramp(w * h, 0, 255), g = ramp(w * h, 3, 200), b = ramp(w * h, 17, 255);
  for (bool as_jp2 : {false, true}) {
    SCOPED_TRACE(as_jp2 ? "JP2" : "codestream");
    auto p8 = decode_jpeg2000(testing::as_bytes(testing::encode_j2k(w, h, {{u8, 8}}, as_jp2)));
    ASSERT_TRUE(p8) << p8.error().text();
    // The type is asserted first because get_if for another element type would give nothing to
    // read from.
    ASSERT_EQ(p8->pixel_type(), PixelType::U8);
    EXPECT_TRUE(std::equal(u8.begin(), u8.end(), p8->get_if<std::uint8_t>()->samples().begin()));

    auto p16 = decode_jpeg2000(testing::as_bytes(testing::encode_j2k(w, h, {{u16, 16}}, as_jp2)));
    ASSERT_TRUE(p16) << p16.error().text();
    ASSERT_EQ(p16->pixel_type(), PixelType::U16);
    EXPECT_TRUE(std::equal(u16.begin(), u16.end(), p16->get_if<std::uint16_t>()->samples().begin()));

    auto ps = decode_jpeg2000(testing::as_bytes(testing::encode_j2k(w, h, {{s16, 16, true}}, as_jp2)));
    ASSERT_TRUE(ps) << ps.error().text();
    // Signed samples come back as float, which holds every 16-bit integer exactly, so plain
    // equality is right.
    ASSERT_EQ(ps->pixel_type(), PixelType::F32);
    const auto floats = ps->get_if<float>()->samples();
    for (std::size_t i = 0; i < s16.size(); ++i) ASSERT_EQ(floats[i], static_cast<float>(s16[i])) << i;

    // The last argument asks for 16 × 16 tiles. At 45 × 31 that makes 3 × 2 tiles, cut at the
    // right and bottom edges.
    auto rgb = decode_jpeg2000(
        testing::as_bytes(testing::encode_j2k(w, h, {{r, 8}, {g, 8}, {b, 8}}, as_jp2, OPJ_CLRSPC_SRGB, 16)));
    ASSERT_TRUE(rgb) << rgb.error().text();
    ASSERT_EQ(rgb->pixel_type(), PixelType::Rgb);
    const auto px = rgb->get_if<ij::core::Rgb8>()->samples();
    for (std::size_t i = 0; i < px.size(); ++i)
      ASSERT_EQ(px[i], (ij::core::Rgb8{std::uint8_t(r[i]), std::uint8_t(g[i]), std::uint8_t(b[i])})) << i;
  }
}

TEST(Jpeg2000, DecodedLayoutRefusals) {
  constexpr std::uint32_t w = 16, h = 16;
  // A step of 2 on both axes leaves 8 × 8 = 64 samples, a quarter of the full component.
  const auto full = ramp(w * h, 0, 255), half = ramp(w * h / 4, 0, 255);
  // Sub-sampled chroma passes the header check (valid sampling) and is refused once decoded.
  auto sub = decode_jpeg2000(testing::as_bytes(
      testing::encode_j2k(w, h, {{full, 8}, {half, 8, false, 2, 2}, {half, 8, false, 2, 2}}, false)));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text(), "JPEG2000: Subsampled or inconsistent JPEG2000 components are unsupported");
  // A colour space other than sRGB or unspecified.
  auto ycc = decode_jpeg2000(
      testing::as_bytes(testing::encode_j2k(w, h, {{full, 8}, {full, 8}, {full, 8}}, true, OPJ_CLRSPC_SYCC)));
  ASSERT_FALSE(ycc);
  // The components are unsigned, 8-bit and of full size, so the colour space is the one thing left
  // to refuse.
  EXPECT_EQ(ycc.error().text(), "JPEG2000: Only unsigned RGB8 color JPEG2000 is representable without loss");
}

TEST(Jpeg2000, DamagedInputFailsWithTheDecodersText) {
  const auto samples = ramp(64 * 64, 0, 255);
  const Bytes good = testing::encode_j2k(64, 64, {{samples, 8}}, false);
  Bytes damaged = good;
  // Keep the main header (the checks pass), then cut the stream right after the first tile-part header.
  damaged.resize(codestream(Siz{}).size() + 40);
  auto r = decode_jpeg2000(testing::as_bytes(damaged));
  ASSERT_FALSE(r);
  // The detail is the decoder's own wording, so only the kind and the label are pinned.
  EXPECT_EQ(r.error().kind(), IoError::Kind::Context);
  EXPECT_EQ(r.error().label(), "JPEG2000");
}

TEST(Jpeg2000, FileReaderAndProbe) {
  ij::core::testing::TempDir dir;
  // 12-bit samples are held in 16-bit pixels, so both the probe and the decode report U16.
  const auto u16 = ramp(20 * 10, 0, 4095);
  const auto jp2_path = dir.write("a.jp2", testing::encode_j2k(20, 10, {{u16, 12}}, true));
  // The upper-case extension has to be recognised like the lower-case one.
  const auto j2k_path = dir.write("a.J2K", testing::encode_j2k(20, 10, {{u16, 12}}, false));
  for (const auto& p : {jp2_path, j2k_path}) {
    auto probe = probe_image_2d(p);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(*probe, (ImageProbe{20, 10, PixelType::U16}));
    auto plane = read_jpeg2000_file(p);
    ASSERT_TRUE(plane) << plane.error().text();
    // (19, 9) is the last pixel of a 20 × 10 image, so a decode with the wrong row length would
    // not match here.
    EXPECT_EQ(plane->get_if<std::uint16_t>()->at(19, 9), u16.back());
  }

  // One byte over 2^29. A sparse file gives the size without writing that much data.
  const auto big = dir.write_sparse("big.jp2", signature, 536'870'913);
  auto read = read_jpeg2000_file(big);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "JPEG2000: Encoded input exceeds the 536870912-byte import limit");
  const auto huge = dir.write_sparse("huge.jp2", signature, 600'000'000);
  auto probe = probe_image_2d(huge);
  ASSERT_FALSE(probe);
  // The probe refuses the same size as the reader but words it differently, so the two texts are
  // pinned separately.
  EXPECT_EQ(probe.error().text(), "JPEG2000: Encoded input exceeds 512 MiB");

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // The codestream comes after 1024 filler boxes and is well formed, so the box limit is the
  // reason it is not found.
  Bytes many = signature;
  for (int i = 0; i < 1024; ++i) testing::append(many, box("free", {}));
  testing::append(many, box("jp2c", codestream(Siz{})));
  // read_jpeg2000_header refuses a palette box, but the probe accepts the file, so a successful
  // probe does not promise that the image can be decoded.
  Bytes pclr_ok = jp2({box("jp2h", box("pclr", Bytes(3, 0))), box("jp2c", codestream(Siz{}))});
  const Case cases[] = {
      {"bad signature", {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 1, 2, 3, 4}, "JPEG2000: Invalid JP2 signature"},
      {"box past the end", jp2({Bytes{0, 0, 0, 0x40, 'j', 'p', '2', 'h'}}),
       "JPEG2000: Invalid JP2 box length"},
      {"no codestream", jp2({box("jp2h", {})}), "JPEG2000: Missing codestream or JP2 exceeds 1024 boxes"},
      {"1,024 boxes before it", many, "JPEG2000: Missing codestream or JP2 exceeds 1024 boxes"},
      {"palette is not looked at", pclr_ok, nullptr},
  };
  for (const Case& c : cases) {
    // The cases reuse one file name, so each has to be probed before the next overwrites it.
    auto r = probe_image_2d(dir.write(std::string("case.jp2"), c.bytes));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ij::io

namespace ij::io {
namespace {

// Tile grids whose last column and row of tiles are cut by the image's edge: the header counts those
// partial tiles (by ceiling division from the tile origin), and the decode fills the edges exactly.
TEST(Jpeg2000, PartialEdgeTiles) {
  // The tile count includes partial edge tiles, counted from the grid origin. A grid of exactly 65,536
  // tiles passes the grid check and is then refused by the decode budget (OpenJPEG keeps about 10 KiB of
  // coding parameters per tile), so the text tells which check stopped it.
  constexpr const char* over_budget =
      "JPEG2000: Coding parameters exceed the 256 MiB decode budget (tiles, precincts, code blocks or "
      "packets)";
  struct Case {
    const char* name;
    Siz siz;
    // Null when the header is accepted.
    const char* error;
  };
  // Columns and rows are rounded up. 511 / 2 gives 256 columns, times 256 rows is 65,536; 513 / 2
  // gives 257 columns and 65,792 tiles. Moving both origins to 1 leaves 512 / 2 = 256 columns
  // again, while moving the image origin alone still counts from 0 and gives 257. The last case is
  // 128 × 129 = 16,512.
  const Case cases[] = {
      {"65,536 tiles, the last column half wide", {.xsiz = 511, .ysiz = 512, .xt = 2, .yt = 2}, over_budget},
      {"65,792 tiles with a partial column", {.xsiz = 513, .ysiz = 512, .xt = 2, .yt = 2}, bad_grid},
      {"the grid counted from its origin",
       {.xsiz = 513, .ysiz = 512, .xo = 1, .xt = 2, .yt = 2, .xto = 1},
       over_budget},
      {"an image origin inside the first tile",
       {.xsiz = 513, .ysiz = 512, .xo = 1, .xt = 2, .yt = 2},
       bad_grid},
      {"16,512 tiles, the last row half high", {.xsiz = 256, .ysiz = 257, .xt = 2, .yt = 2}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = read_jpeg2000_header(testing::as_bytes(codestream(c.siz)));
    if (!c.error) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // Tiles cut by the edge do not round the size up: it stays the far edge minus the origin.
      EXPECT_EQ(*r, (Jpeg2000Header{c.siz.xsiz - c.siz.xo, c.siz.ysiz - c.siz.yo, PixelType::U8})) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }

  // 45 × 31 in 8 × 8 tiles: the last tile column is 5 wide, the last row 7 high.
  constexpr std::uint32_t w = 45, h = 31;
  // The tiles form 6 columns and 4 rows, 24 in all, with partial ones along two edges.
  const auto u8 = ramp(w * h, 0, 255), u16 = ramp(w * h, 0, 65535);
  for (bool as_jp2 : {false, true}) {
    SCOPED_TRACE(as_jp2 ? "JP2" : "codestream");
    auto p8 = decode_jpeg2000(
        testing::as_bytes(testing::encode_j2k(w, h, {{u8, 8}}, as_jp2, OPJ_CLRSPC_UNSPECIFIED, 8)));
    ASSERT_TRUE(p8) << p8.error().text();
    ASSERT_EQ(p8->pixel_type(), PixelType::U8);
    // std::equal below takes its length from the source alone, so the size has to be right before
    // the samples are compared.
    ASSERT_EQ(p8->width(), w);
    ASSERT_EQ(p8->height(), h);
    EXPECT_TRUE(std::equal(u8.begin(), u8.end(), p8->get_if<std::uint8_t>()->samples().begin()));

    auto p16 = decode_jpeg2000(
        testing::as_bytes(testing::encode_j2k(w, h, {{u16, 16}}, as_jp2, OPJ_CLRSPC_UNSPECIFIED, 8)));
    ASSERT_TRUE(p16) << p16.error().text();
    ASSERT_EQ(p16->pixel_type(), PixelType::U16);
    const auto samples = p16->get_if<std::uint16_t>()->samples();
    EXPECT_TRUE(std::equal(u16.begin(), u16.end(), samples.begin()));
    // The corner pixel lies in the one tile that is partial both ways.
    EXPECT_EQ(samples[w * h - 1], u16.back());
  }
}

}  // namespace
}  // namespace ij::io
