// The Zarr v3 / OME-NGFF writer: metadata documents field by field, chunk keys and bytes, spacing and
// channel rules, refusals before anything is written, determinism across thread counts, round trips through
// the program's array layer, and failures that leave nothing behind.

#include "ij-io/zarr/writer.hpp"

#include <errno.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <map>

#include "ij-io/file/detail.hpp"
#include "ij-io/tests/export_fixture.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using ij::core::Calibration;
using ij::core::ImageDocument;
using ij::core::PixelType;
using ij::core::PlaneSlot;
using ij::core::SharedPlane;
using testing::make_document;
using testing::make_plane;
using testing::make_stack;
using testing::read_file;
using json = nlohmann::json;

// Every regular file below `root`, by relative path, with its bytes.
std::map<std::string, std::string> store_files(const fs::path& root) {
  // Keys are sorted by path, so two stores compare equal with == when they hold the same file
  // names with the same bytes, whatever order the directory walk gave. Folders are left out, so
  // size() counts metadata files and chunks alone.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = read_file(e.path());
  return files;
}

// The bytes of one gzip member.
std::vector<std::uint8_t> gunzip(const std::string& in) {
  z_stream z{};
  // A window of 15 bits is zlib's largest, and adding 16 makes inflate accept a gzip wrapper
  // alone. A chunk stored as raw deflate or with a zlib header would fail here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // Inflation happens in a single call, so the whole result has to fit in this 1 MiB buffer. The
  // largest chunk passed in by these tests is 256 × 256 samples of 2 bytes, 131072 bytes.
  std::vector<std::uint8_t> out(1 << 20);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // No input may remain after the stream ends, which rules out trailing bytes and a second gzip
  // member in the chunk file.
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// Parses a metadata document after checking that it ends with a closing brace and a newline.
// Malformed JSON makes parse throw, which GoogleTest reports as a failure of the calling test.
json read_json(const fs::path& path) {
  const std::string text = read_file(path);
  EXPECT_TRUE(text.ends_with("}\n")) << path;
  return json::parse(text);
}

// Runs exports inside a temporary folder that belongs to one test, since GoogleTest builds a new
// fixture for each. Tests either call write, which expects success and returns the store, or call
// write_zarr themselves when a refusal or failure is the point, and then use leftovers to see that
// no temporary store remains. Because write uses one fixed destination and existing destinations
// are refused, a test that calls it twice has to rename or remove the first store in between.
class ZarrWrite : public ::testing::Test {
 protected:
  // Exports `document` as the new store "store.zarr" and returns its path.
  fs::path write(const ImageDocument& document, bool ome = true) {
    const fs::path store = dir_ / "store.zarr";
    auto r = write_zarr(store, document, ome);
    // The check has to be EXPECT because ASSERT macros return without a value and do not compile
    // in a function that returns a path. After a failed export the caller still gets the path and
    // fails on its own reads.
    EXPECT_TRUE(r) << r.error().text();
    // A successful export must not leave its temporary store beside the finished one either.
    EXPECT_TRUE(leftovers().empty());
    return store;
  }
  // Temporary stores left in the folder.
  std::vector<std::string> leftovers() const {
    // Looks at the direct children of the folder and does not descend, so a temporary store has to
    // sit next to its destination to be seen here.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with(".quellvista-zarr-"))
        names.push_back(e.path().filename().string());
    return names;
  }
  // Folds both outcomes into one string, so a test can compare an accepted document and a refused
  // one with the same EXPECT_EQ. Nothing is written to disk on this path.
  static std::string layout_error(const ImageDocument& document) {
    auto layout = zarr_export_layout(document);
    return layout ? "no error" : layout.error().text();
  }
  TempDir dir_;
};

TEST_F(ZarrWrite, WidePlaneSplitsIntoTwoChunksWithZeroEdge) {
  const auto doc = make_document(make_stack(PixelType::U8, 300, 200, 1, 1, 1, [](std::uint64_t) {
    // The value depends on the column alone and runs from 1 to 250. Since no real sample is 0, a
    // zero in a chunk can only be padding.
    return make_plane(PixelType::U8, 300, 200, [](std::size_t i) { return 1 + (i % 300) % 250; });
  }));
  const fs::path store = write(doc);
  // The text is compared whole, so key order, spacing and the final newline are fixed as well as
  // the values. The chunk shape is capped at 256 but shrinks to the image where that is smaller:
  // 200 rows stay 200, while 300 columns are cut at 256.
  EXPECT_EQ(read_file(store / "0" / "zarr.json"),
            R"({"zarr_format":3,"node_type":"array","shape":[1,1,1,200,300],"data_type":"uint8",)"
            R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":[1,1,1,200,256]}},)"
            R"("chunk_key_encoding":{"name":"default","configuration":{"separator":"/"}},"fill_value":0,)"
            R"("codecs":[{"name":"bytes","configuration":{"endian":"little"}},)"
            R"({"name":"gzip","configuration":{"level":1}}],"dimension_names":["t","c","z","y","x"],)"
            R"("attributes":{"quellvista_rgb":false}})"
            "\n");
  const auto files = store_files(store);
  // Two zarr.json files, one for the group and one for the array, plus two chunks.
  ASSERT_EQ(files.size(), 4u);
  ASSERT_TRUE(files.contains(chunk_path(0, 0, 0, 0, 0)));
  ASSERT_TRUE(files.contains(chunk_path(0, 0, 0, 0, 1)));
  EXPECT_EQ(chunk_path(0, 0, 0, 0, 1), "0/c/0/0/0/0/1");
  const auto second = gunzip(files.at("0/c/0/0/0/0/1"));
  // The edge chunk is stored at the full chunk shape although just 300 - 256 = 44 of its columns
  // lie inside the image.
  ASSERT_EQ(second.size(), 200u * 256u);
  // Column 0 of this chunk is image column 256 and holds 1 + 256 % 250 = 7, column 43 is image
  // column 299 and holds 50, and columns 44 to 255 are zero.
  for (std::size_t row = 0; row < 200; ++row)
    for (std::size_t col = 0; col < 256; ++col)
      ASSERT_EQ(second[row * 256 + col], col < 44 ? 1 + (256 + col) % 250 : 0) << row << "," << col;
}

TEST_F(ZarrWrite, GroupDocumentOfEachLayout) {
  // The sizes after the pixel type are width, height, channels, slices and frames, so this is two
  // channels of one 4 × 3 plane.
  auto doc = make_document(make_stack(PixelType::U16, 4, 3, 2, 1, 1, [](std::uint64_t k) {
    return make_plane(PixelType::U16, 4, 3, [k](std::size_t i) { return 100 * k + i; });
  }));
  doc.name = "cells";
  doc.displays[0].min = 10;
  doc.displays[0].max = 5;  // max below min: written as the default window
  doc.displays[1].min = 2.5;
  doc.displays[1].max = 700;
  doc.displays[1].active = false;
  doc.channel_names = std::vector<std::string>{"DAPI"};  // too short: the second is numbered
  doc.calibration = Calibration{"µm", 0.5, 0.5, 2.0};
  // Both layouts share this text. Lengths are converted to millimetres, so 0.5 µm becomes 0.0005
  // and 2 µm becomes 0.002, and the scale follows the axis order t, c, z, y, x with 1.0 for time
  // and channel. The first channel's reversed window of 10 to 5 appears as 0 to 1.
  const std::string multiscale =
      R"("multiscales":[{"axes":[{"name":"t","type":"time"},{"name":"c","type":"channel"},)"
      R"({"name":"z","type":"space","unit":"millimeter"},{"name":"y","type":"space","unit":"millimeter"},)"
      R"({"name":"x","type":"space","unit":"millimeter"}],"name":"cells","datasets":[{"path":"0",)"
      R"("coordinateTransformations":[{"type":"scale","scale":[1.0,1.0,0.002,0.0005,0.0005]}]}]}],)"
      R"("omero":{"channels":[{"label":"DAPI","active":true,"color":"FFFFFF",)"
      R"("window":{"start":0.0,"end":1.0,"min":0.0,"max":1.0}},)"
      R"({"label":"Channel 2","active":false,"color":"FFFFFF",)"
      R"("window":{"start":2.5,"end":700.0,"min":2.5,"max":700.0}}]})";
  const fs::path ome = write(doc, true);
  EXPECT_EQ(
      read_file(ome / "zarr.json"),
      R"({"zarr_format":3,"node_type":"group","attributes":{"ome":{"version":"0.5",)" + multiscale + "}}}\n");
  // Moves the first store aside, because the second write goes to the same path and would be
  // refused. The flat layout then puts the same text directly under attributes, without the "ome"
  // object and its version.
  fs::rename(ome, dir_ / "ome");
  EXPECT_EQ(read_file(write(doc, false) / "zarr.json"),
            R"({"zarr_format":3,"node_type":"group","attributes":{)" + multiscale + "}}\n");
}

TEST_F(ZarrWrite, RgbBecomesThreeComponentChannels) {
  auto doc = make_document(make_stack(PixelType::Rgb, 100, 100, 1, 1, 1, [](std::uint64_t) {
    return make_plane(PixelType::Rgb, 100, 100, [](std::size_t i) { return i % 200; });
  }));
  // An RGB document has one display for its single colour channel, and switching it off shows how
  // that flag spreads over the three exported channels.
  doc.displays[0].active = false;
  const fs::path store = write(doc);
  const json array = read_json(store / "0" / "zarr.json");
  EXPECT_EQ(array["shape"], json({1, 3, 1, 100, 100}));
  EXPECT_EQ(array["data_type"], "uint8");
  EXPECT_EQ(array["attributes"]["quellvista_rgb"], true);
  const json channels = read_json(store / "zarr.json")["attributes"]["ome"]["omero"]["channels"];
  ASSERT_EQ(channels.size(), 3u);
  const char* labels[] = {"Red", "Green", "Blue"};
  const char* colors[] = {"FF0000", "00FF00", "0000FF"};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(channels[c]["label"], labels[c]);
    EXPECT_EQ(channels[c]["color"], colors[c]);
    EXPECT_EQ(channels[c]["active"], false);  // the one display's flag on all three
    EXPECT_EQ(channels[c]["window"]["end"], 255.0);
    // The chunk path takes t, c, z, y, x, so the component takes the place of the channel. With
    // 100 × 100 pixels the chunk shrinks to the plane and holds 10000 bytes.
    const auto bytes = gunzip(read_file(store / chunk_path(0, c, 0, 0, 0)));
    ASSERT_EQ(bytes.size(), 10000u);
    // The fixture's RGB pixels hold v, v + 1 and v + 2 in red, green and blue, so a swapped
    // component order would show up as an offset of one or two.
    for (std::size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], (i % 200 + c) & 0xff) << c << " " << i;
  }
}

