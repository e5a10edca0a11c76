#include "ij-io/file/shared_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include "ij-io/dicom/series.hpp"
#include "ij-io/metaimage/reader.hpp"
#include "ij-io/metaimage/writer.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/nifti/writer.hpp"
#include "ij-io/save/volume.hpp"
#include "ij-io/tests/dicom_fixture.hpp"
#include "ij-io/tests/tiff_fixture.hpp"

namespace ij::io {
namespace {

using core::testing::TempDir;

SourceFingerprint fingerprint_of(const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  EXPECT_TRUE(file);
  auto fingerprint = file->fingerprint();
  EXPECT_TRUE(fingerprint);
  return *fingerprint;
}

void set_mtime(const std::filesystem::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SharedFile, MissingFileShowsTheSystemError) {
  auto r = SharedFile::open("/nonexistent/quellvista/file.tif");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(SharedFile, AFifoOpensWithoutWaitingAndFailsToRead) {
  TempDir dir;
  const auto path = dir.path() / "pipe.tif";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto file = SharedFile::open(path);  // would block for ever without a writer if opened blocking
  ASSERT_TRUE(file);
  std::byte buffer[8];
  auto read = file->read_at(0, buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Illegal seek (os error 29)");
}

TEST(SharedFile, PositionedReadsFromManyThreads) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(1 << 16);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  testing::write_file(dir.file("f"), bytes);
  auto file = SharedFile::open(dir.file("f"));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file->size(), bytes.size());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      SharedFile copy = *file;  // copies share the descriptor
      for (std::uint64_t off = static_cast<std::uint64_t>(t); off + 100 < bytes.size(); off += 997) {
        std::array<std::byte, 100> got{};
        if (!copy.read_exact_at(off, got) || std::memcmp(got.data(), &bytes[off], 100) != 0) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::array<std::byte, 10> tail{};
  auto partial = file->read_at(bytes.size() - 4, tail);
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, 4u);
  auto exact = file->read_exact_at(bytes.size() - 4, tail);
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().text(), "the file ends before the data it declares");
}

// Pieces are filled in order from the offset: empty ones are passed over, several may share scratch, more
// than one call's worth of pieces (IOV_MAX) continue in the next call, and the file's end stops the read.
TEST(SharedFile, PiecesAreFilledInOrderFromTheOffset) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(20'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  testing::write_file(dir.file("f"), bytes);
  auto file = SharedFile::open(dir.file("f"));
  ASSERT_TRUE(file);
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::vector<std::size_t> sizes;  // 0: an empty piece
    std::vector<bool> scratch;       // pieces read into one shared scratch buffer, not compared
    std::size_t expected_read;
  };
  std::vector<std::size_t> many(3000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = 1 + i % 5;  // 9,000 bytes in 3,000 pieces
  const Case cases[] = {
      {"one piece", 100, {50}, {false}, 50},
      {"empty pieces between", 3, {0, 10, 0, 0, 4, 0}, {false, false, false, false, false, false}, 14},
      {"scratch between pages", 1000, {8, 3, 8, 2, 8}, {false, true, false, true, false}, 29},
      {"more pieces than one call takes", 500, many, std::vector<bool>(many.size(), false), 9000},
      {"the file ends inside a piece", 19'990, {4, 4, 4, 4}, {false, false, false, false}, 10},
      {"starting past the end", 25'000, {4}, {false}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::byte>> storage;
    std::vector<std::byte> scratch(16);
    std::vector<std::span<std::byte>> pieces;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      storage.emplace_back(c.sizes[i], std::byte{0xEE});
      pieces.emplace_back(c.scratch[i] ? std::span(scratch).first(c.sizes[i]) : std::span(storage.back()));
    }
    auto got = file->read_pieces_at(c.offset, pieces);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.expected_read) << c.name;
    std::uint64_t at = c.offset;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      for (std::size_t b = 0; b < c.sizes[i] && !c.scratch[i]; ++b) {
        const bool read = at + b < c.offset + c.expected_read;
        const auto want = read ? std::byte{bytes[at + b]} : std::byte{0xEE};
        ASSERT_EQ(storage[i][b], want) << c.name << ", piece " << i << ", byte " << b;
      }
      at += c.sizes[i];
    }
  }
}

