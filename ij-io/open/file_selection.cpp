/*
 * Turns a selection of paths into one OpenOutcome. Zarr data and folders are opened as they are
 * met, while the remaining paths are collected as files and handled together at the end. These
 * files become either one stack, read in parallel under a byte budget shared by the pool threads,
 * or separate documents. Stacking happens only when the selection held no folder or dataset;
 * otherwise the results are gathered in a batch. An error ends the whole open, except for the
 * DICOM series and folder volume failures that are reported beside the documents.
 */
#include "ij-io/open/file_selection.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "ij-core/numeric.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/open/detail.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/open/folder_volumes.hpp"
#include "ij-io/open/routes.hpp"
#include "ij-io/open/sequence.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/tiff/reader.hpp"

namespace ij::io {
namespace {

using ij::core::ImageDocument;
using ij::core::SharedPlane;

IoError multiple_dicom_series() {
  return IoError::message("These DICOM files contain multiple series; open them as separate tabs");
}

IoError selection_too_large(std::uint64_t budget_bytes) {
  return IoError::message(fmt::format(
      "The selected files exceed the {}-byte limit of planes read at once; open their folder as an image "
      "sequence instead",
      budget_bytes));
}

// The budget a test set on this thread (see ScopedEagerReadBudget); 0 when none is set.
thread_local std::uint64_t eager_budget_override = 0;

// An error while asking counts as "not a folder" instead of throwing, so a missing path is treated
// as a file and fails in its reader.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Runs `work` on every file on the data-parallel pool and keeps the results in file order. The first error
// recorded ends the run: items not yet started are not started, and that error is the result.
template <class T, class Work>
std::expected<std::vector<T>, IoError> map_in_parallel(std::span<const std::filesystem::path> files,
                                                       Work work) {
  // One slot per file: each task writes only its own index, so the results need no lock and file
  // order survives whatever order the tasks end in.
  std::vector<std::optional<T>> results(files.size());
  std::atomic<bool> failed{false};
  std::mutex error_mutex;  // guards first_error; leaf lock, held only to record
  std::optional<IoError> first_error;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 1), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      if (failed.load(std::memory_order_acquire)) return;
      std::expected<T, IoError> result = work(files[i]);
      if (!result) {
        std::scoped_lock lock(error_mutex);
        // First in time, not in file order: if files 2 and 5 both fail, either error may be the
        // one reported.
        if (!first_error) first_error = std::move(result).error();
        failed.store(true, std::memory_order_release);
        return;
      }
      results[i] = std::move(*result);
    }
  });
  // Must come before the slots are unwrapped, since a failed run leaves some of them empty. No
  // lock is needed, as parallel_for returns only when its tasks have ended.
  if (first_error) return std::unexpected(std::move(*first_error));
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

// The decoded bytes a 2-D file will give, from headers only; 0 when the headers do not tell (the read then
// reports the file's own error, or its planes are counted once read).
std::uint64_t expected_plane_bytes(const std::filesystem::path& path) {
  const auto probe = probe_image_2d(path);
  if (!probe) return 0;
  const auto plane_bytes =
      ij::core::checked_product({probe->width, probe->height, ij::core::bytes_per_pixel(probe->pixel_type)});
  // A size that does not fit 64 bits becomes the largest value, so the budget refuses it instead
  // of seeing a small wrapped number.
  if (!plane_bytes) return UINT64_MAX;
  const std::uint64_t bytes = *plane_bytes;
  const std::string ext = lowercase_extension(path);
  // The probe gives the size of one image, but a TIFF is read with all its pages, so the size is
  // multiplied by the page count: ten pages of 1000 x 1000 U16 count as 20,000,000 bytes. Pages of
  // other sizes make this an estimate, which read_planes_within corrects upwards.
  if (ext != "tif" && ext != "tiff") return bytes;
  auto file = SharedFile::open(path);
  if (!file) return 0;
  auto list = read_tiff_directories(std::move(*file), /*follow_chain=*/true);
  if (!list) return 0;
  return ij::core::checked_mul(bytes, list->directories.size()).value_or(UINT64_MAX);
}