TEST_F(ZarrWrite, SpacingFromEachKindOfCalibration) {
  struct Case {
    std::optional<Calibration> calibration;
    std::vector<double> scale;  // z, y, x
    bool physical;
  };
  // Calibration lists width, height, then slice spacing, while the expected scale is z, y, x. In
  // the " cm " row, 0.25, 0.5 and 3.0 cm become x 2.5, y 5.0 and z 30.0 mm. Blanks around a unit
  // are ignored, including the wide Unicode space before "pixels". Pixel-like, unknown and empty
  // units keep their numbers unconverted and give no unit.
  const Case cases[] = {
      {std::nullopt, {1.0, 1.0, 1.0}, false},
      {Calibration{"µm", 0.5, 0.5, 2.0}, {0.002, 0.0005, 0.0005}, true},
      {Calibration{" cm ", 0.25, 0.5, 3.0}, {30.0, 5.0, 2.5}, true},
      {Calibration{"pixel", 2.0, 2.0, 5.0}, {5.0, 2.0, 2.0}, false},
      {Calibration{"\u2003pixels ", 3.0, 4.0, 1.0}, {1.0, 4.0, 3.0}, false},
      {Calibration{"unknown", 1.5, 1.5, 1.5}, {1.5, 1.5, 1.5}, false},
      {Calibration{"", 7.0, 8.0, 9.0}, {9.0, 8.0, 7.0}, false},
  };
  for (const Case& c : cases) {
    auto doc = make_document(make_stack(PixelType::U8, 2, 2, 1, 1, 1, [](std::uint64_t) {
      return make_plane(PixelType::U8, 2, 2, [](std::size_t) { return 0; });
    }));
    doc.calibration = c.calibration;
    // The layout and the group document are built in memory, so this test needs no store on disk.
    auto layout = zarr_export_layout(doc);
    ASSERT_TRUE(layout) << layout.error().text();
    const json group = zarr_group_document(doc, *layout, true);
    const json& m = group["attributes"]["ome"]["multiscales"][0];
    EXPECT_EQ(m["datasets"][0]["coordinateTransformations"][0]["scale"],
              json({1.0, 1.0, c.scale[0], c.scale[1], c.scale[2]}));
    // Axes 0 and 1 are time and channel and never carry a unit. Axes 2 to 4 carry one only when
    // the calibration has a physical unit.
    for (int a = 0; a < 5; ++a) EXPECT_EQ(m["axes"][a].contains("unit"), c.physical && a >= 2) << a;
    if (c.physical) {
      EXPECT_EQ(m["axes"][4]["unit"], "millimeter");
    }
  }
}