TEST(SharedFile, KeepsReadingTheFileItOpenedAfterAReplace) {
  TempDir dir;
  testing::write_file(dir.file("a"), std::vector<std::uint8_t>{1, 2, 3});
  auto file = SharedFile::open(dir.file("a"));
  ASSERT_TRUE(file);
  testing::write_file(dir.file("b"), std::vector<std::uint8_t>{9, 9, 9});
  std::filesystem::rename(dir.file("b"), dir.file("a"));
  std::array<std::byte, 3> got{};
  ASSERT_TRUE(file->read_exact_at(0, got));
  EXPECT_EQ(got[0], std::byte{1});
}

TEST(SourceFingerprint, TouchAndInodeChangesAreChanges) {
  TempDir dir;
  testing::write_file(dir.file("a"), std::vector<std::uint8_t>{1, 2, 3});
  set_mtime(dir.file("a"), 1'000'000);
  const SourceFingerprint before = fingerprint_of(dir.file("a"));
  EXPECT_EQ(before.size, 3u);
  ASSERT_TRUE(before.modified);
  EXPECT_EQ(before.modified->seconds, 1'000'000);
  EXPECT_EQ(fingerprint_of(dir.file("a")), before);

  set_mtime(dir.file("a"), 1'000'001);
  EXPECT_NE(fingerprint_of(dir.file("a")), before);

  // Same size, same times, new inode.
  set_mtime(dir.file("a"), 1'000'000);
  testing::write_file(dir.file("b"), std::vector<std::uint8_t>{1, 2, 3});
  set_mtime(dir.file("b"), 1'000'000);
  SourceFingerprint replaced = fingerprint_of(dir.file("b"));
  replaced.created = before.created;  // birth times differ by nature; the inode alone must tell
  EXPECT_NE(replaced, before);
  EXPECT_NE(replaced.inode, before.inode);
}

TEST(OpenSourceRegistry, SharesEntriesUntilTheFileChanges) {
  TempDir dir;
  testing::write_file(dir.file("s.tif"), std::vector<std::uint8_t>{1, 2, 3});
  auto a = register_source_file(dir.file("s.tif"));
  ASSERT_TRUE(a) << a.error().text();
  // Another route to the same file gives the same entry.
  auto b = register_source_file(dir.path() / "." / "s.tif");
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE((*a)->open_for_read());

  // A touch: the old entry's reads fail with the source-changed text, a new registration makes a new entry.
  set_mtime(dir.file("s.tif"), 2'000'000);
  auto r = (*a)->open_for_read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(r.error().text(), "Source image changed while open; import the folder again: " +
                                  std::filesystem::canonical(dir.file("s.tif")).string());
  auto c = register_source_file(dir.file("s.tif"));
  ASSERT_TRUE(c);
  EXPECT_NE(c->get(), a->get());
  EXPECT_TRUE((*c)->open_for_read());
  EXPECT_FALSE((*a)->open_for_read());

  // A removed file: the system's text.
  std::filesystem::remove(dir.file("s.tif"));
  EXPECT_EQ((*c)->open_for_read().error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(register_source_file(dir.file("s.tif")));
}

// Registering a sequence's files at once gives, in order, the entries one registration per file gives:
// canonical paths (a link as its target, a relative folder resolved), shared with earlier registrations,
// and the error of the first failing file.
TEST(OpenSourceRegistry, ManyFilesAtOnceMatchOneAtATime) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("sub"));
  testing::write_file(dir.file("a.png"), std::vector<std::uint8_t>{1});
  testing::write_file(dir.file("b.png"), std::vector<std::uint8_t>{2});
  testing::write_file(dir.file("sub/c.png"), std::vector<std::uint8_t>{3});
  std::filesystem::create_symlink(dir.file("sub/c.png"), dir.file("link.png"));
  auto single = register_source_file(dir.file("b.png"));
  ASSERT_TRUE(single);
  const std::vector<std::filesystem::path> paths{dir.file("a.png"), dir.file("b.png"), dir.file("link.png"),
                                                 dir.path() / "sub/../sub/c.png"};
  auto all = register_source_files(paths);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto one = register_source_file(paths[i]);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->get(), (*all)[i].get()) << paths[i];
    EXPECT_EQ((*all)[i]->path(), std::filesystem::canonical(paths[i])) << paths[i];
  }
  EXPECT_EQ((*all)[1].get(), single->get());
  EXPECT_EQ((*all)[2].get(), (*all)[3].get());  // the link and its target are one file

  // The first failing file in order decides the error.
  const std::filesystem::path gone = dir.file("gone.png"), under_file = dir.file("a.png") / "x.png";
  const std::vector<std::filesystem::path> missing_first{dir.file("a.png"), gone, under_file};
  const std::vector<std::filesystem::path> under_file_first{under_file, dir.file("a.png"), gone};
  EXPECT_EQ(register_source_files(missing_first).error().os_error(), ENOENT);
  EXPECT_EQ(register_source_files(under_file_first).error().os_error(), ENOTDIR);
}

