// Frame sources, region reads and sections of imported series: native little- and big-endian data,
// byte-swapped 8-bit words, JPEG-LS frames through the decoded-frame cache, and reads from many threads.
#include "ij-io/dicom/frames.hpp"

#include <charls/charls_jpegls_encoder.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <random>
#include <thread>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/open/file_selection.hpp"
#include "ij-io/open/sequence.hpp"
#include "ij-io/tests/codec_fixtures.hpp"
#include "ij-io/tests/cost_bound.hpp"
#include "ij-io/tests/dicom_fixture.hpp"

namespace ij::io {
namespace {

using ij::core::SelRect;
using ij::core::SliceAxis;
using testing::Bytes;
using testing::DicomFixture;
using testing::encode_jpeg;
using testing::reference_jpeg_decode;

constexpr std::uint16_t W = 40, H = 30, Z = 12;

std::vector<std::uint16_t> frame_values(std::uint64_t z) {
  std::vector<std::uint16_t> v(W * H);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>((i * 7 + z * 1009) % 4096);
  return v;
}

std::vector<std::uint8_t> le_bytes(const std::vector<std::uint16_t>& v) {
  std::vector<std::uint8_t> b;
  for (auto s : v) {
    b.push_back(static_cast<std::uint8_t>(s & 0xFF));
    b.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return b;
}

std::vector<std::uint8_t> jpeg_ls(const std::vector<std::uint16_t>& v) {
  charls::frame_info info{W, H, 12, 1};
  std::vector<std::uint8_t> source = le_bytes(v);
  return charls::jpegls_encoder::encode(source, info);
}

enum class Storage { Native, BigEndian, JpegLs };

DicomFixture slice_file(std::uint64_t z, Storage storage) {
  DicomFixture f;
  f.rows = H;
  f.columns = W;
  f.bits_stored = 12;
  f.high_bit = 11;
  f.position = std::array<double, 3>{-5.0, 3.0, 2.0 * static_cast<double>(z)};
  f.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
  f.pixel_spacing = std::array<double, 2>{0.5, 0.25};
  const auto values = frame_values(z);
  switch (storage) {
    case Storage::Native:
      f.pixels = le_bytes(values);
      break;
    case Storage::BigEndian:
      f.transfer_syntax = "1.2.840.10008.1.2.2";
      for (auto s : values) {
        f.pixels.push_back(static_cast<std::uint8_t>(s >> 8));
        f.pixels.push_back(static_cast<std::uint8_t>(s & 0xFF));
      }
      break;
    case Storage::JpegLs:
      f.transfer_syntax = "1.2.840.10008.1.2.4.80";
      f.fragments.push_back(jpeg_ls(values));
      break;
  }
  return f;
}

struct OpenedSeries {
  ij::core::ImageDocument document;
  std::shared_ptr<const DicomSeries> series;
};

OpenedSeries open_series(const core::testing::TempDir& dir, Storage storage, const std::string& tag) {
  std::vector<std::filesystem::path> paths;
  // Written in reverse slice order: the import sorts them back.
  for (std::uint64_t z = Z; z-- > 0;)
    paths.push_back(dir.write(tag + std::to_string(z) + ".dcm", slice_file(z, storage).bytes()));
  auto docs = import_dicom_series(paths);
  EXPECT_TRUE(docs) << (docs ? "" : docs.error().text());
  auto document = std::move(docs->front());
  auto series = std::dynamic_pointer_cast<const DicomSeries>(document.stack->source());
  return {std::move(document), std::move(series)};
}

// The first plane's load error, or "ok".
std::string doc_plane(const ij::core::ImageDocument& doc) {
  auto plane = doc.stack->plane_at(0);
  return plane ? std::string("ok") : plane.error().message();
}

// The first plane's load error or "ok" for a file of one 8-bit grey encapsulated frame; the plane goes to
// `plane` when asked for.
std::string first_plane_of_frame(const core::testing::TempDir& dir, const Bytes& frame, std::uint16_t columns,
                                 std::uint16_t rows, const std::string& uid, const std::string& name,
                                 ij::core::SharedPlane* plane = nullptr) {
  DicomFixture f;
  f.columns = columns;
  f.rows = rows;
  f.bits_allocated = f.bits_stored = 8;
  f.high_bit = 7;
  f.transfer_syntax = uid;
  f.fragments.push_back(frame);
  const std::vector<std::filesystem::path> paths = {dir.write(name, f.bytes())};
  auto docs = import_dicom_series(paths);
  EXPECT_TRUE(docs) << docs.error().text();
  if (!docs) return "no document";
  auto loaded = docs->front().stack->plane_at(0);
  if (!loaded) return loaded.error().message();
  if (plane) *plane = *loaded;
  return "ok";
}

std::vector<std::uint16_t> u16(const ij::core::SharedPlane& p) {
  const auto s = p->get_if<std::uint16_t>()->samples();
  return {s.begin(), s.end()};
}

TEST(DicomFrameSourceTest, NativeFramesRegionsAndSections) {
  core::testing::TempDir dir;
  auto [doc, series] = open_series(dir, Storage::Native, "n");
  ASSERT_TRUE(series);
  EXPECT_EQ(doc.stack->pixel_type(), ij::core::PixelType::U16);
  for (std::uint64_t z = 0; z < Z; ++z) {
    auto plane = doc.stack->plane_at(z);
    ASSERT_TRUE(plane) << plane.error().message();
    EXPECT_EQ(u16(*plane), frame_values(z)) << z;
  }
  const auto& slot = doc.stack->slots()[0];
  const auto& provider = **slot.provider();
  EXPECT_EQ(provider.describe(), "DICOM source frame 1");
  EXPECT_TRUE(provider.supports_region_reads());

  const SelRect rect{7, 5, 9, 4};
  auto region = provider.load_region(rect);
  ASSERT_TRUE(region && *region);
  const auto full = frame_values(0);
  std::vector<std::uint16_t> want;
  for (std::uint64_t y = 0; y < rect.h; ++y)
    for (std::uint64_t x = 0; x < rect.w; ++x) want.push_back(full[(rect.y + y) * W + rect.x + x]);
  EXPECT_EQ(u16(**region), want);
  auto xy = series->slice(SliceAxis::XY, 0, 0, 0, rect);
  ASSERT_TRUE(xy);
  EXPECT_EQ(u16(*xy), want);

  // XZ at row 17 and YZ at column 23 over slices 2..9 equal the same cuts of the loaded planes.
  auto xz = doc.stack->orthogonal_slice(SliceAxis::XZ, 17, 0, 0, {3, 2, 30, 8});
  auto yz = doc.stack->orthogonal_slice(SliceAxis::YZ, 23, 0, 0, {4, 2, 20, 8});
  ASSERT_TRUE(xz && yz);
  for (std::uint64_t k = 0; k < 8; ++k) {
    const auto v = frame_values(2 + k);
    for (std::uint64_t i = 0; i < 30; ++i) EXPECT_EQ(u16(*xz)[k * 30 + i], v[17 * W + 3 + i]);
    for (std::uint64_t i = 0; i < 20; ++i) EXPECT_EQ(u16(*yz)[k * 20 + i], v[(4 + i) * W + 23]);
  }

  const std::string grid = "DICOM: DICOM position is outside its C/Z/T grid";
  const std::string cross = "DICOM: DICOM cross-plane region is invalid or oversized";
  EXPECT_EQ(series->slice(SliceAxis::XZ, 1, 1, 0, {0, 0, W, Z}).error(), grid);
  EXPECT_EQ(series->slice(SliceAxis::XZ, 1, 0, 1, {0, 0, W, Z}).error(), grid);
  EXPECT_EQ(series->slice(SliceAxis::XZ, H, 0, 0, {0, 0, W, Z}).error(), cross);
  EXPECT_EQ(series->slice(SliceAxis::YZ, W, 0, 0, {0, 0, H, Z}).error(), cross);
  EXPECT_EQ(series->slice(SliceAxis::XZ, 0, 0, 0, {0, 1, W, Z}).error(), cross);
  EXPECT_EQ(series->slice(SliceAxis::XY, Z, 0, 0, {0, 0, W, H}).error(), grid);
  auto past = provider.load_region({W - 1, 0, 2, 1});
  ASSERT_TRUE(past && !*past);
  EXPECT_EQ(past->error(), "DICOM: DICOM requested plane region is invalid or oversized");
  auto missing = decode_dicom_frame(*series, Z, {0, 0, 1, 1});
  EXPECT_EQ(missing.error().text(), "DICOM: DICOM frame index is outside its source");
}

TEST(DicomFrameSourceTest, BigEndianFramesEqualTheirLittleEndianTwins) {
  core::testing::TempDir dir;
  auto little = open_series(dir, Storage::Native, "le");
  auto big = open_series(dir, Storage::BigEndian, "be");
  ASSERT_TRUE(little.series && big.series);
  for (std::uint64_t z = 0; z < Z; z += 5) {
    auto a = big.document.stack->plane_at(z);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(u16(*a), frame_values(z));
  }
  auto a = big.series->slice(SliceAxis::YZ, 3, 0, 0, {0, 0, H, Z});
  auto b = little.series->slice(SliceAxis::YZ, 3, 0, 0, {0, 0, H, Z});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(u16(*a), u16(*b));
}

TEST(DicomFrameSourceTest, SwappedEightBitWordsReadAtOddColumns) {
  // Big-endian 8-bit pixel data stored as OW: each byte pair lies exchanged in the file.
  core::testing::TempDir dir;
  const std::uint16_t w = 7, h = 3;  // odd row length: rows start on odd file positions
  std::vector<std::uint8_t> values(w * h);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint8_t>(i * 11 + 1);
  DicomFixture le;
  le.rows = h;
  le.columns = w;
  le.bits_allocated = le.bits_stored = 8;
  le.high_bit = 7;
  le.pixel_vr_ow = false;
  le.pixels = values;
  le.pixels.push_back(0);  // even length
  DicomFixture be = le;
  be.transfer_syntax = "1.2.840.10008.1.2.2";
  be.pixel_vr_ow = true;
  be.pixels = values;
  be.pixels.push_back(0);
  for (std::size_t i = 0; i + 1 < be.pixels.size(); i += 2) std::swap(be.pixels[i], be.pixels[i + 1]);
  const std::vector<std::filesystem::path> le_path{dir.write("le8.dcm", le.bytes())};
  const std::vector<std::filesystem::path> be_path{dir.write("be8.dcm", be.bytes())};
  auto a = import_dicom_series(le_path);
  auto b = import_dicom_series(be_path);
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  for (const SelRect rect :
       {SelRect{0, 0, w, h}, SelRect{1, 0, 3, 3}, SelRect{3, 1, 4, 2}, SelRect{6, 2, 1, 1}}) {
    auto pa = a->front().stack->plane_region(0, rect);
    auto pb = b->front().stack->plane_region(0, rect);
    ASSERT_TRUE(pa && pb) << (pa ? pb.error().message() : pa.error().message());
    const auto sa = (*pa)->bytes(), sb = (*pb)->bytes();
    EXPECT_TRUE(std::equal(sa.begin(), sa.end(), sb.begin(), sb.end())) << rect.x << "," << rect.y;
    EXPECT_EQ(static_cast<std::uint8_t>(sb[0]), values[rect.y * w + rect.x]);
  }
}

TEST(DicomFrameSourceTest, CompressedFramesDecodeOnceThroughTheCache) {
  core::testing::TempDir dir;
  auto [doc, series] = open_series(dir, Storage::JpegLs, "j");
  ASSERT_TRUE(series);
  EXPECT_FALSE((**doc.stack->slots()[0].provider()).supports_region_reads());
  EXPECT_EQ(series->cache_usage().first, 0u);
  auto first = decode_dicom_frame(*series, 4, {1, 1, 5, 5});
  auto second = decode_dicom_frame(*series, 4, {2, 3, 6, 2});
  ASSERT_TRUE(first && second) << (first ? second.error().text() : first.error().text());
  EXPECT_EQ(series->cache_usage(), (std::pair<std::uint64_t, std::uint64_t>{1, W * H * 2}));
  auto whole = decode_dicom_frame(*series, 4, {0, 0, W, H});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get(), series->cached_frame(4).get());  // the cached plane itself
  EXPECT_EQ(u16(*whole), frame_values(4));
  // A section touches every slice once: each is decoded into the cache.
  auto xz = series->slice(SliceAxis::XZ, 9, 0, 0, {0, 0, W, Z});
  ASSERT_TRUE(xz) << xz.error();
  EXPECT_EQ(series->cache_usage().first, Z);
  for (std::uint64_t k = 0; k < Z; ++k)
    for (std::uint64_t i = 0; i < W; ++i) ASSERT_EQ(u16(*xz)[k * W + i], frame_values(k)[9 * W + i]);
}

// An RLE frame of side × side 8-bit samples, all `value`: runs of 128 in two bytes each.
Bytes flat_rle_frame(std::uint32_t side, std::uint8_t value) {
  Bytes frame(64, 0);
  frame[0] = 1;   // one segment
  frame[4] = 64;  // starting after the header
  const std::uint64_t runs = std::uint64_t{side} * side / 128;
  frame.reserve(64 + 2 * runs);
  for (std::uint64_t i = 0; i < runs; ++i) {
    frame.push_back(0x81);  // −127: the next byte 128 times
    frame.push_back(value);
  }
  return frame;
}

// A section of compressed slices decodes each slice whole for one row of it. Eight threads side by side
// would hold eight 64 MiB frames (and their samples) at once, a gigabyte, while the frame cache keeps one:
// the section decodes no more frames at a time than the cache's budget holds.
TEST(DicomFrameSourceTest, SectionsDecodeNoMoreFramesAtOnceThanTheCacheHolds) {
  constexpr std::uint32_t side = 8192;  // one 8-bit frame fills the 64 MiB cache
  constexpr std::uint32_t slices = 8;
  DicomFixture f;
  f.rows = f.columns = side;
  f.bits_allocated = f.bits_stored = 8;
  f.high_bit = 7;
  f.pixel_vr_ow = false;
  f.transfer_syntax = "1.2.840.10008.1.2.5";
  f.frames = slices;
  f.position = std::array<double, 3>{0, 0, 0};
  f.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
  f.spacing_between_slices = "1";
  for (std::uint32_t z = 0; z < slices; ++z)
    f.fragments.push_back(flat_rle_frame(side, static_cast<std::uint8_t>(10 + z)));
  core::testing::TempDir dir;
  const std::vector<std::filesystem::path> paths = {dir.write("rle.dcm", f.bytes())};
  f.fragments.clear();
  auto docs = import_dicom_series(paths);
  ASSERT_TRUE(docs) << docs.error().text();
  const auto series = std::dynamic_pointer_cast<const DicomSeries>(docs->front().stack->source());
  ASSERT_TRUE(series);
  ASSERT_EQ(series->slices(), slices);

  const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, slices);
  tbb::task_arena arena(static_cast<int>(slices));
  for (const SliceAxis axis : {SliceAxis::XZ, SliceAxis::YZ}) {
    SCOPED_TRACE(axis == SliceAxis::XZ ? "XZ" : "YZ");
    std::optional<std::expected<ij::core::SharedPlane, std::string>> section;
    const auto cost = testing::measure_cost([&] {
      arena.execute([&] { section = series->slice(axis, 4000, 0, 0, {0, 0, side, slices}); });
    });
    ASSERT_TRUE(*section) << (*section).error();
    const auto samples = (**section)->get_if<std::uint8_t>()->samples();
    for (std::uint32_t z = 0; z < slices; ++z) {
      EXPECT_EQ(samples[z * side], 10 + z);
      EXPECT_EQ(samples[z * side + side - 1], 10 + z);
    }
    // One frame being decoded (its samples and its plane) beside the one the cache holds: about 200 MiB.
    EXPECT_LT(cost.peak_growth_mib, 450 * testing::peak_memory_factor);
    EXPECT_LE(series->cache_usage().second, max_dicom_cached_frame_bytes);
  }
}

TEST(DicomFrameSourceTest, EightThreadsReadWhatOneThreadReads) {
  core::testing::TempDir dir;
  for (Storage storage : {Storage::Native, Storage::JpegLs}) {
    auto opened = open_series(dir, storage, storage == Storage::Native ? "cn" : "cj");
    ASSERT_TRUE(opened.series);
    const auto& series = *opened.series;
    struct Request {
      SliceAxis axis;
      std::uint64_t position;
      SelRect rect;
    };
    std::mt19937 rng(3);
    std::vector<Request> requests;
    for (int i = 0; i < 64; ++i) {
      const auto axis = static_cast<SliceAxis>(rng() % 3);
      if (axis == SliceAxis::XY) {
        const std::uint64_t x = rng() % W, y = rng() % H;
        requests.push_back({axis, rng() % Z, {x, y, 1 + rng() % (W - x), 1 + rng() % (H - y)}});
      } else {
        const std::uint64_t extent = axis == SliceAxis::XZ ? W : H;
        const std::uint64_t x = rng() % extent, z = rng() % Z;
        requests.push_back({axis,
                            rng() % (axis == SliceAxis::XZ ? H : W),
                            {x, z, 1 + rng() % (extent - x), 1 + rng() % (Z - z)}});
      }
    }
    std::vector<std::vector<std::byte>> reference;
    {
      auto fresh = open_series(dir, storage, storage == Storage::Native ? "rn" : "rj");
      for (const auto& r : requests) {
        auto p = fresh.series->slice(r.axis, r.position, 0, 0, r.rect);
        ASSERT_TRUE(p) << p.error();
        reference.emplace_back((*p)->bytes().begin(), (*p)->bytes().end());
      }
    }
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < requests.size(); ++i) {
          const std::size_t k = (i * 5 + static_cast<std::size_t>(t) * 11) % requests.size();
          auto p = series.slice(requests[k].axis, requests[k].position, 0, 0, requests[k].rect);
          if (!p || !std::equal((*p)->bytes().begin(), (*p)->bytes().end(), reference[k].begin(),
                                reference[k].end()))
            ++mismatches;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
  }
}

}  // namespace
// An 8 × 8 grey JPEG frame in a one-file series: the sound frame decodes to what libjpeg reads from it;
// a few stray bytes before its scan (which made the decoder behind the DICOM parser end the whole process,
// whatever the JPEG process) and a frame cut before its end are refused with the frame's own error.
TEST(DicomFrameSourceTest, CraftedJpegFramesAreRefusedBeforeTheDecoder) {
  core::testing::TempDir dir;
  Bytes samples(64);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 4);
  const Bytes baseline = encode_jpeg(8, 8, 1, JCS_GRAYSCALE, samples);
  const std::vector<jpeg_scan_info> progression = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  const Bytes progressive = encode_jpeg(8, 8, 1, JCS_GRAYSCALE, samples, 95, progression);
  const auto open_frame = [&](const Bytes& frame, const std::string& uid, const std::string& name) {
    return first_plane_of_frame(dir, frame, 8, 8, uid, name);
  };
  // The sound frames, as libjpeg decodes them.
  for (const Bytes* sound : {&baseline, &progressive}) {
    DicomFixture f;
    f.rows = f.columns = 8;
    f.bits_allocated = f.bits_stored = 8;
    f.high_bit = 7;
    f.transfer_syntax = sound == &baseline ? "1.2.840.10008.1.2.4.50" : "1.2.840.10008.1.2.4.51";
    f.fragments.push_back(*sound);
    const std::vector<std::filesystem::path> paths = {dir.write("sound.dcm", f.bytes())};
    auto docs = import_dicom_series(paths);
    ASSERT_TRUE(docs) << docs.error().text();
    auto plane = docs->front().stack->plane_at(0);
    ASSERT_TRUE(plane) << plane.error().message();
    const auto got = (*plane)->get_if<std::uint8_t>()->samples();
    const Bytes want = reference_jpeg_decode(*sound, JCS_GRAYSCALE);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1) << i;
  }
  // Stray bytes before the scan's marker, in every JPEG process the DICOM syntaxes name: the frame
  // header's code is rewritten (extended, lossless), which the structure walk sees before any decoding.
  const auto with_stray = [](Bytes b, std::uint8_t frame_code) {
    const std::array<std::uint8_t, 2> sos_marker = {0xFF, 0xDA};
    const auto sos = std::search(b.begin(), b.end(), sos_marker.begin(), sos_marker.end());
    EXPECT_NE(sos, b.end());
    b.insert(sos, {0x00, 0x42, 0x42});
    for (std::size_t i = 2; i + 1 < b.size(); ++i)
      if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) {
        b[i + 1] = frame_code;
        break;
      }
    return b;
  };
  const std::string stray =
      "failed to load DICOM source frame 1: DICOM: DICOM JPEG frame has stray bytes between its marker "
      "segments";
  EXPECT_EQ(open_frame(with_stray(baseline, 0xC0), "1.2.840.10008.1.2.4.50", "b.dcm"), stray);
  EXPECT_EQ(open_frame(with_stray(baseline, 0xC1), "1.2.840.10008.1.2.4.51", "e.dcm"), stray);
  EXPECT_EQ(open_frame(with_stray(progressive, 0xC2), "1.2.840.10008.1.2.4.51", "p.dcm"), stray);
  EXPECT_EQ(open_frame(with_stray(baseline, 0xC3), "1.2.840.10008.1.2.4.70", "l.dcm"), stray);
  const Bytes cut(baseline.begin(), baseline.end() - 6);
  EXPECT_EQ(open_frame(cut, "1.2.840.10008.1.2.4.50", "t.dcm"),
            "failed to load DICOM source frame 1: DICOM: Truncated DICOM JPEG frame: no end-of-image marker");
}

