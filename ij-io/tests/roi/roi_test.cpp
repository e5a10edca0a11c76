#include "ij-io/roi/roi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <set>

#include "ij-core/selection.hpp"
#include "ij-core/tests/cpu_time.hpp"
#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/tests/allocations.hpp"
#include "ij-io/tests/deflate.hpp"

namespace ij::io {
namespace {

// The largest single request to the global allocator while tracking is on; the replaced allocation
// functions are at the end of this file.
using testing::largest_allocation;
using testing::track_allocations;

using core::PlanePosition;
using core::RoiPoint;
using core::RoiShape;
using RecordBytes = std::vector<std::byte>;

// ---------------------------------------------------------------------------------------------------------
// Byte-level record fixtures, laid out field by field (big-endian).

struct Record {
  RecordBytes b;
  explicit Record(std::size_t size = 64, std::uint16_t version = 228, std::uint8_t type = 1) : b(size) {
    std::memcpy(b.data(), "Iout", 4);
    u16(4, version);
    b[6] = std::byte{type};
  }
  Record& u8(std::size_t at, std::uint8_t v) {
    b[at] = std::byte{v};
    return *this;
  }
  Record& u16(std::size_t at, std::uint16_t v) {
    b[at] = std::byte(v >> 8);
    b[at + 1] = std::byte(v & 0xff);
    return *this;
  }
  Record& i16(std::size_t at, std::int16_t v) { return u16(at, static_cast<std::uint16_t>(v)); }
  Record& u32(std::size_t at, std::uint32_t v) {
    u16(at, static_cast<std::uint16_t>(v >> 16));
    return u16(at + 2, static_cast<std::uint16_t>(v & 0xffff));
  }
  Record& f32(std::size_t at, float v) { return u32(at, std::bit_cast<std::uint32_t>(v)); }
  // A composite path of `values` from offset 64, with its length at 36.
  Record& path(std::vector<float> values) {
    b.resize(64 + 4 * values.size());
    u32(36, static_cast<std::uint32_t>(values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) f32(64 + 4 * k, values[k]);
    return *this;
  }
};

std::uint32_t be32_at(const RecordBytes& b, std::size_t at) {
  return std::uint32_t(std::to_integer<unsigned>(b[at])) << 24 |
         std::uint32_t(std::to_integer<unsigned>(b[at + 1])) << 16 |
         std::uint32_t(std::to_integer<unsigned>(b[at + 2])) << 8 |
         std::uint32_t(std::to_integer<unsigned>(b[at + 3]));
}
std::uint16_t be16_at(const RecordBytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[at]) << 8 |
                                    std::to_integer<unsigned>(b[at + 1]));
}

void expect_error(const std::expected<RoiRecord, IoError>& r, IoError::Kind kind, std::string_view text) {
  ASSERT_FALSE(r) << "read succeeded";
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().text(), text);
}

RoiShape polygon(std::vector<RoiPoint> pts, bool freehand = false) {
  return {RoiShape::Polygon{std::move(pts), freehand}};
}
RoiShape rect(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return {RoiShape::Rect{{x, y, w, h}}};
}

RoiRecord round_trip(const RoiRecord& r, std::string_view file_name = "file.roi") {
  auto bytes = write_roi(r);
  EXPECT_TRUE(bytes) << bytes.error().text();
  if (!bytes) return {};
  auto back = read_roi(*bytes, file_name);
  EXPECT_TRUE(back) << back.error().text();
  return back ? *back : RoiRecord{};
}

// ---------------------------------------------------------------------------------------------------------
// Records.