TEST(OpenSourceRegistry, PrivateCopyIsReadAndDeletedWithTheEntry) {
  TempDir dir;
  testing::write_file(dir.file("s.tif"), std::vector<std::uint8_t>{1, 2, 3});
  testing::write_file(dir.file("copy"), std::vector<std::uint8_t>{7, 7, 7});
  auto entry = register_source_file(dir.file("s.tif"));
  ASSERT_TRUE(entry);
  {
    RegistryLock lock;
    EXPECT_TRUE((*entry)->set_private_copy(dir.file("copy")));
    EXPECT_FALSE((*entry)->set_private_copy(dir.file("other")));
  }
  // The original changes; the copy is read without any check.
  testing::write_file(dir.file("s.tif"), std::vector<std::uint8_t>{5, 5, 5, 5});
  auto file = (*entry)->open_for_read();
  ASSERT_TRUE(file) << file.error().text();
  std::array<std::byte, 3> got{};
  ASSERT_TRUE(file->read_exact_at(0, got));
  EXPECT_EQ(got[0], std::byte{7});
  // A copied entry is never reused.
  auto fresh = register_source_file(dir.file("s.tif"));
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), entry->get());

  const std::filesystem::path canonical = (*entry)->path();
  entry->reset();
  file.value() = *SharedFile::open(dir.file("s.tif"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
  fresh->reset();
  {
    RegistryLock lock;
    auto weak = find_open_source_file(lock, canonical);
    ASSERT_TRUE(weak);
    EXPECT_TRUE(weak->expired());
  }
  prune_source_registry();
  RegistryLock lock;
  EXPECT_FALSE(find_open_source_file(lock, canonical));
}

TEST(OpenSourceRegistry, ZarrRootsLiveWithTheirHolders) {
  auto root = std::make_shared<const std::filesystem::path>("/data/store.zarr");
  RegistryLock lock;
  register_zarr_root(lock, root);
  auto live = open_zarr_roots(lock);
  EXPECT_TRUE(std::find(live.begin(), live.end(), root) != live.end());
  live.clear();
  std::weak_ptr<const std::filesystem::path> weak = root;
  root.reset();
  EXPECT_TRUE(weak.expired());
  for (const auto& r : open_zarr_roots(lock)) EXPECT_NE(*r, "/data/store.zarr");
}

// One axial DICOM slice of 8-bit samples, all `value`, at position z = `z`.
std::filesystem::path write_grey_slice(const TempDir& dir, const std::string& name, int z, std::uint16_t rows,
                                       std::uint16_t columns, std::uint8_t value) {
  testing::DicomFixture dicom;
  dicom.rows = rows, dicom.columns = columns;
  dicom.bits_allocated = dicom.bits_stored = 8, dicom.high_bit = 7;
  dicom.position = std::array<double, 3>{0, 0, static_cast<double>(z)};
  dicom.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
  dicom.pixels.assign(std::size_t{rows} * columns, value);
  return dir.write(name, dicom.bytes());
}

// The mapping holds the file's bytes as opened, is made once, and is refused for an empty file and once the
// file changed (the bytes seen through it would be the new version's).
TEST(SharedFile, MappingShowsTheOpenedFileAndRefusesAChangedOne) {
  TempDir dir;
  std::vector<std::uint8_t> bytes(10'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  testing::write_file(dir.file("m.bin"), bytes);
  testing::write_file(dir.file("empty.bin"), std::vector<std::uint8_t>{});
  set_mtime(dir.file("m.bin"), 1'000'000);
  auto file = SharedFile::open(dir.file("m.bin"));
  ASSERT_TRUE(file);
  auto map = file->mapped();
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(map->size(), bytes.size());
  EXPECT_EQ(std::memcmp(map->data(), bytes.data(), bytes.size()), 0);
  const SharedFile copy = *file;
  EXPECT_EQ(copy.mapped()->data(), map->data());

  auto empty = SharedFile::open(dir.file("empty.bin"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->mapped());

  const int fd = ::open(dir.file("m.bin").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char byte = 99;
  ASSERT_EQ(::pwrite(fd, &byte, 1, 5), 1);
  ::close(fd);
  auto changed = file->mapped();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), source_file_changed().text());
}

// A handler in front of the program's own, which blocks every signal while it runs and then calls it, as a
// sanitizer's runtime or a crash reporter does.
struct sigaction handler_behind {};
void blocking_bus_handler(int signal, siginfo_t* info, void* context) {
  handler_behind.sa_sigaction(signal, info, context);
}

std::vector<int> blocked_signals() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::vector<int> blocked;
  for (int s = 1; s < NSIG; ++s)
    if (::sigismember(&mask, s) == 1) blocked.push_back(s);
  return blocked;
}

// A file cut shorter by another program after it was mapped: a copy out of the pages that are gone ends with
// the changed-file error, not a bus error that would end the process; a copy of what is still there works.
// The thread's signal mask is what it was, also behind a handler that blocked every signal.
TEST(SharedFile, ACopyFromAMappingOfAFileCutShorterFailsInsteadOfCrashing) {
  TempDir dir;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<std::uint8_t> bytes(4 * page, 7);
  testing::write_file(dir.file("cut.bin"), bytes);
  auto file = SharedFile::open(dir.file("cut.bin"));
  ASSERT_TRUE(file);
  auto map = file->mapped();
  ASSERT_TRUE(map) << map.error().text();
  ASSERT_EQ(::truncate(dir.file("cut.bin").c_str(), static_cast<off_t>(page)), 0);

  struct Copy {
    const std::byte* from;
    std::size_t length;
    std::vector<std::byte> to;
  };
  const auto copy = [](void* context) {
    auto& c = *static_cast<Copy*>(context);
    std::memcpy(c.to.data(), c.from, c.length);
  };
  Copy head{map->data(), page, std::vector<std::byte>(page)};
  EXPECT_TRUE(SharedFile::copy_from_mapping(copy, &head));
  EXPECT_EQ(head.to[page - 1], std::byte{7});
  Copy tail{map->data() + 2 * page, page, std::vector<std::byte>(page)};
  const std::vector<int> blocked = blocked_signals();
  for (const bool behind_another : {false, true}) {
    SCOPED_TRACE(behind_another ? "behind a handler that blocks every signal" : "the handler alone");
    if (behind_another) {
      ASSERT_EQ(::sigaction(SIGBUS, nullptr, &handler_behind), 0);
      ASSERT_TRUE(handler_behind.sa_flags & SA_SIGINFO);
      struct sigaction front {};
      front.sa_sigaction = blocking_bus_handler;
      front.sa_flags = SA_SIGINFO | SA_ONSTACK;
      ::sigfillset(&front.sa_mask);
      ASSERT_EQ(::sigaction(SIGBUS, &front, nullptr), 0);
    }
    for (int round = 0; round < 2; ++round) {  // the guard holds again after it was used
      auto r = SharedFile::copy_from_mapping(copy, &tail);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), source_file_changed().text());
      EXPECT_EQ(blocked_signals(), blocked);
    }
  }
  ASSERT_EQ(::sigaction(SIGBUS, &handler_behind, nullptr), 0);
}

