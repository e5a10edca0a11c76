// The DICOM file layer on files built here byte by byte: the header scan, the accessors, the frame table,
// the file reader's refusals in order, the codestream preflight and RLE decoding.
#include "ij-io/dicom/file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ij-core/tests/comma_locale.hpp"
#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/series.hpp"

namespace ij::io {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, since every number in these files is little endian; bits above the sixteenth are
// dropped. The group 0x7FE0 is written as E0 7F.
void put16(Bytes& b, unsigned v) { b.push_back(v & 0xFF), b.push_back((v >> 8) & 0xFF); }
// The low half goes first: 2000 (0x000007D0) becomes D0 07 00 00.
void put32(Bytes& b, std::uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }
// The two value bytes of a US element, ready to hand to element() or Fixture::set().
Bytes u16(unsigned v) {
  Bytes b;
  put16(b, v);
  return b;
}
// DICOM values have an even length, so an odd text gets one pad byte: a space for most text, a NUL
// for UIDs, which callers ask for through `pad`. "MONOCHROME2" has 11 characters and is stored as
// 12.
Bytes text(std::string s, char pad = ' ') {
  if (s.size() % 2) s += pad;
  return Bytes(s.begin(), s.end());
}

// The value representations whose explicit header carries two reserved bytes and a 32-bit length,
// 12 bytes in all; the others have a 16-bit length right after the VR, 8 bytes in all. An unknown
// VR such as "XX" therefore gets the short form.
bool long_vr(const std::string& vr) {
  for (const char* v : {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"})
    if (vr == v) return true;
  return false;
}

/// One explicit VR little-endian element.
Bytes element(unsigned group, unsigned el, const std::string& vr, const Bytes& value,
              std::optional<std::uint32_t> length = std::nullopt) {
  Bytes b;
  put16(b, group), put16(b, el);
  b.push_back(vr[0]), b.push_back(vr[1]);
  // `length` replaces only the number in the header; the value bytes are written as given. This is
  // how tests declare an undefined length (0xFFFFFFFF), or a length that disagrees with what
  // follows.
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(value.size()));
  // In the short form put16 keeps the low 16 bits of the length, so a value of 65,536 bytes or
  // more needs one of the long VRs.
  if (long_vr(vr))
    put16(b, 0), put32(b, n);
  else
    put16(b, n);
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

// A sequence item: the tag (FFFE,E000) and a 32-bit length with no VR between them, 8 bytes before
// the content. The same shape serves the items of SQ elements, the offset table and the fragments
// of encapsulated pixels.
Bytes item(const Bytes& content, bool undefined = false) {
  Bytes b;
  put16(b, 0xFFFE), put16(b, 0xE000),
      put32(b, undefined ? 0xFFFFFFFF : static_cast<std::uint32_t>(content.size()));
  b.insert(b.end(), content.begin(), content.end());
  // Content of undefined length has to be closed by an item delimiter (FFFE,E00D) of length zero;
  // with a defined length there is none.
  if (undefined) put16(b, 0xFFFE), put16(b, 0xE00D), put32(b, 0);
  return b;
}
// The tag (FFFE,E0DD) with length zero, 8 bytes. It ends a sequence of undefined length and also
// encapsulated PixelData.
Bytes sequence_delimiter() {
  Bytes b;
  put16(b, 0xFFFE), put16(b, 0xE0DD), put32(b, 0);
  return b;
}

/// A file: preamble, meta group with the transfer syntax, then elements sorted by tag, then the pixel part.
struct Fixture {
  // Explicit VR little endian, the encoding that element() writes. A test that changes this
  // changes only the declared syntax; the elements stay encoded as they are.
  std::string syntax = "1.2.840.10008.1.2.1";
  // Keyed by group << 16 | element, so walking the map gives ascending tag order however the
  // setters were called. Each value is a complete element, header included.
  std::map<std::uint32_t, Bytes> elements;
  Bytes pixels;      ///< PixelData element and anything after it
  Bytes meta_extra;  ///< meta group elements after the transfer syntax

  // The default is a file that the reader accepts: one 5 × 5 frame of unsigned 8-bit MONOCHROME2
  // samples. Tests start from it and change one thing, so that a refusal can be put down to that
  // change.
  Fixture() {
    set(0x0028, 0x0002, "US", u16(1));
    set(0x0028, 0x0004, "CS", text("MONOCHROME2"));
    set(0x0028, 0x0010, "US", u16(5));
    set(0x0028, 0x0011, "US", u16(5));
    set(0x0028, 0x0100, "US", u16(8));
    set(0x0028, 0x0101, "US", u16(8));
    set(0x0028, 0x0102, "US", u16(7));
    set(0x0028, 0x0103, "US", u16(0));
    // 5 × 5 × 1 byte is 25, stored as 26 to keep the length even. Tests that count back from the
    // end of the file rely on these 26 bytes.
    native(Bytes(26, 7));
  }
  // Adds the element or replaces the one with the same tag. The setters return the fixture itself,
  // so calls can be chained on a temporary; the result must be copied before the full expression
  // ends, as the callers here do.
  Fixture& set(unsigned g, unsigned e, const std::string& vr, const Bytes& v) {
    elements[(g << 16) | e] = element(g, e, vr, v);
    return *this;
  }
  // Stores bytes as they are. The tag decides only the place in the file: `b` must bring its own
  // header, and may be something that is no element at all, such as a lone sequence delimiter.
  Fixture& raw(unsigned g, unsigned e, Bytes b) {
    elements[(g << 16) | e] = std::move(b);
    return *this;
  }
  // Erasing a tag that was not set does nothing.
  Fixture& erase(unsigned g, unsigned e) {
    elements.erase((g << 16) | e);
    return *this;
  }
  // Replaces the whole pixel part but leaves `syntax` alone, so a compressed syntax set before or
  // after this call gives a file whose syntax and pixels disagree.
  Fixture& native(const Bytes& data, std::optional<std::uint32_t> length = std::nullopt) {
    pixels = element(0x7FE0, 0x0010, "OB", data, length);
    return *this;
  }
  /// Encapsulated PixelData: offset table values, then fragments.
  Fixture& encapsulated(const std::vector<std::uint32_t>& offsets, const std::vector<Bytes>& fragments,
                        bool delimiter = true) {
    // RLE Lossless: a syntax that calls for encapsulated pixels. The fragments need no valid RLE
    // content in tests that look only at the frame table.
    syntax = "1.2.840.10008.1.2.5";
    // Encapsulated PixelData has an undefined length; its 12-byte header is followed directly by
    // items. Tests that patch single bytes count from here.
    pixels = element(0x7FE0, 0x0010, "OB", {}, 0xFFFFFFFF);
    Bytes table;
    for (auto o : offsets) put32(table, o);
    // The first item is the Basic Offset Table and is written even when there are no offsets, as 8
    // bytes of header with length zero. The first fragment then starts at byte 12 + 8 = 20 of
    // `pixels`.
    const Bytes bot = item(table);
    pixels.insert(pixels.end(), bot.begin(), bot.end());
    for (const auto& f : fragments) {
      const Bytes it = item(f);
      pixels.insert(pixels.end(), it.begin(), it.end());
    }
    // Without the delimiter the file ends right after the last fragment, which lets a test declare
    // a fragment longer than the bytes that are left.
    if (delimiter) {
      const Bytes d = sequence_delimiter();
      pixels.insert(pixels.end(), d.begin(), d.end());
    }
    return *this;
  }
  // Puts the file together in its fixed order. The meta group is explicit VR little endian
  // whatever `syntax` says, as Part 10 requires, and no group length element is written, so a
  // reader has to find the end of the group from the tags.
  [[nodiscard]] Bytes bytes() const {
    Bytes b(128, 0);
    for (char c : std::string("DICM")) b.push_back(static_cast<std::uint8_t>(c));
    // UIDs are padded with NUL, not with a space.
    const Bytes ts = element(0x0002, 0x0010, "UI", text(syntax, '\0'));
    b.insert(b.end(), ts.begin(), ts.end());
    b.insert(b.end(), meta_extra.begin(), meta_extra.end());
    for (const auto& [tag, e] : elements) b.insert(b.end(), e.begin(), e.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
  }
};

// Writes fixtures to files in a temporary directory and runs the reader on them: error_of() calls
// read(), which calls write() on the fixture's bytes. Tests that build raw bytes or need the path
// call write() themselves.
class DicomFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const Bytes& b) {
    // A new name for each call, so files written earlier in the same test keep their content while
    // later ones are made.
    const auto path = dir_.path() / ("f" + std::to_string(count_++) + ".dcm");
    // The string is built from the byte range, not from a C string, because the content holds NULs
    // from its first byte on.
    dir_.write(path.filename().string(), std::string(b.begin(), b.end()));
    return path;
  }
  // `budget` is the number of frames the reader may still hand out. The default is large enough
  // that it plays no part unless a test sets it.
  std::expected<std::vector<DicomFrameInfo>, IoError> read(const Fixture& f,
                                                           std::uint64_t budget = 1'000'000) {
    return read_dicom_file(write(f.bytes()), budget);
  }
  // Turns the result into one string, "ok" or the refusal's text, so that acceptance and each
  // refusal can be compared with the same EXPECT_EQ.
  std::string error_of(const Fixture& f, std::uint64_t budget = 1'000'000) {
    auto r = read(f, budget);
    return r ? std::string("ok") : r.error().text();
  }
  core::testing::TempDir dir_;
  int count_ = 0;
};

// Qt sets the C locale from the environment; a German one must not turn "0.5" into a malformed number.
TEST_F(DicomFile, ReadsDecimalsUnderACommaDecimalLocale) {
  const auto path = write(
      Fixture{}.set(0x0028, 0x0030, "DS", text("0.5\\0.25")).set(0x0018, 0x0050, "DS", text("1.5")).bytes());
  // The locale holds for the life of this object, so both readers below run under it.
  const ij::core::testing::CommaDecimalLocale comma;
  // Without a comma locale in force the test would pass while proving nothing, so it stops here
  // instead.
  ASSERT_TRUE(comma.active());
  auto frames = read_dicom_file(path, 1'000'000);
  ASSERT_TRUE(frames) << frames.error().text();
  EXPECT_EQ(frames->front().pixel_spacing(), (std::array<double, 2>{0.5, 0.25}));
  // The file has a slice thickness (0018,0050) and no spacing between slices (0018,0088); the
  // thickness is what comes back as the spacing.
  EXPECT_EQ(frames->front().slice_spacing(), 1.5);
  auto document = open_dicom_file(path);
  ASSERT_TRUE(document) << document.error().text();
  ASSERT_TRUE(document->calibration);
  // Pixel Spacing gives the distance between rows first and between columns second. "0.5\0.25"
  // therefore means a pixel height of 0.5 and a width of 0.25, the reverse of the usual x, y
  // order.
  EXPECT_EQ(document->calibration->pixel_width, 0.25);
  EXPECT_EQ(document->calibration->pixel_height, 0.5);
}

TEST_F(DicomFile, ReadsANativeFileWithoutTouchingItsPixels) {
  auto frames = read(Fixture{});
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 1u);
  const auto& info = *frames->front().file();
  EXPECT_EQ(frames->front().frame_index(), 0u);
  EXPECT_EQ(info.columns, 5u);
  // The frame size counts samples only, 5 × 5 = 25; the pad byte in the stored 26 does not belong
  // to the frame.
  EXPECT_EQ(info.frame_bytes, 25u);
  const auto* native = std::get_if<DicomNativePixels>(&info.pixel_data);
  ASSERT_NE(native, nullptr);
  // PixelData is the last element and its value the last 26 bytes, so the offset must point at the
  // value, past the 12-byte header, and count from the start of the file.
  EXPECT_EQ(native->offset, info.file.size().value() - 26);
  EXPECT_FALSE(native->big_endian);
}

TEST_F(DicomFile, HeaderScanRefusals) {
  // Wraps one small element in `depth` sequences of one item each, from the inside out. With depth
  // 1 the result is a sequence holding the element; the limit is tested with 64 and 65.
  const auto nested = [](int depth) {
    Bytes inner = element(0x0008, 0x0060, "CS", text("OT"));
    for (int i = 0; i < depth; ++i) inner = element(0x0008, 0x1115, "SQ", item(inner));
    return inner;
  };
  // Built by hand because Fixture::bytes() writes the transfer syntax first. Here the only thing
  // after "DICM" is a meta element of undefined length.
  Bytes undefined_meta(128, 0);
  for (char c : std::string("DICM")) undefined_meta.push_back(static_cast<std::uint8_t>(c));
  // An undefined length has no meaning for a plain OB value in the meta group: there would be no
  // way to tell where the next element starts.
  const Bytes bad_meta = element(0x0002, 0x0001, "OB", {}, 0xFFFFFFFF);
  undefined_meta.insert(undefined_meta.end(), bad_meta.begin(), bad_meta.end());

  Bytes no_dicm = Fixture{}.bytes();
  // The 128-byte preamble comes first, so index 128 is the 'D' of "DICM".
  no_dicm[128] = 'X';
  // The last 38 bytes of this file are the OB header and its 26-byte value. The reserved pair
  // follows the tag and the VR at header bytes 6 and 7, so its first byte is 26 + 6 bytes before
  // the end.
  Bytes reserved = Fixture{}.bytes();
  // Non-zero reserved bytes in the PixelData OB header.
  reserved[reserved.size() - 26 - 6] = 1;

  // Complete files with the refusal each must meet. Two of the sequence cases differ only in
  // detail: one has an ordinary element where an item tag has to stand, the other a sequence of
  // declared length 4, too short even for the 8-byte header of its item.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(100, 0), "the file ends inside its header"},
      {no_dicm, "DICOM: DICOM import requires a Part 10 file with a DICM preamble"},
      {undefined_meta, "DICOM: Invalid DICOM file meta header"},
      {[] {
         // Only the UID says that the data set is deflated; the bytes after it are plain. The
         // refusal must therefore come from the syntax, before the data set is parsed.
         Fixture f;
         f.syntax = "1.2.840.10008.1.2.1.99";
         return f.bytes();
       }(),
       "DICOM: Deflated DICOM datasets are not supported by the lazy importer; use an uncompressed or "
       "encapsulated transfer syntax"},
      {[] {
         Fixture f;
         f.pixels.clear();
         return f.bytes();
       }(),
       "DICOM: This DICOM file holds no image: its data set has no PixelData element"},
      {Fixture{}.raw(0x0009, 0x0010, element(0x0009, 0x0010, "XX", {})).bytes(),
       "DICOM: Invalid DICOM value representation"},
      {reserved, "DICOM: Invalid DICOM reserved header bytes"},
      {Fixture{}.raw(0x0008, 0x1115, nested(65)).bytes(), "DICOM: DICOM sequences exceed the nesting limit"},
      {Fixture{}
           .raw(0x0008, 0x1115, element(0x0008, 0x1115, "SQ", element(0x0008, 0x0060, "CS", text("OT"))))
           .bytes(),
       "DICOM: Invalid DICOM sequence item"},
      {Fixture{}.raw(0x0008, 0x1115, element(0x0008, 0x1115, "SQ", item(text("OT")), 4)).bytes(),
       "DICOM: DICOM item exceeds sequence bounds"},
      {Fixture{}.raw(0x0008, 0x0001, sequence_delimiter()).bytes(),
       "DICOM: Unexpected DICOM sequence delimiter"},
      {[] {
         // (7FE0,0008) is Float Pixel Data. 100 bytes are 25 samples of four bytes, the right size
         // for 5 × 5, so the kind of sample is what is refused and not the length.
         Fixture f;
         f.pixels = element(0x7FE0, 0x0008, "OF", Bytes(100, 0));
         return f.bytes();
       }(),
       "DICOM: Floating-point DICOM PixelData is not supported yet"},
      // PixelData right after the meta group, native or encapsulated: no data set to parse.
      {[] {
         Fixture f;
         f.elements.clear();
         return f.bytes();
       }(),
       "DICOM: Invalid or unsupported DICOM metadata/transfer syntax"},
      {[] {
         Fixture f;
         f.elements.clear();
         f.encapsulated({}, {Bytes(8, 0)});
         return f.bytes();
       }(),
       "DICOM: Invalid or unsupported DICOM metadata/transfer syntax"},
  };
  // A case that is accepted ends the test, since there is no error text to compare; a wrong text
  // is reported and the loop goes on.
  for (const auto& [bytes, expected] : cases) {
    auto r = read_dicom_file(write(bytes), 1'000'000);
    ASSERT_FALSE(r) << expected;
    EXPECT_EQ(r.error().text(), expected);
  }
  // 64 levels are accepted; an undefined-length private sequence and an icon with its own PixelData are
  // walked and skipped.
  EXPECT_EQ(error_of(Fixture{}.raw(0x0008, 0x1115, nested(64))), "ok");
  // The end of the meta group found across the read-ahead's 8192-byte boundary; a later transfer syntax
  // replaces the first.
  for (std::size_t pad : {7988u, 7989u, 7990u, 7991u}) {
    // The meta group ends at byte 200 + pad: 132 for preamble and "DICM", 28 for the first syntax,
    // 12 for the OB header, the padding, 28 for the second syntax. That gives 8188 to 8191, so the
    // next 4-byte tag ends exactly at 8192, then is split after three, two and one bytes.
    Fixture f;
    // RLE is declared first while the pixels are native. Were this syntax kept, the file would be
    // refused as compressed but not encapsulated, so "ok" shows that the later one counts.
    f.syntax = "1.2.840.10008.1.2.5";
    f.meta_extra = element(0x0002, 0x0100, "OB", Bytes(pad, 0));
    const Bytes ts = element(0x0002, 0x0010, "UI", text("1.2.840.10008.1.2.1", '\0'));
    f.meta_extra.insert(f.meta_extra.end(), ts.begin(), ts.end());
    EXPECT_EQ(error_of(f), "ok") << pad;
  }
  // The icon brings its own Rows of 1 and its own PixelData. If either were taken for the image's,
  // the size would no longer fit and the file would be refused.
  Bytes icon = element(0x0028, 0x0010, "US", u16(1));
  const Bytes icon_pixels = element(0x7FE0, 0x0010, "OB", Bytes(2, 0));
  icon.insert(icon.end(), icon_pixels.begin(), icon_pixels.end());
  // Both the sequence and its item have undefined length, so the scan can get past them only by
  // walking the elements to the two delimiters.
  Bytes private_seq = element(0x0009, 0x1001, "SQ", {}, 0xFFFFFFFF);
  const Bytes private_item = item(element(0x0009, 0x1002, "LO", text("x")), true);
  private_seq.insert(private_seq.end(), private_item.begin(), private_item.end());
  const Bytes d = sequence_delimiter();
  private_seq.insert(private_seq.end(), d.begin(), d.end());
  EXPECT_EQ(error_of(Fixture{}
                         .raw(0x0088, 0x0200, element(0x0088, 0x0200, "SQ", item(icon)))
                         .raw(0x0009, 0x1001, private_seq)),
            "ok");
}

