/*
 * Reads the metadata files of a Zarr array, opens the array and works out how its dimensions form
 * an image. Files are read under a size and nesting limit and stamped with their length and hash,
 * so a result lists the files it rests on. read_zarr_metadata ties this together: it resolves the
 * directory, picks and parses the document, opens the array, then derives sample type, axes,
 * colour, limits and scales, each step using values that earlier ones have checked. The sole
 * shared state is a counter of parsed documents.
 */
#include "ij-io/zarr/array_metadata.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "ij-core/ascii.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/zarr/chunk_grid.hpp"
#include "ij-io/zarr/codecs/vkt.hpp"
#include "ij-io/zarr/detail.hpp"
#include "ij-io/zarr/metadata.hpp"
#include "ij-io/zarr/siphash.hpp"

namespace ij::io {
namespace {

std::string os_text(int error_number) { return IoError::os(error_number).text(); }

// The deepest nesting of arrays and objects in JSON text, ignoring brackets inside strings.
std::uint64_t json_depth(std::span<const std::uint8_t> bytes) {
  // A single pass that does not match bracket kinds, since the parser reports bad syntax later.
  // The text [{"a":"["}] gives 2, because the last opening bracket is inside a string.
  std::uint64_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const std::uint8_t b : bytes) {
    if (in_string) {
      // The character after a backslash is consumed here, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (b == '\\')
        escaped = true;
      else if (b == '"')
        in_string = false;
    } else if (b == '"') {
      in_string = true;
    } else if (b == '[' || b == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((b == ']' || b == '}') && depth > 0) {
      // A surplus closing bracket leaves the depth at 0, where the unsigned count would otherwise
      // wrap.
      --depth;
    }
  }
  return deepest;
}

struct TypeRow {
  std::string_view name;
  VolumeSampleType type;
};
constexpr TypeRow sample_types[] = {{"uint8", VolumeSampleType::U8},
                                    {"int8", VolumeSampleType::I8},
                                    {"uint16", VolumeSampleType::U16},
                                    {"int16", VolumeSampleType::I16},
                                    {"float32", VolumeSampleType::F32}};

// Step 18 of read_zarr_metadata keeps the JSON document for arrays that name one of these.
constexpr std::string_view own_codecs[] = {"vkt_zarr.jpeg", "vkt_zarr.jls16", "vkt_zarr.shift12jls"};

// Any file system error counts as "no such file". A link to a regular file counts as regular, so a
// linked zarr.json is chosen and then refused by read_metadata_bytes rather than passed over for
// .zarray.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

MetadataStamp metadata_stamp(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // The leading true marks a file that was read; read_zarr_metadata records absent files with
  // false and zeros.
  return {true, bytes.size(), zarr::metadata_hash(bytes), path};
}

bool metadata_names_codec(const nlohmann::json& document, std::string_view codec) {
  // Only codec lists name codecs: the document's "codecs" and, inside any entry's configuration, the
  // "codecs" and "index_codecs" of a sharding entry. Attributes and other members hold user data, which may
  // look like a codec entry without being one. An explicit stack, so deep nesting cannot exhaust the call
  // stack.
  std::vector<const nlohmann::json*> lists;
  // A document that is itself an array is taken as the codec list.
  if (document.is_array()) {
    lists.push_back(&document);
  } else if (const auto* codecs = zarr::detail::member(document, "codecs")) {
    lists.push_back(codecs);
  }
  while (!lists.empty()) {
    // The pointers refer into the document, which is not modified here, so they stay valid while
    // the stack grows and shrinks.
    const nlohmann::json* list = lists.back();
    lists.pop_back();
    if (!list->is_array()) continue;
    for (const auto& entry : *list) {
      // A codec may be written as a bare string or as an object with a "name"; both forms match.
      if (entry.is_string() && entry.get_ref<const std::string&>() == codec) return true;
      if (!entry.is_object()) continue;
      if (const auto name = entry.find("name");
          name != entry.end() && name->is_string() && name->get_ref<const std::string&>() == codec)
        return true;
      const auto* configuration = zarr::detail::member(entry, "configuration");
      if (!configuration) continue;
      // Nested lists wait for a later round. For a sharding entry whose "codecs" hold
      // vkt_zarr.jpeg, the first round pushes the inner list and the second finds the name.
      for (const char* nested : {"codecs", "index_codecs"})
        if (const auto* inner = zarr::detail::member(*configuration, nested)) lists.push_back(inner);
    }
  }
  return false;
}

// An axis that is not named has size 1, so a missing z, c or t reads as one slice, channel or
// frame. If the lists differ in length, only the shared part is searched.
std::uint64_t axis_size(std::span<const std::string> axis_names, std::span<const std::uint64_t> shape,
                        std::string_view letter) {
  for (std::size_t i = 0; i < axis_names.size() && i < shape.size(); ++i)
    if (axis_names[i] == letter) return shape[i];
  return 1;
}

std::expected<std::filesystem::path, IoError> resolve_child_path(const std::filesystem::path& base,
                                                                 std::string_view child) {
  const auto not_relative = [] { return zarr_error("Zarr dataset paths must be relative child paths"); };
  if (child.empty() || child.front() == '/') return std::unexpected(not_relative());
  std::vector<std::string> components;
  bool first = true;
  std::size_t start = 0;
  // The bound includes the end, where substr still yields an empty piece. For "a/b" the pieces are
  // "a" and "b", after which start is 4 and the loop stops; for "a/" the last piece is empty and
  // skipped.
  while (start <= child.size()) {
    const std::size_t slash = std::min(child.find('/', start), child.size());
    const std::string_view c = child.substr(start, slash - start);
    start = slash + 1;
    if (c.empty()) continue;
    if (c == "..") return std::unexpected(not_relative());
    if (c == ".") {
      // A leading "." is refused but a later one is dropped: "./0" fails, while "a/./0" becomes
      // a/0.
      if (first) return std::unexpected(not_relative());
      continue;
    }
    first = false;
    components.emplace_back(c);
  }
  if (components.empty()) return std::unexpected(not_relative());

  std::filesystem::path joined = base;
  for (const auto& c : components) {
    joined /= c;
    // lstat looks at the link itself, and each prefix of the path is tested, so a link in the
    // middle is found as well as one at the end. The base is not tested, so it may be reached
    // through a link.
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0)
      return std::unexpected(zarr_error(fmt::format("{}: {}", joined.string(), os_text(errno))));
    if (S_ISLNK(st.st_mode))
      return std::unexpected(
          zarr_error(fmt::format("Zarr child paths must not contain symlinks: {}", joined.string())));
  }
  std::error_code ec;
  const auto canonical_child = std::filesystem::canonical(joined, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  const auto canonical_base = std::filesystem::canonical(base, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Compares whole components, not text: /d/ab does not lie under /d/a although the string starts
  // the same. Running out of child components first also counts as outside.
  auto b = canonical_base.begin();
  auto c = canonical_child.begin();
  for (; b != canonical_base.end(); ++b, ++c)
    if (c == canonical_child.end() || *b != *c)
      return std::unexpected(zarr_error("Zarr child path escapes its containing group"));
  // Returns the joined path, not the canonical one, so results keep the base as the caller wrote
  // it.
  return joined;
}

namespace {

// Only a count, read on its own; relaxed order is enough because no other data is published
// through it.
std::atomic<std::uint64_t> documents_parsed{0};

// The bytes of a metadata file by the reading rule: not a link, not blocking, at most 8 MiB. The buffer
// grows with what is read, so a small file costs a small buffer.
std::expected<std::vector<std::uint8_t>, IoError> read_metadata_bytes(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::os(errno));
  // Tested ahead of the open to give a clear message; O_NOFOLLOW below still refuses a link that
  // appears in between.
  if (S_ISLNK(st.st_mode))
    return std::unexpected(zarr_error(fmt::format("Zarr metadata must not be a symlink: {}", path.string())));
  // Without blocking, so that a FIFO named like a metadata file reads as empty instead of waiting.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  // One byte above the limit tells a file of exactly 8 MiB, which is accepted, from a longer one.
  constexpr std::size_t cap = max_zarr_metadata_bytes + 1;
  // The size now, plus one byte to see the end (or growth past the limit) in the same read.
  const std::size_t expected = st.st_size > 0
                                   ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                         static_cast<std::uint64_t>(st.st_size), max_zarr_metadata_bytes))
                                   : 0;
  // A 100-byte file gets 4096 bytes and a 10,000-byte file 10,001, so the read that finds the end
  // needs no growth. The size is only a hint, as the file may change while it is read.
  std::vector<std::uint8_t> bytes(std::min(cap, std::max<std::size_t>(expected + 1, 4096)));
  std::size_t done = 0;
  while (true) {
    // Grow before reading, since a read of length 0 would return 0 and look like the end of the
    // file. A full buffer at the cap already proves the file too long.
    if (done == bytes.size()) {
      if (bytes.size() == cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      // EAGAIN arises when a FIFO has a writer but no data yet; it is reported as an invalid
      // argument rather than as something to retry.
      return std::unexpected(IoError::os(e == EAGAIN ? EINVAL : e));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done > max_zarr_metadata_bytes) return std::unexpected(zarr_error("Zarr metadata exceeds 8 MiB"));
  bytes.resize(done);
  return bytes;
}

}  // namespace

// Counts parse attempts: a document with a syntax error is included, one refused for its size or
// nesting is not.
std::uint64_t zarr_metadata_documents_parsed() noexcept {
  return documents_parsed.load(std::memory_order_relaxed);
}

// Reads and hashes the file without parsing it, so invalid JSON still gets a stamp and the parse
// counter does not move.
std::expected<MetadataStamp, IoError> read_metadata_stamp(const std::filesystem::path& path) {
  auto bytes = read_metadata_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return metadata_stamp(path, *bytes);
}

std::expected<MetadataDocument, IoError> read_metadata_document(const std::filesystem::path& path) {
  auto read = read_metadata_bytes(path);
  if (!read) return std::unexpected(std::move(read).error());
  const std::vector<std::uint8_t>& bytes = *read;

  MetadataDocument doc;
  // Taken from the same bytes that are parsed below, so stamp and value cannot describe different
  // states of the file.
  doc.stamp = metadata_stamp(path, bytes);
  if (json_depth(bytes) > max_zarr_json_depth)
    return std::unexpected(
        zarr_error(fmt::format("{}: JSON nests deeper than {} levels", path.string(), max_zarr_json_depth)));
  // nlohmann's non-throwing parse gives no reason; the reason is what the user needs to mend the file.
  documents_parsed.fetch_add(1, std::memory_order_relaxed);
  try {
    doc.value = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(zarr_error(fmt::format("{}: {}", path.string(), e.what())));
  }
  return doc;
}

// Builds the full description of one array. Without a dataset the array lies at base itself; with
// one, its "path" is resolved below base. A document passed in saves a read if it belongs to the
// chosen file. The first failing step returns its error, so a caller never sees a partly filled
// result.
std::expected<ZarrArray, IoError> read_zarr_metadata(const std::filesystem::path& base,
                                                     const nlohmann::json* multiscale,
                                                     const nlohmann::json* dataset, std::uint64_t budget,
                                                     std::shared_ptr<const MetadataDocument> document) {
  ZarrArray out;
  out.budget = budget;
  // 1. The array directory.
  if (dataset) {
    // A missing "path" or a dataset that is no object becomes JSON null, which the string test
    // below refuses.
    const auto path = dataset->is_object() ? dataset->value("path", nlohmann::json()) : nlohmann::json();
    if (!path.is_string()) return std::unexpected(zarr_error("NGFF dataset is missing its path"));
    auto dir = resolve_child_path(base, path.get<std::string>());
    if (!dir) return std::unexpected(std::move(dir).error());
    out.dir = std::move(*dir);
    out.level_path = path.get<std::string>();
  } else {
    out.dir = base;
    out.level_path.assign(1, '.');  // assign, not "=": g++ 12 warns wrongly on the literal
  }

  // 2. The document: zarr.json when it is a regular file, else .zarray.
  const bool v3_file = regular_file(out.dir / "zarr.json");
  const auto document_path = out.dir / (v3_file ? "zarr.json" : ".zarray");
  // Reuse depends on the path alone; the stamp's hash is not compared with the file on disk here.
  // A document for another path is replaced by a fresh read.
  if (!document || document->stamp.path != document_path) {
    auto read = read_metadata_document(document_path);
    if (!read) return std::unexpected(std::move(read).error());
    document = std::make_shared<const MetadataDocument>(std::move(*read));
  }
  out.metadata_files.push_back(document->stamp);
  // A reference into the shared document, so document must not be reassigned from here on.
  const nlohmann::json& doc = document->value;

  // 3. The store.
  if (!ij::core::is_valid_utf8(out.dir.native()))
    return std::unexpected(zarr_error(fmt::format("base path {} is not valid", out.dir.string())));
  auto store = zarr::FileStore::open(out.dir);
  if (!store) return std::unexpected(IoError::io(store.error().text()));
  out.store = *store;

  // 4–5. The array metadata model of the format version.
  const bool v3 = doc.is_object() && doc.contains("zarr_format") && doc["zarr_format"].is_number_integer() &&
                  doc["zarr_format"].get<std::int64_t>() == 3;
  // The content picks the parser, not the file name: only an integer zarr_format of 3 goes to the
  // version 3 parser.
  auto metadata = v3 ? zarr::parse_v3_array_metadata(doc, document) : zarr::parse_v2_array_metadata(doc);
  if (!metadata)
    return std::unexpected(zarr_error(fmt::format("Invalid Zarr metadata: {}", metadata.error().text())));
  // In version 2 the user attributes lie in a separate .zattrs file, which is optional. Its
  // absence is stamped too, as it is part of what the result was built from.
  if (!v3) {
    const auto attrs_path = out.dir / ".zattrs";
    if (regular_file(attrs_path)) {
      auto attrs = read_metadata_document(attrs_path);
      if (!attrs) return std::unexpected(std::move(attrs).error());
      if (!attrs->value.is_object()) return std::unexpected(zarr_error("Zarr attributes must be an object"));
      metadata->attributes = std::make_shared<const nlohmann::json>(std::move(attrs->value));
      out.metadata_files.push_back(attrs->stamp);
    } else {
      out.metadata_files.push_back({false, 0, 0, attrs_path});
    }
    // Step 2 prefers zarr.json over .zarray, so if one appeared later a different document would
    // be chosen.
    out.metadata_files.push_back({false, 0, 0, out.dir / "zarr.json"});
  }

  // 6. The array.
  auto array = zarr::Array::open(std::move(*metadata), out.store, zarr::program_codec_registry());
  if (!array)
    return std::unexpected(
        zarr_error(fmt::format("Cannot open Zarr array {}: {}", out.dir.string(), array.error().text())));
  out.array = *array;
  // The local metadata was moved into the array, so everything below reads it from there. The
  // reference lives as long as out.array.
  const zarr::ArrayMetadata& m = out.array->metadata();

  // 7. The sample type.
  out.data_type_name = std::string(m.data_type.name());
  const TypeRow* row = nullptr;
  for (const auto& r : sample_types)
    if (r.name == out.data_type_name) row = &r;
  if (!row)
    return std::unexpected(
        zarr_error(fmt::format("Zarr type {} cannot be represented losslessly; supported types are uint8, "
                               "int8, uint16, int16 and float32",
                               out.data_type_name)));
  out.sample_type = row->type;

  // 8. The chunk layout.
  if (auto r = read_chunk_grid(doc, volume_sample_bytes(out.sample_type)); !r)
    return std::unexpected(std::move(r).error());

  // 9. The shape.
  out.shape = m.shape;
  // Five is also the number of distinct axis letters accepted below.
  if (out.shape.size() < 2 || out.shape.size() > 5)
    return std::unexpected(zarr_error("Zarr image arrays must have 2\u20135 dimensions"));
  // Refuses an extent of 0 and an overflowing product, so later steps can rely on nonzero extents.
  if (auto n = checked_element_count(out.shape); !n) return std::unexpected(std::move(n).error());

  // 10. Axis names, from the first source that has them.
  const std::size_t rank = out.shape.size();
  const nlohmann::json* ngff_axes = nullptr;
  std::vector<std::string> names;
  // Dereferences the optional, so call it only when dimension_names is present. An unnamed
  // dimension becomes an empty string, which the letter test later refuses.
  const auto dimension_names = [&] {
    std::vector<std::string> v;
    for (const auto& n : *m.dimension_names) v.push_back(ij::core::ascii_lower(n.value_or("")));
    return v;
  };
  // The first source present decides, even if its names turn out to be bad: two unnamed
  // dimension_names give an error, not the default y, x.
  if (multiscale && multiscale->is_object() && multiscale->contains("axes") &&
      (*multiscale)["axes"].is_array()) {
    // Set only when the names come from the multiscale axes; the agreement check and the scales
    // depend on this.
    ngff_axes = &(*multiscale)["axes"];
    // An entry without a usable name still adds an empty one, keeping names aligned with the
    // dimensions so the failure is about the name and not the count.
    for (const auto& a : *ngff_axes) {
      if (a.is_string())
        names.push_back(ij::core::ascii_lower(a.get<std::string>()));
      else if (a.is_object() && a.contains("name") && a["name"].is_string())
        names.push_back(ij::core::ascii_lower(a["name"].get<std::string>()));
      else
        names.emplace_back();
    }
  } else if (m.dimension_names) {
    names = dimension_names();
  } else if (const auto* dimensions = zarr::detail::member(*m.attributes, "_ARRAY_DIMENSIONS");
             dimensions && dimensions->is_array()) {
    for (const auto& a : *dimensions)
      names.push_back(a.is_string() ? ij::core::ascii_lower(a.get<std::string>()) : "");
  } else if (rank == 2) {
    names = {"y", "x"};
  } else if (rank == 3) {
    names = {"z", "y", "x"};
  } else if (rank == 4 && metadata_names_codec(doc, "vkt_zarr.jpeg") && out.shape[3] == 3) {
    // The one default for four dimensions: a shape such as 20 × 512 × 512 × 3 with the JPEG codec
    // has its colour samples last.
    names = {"z", "y", "x", "c"};
  } else {
    return std::unexpected(zarr_error("4D/5D Zarr arrays need named axes (x, y, z, c, t)"));
  }

  // 11–13. Count, letters, agreement with the array's own names.
  if (names.size() != rank) return std::unexpected(zarr_error("NGFF/Zarr axis count must match array rank"));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool letter =
        names[i] == "x" || names[i] == "y" || names[i] == "z" || names[i] == "c" || names[i] == "t";
    // Searches only the names before i; finding none returns the end of that range. For z, y, y
    // the third name is found at index 1 and refused.
    if (!letter || std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
                       names.begin() + static_cast<std::ptrdiff_t>(i))
      return std::unexpected(zarr_error("Zarr axis names must be unique x, y, z, c or t"));
  }
  // Both lists are in lower case, so case does not matter but order does.
  if (ngff_axes && m.dimension_names && dimension_names() != names)
    return std::unexpected(zarr_error("Zarr dimension_names must match NGFF axes"));
  out.axis_names = names;

