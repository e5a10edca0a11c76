#pragma once
// The program's own array-to-bytes chunk codec: each chunk is stored as one JPEG or JPEG-LS image per z
// plane ("frames"), either as one bare frame or in a frame envelope (big-endian frame count, then each
// frame's length and bytes). Read-only. Three names choose the variant: "vkt_zarr.jpeg" (uint8, grey or
// RGB), "vkt_zarr.jls16" (uint16) and "vkt_zarr.shift12jls" (12-bit samples shifted left by 4). A chunk at
// the array's edge may hold frames cut to the part inside the array, given by "quellvista_edge_shape".

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-io/zarr/codecs/codec.hpp"

namespace ij::io::zarr {

/// One codec entry: the name as written and the optional edge extent (one entry per chunk dimension).
struct VktCodec {
  std::string name;
  std::optional<std::vector<std::uint64_t>> edge_shape;

  /// From a codec entry's name and "configuration": "quellvista_edge_shape", when present, must be a list
  /// of unsigned integers (`InvalidMetadata` otherwise); other keys are ignored.
  [[nodiscard]] static Result<VktCodec> from_configuration(std::string name,
                                                           const nlohmann::json& configuration);

  /// Decodes one stored chunk for `representation` (the chunk shape in array order, its data type and
  /// fill value) into exactly its byte count. `Corrupt` errors carry the codec's texts word for word.
  [[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored,
                                                         const ChunkRepresentation& representation) const;
  /// Always fails: "Ombrix codec is read-only in Quellvista".
  [[nodiscard]] Result<std::vector<std::uint8_t>> encode(std::span<const std::uint8_t> decoded) const;
};

/// The frames of a stored chunk: the whole input when it begins FF D8, else the frames of its envelope
/// (at most `max_frames`). Texts: "Truncated frame envelope", "Ombrix frame count disagrees with chunk
/// depth", "Empty frame", "Truncated frame", "Trailing bytes in frame envelope".
[[nodiscard]] Result<std::vector<std::span<const std::uint8_t>>> split_vkt_frames(
    std::span<const std::uint8_t> stored, std::uint64_t max_frames);

/// The names under which the codec is registered.
inline constexpr std::string_view vkt_codec_names[] = {"vkt_zarr.jls16", "vkt_zarr.shift12jls",
                                                       "vkt_zarr.jpeg"};

/// The built-in codecs with the own codec registered under its three names. Process-wide; any thread.
[[nodiscard]] const CodecRegistry& program_codec_registry();

}  // namespace ij::io::zarr