// A JPEG frame whose coded data is too short for the size its header gives (a few hundred bytes that claim
// 2048² samples, where every 8×8 block needs at least one bit) is refused before the decoder behind the
// DICOM parser fills the image with invented samples; the most compressible real frames of that size, an
// even grey picture in the baseline and the progressive process, still decode.
TEST(DicomFrameSourceTest, JpegFramesTooShortForTheirSizeAreRefused) {
  core::testing::TempDir dir;
  // The header of an 8×8 baseline frame rewritten to claim 2048×2048 (and the extended and lossless codes).
  Bytes samples(64, 90);
  const Bytes small = encode_jpeg(8, 8, 1, JCS_GRAYSCALE, samples);
  const auto claiming = [&](std::uint8_t frame_code) {
    Bytes b = small;
    for (std::size_t i = 2; i + 8 < b.size(); ++i)
      if (b[i] == 0xFF && b[i + 1] == 0xC0) {
        b[i + 1] = frame_code;
        b[i + 5] = b[i + 7] = 0x08;  // 2048 lines, 2048 samples per line
        b[i + 6] = b[i + 8] = 0x00;
        break;
      }
    return b;
  };
  const std::string too_short =
      "failed to load DICOM source frame 1: DICOM: Truncated DICOM JPEG frame: its coded data is too short "
      "for "
      "its size";
  struct Case {
    const char* what;
    std::uint8_t code;
    const char* uid;
  };
  for (const Case& c :
       {Case{"baseline", 0xC0, "1.2.840.10008.1.2.4.50"}, Case{"extended", 0xC1, "1.2.840.10008.1.2.4.51"},
        Case{"lossless", 0xC3, "1.2.840.10008.1.2.4.70"}}) {
    std::string got;
    const auto cost = testing::measure_cost(
        [&] { got = first_plane_of_frame(dir, claiming(c.code), 2048, 2048, c.uid, "t.dcm"); });
    EXPECT_EQ(got, too_short) << c.what;
    EXPECT_LT(cost.cpu_seconds, 1.0) << c.what;
  }
  // An even grey 1024×1040 picture: baseline codes each block in 6 bits, the progressive DC scan in 1.
  const Bytes grey(1024 * 1040, 128);
  const std::vector<jpeg_scan_info> progression = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
  for (const Bytes& sound : {encode_jpeg(1024, 1040, 1, JCS_GRAYSCALE, grey),
                             encode_jpeg(1024, 1040, 1, JCS_GRAYSCALE, grey, 95, progression)}) {
    ij::core::SharedPlane plane;
    EXPECT_EQ(first_plane_of_frame(dir, sound, 1024, 1040, "1.2.840.10008.1.2.4.51", "grey.dcm", &plane),
              "ok");
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->get_if<std::uint8_t>()->samples()[1024 * 1040 - 1], 128);
  }
}