  // 14. x and y.
  const auto x = std::find(names.begin(), names.end(), "x");
  if (x == names.end()) return std::unexpected(zarr_error("Zarr image is missing x axis"));
  const auto y = std::find(names.begin(), names.end(), "y");
  if (y == names.end()) return std::unexpected(zarr_error("Zarr image is missing y axis"));
  // The axes may come in any order, so their positions are kept: y, x gives y_axis 0 and x_axis 1.
  out.x_axis = static_cast<std::size_t>(x - names.begin());
  out.y_axis = static_cast<std::size_t>(y - names.begin());
  out.width = out.shape[out.x_axis];
  out.height = out.shape[out.y_axis];

  // 15. Colour.
  const bool marked = metadata_names_codec(doc, "vkt_zarr.jpeg") ||
                      (m.attributes->contains("quellvista_rgb") && (*m.attributes)["quellvista_rgb"] == true);
  // All three conditions must hold. A marked array with four channels or 16-bit samples is opened
  // as ordinary channels.
  out.rgb = marked && axis_size(names, out.shape, "c") == 3 && out.sample_type == VolumeSampleType::U8;
  // The three colour samples belong to one pixel, so an RGB array counts as a single channel.
  out.channels = out.rgb ? 1 : axis_size(names, out.shape, "c");
  out.depth = axis_size(names, out.shape, "z");
  out.frames = axis_size(names, out.shape, "t");