TEST(ReadRoi, SignatureAndHeaderOnlyRectangle) {
  const Record full;
  expect_error(read_roi(std::span(full.b).first(63), "a.roi"), IoError::Kind::Message,
               "not an ImageJ ROI: missing Iout header");
  Record other;
  std::memcpy(other.b.data(), "Iour", 4);
  expect_error(read_roi(other.b, "a.roi"), IoError::Kind::Message, "not an ImageJ ROI: missing Iout header");

  Record header(64, 0, 1);
  header.i16(8, 3).i16(10, 2).i16(12, 8).i16(14, 7);
  const auto r = read_roi(header.b, "cell.roi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shape, rect(2, 3, 5, 5));
  EXPECT_EQ(r->position, std::nullopt);
  EXPECT_EQ(r->name, "cell");
}

TEST(ReadRoi, RectAndOvalUseSignedEdges) {
  Record rec(64, 228, 1);
  rec.i16(8, -2).i16(10, -5).i16(12, 4).i16(14, 10);
  EXPECT_EQ(read_roi(rec.b, "r")->shape, rect(0, 0, 15, 6));
  rec.u8(6, 2).i16(14, -9);  // right left of left: width 0
  EXPECT_EQ(read_roi(rec.b, "r")->shape, (RoiShape{RoiShape::Oval{{0, 0, 0, 6}}}));
}

// An oval past the top or left edge stays where its edges put it: over a 400 × 300 plane the oval of edges
// -32768 … 32767 covers every pixel, and one 10 px off the left edge covers the pixels of its ellipse.
TEST(ReadRoi, AnOvalPastTheTopOrLeftEdgeKeepsItsPlace) {
  struct Case {
    std::int16_t top, left, bottom, right;
    std::uint64_t width, height;
  };
  for (const Case c : {Case{-32768, -32768, 32767, 32767, 400, 300}, Case{5, -10, 35, 30, 50, 50},
                       Case{-7, 3, 13, 23, 40, 40}}) {
    Record rec(64, 228, 2);
    rec.i16(8, c.top).i16(10, c.left).i16(12, c.bottom).i16(14, c.right);
    const auto read = read_roi(rec.b, "o");
    ASSERT_TRUE(read) << read.error().text();
    const auto mask = core::to_mask(read->shape, c.width, c.height);
    ASSERT_TRUE(mask);
    // The ellipse's own pixels: those whose centres lie inside it (a few centres on its outline may fall
    // either way).
    const double rx = (double(c.right) - c.left) / 2, ry = (double(c.bottom) - c.top) / 2;
    const double cx = c.left + rx, cy = c.top + ry;
    std::uint64_t inside = 0, differ = 0;
    for (std::uint64_t y = 0; y < c.height; ++y)
      for (std::uint64_t x = 0; x < c.width; ++x) {
        const double u = (double(x) + 0.5 - cx) / rx, v = (double(y) + 0.5 - cy) / ry;
        const bool in = u * u + v * v <= 1.0;
        inside += in;
        const bool masked = x >= mask->x && x < mask->x + mask->width && y >= mask->y &&
                            y < mask->y + mask->height &&
                            mask->data[(y - mask->y) * mask->width + (x - mask->x)] != 0;
        differ += in != masked;
      }
    EXPECT_GT(inside, 0u);
    EXPECT_LE(differ, 2u) << c.left << "," << c.top << ": " << inside << " pixels inside";
  }
}

TEST(ReadRoi, TypeCodes) {
  // Refused in words: the kind of region, never a pixel format.
  for (std::uint8_t code : {4, 5}) {
    expect_error(read_roi(Record(64, 228, code).b, "x"), IoError::Kind::Message,
                 "polyline and freeline ROIs are not supported yet");
  }
  expect_error(read_roi(Record(64, 228, 9).b, "x"), IoError::Kind::Message, "angle ROIs are not supported");
  for (std::uint8_t code : {6, 11, 255}) {
    expect_error(read_roi(Record(64, 228, code).b, "x"), IoError::Kind::Message,
                 "ROI type " + std::to_string(code) + " is not supported");
  }
  // Polygon kinds: 0 and 8 plain, 7 freehand, 10 points; one point at left 4 + 1, top 6 + 2.
  const std::pair<std::uint8_t, RoiShape> kinds[] = {
      {0, polygon({{5, 8}})},
      {8, polygon({{5, 8}})},
      {7, polygon({{5, 8}}, true)},
      {10, {RoiShape::Points{{{5, 8}}}}},
  };
  for (const auto& [code, shape] : kinds) {
    Record rec(68, 228, code);
    rec.i16(8, 6).i16(10, 4).u16(16, 1).i16(64, 1).i16(66, 2);
    EXPECT_EQ(read_roi(rec.b, "x")->shape, shape) << int(code);
  }
  Record line(64, 228, 3);
  line.f32(18, 1.5f).f32(22, -2).f32(26, 1e30f).f32(30, NAN);
  const auto l = std::get<RoiShape::Line>(read_roi(line.b, "x")->shape.value);
  EXPECT_EQ(l.x1, 1.5);
  EXPECT_EQ(l.y1, -2);
  EXPECT_EQ(l.x2, double(1e30f));
  EXPECT_TRUE(std::isnan(l.y2));  // lines are taken as they are
}

TEST(ReadRoi, PointData) {
  Record short_polygon(70, 228, 0);
  short_polygon.u16(16, 3);
  expect_error(read_roi(short_polygon.b, "x"), IoError::Kind::Truncated,
               "ROI data ends before its declared contents");

  // Subpixel values are used from version 222 on; version 221 keeps the integer offsets.
  for (std::uint16_t version : {221, 222}) {
    Record rec(64 + 12 * 2, version, 0);
    rec.i16(8, 10).i16(10, 20).u16(16, 2).u16(50, 0x0080);
    rec.i16(64, -1).i16(66, 3).i16(68, 0).i16(70, 5);
    rec.f32(72, 0.25f).f32(76, 1.75f).f32(80, -3.5f).f32(84, 100.125f);
    const auto r = read_roi(rec.b, "x");
    ASSERT_TRUE(r);
    const auto want =
        version == 222 ? polygon({{0.25, -3.5}, {1.75, 100.125}}) : polygon({{19, 10}, {23, 15}});
    EXPECT_EQ(r->shape, want) << version;
  }
  // Subpixel data announced but missing.
  Record missing(64 + 4, 228, 0);
  missing.u16(16, 1).u16(50, 0x0080);
  expect_error(read_roi(missing.b, "x"), IoError::Kind::Truncated,
               "ROI data ends before its declared contents");
  // No points.
  EXPECT_EQ(read_roi(Record(64, 228, 10).b, "x")->shape, (RoiShape{RoiShape::Points{}}));
}

TEST(ReadRoi, CompositePaths) {
  Record truncated(72, 228, 1);
  truncated.u32(36, 2).f32(64, 0).f32(68, 5);
  expect_error(read_roi(truncated.b, "x"), IoError::Kind::Message,
               "not an ImageJ ROI: truncated composite point");
  Record wrong_type(64 + 16, 228, 0);
  wrong_type.u32(36, 4);
  expect_error(read_roi(wrong_type.b, "x"), IoError::Kind::Message,
               "not an ImageJ ROI: invalid composite path length");
  Record too_long(64 + 12, 228, 1);
  too_long.u32(36, 4);
  expect_error(read_roi(too_long.b, "x"), IoError::Kind::Message,
               "not an ImageJ ROI: invalid composite path length");

  const auto good = read_roi(Record().path({0, 0, 0, 1, 10, 0, 1, 10, 10, 4}).b, "x");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->shape, (RoiShape{RoiShape::Compound{{{{0, 0}, {10, 0}, {10, 10}}}}}));
  EXPECT_EQ(read_roi(Record().path({0, 0, 0, 1, 1, 1, 4}).b, "x")->shape, (RoiShape{RoiShape::Compound{}}));
  // Path coordinates are absolute: the header's left and top do not move them.
  EXPECT_EQ(read_roi(Record().path({0, 1, 1, 1, 2, 1, 1, 2, 2, 4}).i16(8, 50).i16(10, 50).b, "x")->shape,
            (RoiShape{RoiShape::Compound{{{{1, 1}, {2, 1}, {2, 2}}}}}));

  const struct {
    std::vector<float> path;
    IoError::Kind kind;
    const char* text;
  } failures[] = {
      {{1, 0, 0, 4}, IoError::Kind::Message, "not an ImageJ ROI: composite path must start with Move"},
      {{0, 0, 0, 1, 1, 0, 1, 1, 1}, IoError::Kind::Message, "not an ImageJ ROI: unclosed composite contour"},
      {{0, 0, 0, 0, 1, 1, 4}, IoError::Kind::Message, "not an ImageJ ROI: unclosed composite contour"},
      {{0, 0, 0, 3, 1, 1, 2, 2, 3, 3, 4},
       IoError::Kind::Message,
       "curved ImageJ ShapeROI paths are not supported yet"},
      {{0, 0, 0, 2, 1, 1, 2, 2, 4},
       IoError::Kind::Message,
       "curved ImageJ ShapeROI paths are not supported yet"},
      {{0, NAN, 0, 4}, IoError::Kind::Message, "not an ImageJ ROI: non-finite composite point"},
      {{0, 0, INFINITY, 4}, IoError::Kind::Message, "not an ImageJ ROI: non-finite composite point"},
      {{7, 0, 0, 4}, IoError::Kind::Message, "not an ImageJ ROI: invalid composite path command"},
      {{NAN, 0, 0, 4}, IoError::Kind::Message, "not an ImageJ ROI: invalid composite path command"},
      {{0, 0, 0, 1, 1}, IoError::Kind::Message, "not an ImageJ ROI: truncated composite point"},
  };
  for (const auto& f : failures) expect_error(read_roi(Record().path(f.path).b, "x"), f.kind, f.text);
}