TEST_F(DicomFile, AccessorsParseAndRefuseValues) {
  // Stops at the header and does not go through the file reader, so one fixture can hold several
  // malformed values side by side and each accessor reports only on the tag it is asked for.
  const auto header_of = [&](const Fixture& f) {
    auto file = SharedFile::open(write(f.bytes()));
    return read_dicom_header(*file).value();
  };
  Fixture f;
  // A backslash separates the values of one element, so this is two numbers. 1e400 below is well
  // formed but beyond the largest double, about 1.8e308.
  f.set(0x0028, 0x1050, "DS", text("40\\60"))
      .set(0x0028, 0x0008, "IS", text(" +12 "))
      .set(0x0028, 0x1051, "DS", text("1e400"));
  f.set(0x0018, 0x0050, "DS", text("abc"))
      .set(0x0020, 0x0013, "IS", text("-1"))
      .set(0x0020, 0x0012, "IS", text("1.5"))
      .set(0x0020, 0x0011, "IS", text(""))
      .set(0x0018, 0x0088, "DS", text("  "));
  f.syntax = "1.2.840.10008.1.2.1";
  const auto h = header_of(f);
  EXPECT_EQ(dicom_numbers(h.data_set, {0x0028, 0x1050}).value(), (std::vector<double>{40, 60}));
  // Spaces around an integer string and a leading plus sign are allowed: " +12 " reads as 12.
  EXPECT_EQ(dicom_uint(h.data_set, {0x0028, 0x0008}).value(), 12u);
  // Empty values read as absent; values that are there but no numbers keep their refusals.
  EXPECT_EQ(dicom_uint(h.data_set, {0x0020, 0x0011}).value(), std::nullopt);
  EXPECT_EQ(dicom_numbers(h.data_set, {0x0018, 0x0088}).value(), std::nullopt);
  EXPECT_EQ(dicom_scalar(h.data_set, {0x0018, 0x0088}).value(), std::nullopt);
  // A number too large for a double is told apart from text that is no number: "1e400" and "abc"
  // have different refusals.
  EXPECT_EQ(dicom_numbers(h.data_set, {0x0028, 0x1051}).error().text(),
            "DICOM: DICOM numeric metadata must be finite");
  EXPECT_EQ(dicom_numbers(h.data_set, {0x0018, 0x0050}).error().text(),
            "DICOM: Invalid DICOM numeric metadata");
  // A minus sign and a fraction are both refused; neither is wrapped, rounded or cut to an
  // unsigned value.
  EXPECT_EQ(dicom_uint(h.data_set, {0x0020, 0x0013}).error().text(), "DICOM: Invalid DICOM integer metadata");
  EXPECT_EQ(dicom_uint(h.data_set, {0x0020, 0x0012}).error().text(), "DICOM: Invalid DICOM integer metadata");
  // The same element reads well through dicom_numbers. Asking for a scalar must refuse two values
  // and not quietly take the first.
  EXPECT_EQ(dicom_scalar(h.data_set, {0x0028, 0x1050}).error().text(),
            "DICOM: DICOM scalar metadata has multiple values");
  // The stored value ends in a pad space, which is not part of the text that comes back.
  EXPECT_EQ(dicom_text(h.data_set, {0x0028, 0x0004}).value(), "MONOCHROME2");
  // An element that is not there is no error: value() succeeds and gives an empty optional.
  EXPECT_FALSE(dicom_text(h.data_set, {0x0010, 0x0010}).value());
  EXPECT_EQ(dicom_uint(h.data_set, {0x0028, 0x0011}).value(), 5u);

  // A NUL-padded implicit-VR transfer syntax selects implicit VR little endian.
  Fixture implicit;
  // This UID has 17 characters, so bytes() adds the NUL that the reader has to strip before
  // comparing.
  implicit.syntax = "1.2.840.10008.1.2";
  Bytes body;
  for (auto [g, e, v] :
       std::vector<std::tuple<unsigned, unsigned, Bytes>>{{0x0028, 0x0002, u16(1)},
                                                          {0x0028, 0x0004, text("MONOCHROME2")},
                                                          {0x0028, 0x0010, u16(5)},
                                                          {0x0028, 0x0011, u16(5)},
                                                          {0x0028, 0x0100, u16(8)},
                                                          {0x0028, 0x0101, u16(8)},
                                                          {0x0028, 0x0102, u16(7)},
                                                          {0x0028, 0x0103, u16(0)},
                                                          {0x7FE0, 0x0010, Bytes(26, 3)}}) {
    // In implicit VR an element is the tag, a 32-bit length and the value. No VR is written, so
    // element() cannot be used here.
    put16(body, g), put16(body, e), put32(body, static_cast<std::uint32_t>(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  // The default elements are in explicit VR and would be misread under this syntax. The whole data
  // set goes into `pixels` instead, which bytes() appends unchanged.
  implicit.elements.clear();
  implicit.pixels = body;
  auto frames = read(implicit);
  ASSERT_TRUE(frames) << frames.error().text();
  // Rows is known here only from its tag, as the file does not say that the value is a US.
  EXPECT_EQ(frames->front().file()->rows, 5u);
}

TEST_F(DicomFile, FileReadingRefusalsInOrder) {
  const auto us = [](unsigned v) { return u16(v); };
  // Two frames with nothing but a slice thickness: that says how thick a slice is, not where each
  // frame lies or when it was taken, so no order can be derived.
  const std::string multi =
      "DICOM: Multiframe DICOM requires explicit spatial positions/spacing or temporal frame "
      "timing; ambiguous frames are unsupported";
  // Each fixture departs from the accepted default. Where the number of frames is raised to 2, the
  // pixels grow to 50 bytes so that the length check does not answer first. The UL values {0, 0,
  // 1, 0} are 65,536, one more than 16 bits hold; as both rows and columns they make a frame of 4
  // GiB. The AT value {0x18, 0, 0x63, 0x10} is the tag (0018,1063), Frame Time. The last
  // orientation has the same vector for rows and columns, so the two are not perpendicular.
  const std::vector<std::pair<Fixture, std::string>> cases = {
      {Fixture{}.erase(0x0028, 0x0004), "DICOM: DICOM PhotometricInterpretation is missing"},
      {Fixture{}.set(0x0028, 0x0004, "CS", text("PALETTE COLOR")),
       "DICOM: DICOM photometric interpretation is unsupported (use MONOCHROME1/2 or RGB)"},
      {Fixture{}.erase(0x0028, 0x0011), "DICOM: Required DICOM pixel metadata is missing"},
      {Fixture{}.erase(0x0028, 0x0101), "DICOM: Required DICOM pixel metadata is missing"},
      {Fixture{}.set(0x0028, 0x0101, "UL", Bytes{0, 0, 1, 0}),
       "DICOM: DICOM pixel metadata exceeds its 16-bit field"},
      {Fixture{}.set(0x0028, 0x0103, "US", us(2)), "DICOM: Invalid DICOM PixelRepresentation"},
      {Fixture{}.set(0x0028, 0x0100, "US", us(12)),
       "DICOM: DICOM supports valid 8/16-bit allocated samples with consistent BitsStored/HighBit"},
      {Fixture{}.set(0x0028, 0x0102, "US", us(3)),
       "DICOM: DICOM supports valid 8/16-bit allocated samples with consistent BitsStored/HighBit"},
      {Fixture{}.set(0x0028, 0x0002, "US", us(3)), "DICOM: Invalid DICOM dimensions or SamplesPerPixel"},
      {Fixture{}.set(0x0028, 0x0011, "US", us(0)), "DICOM: Invalid DICOM dimensions or SamplesPerPixel"},
      {Fixture{}
           .set(0x0028, 0x0004, "CS", text("RGB"))
           .set(0x0028, 0x0002, "US", us(3))
           .set(0x0028, 0x0103, "US", us(1)),
       "DICOM: DICOM RGB requires unsigned 8-bit components"},
      {Fixture{}.set(0x0028, 0x0006, "US", us(2)), "DICOM: Invalid DICOM PlanarConfiguration"},
      {Fixture{}.set(0x0028, 0x0008, "IS", text("0")), "DICOM: Invalid or excessive DICOM NumberOfFrames"},
      {Fixture{}.set(0x0028, 0x0008, "IS", text("1000001")),
       "DICOM: Invalid or excessive DICOM NumberOfFrames"},
      {Fixture{}.set(0x0028, 0x0010, "UL", Bytes{0, 0, 1, 0}).set(0x0028, 0x0011, "UL", Bytes{0, 0, 1, 0}),
       "DICOM: A DICOM XY frame exceeds the 256 MiB decode limit"},
      {Fixture{}.set(0x0028, 0x0004, "CS", text("YBR_FULL_422")).set(0x0028, 0x0002, "US", us(3)),
       "DICOM: Native DICOM YBR pixels are unsupported; use RGB or an encapsulated transfer syntax"},
      {Fixture{}.native(Bytes(24, 0)),
       "DICOM: DICOM native PixelData length does not match dimensions/frames"},
      {Fixture{}.native(Bytes(26, 0), 0xFFFFFFFF),
       "DICOM: DICOM native PixelData length does not match dimensions/frames"},
      {Fixture{}.native(Bytes(10, 0), 26),
       "DICOM: DICOM native PixelData length does not match dimensions/frames"},
      {Fixture{}
           .encapsulated({}, {Bytes(64, 0)})
           .set(0x0028, 0x0102, "US", us(8))
           .set(0x0028, 0x0100, "US", us(16))
           .set(0x0028, 0x0101, "US", us(8))
           .set(0x0028, 0x0102, "US", us(15)),
       "DICOM: Compressed DICOM requires HighBit = BitsStored - 1"},
      {[] {
         // The pixels keep the defined length of 26 from the default fixture, while the syntax is
         // a JPEG one that allows only fragments.
         Fixture f;
         f.syntax = "1.2.840.10008.1.2.4.70";
         return f;
       }(),
       "DICOM: DICOM compressed PixelData must be encapsulated"},
      {Fixture{}
           .set(0x0028, 0x0008, "IS", text("2"))
           .native(Bytes(50, 0))
           .set(0x5200, 0x9230, "SQ", item(element(0x0008, 0x0060, "CS", text("OT")))),
       "DICOM: DICOM PerFrameFunctionalGroupsSequence does not match NumberOfFrames"},
      {Fixture{}.set(0x5200, 0x9229, "SQ", {}),
       "DICOM: DICOM shared functional group must contain exactly one item"},
      {Fixture{}.set(0x0028, 0x3000, "SQ", {}),
       "DICOM: Nonlinear DICOM Modality LUTs are not supported losslessly yet"},
      {Fixture{}.set(0x0018, 0x1063, "DS", text("-1")), "DICOM: DICOM multiframe FrameTime must be positive"},
      {Fixture{}
           .set(0x0028, 0x0008, "IS", text("2"))
           .native(Bytes(50, 0))
           .set(0x0018, 0x1063, "DS", text("0")),
       "DICOM: DICOM multiframe FrameTime must be positive"},
      {Fixture{}
           .set(0x0028, 0x0008, "IS", text("2"))
           .native(Bytes(50, 0))
           .set(0x0018, 0x1063, "DS", text("40")),
       "DICOM: DICOM cine frames require FrameIncrementPointer to identify FrameTime; incidental timing must "
       "not "
       "define frame order"},
      {Fixture{}.set(0x0028, 0x0009, "US", us(1)), "DICOM: Invalid DICOM FrameIncrementPointer"},
      {Fixture{}
           .set(0x0028, 0x0008, "IS", text("2"))
           .native(Bytes(50, 0))
           .set(0x0028, 0x0009, "AT", Bytes{0x18, 0, 0x63, 0x10}),
       "DICOM: DICOM FrameIncrementPointer describes unsupported frame dimensions; uniform time or per-frame "
       "spatial/temporal geometry is required"},
      {Fixture{}.set(0x0018, 0x1066, "DS", text("-2")), "DICOM: DICOM FrameDelay must not be negative"},
      {Fixture{}.set(0x0020, 0x9222, "SQ", item(element(0x0020, 0x9164, "UI", text("1")))),
       "DICOM: DICOM dimension index has no pointer"},
      {Fixture{}.set(0x0020, 0x9222, "SQ", item(element(0x0020, 0x9165, "AT", Bytes{0x20, 0, 0x13, 0}))),
       "DICOM: DICOM enhanced dimensions beyond spatial position and time are unsupported; they must not be "
       "flattened"},
      {Fixture{}.set(0x0018, 0x1065, "DS", text("1\\2")),
       "DICOM: DICOM FrameTimeVector is not supported; irregular temporal frames must not be flattened"},
      {Fixture{}.set(0x0028, 0x1053, "DS", text("0")),
       "DICOM: DICOM RescaleSlope must be finite and nonzero"},
      {Fixture{}.set(0x0028, 0x3010, "SQ", {}),
       "DICOM: DICOM VOI lookup-table presentation is unsupported; use a windowed image"},
      {Fixture{}.set(0x0028, 0x1056, "CS", text("SIGMOID")),
       "DICOM: DICOM VOI presentation function is unsupported (supported: LINEAR and LINEAR_EXACT)"},
      {Fixture{}.set(0x0028, 0x1050, "DS", text("40")), "DICOM: Invalid DICOM WindowCenter/WindowWidth"},
      {Fixture{}.set(0x0028, 0x1050, "DS", text("40")).set(0x0028, 0x1051, "DS", text("0.5")),
       "DICOM: Invalid DICOM WindowCenter/WindowWidth"},
      {Fixture{}.set(0x0028, 0x1050, "DS", text("1e308")).set(0x0028, 0x1051, "DS", text("1.7e308")),
       "DICOM: DICOM display window exceeds finite values"},
      {Fixture{}.set(0x0020, 0x0032, "DS", text("1\\2")), "DICOM: Invalid DICOM geometry multiplicity"},
      {Fixture{}.set(0x0028, 0x0030, "DS", text("0\\1")),
       "DICOM: DICOM calibration and temporal indices must be positive"},
      {Fixture{}
           .set(0x0028, 0x0008, "IS", text("2"))
           .native(Bytes(50, 0))
           .set(0x0018, 0x0050, "DS", text("2")),
       multi},
      {Fixture{}
           .set(0x0028, 0x0008, "IS", text("2"))
           .native(Bytes(50, 0))
           .set(0x0018, 0x0088, "DS", text("2"))
           .set(0x0020, 0x0032, "DS", text("0\\0\\0"))
           .set(0x0020, 0x0037, "DS", text("1\\0\\0\\1\\0\\0")),
       "DICOM: DICOM ImageOrientationPatient must contain orthonormal direction cosines"},
  };
  // EXPECT and not ASSERT, so one run shows all the cases that differ.
  for (const auto& [fixture, expected] : cases) EXPECT_EQ(error_of(fixture), expected);
  // 11 frames of 25 bytes are 275, padded to 276, and the timing is complete, so the file is sound
  // in itself. Only the budget of 10 frames stands against it.
  EXPECT_EQ(
      error_of(Fixture{}
                   .set(0x0028, 0x0008, "IS", text("11"))
                   .native(Bytes(276, 0))
                   .set(0x0018, 0x1063, "DS", text("40"))
                   .set(0x0028, 0x0009, "AT", Bytes{0x18, 0, 0x63, 0x10}),
               10),
      "DICOM: DICOM import exceeds the remaining descriptor budget (one million frames per open request)");
}

TEST_F(DicomFile, NativeLengthsAndFrameTiming) {
  // Three 5 × 5 frames: 75 bytes, stored with the even pad.
  const auto three = [](std::size_t n) {
    // A complete cine file: frame count, frame time of 40 and the pointer that names Frame Time as
    // the order of the frames. Only the pixel length `n` varies.
    return Fixture{}
        .set(0x0028, 0x0008, "IS", text("3"))
        .native(Bytes(n, 0))
        .set(0x0018, 0x1063, "DS", text("40"))
        .set(0x0028, 0x0009, "AT", Bytes{0x18, 0, 0x63, 0x10});
  };
  auto frames = read(three(76));
  ASSERT_TRUE(frames) << frames.error().text();
  ASSERT_EQ(frames->size(), 3u);
  EXPECT_TRUE((*frames)[2].timed());
  // The index counts from 1, so the frame at position 2 has temporal index 3.
  EXPECT_EQ((*frames)[2].temporal_index(), 3u);
  EXPECT_EQ((*frames)[1].frame_time(), 40.0);
  // The stored length must be exactly the even-padded one. 75 would hold all the samples but is
  // odd; 78 has two bytes too many.
  EXPECT_NE(error_of(three(75)), "ok");
  EXPECT_NE(error_of(three(78)), "ok");
  // A frame time of zero is ignored when there is one frame, which needs no order; with two frames
  // the same value is refused in the test above.
  EXPECT_EQ(error_of(Fixture{}.set(0x0018, 0x1063, "DS", text("0"))), "ok");
  // A budget equal to the number of frames is enough; the limit is inclusive.
  EXPECT_EQ(error_of(three(76), 3), "ok");
}

TEST_F(DicomFile, DisplayWindows) {
  // Returns the window of the first frame. A null `function` leaves the VOI function out of the
  // file, which must give the same result as LINEAR.
  const auto window_of = [&](const char* c, const char* w, const char* function) {
    Fixture f;
    f.set(0x0028, 0x1050, "DS", text(c)).set(0x0028, 0x1051, "DS", text(w));
    if (function) f.set(0x0028, 0x1056, "CS", text(function));
    return read(f).value().front().window().value();
  };
  // With width 1 the LINEAR ramp shrinks to a step at 40 - 0.5 = 39.5, and a sample of exactly
  // 39.5 is still black. The threshold is therefore the next double above it, for both ends.
  const double above = std::nextafter(39.5, 100.0);
  EXPECT_EQ(window_of("40", "1", nullptr), (DicomWindow{above, above}));
  // LINEAR runs from c - 0.5 - (w - 1) / 2 to c - 0.5 + (w - 1) / 2: 39.5 - 199.5 = -160 and 39.5
  // + 199.5 = 239.
  EXPECT_EQ(window_of("40", "400", nullptr), (DicomWindow{-160, 239}));
  // LINEAR_EXACT is c ± w / 2, so the upper end is 240 here, one more than above. Of several
  // windows the first is used; the second would give 45 to 55.
  EXPECT_EQ(window_of("40\\50", "400\\10", "LINEAR_EXACT"), (DicomWindow{-160, 240}));
}

TEST(DicomSliceNormal, IsTheUnitCrossProduct) {
  // The six numbers are the row direction and then the column direction; the normal is row ×
  // column, so swapping them would flip its sign.
  EXPECT_EQ(slice_normal({1, 0, 0, 0, 1, 0}).value(), (std::array<double, 3>{0, 0, 1}));
  // (0,1,0) × (0,0,-1) has x = 1 · (-1) - 0 · 0 = -1 and zeros elsewhere.
  EXPECT_EQ(slice_normal({0, 1, 0, 0, 0, -1}).value(), (std::array<double, 3>{-1, 0, 0}));
  // The dot product of the two directions is 0.1, too far from perpendicular for a slice normal.
  EXPECT_FALSE(slice_normal({1, 0, 0, 0.1, 1, 0}));
}

TEST_F(DicomFile, FrameTableFromOffsetTables) {
  // Multi-frame fixtures are cine frames, so that their order is given.
  const auto timed = [](Fixture f, unsigned frames) {
    // The fixture is taken and returned by value, so the caller's one is not changed.
    return f.set(0x0028, 0x0008, "IS", text(std::to_string(frames)))
        .set(0x0018, 0x1063, "DS", text("40"))
        .set(0x0028, 0x0009, "AT", Bytes{0x18, 0, 0x63, 0x10});
  };
  // The number of entries in the frame table, or 0 when the file is refused. No accepted case here
  // has an empty table, so 0 can stand for the refusal.
  const auto table_of = [&](Fixture f, unsigned frames) {
    f = timed(f, frames);
    auto r = read(f);
    return r ? std::get<DicomEncapsulatedPixels>(r->front().file()->pixel_data).frames.size() : 0u;
  };
  const auto err = [&](Fixture f, unsigned frames) {
    f = timed(f, frames);
    return error_of(f);
  };
  // One frame of three fragments; five frames of one fragment each; offsets 0 and 1000 over item offsets 0,
  // 500 and 1000.
  auto one = read(Fixture{}.encapsulated({}, {Bytes(10, 1), Bytes(20, 2), Bytes(30, 3)}));
  // With one frame no offsets are needed: all the fragments belong to it, in file order.
  ASSERT_TRUE(one) << one.error().text();
  const auto& frames1 = std::get<DicomEncapsulatedPixels>(one->front().file()->pixel_data).frames;
  ASSERT_EQ(frames1.size(), 1u);
  EXPECT_EQ(frames1[0].size(), 3u);
  EXPECT_EQ(frames1[0][1].length, 20u);
  EXPECT_EQ(table_of(Fixture{}.encapsulated({}, std::vector<Bytes>(5, Bytes(4, 0))), 5), 5u);
  // Six fragments for five frames: one frame would have two, and without offsets nothing says
  // which.
  EXPECT_EQ(err(Fixture{}.encapsulated({}, std::vector<Bytes>(6, Bytes(4, 0))), 5),
            "DICOM: Multiframe compressed DICOM without frame offset tables requires one fragment per frame");
  // Offsets count from the first fragment's item header and include the 8-byte headers, so 492
  // bytes of data take 500 and the items start at 0, 500 and 1000.
  const std::vector<Bytes> three = {Bytes(492, 0), Bytes(492, 0), Bytes(10, 0)};
  auto two = read(timed(Fixture{}.encapsulated({0, 1000}, three), 2));
  ASSERT_TRUE(two) << two.error().text();
  const auto& frames2 = std::get<DicomEncapsulatedPixels>(two->front().file()->pixel_data).frames;
  ASSERT_EQ(frames2.size(), 2u);
  // The first frame runs up to offset 1000 and so takes the items at 0 and 500; the second takes
  // the rest.
  EXPECT_EQ(frames2[0].size(), 2u);
  EXPECT_EQ(frames2[1].size(), 1u);
  // 999 is one byte before an item. Offsets are matched exactly, not moved to the nearest
  // fragment.
  EXPECT_EQ(err(Fixture{}.encapsulated({0, 999}, three), 2),
            "DICOM: DICOM frame offset does not point to a fragment");
  // Two frames cannot start at the same fragment, although the number of entries is right.
  EXPECT_EQ(err(Fixture{}.encapsulated({0, 0}, three), 2),
            "DICOM: DICOM frame offset table does not match NumberOfFrames");
  Fixture six_bytes = Fixture{}.encapsulated({}, three);
  // Byte 12 is where the offset table item begins, and its length follows the 4-byte tag. Entries
  // are 4 bytes each, so a length of 6 cannot be a table.
  six_bytes.pixels[12 + 4] = 6;  // the offset table item's length
  EXPECT_EQ(error_of(six_bytes), "DICOM: Invalid DICOM Basic Offset Table length");
  EXPECT_EQ(error_of(Fixture{}.encapsulated({}, {Bytes{}})),
            "DICOM: Invalid or oversized DICOM compressed fragment");
  Fixture beyond = Fixture{}.encapsulated({}, {Bytes(8, 0)}, false);
  // 12 bytes of element header, 8 of the empty offset table and 4 of the fragment's tag lead to
  // the low byte of its length. It now claims 200 bytes where the file has 8 left.
  beyond.pixels[12 + 8 + 4] = 200;
  EXPECT_EQ(error_of(beyond), "DICOM: Invalid or oversized DICOM compressed fragment");
  Fixture delimiter = Fixture{}.encapsulated({}, {Bytes(8, 0)});
  // The last four bytes of the file are the sequence delimiter's length, which has to be zero.
  delimiter.pixels[delimiter.pixels.size() - 4] = 1;
  EXPECT_EQ(error_of(delimiter), "DICOM: Invalid DICOM PixelData delimiter");
  EXPECT_EQ(error_of(Fixture{}.encapsulated({}, {})), "DICOM: DICOM compressed PixelData is empty");
  // An empty Basic Offset Table with an Extended Offset Table of 0 and 2000.
  Bytes eot;
  // The entries of the Extended Offset Table are 64 bits wide, written here as a low and a high
  // half. The second frame starts at 1992 + 8 = 2000, the first fragment with its item header.
  put32(eot, 0), put32(eot, 0), put32(eot, 2000), put32(eot, 0);
  auto extended = read(
      timed(Fixture{}.encapsulated({}, {Bytes(1992, 0), Bytes(8, 0)}).set(0x7FE0, 0x0001, "OV", eot), 2));
  ASSERT_TRUE(extended) << extended.error().text();
  EXPECT_EQ(std::get<DicomEncapsulatedPixels>(extended->front().file()->pixel_data).frames.size(), 2u);
}

// A layout whose samples fill their allocation: stored and allocated bits are equal and the high
// bit is one less, so 16 gives 15. Tests of narrower samples change the fields afterwards.
DicomSampleLayout gray_layout(std::uint64_t w, std::uint64_t h, std::uint16_t bits) {
  return DicomSampleLayout{.columns = w,
                           .rows = h,
                           .bits_allocated = bits,
                           .bits_stored = bits,
                           .high_bit = static_cast<std::uint16_t>(bits - 1)};
}

// A frame begins with a 64-byte header of sixteen 32-bit numbers: the number of segments, then 15
// offsets from the start of the frame, zero where unused. Segments of 2 and 6 bytes get the
// offsets 64 and 66. No check is made here, so tests can pass segments that do not fit the image.
Bytes rle_frame(const std::vector<Bytes>& segments) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(segments.size()));
  std::uint32_t at = 64;
  for (std::size_t i = 0; i < 15; ++i) {
    put32(b, i < segments.size() ? at : 0);
    if (i < segments.size()) at += static_cast<std::uint32_t>(segments[i].size());
  }
  for (const auto& s : segments) b.insert(b.end(), s.begin(), s.end());
  return b;
}

TEST(DicomRle, DecodesPackBitsIntoLittleEndianSamples) {
  // 16-bit 2 × 2: high bytes as a repeat run, low bytes as a literal run with an even pad byte.
  const std::vector<Bytes> fragments = {rle_frame({{0xFD, 0x01}, {0x03, 1, 2, 3, 4, 0x00}})};
  // A control byte of 0xFD repeats the next byte 257 - 253 = 4 times, and 0x03 copies the next 3 +
  // 1 = 4 bytes. The first segment holds the high bytes, so each output sample is the second
  // segment's byte followed by a 1.
  auto out = decode_dicom_rle(fragments, gray_layout(2, 2, 16));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (Bytes{1, 1, 2, 1, 3, 1, 4, 1}));
  const auto err = [](const std::vector<Bytes>& segments, DicomSampleLayout layout) {
    const std::vector<Bytes> f = {rle_frame(segments)};
    // Preflight runs before decoding, and its refusal is the one returned; the decoder is reached
    // only by frames that passed it.
    auto r = preflight_dicom_codestream(f, layout, "1.2.840.10008.1.2.5");
    if (!r) return r.error().text();
    auto d = decode_dicom_rle(f, layout);
    return d ? std::string("ok") : d.error().text();
  };
  // Four pixels of one byte, so a segment must expand to exactly four bytes.
  const auto l8 = gray_layout(2, 2, 8);
  EXPECT_EQ(err({{0x03, 1, 2, 3, 4}}, gray_layout(2, 2, 16)),
            "DICOM: DICOM RLE segments do not match its pixel metadata");
  // After the four bytes, 0x00 starts another literal run of one byte, the 5. One pad byte would
  // be accepted, a further run is not.
  EXPECT_EQ(err({{0x03, 1, 2, 3, 4, 0x00, 5}}, l8),
            "DICOM: DICOM RLE segment has data beyond its pixel count");
  // 0x80 is the control byte that does nothing, so it may follow the last pixel any number of
  // times, here twice.
  EXPECT_EQ(err({{0x03, 1, 2, 3, 4, 0x80, 0x80}}, l8), "ok");
  // 0x04 announces five literal bytes for four pixels, which would write past the output if it
  // were not refused.
  EXPECT_EQ(err({{0x04, 1, 2, 3, 4, 5}}, l8), "DICOM: DICOM RLE segment expands beyond its pixel count");
  EXPECT_EQ(err({{0x03, 1, 2}}, l8), "DICOM: Truncated DICOM RLE literal run");
  // 0xFF asks for the next byte twice, but the segment ends before that byte.
  EXPECT_EQ(err({{0x01, 1, 2, 0xFF}}, l8), "DICOM: Truncated DICOM RLE repeat run");
  EXPECT_EQ(err({{0x01, 1, 2}}, l8), "DICOM: DICOM RLE segment is shorter than its pixel count");
  Bytes same_offsets = rle_frame({{0x00, 1}, {0x00, 1}});
  // The offsets start at byte 4, so byte 8 is the low byte of the second one. It was 66; with 64
  // both segments start at the same place.
  same_offsets[8] = 64;
  const std::vector<Bytes> f = {same_offsets};
  auto layout = gray_layout(1, 1, 16);
  EXPECT_EQ(preflight_dicom_codestream(f, layout, "1.2.840.10008.1.2.5").error().text(),
            "DICOM: Invalid DICOM RLE segment offsets");
  EXPECT_EQ(preflight_dicom_codestream(std::vector<Bytes>{Bytes(10, 0)}, layout, "1.2.840.10008.1.2.5")
                .error()
                .text(),
            "DICOM: Truncated DICOM RLE header");
  const std::vector<Bytes> split = {Bytes(40, 0), Bytes(40, 0)};
  // Calls the decoder without the preflight, so it must make this check on its own and not lean on
  // the caller.
  EXPECT_EQ(decode_dicom_rle(split, l8).error().text(),
            "DICOM: DICOM RLE requires exactly one fragment per frame");
}

