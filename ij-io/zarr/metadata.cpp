/*
 * Turns already parsed Zarr JSON documents into `ArrayMetadata`, one function per format version,
 * and builds the store key of a chunk from its grid indices. Both parsers go member by member and
 * return the first error, so the shape is known before the ranks are compared and the data type
 * before the fill value is encoded. The v2 parser rewrites its layout as a v3 codec list, so both
 * versions leave the same kind of chain in `codecs`. No store is touched and no codec is opened
 * here.
 */
#include "ij-io/zarr/metadata.hpp"

#include <fmt/format.h>

#include "ij-io/limits.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// For documents that break the format. Well-formed documents that ask for something not read here
// go through `unsupported`, so a caller can tell the two apart by the error's kind.
Error invalid(std::string text) { return {Error::Kind::InvalidMetadata, std::move(text)}; }
Error unsupported(std::string text) { return {Error::Kind::Unsupported, std::move(text)}; }

// Reads the member `name` as a list of extents. With `positive`, an extent of 0 is refused: chunk
// shapes need that, while an array shape may hold 0. A `document` that is not an object is
// reported as lacking the member, because `find` then yields the end iterator.
Result<std::vector<std::uint64_t>> shape_member(const nlohmann::json& document, const char* name,
                                                bool positive) {
  const auto it = document.find(name);
  if (it == document.end()) return std::unexpected(invalid(fmt::format("\"{}\" is missing", name)));
  auto list = detail::unsigned_list(*it);
  if (!list)
    return std::unexpected(invalid(fmt::format("\"{}\" is not a list of non-negative integers", name)));
  // A list that is too long is still well formed, hence `unsupported` rather than `invalid`.
  if (list->size() > max_zarr_rank)
    return std::unexpected(unsupported(
        fmt::format("\"{}\" has {} dimensions, more than {}", name, list->size(), max_zarr_rank)));
  if (positive)
    for (const auto e : *list)
      if (e == 0) return std::unexpected(invalid(fmt::format("\"{}\" has an extent of 0", name)));
  return std::move(*list);
}

// `type` must already be parsed, since it decides how the JSON value is turned into bytes. Only an
// absent member is refused here; an explicit null is left to `fill_value_bytes`.
Result<std::vector<std::uint8_t>> fill_member(const nlohmann::json& document, DataType type) {
  const auto it = document.find("fill_value");
  if (it == document.end()) return std::unexpected(invalid("\"fill_value\" is missing"));
  return fill_value_bytes(*it, type);
}

// An integer written without fraction or exponent; 3.0 is not 3.
bool is_integer(const nlohmann::json& v, std::int64_t expected) {
  // The type test has to come first: `get` throws on a string or on the null that the parsers pass
  // for an absent member.
  return v.is_number_integer() && v.get<std::int64_t>() == expected;
}

// Each encoding name brings its own default separator, "/" for "default" and "." for "v2", which
// the optional configuration may then override.
Result<ChunkKeyEncoding> v3_key_encoding(const nlohmann::json& document) {
  const auto it = document.find("chunk_key_encoding");
  if (it == document.end() || !it->is_object() || !it->contains("name"))
    return std::unexpected(invalid("\"chunk_key_encoding\" is missing or not an object with a name"));
  // The lookup on a const object requires the key to exist, which the `contains` test above
  // ensures. A name that is not a string equals neither literal and ends as unsupported.
  const auto& name = (*it)["name"];
  ChunkKeyEncoding encoding;
  if (name == "default")
    encoding = {ChunkKeyEncoding::Kind::Default, '/'};
  else if (name == "v2")
    encoding = {ChunkKeyEncoding::Kind::V2, '.'};
  else
    return std::unexpected(unsupported(fmt::format("chunk_key_encoding {} is not supported", name.dump())));
  if (const auto conf = it->find("configuration"); conf != it->end()) {
    if (!conf->is_object())
      return std::unexpected(invalid("chunk_key_encoding configuration is not an object"));
    if (const auto sep = conf->find("separator"); sep != conf->end()) {
      if (*sep == "/")
        encoding.separator = '/';
      else if (*sep == ".")
        encoding.separator = '.';
      else
        return std::unexpected(
            invalid(fmt::format("chunk key separator {} is not \"/\" or \".\"", sep->dump())));
    }
  }
  return encoding;
}

}  // namespace

// Indices 1, 0, 3 give "c/1/0/3" for `Default` with "/", and "1.0.3" for `V2` with ".". An array
// without dimensions has a single chunk, whose key is "c" or "0" respectively.
std::string ChunkKeyEncoding::key(std::span<const std::uint64_t> indices) const {
  std::string out;
  if (kind == Kind::Default) {
    out = "c";
    for (const auto i : indices) fmt::format_to(std::back_inserter(out), "{}{}", separator, i);
    return out;
  }
  if (indices.empty()) return "0";
  for (std::size_t d = 0; d < indices.size(); ++d) {
    if (d) out += separator;
    fmt::format_to(std::back_inserter(out), "{}", indices[d]);
  }
  return out;
}

