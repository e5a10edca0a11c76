// libFuzzer target for the Zarr layer. The first byte picks the road: metadata documents (v2 and v3 array
// models, codec chains built from them, the chunk layout check, NGFF scales, codec-name search), or shards
// (index decoding and whole-shard decoding with the index at either end, plain or gzip inner chunks).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_grid.hpp"
#include "ij-io/zarr/codecs/codec.hpp"
#include "ij-io/zarr/metadata.hpp"
#include "ij-io/zarr/ngff/coordinate_transformations.hpp"
#include "ij-io/zarr/shard_index.hpp"

namespace {

using json = nlohmann::json;
using namespace ij::io;

void fuzz_metadata(std::span<const std::uint8_t> bytes) {
  const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded()) return;
  (void)read_chunk_grid(doc, 2);
  (void)metadata_names_codec(doc, "sharding_indexed");
  for (const bool v3 : {true, false}) {
    auto m = v3 ? zarr::parse_v3_array_metadata(doc) : zarr::parse_v2_array_metadata(doc);
    if (!m) continue;
    // Chains are built for every document, but only small chunk shapes are decoded.
    auto chain =
        zarr::CodecChain::create(m->codecs, m->chunk_representation(), zarr::CodecRegistry::builtin());
    if (chain && (*chain)->decoded_representation().byte_count() <= 4096) (void)(*chain)->decode(bytes);
  }
  if (doc.is_object()) {
    const std::vector<std::string> names{"z", "y", "x"};
    const json* axes = doc.contains("axes") ? &doc["axes"] : nullptr;
    (void)read_coordinate_transformations(&doc, &doc, axes, names, 3, false);
  }
}

void fuzz_shard(std::uint8_t mode, std::span<const std::uint8_t> bytes) {
  const json little = {{"name", "bytes"}, {"configuration", {{"endian", "little"}}}};
  json inner = json::array({little});
  if (mode & 2) inner.push_back("gzip");
  json index = json::array({little});
  if (mode & 4) index.push_back("crc32c");
  const json configuration = {{"chunk_shape", {2, 2}},
                              {"codecs", inner},
                              {"index_codecs", index},
                              {"index_location", (mode & 1) ? "start" : "end"}};
  const zarr::ChunkRepresentation shard{{8, 8}, zarr::DataType(zarr::DataTypeId::UInt16), {0, 0}};
  auto layout = zarr::ShardLayout::create(configuration, shard, zarr::CodecRegistry::builtin());
  if (!layout) return;
  if (auto decoded = layout->read_index(bytes))
    for (std::uint64_t p = 0; p < layout->chunk_count(); ++p) (void)decoded->chunk_range(p);
  auto chain = zarr::CodecChain::create(
      json::array({{{"name", "sharding_indexed"}, {"configuration", configuration}}}), shard,
      zarr::CodecRegistry::builtin());
  if (chain) (void)(*chain)->decode(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto bytes = std::span(data + 1, size - 1);
  if (data[0] & 0x80)
    fuzz_shard(data[0], bytes);
  else
    fuzz_metadata(bytes);
  return 0;
}
