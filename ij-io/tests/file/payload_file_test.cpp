/*
 * Tests two pieces of payload handling: a temporary file that never shows a name in its folder,
 * and a reader that inflates gzip or zlib data starting at an offset in a file. The temporary file
 * is written, reopened for reading and then dropped, and the reader must still work. The inflating
 * reader is driven to a normal end, into a cut stream and into data that is no stream at all,
 * since each must be told apart.
 */
#include "ij-io/file/payload_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/tests/deflate.hpp"

namespace ij::io {
namespace {

std::vector<std::byte> as_bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

TEST(TempPayload, WrittenBytesReadBackAndNoNameIsLeft) {
  core::testing::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  {
    auto payload = TempPayload::create();
    ASSERT_TRUE(payload) << payload.error().text();
    ASSERT_TRUE(payload->write(as_bytes("hello ")));
    ASSERT_TRUE(payload->write(as_bytes("world")));
    EXPECT_EQ(payload->written(), 11u);
    auto file = payload->reopen_for_reading();
    ASSERT_TRUE(file) << file.error().text();
    payload = std::unexpected(IoError::io("dropped"));  // the writer's descriptor goes; the reader keeps it
    std::vector<std::byte> out(11);
    ASSERT_TRUE(file->read_exact_at(0, out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "hello world");
    // The folder is empty even while the payload is still open for reading, so the file has no
    // directory entry to clean up.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
  if (old != nullptr)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST(InflateReader, GzipAndZlibStreamsAndTheirEnds) {
  core::testing::TempDir dir;
  const std::string text(200'000, 'q');
  for (bool gzip : {true, false}) {
    auto packed = testing::deflate_stream(text, gzip ? testing::Wrapping::Gzip : testing::Wrapping::Zlib);
    // Three filler bytes precede the stream, so a reader that ignored its start offset of 3 would
    // fail on the header.
    std::vector<std::uint8_t> prefixed(3 + packed.size(), 7);
    std::memcpy(prefixed.data() + 3, packed.data(), packed.size());
    const auto path = dir / (gzip ? "a.gz" : "a.z");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(prefixed.data()), static_cast<std::streamsize>(prefixed.size()));
    auto file = SharedFile::open(path);
    ASSERT_TRUE(file);
    auto reader =
        InflateReader::create(*file, 3, gzip ? InflateReader::Format::Gzip : InflateReader::Format::Zlib);
    ASSERT_TRUE(reader);
    std::string got;
    // 200,000 bytes through a 7000-byte buffer need at least 29 reads, so the decoder has to carry
    // its state from call to call.
    std::vector<std::byte> buffer(7000);
    for (;;) {
      auto n = reader->read(buffer);
      ASSERT_TRUE(n) << n.error().text();
      // A successful read of zero bytes marks the end of the stream. Damage and truncation come
      // back as errors instead.
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(got, text);
    EXPECT_TRUE(reader->finished());
    EXPECT_EQ(reader->ends_at_file_end(), true);

    // Cut in the middle: the reader says so.
    std::filesystem::resize_file(path, 3 + packed.size() / 2);
    auto cut_file = SharedFile::open(path);
    auto cut =
        InflateReader::create(*cut_file, 3, gzip ? InflateReader::Format::Gzip : InflateReader::Format::Zlib);
    // The initial 1 only lets the loop start. It then ends on an error or a zero read, and only
    // the error is accepted.
    std::expected<std::size_t, IoError> n = 1;
    while (n && *n > 0) n = cut->read(buffer);
    ASSERT_FALSE(n);
    EXPECT_TRUE(cut->truncated_stream());
  }
}

TEST(InflateReader, DamagedStreamReportsTheDecoderMessage) {
  core::testing::TempDir dir;
  const auto path = (dir / "bad.z");
  // A zlib header holds 8 in the low four bits of its first byte. 'n' is 0x6E, which gives 14, so
  // the first read already fails.
  std::ofstream(path, std::ios::binary) << "not a zlib stream at all";
  auto file = SharedFile::open(path);
  auto reader = InflateReader::create(*file, 0, InflateReader::Format::Zlib);
  std::vector<std::byte> buffer(64);
  auto n = reader->read(buffer);
  ASSERT_FALSE(n);
  EXPECT_FALSE(reader->stream_error().empty());
  EXPECT_EQ(n.error().text(), "invalid compressed data: " + reader->stream_error());
}

}  // namespace
}  // namespace ij::io