ChunkRepresentation ArrayMetadata::chunk_representation() const {
  return {chunk_shape, data_type, fill_value};
}

// One immutable empty object is built on the first call and shared by all later ones;
// initialisation of a local static is thread-safe.
const std::shared_ptr<const nlohmann::json>& ArrayMetadata::empty_attributes() {
  static const auto empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
  return empty;
}

// `owner`, when given, must keep `document` alive and unchanged, because the returned attributes
// then point into it. Without an owner they are copied.
Result<ArrayMetadata> parse_v3_array_metadata(const nlohmann::json& document,
                                              std::shared_ptr<const void> owner) {
  // This must precede the `value` calls below, which throw on anything but an object.
  if (!document.is_object()) return std::unexpected(invalid("the document is not a JSON object"));
  ArrayMetadata m;
  m.zarr_format = 3;
  if (!is_integer(document.value("zarr_format", nlohmann::json()), 3))
    return std::unexpected(invalid("\"zarr_format\" is not 3"));
  if (document.value("node_type", nlohmann::json()) != "array")
    return std::unexpected(invalid("\"node_type\" is not \"array\""));
  auto shape = shape_member(document, "shape", false);
  if (!shape) return std::unexpected(std::move(shape).error());
  m.shape = std::move(*shape);

  const auto grid = document.find("chunk_grid");
  if (grid == document.end() || !grid->is_object())
    return std::unexpected(invalid("\"chunk_grid\" is missing"));
  if (grid->value("name", nlohmann::json()) != "regular")
    return std::unexpected(
        unsupported(fmt::format("chunk grid {} is not supported; only \"regular\" grids are read",
                                grid->value("name", nlohmann::json()).dump())));
  // A missing configuration is replaced by an empty object, so it surfaces as a missing
  // "chunk_shape".
  auto chunks = shape_member(grid->value("configuration", nlohmann::json::object()), "chunk_shape", true);
  if (!chunks) return std::unexpected(chunks.error().with_context("chunk_grid"));
  if (chunks->size() != m.shape.size())
    return std::unexpected(
        invalid(fmt::format("chunk_shape has {} dimensions, shape {}", chunks->size(), m.shape.size())));
  m.chunk_shape = std::move(*chunks);

  auto type = data_type_from_v3(document.value("data_type", nlohmann::json()));
  if (!type) return std::unexpected(std::move(type).error());
  m.data_type = *type;
  auto fill = fill_member(document, m.data_type);
  if (!fill) return std::unexpected(std::move(fill).error());
  m.fill_value = std::move(*fill);

  auto encoding = v3_key_encoding(document);
  if (!encoding) return std::unexpected(std::move(encoding).error());
  m.chunk_key_encoding = *encoding;

  const auto codecs = document.find("codecs");
  // Only the outer form is checked; the entries are kept as written.
  if (codecs == document.end() || !codecs->is_array() || codecs->empty())
    return std::unexpected(invalid("\"codecs\" is missing or not a non-empty list"));
  m.codecs = *codecs;

  // An empty list is accepted like an absent member; null or any entry is refused.
  if (const auto st = document.find("storage_transformers"); st != document.end())
    if (!st->is_array() || !st->empty())
      return std::unexpected(unsupported("storage transformers are not supported"));

  // Null counts as absent here, and a null entry inside the list stands for a dimension without a
  // name.
  if (const auto names = document.find("dimension_names"); names != document.end() && !names->is_null()) {
    if (!names->is_array() || names->size() != m.shape.size())
      return std::unexpected(invalid("\"dimension_names\" is not a list with one entry per dimension"));
    std::vector<std::optional<std::string>> out;
    for (const auto& n : *names) {
      if (n.is_string())
        out.emplace_back(n.get<std::string>());
      else if (n.is_null())
        out.emplace_back();
      else
        return std::unexpected(
            invalid("\"dimension_names\" holds an entry that is neither a string nor null"));
    }
    m.dimension_names = std::move(out);
  }
  if (const auto attrs = document.find("attributes"); attrs != document.end()) {
    if (!attrs->is_object()) return std::unexpected(invalid("\"attributes\" is not an object"));
    // The aliasing constructor shares ownership with `owner` while pointing at the attributes
    // inside the document, which avoids copying a possibly large tree.
    m.attributes = owner ? std::shared_ptr<const nlohmann::json>(std::move(owner), &*attrs)
                         : std::make_shared<const nlohmann::json>(*attrs);
  }
  static constexpr std::string_view known[] = {"zarr_format",     "node_type",  "shape",
                                               "data_type",       "chunk_grid", "chunk_key_encoding",
                                               "fill_value",      "codecs",     "storage_transformers",
                                               "dimension_names", "attributes"};
  for (const auto& [key, value] : document.items()) {
    if (std::find(std::begin(known), std::end(known), key) != std::end(known)) continue;
    // An extra member is skipped only if it is an object that says `"must_understand": false`. A
    // plain string or number, or an object without that flag, makes the array unsupported, since
    // ignoring it could mean misreading the data.
    if (value.is_object() && value.contains("must_understand") && value["must_understand"] == false) continue;
    return std::unexpected(unsupported(fmt::format("member \"{}\" is not understood", key)));
  }
  return m;
}