// The eager-read budget shared by every file of one stack-mode open. Made on the opening thread, which is
// where a test's budget is set; the pool threads then share it.
class EagerBudget {
 public:
  // Claims all the bytes or none; claims are never given back. Relaxed order is enough because the
  // counter protects no other data.
  [[nodiscard]] bool take(std::uint64_t bytes) noexcept {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      // used never passes limit_, so the subtraction cannot wrap, whereas used + bytes could. With
      // a limit of 100 and 70 used, 30 is granted and 31 refused. A failed exchange reloads used
      // and the test runs again.
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

 private:
  const std::uint64_t limit_ = eager_budget_override != 0 ? eager_budget_override : max_eager_read_bytes;
  std::atomic<std::uint64_t> used_{0};
};

// Claims the expected size before decoding, so that an oversized selection is refused before its
// planes take up memory.
std::expected<std::vector<SharedPlane>, IoError> read_planes_within(const std::filesystem::path& path,
                                                                    EagerBudget& budget) {
  const std::uint64_t expected = expected_plane_bytes(path);
  if (!budget.take(expected)) return std::unexpected(selection_too_large(budget.limit()));
  auto planes = read_image_planes(path);
  if (!planes) return planes;
  std::uint64_t actual = 0;
  for (const SharedPlane& p : *planes) actual += p->byte_size();
  // Claims only the excess over the estimate: a file whose headers told nothing (0) is charged in
  // full here. An estimate that was too high stays claimed.
  if (actual > expected && !budget.take(actual - expected))
    return std::unexpected(selection_too_large(budget.limit()));
  return planes;
}

std::expected<OpenOutcome, IoError> open_files_as_stack(std::vector<std::filesystem::path> files) {
  // The normalized order becomes the slice order, and picks that name the same store shrink to one
  // path, which the next test relies on.
  files = normalize_selection(std::move(files));
  if (files.size() == 1 && is_zarr_store_dir(files.front())) {
    auto document = open_path(files.front());
    if (!document) return std::unexpected(std::move(document).error());
    return OpenOutcome{OpenOutcome::Document{std::move(*document), 0}};
  }
  // all_of is true for an empty list, hence the first test. Only a purely DICOM selection goes to
  // the series importer; a mixed one falls through to the plane reader, which refuses DICOM paths.
  if (!files.empty() &&
      std::all_of(files.begin(), files.end(), [](const auto& p) { return is_dicom_path(p); })) {
    auto series = import_dicom_files(files);
    if (!series) return std::unexpected(std::move(series).error());
    if (series->size() != 1) return std::unexpected(multiple_dicom_series());
    return OpenOutcome{OpenOutcome::Document{std::move(series->front()), 0}};
  }
  EagerBudget budget;
  auto per_file = map_in_parallel<std::vector<SharedPlane>>(
      files, [&](const std::filesystem::path& p) { return read_planes_within(p, budget); });
  if (!per_file) return std::unexpected(std::move(per_file).error());
  std::vector<SharedPlane> planes;
  // Slices follow file order, then page order: a three-page file followed by a single image gives
  // slices 1 to 3 and 4.
  for (auto& file_planes : *per_file)
    for (auto& p : file_planes) planes.push_back(std::move(p));
  auto stack = ij::core::Hyperstack::from_slices(std::move(planes));
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  std::optional<std::filesystem::path> folder;
  // A bare file name such as "a.tif" has no parent path, so the document then gets no folder.
  if (!files.empty() && files.front().has_filename() && files.front().has_parent_path())
    folder = files.front().parent_path();
  auto document = ImageDocument::from_stack(std::move(*stack), std::move(folder));
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  return OpenOutcome{OpenOutcome::Document{std::move(*document), 0}};
}

// DICOM files are imported together, because a series spans several of them, and their documents
// come first whatever the sort order. Each other file is opened alone and may give several
// documents. One failing file there fails the call, whereas series failures are collected and
// passed on.
std::expected<OpenOutcome, IoError> open_files_separately(std::vector<std::filesystem::path> files) {
  files = normalize_selection(std::move(files));
  std::vector<std::filesystem::path> dicom, others;
  // The paths are moved out, so files holds only emptied entries after this loop.
  for (auto& p : files) (is_dicom_path(p) ? dicom : others).push_back(std::move(p));
  std::vector<ImageDocument> documents;
  std::vector<std::string> failures;
  if (!dicom.empty()) {
    auto series = import_sound_dicom_series(dicom);
    if (!series) return std::unexpected(std::move(series).error());
    documents = std::move(series->documents);
    failures = std::move(series->failures);
  }
  auto per_file = map_in_parallel<std::vector<ImageDocument>>(others, open_input_path);
  if (!per_file) return std::unexpected(std::move(per_file).error());
  for (auto& file_documents : *per_file)
    for (auto& d : file_documents) documents.push_back(std::move(d));
  return open_outcome_from_documents(std::move(documents), std::move(failures));
}

}  // namespace