TEST(ReadRoi, PositionAndName) {
  // Second header at 64 with channel 0, slice 3, frame 0 and a name "Zé" plus an unpaired surrogate.
  const auto with_second_header = [](std::uint16_t version) {
    Record rec(64 + 64 + 8, version, 1);
    rec.u32(60, 64).u32(56, 9);
    rec.u32(64 + 4, 0).u32(64 + 8, 3).u32(64 + 12, 0).u32(64 + 16, 128).u32(64 + 20, 4);
    rec.u16(128, 'Z').u16(130, 0x00E9).u16(132, 0xD800).u16(134, 'x');
    return rec;
  };
  const auto r = read_roi(with_second_header(228).b, "file.roi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->position, (PlanePosition{0, 2, 0}));
  EXPECT_EQ(r->name, "Z\u00E9\uFFFDx");
  // Before version 218 the second header is ignored and the field at 56 gives the slice.
  const auto old = read_roi(with_second_header(217).b, "file.roi");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->position, (PlanePosition{0, 8, 0}));
  EXPECT_EQ(old->name, "file");
  // A second header past the end is ignored as well.
  Record past(64, 228, 1);
  past.u32(60, 8);
  EXPECT_EQ(read_roi(past.b, "a")->name, "a");
  // A name past the end falls back to the file name; a surrogate pair decodes.
  Record pair(64 + 64 + 4, 228, 1);
  pair.u32(60, 64).u32(64 + 4, 2).u32(64 + 16, 128).u32(64 + 20, 2).u16(128, 0xD83D).u16(130, 0xDE00);
  EXPECT_EQ(read_roi(pair.b, "f")->name, "\U0001F600");
  EXPECT_EQ(read_roi(pair.b, "f")->position, (PlanePosition{1, 0, 0}));
  pair.u32(64 + 20, 3);
  EXPECT_EQ(read_roi(pair.b, "f")->name, "f");

  const std::pair<const char*, const char*> file_names[] = {
      {"cell.roi", "cell"}, {"a.roi.roi", "a"}, {".roi", ""}, {"X.ROI", "X.ROI"}, {"b.roi.zip", "b.roi.zip"}};
  for (const auto& [file, name] : file_names) EXPECT_EQ(read_roi(Record().b, file)->name, name) << file;
}

TEST(WriteRoi, ByteLayoutOfAPolygon) {
  RoiRecord r{PlanePosition{0, 0, 0}, "ab", polygon({{3, 4}, {10, 4}, {10, 9}})};
  const auto bytes = write_roi(r);
  ASSERT_TRUE(bytes);
  const RecordBytes& b = *bytes;
  ASSERT_EQ(b.size(), 64u + 12 + 64 + 4);  // D = 4n without subpixel data
  EXPECT_EQ(std::memcmp(b.data(), "Iout", 4), 0);
  EXPECT_EQ(be16_at(b, 4), 228);
  EXPECT_EQ(std::to_integer<int>(b[6]), 0);
  EXPECT_EQ(be16_at(b, 8), 4);    // top
  EXPECT_EQ(be16_at(b, 10), 3);   // left
  EXPECT_EQ(be16_at(b, 12), 9);   // bottom
  EXPECT_EQ(be16_at(b, 14), 10);  // right
  EXPECT_EQ(be16_at(b, 16), 3);
  EXPECT_EQ(be16_at(b, 50), 0);
  EXPECT_EQ(be32_at(b, 60), 76u);
  EXPECT_EQ(be16_at(b, 64), 0);
  EXPECT_EQ(be16_at(b, 66), 7);
  EXPECT_EQ(be16_at(b, 68), 7);
  EXPECT_EQ(be16_at(b, 70), 0);
  EXPECT_EQ(be16_at(b, 74), 5);
  EXPECT_EQ(be32_at(b, 76 + 4), 1u);  // position (0, 0, 0) is stored 1-based
  EXPECT_EQ(be32_at(b, 76 + 8), 1u);
  EXPECT_EQ(be32_at(b, 76 + 12), 1u);
  EXPECT_EQ(be32_at(b, 76 + 16), 140u);
  EXPECT_EQ(be32_at(b, 76 + 20), 2u);
  EXPECT_EQ(be16_at(b, 140), 'a');
  EXPECT_EQ(be16_at(b, 142), 'b');
}