// Works like the v3 parser, except that absent "order", "filters", "dimension_separator" and
// "compressor" have defaults: C order, none, "." and uncompressed.
Result<ArrayMetadata> parse_v2_array_metadata(const nlohmann::json& document) {
  if (!document.is_object()) return std::unexpected(invalid("the document is not a JSON object"));
  ArrayMetadata m;
  m.zarr_format = 2;
  const auto format = document.value("zarr_format", nlohmann::json());
  if (!is_integer(format, 2)) return std::unexpected(invalid("\"zarr_format\" is not 2"));
  auto shape = shape_member(document, "shape", false);
  if (!shape) return std::unexpected(std::move(shape).error());
  m.shape = std::move(*shape);
  auto chunks = shape_member(document, "chunks", true);
  if (!chunks) return std::unexpected(std::move(chunks).error());
  if (chunks->size() != m.shape.size())
    return std::unexpected(
        invalid(fmt::format("\"chunks\" has {} dimensions, \"shape\" {}", chunks->size(), m.shape.size())));
  m.chunk_shape = std::move(*chunks);

  // Yields the byte order along with the type; the order is used further down for the "bytes"
  // codec.
  auto type = data_type_from_v2(document.value("dtype", nlohmann::json()));
  if (!type) return std::unexpected(std::move(type).error());
  m.data_type = type->type;
  auto fill = fill_member(document, m.data_type);
  if (!fill) return std::unexpected(std::move(fill).error());
  m.fill_value = std::move(*fill);

  const auto order = document.value("order", nlohmann::json("C"));
  if (order != "C" && order != "F")
    return std::unexpected(invalid(fmt::format("\"order\" {} is not \"C\" or \"F\"", order.dump())));
  const auto filters = document.value("filters", nlohmann::json());
  // Absent, null and an empty list all mean no filters. Otherwise the message lists the ids, so
  // `[{"id": "delta"}, 5]` is reported as `"delta", 5`.
  if (!filters.is_null() && !(filters.is_array() && filters.empty())) {
    std::string ids;
    if (filters.is_array())
      for (const auto& f : filters)
        ids +=
            (ids.empty() ? "" : ", ") + (f.is_object() ? f.value("id", nlohmann::json()).dump() : f.dump());
    return std::unexpected(unsupported(
        fmt::format("Zarr v2 filters are not supported ({})", ids.empty() ? filters.dump() : ids)));
  }
  const auto separator = document.value("dimension_separator", nlohmann::json("."));
  if (separator != "." && separator != "/")
    return std::unexpected(
        invalid(fmt::format("\"dimension_separator\" {} is not \".\" or \"/\"", separator.dump())));
  m.chunk_key_encoding = {ChunkKeyEncoding::Kind::V2, separator == "/" ? '/' : '.'};

  // The v2 layout as a v3 chain: F order is a transpose that reverses the dimensions.
  m.codecs = nlohmann::json::array();
  // Three dimensions give the order [2, 1, 0]. With fewer than two dimensions both orders lay out
  // the elements alike, so no transpose is added.
  if (order == "F" && m.shape.size() > 1) {
    nlohmann::json reversed = nlohmann::json::array();
    for (std::size_t d = m.shape.size(); d-- > 0;) reversed.push_back(d);
    m.codecs.push_back({{"name", "transpose"}, {"configuration", {{"order", reversed}}}});
  }
  // The sequence of entries matters: the optional transpose works on the array, "bytes" serialises
  // it, and a compressor can only follow on the resulting bytes.
  m.codecs.push_back(
      {{"name", "bytes"}, {"configuration", {{"endian", type->endian == Endian::Big ? "big" : "little"}}}});
  const auto compressor = document.value("compressor", nlohmann::json());
  if (!compressor.is_null()) {
    if (!compressor.is_object() || !compressor.contains("id") || !compressor["id"].is_string())
      return std::unexpected(invalid("\"compressor\" is not null or an object with an \"id\""));
    const auto id = compressor["id"].get<std::string>();
    // What remains after removing the id becomes the configuration unchanged: `{"id": "zlib",
    // "level": 5}` turns into the name "numcodecs.zlib" with `{"level": 5}`.
    nlohmann::json configuration = compressor;
    configuration.erase("id");
    std::string name;
    if (id == "zlib")
      name = "numcodecs.zlib";
    else if (id == "gzip" || id == "zstd" || id == "blosc")
      name = id;
    else if (id == "lz4")
      name = "numcodecs.lz4";
    else
      return std::unexpected(unsupported(fmt::format("Zarr v2 compressor \"{}\" is not supported", id)));
    m.codecs.push_back({{"name", name}, {"configuration", configuration}});
  }
  return m;
}

}  // namespace ij::io::zarr