TEST(DicomRle, ConvertsYbrFullToRgb) {
  auto layout = DicomSampleLayout{.columns = 2,
                                  .rows = 1,
                                  .bits_allocated = 8,
                                  .bits_stored = 8,
                                  .high_bit = 7,
                                  .color = true,
                                  .photometric = DicomPhotometric::YbrFull};
  // Y, Cb, Cr lanes of two pixels: white (255,128,128) and pure red (76,85,255).
  const std::vector<Bytes> f = {rle_frame({{0x01, 255, 76}, {0x01, 128, 85}, {0x01, 128, 255}})};
  // R = 76 + 1.402 · (255 - 128) is 254.05, and G comes to about 0.1 and B to about -0.2, so red
  // is {254, 0, 0}. White has Cb = Cr = 128 and passes unchanged. The three lanes become
  // interleaved pixels.
  auto out = decode_dicom_rle(f, layout);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (Bytes{255, 255, 255, 254, 0, 0}));
  // 4:2:2 has fewer chroma samples than pixels, which RLE lanes of equal length cannot express.
  layout.photometric = DicomPhotometric::YbrFull422;
  EXPECT_FALSE(decode_dicom_rle(f, layout));
}

// Begins with the start-of-image marker and adds the segments as they are. The end-of-image marker
// is not added, so a test that wants a whole frame has to pass it.
Bytes jpeg_with(std::initializer_list<Bytes> segments) {
  Bytes b = {0xFF, 0xD8};
  for (const auto& s : segments) b.insert(b.end(), s.begin(), s.end());
  return b;
}
// A frame header with lines before columns, both big endian: 480 is 01 E0. The length 11 is for a
// single component entry and stays so when `components` is 3, as in the colour frames below.
Bytes sof(std::uint8_t code, unsigned precision, unsigned lines, unsigned columns, unsigned components) {
  return {0xFF,
          code,
          0,
          11,
          static_cast<std::uint8_t>(precision),
          static_cast<std::uint8_t>(lines >> 8),
          static_cast<std::uint8_t>(lines),
          static_cast<std::uint8_t>(columns >> 8),
          static_cast<std::uint8_t>(columns),
          static_cast<std::uint8_t>(components),
          1,
          0x11,
          0};
}

