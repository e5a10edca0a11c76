#pragma once
// Test helper shared by the tests of every library: a private temporary folder, removed with everything in
// it when the object goes, and small file writers inside it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace ij::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// The path of `name` inside the folder (nothing is created).
  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return path_ / name; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  /// Writes `bytes` as the file `name` and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    const auto p = path_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    return write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  /// A file of `size` bytes that holds `head` at its start and is sparse after it: large sizes cost no disk.
  std::filesystem::path write_sparse(const std::string& name, const std::vector<std::uint8_t>& head,
                                     std::uint64_t size) const {
    const auto p = write(name, head);
    std::filesystem::resize_file(p, size);
    return p;
  }
  /// Names in the folder that start with ".tmp" (what an interrupted export could leave behind).
  [[nodiscard]] std::vector<std::string> temporary_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with(".tmp")) names.push_back(n);
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ij::core::testing
