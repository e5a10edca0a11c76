// Zarr v2 and v3 node metadata (Zarr storage specifications v2 and v3: `.zgroup`, `.zarray`, `.zattrs`,
// `zarr.json`) and the OME-NGFF collection layouts (OME-NGFF 0.4/0.5: "multiscales", "plate", "well",
// "image-label", "labels"; bioformats2raw layout 3 with its "OME" group and "series").
#include "ij-io/zarr/ngff/collection_scan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "ij-core/ascii.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/zarr/detail.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

IoError too_many_entries() {
  return zarr_error("Zarr collection scan exceeds 10,000 entries; choose a smaller image group");
}

std::string shown(const fs::path& p) { return ij::core::utf8_lossy(p.native()); }

// An error while looking, such as a missing parent folder, counts as "not there". Symlinks are
// followed here; read_metadata_json is what later refuses a linked metadata file.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The JSON integer `n`, written without fraction or exponent.
bool is_json_integer(const json& v, std::int64_t n) {
  // Unsigned values are compared as unsigned, because converting a huge one to int64 could wrap to
  // a negative number and match a negative n. A value written as 3.0 is stored as a float and
  // matches nothing.
  if (v.is_number_unsigned()) return n >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(n);
  return v.is_number_integer() && v.get<std::int64_t>() == n;
}

using zarr::detail::member;

// Component-wise: `inner` is `outer` or lies below it.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, not characters, so "/data/ab" is not taken to lie within
    // "/data/a".
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Leading zeros pass here: "007" counts as decimal. scan_bioformats2raw rejects such names
// afterwards by comparing them with the plain number.
bool is_decimal_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A folder named "x.zarr" (any case), the dot not starting the name.
bool has_zarr_suffix(const std::string& name) {
  if (name.size() < 6) return false;
  return ij::core::equals_ignoring_ascii_case(std::string_view(name).substr(name.size() - 5), ".zarr");
}

// The images of one well, one plate or one series list: each entry's "path" is followed without a name.
std::expected<void, IoError> follow_paths(ZarrScanContext& context, const fs::path& node, int depth,
                                          const json& list, const char* missing_path) {
  // Entries are followed in list order, which becomes the order of context.images. The first bad
  // entry ends the scan with an error, and images added before it stay in the context, so a caller
  // must drop the context on failure.
  for (const json& entry : list) {
    const json* path = member(entry, "path");
    if (!path || !path->is_string()) return std::unexpected(zarr_error(missing_path));
    if (auto r =
            resolve_zarr_reference(context, node, path->get_ref<const std::string&>(), depth, std::nullopt);
        !r)
      return r;
  }
  return {};
}

// Finds the images of a layout 3 group in one of two ways: from the "series" list in the OME
// group's attributes, or, without such a list, from child folders named 0, 1, 2 and so on. All
// paths are resolved against `node`, not against the OME folder.
std::expected<void, IoError> scan_bioformats2raw(ZarrScanContext& context, const fs::path& node, int depth,
                                                 const json& layout) {
  if (!is_json_integer(layout, 3))
    return std::unexpected(zarr_error("Unsupported bioformats2raw.layout; expected 3"));
  std::error_code ec;
  (void)fs::status(node / "OME", ec);  // only whether it can be looked at
  // A missing OME folder also sets ec, so that case goes on to the numbered folders below instead
  // of failing.
  if (!ec) {
    auto ome_dir = resolve_child_path(node, "OME");
    if (!ome_dir) return std::unexpected(std::move(ome_dir).error());
    auto ome = read_zarr_node_metadata(context, *ome_dir);
    if (!ome) return std::unexpected(std::move(ome).error());
    // "series" may sit inside an "ome" object or directly in the attributes. If an "ome" object
    // exists, only that object is searched.
    const json* inner = member(*ome->attributes, "ome");
    const json* series = member(inner ? *inner : *ome->attributes, "series");
    if (series) {
      if (!series->is_array())
        return std::unexpected(zarr_error("NGFF series metadata must be an array of paths"));
      // The types of all entries are checked before the first is followed, so a malformed list
      // fails before any image folder is read.
      for (const json& s : *series)
        if (!s.is_string()) return std::unexpected(zarr_error("NGFF series paths must be strings"));
      for (const json& s : *series)
        if (auto r =
                resolve_zarr_reference(context, node, s.get_ref<const std::string&>(), depth, std::nullopt);
            !r)
          return r;
      // A series list is final even when it is empty: the numbered folders are then not tried.
      return {};
    }
  }
  auto children = list_child_directories(context, node);
  if (!children) return std::unexpected(std::move(children).error());
  std::vector<std::string> numbered;
  for (const fs::path& child : *children)
    if (const std::string name = child.filename().string(); is_decimal_name(name)) numbered.push_back(name);
  // Relies on the natural sort order of list_child_directories, where "10" follows "9"; in plain
  // text order "10" would come before "2" and a valid set would fail. Folders 0, 1, 3 fail at k =
  // 2, and "00" fails at k = 0. Children with other names were left out and do not matter.
  for (std::size_t k = 0; k < numbered.size(); ++k)
    if (numbered[k] != std::to_string(k))
      return std::unexpected(zarr_error("bioformats2raw image groups must be numbered consecutively from 0"));
  for (const std::string& name : numbered)
    if (auto r = resolve_zarr_reference(context, node, name, depth, std::nullopt); !r) return r;
  return {};
}

