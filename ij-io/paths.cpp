#include "ij-io/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "ij-core/utf8.hpp"

namespace ij::io {
namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !ij::core::is_valid_utf8(name)) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

bool is_nifti_path(const std::filesystem::path& path) {
  const std::string raw = path.filename().string();
  if (!ij::core::is_valid_utf8(raw)) return false;
  const std::string name = ascii_lower(raw);
  for (std::string_view ending : {".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz"})
    if (name.ends_with(ending)) return true;
  return false;
}

bool has_dicom_magic(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO named like an image must not stall the opener.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, 4> magic{};
  const ssize_t n = ::pread(fd, magic.data(), magic.size(), 128);
  ::close(fd);
  return n == 4 && std::string_view(magic.data(), 4) == "DICM";
}

bool is_dicom_path(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  return ext == "dcm" || ext == "dicom" || has_dicom_magic(path);
}

bool is_zarr_store_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  for (const char* marker : {"zarr.json", ".zarray", ".zgroup"})
    if (regular_file_at(path / marker)) return true;
  return false;
}

std::optional<std::filesystem::path> designated_zarr_store(const std::filesystem::path& path) {
  std::filesystem::path candidate = path;
  const std::string name = path.filename().string();
  if ((name == ".zarray" || name == ".zgroup" || name == ".zattrs" || name == ".zmetadata" ||
       name == "zarr.json") &&
      regular_file_at(path)) {
    candidate = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  }
  if (is_zarr_store_dir(candidate)) return candidate;
  return std::nullopt;
}

std::string display_file_name(const std::filesystem::path& path) {
  return ij::core::utf8_lossy(path.filename().string());
}

}  // namespace ij::io
