/*
 * Builds a codec chain from JSON metadata and runs it backwards to turn a stored chunk into array
 * bytes. Creation parses each list entry, looks its name up in the registry and calls the factory
 * found, passing array codecs the representation left by the codec before them. Decoding then
 * undoes the bytes-to-bytes codecs from last to first, the single array-to-bytes codec, and the
 * array-to-array codecs from last to first. The registry tables, the error helpers and the byte
 * swap that the codecs share are defined here too.
 */
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/zarr/codecs/codec.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

Error invalid(std::string text) { return {Error::Kind::InvalidMetadata, std::move(text)}; }

struct CodecEntry {
  std::string name;
  nlohmann::json configuration;  // an object; empty when absent
};

// Normalises one list element, so that "bytes" and {"name": "bytes"} give the same entry with an
// empty object as configuration. The contents of the configuration are left for the factory to
// check.
Result<CodecEntry> codec_entry(const nlohmann::json& value) {
  if (value.is_string()) return CodecEntry{value.get<std::string>(), nlohmann::json::object()};
  if (!value.is_object())
    return std::unexpected(invalid(fmt::format("codec {} is not an object", value.dump())));
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string())
    return std::unexpected(invalid(fmt::format("codec {} has no name", value.dump())));
  CodecEntry entry{name->get<std::string>(), nlohmann::json::object()};
  if (const auto conf = value.find("configuration"); conf != value.end()) {
    if (!conf->is_object())
      return std::unexpected(
          invalid(fmt::format("configuration of codec \"{}\" is not an object", entry.name)));
    entry.configuration = *conf;
  }
  // An extra member is tolerated only if it is an object that carries must_understand set to
  // false. Anything else might change how the data has to be decoded, so it fails the whole chain
  // instead of being ignored.
  for (const auto& [key, member] : value.items())
    if (key != "name" && key != "configuration" &&
        !(member.is_object() && member.contains("must_understand") && member["must_understand"] == false))
      return std::unexpected(
          invalid(fmt::format("codec \"{}\" has an unknown member \"{}\"", entry.name, key)));
  return entry;
}

}  // namespace

// The product is unchecked, so it relies on the overflow check in CodecChain::create. An empty
// shape gives the size of one element, and a zero extent gives 0.
std::uint64_t ChunkRepresentation::byte_count() const noexcept {
  std::uint64_t n = data_type.size();
  for (const auto e : shape) n *= e;
  return n;
}

Result<std::shared_ptr<const CodecChain>> CodecChain::create(const nlohmann::json& codecs,
                                                             const ChunkRepresentation& decoded,
                                                             const CodecRegistry& registry) {
  if (!codecs.is_array()) return std::unexpected(invalid("codecs is not a list"));
  // Starts from the element size so that the byte count is checked, not just the element count:
  // 2-byte elements in a 64 by 64 chunk go 2, 128, 8192. This runs before the factories, which may
  // call the unchecked byte_count().
  std::uint64_t bytes = decoded.data_type.size();
  for (const auto e : decoded.shape) {
    const auto next = ij::core::checked_mul(bytes, e);
    if (!next) return std::unexpected(invalid("the chunk shape's byte count overflows"));
    bytes = *next;
  }
  if (decoded.fill_value.size() != decoded.data_type.size())
    return std::unexpected(invalid("the fill value is not one element of the data type"));

  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<CodecChain> chain(new CodecChain());
  chain->decoded_ = decoded;
  // Tracks what the next codec receives when encoding. It starts at the chain's own copy, not at
  // the caller's argument, which may be gone while the chain lives on.
  const ChunkRepresentation* current = &chain->decoded_;
  for (const auto& value : codecs) {
    auto entry = codec_entry(value);
    if (!entry) return std::unexpected(std::move(entry).error());
    // The tables are searched in a fixed order, so a name registered as several kinds resolves to
    // array-to-array first, then array-to-bytes, then bytes-to-bytes.
    if (const auto* a2a = registry.array_to_array(entry->name)) {
      if (chain->array_to_bytes_)
        return std::unexpected(
            invalid(fmt::format("array codec \"{}\" follows the bytes codec", entry->name)));
      auto codec = (*a2a)(entry->configuration, *current);
      if (!codec) return std::unexpected(std::move(codec).error());
      chain->array_to_array_.push_back(std::move(*codec));
      // Later codecs must be built for the changed representation, such as the permuted shape
      // after a transpose. Growing the vector moves only the owning pointers, so the codec object
      // itself stays where it is.
      current = &chain->array_to_array_.back()->encoded_representation();
    } else if (const auto* a2b = registry.array_to_bytes(entry->name)) {
      if (chain->array_to_bytes_)
        return std::unexpected(
            invalid(fmt::format("codecs list a second array-to-bytes codec \"{}\"", entry->name)));
      // The registry is passed on so that a factory can build codecs of its own from the same set
      // of names.
      auto codec = (*a2b)(entry->configuration, *current, registry);
      if (!codec) return std::unexpected(std::move(codec).error());
      chain->array_to_bytes_ = std::move(*codec);
    } else if (const auto* b2b = registry.bytes_to_bytes(entry->name)) {
      if (!chain->array_to_bytes_)
        return std::unexpected(
            invalid(fmt::format("bytes codec \"{}\" comes before the array-to-bytes codec", entry->name)));
      auto codec = (*b2b)(entry->configuration);
      if (!codec) return std::unexpected(std::move(codec).error());
      chain->bytes_to_bytes_.push_back(std::move(*codec));
    } else {
      return std::unexpected(
          Error(Error::Kind::Unsupported, fmt::format("codec \"{}\" is not supported", entry->name)));
    }
  }
  // The decoding methods dereference array_to_bytes_ without a null check, so a chain without one
  // must not leave this function.
  if (!chain->array_to_bytes_) return std::unexpected(invalid("codecs list no array-to-bytes codec"));
  return chain;
}

