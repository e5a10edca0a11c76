#include "ij-io/paths.hpp"

#include <cstdint>
#include <string_view>

#include "ij-core/utf8.hpp"

namespace ij::io {

namespace {

void ascii_lowercase(std::string& text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !ij::core::is_valid_utf8(name)) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  ascii_lowercase(ext);
  return ext;
}

std::string lowercase_file_name(const std::filesystem::path& path) {
  std::string name = ij::core::utf8_lossy(path.filename().string());
  ascii_lowercase(name);
  return name;
}

}  // namespace ij::io