// A JPEG 2000 codestream cut off after its SIZ segment, for one component. The segment length is
// 38 + 3 · 1 = 41. `ssiz` is the bit depth less one, with the top bit for signed samples, so 7
// means unsigned 8-bit; `xr` is the horizontal subsampling, while the vertical one is fixed at 1.
Bytes siz(std::uint32_t xsiz, std::uint32_t ysiz, std::uint32_t xo, std::uint32_t yo, std::uint32_t xt,
          std::uint32_t yt, std::uint8_t ssiz, std::uint8_t xr) {
  Bytes b = {0xFF, 0x4F, 0xFF, 0x51, 0, 41, 0, 0};
  // Codestream numbers are big endian, the opposite of put32.
  const auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be32(xsiz), be32(ysiz), be32(xo), be32(yo), be32(xt), be32(yt), be32(0), be32(0);
  b.push_back(0), b.push_back(1), b.push_back(ssiz), b.push_back(xr), b.push_back(1);
  return b;
}

TEST(DicomPreflight, RefusesCodestreamsThatDisagree) {
  const auto layout = gray_layout(512, 512, 8);
  // Hands the stream over as a frame of one fragment and returns "ok" or the refusal.
  const auto check = [&](const Bytes& stream, std::string_view uid, DicomSampleLayout l) {
    auto r = preflight_dicom_codestream(std::vector<Bytes>{stream}, l, uid);
    return r ? std::string("ok") : r.error().text();
  };
  const std::string jpeg = "1.2.840.10008.1.2.4.50";
  const Bytes app = {0xFF, 0xE0, 0, 4, 0, 0};
  const Bytes dqt = {0xFF, 0xDB, 0, 3, 0};
  const std::string mismatch =
      "DICOM: DICOM JPEG/JPEG-LS codestream dimensions/components/precision disagree with the image metadata";
  // 480 lines against the 512 rows of the layout; everything before the frame header is walked
  // over.
  EXPECT_EQ(check(jpeg_with({app, dqt, sof(0xC0, 8, 480, 512, 1)}), jpeg, layout), mismatch);
  const Bytes scan = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34};
  const Bytes eoi = {0xFF, 0xD9};
  EXPECT_EQ(check(jpeg_with({app, dqt, sof(0xC0, 8, 512, 512, 1), scan, eoi}), jpeg, layout), "ok");
  // Without a frame header before the scan there is nothing to compare the image with.
  EXPECT_EQ(check(jpeg_with({{0xFF, 0xDA, 0, 2}}), jpeg, layout),
            "DICOM: DICOM JPEG scan precedes its frame header");
  EXPECT_EQ(check({0xFF, 0xD9}, jpeg, layout), "DICOM: DICOM JPEG/JPEG-LS frame lacks a codestream header");
  // APP1 segments that fill the first MiB exactly (15 of 65,537 bytes and one of 65,519), then more.
  Bytes thumbnail = {0xFF, 0xD8};
  // 2 + 15 · 65,537 + 65,519 = 1,048,576, so with the opening marker the segments end exactly at
  // one MiB and no frame header has been seen by then.
  for (int i = 0; i < 16; ++i) {
    const unsigned length = i < 15 ? 0xFFFF : 65517;
    const Bytes marker = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8),
                          static_cast<std::uint8_t>(length)};
    thumbnail.insert(thumbnail.end(), marker.begin(), marker.end());
    // The length field counts its own two bytes but not the marker, so the payload is `length` -
    // 2.
    thumbnail.resize(thumbnail.size() + length - 2, 0);
  }
  thumbnail.resize(thumbnail.size() + 5000, 0xFF);
  EXPECT_EQ(check(thumbnail, jpeg, layout),
            "DICOM: DICOM JPEG/JPEG-LS header is truncated or exceeds the one MiB preflight limit");
  EXPECT_EQ(check(jpeg_with({{0x00, 0x01, 0, 0}}), jpeg, layout), "DICOM: Invalid DICOM JPEG/JPEG-LS marker");
  // The segment claims 40 bytes and only 4 of them, the length field included, are there.
  EXPECT_EQ(check(jpeg_with({{0xFF, 0xE0, 0, 40, 0, 0}}), jpeg, layout),
            "DICOM: Truncated or oversized DICOM JPEG header segment");
  // Scans, each with stuffed bytes and a restart marker in its data: a hundred pass, one more is refused,
  // also when the frame's fragments split a scan. JPEG-LS streams are not counted.
  const auto scans = [&](int n) {
    // 0xC2 is a progressive frame header, the kind of JPEG that normally has many scans.
    Bytes b = jpeg_with({sof(0xC2, 8, 512, 512, 1)});
    for (int i = 0; i < n; ++i) {
      const Bytes scan = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};
      b.insert(b.end(), scan.begin(), scan.end());
    }
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  EXPECT_EQ(check(scans(100), jpeg, layout), "ok");
  const std::string too_many = "DICOM: DICOM JPEG frame has more than 100 scans";
  EXPECT_EQ(check(scans(101), jpeg, layout), too_many);
  const Bytes split = scans(101);
  // The headers take 15 bytes and each scan 17, so 857 - 15 = 842 cuts 9 bytes into the fiftieth
  // scan, inside its header. Each half alone has fewer than 100 scans; only a walk across both
  // finds 101.
  const std::vector<Bytes> halves = {Bytes(split.begin(), split.begin() + 857),
                                     Bytes(split.begin() + 857, split.end())};
  auto refused = preflight_dicom_codestream(halves, layout, jpeg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), too_many);
  // JPEG-LS at its F7 frame header: a 12-bit stream where 16 bits are stored is refused.
  const auto l16 = gray_layout(512, 512, 16);
  EXPECT_EQ(check(jpeg_with({sof(0xF7, 12, 512, 512, 1)}), "1.2.840.10008.1.2.4.80", l16), mismatch);
  EXPECT_EQ(check(jpeg_with({sof(0xF7, 16, 512, 512, 1), scan, eoi}), "1.2.840.10008.1.2.4.80", l16), "ok");

  const std::string j2k = "1.2.840.10008.1.2.4.90";
  // The image is the grid less its origin: 522 - 10 = 512 columns. Comparing the grid size itself
  // with the layout would refuse this stream.
  EXPECT_EQ(check(siz(522, 512, 10, 0, 512, 512, 7, 1), j2k, layout), "ok");
  EXPECT_EQ(check(siz(512, 512, 0, 0, 512, 512, 7, 2), j2k, layout),
            "DICOM: DICOM JPEG2000 precision/sign/subsampling disagrees with supported image metadata");
  // The grid has 512 rows and the layout 257. The tiles would be far too many as well, but the
  // size is what is reported, so that check comes first.
  EXPECT_EQ(check(siz(512, 512, 0, 0, 2, 1, 7, 1), j2k, gray_layout(512, 257, 8)),
            "DICOM: DICOM JPEG2000 codestream dimensions disagree with the image metadata");
  // 256 × 257 tiles are 65,792, more than a 16-bit tile index can number. The dimensions agree
  // here, so the tile count is what decides.
  EXPECT_EQ(check(siz(512, 514, 0, 0, 2, 2, 7, 1), j2k, gray_layout(512, 514, 8)),
            "DICOM: DICOM JPEG2000 codestream exceeds the tile-count limit");
  // The signature box of a JP2 file, which wraps a codestream in boxes; DICOM fragments carry the
  // bare codestream.
  Bytes jp2 = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 13, 10, 0x87, 10};
  // 60 bytes are more than the 45 of a stream from siz(), so the refusal is for the content and
  // not for the size.
  jp2.resize(60, 0);
  EXPECT_EQ(check(jp2, j2k, layout), "DICOM: DICOM JPEG2000 requires a complete raw codestream SIZ header");
  Bytes bad_lsiz = siz(512, 512, 0, 0, 512, 512, 7, 1);
  // The low byte of the segment length: 44 is the length for two components, while the component
  // count still says one.
  bad_lsiz[5] = 44;
  EXPECT_EQ(check(bad_lsiz, j2k, layout),
            "DICOM: DICOM JPEG2000 component header disagrees with its metadata");
  // Syntaxes of the family without a numeric last component, or an unknown number, pass untested.
  EXPECT_EQ(check({1, 2, 3}, "1.2.840.10008.1.2.4.x", layout), "ok");
  EXPECT_EQ(check({1, 2, 3}, "1.2.840.10008.1.2.4.100", layout), "ok");
}