// Every CD export has a DICOMDIR beside its images: files without PixelData are passed over among several,
// refused with a sentence alone, and a failing file of several is named.
TEST(DicomImport, FilesWithoutAnImageArePassedOverAmongOthers) {
  core::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (std::uint64_t z = 0; z < 3; ++z)
    paths.push_back(dir.write("s" + std::to_string(z) + ".dcm", slice_file(z, Storage::Native).bytes()));
  DicomFixture directory;
  directory.pixel_data = false;
  const auto dicomdir = dir.write("DICOMDIR", directory.bytes());
  paths.insert(paths.begin() + 1, dicomdir);
  auto docs = import_dicom_series(paths);
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ(docs->front().stack->slices(), 3u);

  const std::string no_image = "DICOM: This DICOM file holds no image: its data set has no PixelData element";
  const std::vector<std::filesystem::path> alone = {dicomdir};
  EXPECT_EQ(import_dicom_series(alone).error().text(), no_image);
  const std::vector<std::filesystem::path> two = {dicomdir, dir.write("DICOMDIR2", directory.bytes())};
  EXPECT_EQ(import_dicom_series(two).error().text(), dicomdir.string() + ": " + no_image);
  // A damaged file among sound ones fails the import with its own name in front.
  const std::string whole = slice_file(3, Storage::Native).bytes();
  const auto cut = dir.write("cut.dcm", whole.substr(0, 200));
  paths.push_back(cut);
  auto damaged = import_dicom_series(paths);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().text().starts_with(cut.string() + ": ")) << damaged.error().text();
}

