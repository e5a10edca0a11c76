/*
 * Exercises the TIFF reader against files that the tests write themselves, either byte by byte
 * with TiffBuilder and ByteWriter or through libtiff. A typical path opens a file, walks its
 * directory chain into a shared list, opens a decoder for one page of that list, and reads the
 * page into a plane that is compared with the samples it was made from. Pages whose strips form
 * one run of raw bytes can be read directly, others go through the decoder, and several tests
 * check which way was taken. Broken files are matched by error kind and often by exact text.
 */
#include "ij-io/tiff/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <optional>

#include "ij-core/bytes.hpp"
#include "ij-io/tests/tiff_fixture.hpp"

namespace ij::io {
namespace {

using core::testing::TempDir;
using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::Rgb8;
using testing::Page;
using testing::Tag;
using testing::TiffBuilder;

// For tests that need a readable chain: a failure to open or walk the file is reported here with
// its text. The list is shared because open_tiff_decoder_at takes it by shared pointer, so one
// list can serve decoders for several pages or threads.
std::shared_ptr<const TiffDirectoryList> list_of(const std::filesystem::path& path, bool follow = true) {
  auto file = SharedFile::open(path);
  EXPECT_TRUE(file) << file.error().text();
  auto list = read_tiff_directories(std::move(*file), follow);
  EXPECT_TRUE(list) << list.error().text();
  return std::make_shared<const TiffDirectoryList>(std::move(*list));
}

// Makes the same walk as list_of but hands the error back instead of recording a test failure, so
// tests of refused files can look at its kind and text. A false follow stops after the first
// directory.
std::expected<TiffDirectoryList, IoError> directories_of(const std::filesystem::path& path,
                                                         bool follow = true) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(file.error());
  return read_tiff_directories(std::move(*file), follow);
}

// The chain itself must be listable, since list_of reports a test failure if it is not. The errors
// returned from here therefore come from opening the page's decoder or from reading its plane.
std::expected<PlaneBuffer, IoError> read_page(const std::filesystem::path& path, std::uint64_t index) {
  auto list = list_of(path);
  auto d = open_tiff_decoder_at(list, index);
  if (!d) return std::unexpected(d.error());
  return read_tiff_plane(*d, list->is_little_endian());
}

// The cast back to T makes narrow types wrap instead of stopping at their maximum. With 8-bit
// samples, start 3 and step 7, element 36 is 255 and element 37 is 262 - 256 = 6, so any length
// can be asked for.
template <class T>
std::vector<T> ramp(std::size_t n, T start = T{}, T step = T{1}) {
  std::vector<T> v(n);
  T x = start;
  for (auto& s : v) {
    s = x;
    x = static_cast<T>(x + step);
  }
  return v;
}

template <class T>
void expect_plane(const PlaneBuffer& plane, std::uint64_t w, std::uint64_t h, const std::vector<T>& samples) {
  // The type check has to come first: get_if below is dereferenced without a test of its own,
  // which holds only once the plane is known to store T. An ASSERT leaves this helper, not the
  // test that called it.
  ASSERT_EQ(plane.pixel_type(), ij::core::pixel_type_of<T>);
  ASSERT_EQ(plane.width(), w);
  ASSERT_EQ(plane.height(), h);
  const auto got = plane.get_if<T>()->samples();
  // The form of std::equal with both ends compares the lengths too, so a plane with too few or too
  // many samples fails even when the common part matches.
  ASSERT_TRUE(std::equal(got.begin(), got.end(), samples.begin(), samples.end()));
}

void expect_error(const std::expected<PlaneBuffer, IoError>& r, IoError::Kind kind, std::string_view text) {
  // Stops here when a plane came back, because the error may be looked at only when there is no
  // value. The message names the refusal that was expected.
  ASSERT_FALSE(r) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().text();
  EXPECT_EQ(r.error().text(), text);
}

// --- the directory chain ----------------------------------------------------------------------------------

TEST(TiffDirectories, HeaderErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // In order: two different byte order letters, a version that is neither 42 nor 43, a BigTIFF
  // offset size of 4 instead of 8, a BigTIFF reserved word of 1 instead of 0, and a well-formed
  // header whose first directory offset is 0. The last one shows that an empty chain is an error,
  // not an empty list.
  const Case cases[] = {
      {{'I', 'M', 42, 0, 8, 0, 0, 0}, "TIFF: Invalid byte order"},
      {{'I', 'I', 41, 0, 8, 0, 0, 0}, "TIFF: Invalid TIFF header"},
      {{'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0}, "TIFF: Invalid TIFF header"},
      {{'M', 'M', 0, 43, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16}, "TIFF: Invalid TIFF header"},
      {{'M', 'M', 0, 42, 0, 0, 0, 0}, "TIFF: TIFF has no image directories"},
  };
  for (const Case& c : cases) {
    testing::write_file(dir.file("h.tif"), c.bytes);
    auto r = directories_of(dir.file("h.tif"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::Context);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Three bytes cannot fill the 8-byte classic header, so this is a failed read of kind Io and not
  // one of the format messages above.
  testing::write_file(dir.file("short.tif"), std::vector<std::uint8_t>{'I', 'I', 42});
  auto r = directories_of(dir.file("short.tif"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
}

TEST(TiffDirectories, ListsChainInOrderEveryLayout) {
  TempDir dir;
  for (bool little : {true, false})
    for (bool big : {false, true}) {
      TiffBuilder b{little, big, {}, {}, {}};
      // Each page carries its own number as its single data byte.
      for (std::uint8_t i = 0; i < 3; ++i) b.pages.push_back(Page{.blocks = {{i}}});
      testing::write_file(dir.file("c.tif"), b.build());
      auto all = directories_of(dir.file("c.tif"));
      ASSERT_TRUE(all) << all.error().text();
      EXPECT_EQ(all->directories, b.directory_offsets);
      // A classic header is 8 bytes: order, version and a 32-bit offset. BigTIFF's is 16, with an
      // offset size, a reserved word and a 64-bit offset.
      EXPECT_EQ(all->header_length, big ? 16u : 8u);
      EXPECT_EQ(all->is_little_endian(), little);
      // Without following the chain, the list holds the first directory alone even though two more
      // are linked behind it.
      auto first = directories_of(dir.file("c.tif"), false);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->directories, std::vector<std::uint64_t>{b.directory_offsets[0]});
    }
}

TEST(TiffDirectories, CycleIsRefused) {
  TempDir dir;
  TiffBuilder b;
  for (std::uint8_t i = 0; i < 3; ++i) b.pages.push_back(Page{.blocks = {{i}}});
  // The first build is only there to fill in directory_offsets. The second build, with last_next
  // set, is the one written, and the test relies on both placing the directories at the same
  // offsets.
  b.build();
  // The last directory now leads back to the first instead of ending the chain with 0.
  b.last_next = b.directory_offsets[0];
  testing::write_file(dir.file("cycle.tif"), b.build());
  auto r = directories_of(dir.file("cycle.tif"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TIFF: Excessive or cyclic TIFF directory chain");
  // A directory that points at itself is a cycle too.
  b.last_next = b.directory_offsets[2];
  testing::write_file(dir.file("self.tif"), b.build());
  EXPECT_EQ(directories_of(dir.file("self.tif")).error().text(),
            "TIFF: Excessive or cyclic TIFF directory chain");
}

TEST(TiffDirectories, DirectoryEndingAtFileEndIsAcceptedOneByteShortIsTruncated) {
  TempDir dir;
  for (bool big : {false, true}) {
    TiffBuilder b{true, big, {Page{.blocks = {{7}}}}, {}, {}};
    auto bytes = b.build();  // the directory's next-offset field ends the file
    testing::write_file(dir.file("exact.tif"), bytes);
    // Nothing follows the directory, so a check that demanded even one byte beyond it would refuse
    // this valid file.
    EXPECT_TRUE(directories_of(dir.file("exact.tif")));
    // Takes one byte off the next-offset field. The count and the entries are still whole, so the
    // directory's extent has to include that field for the cut to be noticed.
    bytes.pop_back();
    testing::write_file(dir.file("short.tif"), bytes);
    auto r = directories_of(dir.file("short.tif"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::Truncated);
    EXPECT_EQ(r.error().text(), "TIFF directory ends before its declared contents");
  }
}

TEST(TiffDirectories, EntryTableOverLimit) {
  TempDir dir;
  // 699,051 entries of 12 bytes are 8,388,612 bytes: over the limit before the file size matters.
  // The count field is only 16 bits in classic TIFF, so large counts need BigTIFF.
  testing::ByteWriter big{true, {}};
  // A complete BigTIFF header followed only by an entry count: order, version 43, offset size 8,
  // reserved 0, first directory at 16, then the count at byte 16. The file is 24 bytes long, so no
  // entry is present and the limit has to be judged from the count alone.
  big.put(0x4949, 2), big.put(43, 2), big.put(8, 2), big.put(0, 2), big.put(16, 8), big.put(699051, 8);
  testing::write_file(dir.file("big.tif"), big.bytes);
  auto r = directories_of(dir.file("big.tif"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TIFF: TIFF directory exceeds the 8 MiB metadata limit");
  // 419,430 entries of 20 bytes are 8,388,600 bytes, within the limit: the file is then merely truncated.
  big.put_at(16, 419430, 8);
  testing::write_file(dir.file("big2.tif"), big.bytes);
  EXPECT_EQ(directories_of(dir.file("big2.tif")).error().kind(), IoError::Kind::Truncated);
  // A count whose table size overflows 64 bits.
  big.put_at(16, ~0ull, 8);
  testing::write_file(dir.file("big3.tif"), big.bytes);
  EXPECT_EQ(directories_of(dir.file("big3.tif")).error().text(),
            "TIFF: TIFF directory exceeds the 8 MiB metadata limit");
}

// A chain of many small pages, whose directories lie close together, is walked through a mapping of the
// file: the same offsets and tables as the reads give, and the same errors for a directory that fails past
// the first few (a cycle, a table over the limit or past the end, a next offset outside the file, the file
// cut short).
TEST(TiffDirectories, DenseChainsGiveTheSameListsAndErrors) {
  TempDir dir;
  // The damaged directory sits well inside the chain, with 25 good ones before it and 14 after it,
  // so the failure is met while the walk is under way and not on its first steps.
  constexpr std::size_t pages = 40, bad = 25;
  enum class Damage { none, cycle, huge_count, next_outside, cut_short };
  struct Case {
    Damage damage;
    IoError::Kind kind;
    const char* text;  // nullptr: the chain is listed
  };
  const Case cases[] = {
      {Damage::none, IoError::Kind::Io, nullptr},
      {Damage::cycle, IoError::Kind::Context, "TIFF: Excessive or cyclic TIFF directory chain"},
      {Damage::huge_count, IoError::Kind::Truncated, "TIFF directory ends before its declared contents"},
      {Damage::next_outside, IoError::Kind::Io, nullptr},
      {Damage::cut_short, IoError::Kind::Truncated, "TIFF directory ends before its declared contents"},
  };
  for (bool little : {true, false})
    for (bool big : {false, true})
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << little << big << static_cast<int>(c.damage));
        TiffBuilder b{little, big, {}, {}, {}};
        // Page i is i + 1 pixels wide and has i + 1 data bytes, so both its width and its strip
        // byte count tell which page a directory belongs to.
        for (std::size_t i = 0; i < pages; ++i)
          b.pages.push_back(Page{.width = i + 1, .blocks = {std::vector<std::uint8_t>(i + 1, 9)}});
        std::vector<std::uint8_t> bytes = b.build();
        testing::ByteWriter w{little, std::move(bytes)};
        const std::uint64_t at = b.directory_offsets[bad];
        // The sizes of the three parts of a directory: the entry count, one entry, and the offset
        // of the next directory. BigTIFF widens all of them.
        const unsigned count_size = big ? 8 : 2, entry_size = big ? 20 : 12, next_size = big ? 8 : 4;
        const std::uint64_t entries = ij::core::load_uint(w.bytes.data() + at, count_size, little);
        // The next offset stands right after the entries. A classic directory with 10 entries
        // would have it at at + 2 + 120, a BigTIFF one at at + 8 + 200. The count is read back
        // from the built bytes, so this does not depend on how many tags the builder writes.
        const std::uint64_t next_at = at + count_size + entries * entry_size;
        switch (c.damage) {
          case Damage::none:
            break;
          case Damage::cycle:
            // Directory 25 now leads back to directory 22, a loop that never passes through the
            // start of the chain. A check that only compared offsets with the first directory
            // would miss it.
            w.put_at(next_at, b.directory_offsets[bad - 3], next_size);
            break;
          case Damage::huge_count:
            // BigTIFF's is over the table limit; the largest classic count merely runs past the end.
            w.put_at(at, big ? 699051 : 0xFFFF, count_size);
            break;
          case Damage::next_outside:
            // An offset two bytes past the end leaves not even an entry count to read. That is
            // expected as an Io error, unlike a directory that starts inside the file and is cut
            // off.
            w.put_at(next_at, w.bytes.size() + 2, next_size);
            break;
          case Damage::cut_short:
            // The last directory keeps its count and one byte of its first entry, so the walk gets
            // through 39 whole directories before it finds the table incomplete.
            w.bytes.resize(b.directory_offsets.back() + count_size + 1);  // its count, not its entries
            break;
        }
        testing::write_file(dir.file("dense.tif"), w.bytes);
        auto r = directories_of(dir.file("dense.tif"));
        if (c.damage == Damage::none) {
          ASSERT_TRUE(r) << r.error().text();
          EXPECT_EQ(r->directories, b.directory_offsets);
          // Every page's decoder reads its table as the walk kept it.
          auto list = std::make_shared<const TiffDirectoryList>(std::move(*r));
          for (std::size_t i = 0; i < pages; ++i) {
            auto d = open_tiff_decoder_at(list, i);
            ASSERT_TRUE(d) << d.error().text();
            EXPECT_EQ(d->width(), i + 1);
            // Tag 279 is StripByteCounts. Its value of i + 1 ties the table to its own page, so
            // tables kept under the wrong index would show up here.
            EXPECT_EQ(d->first_unsigned(279).value(), std::optional<std::uint64_t>(i + 1));
          }
          continue;
        }
        ASSERT_FALSE(r);
        // The one combination whose error differs from the row in the table: kind and text in the
        // row describe the classic file.
        if (big && c.damage == Damage::huge_count) {
          EXPECT_EQ(r.error().text(), "TIFF: TIFF directory exceeds the 8 MiB metadata limit");
          continue;
        }
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
        // The row for an offset outside the file has no text, so its kind alone is checked.
        if (c.text) {
          EXPECT_EQ(r.error().text(), c.text);
        }
      }
}

// A file cut shorter by another program after its mapping was made: the walk fails, it does not crash.
TEST(TiffDirectories, AFileCutShorterAfterItWasMappedFailsTheWalk) {
  TempDir dir;
  TiffBuilder b;
  // The data byte wraps every 256 pages, which does no harm here as no page is read. The number of
  // pages matters: it leaves a long stretch of the chain on each side of the cut.
  for (std::size_t i = 0; i < 4000; ++i) b.pages.push_back(Page{.blocks = {{static_cast<std::uint8_t>(i)}}});
  testing::write_file(dir.file("cut.tif"), b.build());
  auto file = SharedFile::open(dir.file("cut.tif"));
  ASSERT_TRUE(file);
  // The mapping has to exist before the cut, while the file still has its full length. Touching
  // mapped memory that lies wholly past the new end raises a signal instead of returning a read
  // error, and that is the condition under test.
  ASSERT_TRUE(file->mapped(SharedFile::MapUse::parts));
  // The file now ends exactly where directory 2000 began, so the first half of the chain stays
  // readable and the failure comes in the middle of the walk.
  ASSERT_EQ(::truncate(dir.file("cut.tif").c_str(), static_cast<off_t>(b.directory_offsets[2000])), 0);
  // The handle from before the cut is passed on. Opening the file again would give a reader that
  // had never seen the longer length. The kind of error is left open.
  auto r = read_tiff_directories(*file, true);
  ASSERT_FALSE(r);
}

// --- pages built from bytes -------------------------------------------------------------------------------

struct LayoutCase {
  bool little, big, tiled;
  PixelType type;
};

class TiffPages : public ::testing::TestWithParam<LayoutCase> {};

// The samples are made in host order and kept in a vector of their own type, encoded to the file's
// byte order, cut into tiles or strips, and at the end compared with that vector. Only the vector
// matching the case's type is filled.
TEST_P(TiffPages, ReadBackThePlanesTheyWereMadeFrom) {
  const LayoutCase c = GetParam();
  TempDir dir;
  // Neither side is a multiple of 16 and 7 is not a multiple of 3, so the tiled case has partly
  // filled tiles and the strip case a short last strip.
  const std::uint64_t w = 20, h = 7;
  Page p{.width = w, .height = h};
  std::vector<std::uint8_t> data;
  std::uint64_t pixel_bytes = 1;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;
  std::vector<std::uint8_t> u8;
  std::vector<Rgb8> rgb;
  switch (c.type) {
    case PixelType::U8:
      u8 = ramp<std::uint8_t>(w * h, 3, 7);
      data = u8;
      break;
    case PixelType::U16:
      // The samples run from 0x0102 to 0x8C8D and the two bytes of each differ by one, so a sample
      // left in the wrong byte order can never equal the right one.
      u16 = ramp<std::uint16_t>(w * h, 0x0102, 0x0101);
      data = testing::encode_samples(u16, c.little);
      p.bits = {16}, pixel_bytes = 2;
      break;
    case PixelType::F32:
      // Quarters and halves of this size are exact in a float, so the comparison can ask for
      // equality.
      f32 = ramp<float>(w * h, -3.25f, 0.5f);
      data = testing::encode_samples(f32, c.little);
      // Sample format 3 marks IEEE floating point. Without it 32-bit samples would count as
      // integers, which the reader refuses.
      p.bits = {32}, p.sample_format = {3}, pixel_bytes = 4;
      break;
    case PixelType::Rgb:
      for (std::uint64_t i = 0; i < w * h; ++i)
        rgb.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(2 * i),
                       static_cast<std::uint8_t>(255 - i)});
      data.resize(w * h * 3);
      // Copies whole pixels as bytes, which relies on Rgb8 being three bytes in red, green, blue
      // order with no padding. Single-byte components need no encoding for byte order.
      std::memcpy(data.data(), rgb.data(), data.size());
      p.bits = {8, 8, 8}, p.photometric = 2, p.samples_per_pixel = 3, pixel_bytes = 3;
      break;
  }
  if (c.tiled) {
    // 16×16 tiles; the right and bottom tiles stick out past the image and are padded.
    p.tile_width = p.tile_height = 16;
    for (std::uint64_t ty = 0; ty < h; ty += 16)
      for (std::uint64_t tx = 0; tx < w; tx += 16) {
        // A block always has the full 256 pixels, whatever part of it the image covers. The 20×7
        // image takes two tiles: the second holds columns 16 to 19 and is filled with 0xEE
        // elsewhere.
        std::vector<std::uint8_t> tile(16 * 16 * pixel_bytes, 0xEE);
        // Both loops stop at the image edge. Pixel (17, 2), for example, is taken from index 2 *
        // 20 + 17 = 57 of the image and lands in the second tile at 2 * 16 + 1 = 33.
        for (std::uint64_t y = ty; y < std::min(h, ty + 16); ++y)
          for (std::uint64_t x = tx; x < std::min(w, tx + 16); ++x)
            std::memcpy(&tile[((y - ty) * 16 + (x - tx)) * pixel_bytes], &data[(y * w + x) * pixel_bytes],
                        pixel_bytes);
        p.blocks.push_back(tile);
      }
  } else {
    // Three contiguous strips of 3, 3 and 1 rows.
    p.rows_per_strip = 3;
    for (std::uint64_t y = 0; y < h; y += 3) {
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(y * w * pixel_bytes);
      // The end is clamped to the image height: the strip starting at row 6 ends at row 7, not 9,
      // which would run past the data.
      const auto to = data.begin() + static_cast<std::ptrdiff_t>(std::min(h, y + 3) * w * pixel_bytes);
      p.blocks.emplace_back(from, to);
    }
  }
  // The page is stored twice and the second one is read, so the result also depends on reaching a
  // directory other than the first.
  TiffBuilder b{c.little, c.big, {p, p}, {}, {}};
  testing::write_file(dir.file("p.tif"), b.build());

  auto list = list_of(dir.file("p.tif"));
  auto d = open_tiff_decoder_at(list, 1);
  ASSERT_TRUE(d) << d.error().text();
  auto info = tiff_page_info(*d);
  ASSERT_TRUE(info);
  // The outer result says whether the page could be examined, the inner optional whether its
  // samples can be read directly. An empty optional is therefore a normal answer, not a failure.
  EXPECT_EQ(info->has_value(), !c.tiled) << "strips are read directly, tiles by the decoder";
  auto plane = read_tiff_plane(*d, list->is_little_endian());
  ASSERT_TRUE(plane) << plane.error().text();
  switch (c.type) {
    case PixelType::U8:
      expect_plane(*plane, w, h, u8);
      break;
    case PixelType::U16:
      expect_plane(*plane, w, h, u16);
      break;
    case PixelType::F32:
      expect_plane(*plane, w, h, f32);
      break;
    case PixelType::Rgb:
      expect_plane(*plane, w, h, rgb);
      break;
  }
}

// Two byte orders, two containers, two layouts and four sample types give 32 cases.
std::vector<LayoutCase> all_layouts() {
  std::vector<LayoutCase> cases;
  for (bool little : {true, false})
    for (bool big : {false, true})
      for (bool tiled : {false, true})
        for (PixelType t : {PixelType::U8, PixelType::U16, PixelType::F32, PixelType::Rgb})
          cases.push_back({little, big, tiled, t});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(AllLayouts, TiffPages, ::testing::ValuesIn(all_layouts()), [](const auto& info) {
  // Builds names such as LEBigTiles followed by the type's number. Test names must be unique and
  // made of letters and digits, so every field of the case goes into the name.
  const LayoutCase& c = info.param;
  return std::string(c.little ? "LE" : "BE") + (c.big ? "Big" : "Classic") + (c.tiled ? "Tiles" : "Strips") +
         "Type" + std::to_string(static_cast<int>(c.type));
});

TEST(TiffPages, PixelTypeRefusals) {
  TempDir dir;
  struct Case {
    std::vector<std::uint64_t> bits;
    std::uint64_t photometric, samples;
    std::vector<std::uint64_t> format;
    IoError::Kind kind;
    const char* text;
  };
  const char* lossless =
      "unsupported pixel format: 32-bit integer and 64-bit TIFF samples cannot be represented losslessly; "
      "convert explicitly to a supported pixel type";
  // Each row gives bits per sample, photometric interpretation, samples per pixel and sample
  // format, then the expected refusal. In the TIFF standard photometric 0 and 1 are gray, 2 is
  // RGB, 3 palette, 5 CMYK and 6 YCbCr. The last row, gray with two samples, is the only one
  // expected with kind Tiff.
  const Case cases[] = {
      {{8, 8, 8},
       2,
       3,
       {1, 1, 3},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: Mixed TIFF sample formats"},
      {{32}, 1, 1, {1}, IoError::Kind::UnsupportedPixelFormat, lossless},
      {{32}, 1, 1, {2}, IoError::Kind::UnsupportedPixelFormat, lossless},
      {{64}, 1, 1, {3}, IoError::Kind::UnsupportedPixelFormat, lossless},
      {{12},
       1,
       1,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type Gray(12)"},
      {{1},
       0,
       1,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type Gray(1)"},
      {{16, 16, 16},
       2,
       3,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type RGB(16)"},
      {{16, 16, 16, 16},
       2,
       4,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type RGBA(16)"},
      {{8, 8, 8, 8},
       5,
       4,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type CMYK(8)"},
      {{8, 8, 8},
       6,
       3,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type YCbCr(8)"},
      {{4},
       3,
       1,
       {},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: TIFF color type Palette(4)"},
      {{8, 8},
       1,
       2,
       {},
       IoError::Kind::Tiff,
       "TIFF error: unsupported photometric interpretation 1 with 2 samples per pixel"},
  };
  for (const Case& c : cases) {
    // The 64 data bytes are more than a 2×2 page needs in any row, the largest being 4 pixels of 8
    // bytes. A refusal thus comes from the format and not from missing data.
    Page p{.width = 2,
           .height = 2,
           .bits = c.bits,
           .photometric = c.photometric,
           .samples_per_pixel = c.samples,
           .sample_format = c.format,
           .blocks = {std::vector<std::uint8_t>(64)}};
    TiffBuilder b{true, false, {p}, {}, {}};
    testing::write_file(dir.file("r.tif"), b.build());
    expect_error(read_page(dir.file("r.tif"), 0), c.kind, c.text);
  }
  // A SampleFormat tag with no values.
  Page p{.width = 2, .height = 2, .blocks = {std::vector<std::uint8_t>(4)}, .extra = {Tag{339, 3, {}, {}}}};
  TiffBuilder b{true, false, {p}, {}, {}};
  testing::write_file(dir.file("e.tif"), b.build());
  expect_error(read_page(dir.file("e.tif"), 0), IoError::Kind::UnsupportedPixelFormat,
               "unsupported pixel format: Empty TIFF SampleFormat");
}

TEST(TiffPages, LargeDirectPlanesComeWholeInEitherByteOrder) {
  // Planes of several MiB stored in one strip are read in pieces on the pool: every sample lands where it
  // belongs, the pieces of a big-endian file are swapped, and a last piece shorter than the others is read.
  // The samples are scrambled, so a piece read from the wrong place cannot match.
  TempDir dir;
  const std::uint64_t h = 1300;
  for (const bool little : {true, false})
    for (const PixelType type : {PixelType::U16, PixelType::F32}) {
      SCOPED_TRACE(std::string(little ? "LE " : "BE ") + std::to_string(static_cast<int>(type)));
      const std::uint64_t w = type == PixelType::U16 ? 2048 : 1024;  // 5,324,800 bytes either way
      // Both vectors are filled in each round, because the float samples are derived from the
      // 16-bit ones.
      std::vector<std::uint16_t> u16(w * h);
      std::vector<float> f32(w * h);
      for (std::uint64_t i = 0; i < w * h; ++i) {
        // Multiplying by a large odd constant and taking bits from the middle of the product makes
        // neighbouring samples differ without a short repeating pattern, unlike ramp.
        u16[i] = static_cast<std::uint16_t>((i * 0x9E3779B1u) >> 13);
        // Subtracting the index keeps the values spread out over the whole plane. Every operand is
        // a whole number below 2^24, so the float arithmetic is exact.
        f32[i] = static_cast<float>(u16[i]) - static_cast<float>(i);
      }
      Page p{.width = w, .height = h};
      if (type == PixelType::U16) {
        p.bits = {16};
        p.blocks = {testing::encode_samples(u16, little)};
      } else {
        p.bits = {32}, p.sample_format = {3};
        p.blocks = {testing::encode_samples(f32, little)};
      }
      TiffBuilder b{little, false, {p}, {}, {}};
      testing::write_file(dir.file("large.tif"), b.build());
      auto list = list_of(dir.file("large.tif"));
      auto d = open_tiff_decoder_at(list, 0);
      ASSERT_TRUE(d) << d.error().text();
      auto info = tiff_page_info(*d);
      // Without this check the test could pass by way of the decoder and say nothing about reading
      // in pieces.
      ASSERT_TRUE(info && *info) << "read directly";
      auto plane = read_tiff_plane(*d, list->is_little_endian());
      ASSERT_TRUE(plane) << plane.error().text();
      if (type == PixelType::U16)
        expect_plane(*plane, w, h, u16);
      else
        expect_plane(*plane, w, h, f32);
    }
}

#if !defined(QV_ADDRESS_SANITIZER)
// The kilobytes of huge pages backing the mapping that holds `address` (its AnonHugePages line in smaps).
std::optional<std::uint64_t> huge_page_kib_at(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t first = 0, last = 0;
    // In a header line the first space comes before any colon, as in the device number, while in a
    // value line the colon follows the name directly. Both this and the hexadecimal range must
    // match for a line to count as a header.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &first, &last) == 2 && line.find(':') > line.find(' ')) {
      // The end of a mapping is exclusive. Each header sets the flag anew, so leaving the wanted
      // mapping clears it.
      inside = first <= at && at < last;
      continue;
    }
    std::uint64_t kib = 0;
    if (inside && std::sscanf(line.c_str(), "AnonHugePages: %lu kB", &kib) == 1) return kib;
  }
  return std::nullopt;
}

TEST(TiffPages, AFreshDirectPlaneIsReadIntoSmallPages) {
  // A read into fresh storage clears every page it touches first; whole 2 MiB pages cleared inside the read
  // cost a cold plane about twice what small ones do, and a plane read once gains nothing from them.
  std::string mode;
  // The kernel lists the choices with the active one in brackets, as in "always [madvise] never".
  // The string stays empty if the file cannot be read, and the test is then skipped as well.
  std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
  if (mode.find("[never]") != std::string::npos || mode.empty()) GTEST_SKIP() << "no transparent huge pages";
  TempDir dir;
  // At 2 bytes a sample this is 8 MiB, large enough to hold whole 2 MiB pages if the storage were
  // set up for them.
  const std::uint64_t w = 2048, h = 2048;
  const std::vector<std::uint16_t> samples = ramp<std::uint16_t>(w * h, 3, 7);
  Page p{.width = w, .height = h, .bits = {16}, .blocks = {testing::encode_samples(samples, true)}};
  testing::write_file(dir.file("cold.tif"), TiffBuilder{true, false, {p}, {}, {}}.build());
  auto list = list_of(dir.file("cold.tif"));
  auto d = open_tiff_decoder_at(list, 0);
  ASSERT_TRUE(d) << d.error().text();
  // The check is about fresh storage, so kept samples are dropped before the read. Memory reused
  // from an earlier plane could already have its pages in place.
  ij::core::forget_kept_samples();
  {
    auto plane = read_tiff_plane(*d, true);
    ASSERT_TRUE(plane) << plane.error().text();
    // Besides checking the samples, this reads the whole plane, so its pages are all present when
    // they are counted below.
    expect_plane(*plane, w, h, samples);
    // The plane must still be alive here, since the lookup goes by its address among the current
    // mappings.
    const auto kib = huge_page_kib_at(plane->bytes().data());
    ASSERT_TRUE(kib) << "the plane's mapping is listed";
    EXPECT_EQ(*kib, 0u);
  }
  ij::core::forget_kept_samples();
}
#endif

TEST(TiffPages, PlaneSizeLimits) {
  TempDir dir;
  // Exactly 256 MiB is read (from a sparse file); one more row is refused before anything is allocated.
  for (std::uint64_t h : {16384u, 16385u}) {
    // 16384 × 16384 bytes is 268,435,456, exactly 256 MiB. The extra row makes it 268,451,840. The
    // page's own single data byte is never read: the strip's place and size are given to
    // read_tiff_strips by hand.
    Page p{.width = 16384, .height = h, .blocks = {{0}}};
    TiffBuilder b{true, false, {p}, {}, {}};
    auto bytes = b.build();
    // Point the single strip at a sparse region after the directory, with the full byte count.
    testing::write_file(dir.file("big.tif"), bytes);
    auto list = list_of(dir.file("big.tif"));
    auto d = open_tiff_decoder_at(list, 0);
    ASSERT_TRUE(d);
    const std::uint64_t offset = 4096;
    // Here truncate lengthens the file. The added range reads as zeros and needs no data written,
    // and it ends exactly at the last byte of the strip.
    ASSERT_EQ(::truncate(dir.file("big.tif").c_str(), static_cast<off_t>(offset + 16384 * h)), 0);
    auto plane = read_tiff_strips({dir.file("big.tif"), list->file, offset, 16384, h, PixelType::U8, true});
    if (h == 16384) {
      ASSERT_TRUE(plane) << plane.error().text();
      EXPECT_EQ(plane->byte_size(), 268435456u);
    } else {
      expect_error(plane, IoError::Kind::Message, "A decoded TIFF XY plane exceeds the 256 MiB import limit");
    }
  }
  // A zero in either direction, and a pair whose product is 2^66, which wraps to 0 in 64 bits. A
  // size check on the wrapped product alone would take the last pair for a tiny plane.
  for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{0, 5}, {5, 0}, {1ull << 33, 1ull << 33}}) {
    Page p{.width = w, .height = h, .blocks = {{0}}};
    // BigTIFF is used because a width of 2^33 does not fit a 32-bit tag value.
    TiffBuilder b{true, true, {p}, {}, {}};
    testing::write_file(dir.file("zero.tif"), b.build());
    expect_error(read_page(dir.file("zero.tif"), 0), IoError::Kind::Message, "Invalid TIFF plane dimensions");
  }
}

TEST(TiffPages, TruncatedStripIsAnIoError) {
  TempDir dir;
  Page p{.width = 4, .height = 4, .blocks = {std::vector<std::uint8_t>(16, 9)}};
  TiffBuilder b{true, false, {p}, {}, {}};
  auto bytes = b.build();
  // Declare the strip as starting near the end of the file: the direct read comes up short.
  auto list = [&] {
    // The file has to be written before list_of opens it, and doing both in one initializer keeps
    // that order together.
    testing::write_file(dir.file("t.tif"), bytes);
    return list_of(dir.file("t.tif"));
  }();
  // A 4×4 plane of bytes needs 16 bytes, but only 8 are left after this offset. The reader has to
  // report the shortage and not return a plane filled in part.
  auto plane = read_tiff_strips({dir.file("t.tif"), list->file, bytes.size() - 8, 4, 4, PixelType::U8, true});
  expect_error(plane, IoError::Kind::Io, "the file ends before its image data");
}

TEST(TiffPages, SignedAndAlphaPagesAreConverted) {
  TempDir dir;
  // Signed 16-bit gray becomes float with the same values; both ends of the range included.
  std::vector<std::int16_t> s16 = {-32768, -1, 0, 1, 32767, 1234};
  Page p{.width = 3,
         .height = 2,
         .bits = {16},
         .sample_format = {2},
         .blocks = {testing::encode_samples(s16, false)}};
  TiffBuilder b{false, false, {p}, {}, {}};
  testing::write_file(dir.file("s16.tif"), b.build());
  auto plane = read_page(dir.file("s16.tif"), 0);
  ASSERT_TRUE(plane) << plane.error().text();
  // The expected floats are converted straight from the integers. A float holds every 16-bit
  // integer exactly, so equality is the right test at -32768 and 32767 too.
  expect_plane(*plane, 3, 2, std::vector<float>(s16.begin(), s16.end()));

  std::vector<std::int8_t> s8 = {-128, -2, 0, 127};
  // No bit depth is given, so the page keeps the builder's default, and the signed sample format
  // alone makes the difference.
  Page p8{.width = 2, .height = 2, .sample_format = {2}, .blocks = {testing::encode_samples(s8, true)}};
  b = TiffBuilder{true, false, {p8}, {}, {}};
  testing::write_file(dir.file("s8.tif"), b.build());
  plane = read_page(dir.file("s8.tif"), 0);
  ASSERT_TRUE(plane) << plane.error().text();
  expect_plane(*plane, 2, 2, std::vector<float>(s8.begin(), s8.end()));

  // RGBA: the alpha bytes are dropped.
  Page rgba{.width = 2,
            .height = 1,
            .bits = {8, 8, 8, 8},
            .photometric = 2,
            .samples_per_pixel = 4,
            .blocks = {{1, 2, 3, 200, 4, 5, 6, 100}},
            .extra = {Tag{338, 3, {2}}}};
  // Tag 338 is ExtraSamples, and its value 2 marks the fourth sample as alpha that has not been
  // multiplied into the colours. The first three samples can therefore be taken as they are.
  b = TiffBuilder{true, false, {rgba}, {}, {}};
  testing::write_file(dir.file("rgba.tif"), b.build());
  plane = read_page(dir.file("rgba.tif"), 0);
  ASSERT_TRUE(plane) << plane.error().text();
  expect_plane(*plane, 2, 1, std::vector<Rgb8>{{1, 2, 3}, {4, 5, 6}});
}

TEST(TiffPages, GapBetweenStripsGoesThroughTheDecoder) {
  TempDir dir;
  // Eight samples of 2 bytes in 2 rows make 32 bytes per strip, which is where the encoded bytes
  // are split below. The 2-byte gap puts the second strip at byte 34 after the start of the first
  // instead of 32.
  const auto samples = ramp<std::uint16_t>(8 * 4, 100, 3);
  const auto bytes = testing::encode_samples(samples, false);
  Page p{.width = 8,
         .height = 4,
         .bits = {16},
         .rows_per_strip = 2,
         .blocks = {{bytes.begin(), bytes.begin() + 32}, {bytes.begin() + 32, bytes.end()}},
         .gap_between_blocks = 2};
  TiffBuilder b{false, false, {p}, {}, {}};
  testing::write_file(dir.file("gap.tif"), b.build());
  auto list = list_of(dir.file("gap.tif"));
  auto d = open_tiff_decoder_at(list, 0);
  ASSERT_TRUE(d);
  auto info = tiff_page_info(*d);
  ASSERT_TRUE(info);
  // The strips no longer form one run, so a single direct read would take the gap's two bytes for
  // a sample and shift the rest. The page must be reported as not directly readable.
  EXPECT_FALSE(info->has_value());
  auto plane = read_tiff_plane(*d, false);
  ASSERT_TRUE(plane) << plane.error().text();
  expect_plane(*plane, 8, 4, samples);
}

TEST(TiffPages, PaletteIsReadAsIndicesWithItsColourMap) {
  TempDir dir;
  // 8 bits: 256 colours; components stored as 16-bit values, of which the high byte counts.
  std::vector<std::uint64_t> map(3 * 256);
  // A TIFF colour map stores all reds, then all greens, then all blues. For entry 200 red is 200 *
  // 257 = 0xC8C8, green is 55 * 256 and blue is 0x8000, whose high bytes are 200, 55 and 128, as
  // checked below.
  for (std::uint64_t i = 0; i < 256; ++i)
    map[i] = i * 257, map[256 + i] = (255 - i) * 256, map[512 + i] = 0x8000;
  Page p{
      .width = 4, .height = 1, .photometric = 3, .blocks = {{0, 1, 254, 255}}, .extra = {Tag{320, 3, map}}};
  TiffBuilder b{false, false, {p}, {}, {}};
  testing::write_file(dir.file("pal8.tif"), b.build());
  auto list = list_of(dir.file("pal8.tif"));
  auto d = open_tiff_decoder_at(list, 0);
  ASSERT_TRUE(d);
  auto plane = read_tiff_plane(*d, false);
  ASSERT_TRUE(plane) << plane.error().text();
  // The plane keeps the stored indices. The colours are asked for separately and are not applied
  // to the samples.
  expect_plane(*plane, 4, 1, std::vector<std::uint8_t>{0, 1, 254, 255});
  auto colours = tiff_color_map(*d);
  // Checks both layers: the tag could be read, and there is a usable map in it.
  ASSERT_TRUE(colours && *colours);
  ASSERT_EQ((*colours)->size(), 256u);
  EXPECT_EQ((**colours)[0], (Rgb8{0, 255, 128}));
  EXPECT_EQ((**colours)[200], (Rgb8{200, 55, 128}));

  // 16 bits: 65,536 colours, of which entries 0, 257, 514 ... become the 256.
  std::vector<std::uint64_t> map16(3 * 65536);
  // Entry 257 has red 0x0101, green 65278 = 0xFEFE and blue 1 * 256, so its high bytes are 1, 254
  // and 1. It must come out as colour 1 of the reduced map, since every 257th entry is kept and
  // 255 * 257 is 65535.
  for (std::uint64_t i = 0; i < 65536; ++i)
    map16[i] = i, map16[65536 + i] = 65535 - i, map16[131072 + i] = i % 256 * 256;
  const std::vector<std::uint16_t> idx = {0, 257, 65535};
  Page p16{.width = 3,
           .height = 1,
           .bits = {16},
           .photometric = 3,
           .blocks = {testing::encode_samples(idx, true)},
           .extra = {Tag{320, 3, map16}}};
  b = TiffBuilder{true, true, {p16}, {}, {}};
  testing::write_file(dir.file("pal16.tif"), b.build());
  list = list_of(dir.file("pal16.tif"));
  d = open_tiff_decoder_at(list, 0);
  ASSERT_TRUE(d);
  plane = read_tiff_plane(*d, true);
  ASSERT_TRUE(plane) << plane.error().text();
  // Only the colour map is reduced to 256 entries. The 16-bit indices come back unchanged.
  expect_plane(*plane, 3, 1, idx);
  colours = tiff_color_map(*d);
  ASSERT_TRUE(colours && *colours);
  EXPECT_EQ((**colours)[1], (Rgb8{1, 254, 1}));      // entry 257
  EXPECT_EQ((**colours)[255], (Rgb8{255, 0, 255}));  // entry 65535

  // A colour map of the wrong length is dropped; a gray page has none.
  map.pop_back();
  // The map now has 767 values instead of 768, so it cannot be split into three equal parts.
  p.extra = {Tag{320, 3, map}};
  b = TiffBuilder{false, false, {p, Page{.blocks = {{1}}}}, {}, {}};
  testing::write_file(dir.file("bad.tif"), b.build());
  list = list_of(dir.file("bad.tif"));
  for (std::uint64_t i : {0u, 1u}) {
    d = open_tiff_decoder_at(list, i);
    ASSERT_TRUE(d);
    colours = tiff_color_map(*d);
    // A missing or dropped map is an empty optional inside a successful result, so such a page can
    // still be shown without colours.
    ASSERT_TRUE(colours);
    EXPECT_FALSE(colours->has_value());
  }
}

TEST(TiffPages, DecoderPositioning) {
  TempDir dir;
  TiffBuilder b;
  for (std::uint8_t i = 0; i < 5; ++i) b.pages.push_back(Page{.width = 1, .height = 1, .blocks = {{i}}});
  testing::write_file(dir.file("five.tif"), b.build());
  auto list = list_of(dir.file("five.tif"));
  // Five pages have the indices 0 to 4, so 5 is the first one out of range.
  EXPECT_EQ(open_tiff_decoder_at(list, 5).error().kind(), IoError::Kind::DimensionMismatch);
  // Pages are reached in any order and in parallel, each thread with its own decoder.
  std::atomic<int> good{0};
  tbb::parallel_for(0, 200, [&](int k) {
    // Steps of 7 modulo 5 visit the pages in the order 0, 2, 4, 1, 3 and over again, so successive
    // reads jump about in the chain and each page is read 40 times.
    const std::uint64_t index = static_cast<std::uint64_t>(k * 7) % 5;
    auto d = open_tiff_decoder_at(list, index);
    // Failures inside the parallel loop are not asserted here. They are simply not counted, and
    // the total then falls short of 200.
    if (!d) return;
    auto plane = read_tiff_plane(*d, true);
    // Each page's only sample equals its index, so a decoder standing on the wrong directory gives
    // a wrong value and not just a wrong success.
    if (plane && plane->get_if<std::uint8_t>()->samples()[0] == index) ++good;
  });
  EXPECT_EQ(good.load(), 200);
}

TEST(TiffPages, TagValuesOutsideTheFileOrOverLimit) {
  TempDir dir;
  // A BitsPerSample array that claims 5,000,000 values (10 MB) is refused by the value limit.
  Page p{.width = 1, .height = 1, .blocks = {{1}}};
  TiffBuilder b{true, false, {p}, {}, {}};
  auto bytes = b.build();
  const std::uint64_t ifd = b.directory_offsets[0];
  // Entry 2 is BitsPerSample (258) after 256 and 257: patch its count.
  testing::ByteWriter w{true, bytes};
  // Skips the 2-byte entry count, two 12-byte entries, and the tag and type of the third, which
  // leads to its count at ifd + 30.
  w.put_at(ifd + 2 + 2 * 12 + 4, 5'000'000, 4);
  testing::write_file(dir.file("v.tif"), w.bytes);
  auto r = read_page(dir.file("v.tif"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Tiff);
  // A count of 3 points outside the file.
  w.put_at(ifd + 2 + 2 * 12 + 4, 3, 4);
  // Three 16-bit values take 6 bytes and no longer fit the entry's 4-byte value field, so the
  // field at ifd + 34 is now read as an offset. It points far past the end of this small file,
  // which makes this a failed read and not a format error.
  w.put_at(ifd + 2 + 2 * 12 + 8, 1'000'000, 4);
  testing::write_file(dir.file("v.tif"), w.bytes);
  EXPECT_EQ(read_page(dir.file("v.tif"), 0).error().kind(), IoError::Kind::Io);
}

// --- compressed pages written with libtiff ----------------------------------------------------------------

struct LibtiffPage {
  std::uint16_t compression = COMPRESSION_NONE;
  // 1 means none, 2 takes differences between neighbouring samples, 3 is the floating-point
  // predictor.
  std::uint16_t predictor = 1;
  std::uint16_t bits = 16;
  std::uint16_t samples = 1;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint32_t tile = 0;  ///< tile size, 0 for strips
  bool big_endian = false;
  bool big_tiff = false;
};

// Writes `pages` copies of a ramp (different per page) and returns the samples of each page as bytes in
// host order, interleaved.
std::vector<std::vector<std::uint8_t>> write_with_libtiff(const std::filesystem::path& path,
                                                          const LibtiffPage& c, std::uint32_t w,
                                                          std::uint32_t h, int pages) {
  // In libtiff's mode string "b" and "l" choose big- or little-endian output, and "8" asks for
  // BigTIFF.
  std::string mode = "w";
  mode += c.big_endian ? "b" : "l";
  if (c.big_tiff) mode += "8";
  TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
  EXPECT_NE(tif, nullptr);
  const std::uint32_t bps = c.bits / 8;
  std::vector<std::vector<std::uint8_t>> all;
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    // 32-bit samples without this tag would be unsigned integers, which the reader refuses.
    if (c.bits == 32) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    // The predictor belongs to the compression codec, so libtiff knows this tag only after the
    // compression has been set above.
    if (c.predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
    std::vector<std::uint8_t> data(std::size_t{w} * h * c.samples * bps);
    // Smooth data with some structure so that the predictors and compressors have work to do.
    for (std::size_t i = 0; i < data.size() / bps; ++i) {
      // Every value depends on the page number, so a decoder reading the wrong page cannot give
      // matching bytes.
      if (c.bits == 8) data[i] = static_cast<std::uint8_t>(i / 3 + page);
      if (c.bits == 16) {
        const auto v = static_cast<std::uint16_t>(i * 37 + page * 1000);
        std::memcpy(&data[2 * i], &v, 2);
      }
      if (c.bits == 32) {
        const float v = static_cast<float>(i) * 0.25f - static_cast<float>(page);
        std::memcpy(&data[4 * i], &v, 4);
      }
    }
    const std::size_t pixel = std::size_t{c.samples} * bps;
    auto sample_plane = [&](std::uint32_t s) {  // one sample of every pixel, for separate planes
      std::vector<std::uint8_t> out(std::size_t{w} * h * bps);
      for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        std::memcpy(&out[i * bps], &data[i * pixel + s * bps], bps);
      return out;
    };
    const std::uint32_t planes = c.planar == PLANARCONFIG_SEPARATE ? c.samples : 1;
    // The bytes one pixel takes within a block: a single sample when each plane is stored apart,
    // all samples when they are interleaved.
    const std::size_t unit = c.planar == PLANARCONFIG_SEPARATE ? bps : pixel;
    for (std::uint32_t s = 0; s < planes; ++s) {
      // Blocks are written from a copy. libtiff may swap the caller's buffer in place when the
      // file's byte order is not the host's, and data has to stay in host order for the
      // comparison.
      const std::vector<std::uint8_t> src = planes > 1 ? sample_plane(s) : data;
      if (c.tile) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tile);
        std::vector<std::uint8_t> tile(std::size_t{c.tile} * c.tile * unit);
        for (std::uint32_t ty = 0; ty < h; ty += c.tile)
          for (std::uint32_t tx = 0; tx < w; tx += c.tile) {
            // The buffer is reused, so without this an edge tile would carry pixels of the tile
            // before it as padding.
            std::fill(tile.begin(), tile.end(), 0);
            for (std::uint32_t y = ty; y < std::min(h, ty + c.tile); ++y)
              for (std::uint32_t x = tx; x < std::min(w, tx + c.tile); ++x)
                std::memcpy(&tile[((y - ty) * c.tile + (x - tx)) * unit],
                            &src[(std::size_t{y} * w + x) * unit], unit);
            TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, tx, ty, 0, static_cast<std::uint16_t>(s)),
                                 tile.data(), static_cast<tmsize_t>(tile.size()));
          }
      } else {
        const std::uint32_t rps = 5;
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
        // Rounds up: 23 rows in strips of 5 give 27 / 5 = 5 strips, the last one with 3 rows.
        const std::uint32_t strips = (h + rps - 1) / rps;
        for (std::uint32_t i = 0; i < strips; ++i) {
          const std::uint32_t rows = std::min(rps, h - i * rps);
          // With separate planes the strips of each sample follow those of the one before. With 5
          // strips a plane, the first strip of the second sample is number 5.
          TIFFWriteEncodedStrip(tif, s * strips + i,
                                const_cast<std::uint8_t*>(&src[std::size_t{i} * rps * w * unit]),
                                static_cast<tmsize_t>(std::size_t{rows} * w * unit));
        }
      }
    }
    // Finishes the page and starts an empty directory, which is why all tags are set again inside
    // the loop.
    TIFFWriteDirectory(tif);
    all.push_back(data);
  }
  TIFFClose(tif);
  return all;
}

class CompressedPages : public ::testing::TestWithParam<LibtiffPage> {};

TEST_P(CompressedPages, DecodeToTheWrittenSamples) {
  const LibtiffPage c = GetParam();
  TempDir dir;
  // Neither side is a multiple of the 16-pixel tiles, and 23 is not a multiple of the 5-row
  // strips, so both layouts have partial blocks at the edges.
  const std::uint32_t w = 37, h = 23;
  const auto pages = write_with_libtiff(dir.file("c.tif"), c, w, h, 3);
  auto list = list_of(dir.file("c.tif"));
  ASSERT_EQ(list->directories.size(), 3u);
  for (std::uint64_t k = 0; k < 3; ++k) {
    auto d = open_tiff_decoder_at(list, k);
    ASSERT_TRUE(d) << d.error().text();
    auto plane = read_tiff_plane(*d, list->is_little_endian());
    ASSERT_TRUE(plane) << plane.error().text();
    ASSERT_EQ(plane->width(), w);
    ASSERT_EQ(plane->height(), h);
    const auto got = plane->bytes();
    ASSERT_EQ(got.size(), pages[k].size());
    // The written samples were kept in host order and interleaved, so a byte comparison also
    // checks the byte swap and the joining of separate planes.
    EXPECT_EQ(std::memcmp(got.data(), pages[k].data(), got.size()), 0) << "page " << k;
  }
}

// The floating-point predictor is only written little-endian: libtiff 4.5's own writer produces big-endian
// files with it that libtiff itself does not read back.
INSTANTIATE_TEST_SUITE_P(
    Libtiff, CompressedPages,
    ::testing::Values(LibtiffPage{COMPRESSION_LZW, 2, 16},
                      LibtiffPage{COMPRESSION_ADOBE_DEFLATE, 1, 16, 1, 1, 0, true},
                      LibtiffPage{COMPRESSION_ADOBE_DEFLATE, 2, 16, 1, 1, 16, true, true},
                      LibtiffPage{COMPRESSION_PACKBITS, 1, 8}, LibtiffPage{COMPRESSION_LZW, 1, 8, 3},
                      LibtiffPage{COMPRESSION_ADOBE_DEFLATE, 2, 8, 3, PLANARCONFIG_SEPARATE},
                      LibtiffPage{COMPRESSION_NONE, 1, 8, 3, PLANARCONFIG_SEPARATE, 16},
                      LibtiffPage{COMPRESSION_ADOBE_DEFLATE, 1, 32, 1, 1, 0, true},
                      LibtiffPage{COMPRESSION_ADOBE_DEFLATE, 3, 32},
                      LibtiffPage{COMPRESSION_LZW, 1, 32, 1, 1, 16}));

TEST(CompressedPages, BigEndianDeflateMatchesTheDirectRead) {
  TempDir dir;
  // The same big-endian 16-bit samples, once uncompressed in one strip, once with Deflate.
  const auto samples = ramp<std::uint16_t>(64 * 16, 1, 0x0103);
  Page p{.width = 64, .height = 16, .bits = {16}, .blocks = {testing::encode_samples(samples, false)}};
  TiffBuilder b{false, false, {p}, {}, {}};
  testing::write_file(dir.file("raw.tif"), b.build());
  auto raw = read_page(dir.file("raw.tif"), 0);
  ASSERT_TRUE(raw) << raw.error().text();
  // This comparison comes before the Deflate write below, since libtiff may swap the sample buffer
  // in place for a big-endian file.
  expect_plane(*raw, 64, 16, samples);

  TIFF* tif = TIFFOpen(dir.file("z.tif").c_str(), "wb");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 64);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 16);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  // libtiff takes the samples in host order and does the swap itself. One strip of 16 rows holds
  // the whole image, 2,048 bytes.
  TIFFWriteEncodedStrip(tif, 0, const_cast<std::uint16_t*>(samples.data()), 64 * 16 * 2);
  TIFFClose(tif);
  auto z = read_page(dir.file("z.tif"), 0);
  ASSERT_TRUE(z) << z.error().text();
  // The sizes are compared separately because the std::equal below is given no end for the second
  // range.
  EXPECT_EQ(z->bytes().size(), raw->bytes().size());
  EXPECT_TRUE(std::equal(z->bytes().begin(), z->bytes().end(), raw->bytes().begin()));
}

TEST(CompressedPages, CorruptDataIsATiffErrorAndNothingIsPrinted) {
  TempDir dir;
  write_with_libtiff(dir.file("c.tif"), {COMPRESSION_LZW, 1, 16}, 64, 64, 1);
  // Overwrite the compressed strips (they follow the 8-byte header) with garbage.
  {
    const int fd = ::open(dir.file("c.tif").c_str(), O_WRONLY);
    std::vector<std::uint8_t> junk(200, 0xFF);
    // Starting at byte 8 leaves the header intact, so the file still opens and its directory can
    // still be found. The error then has to come from decoding the strips.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 8), 200);
    ::close(fd);
  }
  ::testing::internal::CaptureStderr();
  auto r = read_page(dir.file("c.tif"), 0);
  // Ends the capture before any assertion can leave the test, so later output goes to the terminal
  // again.
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Tiff);
  // Only the prefix is fixed, as the rest of the message can come from libtiff.
  EXPECT_TRUE(r.error().text().starts_with("TIFF error: ")) << r.error().text();
  // libtiff's default handlers print errors and warnings to stderr. An empty capture shows that
  // the message reached the caller through the returned error alone.
  EXPECT_EQ(printed, "");
}

// --- bounded reads ----------------------------------------------------------------------------------------

TEST(ReadBounded, LimitIsInclusive) {
  TempDir dir;
  // One file at the limit and one a single byte over it, so an off-by-one in either direction
  // fails the test.
  testing::write_file(dir.file("16"), std::vector<std::uint8_t>(16, 1));
  testing::write_file(dir.file("17"), std::vector<std::uint8_t>(17, 1));
  auto f16 = SharedFile::open(dir.file("16"));
  auto f17 = SharedFile::open(dir.file("17"));
  ASSERT_TRUE(f16 && f17);
  // The second argument becomes the prefix of the error message, as the refusal of the longer file
  // shows.
  auto ok = f16->read_bounded(16, "JPEG2000");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 16u);
  auto bad = f17->read_bounded(16, "JPEG2000");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IoError::Kind::Context);
  EXPECT_EQ(bad.error().text(), "JPEG2000: Encoded input exceeds the 16-byte import limit");
  auto empty = [&] {
    testing::write_file(dir.file("0"), std::vector<std::uint8_t>{});
    return SharedFile::open(dir.file("0"));
  }();
  auto none = empty->read_bounded(16, "ROI");
  // An empty file is within the limit and gives an empty buffer, not an error. Callers have to
  // check for it themselves.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace ij::io
