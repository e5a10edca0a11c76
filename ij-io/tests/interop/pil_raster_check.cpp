// The C++ half of pil_raster_interop.py: it reads the files that script wrote with PIL. Disabled in the
// normal run (it needs the script's folder); the script runs it with --gtest_also_run_disabled_tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ij-io/format/image.hpp"
#include "ij-io/jpeg2000/codec.hpp"

namespace ij::io {
namespace {

using ij::core::PixelType;

// Walks the manifest and, for each file, checks the probe first and then the decoded plane against
// the bytes that PIL read.
TEST(PilInterop, ReadsFilesWrittenByPil) {
  const char* folder = std::getenv("QV_PIL_DIR");
  // A missing folder variable fails the test rather than skipping it.
  ASSERT_NE(folder, nullptr) << "run through pil_raster_interop.py";
  std::ifstream manifest(std::filesystem::path(folder) / "manifest.txt");
  ASSERT_TRUE(manifest);
  std::string line;
  int checked = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string name, kind, reader;
    std::uint64_t w = 0, h = 0;
    // Fields are split at white space, so file names in the manifest must not contain blanks.
    fields >> name >> kind >> w >> h >> reader;
    SCOPED_TRACE(name);
    const auto path = std::filesystem::path(folder) / name;
    // Any kind other than U8 or U16 is taken as Rgb.
    const PixelType type = kind == "U8" ? PixelType::U8 : kind == "U16" ? PixelType::U16 : PixelType::Rgb;
    auto probe = probe_image_2d(path);
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_EQ(*probe, (ImageProbe{w, h, type}));
    // The variable needs a value before the branches assign it; starting as an error means it
    // cannot pass for a decoded plane.
    std::expected<ij::core::PlaneBuffer, IoError> plane = std::unexpected(IoError::message("not read"));
    if (reader == "jpeg2000") {
      plane = read_jpeg2000_file(path);
    } else {
      auto file = SharedFile::open(path);
      ASSERT_TRUE(file);
      plane = decode_raster_plane(*file);
    }
    ASSERT_TRUE(plane) << plane.error().text();
    ASSERT_EQ(plane->pixel_type(), type);
    ASSERT_EQ(plane->width(), w);
    ASSERT_EQ(plane->height(), h);
    std::ifstream in(path.string() + ".expected", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto bytes = plane->bytes();
    // The sizes must agree before the loop, which uses the same index for both buffers.
    ASSERT_EQ(bytes.size(), expected.size());
    std::size_t differ = 0;
    // Both sides are compared as char, so bytes of 0x80 and above match whether char is signed or
    // not. Counting gives one failure per file instead of one per byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) differ += std::to_integer<char>(bytes[i]) != expected[i];
    EXPECT_EQ(differ, 0u) << "bytes that differ from PIL's reading";
    ++checked;
  }
  // Without this an empty manifest would pass with nothing checked.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace ij::io