// A study folder with a localizer of another shape beside a sound CT series: the CT opens and the
// localizer is reported by its file; the strict import (one stack) and a lone bad series still fail.
TEST(DicomImport, OneBadSeriesCostsOnlyItself) {
  core::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (std::uint64_t z = 0; z < 3; ++z)
    paths.push_back(dir.write("ct" + std::to_string(z) + ".dcm", slice_file(z, Storage::Native).bytes()));
  std::vector<std::filesystem::path> localizer;
  for (std::uint16_t rows : {H, std::uint16_t(H - 1)}) {
    DicomFixture f = slice_file(localizer.size(), Storage::Native);
    f.series_uid = "1.2.9";
    f.rows = rows;
    f.pixels.resize(std::size_t{2} * rows * W);
    localizer.push_back(dir.write("loc" + std::to_string(localizer.size()) + ".dcm", f.bytes()));
  }
  paths.insert(paths.end(), localizer.begin(), localizer.end());

  auto strict = import_dicom_series(paths);
  ASSERT_FALSE(strict);
  auto sound = import_sound_dicom_series(paths);
  ASSERT_TRUE(sound) << sound.error().text();
  ASSERT_EQ(sound->documents.size(), 1u);
  EXPECT_EQ(sound->documents.front().stack->slices(), 3u);
  ASSERT_EQ(sound->failures.size(), 1u);
  EXPECT_EQ(sound->failures.front(), localizer.front().string() + ": " + strict.error().text());
  // The bad series alone fails as before.
  auto alone = import_sound_dicom_series(localizer);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().text(), strict.error().text());

  // Opened as a folder of tabs, the outcome carries the failure beside the document.
  auto outcome = open_folder_as_tabs(dir.path());
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto* one = std::get_if<OpenOutcome::Document>(&outcome->value);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->document.stack->slices(), 3u);
  EXPECT_EQ(one->failures, sound->failures);
  // Opened as one document, the folder fails as a whole, naming the file.
  auto whole = open_folder_as_document(dir.path());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), sound->failures.front());
}