// Follows each entry of a "channels" list and hands its name down, so that the images found carry
// the channel's name rather than one from their own metadata.
std::expected<void, IoError> scan_channel_groups(ZarrScanContext& context, const fs::path& node, int depth,
                                                 const json& channels) {
  if (!channels.is_array()) return std::unexpected(zarr_error("Ombrix channels metadata must be an array"));
  // The limit applies to the whole list, label entries included, because it is checked before they
  // are skipped.
  if (channels.size() > max_zarr_channel_groups)
    return std::unexpected(zarr_error("Zarr store has more than 256 image channel groups"));
  for (const json& entry : channels) {
    const json* name_value = member(entry, "name");
    const std::string name = name_value && name_value->is_string() ? name_value->get<std::string>() : "image";
    const json* kind = member(entry, "kind");
    // Label entries are skipped before their path is examined, so one without a path is not an
    // error.
    if ((kind && kind->is_string() && kind->get_ref<const std::string&>() == "label") || name == "labels")
      continue;
    const json* path = member(entry, "path");
    if (!path || !path->is_string()) return std::unexpected(zarr_error("Ombrix channel is missing a path"));
    if (auto r = resolve_zarr_reference(context, node, path->get_ref<const std::string&>(), depth, name); !r)
      return r;
  }
  return {};
}

// Appends one image to the context, with its label, name and the stamps of the metadata it depends
// on. The stamps are collected at this moment, so the metadata of the node and of the groups
// leading to it must have been read before the call.
std::expected<void, IoError> add_image(ZarrScanContext& context, const fs::path& node, const json& ngff,
                                       std::shared_ptr<const json> attributes,
                                       const std::optional<std::string>& given_name,
                                       std::shared_ptr<const MetadataDocument> array_document = nullptr) {
  if (context.images.size() >= max_zarr_images)
    return std::unexpected(
        zarr_error("Zarr collection contains more than 256 images; open a smaller image group"));
  FoundImage image;
  image.path = node;
  // An image that is the store root itself keeps an empty label. Any other gets the store's folder
  // name followed by the given name or its path below the root.
  if (node != context.root) {
    const std::string relative = given_name ? *given_name : shown(node.lexically_relative(context.root));
    // A root with a trailing separator has an empty filename(), and its parent_path() is the same
    // folder without the separator, so the name is taken from there.
    image.label = fmt::format("{} \u2014 {}",
                              shown(context.root.filename().empty() ? context.root.parent_path().filename()
                                                                    : context.root.filename()),
                              relative);
  }
  // The first source that exists wins: the name handed down by the caller, then the name of the
  // first multiscale, then a "name" directly in the NGFF object. With none of them the name stays
  // unset and open_zarr_collection shows the relative path instead.
  if (given_name) {
    image.name = given_name;
  } else if (const json* ms = member(ngff, "multiscales"); ms && ms->is_array() && !ms->empty() &&
                                                           member(ms->front(), "name") &&
                                                           ms->front()["name"].is_string()) {
    image.name = ms->front()["name"].get<std::string>();
  } else if (const json* n = member(ngff, "name"); n && n->is_string()) {
    image.name = n->get<std::string>();
  }
  // The stamps of the metadata files in the image's folder and in each folder above it, in the order of
  // their paths.
  std::vector<const std::pair<const fs::path, MetadataStamp>*> mine;
  // The folder is normalised because record_metadata_stamp normalises its keys; a different
  // spelling would miss them. The lookup comes before the end test, so the last folder (the
  // filesystem root, or the empty path for a relative node) is searched too.
  for (fs::path folder = node.lexically_normal();; folder = folder.parent_path()) {
    if (const auto it = context.stamp_files_by_folder.find(folder); it != context.stamp_files_by_folder.end())
      for (const fs::path& file : it->second) mine.push_back(&*context.stamps.find(file));
    if (folder.empty() || folder == folder.parent_path()) break;
  }
  std::sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : mine) image.metadata_stamps.push_back(entry->second);
  image.attributes = std::move(attributes);
  image.array_document = std::move(array_document);
  context.images.push_back(std::move(image));
  return {};
}

}  // namespace

// Searches breadth first. `entries_left` belongs to the caller, who uses its final value to tell
// an exhausted search from other failures. On an error, `stores` keeps what was found so far.
std::expected<void, IoError> find_zarr_stores(const fs::path& folder, int depth, std::uint64_t& entries_left,
                                              std::vector<fs::path>& stores) {
  // A folder that is a store is added; "labels" folders are passed over; others are searched.
  const auto found = [&](const fs::path& dir) -> std::expected<bool, IoError> {
    // The result true means "do not descend": either the folder was added as a store or it is a
    // "labels" folder. The name suffix is enough to count as a store, even without recognised
    // metadata, so a damaged store is reported later rather than searched through.
    const std::string name = dir.filename().string();
    if (name == "labels") return true;
    if (!is_zarr_store_dir(dir) && !has_zarr_suffix(name)) return false;
    if (stores.size() >= max_zarr_stores)
      return std::unexpected(
          zarr_error("Folder contains more than 256 Zarr stores; choose a smaller folder"));
    stores.push_back(dir);
    return true;
  };
  auto top = found(folder);
  if (!top) return std::unexpected(std::move(top).error());
  if (*top) return {};
  // Level by level, each folder's stores noted as its entries are read: the stores near the top are found
  // before the bound is spent further down, so a search that ran out with none found saw no Zarr data.
  std::vector<std::pair<fs::path, int>> level{{folder, depth}};
  while (!level.empty()) {
    std::vector<std::pair<fs::path, int>> next;
    for (const auto& [dir, left] : level) {
      // With a depth of 3, the chosen folder is read with 3 left, its children with 2 and theirs
      // with 1. Folders three levels down are thus still tested as stores, but their contents are
      // not listed.
      if (left <= 0) continue;
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) return std::unexpected(IoError::from_error_code(ec));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(IoError::from_error_code(ec));
        // Tested only when there is a further entry, so a search that uses up the budget exactly
        // still succeeds. Plain files count as well as folders.
        if (entries_left == 0)
          return std::unexpected(
              zarr_error("Folder scan exceeds 10,000 entries; choose a folder closer to the Zarr dataset"));
        --entries_left;
        // The status of the entry itself is used, so symlinks to folders are not followed and
        // cannot lead the search in circles.
        const bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
        if (ec) return std::unexpected(IoError::from_error_code(ec));
        if (!is_dir) continue;
        auto store = found(it->path());
        if (!store) return std::unexpected(std::move(store).error());
        if (!*store) next.emplace_back(it->path(), left - 1);
      }
      // A failed increment turns the iterator into the end iterator, which ends the loop without
      // reaching the check inside it. Without this test a half-read folder would pass as complete.
      if (ec) return std::unexpected(IoError::from_error_code(ec));
    }
    level = std::move(next);
  }
  return {};
}

void record_metadata_stamp(ZarrScanContext& context, const fs::path& file, MetadataStamp stamp) {
  // insert_or_assign reports true only for a new key. A file read again gets its newer stamp but
  // is listed just once under its folder, so add_image does not collect it twice.
  if (context.stamps.insert_or_assign(file, std::move(stamp)).second)
    context.stamp_files_by_folder[file.parent_path().lexically_normal()].push_back(file);
}

// Reads one metadata file against the context's byte budget and records its stamp under the path
// as given. Callers fetch the stamp back with stamps.at() and must therefore use the same path.
std::expected<nlohmann::json, IoError> read_metadata_json(ZarrScanContext& context, const fs::path& file) {
  struct stat st {};
  // lstat describes the link itself, where stat would describe its target and hide the symlink
  // from the next check.
  if (::lstat(file.c_str(), &st) != 0)
    return std::unexpected(zarr_error(fmt::format("{}: {}", file.string(), IoError::os(errno).text())));
  if (S_ISLNK(st.st_mode))
    return std::unexpected(zarr_error(fmt::format("Zarr metadata must not be a symlink: {}", file.string())));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is checked and charged before the file is read, so an oversized document is refused
  // without being loaded. The charge stands even if reading then fails.
  if (size > context.metadata_bytes_left)
    return std::unexpected(zarr_error("Zarr collection metadata exceeds 64 MiB"));
  context.metadata_bytes_left -= size;
  auto document = read_metadata_document(file);
  if (!document)
    return std::unexpected(zarr_error(fmt::format("{}: {}", file.string(), document.error().text())));
  record_metadata_stamp(context, file, std::move(document->stamp));
  return std::move(document->value);
}

// Reads what a folder says about itself. A zarr.json takes precedence and the v2 files are then
// ignored. A folder with none of these files is no error: its kind keeps its initial value and its
// attributes are empty. On success `attributes` is never null and always an object, which callers
// rely on when they dereference it.
std::expected<ZarrNodeMetadata, IoError> read_zarr_node_metadata(ZarrScanContext& context,
                                                                 const fs::path& dir) {
  const auto failure = [&](std::string_view what) {
    return zarr_error(fmt::format("{}: {}", dir.string(), what));
  };
  ZarrNodeMetadata out;
  // The attributes stay part of the document they were parsed in; nothing of either is copied.
  std::shared_ptr<const json> attributes;
  if (regular_file_at(dir / "zarr.json")) {
    auto doc = read_metadata_json(context, dir / "zarr.json");
    if (!doc) return std::unexpected(std::move(doc).error());
    const json* type = member(*doc, "node_type");
    if (type && *type == "array")
      out.kind = ZarrNodeKind::Array;
    else if (type && *type == "group")
      out.kind = ZarrNodeKind::Group;
    else
      return std::unexpected(failure("Zarr v3 node_type must be array or group"));
    const json* format = member(*doc, "zarr_format");
    if (!format || !is_json_integer(*format, 3))
      return std::unexpected(failure("zarr.json must use Zarr format 3"));
    auto document = std::make_shared<const MetadataDocument>(
        MetadataDocument{std::move(*doc), context.stamps.at(dir / "zarr.json")});
    if (const json* a = member(document->value, "attributes"))
      attributes = std::shared_ptr<const json>(document, a);
    // The move must come after the attributes are taken, since `document` is null afterwards. For
    // a group, the document is kept alive by the attributes alone.
    if (out.kind == ZarrNodeKind::Array) out.array_document = std::move(document);
  } else {
    // The absence is recorded as well, because a zarr.json that appeared later would take
    // precedence over the v2 files read here.
    record_metadata_stamp(context, dir / "zarr.json", MetadataStamp{false, 0, 0, dir / "zarr.json"});
    // .zarray is tried first and the loop stops at the first file found, so a folder holding both
    // is an array.
    for (const auto& [file, kind] :
         {std::pair{".zarray", ZarrNodeKind::Array}, std::pair{".zgroup", ZarrNodeKind::Group}}) {
      if (!regular_file_at(dir / file)) continue;
      auto doc = read_metadata_json(context, dir / file);
      if (!doc) return std::unexpected(std::move(doc).error());
      const json* format = member(*doc, "zarr_format");
      if (!format || !is_json_integer(*format, 2))
        return std::unexpected(failure(fmt::format("{} must use Zarr format 2", file)));
      out.kind = kind;
      if (kind == ZarrNodeKind::Array)
        out.array_document = std::make_shared<const MetadataDocument>(
            MetadataDocument{std::move(*doc), context.stamps.at(dir / file)});
      break;
    }
    // Read even when neither .zarray nor .zgroup exists. An unmarked folder can therefore have
    // attributes, a case scan_zarr_collection checks for multiscale images.
    if (regular_file_at(dir / ".zattrs")) {
      auto doc = read_metadata_json(context, dir / ".zattrs");
      if (!doc) return std::unexpected(std::move(doc).error());
      attributes = std::make_shared<const json>(std::move(*doc));
    } else {
      record_metadata_stamp(context, dir / ".zattrs", MetadataStamp{false, 0, 0, dir / ".zattrs"});
    }
  }
  if (!attributes || attributes->is_null()) attributes = zarr::ArrayMetadata::empty_attributes();
  if (!attributes->is_object()) return std::unexpected(failure("Zarr attributes must be an object"));
  if (const json* ome = member(*attributes, "ome"); ome && !ome->is_object())
    return std::unexpected(failure("NGFF ome metadata must be an object"));
  out.attributes = std::move(attributes);
  return out;
}

std::expected<std::vector<fs::path>, IoError> list_child_directories(ZarrScanContext& context,
                                                                     const fs::path& dir) {
  std::vector<fs::path> children;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    if (context.entries_left == 0) return std::unexpected(too_many_entries());
    // Each entry costs budget, including files and "labels" folders that are not returned. The
    // budget is the one resolve_zarr_reference draws on, so listing and following references share
    // one limit.
    --context.entries_left;
    const bool is_dir = it->symlink_status(ec).type() == fs::file_type::directory;
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    const fs::path name = it->path().filename();
    if (is_dir && name != "labels") children.push_back(dir / name);
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Directory iteration has no defined order; sorting makes the image order repeatable and lets
  // numbered groups be checked against their index.
  sort_natural(children);
  return children;
}

// Follows a path written in metadata. It must go downwards only, name an existing folder and lead
// to at least one new image, with label groups as the exception. A reference costs one entry of
// the budget, which bounds long lists.
std::expected<void, IoError> resolve_zarr_reference(ZarrScanContext& context, const fs::path& node,
                                                    std::string_view reference, int depth,
                                                    const std::optional<std::string>& name) {
  if (context.entries_left == 0) return std::unexpected(too_many_entries());
  --context.entries_left;
  const auto not_relative = [] { return zarr_error("Zarr dataset paths must be relative child paths"); };
  if (reference.empty() || reference.front() == '/') return std::unexpected(not_relative());
  int parts = 0;
  bool names_labels = false;
  // Splits at slashes and ignores empty parts: "A//1/" yields "A" and "1", so parts is 2. At the
  // last part `slash` is the size, `start` becomes size + 1 and the loop ends.
  for (std::size_t start = 0; start <= reference.size();) {
    const std::size_t slash = std::min(reference.find('/', start), reference.size());
    const std::string_view part = reference.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::unexpected(not_relative());
    names_labels = names_labels || part == "labels";
    ++parts;
  }
  if (parts == 0) return std::unexpected(not_relative());
  // A path through a "labels" folder is passed over silently, even if that folder does not exist.
  if (names_labels) return {};
  auto joined = resolve_child_path(node, reference);
  if (!joined) return std::unexpected(std::move(joined).error());
  if (!directory_at(*joined))
    return std::unexpected(
        zarr_error(fmt::format("{}: referenced Zarr image must be a directory", joined->string())));
  const std::size_t before = context.images.size();
  // The depth grows by the number of components, not by one per reference: a plate at depth 0 that
  // names "A/1" scans the well at depth 2, and the well's "0" at depth 3.
  if (auto r = scan_zarr_collection(context, *joined, depth + parts, name); !r) return r;
  // Finding nothing is an error unless the target itself was recognised as a label group, which
  // scan_zarr_collection records under this same path.
  if (context.images.size() == before && !context.labels.contains(*joined))
    return std::unexpected(
        zarr_error(fmt::format("{}: referenced Zarr group contains no images", joined->string())));
  return {};
}

// Classifies one node and either adds it as an image, skips it as labels, or descends. The order
// of the tests decides when several kinds of metadata are present: labels, array, multiscales,
// channels, plate, well, bioformats2raw layout, and last a plain group whose children are all
// scanned.
std::expected<void, IoError> scan_zarr_collection(ZarrScanContext& context, const fs::path& node, int depth,
                                                  const std::optional<std::string>& name) {
  if (depth > max_zarr_nesting_depth)
    return std::unexpected(
        zarr_error("Zarr collection nesting exceeds 16 directory levels; open a nearer image group"));
  if (node.filename() == "labels") return {};
  std::error_code ec;
  auto canonical = fs::canonical(node, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Canonical paths make two spellings of one folder, or a symlink back to a parent, count as the
  // same node. A second visit is an error, not a skip, so no image is listed twice and no cycle
  // can run on.
  if (!context.visited.insert(std::move(canonical)).second)
    return std::unexpected(zarr_error(fmt::format("{}: duplicate Zarr collection path", node.string())));

  auto metadata = read_zarr_node_metadata(context, node);
  if (!metadata) return std::unexpected(std::move(metadata).error());
  const json& attributes = *metadata->attributes;
  const json* ome = member(attributes, "ome");
  // NGFF keys are read from the "ome" object when there is one, otherwise from the attributes
  // themselves. "channels" further down is looked up in the attributes in either case.
  const json& ngff = ome ? *ome : attributes;

  const bool multiscale = member(ngff, "multiscales") != nullptr;
  // A "labels" key beside "multiscales" belongs to an ordinary image, so it excludes the node only
  // when it stands alone. "image-label" excludes it in any case, multiscale or not.
  if (member(ngff, "image-label") || (member(ngff, "labels") && !multiscale)) {
    context.labels.insert(node);
    return {};
  }
  // The attributes pointer is copied, not moved, because `ngff` refers into the object it owns and
  // add_image still reads from it.
  if (metadata->kind == ZarrNodeKind::Array)
    return add_image(context, node, ngff, metadata->attributes, name, std::move(metadata->array_document));
  if (multiscale) {
    if (metadata->kind == ZarrNodeKind::Unmarked)
      return std::unexpected(
          zarr_error(fmt::format("{}: NGFF image group has no Zarr group metadata", node.string())));
    return add_image(context, node, ngff, metadata->attributes, name);
  }
  if (const json* channels = member(attributes, "channels"))
    return scan_channel_groups(context, node, depth, *channels);
  if (const json* plate = member(ngff, "plate")) {
    const json* wells = member(*plate, "wells");
    if (!wells || !wells->is_array())
      return std::unexpected(zarr_error("NGFF plate metadata must list wells"));
    return follow_paths(context, node, depth, *wells, "NGFF well is missing its path");
  }
  if (const json* well = member(ngff, "well")) {
    const json* images = member(*well, "images");
    if (!images || !images->is_array())
      return std::unexpected(zarr_error("NGFF well metadata must list images"));
    return follow_paths(context, node, depth, *images, "NGFF field of view is missing its path");
  }
  if (const json* layout = member(ngff, "bioformats2raw.layout"))
    return scan_bioformats2raw(context, node, depth, *layout);

  auto children = list_child_directories(context, node);
  if (!children) return std::unexpected(std::move(children).error());
  for (const fs::path& child : *children) {
    std::optional<std::string> child_name;
    // A name handed down grows with each level: "dapi" and child "0" give "dapi/0". Without one it
    // stays unset, so that add_image can use the image's own metadata.
    if (name) child_name = fmt::format("{}/{}", *name, shown(child.filename()));
    if (auto r = scan_zarr_collection(context, child, depth + 1, child_name); !r) return r;
  }
  return {};
}

namespace {

// The relative path of an image below the naming root, as shown; the image's own folder name when it is
// the root itself.
std::expected<std::string, IoError> relative_image_path(const fs::path& image, const fs::path& naming_root) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(image, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Both paths are canonical, so the comparison works on real locations. An image reached through
  // a symlink that leads out of the naming root falls through to its full path.
  if (lies_within(canonical, naming_root)) {
    const fs::path rest = canonical.lexically_relative(naming_root);
    if (!rest.empty() && rest != ".") return shown(rest);
    return shown(canonical.filename());
  }
  return shown(canonical);
}

}  // namespace

std::expected<std::optional<ZarrCollection>, IoError> open_zarr_collection(const fs::path& chosen) {
  // "store.zarr/" names the folder store.zarr.
  fs::path path = chosen;
  // The last condition stops at the filesystem root, whose filename is empty and whose parent is
  // itself.
  while (path.filename().empty() && path.has_parent_path() && path.parent_path() != path)
    path = path.parent_path();

  std::vector<fs::path> stores;
  fs::path chosen_folder = path;
  // For a chosen metadata file its folder is the only store; nothing is searched.
  if (auto folder = zarr_metadata_file_name(path)) {
    chosen_folder = *folder;
    stores.push_back(*folder);
  } else {
    if (!directory_at(path)) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(path, ec) || ec)
      return std::unexpected(zarr_error("Choose a folder or a .zarr directory"));
    std::uint64_t entries_left = max_zarr_search_entries;
    if (auto r = find_zarr_stores(path, max_zarr_store_search_depth, entries_left, stores); !r) {
      // The bound limits the search for stores only: a large folder in which none was found goes on to
      // the other roads (image sequences, DICOM series), which have budgets of their own.
      if (entries_left == 0 && stores.empty()) return std::nullopt;
      return std::unexpected(std::move(r).error());
    }
    sort_natural(stores);
    if (stores.empty()) return std::nullopt;
  }
  std::error_code ec;
  const fs::path naming_root = fs::canonical(chosen_folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));

  ZarrCollection collection;
  for (const fs::path& store : stores) {
    // Each store gets a fresh context, so the entry and metadata budgets and the visited set start
    // anew. Only the image count is limited across stores, by the sum checked below.
    ZarrScanContext context;
    context.root = store;
    if (auto r = scan_zarr_collection(context, store, 0, std::nullopt); !r)
      return std::unexpected(std::move(r).error());
    // One store without images fails the whole scan, even if others have some, so the result is
    // never partial.
    if (context.images.empty())
      return std::unexpected(
          zarr_error(fmt::format("{} contains no Zarr images (label images are excluded)", store.string())));
    if (collection.images.size() + context.images.size() > max_zarr_images)
      return std::unexpected(
          zarr_error("Folder contains more than 256 Zarr images; choose a smaller folder"));
    for (const FoundImage& found : context.images) {
      auto image = describe_zarr_image(found);
      if (!image)
        return std::unexpected(zarr_error(fmt::format("{}: {}", found.path.string(), image.error().text())));
      collection.images.push_back(std::move(*image));
    }
  }

  // Naming: an image label only where there is more than one image, made unique by the relative path.
  std::vector<std::string> relative, display;
  for (const ZarrImageRef& image : collection.images) {
    auto r = relative_image_path(image.path, naming_root);
    if (!r) return std::unexpected(std::move(r).error());
    // `display` and `relative` run parallel to collection.images; the labels below are built by
    // index.
    display.push_back(image.name ? *image.name : *r);
    relative.push_back(std::move(*r));
  }
  for (std::size_t i = 0; i < collection.images.size(); ++i) {
    std::string image_label;
    if (collection.images.size() > 1) {
      // Two images both named "cells" in a.zarr and b.zarr become "cells (a.zarr)" and "cells
      // (b.zarr)", while a name that occurs once stays bare.
      const bool unique = std::count(display.begin(), display.end(), display[i]) == 1;
      image_label = unique ? display[i] : fmt::format("{} ({})", display[i], relative[i]);
    }
    const ZarrImageRef& image = collection.images[i];
    // Rows are matched to channels by position, so they must follow the order of images: with 3
    // and 2 channels, rows 0 to 2 belong to the first image and rows 3 and 4 to the second.
    for (std::uint64_t c = 0; c < image.levels.front().channels; ++c)
      collection.channel_rows.push_back({image_label, zarr_channel_label(image, c)});
  }
  return collection;
}

}  // namespace ij::io