TEST_F(ZarrWrite, RefusesBeforeAnythingIsWritten) {
  const auto plane8 = make_plane(PixelType::U8, 2, 2, [](std::size_t) { return 0; });
  const auto rgb = make_plane(PixelType::Rgb, 2, 2, [](std::size_t) { return 0; });
  // Makes a valid one-plane document whose calibration is the single thing that can be refused.
  auto calibrated = [&](Calibration calibration) {
    auto doc = make_document(ij::core::Hyperstack::from_plane(plane8));
    doc.calibration = std::move(calibration);
    return doc;
  };
  const double nan = std::nan("");
  EXPECT_EQ(layout_error(calibrated({"inch", 1, 1, 1})),
            "unsupported pixel format: Cannot represent calibration unit inch");
  // Physical units and pixel-like units are refused with different texts for a bad spacing, so
  // both are covered, with NaN, zero, a negative value and infinity.
  EXPECT_EQ(layout_error(calibrated({"mm", 1, nan, 1})), "Calibration spacing must be finite and positive");
  EXPECT_EQ(layout_error(calibrated({"pixel", 1, 1, 0})), "Zarr spacing must be finite and positive");
  EXPECT_EQ(layout_error(calibrated({"", -1, 1, 1})), "Zarr spacing must be finite and positive");
  EXPECT_EQ(layout_error(calibrated({"pixels", 1, 1, HUGE_VAL})), "Zarr spacing must be finite and positive");

  EXPECT_EQ(
      layout_error(
          make_document(make_stack(PixelType::Rgb, 2, 2, 2, 1, 1, [&](std::uint64_t) { return rgb; }))),
      "unsupported pixel format: Zarr RGB export requires one color channel; use TIFF for multichannel RGB");
  // Stores the program's own reader would refuse: more than 256 channels, more than a million planes
  // (RGB counts three channels per plane).
  std::vector<PlaneSlot> slots(257, PlaneSlot::memory(plane8));
  // All 257 slots point at the same plane, so the large channel count costs almost no pixel
  // memory. One more than the limit of 256 is the smallest count that is refused.
  auto wide = ij::core::Hyperstack::create(std::move(slots), {2, 2, 257, 1, 1}, PixelType::U8).value();
  ImageDocument many_channels =
      make_document(make_stack(PixelType::U8, 2, 2, 1, 1, 1, [&](std::uint64_t) { return plane8; }));
  many_channels.stack = wide;
  EXPECT_EQ(layout_error(many_channels),
            "Zarr export is limited to 256 channels, this image has 257; export fewer channels or use TIFF");
  // With three channels per RGB plane, 333334 slices count as 1000002 planes, just above the
  // million.
  std::vector<PlaneSlot> rgb_slots(333'334, PlaneSlot::memory(rgb));
  ImageDocument many_planes = make_document(ij::core::Hyperstack::from_plane(rgb));
  many_planes.stack =
      ij::core::Hyperstack::create(std::move(rgb_slots), {2, 2, 1, 333'334, 1}, PixelType::Rgb).value();
  EXPECT_EQ(layout_error(many_planes),
            "Zarr export is limited to one million planes (channels × slices × frames); export a substack or "
            "use TIFF");
  // One slice fewer gives 999999 planes and must pass, which pins the limit from the other side.
  many_planes.stack = ij::core::Hyperstack::create(std::vector<PlaneSlot>(333'333, PlaneSlot::memory(rgb)),
                                                   {2, 2, 1, 333'333, 1}, PixelType::Rgb)
                          .value();
  EXPECT_EQ(layout_error(many_planes), "no error");
}

TEST_F(ZarrWrite, JsonThatIsNotUtf8IsAMessage) {
  auto doc = make_document(
      ij::core::Hyperstack::from_plane(make_plane(PixelType::U8, 2, 2, [](std::size_t) { return 0; })));
  // The byte 0xff never occurs in valid UTF-8. The layout and the group document are still built
  // with this name, and the failure comes when the JSON is turned into text.
  doc.name = std::string("bad\xff");
  const auto layout = zarr_export_layout(doc).value();
  auto r = write_json_file(dir_ / "zarr.json", zarr_group_document(doc, layout, true));
  ASSERT_FALSE(r);
  // The JSON library throws on such a string, so this checks that the exception is turned into a
  // returned error that keeps the library's explanation.
  EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
  EXPECT_NE(r.error().text().find("invalid UTF-8 byte"), std::string::npos) << r.error().text();
}

// Documents of every sample type with several channels, slices and frames and edge chunks on both sides.
ImageDocument czt_document(PixelType type) {
  // A 300 × 270 plane needs 2 × 2 chunks, and the right and lower ones hold just 44 columns and 14
  // rows of image data.
  auto doc = make_document(make_stack(type, 300, 270, 2, 2, 2, [type](std::uint64_t k) {
    return make_plane(type, 300, 270, [k, type](std::size_t i) {
      // The plane number k shifts the pattern, so planes read in the wrong order differ. For k = 1
      // and i = 0, v is 1009: U16 stores 1009, U8 stores 1009 mod 251 = 5, and F32 stores 252.25 -
      // 3 = 249.25. The F32 values include negative and fractional numbers that a float holds
      // exactly.
      const double v = static_cast<double>((i * 7 + k * 1009) % 60000);
      return type == PixelType::U8 || type == PixelType::Rgb ? std::fmod(v, 251.0)
             : type == PixelType::F32                        ? v * 0.25 - 3
                                                             : v;
    });
  }));
  return doc;
}

TEST_F(ZarrWrite, ArrayLayerReadsBackEverySample) {
  for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto doc = czt_document(type);
    // The spacing passes through millimetres in the store and returns in micrometres, so 250 nm is
    // expected as 0.25 µm. The two conversions may round, hence the small tolerance below.
    doc.calibration = Calibration{"nm", 250, 500, 1000};
    const fs::path store = write(doc);
    const json group = read_json(store / "zarr.json");
    const json& multiscale = group["attributes"]["ome"]["multiscales"][0];
    auto level = read_zarr_metadata(store, &multiscale, &multiscale["datasets"][0], 1ull << 30);
    ASSERT_TRUE(level) << level.error().text();
    EXPECT_EQ(level->channels, 2u);
    EXPECT_EQ(level->depth, 2u);
    EXPECT_EQ(level->frames, 2u);
    EXPECT_EQ(level->width, 300u);
    EXPECT_EQ(level->height, 270u);
    ASSERT_TRUE(level->scales);
    EXPECT_EQ(level->scales->unit, "µm");
    EXPECT_NEAR(level->scales->pixel_width, 0.25, 1e-12);
    EXPECT_NEAR(level->scales->pixel_height, 0.5, 1e-12);
    EXPECT_NEAR(level->scales->z_spacing, 1.0, 1e-12);
    const auto& array = *level->array;
    const std::size_t bytes = ij::core::bytes_per_pixel(type);
    for (std::uint64_t t = 0; t < 2; ++t)
      for (std::uint64_t c = 0; c < 2; ++c)
        for (std::uint64_t z = 0; z < 2; ++z) {
          const auto plane = doc.stack->plane_at_czt(c, z, t).value();
          const auto* src = reinterpret_cast<const std::uint8_t*>(plane->bytes().data());
          for (std::uint64_t i = 0; i < 2; ++i)
            for (std::uint64_t j = 0; j < 2; ++j) {
              // Chunk indices run t, c, z, row, column, whereas plane_at_czt above takes c, z, t.
              // Mixing up the two orders would compare the wrong planes.
              const std::uint64_t index[] = {t, c, z, i, j};
              auto chunk = array.decode_chunk(index);
              ASSERT_TRUE(chunk) << chunk.error().text();
              // Decoded chunks have the full 256 × 256 size even at the edge, so the row stride
              // below is 256 for all four.
              ASSERT_EQ((*chunk)->bytes.size(), 256u * 256u * bytes);
              for (std::uint64_t y = 0; y < 256; ++y)
                for (std::uint64_t x = 0; x < 256; ++x) {
                  // Turns a position in the chunk into one in the plane. In chunk row 1, y = 13 is
                  // plane row 269, the last real one, and y = 14 is already padding, which must be
                  // zero in each byte.
                  const std::uint64_t py = i * 256 + y, px = j * 256 + x;
                  const std::uint8_t* got = (*chunk)->bytes.data() + (y * 256 + x) * bytes;
                  if (py < 270 && px < 300)
                    ASSERT_EQ(std::memcmp(got, src + (py * 300 + px) * bytes, bytes), 0) << py << "," << px;
                  else
                    for (std::size_t b = 0; b < bytes; ++b) ASSERT_EQ(got[b], 0);
                }
            }
        }
    // Frees the fixed destination for the next pixel type.
    fs::remove_all(store);
  }
}

// What the program writes, its own image reader opens again: every sample of C×Z×T, the calibration and
// the display windows, for both layouts and every pixel type (RGB comes back as one colour channel).
TEST_F(ZarrWrite, ImageReaderOpensTheStoreAsTheDocumentItWasWrittenFrom) {
  for (const bool ome : {true, false})
    for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32, PixelType::Rgb}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(type)) + (ome ? " ome" : " flat"));
      const bool rgb = type == PixelType::Rgb;
      const std::uint64_t channels = rgb ? 1 : 2;  // an RGB export holds one colour channel
      // RGB needs its own document, because czt_document makes two channels and the export refuses
      // RGB with more than one.
      auto doc =
          rgb ? make_document(make_stack(type, 300, 270, 1, 2, 2,
                                         [](std::uint64_t k) {
                                           return make_plane(PixelType::Rgb, 300, 270, [k](std::size_t i) {
                                             return static_cast<double>((i * 7 + k * 31) % 251);
                                           });
                                         }))
              : czt_document(type);
      doc.calibration = Calibration{"nm", 250, 500, 1000};
      if (type != PixelType::Rgb) {
        doc.displays[0].min = 10;
        // The range 10 to 200 is chosen by hand, so it can come back only if the reader takes the
        // window from the store's metadata.
        doc.displays[0].max = 200;
      }
      const fs::path store = write(doc, ome);
      auto collection = open_zarr_collection(store);
      ASSERT_TRUE(collection) << collection.error().text();
      // A successful result can still be empty, so both levels are checked before the double
      // dereference below.
      ASSERT_TRUE(*collection);
      // Selects each channel row the collection lists, and the whole store must then come back as
      // a single document.
      auto opened =
          open_zarr_image(**collection, std::vector<bool>((*collection)->channel_rows.size(), true));
      ASSERT_TRUE(opened) << opened.error().text();
      ASSERT_EQ(opened->size(), 1u);
      const ImageDocument& back = opened->front();
      ASSERT_EQ(back.stack->pixel_type(), type);
      EXPECT_EQ(back.stack->channels(), channels);
      EXPECT_EQ(back.stack->slices(), 2u);
      EXPECT_EQ(back.stack->frames(), 2u);
      ASSERT_TRUE(back.calibration);
      EXPECT_EQ(back.calibration->unit, "µm");
      EXPECT_NEAR(back.calibration->pixel_width, 0.25, 1e-12);
      EXPECT_NEAR(back.calibration->pixel_height, 0.5, 1e-12);
      EXPECT_NEAR(back.calibration->z_spacing, 1.0, 1e-12);
      if (type != PixelType::Rgb) {
        ASSERT_GE(back.displays.size(), 1u);
        EXPECT_EQ(back.displays[0].min, 10);
        EXPECT_EQ(back.displays[0].max, 200);
      }
      for (std::uint64_t t = 0; t < 2; ++t)
        for (std::uint64_t c = 0; c < channels; ++c)
          for (std::uint64_t z = 0; z < 2; ++z) {
            const auto want = doc.stack->plane_at_czt(c, z, t).value();
            const auto got = back.stack->plane_at_czt(c, z, t);
            ASSERT_TRUE(got) << got.error().message();
            // The sizes have to match before memcmp, which would otherwise read past the shorter
            // plane.
            ASSERT_EQ((*got)->bytes().size(), want->bytes().size());
            EXPECT_EQ(std::memcmp((*got)->bytes().data(), want->bytes().data(), want->bytes().size()), 0)
                << c << z << t;
          }
      // The next layout or pixel type writes to the same path.
      fs::remove_all(store);
    }
}

TEST_F(ZarrWrite, ArrayLayerReadsRgbAsOneColorChannel) {
  auto doc = make_document(make_stack(PixelType::Rgb, 300, 40, 1, 2, 1, [](std::uint64_t k) {
    return make_plane(PixelType::Rgb, 300, 40, [k](std::size_t i) { return (i * 3 + k * 50) % 250; });
  }));
  // Pixel units are not converted, so the spacings are compared exactly below. The unit comes back
  // in the singular.
  doc.calibration = Calibration{"pixels", 2.0, 2.0, 5.0};
  const fs::path store = write(doc, false);
  const json group = read_json(store / "zarr.json");
  const json& multiscale = group["attributes"]["multiscales"][0];
  auto level = read_zarr_metadata(store, &multiscale, &multiscale["datasets"][0], 1ull << 30);
  ASSERT_TRUE(level) << level.error().text();
  EXPECT_TRUE(level->rgb);
  EXPECT_EQ(level->channels, 1u);
  EXPECT_EQ(level->depth, 2u);
  ASSERT_TRUE(level->scales);
  EXPECT_EQ(level->scales->unit, "pixel");
  EXPECT_EQ(level->scales->pixel_width, 2.0);
  EXPECT_EQ(level->scales->z_spacing, 5.0);
  for (std::uint64_t z = 0; z < 2; ++z) {
    const auto plane = doc.stack->plane_at_czt(0, z, 0).value();
    const auto pixels = plane->get_if<ij::core::Rgb8>()->samples();
    // The reader reports one colour channel, but the stored array still has three along its
    // channel axis, and the chunks are addressed by component.
    for (std::uint64_t c = 0; c < 3; ++c)
      for (std::uint64_t j = 0; j < 2; ++j) {
        const std::uint64_t index[] = {0, c, z, 0, j};
        auto chunk = level->array->decode_chunk(index);
        ASSERT_TRUE(chunk) << chunk.error().text();
        for (std::uint64_t y = 0; y < 40; ++y)
          for (std::uint64_t x = 0; x < 256 && j * 256 + x < 300; ++x) {
            const auto p = pixels[y * 300 + j * 256 + x];
            ASSERT_EQ((*chunk)->bytes[y * 256 + x], c == 0   ? p.r
                                                    : c == 1 ? p.g
                                                             : p.b)
                << c << " " << y << " " << x;
          }
      }
  }
}

TEST_F(ZarrWrite, SameBytesForAnyThreadCount) {
  auto doc = czt_document(PixelType::U16);
  const fs::path parallel = write(doc);
  fs::rename(parallel, dir_ / "parallel");
  // An arena of size one limits TBB work started inside execute to a single thread, so this second
  // export runs serially while the first used the default arena.
  tbb::task_arena one(1);
  fs::path serial;
  one.execute([&] { serial = write(doc); });
  const auto a = store_files(dir_ / "parallel");
  const auto b = store_files(serial);
  // Two metadata files plus 2 channels × 2 slices × 2 frames × 4 chunks, 34 files in all. Without
  // this count, two equally incomplete stores would also compare equal.
  EXPECT_EQ(a.size(), 2u + 2 * 2 * 2 * 4);
  // Comparing to a bool keeps a failure from printing the bytes of all the chunks.
  EXPECT_TRUE(a == b);
}

// A plane provider that reads regions only, counting whole-plane loads, and failing from a given region on.
class RegionOnlyProvider final : public ij::core::PlaneProvider {
 public:
  // The counters are held by reference, so the test can read them and the const methods can change
  // them, and they must outlive the provider. They are atomic because chunks may be read from
  // several threads at once.
  RegionOnlyProvider(SharedPlane plane, std::atomic<int>& whole_loads, std::atomic<int>& regions,
                     int fail_from)
      : plane_(std::move(plane)), whole_loads_(whole_loads), regions_(regions), fail_from_(fail_from) {}
  std::expected<SharedPlane, std::string> load() const override {
    ++whole_loads_;
    return plane_;
  }
  bool supports_region_reads() const override { return true; }
  ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override {
    // The count goes up before the comparison, so with fail_from 4 the first four regions succeed
    // and the fifth and later ones fail. Failed reads are counted too.
    if (++regions_ > fail_from_)
      return std::expected<SharedPlane, std::string>(std::unexpected("disk went away"));
    auto part = ij::core::PlaneBuffer::zeros(PixelType::U16, rect.w, rect.h).value();
    // Rows are copied one at a time because the plane is wider than the region. For a region
    // starting at x = 512, y = 256 in a 600-wide plane, the first row starts at sample 256 × 600 +
    // 512 = 154112, and the factor 2 is the size of a U16 sample.
    for (std::uint64_t y = 0; y < rect.h; ++y)
      std::memcpy(part.bytes().data() + y * rect.w * 2,
                  plane_->bytes().data() + ((rect.y + y) * plane_->width() + rect.x) * 2, rect.w * 2);
    return std::move(part).share();
  }
  // This name is part of the error text that FailuresReturnTheFirstError expects.
  std::string describe() const override { return "region test plane"; }

 private:
  SharedPlane plane_;
  std::atomic<int>& whole_loads_;
  std::atomic<int>& regions_;
  int fail_from_;
};

TEST_F(ZarrWrite, LazyPlanesAreReadChunkByChunk) {
  const auto plane = make_plane(PixelType::U16, 600, 300, [](std::size_t i) { return i % 65521; });
  std::atomic<int> whole{0}, regions{0};
  // The failure threshold is far above the six reads this export makes, so no region fails.
  auto provider = std::make_shared<RegionOnlyProvider>(plane, whole, regions, 1'000'000);
  auto stack =
      ij::core::Hyperstack::create({PlaneSlot::lazy(provider)}, {600, 300, 1, 1, 1}, PixelType::U16).value();
  auto doc = make_document(stack);
  whole = 0;  // the default display reads the plane once
  const fs::path store = write(doc);
  EXPECT_EQ(whole.load(), 0);
  // A 600 × 300 plane has 2 rows of 3 chunks, and each is read exactly once.
  EXPECT_EQ(regions.load(), 2 * 3);
  // The last chunk is an edge in both directions and starts at row 256, column 512. Its first
  // sample is 154112 % 65521 = 23070, which would differ if the region offset were wrong.
  const auto bytes = gunzip(read_file(store / chunk_path(0, 0, 0, 1, 2)));
  ASSERT_EQ(bytes.size(), 256u * 256u * 2);
  std::uint16_t first;
  std::memcpy(&first, bytes.data(), 2);
  EXPECT_EQ(first, (256 * 600 + 512) % 65521);
}

TEST_F(ZarrWrite, FailuresReturnTheFirstError) {
  const auto plane = make_plane(PixelType::U16, 600, 600, [](std::size_t i) { return i % 65521; });
  std::atomic<int> whole{0}, regions{0};
  // The 600 × 600 plane has 9 chunks, so allowing four regions makes the export fail part way,
  // after some chunks may already be on disk.
  auto provider = std::make_shared<RegionOnlyProvider>(plane, whole, regions, 4);
  auto stack =
      ij::core::Hyperstack::create({PlaneSlot::lazy(provider)}, {600, 600, 1, 1, 1}, PixelType::U16).value();
  auto doc = make_document(stack);
  auto r = write_zarr(dir_ / "a.zarr", doc, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to load region test plane: disk went away");
  // Neither the destination nor a temporary store may remain after a failed read.
  EXPECT_FALSE(fs::exists(dir_ / "a.zarr"));
  EXPECT_TRUE(leftovers().empty());

  const auto small = make_document(ij::core::Hyperstack::from_plane(plane));
  {
    // The fault lasts as long as this block, and the braces end it before the next one is set up.
    // ENOSPC has to arrive unchanged in the returned error.
    ScopedExportFault fault(ExportStep::ChunkWrite, ENOSPC);
    auto w = write_zarr(dir_ / "b.zarr", small, false);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_error(), ENOSPC);
  }
  EXPECT_FALSE(fs::exists(dir_ / "b.zarr"));
  EXPECT_TRUE(leftovers().empty());
  // The metadata files are written before any chunk: the fault hit a chunk, not them.
  const auto layout = zarr_export_layout(small).value();
  fs::create_directory(dir_ / "folder");
  // Writing straight into an existing folder shows the order of steps: the failed call leaves what
  // it had already written, so the array's metadata can be inspected. Removing partial output is
  // therefore up to write_zarr, not this function.
  ScopedExportFault fault(ExportStep::ChunkWrite, EIO);
  EXPECT_FALSE(write_zarr_store_folder(dir_ / "folder", small, layout, true));
  EXPECT_TRUE(fs::exists(dir_ / "folder" / "0" / "zarr.json"));
}

TEST_F(ZarrWrite, ExistingDestinationsAreKept) {
  const auto doc = make_document(
      ij::core::Hyperstack::from_plane(make_plane(PixelType::U8, 3, 3, [](std::size_t) { return 1; })));
  fs::create_directory(dir_ / "empty.zarr");
  testing::write_file(dir_ / "file.zarr", "keep");
  // The link's target is never created. A check that follows links would report that nothing
  // exists there, so the export has to notice the link itself.
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling.zarr");
  for (const char* name : {"empty.zarr", "file.zarr", "dangling.zarr"}) {
    auto r = write_zarr(dir_ / name, doc, true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "Choose a new Zarr destination folder; existing stores are kept intact");
  }
  // A refusal must leave all three as they were: the folder still empty, the file's text intact
  // and the link still a link.
  EXPECT_TRUE(fs::is_empty(dir_ / "empty.zarr"));
  EXPECT_EQ(read_file(dir_ / "file.zarr"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.zarr"));
  EXPECT_TRUE(leftovers().empty());
}

// A plane whose loading makes a folder appear at `path`, as another program could while the export runs.
class DestinationMaker final : public ij::core::PlaneProvider {
 public:
  DestinationMaker(SharedPlane plane, fs::path path) : plane_(std::move(plane)), path_(std::move(path)) {}
  std::expected<SharedPlane, std::string> load() const override {
    // A later load would find the folder already there, and the test does not depend on which call
    // made it, so the result of creating it is ignored.
    std::error_code ignored;
    fs::create_directory(path_, ignored);
    return plane_;
  }
  std::string describe() const override { return "plane"; }
  bool cacheable() const override { return false; }

 private:
  SharedPlane plane_;
  fs::path path_;
};

TEST_F(ZarrWrite, DestinationThatAppearsIsNotReplaced) {
  const auto plane = make_plane(PixelType::U8, 3, 3, [](std::size_t) { return 1; });
  auto stack = ij::core::Hyperstack::create(
                   {PlaneSlot::lazy(std::make_shared<DestinationMaker>(plane, dir_ / "late.zarr"))},
                   {3, 3, 1, 1, 1}, PixelType::U8)
                   .value();
  // The display is given by hand because make_document reads the plane to work out a default one.
  // That read would create the folder too early, and the export would be refused at the start
  // instead of at the end.
  auto doc = ij::core::ImageDocument::create(stack, std::nullopt, {ij::core::ChannelDisplay{}}).value();
  auto r = write_zarr(dir_ / "late.zarr", doc, true);
  ASSERT_FALSE(r);
  // The text differs from the one for a destination that existed beforehand, which shows that the
  // first check passed and a later one stopped the export.
  EXPECT_EQ(r.error().text(), "Zarr destination appeared while saving; choose a new folder");
  // The folder is empty, the case where a plain POSIX rename of a directory would silently replace
  // it. It must stay empty, and the temporary store must be gone.
  EXPECT_TRUE(fs::is_empty(dir_ / "late.zarr"));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace ij::io