// A one-frame file whose module requires a FrameIncrementPointer (nuclear medicine's energy-window vector)
// has nothing to order: the pointer is not read, for native and JPEG frames alike. Two frames keep the
// refusal.
TEST(DicomImport, OneFrameIgnoresItsFrameIncrementPointer) {
  core::testing::TempDir dir;
  Bytes samples(64);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 3);
  const auto fixture = [&](std::uint32_t frames, bool jpeg) {
    DicomFixture f;
    f.rows = f.columns = 8;
    f.bits_allocated = f.bits_stored = 8;
    f.high_bit = 7;
    f.frames = frames;
    f.write_frame_count = true;
    f.frame_increment_pointer = std::array<std::uint16_t, 2>{0x0054, 0x0010};
    if (jpeg) {
      f.transfer_syntax = "1.2.840.10008.1.2.4.50";
      for (std::uint32_t k = 0; k < frames; ++k)
        f.fragments.push_back(encode_jpeg(8, 8, 1, JCS_GRAYSCALE, samples));
    } else {
      for (std::uint32_t k = 0; k < frames; ++k)
        f.pixels.insert(f.pixels.end(), samples.begin(), samples.end());
    }
    return f.bytes();
  };
  for (const bool jpeg : {false, true}) {
    const std::vector<std::filesystem::path> one = {
        dir.write(jpeg ? "nm.jpg.dcm" : "nm.dcm", fixture(1, jpeg))};
    auto docs = import_dicom_series(one);
    ASSERT_TRUE(docs) << jpeg << ": " << docs.error().text();
    auto plane = docs->front().stack->plane_at(0);
    ASSERT_TRUE(plane) << plane.error().message();
    const auto got = (*plane)->get_if<std::uint8_t>()->samples();
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_NEAR(got[i], samples[i], jpeg ? 3 : 0) << i;
    const std::vector<std::filesystem::path> two = {dir.write("two.dcm", fixture(2, jpeg))};
    EXPECT_EQ(import_dicom_series(two).error().text(),
              "DICOM: DICOM FrameIncrementPointer describes unsupported frame dimensions; uniform time or "
              "per-frame spatial/temporal geometry is required");
  }
}