TEST(WriteRoi, FieldsThatDoNotFit) {
  const struct {
    RoiShape shape;
    const char* text;
  } cases[] = {
      {polygon({}), "ROI top 2147483647"},
      {{RoiShape::Points{}}, "ROI top 2147483647"},
      {rect(40000, 0, 1, 1), "ROI left 40000"},
      {rect(0, 32767, 1, 1), "ROI bottom 32768"},
      {{RoiShape::Line{-40000.5, 0, 1, 1}}, "ROI left -40001"},
      {{RoiShape::Line{0, 0, 32767.5, 1}}, "ROI right 32768"},
  };
  for (const auto& c : cases) {
    const auto r = write_roi({std::nullopt, "n", c.shape});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), IoError::Kind::UnsupportedPixelFormat);
    EXPECT_EQ(r.error().text(),
              std::string("unsupported pixel format: ") + c.text + " does not fit the ImageJ ROI format");
  }
  std::vector<RoiPoint> many(65536, RoiPoint{1, 1});
  const auto r = write_roi({std::nullopt, "n", polygon(many)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "unsupported pixel format: ROI coordinate count 65536 does not fit the ImageJ ROI format");
  many.pop_back();
  EXPECT_TRUE(write_roi({std::nullopt, "n", polygon(many)}));
}

TEST(WriteRoi, SubpixelAndWideShapes) {
  // A fractional coordinate: subpixel data, read back as the nearest f32 values.
  const auto sub = write_roi({std::nullopt, "s", polygon({{0.5, 1}, {0.1, 7}})});
  ASSERT_TRUE(sub);
  EXPECT_EQ(be16_at(*sub, 50), 0x0080);
  EXPECT_EQ(sub->size(), 64u + 24 + 64 + 2);
  EXPECT_EQ(read_roi(*sub, "x")->shape, polygon({{0.5, 1}, {double(0.1f), 7}}));
  // Whole coordinates spanning more than the 16-bit offsets: stored with absolute values, read back exactly.
  const RoiShape wide = polygon({{-20000, 0}, {20000, 5}, {0, 30000}}, true);
  const auto w = write_roi({std::nullopt, "w", wide});
  ASSERT_TRUE(w);
  EXPECT_EQ(be16_at(*w, 50), 0x0080);
  EXPECT_EQ(read_roi(*w, "x")->shape, wide);
  const RoiShape tall{RoiShape::Points{{{0, -32768}, {3, 32767}}}};
  EXPECT_EQ(round_trip({std::nullopt, "t", tall}).shape, tall);
  // Just within the offsets: no subpixel data.
  const auto edge = write_roi({std::nullopt, "e", polygon({{0, 0}, {32767, 0}, {0, 1}})});
  ASSERT_TRUE(edge);
  EXPECT_EQ(be16_at(*edge, 50), 0);
  EXPECT_EQ(read_roi(*edge, "x")->shape, polygon({{0, 0}, {32767, 0}, {0, 1}}));
}