// The whole frame is walked before any decoder sees it: the decoder behind the DICOM parser ends the
// process on stray bytes before a marker, and reads a frame without its end as far as it likes.
TEST(DicomPreflight, WalksTheWholeJpegFrame) {
  const auto layout = gray_layout(512, 512, 8);
  const Bytes frame = sof(0xC0, 8, 512, 512, 1);
  const Bytes dht = {0xFF, 0xC4, 0, 3, 0};
  // Only the scan's header; its data is kept apart so that cases can leave it out or put something
  // else in its place.
  const Bytes scan = {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0};
  const Bytes data = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF};  // stuffing, restart, fill
  const Bytes eoi = {0xFF, 0xD9};
  struct Case {
    // Printed when a case fails, since several cases share the same expected text.
    const char* what;
    Bytes stream;
    // A view into `jpeg` or `ls` below, which must outlive the cases.
    std::string_view uid;
    std::string expected;
  };
  const std::string jpeg = "1.2.840.10008.1.2.4.50", ls = "1.2.840.10008.1.2.4.80";
  const std::string truncated = "DICOM: Truncated DICOM JPEG frame: no end-of-image marker";
  const std::string stray = "DICOM: DICOM JPEG frame has stray bytes between its marker segments";
  // Each refused stream differs from a sound one in one respect. A scan header for one component
  // is 6 + 2 · 1 = 8 bytes long, so 9 is wrong even though the bytes are there. The segment past
  // the end claims 0x1000 = 4096 bytes.
  const std::vector<Case> cases = {
      {"sound", jpeg_with({frame, dht, scan, data, eoi}), jpeg, "ok"},
      {"padding after the end", jpeg_with({frame, scan, data, eoi, {0, 0}}), jpeg, "ok"},
      {"stray bytes before the scan", jpeg_with({frame, dht, {0x00, 0x11, 0x22}, scan, data, eoi}), jpeg,
       stray},
      {"stray bytes before the table", jpeg_with({frame, {0x7F}, dht, scan, data, eoi}), jpeg, stray},
      {"no end of image", jpeg_with({frame, dht, scan, data}), jpeg, truncated},
      {"headers only", jpeg_with({frame, dht}), jpeg, truncated},
      {"no scan", jpeg_with({frame, dht, eoi}), jpeg, "DICOM: DICOM JPEG frame has no scan"},
      {"two frame headers", jpeg_with({frame, frame, scan, data, eoi}), jpeg,
       "DICOM: DICOM JPEG frame has more than one frame header"},
      {"restart outside a scan", jpeg_with({frame, {0xFF, 0xD0}, scan, data, eoi}), jpeg,
       "DICOM: Invalid DICOM JPEG/JPEG-LS marker"},
      {"segment past the end", jpeg_with({frame, scan, data, {0xFF, 0xE1, 0x10, 0}, eoi}), jpeg,
       "DICOM: Truncated or oversized DICOM JPEG segment"},
      {"scan header of the wrong length",
       jpeg_with({frame, {0xFF, 0xDA, 0, 9, 1, 1, 0, 0, 63, 0, 0}, data, eoi}), jpeg,
       "DICOM: Invalid DICOM JPEG scan header"},
      // Header contents that libjpeg warns about while it reads the header (the DICOM parser's decoder
      // then ends the process): a JFIF header of major version 210, an Adobe transform it does not know.
      {"JFIF 210.1",
       jpeg_with(
           {{0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 210, 1, 0, 0, 1, 0, 1, 0, 0}, frame, scan, data, eoi}),
       jpeg, "DICOM: DICOM JPEG frame has an unknown JFIF version"},
      {"JFIF 1.2",
       jpeg_with(
           {{0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}, frame, scan, data, eoi}),
       jpeg, "ok"},
      // JPEG-LS: 0xFF before a byte below 0x80 is a stuffed bit, not a marker.
      {"JPEG-LS stuffed bits", jpeg_with({sof(0xF7, 8, 512, 512, 1), scan, {0x12, 0xFF, 0x7F, 0x01}, eoi}),
       ls, "ok"},
      {"JPEG-LS stray bytes", jpeg_with({sof(0xF7, 8, 512, 512, 1), {0x01}, scan, {0x12}, eoi}), ls, stray},
  };
  for (const Case& c : cases) {
    auto r = preflight_dicom_codestream(std::vector<Bytes>{c.stream}, layout, c.uid);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.expected) << c.what;
  }
  // Three components need a colour layout; with the gray one the component count would be refused
  // and the Adobe marker would not be what decides.
  auto colour = gray_layout(512, 512, 8);
  colour.color = true;
  colour.photometric = DicomPhotometric::Rgb;
  const auto adobe = [&](std::uint8_t transform) {
    // The length 14 counts itself, the five letters, three 16-bit fields and the transform byte at
    // the end. 0 means no transform and 1 YCbCr; 7 has no defined meaning.
    const Bytes app14 = {0xFF, 0xEE, 0, 14, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform};
    auto r = preflight_dicom_codestream(
        std::vector<Bytes>{jpeg_with({app14, sof(0xC0, 8, 512, 512, 3), scan, data, eoi})}, colour, jpeg);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(adobe(0), "ok");
  EXPECT_EQ(adobe(1), "ok");
  EXPECT_EQ(adobe(7), "DICOM: DICOM JPEG frame has an unknown Adobe colour transform");
  // The fuzzer's frame that ended the process this way: 12-bit extended JPEG with JFIF version 210.1.
  const Bytes fuzzed = {
      0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0xd2, 0x01, 0x00, 0x00, 0x01,
      0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02, 0x03, 0x02, 0x02, 0x03,
      0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04, 0x04, 0x05, 0x0a, 0x07,
      0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d, 0x0e, 0x12, 0x10, 0x0d,
      0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15, 0x15, 0x15, 0x0c, 0x0f,
      0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff, 0xc1, 0x00, 0x0b, 0x0c, 0x00, 0x10,
      0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x16, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x08, 0x0d, 0xff, 0xc4,
      0x00, 0x19, 0x10, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x07, 0x00, 0x23, 0x34, 0x41, 0x51, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01, 0x00,
      0x00, 0x3f, 0x00, 0xcb, 0x64, 0x04, 0x0f, 0xe3, 0xb7, 0x94, 0x91, 0x60, 0x40, 0xfe, 0x3b, 0x79,
      0x4a, 0x7f, 0x04, 0x0f, 0xe3, 0xb7, 0x94, 0x91, 0x50, 0x40, 0xfe, 0x3b, 0x79, 0x4b, 0xff, 0xd9,
  };
  // Twelve stored bits in sixteen allocated ones put the high bit at 11. gray_layout sets both
  // fields for full-width samples, so both have to be changed together.
  auto twelve = gray_layout(16, 16, 16);
  twelve.bits_stored = 12;
  twelve.high_bit = 11;
  auto r = preflight_dicom_codestream(std::vector<Bytes>{fuzzed}, twelve, "1.2.840.10008.1.2.4.51");
  EXPECT_EQ(r ? std::string("ok") : r.error().text(), "DICOM: DICOM JPEG frame has an unknown JFIF version");
}

}  // namespace
}  // namespace ij::io