// A JPEG 2000 frame the fuzzer made (16 × 16, 12 of 16 bits; a 16-bit SIZ, stray markers before its tile):
// the DICOM parser's own JPEG 2000 codec read outside its buffers on it and ended the process. Frames are
// decoded by the project's own reader, which reads it within bounds (OpenJPEG skips the unknown markers).
TEST(DicomFrameSourceTest, FuzzedJpeg2000FrameDecodesWithoutTheParsersCodec) {
  core::testing::TempDir dir;
  const Bytes frame = {
      0xff, 0x4f, 0xff, 0x51, 0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0f, 0x01, 0x01, 0xff, 0x52, 0x00, 0x0c, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x03, 0x04, 0x04, 0x00, 0x01, 0xff, 0x5c, 0x00, 0x0d, 0x40, 0x80, 0x88, 0x88, 0x90,
      0x88, 0x88, 0x90, 0x88, 0x88, 0x90, 0xff, 0xbf, 0xff, 0x2a, 0x00, 0x01, 0x43, 0x72, 0x65, 0x61, 0x74,
      0x65, 0x64, 0x20, 0x62, 0x79, 0x20, 0x47, 0x44, 0x43, 0x4d, 0x2f, 0x4f, 0x70, 0x65, 0x6e, 0x4a, 0x50,
      0x45, 0x47, 0x20, 0x76, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x20, 0x32, 0x2e, 0x35, 0x2e, 0x30, 0xff,
      0x90, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4d, 0x00, 0x01, 0xff, 0x93, 0xdf, 0xf8, 0x90, 0x50,
      0x07, 0x81, 0x57, 0x59, 0x38, 0x1c, 0x7f, 0xb5, 0x9f, 0xef, 0xc0, 0x03, 0xea, 0x04, 0x80, 0x07, 0xd4,
      0x06, 0x0c, 0xf6, 0xfe, 0x7f, 0x0b, 0x3e, 0x7f, 0xc0, 0x01, 0xf3, 0x84, 0x80, 0x03, 0xe7, 0x06, 0x22,
      0x18, 0x77, 0xbe, 0x03, 0x7f, 0xeb, 0xc0, 0x00, 0xf9, 0x03, 0x40, 0x00, 0x7c, 0x22, 0x00, 0x36, 0xa1,
      0x84, 0x55, 0x27, 0x9f, 0x3d, 0xa6, 0x2e, 0xd7, 0xff, 0xd9, 0x00,
  };
  DicomFixture f;
  f.rows = f.columns = 16;
  f.bits_allocated = 16;
  f.bits_stored = 12;
  f.high_bit = 11;
  f.transfer_syntax = "1.2.840.10008.1.2.4.90";
  f.fragments.push_back(frame);
  const std::vector<std::filesystem::path> paths = {dir.write("j2k.dcm", f.bytes())};
  auto docs = import_dicom_series(paths);
  ASSERT_TRUE(docs) << docs.error().text();
  EXPECT_EQ(doc_plane(docs->front()), "ok");
}

}  // namespace ij::io