// The override belongs to the current thread, so the scope must also be destroyed there; elsewhere
// the destructor would clear another thread's value and leave this one set.
ScopedEagerReadBudget::ScopedEagerReadBudget(std::uint64_t budget_bytes) noexcept {
  eager_budget_override = budget_bytes;
}

ScopedEagerReadBudget::~ScopedEagerReadBudget() { eager_budget_override = 0; }

// The order of steps matters: stores are substituted first, because that can create duplicates,
// and sorting then brings equal paths together, since std::unique drops only neighbours.
std::vector<std::filesystem::path> normalize_selection(std::vector<std::filesystem::path> paths) {
  for (auto& p : paths)
    if (auto store = designated_zarr_store(p)) p = std::move(*store);
  sort_natural(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Tries volumes first, then counts the prefix groups. All steps work from the same listing, so the
// folder is listed once here.
std::expected<OpenOutcome, IoError> open_folder_as_tabs(const std::filesystem::path& folder) {
  auto files = list_folder_sorted(folder);
  if (!files) return std::unexpected(std::move(files).error());
  auto volumes = open_folder_volumes(folder, *files);
  if (!volumes) return std::unexpected(std::move(volumes).error());
  if (*volumes)
    return open_outcome_from_documents(std::move((*volumes)->documents), std::move((*volumes)->failures));
  std::vector<PrefixGroup> groups = group_listed_files(*files);
  if (groups.size() < 2) {
    // The folder holds no volume, so as one document it is its image sequence.
    auto document = open_image_folder(folder, *files);
    if (!document) return std::unexpected(std::move(document).error());
    return OpenOutcome{OpenOutcome::Document{std::move(document->document), document->skipped}};
  }
  // With two or more groups no image is opened: the outcome carries the folder and the group keys,
  // from which a choice can be made.
  OpenOutcome::ChannelGroups choice{folder, {}};
  for (PrefixGroup& g : groups) choice.prefixes.push_back(std::move(g.key));
  return OpenOutcome{std::move(choice)};
}

std::expected<OpenOutcome, IoError> open_file_selection(std::span<const std::filesystem::path> paths,
                                                        bool stack_mode) {
  std::vector<OpenOutcome> outcomes;
  std::vector<std::filesystem::path> files;
  for (const std::filesystem::path& path : paths) {
    auto collection = scan_zarr_path(path);
    if (!collection) return std::unexpected(std::move(collection).error());
    // The Zarr scan is asked first because a store can itself be a directory and would otherwise
    // be opened as an image folder.
    if (!*collection && !is_folder(path)) {
      files.push_back(path);
      continue;
    }
    auto outcome =
        *collection ? open_zarr_selection(std::move(**collection), path) : open_folder_as_tabs(path);
    if (!outcome) return std::unexpected(std::move(outcome).error());
    outcomes.push_back(std::move(*outcome));
  }
  // With a folder or dataset in the selection, stack mode has no effect and the files are opened
  // separately. An empty selection in stack mode also goes this way, with no files.
  if (stack_mode && outcomes.empty()) return open_files_as_stack(std::move(files));
  // A selection of folders and datasets alone adds no empty outcome for its files.
  if (!files.empty()) {
    auto documents = open_files_separately(std::move(files));
    if (!documents) return std::unexpected(std::move(documents).error());
    outcomes.push_back(std::move(*documents));
  }
  // Folders and datasets keep their selection order and the files come last as one outcome: file
  // a, folder b, file c give b, then a and c together. Even a single outcome is wrapped in a
  // batch.
  return OpenOutcome{OpenOutcome::Batch{std::move(outcomes)}};
}

}  // namespace ij::io