// A lazily read NIfTI, MetaImage or native DICOM file rewritten in place after its open: every later plane
// load fails instead of mixing the two versions (a save would write the mix).
TEST(SharedFile, LazyVolumeReadersRefuseAFileRewrittenInPlace) {
  TempDir dir;
  std::string mha = "NDims = 3\nDimSize = 4 3 3\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n";
  for (int i = 0; i < 36; ++i) mha += static_cast<char>(i);
  testing::write_file(dir.file("v.mha"), std::vector<std::uint8_t>(mha.begin(), mha.end()));
  auto source = read_metaimage(dir.file("v.mha"));
  ASSERT_TRUE(source) << source.error().text();
  ASSERT_TRUE(write_nifti_volume(dir.file("v.nii"), *source));
  // The DICOM series: three files of one native frame each; its last file is the one rewritten.
  std::vector<std::filesystem::path> dicom_paths;
  for (int z = 0; z < 3; ++z)
    dicom_paths.push_back(write_grey_slice(dir, "v" + std::to_string(z) + ".dcm", z, 3, 4, 7));

  const auto open = [&](const std::string& name) -> std::expected<core::ImageDocument, IoError> {
    if (name == "v.mha") return read_metaimage(dir.file(name));
    if (name == "v.nii") return read_nifti(dir.file(name));
    auto docs = import_dicom_series(dicom_paths);
    if (!docs) return std::unexpected(std::move(docs).error());
    return std::move(docs->front());
  };
  for (const std::string name : {"v.mha", "v.nii", "v2.dcm"}) {
    set_mtime(dir.file(name), 1'000'000);
    auto doc = open(name);
    ASSERT_TRUE(doc) << name << ": " << doc.error().text();
    ASSERT_TRUE(doc->stack->plane_at(0)) << name;
    // One byte of the last plane rewritten through another descriptor, the file's size unchanged.
    const int fd = ::open(dir.file(name).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char byte = 99;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(std::filesystem::file_size(dir.file(name)) - 1)), 1);
    ::close(fd);
    const bool dicom = name == "v2.dcm";
    // A plane read before may come from the plane cache, as it was read; nothing more is read.
    if (auto again = doc->stack->plane_at(0)) {
      EXPECT_EQ((*again)->get_if<std::uint8_t>()->samples()[0], dicom ? 7 : 0) << name;
    } else {
      EXPECT_TRUE(again.error().message().ends_with(": the file changed on disk since it was opened"));
    }
    // Sections through the volume read the file's mapping; they refuse the changed file all the same.
    if (name == "v.nii")
      for (const auto axis : {core::SliceAxis::XZ, core::SliceAxis::YZ}) {
        auto section = doc->stack->orthogonal_slice(axis, 1, 0, 0, {0, 0, 3, 3});
        ASSERT_FALSE(section) << name;
        EXPECT_TRUE(section.error().message().ends_with(": the file changed on disk since it was opened"))
            << section.error().message();
      }
    // The other files of a series stay readable.
    if (dicom) {
      EXPECT_TRUE(doc->stack->plane_at(1));
    }
    for (const std::uint64_t z : {1, 2}) {
      if (dicom && z == 1) continue;
      auto later = doc->stack->plane_at(z);
      ASSERT_FALSE(later) << name << " " << z;
      EXPECT_TRUE(later.error().message().ends_with(": the file changed on disk since it was opened"))
          << later.error().message();
    }
  }
}

