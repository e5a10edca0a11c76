/*
 * Classifies paths by the text of their last component, by four bytes of content or by the marker
 * files in a folder, and puts path lists into natural order. Tests that need the disk turn its
 * errors into false or nothing, so callers need no error path. Sorting cuts every path into tokens
 * once and then compares only those keys. Nothing is cached between calls, so two calls may
 * disagree when the folder changes in between.
 */
#include "ij-io/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <utility>

#include "ij-core/ascii.hpp"
#include "ij-core/utf8.hpp"

namespace ij::io {

using ij::core::ascii_lower;
namespace {

bool regular_file_at(const std::filesystem::path& path) {
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !ij::core::is_valid_utf8(name)) return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  // For a name ending in a dot, dot + 1 equals the size, which substr accepts, so "scan." gives an
  // empty extension.
  return ascii_lower(name.substr(dot + 1));
}

bool is_nifti_path(const std::filesystem::path& path) {
  const std::string raw = path.filename().string();
  if (!ij::core::is_valid_utf8(raw)) return false;
  const std::string name = ascii_lower(raw);
  // Only the name counts, so a Radiance picture called "sky.hdr" passes too; the order of a
  // caller's tests decides such files.
  for (std::string_view ending : {".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img", ".img.gz"})
    if (name.ends_with(ending)) return true;
  return false;
}

bool has_dicom_magic(const std::filesystem::path& path) {
  // Non-blocking open: a FIFO named like an image must not stall the opener.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, 4> magic{};
  // pread needs a seekable file: a FIFO that opened gives -1 here and fails the length test below.
  const ssize_t n = ::pread(fd, magic.data(), magic.size(), 128);
  ::close(fd);
  return n == 4 && std::string_view(magic.data(), 4) == "DICM";
}

bool is_dicom_path(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  // The extension settles it first, so "x.dcm" is true without being opened, even if it does not
  // exist.
  return ext == "dcm" || ext == "dicom" || has_dicom_magic(path);
}

std::optional<std::filesystem::path> designated_zarr_store(const std::filesystem::path& path) {
  std::filesystem::path candidate = path;
  const std::string name = path.filename().string();
  if ((name == ".zarray" || name == ".zgroup" || name == ".zattrs" || name == ".zmetadata" ||
       name == "zarr.json") &&
      regular_file_at(path)) {
    candidate = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  }
  // A ".zattrs" or ".zmetadata" file alone is not enough: its folder must also hold one of the
  // three store markers.
  if (is_zarr_store_dir(candidate)) return candidate;
  return std::nullopt;
}

std::string display_file_name(const std::filesystem::path& path) {
  return ij::core::utf8_lossy(path.filename().string());
}

std::string lowercase_file_name(const std::filesystem::path& path) {
  return ascii_lower(ij::core::utf8_lossy(path.filename().string()));
}

namespace {

// One run of a natural-order key: a number (digits that fit 128 bits) or a text.
struct NaturalToken {
  bool is_number = false;
  unsigned __int128 number = 0;
  std::string text;
};

// "/d/Img007.tif" becomes the text "/d/img", the number 7 and the text ".tif". Each pass takes at
// least one character, because text[i] matches its own class.
std::vector<NaturalToken> natural_key(const std::filesystem::path& path) {
  const std::string text = ij::core::utf8_lossy(path.native());
  std::vector<NaturalToken> key;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool digits = text[i] >= '0' && text[i] <= '9';
    std::size_t end = i;
    while (end < text.size() && (text[end] >= '0' && text[end] <= '9') == digits) ++end;
    NaturalToken token;
    token.text = text.substr(i, end - i);
    if (digits) {
      token.is_number = true;
      constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
      for (const char ch : token.text) {
        const auto d = static_cast<unsigned>(ch - '0');
        // Tests before multiplying, since the product could wrap. The largest value ends in 5, so
        // at a tenth of it (rounded down) a further digit 5 still fits and 6 does not.
        if (token.number > (max - d) / 10) {
          token.is_number = false;  // too long for 128 bits: compared as its digits
          break;
        }
        token.number = token.number * 10 + d;
      }
    } else {
      token.text = ascii_lower(token.text);
    }
    key.push_back(std::move(token));
    i = end;
  }
  return key;
}

bool natural_less(const std::vector<NaturalToken>& a, const std::vector<NaturalToken>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const NaturalToken& x = a[i];
    const NaturalToken& y = b[i];
    if (x.is_number != y.is_number) return x.is_number;
    if (x.is_number) {
      // Equal numbers fall through to the next token: "img01" and "img1" tie and keep their input
      // order.
      if (x.number != y.number) return x.number < y.number;
    } else if (x.text != y.text) {
      return x.text < y.text;
    }
  }
  return a.size() < b.size();
}

}  // namespace

// Returns the folder, not a name, and unlike designated_zarr_store does not check that it is a
// store.
std::optional<std::filesystem::path> zarr_metadata_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name != "zarr.json" && name != ".zarray" && name != ".zgroup" && name != ".zattrs" &&
      name != ".zmetadata")
    return std::nullopt;
  if (!regular_file_at(path)) return std::nullopt;
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

bool is_zarr_store_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_directory(path, ec)) return false;
  return regular_file_at(path / "zarr.json") || regular_file_at(path / ".zarray") ||
         regular_file_at(path / ".zgroup");
}

void sort_natural(std::vector<std::filesystem::path>& paths) {
  if (paths.size() < 2) return;
  std::vector<std::pair<std::vector<NaturalToken>, std::size_t>> keyed;
  keyed.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) keyed.emplace_back(natural_key(paths[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return natural_less(a.first, b.first); });
  std::vector<std::filesystem::path> sorted;
  sorted.reserve(paths.size());
  // Each index occurs once in keyed, so no path is moved from twice; the keys were all built
  // before the first move.
  for (const auto& k : keyed) sorted.push_back(std::move(paths[k.second]));
  paths = std::move(sorted);
}

}  // namespace ij::io