// Follows the size forward through the encoding order and gives up at the first codec whose output
// size varies. A 100-byte array under "bytes" and "crc32c" gives 104, while adding "gzip" gives
// none.
std::optional<std::uint64_t> CodecChain::encoded_size() const noexcept {
  auto size = array_to_bytes_->encoded_size();
  for (const auto& codec : bytes_to_bytes_) {
    if (!size) return std::nullopt;
    size = codec->encoded_size(*size);
  }
  return size;
}

Result<void> CodecChain::decode(std::span<const std::uint8_t> stored, std::span<std::uint8_t> decoded) const {
  // The array-to-bytes codec decodes into `decoded` itself when no array codec follows, else into scratch.
  std::optional<detail::ScratchLease> first;
  std::span<std::uint8_t> target = decoded;
  if (!array_to_array_.empty()) {
    // The scratch buffer has the size of the decoded chunk, since the array stages work on buffers
    // of equal size.
    first.emplace(decoded.size());
    target = first->bytes();
  }
  // One compressor over plain bytes: decompress straight into the target, then fix the byte order there.
  bool placed = false;
  if (bytes_to_bytes_.size() == 1 && array_to_bytes_->decodes_in_place()) {
    // An error ends decoding, but false only means the shortcut did not apply. The target may then
    // be partly written, which does no harm because the staged path below starts again from the
    // stored bytes.
    auto direct = bytes_to_bytes_[0]->decode_into(stored, target);
    if (!direct) return std::unexpected(std::move(direct).error());
    if (*direct) {
      array_to_bytes_->decode_in_place(target);
      placed = true;
    }
  }
  if (!placed) {
    // Expected sizes of each bytes stage's output, where they are fixed; the others are bounded by the
    // stored-chunk limit.
    std::vector<std::uint64_t> limits(bytes_to_bytes_.size(), max_zarr_stored_chunk_bytes);
    // Walks forward because the output of stage i when decoding is its input when encoding. For a
    // 100-byte array with "crc32c" then "gzip" the limits are 100 and 104; with "gzip" then
    // "crc32c" the second stays at the stored-chunk limit, as the gzip size is unknown.
    std::optional<std::uint64_t> size = array_to_bytes_->encoded_size();
    for (std::size_t i = 0; i < bytes_to_bytes_.size(); ++i) {
      if (size) limits[i] = *size;
      size = size ? bytes_to_bytes_[i]->encoded_size(*size) : std::nullopt;
    }
    std::vector<std::uint8_t> buffer;
    std::span<const std::uint8_t> bytes = stored;
    // Undoes the codecs in reverse list order, since the last one listed was applied last.
    for (std::size_t i = bytes_to_bytes_.size(); i-- > 0;) {
      auto out = bytes_to_bytes_[i]->decode(bytes, limits[i]);
      if (!out) return std::unexpected(std::move(out).error());
      // Replaced only after the stage has finished, because its input may be a view of the old
      // buffer. The view must then be set again, as the next line does.
      buffer = std::move(*out);
      bytes = buffer;
    }
    // With no bytes-to-bytes codecs the loop above does nothing and this reads the stored chunk
    // directly.
    if (auto r = array_to_bytes_->decode(bytes, target); !r) return r;
  }
  if (array_to_array_.empty()) return {};

  // Array stages run between two buffers of the same size, the last one into `decoded`.
  std::optional<detail::ScratchLease> second;
  std::span<std::uint8_t> a = target, b;
  // With three array codecs, the third reads the first buffer and writes the second, the second
  // writes back into the first, and the first codec writes into the caller's span. With just one,
  // no second buffer is leased.
  for (std::size_t i = array_to_array_.size(); i-- > 0;) {
    if (i == 0) return array_to_array_[0]->decode(a, decoded);
    if (!second) second.emplace(decoded.size());
    // Picks the buffer that is not being read, so a codec does not get overlapping input and
    // output.
    b = a.data() == first->bytes().data() ? second->bytes() : first->bytes();
    if (auto r = array_to_array_[i]->decode(a, b); !r) return r;
    std::swap(a, b);
  }
  return {};
}