// Lowers the soft descriptor limit for one test and restores it after.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// The descriptors of this process open on files inside `folder`.
std::size_t descriptors_inside(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) ++count;
  }
  return count;
}

// 100 files under a budget of 32 descriptors (a limit of 128): the least recently used are closed, each
// read reopens its file and gets the file's own bytes, and a file replaced, rewritten or removed while its
// descriptor was closed is refused instead of read.
TEST(SharedFileBudget, LeastRecentlyUsedAreClosedAndReopenedWithTheFingerprintCheck) {
  TempDir dir;
  ScopedDescriptorLimit limit(128);
  ASSERT_EQ(open_descriptor_budget(), 32u);
  const std::size_t before = open_shared_descriptors();
  std::vector<SharedFile> files;
  for (int i = 0; i < 100; ++i) {
    dir.write("f" + std::to_string(i), std::string(16, static_cast<char>('A' + i % 26)));
    auto f = SharedFile::open(dir.file("f" + std::to_string(i)));
    ASSERT_TRUE(f) << i << ": " << f.error().text();
    files.push_back(std::move(*f));
    ASSERT_LE(open_shared_descriptors() - before, 32u) << i;
  }
  EXPECT_LE(descriptors_inside(dir.path()), 32u);
  // The most recently opened is among those kept open; the first ones were closed.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(*files[99].descriptor())),
            dir.file("f99"));
  // Every file reads its own bytes, twice round (each pass reopens what the one before closed).
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 100; ++i) {
      std::array<std::byte, 16> bytes{};
      ASSERT_TRUE(files[i].read_exact_at(0, bytes)) << i;
      EXPECT_EQ(static_cast<char>(bytes[7]), static_cast<char>('A' + i % 26)) << i;
      ASSERT_TRUE(files[i].check_unchanged()) << i;
    }
  EXPECT_LE(descriptors_inside(dir.path()), 33u);  // 32 idle and f99, which `descriptor()` keeps open

  // Files 1-3 are closed again by reading the other files; then each is changed in its own way.
  for (int i = 10; i < 100; ++i) ASSERT_TRUE(files[i].size());
  std::filesystem::remove(dir.file("f1"));
  dir.write("f2.new", std::string(16, 'B'));
  std::filesystem::rename(dir.file("f2.new"), dir.file("f2"));  // same size and bytes, another inode
  dir.write("f3", std::string(17, 'D'));
  for (int i : {1, 2, 3}) {
    std::array<std::byte, 4> bytes{};
    auto r = files[i].read_exact_at(0, bytes);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), IoError::Kind::Io);
    EXPECT_EQ(r.error().text(), "the file changed on disk since it was opened") << i;
  }
  files.clear();
  EXPECT_EQ(open_shared_descriptors(), before);
  EXPECT_EQ(descriptors_inside(dir.path()), 0u);
}

// A series of 300 files opens, and every plane reads, under a limit of 128 descriptors, which the files
// would pass threefold if each kept its own.
TEST(SharedFileBudget, SeriesOfManyMoreFilesThanTheDescriptorLimitOpens) {
  TempDir dir;
  std::vector<std::filesystem::path> paths;
  for (int z = 0; z < 300; ++z)
    paths.push_back(
        write_grey_slice(dir, "s" + std::to_string(z) + ".dcm", z, 2, 3, static_cast<std::uint8_t>(z % 251)));
  ScopedDescriptorLimit limit(128);
  auto docs = import_dicom_series(paths);
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 1u);
  const auto& stack = docs->front().stack;
  ASSERT_EQ(stack->plane_count(), 300u);
  for (std::uint64_t z = 0; z < 300; ++z) {
    auto plane = stack->plane_at(z);
    ASSERT_TRUE(plane) << z << ": " << plane.error().message();
    EXPECT_EQ((*plane)->get_if<std::uint8_t>()->samples()[5], z % 251) << z;
  }
  EXPECT_LE(descriptors_inside(dir.path()), open_descriptor_budget());
}

}  // namespace
}  // namespace ij::io
