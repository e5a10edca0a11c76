#pragma once
// Test helper: files written into a scratch folder.

#include <filesystem>
#include <fstream>
#include <string>

namespace app::testing {

/// Writes `text` to `path`, creating the folders above it.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace app::testing