Result<std::vector<std::uint8_t>> CodecChain::decode(std::span<const std::uint8_t> stored) const {
  // Checked before allocating, since the size comes from metadata and not from the number of bytes
  // stored.
  const std::uint64_t n = decoded_.byte_count();
  if (n > max_zarr_stored_chunk_bytes)
    return std::unexpected(Error(Error::Kind::Unsupported,
                                 fmt::format("a decoded chunk of {} bytes exceeds the 512 MiB limit", n)));
  std::vector<std::uint8_t> out(n);
  if (auto r = decode(stored, out); !r) return std::unexpected(std::move(r).error());
  return out;
}

const CodecRegistry& CodecRegistry::builtin() {
  // A function-local static is initialised once even when several threads call this first, and the
  // registry is const from then on.
  static const CodecRegistry registry = [] {
    CodecRegistry r;
    r.array_to_array_ = {{"transpose", detail::make_transpose_codec}};
    r.array_to_bytes_ = {{"bytes", detail::make_bytes_codec},
                         {"sharding_indexed", detail::make_sharding_codec}};
    r.bytes_to_bytes_ = {
        {"gzip", detail::make_gzip_codec},           {"zstd", detail::make_zstd_codec},
        {"blosc", detail::make_blosc_codec},         {"crc32c", detail::make_crc32c_codec},
        {"numcodecs.zlib", detail::make_zlib_codec}, {"numcodecs.lz4", detail::make_lz4_codec},
    };
    return r;
  }();
  return registry;
}

// Appends to a copy, so the registry it is called on, including the shared built-in one, stays
// unchanged.
CodecRegistry CodecRegistry::with_array_to_array(std::string name, ArrayToArrayFactory factory) const {
  CodecRegistry r = *this;
  r.array_to_array_.emplace_back(std::move(name), std::move(factory));
  return r;
}

CodecRegistry CodecRegistry::with_array_to_bytes(std::string name, ArrayToBytesFactory factory) const {
  CodecRegistry r = *this;
  r.array_to_bytes_.emplace_back(std::move(name), std::move(factory));
  return r;
}

CodecRegistry CodecRegistry::with_bytes_to_bytes(std::string name, BytesToBytesFactory factory) const {
  CodecRegistry r = *this;
  r.bytes_to_bytes_.emplace_back(std::move(name), std::move(factory));
  return r;
}

namespace {
// Returns a pointer into the table, so the result is valid only as long as the registry it was
// looked up in. An unknown name gives null.
template <class Table>
auto find_factory(const Table& table, std::string_view name) -> decltype(&table.front().second) {
  // The latest registration of a name wins, so a copy can override a built-in codec.
  for (auto it = table.rbegin(); it != table.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}
}  // namespace

const CodecRegistry::ArrayToArrayFactory* CodecRegistry::array_to_array(
    std::string_view name) const noexcept {
  return find_factory(array_to_array_, name);
}
const CodecRegistry::ArrayToBytesFactory* CodecRegistry::array_to_bytes(
    std::string_view name) const noexcept {
  return find_factory(array_to_bytes_, name);
}
const CodecRegistry::BytesToBytesFactory* CodecRegistry::bytes_to_bytes(
    std::string_view name) const noexcept {
  return find_factory(bytes_to_bytes_, name);
}

namespace detail {

// For faults in the metadata, found while a chain is built; corrupt() is its counterpart for
// faults in stored chunk data.
Error invalid_configuration(std::string_view codec, std::string_view what) {
  return {Error::Kind::InvalidMetadata, fmt::format("{}: {}", codec, what)};
}

Error corrupt(std::string_view codec, std::string_view what) {
  return {Error::Kind::Corrupt, fmt::format("{}: {}", codec, what)};
}

// Reverses the bytes of each element, so 12 34 becomes 34 12. Sizes other than 2, 4 and 8 leave
// the data as it is, and element_size must not be zero because it is a divisor.
void swap_bytes_in_place(std::span<std::uint8_t> bytes, std::size_t element_size) noexcept {
  std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size() / element_size;
  switch (element_size) {
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        // Copying through a local avoids assuming that the byte buffer is aligned for the element
        // type.
        std::memcpy(&v, p + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(p + 2 * i, &v, 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, p + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(p + 4 * i, &v, 4);
      }
      break;
    case 8:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v;
        std::memcpy(&v, p + 8 * i, 8);
        v = __builtin_bswap64(v);
        std::memcpy(p + 8 * i, &v, 8);
      }
      break;
    default:
      break;
  }
}

}  // namespace detail
}  // namespace ij::io::zarr
