// Reads whole Zarr arrays through the array layer and writes their elements, C order, little-endian, to
// files; the interop script compares them with what zarr-python reads. Arguments come in threes: the array
// folder, the output file, and "display" (open the array the way images are, with the checks of a
// displayable level) or "array" (the array layer alone). A failure is written to the output file's name
// plus ".error" instead.

#include <cstdio>
#include <fstream>
#include <string>

#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/metadata.hpp"
#include "ij-io/zarr/subset.hpp"

namespace {

using namespace ij::io;

std::expected<zarr::SubsetBytes, std::string> read_whole(const std::filesystem::path& dir, bool display) {
  std::shared_ptr<const zarr::Array> array;
  if (display) {
    auto opened = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
    if (!opened) return std::unexpected(opened.error().text());
    array = opened->array;
  } else {
    const bool v3 = std::filesystem::is_regular_file(dir / "zarr.json");
    auto doc = read_metadata_document(dir / (v3 ? "zarr.json" : ".zarray"));
    if (!doc) return std::unexpected(doc.error().text());
    auto metadata =
        v3 ? zarr::parse_v3_array_metadata(doc->value) : zarr::parse_v2_array_metadata(doc->value);
    if (!metadata) return std::unexpected("metadata: " + metadata.error().text());
    auto store = zarr::FileStore::open(dir);
    if (!store) return std::unexpected(store.error().text());
    auto opened = zarr::Array::open(*metadata, *store);
    if (!opened) return std::unexpected("open: " + opened.error().text());
    array = *opened;
  }
  std::vector<zarr::IndexRange> box;
  for (const auto e : array->shape()) box.push_back({0, e});
  auto bytes = zarr::retrieve_subset(*array, array->data_type(), box);
  if (!bytes) return std::unexpected("read: " + bytes.error().text());
  return std::move(*bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr, "usage: zarr_interop_check (ARRAY_DIR OUT_FILE display|array)...\n");
    return 2;
  }
  for (int i = 1; i + 2 < argc; i += 3) {
    auto bytes = read_whole(argv[i], std::string(argv[i + 2]) == "display");
    if (!bytes) {
      std::ofstream(std::string(argv[i + 1]) + ".error") << bytes.error();
      continue;
    }
    std::ofstream out(argv[i + 1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  return 0;
}
