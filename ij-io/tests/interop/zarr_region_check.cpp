// Reads regions of Zarr levels through the region read and writes each plane's samples (8-bit, 16-bit or
// 32-bit float, as the plane holds them) to a file; the interop script compares them with regions cut from
// what zarr-python reads. Standard input holds one request per line:
//   ARRAY_DIR PICKED AXIS POSITION CHANNEL FRAME X Y W H OUT_FILE
// PICKED lists the picked channels' c-axis indexes ("0,2"; "-" for a level without a c axis), AXIS is xy,
// xz or yz. Requests on one folder in a row share one opened level, so later ones find chunks in the cache.
// A failure is written to the output file's name plus ".error" instead.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/level.hpp"
#include "ij-io/zarr/region.hpp"

namespace {

using namespace ij::io;

std::vector<std::uint64_t> picked_channels(const std::string& text) {
  std::vector<std::uint64_t> out;
  if (text == "-") return {0};
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoull(item));
  return out;
}

ij::core::SliceAxis slice_axis(const std::string& name) {
  if (name == "xz") return ij::core::SliceAxis::XZ;
  if (name == "yz") return ij::core::SliceAxis::YZ;
  return ij::core::SliceAxis::XY;
}

}  // namespace

int main() {
  std::string opened_key;
  SharedZarrLevel level;
  std::string opened_error;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string dir, picked, axis, out;
    std::uint64_t position = 0, channel = 0, frame = 0;
    ij::core::SelRect rect{};
    if (!(in >> dir >> picked >> axis >> position >> channel >> frame >> rect.x >> rect.y >> rect.w >>
          rect.h >> out)) {
      std::fprintf(stderr, "bad request: %s\n", line.c_str());
      return 2;
    }
    if (dir + " " + picked != opened_key) {
      opened_key = dir + " " + picked;
      level.reset();
      opened_error.clear();
      auto array = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
      if (!array) {
        opened_error = array.error().text();
      } else {
        auto opened = open_zarr_level(*array, picked_channels(picked));
        if (opened)
          level = std::move(*opened);
        else
          opened_error = opened.error().text();
      }
    }
    if (!level) {
      std::ofstream(out + ".error") << opened_error;
      continue;
    }
    auto plane = read_zarr_region(*level, slice_axis(axis), position, channel, frame, rect);
    if (!plane) {
      std::ofstream(out + ".error") << plane.error().text();
      continue;
    }
    const auto bytes = plane->bytes();
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