TEST(WriteRoi, RoundTripsOfEveryShapeKind) {
  const RoiRecord records[] = {
      {std::nullopt, "rect", rect(3, 4, 10, 5)},
      {PlanePosition{2, 5, 7}, "oval", {RoiShape::Oval{{0, 0, 32767, 1}}}},
      {std::nullopt, "poly", polygon({{1, 1}, {5, 1}, {5, 9}})},
      {PlanePosition{0, 0, 0}, "free", polygon({{1.25, 1}, {5, 1.5}, {5, 9}}, true)},
      {std::nullopt,
       "ring",
       {RoiShape::Compound{{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{3, 3}, {3, 7}, {7, 7}, {7, 3}}}}}},
      {std::nullopt, "line", {RoiShape::Line{0.5, 1.5, 200.25, -3}}},
      {PlanePosition{1, 2, 3}, "pts", {RoiShape::Points{{{1, 2}, {3.5, 4}, {-7, 0}}}}},
      {std::nullopt, "Zellkern \u00B5m \U0001F52C", rect(0, 0, 1, 1)},
  };
  for (const RoiRecord& r : records) EXPECT_EQ(round_trip(r), r) << r.name;

  // An empty Compound is written as a closed move to the origin and reads back empty.
  const auto empty = write_roi({std::nullopt, "e", {RoiShape::Compound{{{}, {}}}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(be32_at(*empty, 36), 4u);
  EXPECT_EQ(std::bit_cast<float>(be32_at(*empty, 64 + 12)), 4.0f);
  EXPECT_EQ(read_roi(*empty, "e")->shape, (RoiShape{RoiShape::Compound{}}));
  // An empty name reads back as the file name.
  EXPECT_EQ(round_trip({std::nullopt, "", rect(0, 0, 1, 1)}, "from-file.roi").name, "from-file");
}

// ---------------------------------------------------------------------------------------------------------
// Archives. Fixtures are ZIP files written out from the container layout.

void put_le(RecordBytes& b, std::uint64_t v, int n) {
  // Widths past 8 bytes are runs of zero fields.
  for (int k = 0; k < n; ++k) b.push_back(k < 8 ? std::byte((v >> (8 * k)) & 0xff) : std::byte{0});
}
void put_text(RecordBytes& b, std::string_view s) {
  const std::size_t at = b.size();
  b.resize(at + s.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}
void append(RecordBytes& b, const RecordBytes& more) { b.insert(b.end(), more.begin(), more.end()); }

RecordBytes raw_deflate(const RecordBytes& data) {
  const auto packed = testing::deflate_stream(std::span(data), testing::Wrapping::Raw, 1);
  const auto bytes = std::as_bytes(std::span(packed));
  return RecordBytes(bytes.begin(), bytes.end());
}

struct Entry {
  Entry(std::string name_, RecordBytes data_, std::uint16_t method_ = 8,
        std::optional<std::uint32_t> declared_ = {}, std::uint16_t flags_ = 0,
        bool bad_local_signature_ = false)
      : name(std::move(name_)),
        data(std::move(data_)),
        method(method_),
        declared(declared_),
        flags(flags_),
        bad_local_signature(bad_local_signature_) {}
  std::string name;
  RecordBytes data;
  std::uint16_t method;                   // 8 Deflate, 0 stored
  std::optional<std::uint32_t> declared;  // uncompressed size written in the headers
  std::uint16_t flags;
  bool bad_local_signature;
};

// Local headers with their data, the central directory and the end record.
RecordBytes zip_of(const std::vector<Entry>& entries, const RecordBytes& before_directory = {}) {
  RecordBytes out, dir;
  for (const Entry& e : entries) {
    const RecordBytes stored = e.method == 8 ? raw_deflate(e.data) : e.data;
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size()));
    const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint64_t offset = out.size();
    put_text(out, e.bad_local_signature ? "PK\x09\x09" : "PK\x03\x04");
    put_le(out, 20, 2);
    put_le(out, e.flags, 2);
    put_le(out, e.method, 2);
    put_le(out, 0, 4);  // time, date
    put_le(out, crc, 4);
    put_le(out, stored.size(), 4);
    put_le(out, size, 4);
    put_le(out, e.name.size(), 2);
    put_le(out, 0, 2);
    put_text(out, e.name);
    append(out, stored);

    put_text(dir, "PK\x01\x02");
    put_le(dir, 20, 2);
    put_le(dir, 20, 2);
    put_le(dir, e.flags, 2);
    put_le(dir, e.method, 2);
    put_le(dir, 0, 4);
    put_le(dir, crc, 4);
    put_le(dir, stored.size(), 4);
    put_le(dir, size, 4);
    put_le(dir, e.name.size(), 2);
    put_le(dir, 0, 2 + 2 + 2 + 2 + 4);
    put_le(dir, offset, 4);
    put_text(dir, e.name);
  }
  append(out, before_directory);
  const std::uint64_t dir_offset = out.size();
  append(out, dir);
  put_text(out, "PK\x05\x06");
  put_le(out, 0, 4);
  put_le(out, entries.size(), 2);
  put_le(out, entries.size(), 2);
  put_le(out, dir.size(), 4);
  put_le(out, dir_offset, 4);
  put_le(out, 0, 2);
  return out;
}

class RoiSetFile : public ::testing::Test {
 protected:
  std::filesystem::path write(const RecordBytes& bytes, std::string_view name = "set.zip") {
    const auto path = dir_ / name;
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::expected<RoiSet, IoError> read(const RecordBytes& bytes) {
    RoiSetLimits limits = default_roi_set_limits();
    return read_roi_set(write(bytes), limits);
  }
  void expect_set_error(const RecordBytes& bytes, IoError::Kind kind, std::string_view text) {
    const auto r = read(bytes);
    ASSERT_FALSE(r) << "read succeeded";
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(r.error().text(), text);
  }

  core::testing::TempDir temp_;
  const std::filesystem::path& dir_ = temp_.path();
};

RecordBytes record_bytes(const RoiRecord& r) { return *write_roi(r); }

constexpr const char* collection_text = "ROI set: ROI collection exceeds its count or aggregate memory limit";
constexpr const char* zip64_text = "ROI: Invalid ZIP64 footer or unsupported prepended ZIP64 archive";

TEST_F(RoiSetFile, RoundTripInOrderWithUniqueNames) {
  const std::vector<RoiRecord> records = {
      {std::nullopt, "cell", rect(1, 2, 3, 4)},
      {PlanePosition{2, 0, 4}, "nucleus", {RoiShape::Oval{{5, 6, 7, 8}}}},
      {PlanePosition{0, 3, 0},
       "cell",
       {RoiShape::Compound{{{{0, 0}, {9, 0}, {9, 9}, {0, 9}}, {{2, 2}, {2, 5}, {5, 5}, {5, 2}}}}}},
      {std::nullopt, "cell", polygon({{0.5, 0.5}, {4, 1}, {2, 6.25}}, true)},
      {std::nullopt, "cell-2", {RoiShape::Line{0, 0, 3, 4}}},
      {PlanePosition{1, 1, 1}, "../../etc/passwd", {RoiShape::Points{{{1, 1}, {2.5, 3}}}}},
  };
  const auto archive = write_roi_set_archive(records);
  ASSERT_TRUE(archive) << archive.error().text();
  RoiSetLimits limits = default_roi_set_limits();
  const auto set = read_roi_set(write(*archive), limits);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->records, records);
  EXPECT_EQ(set->skipped, 0u);
  EXPECT_EQ(limits.count, 100'000u - records.size());
  EXPECT_LT(limits.bytes, default_roi_set_limits().bytes);
  EXPECT_LT(limits.memory, default_roi_set_limits().memory);

  // The entries in the container, and their compression.
  const std::string text(reinterpret_cast<const char*>(archive->data()), archive->size());
  for (const char* name :
       {"cell.roi", "nucleus.roi", "cell-2.roi", "cell-3.roi", "cell-2-2.roi", "etcpasswd.roi"})
    EXPECT_NE(text.find(name), std::string::npos) << name;
  EXPECT_EQ(std::to_integer<int>((*archive)[8]), 8);  // the first local header's method: Deflate
}

// Every entry of the container is dated at the ZIP epoch and carries the mode of a regular file 0644, in
// its local header (time 0, date 0x0021) and its directory record (made on Unix, attributes 0100644 << 16),
// so the same list always gives the same bytes.
TEST_F(RoiSetFile, EntriesCarryTheZipEpochAndMode0644) {
  const std::vector<RoiRecord> records = {{std::nullopt, "a", rect(1, 2, 3, 4)},
                                          {std::nullopt, "b", rect(5, 6, 7, 8)}};
  const auto archive = write_roi_set_archive(records);
  ASSERT_TRUE(archive) << archive.error().text();
  const auto u8 = [&](std::size_t at) { return std::to_integer<std::uint32_t>((*archive)[at]); };
  const auto le16 = [&](std::size_t at) { return u8(at) | u8(at + 1) << 8; };
  const auto le32 = [&](std::size_t at) { return le16(at) | le16(at + 2) << 16; };
  std::size_t local = 0, central = 0;
  for (std::size_t at = 0; at + 46 <= archive->size(); ++at) {
    const std::uint32_t signature = le32(at);
    if (signature == 0x04034b50) {
      ++local;
      EXPECT_EQ(le16(at + 10), 0u) << "local time at " << at;
      EXPECT_EQ(le16(at + 12), 0x0021u) << "local date at " << at;
    } else if (signature == 0x02014b50) {
      ++central;
      EXPECT_EQ(u8(at + 5), 3u) << "made by at " << at;  // Unix
      EXPECT_EQ(le16(at + 12), 0u);
      EXPECT_EQ(le16(at + 14), 0x0021u);
      EXPECT_EQ(le32(at + 38), 0100644u << 16) << "attributes at " << at;
    }
  }
  EXPECT_EQ(local, 2u);
  EXPECT_EQ(central, 2u);
  EXPECT_EQ(*write_roi_set_archive(records), *archive);
}

TEST_F(RoiSetFile, EntryNames) {
  const std::vector<RoiRecord> records = {
      {std::nullopt, "cell", {}},   {std::nullopt, "cell", {}},   {std::nullopt, "cell", {}},
      {std::nullopt, "cell-2", {}}, {std::nullopt, "a/b\\c", {}}, {std::nullopt, "..", {}},
      {std::nullopt, "", {}},       {std::nullopt, "", {}},       {std::nullopt, "Cell", {}}};
  EXPECT_EQ(roi_set_entry_names(records),
            (std::vector<std::string>{"cell.roi", "cell-2.roi", "cell-3.roi", "cell-2-2.roi", "abc.roi",
                                      ".roi", "-2.roi", "-3.roi", "Cell.roi"}));
}

TEST_F(RoiSetFile, ManyRegionsOfOneName) {
  // Each name is found without trying again the counters already given: 20000 regions of one name take
  // milliseconds, not the minutes of a search from 2 for every region.
  std::vector<RoiRecord> records(20'000, RoiRecord{std::nullopt, "cell", {}});
  records[5].name = "cell-9";
  records[9].name = "cell-2";
  std::vector<std::string> names;
  EXPECT_LT(ij::core::testing::cpu_seconds_of([&] { names = roi_set_entry_names(records); }), 5.0);
  ASSERT_EQ(names.size(), records.size());
  EXPECT_EQ(names[0], "cell.roi");
  EXPECT_EQ(names[4], "cell-5.roi");
  EXPECT_EQ(names[5], "cell-9.roi");
  EXPECT_EQ(names[8], "cell-8.roi");
  EXPECT_EQ(names[9], "cell-2-2.roi");
  EXPECT_EQ(names[10], "cell-10.roi");        // 9 was given to the region named cell-9
  EXPECT_EQ(names.back(), "cell-19999.roi");  // 19998 regions named cell, 9 skipped
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST_F(RoiSetFile, SavePanelDefaults) {
  const std::vector<RoiRecord> one = {{std::nullopt, "nucleus", {}}};
  const RoiSavePanel single = roi_save_panel(one);
  EXPECT_EQ(single.file_name, "nucleus.roi");
  EXPECT_EQ(single.extensions, (std::vector<std::string>{"roi", "zip"}));
  EXPECT_EQ(single.filter_label, "ImageJ ROIs");
  const std::vector<RoiRecord> two = {{std::nullopt, "a", {}}, {std::nullopt, "b", {}}};
  const RoiSavePanel many = roi_save_panel(two);
  EXPECT_EQ(many.file_name, "RoiSet.zip");
  EXPECT_EQ(many.extensions, (std::vector<std::string>{"zip"}));
  EXPECT_EQ(roi_save_panel({}).file_name, "RoiSet.zip");
}

RecordBytes file_bytes(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  const std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  RecordBytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

TEST_F(RoiSetFile, SaveChoosesTheFormByExtensionAndKeepsTheOldFileOnFailure) {
  const std::vector<RoiRecord> records = {{std::nullopt, "a", rect(1, 1, 2, 2)},
                                          {std::nullopt, "b", rect(3, 3, 1, 1)}};
  // ".ROI", compared lower-cased: one record, the first region.
  const auto single = dir_ / "one.ROI";
  ASSERT_TRUE(save_roi_set(single, records));
  EXPECT_EQ(file_bytes(single), *write_roi(records[0]));
  EXPECT_EQ(save_roi_set(dir_ / "none.roi", {}).error(), IoError::message("no ROI to save"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.roi"));

  const auto archive = dir_ / "RoiSet.zip";
  ASSERT_TRUE(save_roi_set(archive, records));
  RoiSetLimits limits = default_roi_set_limits();
  const auto set = read_roi_set(archive, limits);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->records, records);

  // A region that cannot be encoded fails the save before anything is written: the old archive stays.
  const RecordBytes before = file_bytes(archive);
  const std::vector<RoiRecord> bad = {records[0], {std::nullopt, "far", rect(40000, 0, 1, 1)}};
  const auto failed = save_roi_set(archive, bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "unsupported pixel format: ROI left 40000 does not fit the ImageJ ROI format");
  EXPECT_EQ(file_bytes(archive), before);
  // So does a failure of the publish step (here: the destination's folder is missing).
  EXPECT_FALSE(save_roi_set(dir_ / "missing" / "x.zip", records));
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(RoiSetFile, EmptyArchive) {
  const auto set = read(zip_of({}));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE(set->records.empty());
  EXPECT_EQ(set->skipped, 0u);
  const auto written = write_roi_set_archive({});
  ASSERT_TRUE(written);
  EXPECT_TRUE(read(*written));
}

TEST_F(RoiSetFile, NamesPassedOverAndSkippedEntries) {
  Record polyline(64, 228, 4);
  const auto set = read(zip_of({
      {"a.txt", record_bytes({std::nullopt, "t", rect(0, 0, 1, 1)})},
      {"dir/", {}, 0},
      {"b.ROI", record_bytes({std::nullopt, "u", rect(0, 0, 1, 1)})},
      {"sub/c.roi", record_bytes({std::nullopt, "", rect(1, 1, 2, 2)})},
      {"x.roi", RecordBytes(100, std::byte{7})},
      {"p.roi", polyline.b, 0},
      {".roi", record_bytes({std::nullopt, "", rect(2, 2, 1, 1)})},
      {"big.roi", RecordBytes(10, std::byte{1}), 8, 16'777'217},
      {"last.roi", record_bytes({std::nullopt, "kept", rect(5, 5, 1, 1)}), 0},
  }));
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->records.size(), 3u);
  EXPECT_EQ(set->records[0].name, "c");
  EXPECT_EQ(set->records[0].shape, rect(1, 1, 2, 2));
  EXPECT_EQ(set->records[1].name, "");
  EXPECT_EQ(set->records[2].name, "kept");
  EXPECT_EQ(set->skipped, 3u);  // x.roi, p.roi and big.roi
}

TEST_F(RoiSetFile, ContainerFailuresFailTheWholeSet) {
  const RecordBytes good = record_bytes({std::nullopt, "g", rect(0, 0, 1, 1)});
  // The texts after "zip: " are the ZIP reader's own.
  const struct {
    Entry bad;
    const char* text;
  } cases[] = {
      {{"enc.txt", good, 8, std::nullopt, 1}, "zip: No password provided"},  // encrypted, whatever its name
      {{"bz.roi", good, 0, std::nullopt, 0, true},
       "zip: Not a zip archive"},  // local header without signature
  };
  for (const auto& c : cases) {
    const auto r = read(zip_of({{"ok.roi", good}, c.bad}));
    ASSERT_FALSE(r) << c.bad.name << " read with " << r->records.size() << " records";
    EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
    EXPECT_EQ(r.error().text(), c.text);
  }
  RecordBytes bzip = zip_of({{"m.roi", good, 0}});
  bzip[8] = std::byte{12};                          // local method
  bzip[30 + 5 + good.size() + 10] = std::byte{12};  // central method
  expect_set_error(bzip, IoError::Kind::Message, "zip: Compression method not supported");
  expect_set_error(RecordBytes(100, std::byte{0}), IoError::Kind::Message, "zip: Not a zip archive");
  RoiSetLimits limits = default_roi_set_limits();
  const auto missing = read_roi_set(dir_ / "missing.zip", limits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::Io);
}

TEST_F(RoiSetFile, EntryThatInflatesPastTheLimit) {
  // Declares 10 bytes, inflates to 16 MiB + 1: stopped one byte past the limit.
  const auto r = read(zip_of({{"bomb.roi", RecordBytes(16'777'217 + 4096, std::byte{0}), 8, 10}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Context);
  EXPECT_EQ(r.error().text(), "ROI: Encoded input exceeds the 16777216-byte import limit");
  // Exactly 16 MiB is accepted (and is not a record: skipped).
  const auto at_limit = read(zip_of({{"full.roi", RecordBytes(16'777'216, std::byte{0}), 8}}));
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->skipped, 1u);
}

TEST_F(RoiSetFile, EntryBufferNeverPassesTheLimitByMoreThanOneByte) {
  // Entries that inflate past the limit, declaring a small size and exactly the limit: the buffer that
  // collects the data stops growing at the limit plus the one byte that shows the excess.
  for (const std::uint32_t declared : {10u, 16'777'216u}) {
    const auto path =
        write(zip_of({{"bomb.roi", RecordBytes(16'777'217 + 4096, std::byte{0}), 8, declared}}));
    RoiSetLimits limits = default_roi_set_limits();
    largest_allocation = 0;
    track_allocations = true;
    const auto r = read_roi_set(path, limits);
    track_allocations = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "ROI: Encoded input exceeds the 16777216-byte import limit");
    EXPECT_LE(largest_allocation.load(), 16'777'217u) << declared;
  }
}

TEST_F(RoiSetFile, Budgets) {
  const RecordBytes rec = record_bytes({std::nullopt, "n", rect(0, 0, 1, 1)});
  const auto path = write(zip_of({{"a.roi", rec}, {"b.roi", rec}}));
  const struct {
    RoiSetLimits limits;
    bool ok;
  } cases[] = {
      {{2 * rec.size(), 1 << 20, 2}, true},
      {{2 * rec.size() - 1, 1 << 20, 2}, false},  // second entry's declared size past the bytes left
      {{1 << 20, 1 << 20, 1}, false},             // count spent
      {{1 << 20, 96 + 15 + 96, 2}, false},        // second record's charge past the memory left
  };
  for (const auto& c : cases) {
    RoiSetLimits limits = c.limits;
    const auto r = read_roi_set(path, limits);
    EXPECT_EQ(bool(r), c.ok) << c.limits.bytes << " " << c.limits.memory << " " << c.limits.count;
    if (!r) {
      EXPECT_EQ(r.error().text(), collection_text);
    } else {
      EXPECT_EQ(limits.bytes, 0u);
    }
  }
}

TEST_F(RoiSetFile, FileOverTheSizeLimit) {
  const auto path = dir_ / "huge.zip";
  std::filesystem::resize_file(write({}, "huge.zip"), 134'217'729);
  RoiSetLimits limits = default_roi_set_limits();
  const auto r = read_roi_set(path, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), collection_text);
}

// A ZIP64 end record at R declaring the entry counts, its locator and the classic end record.
RecordBytes zip64_footer(std::uint64_t r, std::uint64_t on_disk, std::uint64_t total,
                         std::uint64_t size = 44) {
  RecordBytes b;
  put_text(b, "PK\x06\x06");
  put_le(b, size, 8);
  put_le(b, 45, 2);
  put_le(b, 45, 2);
  put_le(b, 0, 4);
  put_le(b, 0, 4);
  put_le(b, on_disk, 8);
  put_le(b, total, 8);
  put_le(b, 0, 8);    // directory size
  put_le(b, 0, 8);    // directory offset
  b.resize(12 + 44);  // the record as it is, whatever size it declares
  put_text(b, "PK\x06\x07");
  put_le(b, 0, 4);
  put_le(b, r, 8);
  put_le(b, 1, 4);
  put_text(b, "PK\x05\x06");
  put_le(b, 0xffff, 2);
  put_le(b, 0xffff, 2);
  put_le(b, 0xffff, 2);
  put_le(b, 0xffff, 2);
  put_le(b, 0xffffffff, 4);
  put_le(b, 0xffffffff, 4);
  put_le(b, 0, 2);
  return b;
}

TEST_F(RoiSetFile, Zip64Footers) {
  // Entry counts declared by a ZIP64 end record.
  expect_set_error(zip64_footer(0, 100'001, 100'001), IoError::Kind::Context, collection_text);
  expect_set_error(zip64_footer(0, 1, 100'001), IoError::Kind::Context, collection_text);
  // A record that does not end where the locator starts.
  expect_set_error(zip64_footer(0, 1, 1, 50), IoError::Kind::Context, zip64_text);
  // The same footers behind 70000 bytes of padding: found across window borders.
  RecordBytes padded(70'000, std::byte{'x'});
  append(padded, zip64_footer(70'000, 100'001, 1));
  expect_set_error(padded, IoError::Kind::Context, collection_text);
  for (std::size_t shift : {65'536 - 41 - 3, 65'536 - 42, 65'536 - 41, 65'536 - 20, 131'072 - 82}) {
    RecordBytes at(shift, std::byte{'x'});
    append(at, zip64_footer(shift, 100'001, 1));
    expect_set_error(at, IoError::Kind::Context, collection_text);
  }

  // A locator that points past itself, hidden in an entry's stored data, followed directly by an end record.
  RecordBytes hidden;
  put_text(hidden, "PK\x06\x07");
  put_le(hidden, 0, 4);
  put_le(hidden, 1'000'000, 8);
  put_le(hidden, 1, 4);
  put_text(hidden, "PK\x05\x06");
  put_le(hidden, 0, 18);
  expect_set_error(zip_of({{"a.roi", hidden, 0}}), IoError::Kind::Context, zip64_text);
  // A locator whose end record's comment would run past the file is not a footer.
  hidden[hidden.size() - 2] = std::byte{0xff};
  hidden[hidden.size() - 1] = std::byte{0xff};
  const auto r = read(zip_of({{"a.roi", hidden, 0}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->skipped, 1u);
}

TEST_F(RoiSetFile, DirectoryReadBudget) {
  // A central directory of 520 entries with 65535-byte names: more than 32 MiB to read. Written entry by
  // entry to keep the fixture cheap.
  const std::string name(65'535, 'n');
  RecordBytes header;
  put_text(header, "PK\x01\x02");
  put_le(header, 20, 2);
  put_le(header, 20, 2);
  put_le(header, 0, 20);  // flags, method, time, date, CRC and sizes
  put_le(header, name.size(), 2);
  put_le(header, 0, 16);  // extra and comment lengths, disk, attributes, local header offset
  constexpr int entries = 520;
  const std::uint64_t dir_size = entries * (header.size() + name.size());
  const auto path = dir_ / "wide.zip";
  {
    std::ofstream f(path, std::ios::binary);
    for (int k = 0; k < entries; ++k) {
      f.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
      f.write(name.data(), static_cast<std::streamsize>(name.size()));
    }
    RecordBytes end;
    put_text(end, "PK\x05\x06");
    put_le(end, 0, 4);
    put_le(end, entries, 2);
    put_le(end, entries, 2);
    put_le(end, dir_size, 4);
    put_le(end, 0, 4);
    put_le(end, 0, 2);
    f.write(reinterpret_cast<const char*>(end.data()), static_cast<std::streamsize>(end.size()));
  }
  ASSERT_GT(dir_size, 32u << 20);
  RoiSetLimits limits = default_roi_set_limits();
  const auto r = read_roi_set(path, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
  EXPECT_EQ(r.error().text(), "zip: ROI ZIP metadata exceeds its read budget");
}

}  // namespace
}  // namespace ij::io

// Allocation functions that forward to malloc and record the requests while tracking is on. The
// non-array forms are enough: the default array forms call them. The compiler sees the free() behind
// operator delete pair with operator new and would warn about the very pairing this replacement defines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  namespace t = ij::io::testing;
  if (t::track_allocations.load(std::memory_order_relaxed)) {
    t::allocation_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = t::largest_allocation.load(std::memory_order_relaxed);
    while (size > seen && !t::largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop
