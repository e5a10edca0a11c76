/*
 * Opens a folder as one image document whose planes are read from their files on demand. A bounded
 * walk lists the candidate files, natural sorting fixes the plane order, and a parallel probe
 * reads the headers. The first readable header sets the layout that the other files must match;
 * the rest are counted as skipped. Accepted files are registered, checked to lie inside the folder
 * and wrapped as lazy planes. In channel mode the files are first grouped by name prefix, and each
 * usable group becomes one channel of a merged stack.
 */
#include "ij-io/open/sequence.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "ij-core/ascii.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/open/folder_volumes.hpp"
#include "ij-io/open/routes.hpp"
#include "ij-io/paths.hpp"

namespace ij::io {
namespace {

using ij::core::Hyperstack;
using ij::core::ImageDocument;
using ij::core::PlaneSlot;
using ij::core::SharedStack;
using ij::core::StackDims;

// For text shown to the user, not for opening a file: a lossy conversion can change a name that is
// not valid UTF-8.
std::string display(const std::filesystem::path& path) { return ij::core::utf8_lossy(path.string()); }

IoError no_supported_images(const std::filesystem::path& folder) {
  return IoError::message(
      fmt::format("no supported images found in {} (looked in subfolders too)", display(folder)));
}

// Used when nothing was accepted. Since the first successful probe is always accepted, every file
// counted here failed to probe.
IoError no_readable_images(std::uint64_t skipped, const std::filesystem::path& folder) {
  return IoError::message(
      fmt::format("could not read any of the {} image file(s) in {}", skipped, display(folder)));
}

IoError multiple_volumes() {
  return IoError::message(
      "This folder contains multiple medical volumes or DICOM series; open them as separate tabs");
}

IoError too_few_channel_groups(const std::filesystem::path& path) {
  return IoError::message(
      fmt::format("{} needs at least two matching channel groups (e.g. 470_*, 555_*)", display(path)));
}

// ---- Listing -------------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 22> listed_extensions = {
    "tif", "tiff", "jls",   "png", "jpg", "jpeg", "bmp", "mhd",    "mha",    "nii",    "hdr",
    "img", "dcm",  "dicom", "jp2", "j2k", "jpc",  "raw", "zarray", "zgroup", "zattrs", "zmetadata"};

// The name tests come first; the DICOM magic is looked for only in files whose name does not
// already qualify them.
bool is_listed(const std::filesystem::path& path) {
  if (is_nifti_path(path)) return true;
  const std::string ext = lowercase_extension(path);
  if (std::find(listed_extensions.begin(), listed_extensions.end(), ext) != listed_extensions.end())
    return true;
  return has_dicom_magic(path);
}

// ---- Probing -------------------------------------------------------------------------------------------

bool out_of_file_handles(const IoError& e) {
  // Such an error describes the state of the process or system and not the file. The openers
  // therefore stop on it; counting the file as skipped would silently drop good planes from the
  // stack.
  return e.kind() == IoError::Kind::Io && (e.os_error() == 23 || e.os_error() == 24);
}

// Every file's header, probed on the pool; the decisions that depend on order are taken afterwards.
std::vector<std::expected<ImageProbe, IoError>> probe_all(std::span<const std::filesystem::path> files) {
  // The slots start with a placeholder error that the loop overwrites. Each index is written by
  // one task alone, so no lock is needed, and probes[i] belongs to files[i] whatever order the
  // tasks finish in.
  std::vector<std::expected<ImageProbe, IoError>> probes(files.size(), std::unexpected(IoError::message({})));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 16), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) probes[i] = probe_image_2d(files[i]);
  });
  return probes;
}

bool resolved_inside(const std::filesystem::path& resolved, const std::filesystem::path& root) {
  // Compares whole path components, not characters. With root /a/b, the path /a/b/c is inside,
  // while /a/bc is not, because "bc" differs from "b". The root itself is not inside either, since
  // nothing of the resolved path is left over. Both paths must already be resolved, or a link or
  // ".." could hide where they lead.
  const auto [r, p] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  return r == root.end() && p != resolved.end();
}

IoError sequence_member_outside(const std::filesystem::path& path) {
  return IoError::message(fmt::format(
      "{} lies outside the opened folder; every image of a folder must lie inside it", display(path)));
}

// The registered files are the resolved paths whose fingerprints every read compares; each must still lie
// inside the opened folder, whatever changed in it since the listing.
std::expected<SharedStack, IoError> sequence_stack(const std::filesystem::path& folder,
                                                   std::span<const std::filesystem::path> files,
                                                   const ImageProbe& layout) {
  // The entries match the files by index, which the two loops below rely on.
  auto entries = register_source_files(files);
  if (!entries) return std::unexpected(std::move(entries).error());
  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // All members are checked before the first slot is built, because the second loop moves the
  // entries away. The error names the path as listed, not the resolved target.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!resolved_inside((*entries)[i]->path(), root))
      return std::unexpected(sequence_member_outside(files[i]));
  std::vector<PlaneSlot> slots;
  slots.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    slots.push_back(
        PlaneSlot::lazy(std::make_shared<const SequenceFilePlane>(files[i], std::move((*entries)[i]))));
  // One file gives one plane: ten files of 512 x 512 make dimensions 512, 512, 1, 10, 1. The
  // layout must be the probe that all these files matched, as the size and pixel type are not
  // compared again here.
  auto stack = Hyperstack::create(
      std::move(slots), StackDims{layout.width, layout.height, 1, files.size(), 1}, layout.pixel_type);
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  return std::move(*stack);
}

}  // namespace

// ---- SequenceFilePlane ---------------------------------------------------------------------------------

std::expected<std::shared_ptr<const SequenceFilePlane>, IoError> SequenceFilePlane::create(
    const std::filesystem::path& path) {
  auto entry = register_source_file(path);
  if (!entry) return std::unexpected(std::move(entry).error());
  return std::make_shared<const SequenceFilePlane>(path, std::move(*entry));
}

// Opens and decodes the file anew on each call and keeps no pixels in this object. Reading goes
// through the registered source, while the stored path is passed along to the decoder. Errors are
// reduced to their text because the plane interface carries a string.
std::expected<ij::core::SharedPlane, std::string> SequenceFilePlane::load() const {
  auto file = source_->open_for_read();
  if (!file) return std::unexpected(file.error().text());
  auto plane = decode_image_2d(*file, path_);
  if (!plane) return std::unexpected(plane.error().text());
  return std::make_shared<const ij::core::PlaneBuffer>(std::move(*plane));
}

std::string SequenceFilePlane::describe() const { return display(path_); }

// ---- Listing and order ---------------------------------------------------------------------------------

namespace {

IoError folder_listing_too_large(const std::filesystem::path& folder) {
  return IoError::message(
      fmt::format("{} holds more than {} entries (looked in subfolders too); open a "
                  "smaller folder",
                  display(folder), max_sequence_listing_entries));
}

IoError folder_too_many_planes(const std::filesystem::path& folder) {
  return IoError::message(
      fmt::format("{} holds more than one million images; open a smaller folder", display(folder)));
}

// One search of an opened folder: links are resolved against the opened folder's own resolved path, each
// folder is searched once (a link back to a folder already seen adds nothing), and the entries met in all
// its folders are counted against one bound.
struct FolderWalk {
  // While this is empty, inside() answers false for everything, so any link counts as leading out
  // of the folder.
  std::filesystem::path root;  ///< the opened folder, resolved; empty when it cannot be resolved
  std::set<std::pair<dev_t, ino_t>> visited;
  std::uint64_t entries = 0;

  // Device and inode identify a folder whatever path leads to it, so a folder reached directly and
  // again through a link is searched once. stat follows links, which this needs. A folder that
  // cannot be examined reports false and is not searched.
  bool first_visit(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    return visited.insert({st.st_dev, st.st_ino}).second;
  }
  bool inside(const std::filesystem::path& resolved) const {
    return !root.empty() && resolved_inside(resolved, root);
  }
};

// Appends the files of one folder, then those of its subfolders. The walk state is passed by
// reference through the recursion, so the entry count and the visited set cover the whole search
// and not a single folder.
std::expected<void, IoError> probe_folder_walk(const std::filesystem::path& folder, int depth,
                                               std::vector<std::filesystem::path>& list, FolderWalk& walk) {
  if (is_zarr_store_dir(folder)) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  std::vector<std::filesystem::path> subfolders;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing of this folder, not the open
    // Counts every entry met, including files that are not images, so a folder full of other data
    // also reaches the bound. Exactly the maximum is still accepted.
    if (++walk.entries > max_sequence_listing_entries)
      return std::unexpected(folder_listing_too_large(folder));
    const std::filesystem::path path = folder / it->path().filename();
    // The listing's own type answers for plain entries; only links (followed) and unknown types need a
    // stat, which keeps large folders to one system call per few entries.
    std::error_code status_error;
    std::filesystem::file_type type = it->symlink_status(status_error).type();
    const bool link = !status_error && type == std::filesystem::file_type::symlink;
    if (status_error || link || type == std::filesystem::file_type::unknown ||
        type == std::filesystem::file_type::none)
      type = std::filesystem::status(path, status_error).type();
    // A link whose target is missing yields neither a regular file nor a directory, so it is
    // dropped here or falls through both branches below.
    if (status_error) continue;
    // A link is followed only to a place inside the opened folder: a picture elsewhere is refused by
    // name, a folder elsewhere is not searched.
    const bool leads_out = link && [&] {
      // A target that cannot be resolved counts as outside, since its place cannot be shown to be
      // inside.
      std::error_code resolve_error;
      const std::filesystem::path target = std::filesystem::canonical(path, resolve_error);
      return resolve_error || !walk.inside(target);
    }();
    if (type == std::filesystem::file_type::regular) {
      // This test precedes the refusal, so a link to an outside file that would not be listed
      // anyway is ignored and does not fail the open.
      if (!is_listed(path)) continue;
      if (leads_out) return std::unexpected(sequence_member_outside(path));
      list.push_back(path);
    } else if (type == std::filesystem::file_type::directory) {
      if (!leads_out) subfolders.push_back(path);
    }
  }
  // Subfolders are entered after this folder's own listing has ended. At depth 0 they were
  // collected but are not searched.
  if (depth > 0)
    for (const std::filesystem::path& sub : subfolders) {
      if (!walk.first_visit(sub)) continue;
      // An Io error comes back only when the subfolder itself could not be opened, before it added
      // a file; deeper ones are already absorbed a level below. Passing over it therefore leaves
      // no half-listed folder behind.
      auto nested = probe_folder_walk(sub, depth - 1, list, walk);
      // A subfolder that cannot be listed is passed over; a refusal or the bound ends the search.
      if (!nested && nested.error().kind() != IoError::Kind::Io) return nested;
    }
  return {};
}

}  // namespace

std::expected<void, IoError> probe_folder(const std::filesystem::path& folder, int depth,
                                          std::vector<std::filesystem::path>& list) {
  FolderWalk walk;
  std::error_code ec;
  // The error is not returned from here: canonical leaves the root empty, and the walk reports a
  // folder that cannot be opened. The root has to be set before the walk, which tests links
  // against it.
  walk.root = std::filesystem::canonical(folder, ec);
  // Records the starting folder as seen, so that the walk cannot enter it a second time.
  walk.first_visit(folder);
  return probe_folder_walk(folder, depth, list, walk);
}

std::expected<std::vector<std::filesystem::path>, IoError> list_folder_sorted(
    const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  if (auto probed = probe_folder(folder, sequence_folder_search_depth, files); !probed)
    return std::unexpected(std::move(probed).error());
  // The plane limit is checked on the listing, before any file is probed.
  if (files.size() > max_planes) return std::unexpected(folder_too_many_planes(folder));
  // The walk delivers files in directory order, which is unspecified. This sort decides the plane
  // order of a sequence, which file sets the reference layout and the order of the prefix groups.
  sort_natural(files);
  return files;
}

// ---- Openers -------------------------------------------------------------------------------------------

std::expected<FolderDocument, IoError> open_image_folder(const std::filesystem::path& folder,
                                                         std::span<const std::filesystem::path> files) {
  prune_source_registry();
  if (files.empty()) return std::unexpected(no_supported_images(folder));
  // Probing finishes for all files before any is accepted, so the choice of layout follows the
  // sorted order and not the timing of the tasks.
  const auto probes = probe_all(files);
  std::optional<ImageProbe> layout;
  std::vector<std::filesystem::path> accepted;
  std::uint64_t skipped = 0;
  // The first readable file decides, not the most common layout. For an unreadable file, then
  // probes A, B, A, the layout is A, the two A files are accepted and skipped ends at 2. If B came
  // first, B would be the layout and both A files would be skipped.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& probe = probes[i];
    if (!probe) {
      if (out_of_file_handles(probe.error())) return std::unexpected(probe.error());
      ++skipped;
    } else if (!layout || *probe == *layout) {
      layout = *probe;
      accepted.push_back(files[i]);
    } else {
      ++skipped;
    }
  }
  // Past this check the layout is set, because it is assigned together with the first accepted
  // file.
  if (accepted.empty()) return std::unexpected(no_readable_images(skipped, folder));
  auto stack = sequence_stack(folder, accepted, *layout);
  if (!stack) return std::unexpected(std::move(stack).error());
  auto document = ImageDocument::from_stack(std::move(*stack), folder);
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  return FolderDocument{std::move(*document), skipped};
}

// Volumes take precedence: the image sequence is tried only when the folder holds none. The same
// listing serves both steps, so the folder is not walked again for the sequence. A DICOM series
// that failed to build fails this open, as FolderDocument has no place to report it.
std::expected<FolderDocument, IoError> open_folder_as_document(const std::filesystem::path& folder) {
  auto files = list_folder_sorted(folder);
  if (!files) return std::unexpected(std::move(files).error());
  auto found = open_folder_volumes(folder, *files);
  if (!found) return std::unexpected(std::move(found).error());
  auto volumes = folder_volumes_or_error(std::move(*found));
  if (!volumes) return std::unexpected(std::move(volumes).error());
  if (!*volumes) return open_image_folder(folder, *files);
  // One document is all this function can return, so two or more volumes are an error rather than
  // a silent choice of the first.
  if ((*volumes)->size() != 1) return std::unexpected(multiple_volumes());
  return FolderDocument{std::move((*volumes)->front()), 0};
}

std::expected<std::vector<PrefixGroup>, IoError> group_files_by_prefix(const std::filesystem::path& folder) {
  auto files = list_folder_sorted(folder);
  if (!files) return std::unexpected(std::move(files).error());
  return group_listed_files(std::move(*files));
}

// Groups appear in the order their keys are first met, and files keep their order within a group.
// The list 470_1.tif, 555_1.tif, 470_2.tif gives group 470 with two files, then group 555 with
// one.
std::vector<PrefixGroup> group_listed_files(std::vector<std::filesystem::path> files) {
  std::vector<PrefixGroup> groups;
  // Each key's group by its index, so that a folder where every file is a group of its own (p00000.png,
  // p00001.png, ...) costs one lookup per file rather than a search through every group so far.
  std::unordered_map<std::string, std::size_t> group_of_key;
  group_of_key.reserve(files.size());
  for (std::filesystem::path& file : files) {
    // stem() keeps a leading dot as part of the name, as the prefix rule wants.
    std::string key = ij::core::utf8_lossy(file.filename().stem().string());
    // Only the part before the first underscore counts: GFP_z_01.tif gives "gfp" after
    // lower-casing. A name without an underscore uses its whole stem, and one that starts with an
    // underscore gives an empty key, which is a group like any other.
    if (const std::size_t underscore = key.find('_'); underscore != std::string::npos) key.resize(underscore);
    key = ij::core::ascii_lower(key);
    // The current group count is the index the new group will have once it is pushed on the next
    // line. The map copies the key, so moving it into the group afterwards leaves the lookup
    // intact.
    const auto [at, added] = group_of_key.try_emplace(key, groups.size());
    if (added) groups.push_back(PrefixGroup{std::move(key), {}});
    groups[at->second].files.push_back(std::move(file));
  }
  return groups;
}

// Tries the path as a Zarr dataset first, and only then as a folder of image files. Without
// as_channels the folder gives one sequence or one volume; with it, the files are merged by prefix
// group and no volume search is made.
std::expected<OpenOutcome, IoError> open_image_sequence(const std::filesystem::path& path, bool as_channels) {
  auto collection = scan_zarr_path(path);
  if (!collection) return std::unexpected(std::move(collection).error());
  if (*collection) return open_zarr_selection(std::move(**collection), path);

  if (!as_channels) {
    auto folder = open_folder_as_document(path);
    if (!folder) return std::unexpected(std::move(folder).error());
    return OpenOutcome{OpenOutcome::Document{std::move(folder->document), folder->skipped}};
  }

  prune_source_registry();
  auto groups = group_files_by_prefix(path);
  if (!groups) return std::unexpected(std::move(groups).error());

  // One reference layout for every group: the first readable file of the first group that has one.
  std::optional<ImageProbe> layout;
  std::uint64_t skipped = 0;
  std::vector<std::vector<std::filesystem::path>> channels;
  // The layout and the skipped count carry over from group to group, so a later group is held to
  // the layout found in an earlier one.
  for (PrefixGroup& group : *groups) {
    const auto probes = probe_all(group.files);
    std::vector<std::filesystem::path> accepted;
    for (std::size_t i = 0; i < group.files.size(); ++i) {
      const auto& probe = probes[i];
      if (!probe) {
        if (out_of_file_handles(probe.error())) return std::unexpected(probe.error());
        ++skipped;
      } else if (!layout || *probe == *layout) {
        layout = *probe;
        // The path may be moved out because the group's files are not used again after this loop.
        accepted.push_back(std::move(group.files[i]));
      } else {
        ++skipped;
      }
    }
    // A group without a usable file makes no channel; its files are already in the skipped count.
    if (!accepted.empty()) channels.push_back(std::move(accepted));
  }
  // Counted after probing, so two prefixes are not enough: if no 555_* file matches the layout set
  // by 470_*, one channel remains and the open fails.
  if (channels.size() < 2) return std::unexpected(too_few_channel_groups(path));

  // Channels are cut to the shortest one so that all have the same number of planes. With 10 and 8
  // accepted files, common is 8, the last two files of the longer channel are dropped and skipped
  // grows by 2.
  std::size_t common = channels.front().size();
  for (const auto& files : channels) common = std::min(common, files.size());
  std::vector<SharedStack> stacks;
  for (auto& files : channels) {
    skipped += files.size() - common;
    files.resize(common);
    // The layout is set here, since at least two groups have accepted files.
    auto stack = sequence_stack(path, files, *layout);
    if (!stack) return std::unexpected(std::move(stack).error());
    stacks.push_back(std::move(*stack));
  }
  auto merged = Hyperstack::merge_channels(stacks);
  if (!merged) return std::unexpected(IoError::stack(std::move(merged).error()));
  auto document = ImageDocument::from_stack(std::move(*merged), path);
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  for (std::size_t k = 0; k < document->displays.size(); ++k)
    document->displays[k].lut = ij::core::Lut::for_channel(k);
  // A path that ends in a separator has no file name, so the document then keeps the name it got
  // from from_stack.
  if (path.has_filename()) document->name = fmt::format("{} (composite)", display_file_name(path));
  return OpenOutcome{OpenOutcome::Document{std::move(*document), skipped}};
}

}  // namespace ij::io
