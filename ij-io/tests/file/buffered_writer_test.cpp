/*
 * Checks that a buffered writer puts bytes into the file in call order, whether they were copied
 * into its buffer or passed by reference with an owner that keeps them alive. Each case sends a
 * list of pieces through one writer and compares the file with the same bytes joined in a string.
 * A second test makes the write step fail and expects the system error back and an empty file.
 */
#include "ij-io/file/buffered_writer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ij-io/file/detail.hpp"
#include "ij-io/tests/export_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;

// One piece handed to the writer: copied (`write`) or by reference (`write_shared`).
struct Piece {
  bool shared;
  std::size_t size;
};

struct WriterCase {
  const char* name;
  std::size_t capacity;
  std::vector<Piece> pieces;
};

// Distinct bytes per piece, so that a piece written twice, out of order or from freed memory shows.
std::shared_ptr<std::string> piece_bytes(std::size_t index, std::size_t size) {
  // Piece 0 starts at 'a', piece 1 at 'h' and piece 2 at 'o'. The start letter repeats only after
  // 26 pieces, so swapped neighbours differ.
  auto text = std::make_shared<std::string>(size, '\0');
  for (std::size_t i = 0; i < size; ++i) (*text)[i] = static_cast<char>('a' + (index * 7 + i) % 26);
  return text;
}

TEST(BufferedWriter, CopiedAndSharedPiecesReachTheFileInOrder) {
  std::vector<Piece> many_small_shared;
  // Two of every three pieces are shared, with sizes from 1 to 5. They add up to 4500 bytes, far
  // below that case's 1 MiB buffer, so the number of pieces is what gets tested and not their
  // size.
  for (int i = 0; i < 1500; ++i)
    many_small_shared.push_back({i % 3 != 0, 1 + static_cast<std::size_t>(i % 5)});
  const WriterCase cases[] = {
      {"copies only, across the buffer's end",
       8,
       {{false, 3}, {false, 6}, {false, 8}, {false, 20}, {false, 1}}},
      {"shared only", 8, {{true, 3}, {true, 9}, {true, 0}, {true, 2}}},
      {"copies between shared pieces",
       8,
       {{false, 2}, {true, 5}, {false, 4}, {false, 3}, {true, 1}, {false, 9}}},
      {"a shared piece larger than the buffer after copies", 16, {{false, 5}, {true, 64}, {false, 5}}},
      {"more pieces than one gathered write takes", 1 << 20, many_small_shared},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "out.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      BufferedWriter writer(fd, c.capacity);
      for (std::size_t k = 0; k < c.pieces.size(); ++k) {
        auto bytes = piece_bytes(k, c.pieces[k].size);
        expected += *bytes;
        // The span points into the string, not into the shared_ptr, so it stays valid when the
        // pointer is moved into the writer below.
        const auto span = std::as_bytes(std::span(bytes->data(), bytes->size()));
        // The writer's reference is the only one left once the call returns.
        auto r = c.pieces[k].shared ? writer.write_shared(span, std::move(bytes)) : writer.write(span);
        ASSERT_TRUE(r) << r.error().text();
        // The position counts every byte accepted so far, including those still waiting in the
        // writer.
        EXPECT_EQ(writer.position(), expected.size());
        EXPECT_LE(writer.buffered(), writer.position());
      }
      ASSERT_TRUE(writer.flush());
      EXPECT_EQ(writer.buffered(), 0u);
    }
    ::close(fd);
    EXPECT_EQ(read_file(path), expected);
  }
}

TEST(BufferedWriter, RefusedWriteOfSharedPiecesIsAnError) {
  TempDir dir;
  const fs::path path = dir.path() / "out.bin";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    ScopedExportFault fault(ExportStep::Write, ENOSPC);
    BufferedWriter writer(fd, 4);
    auto bytes = piece_bytes(0, 16);
    const auto span = std::as_bytes(std::span(bytes->data(), bytes->size()));
    // 16 bytes exceed the buffer of 4, and the call itself has to report the failed write, without
    // waiting for a flush.
    auto r = writer.write_shared(span, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), ENOSPC) << r.error().text();
  }
  ::close(fd);
  EXPECT_EQ(read_file(path), "");
}

}  // namespace
}  // namespace ij::io