  // 16. Plane and channel limits.
  if (auto n = checked_element_count({out.width, out.height, std::uint64_t{out.rgb ? 3u : 4u}}); !n)
    return std::unexpected(std::move(n).error());
  // Keeps each coordinate within a signed 32-bit integer: 2,147,483,647 passes, 2,147,483,648 does
  // not.
  if (out.width >= (1ull << 31) || out.height >= (1ull << 31))
    return std::unexpected(zarr_error("Zarr XY dimensions exceed the viewer's coordinate limit"));
  if (auto n = checked_element_count({out.channels, out.depth, out.frames}); !n)
    return std::unexpected(std::move(n).error());
  if (out.channels > max_channels) return std::unexpected(zarr_error("Zarr image exceeds 256 channels"));

  // 17. Scales.
  auto scales =
      read_coordinate_transformations(multiscale, dataset, ngff_axes, out.axis_names, rank, out.rgb);
  if (!scales) return std::unexpected(std::move(scales).error());
  out.scales = std::move(*scales);

  // 18. The document for arrays that the program decodes itself.
  bool needs_copy = metadata_names_codec(doc, "sharding_indexed");
  for (const auto codec : own_codecs) needs_copy = needs_copy || metadata_names_codec(doc, codec);
  // Shares ownership of the whole document while pointing at its JSON value, so nothing is copied
  // and the value outlives this call. For other arrays codec_metadata is not set.
  if (needs_copy) out.codec_metadata = std::shared_ptr<const nlohmann::json>(document, &document->value);
  return out;
}

}  // namespace ij::io
