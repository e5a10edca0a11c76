/*
 * Dispatches a classified open request to the matching reader by visiting its variant, and runs
 * that dispatch on a command thread. Single files and folders pass through a shared Zarr probe
 * first, with the ordinary reader supplied as a fallback callable. Readers that return plain
 * documents have them converted to an outcome, so each branch ends in the same result type, which
 * the job's `finish` callback receives.
 */
#include "app/commands/open_worker.hpp"

#include "app/core/command_thread.hpp"
#include "ij-core/invariant.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/open/file_selection.hpp"
#include "ij-io/open/sequence.hpp"

namespace app {
namespace {

// A file or folder: a Zarr dataset opens as a Zarr selection; anything else through `other`.
template <class Other>
OpenResult open_with_zarr_probe(const std::filesystem::path& path, Other other) {
  // The scan has three answers: an error, which ends the open, an empty optional, meaning that
  // `other` takes over, or a dataset to open as a selection.
  auto scanned = ij::io::scan_zarr_path(path);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  if (*scanned) return ij::io::open_zarr_selection(std::move(**scanned), path);
  return other();
}

}  // namespace

OpenResult run_open_request(const OpenRequest& request) {
  // One overload per request alternative; `std::visit` does not compile if an alternative has no
  // matching overload.
  struct Run {
    OpenResult operator()(const OpenRequest::Path&) const {
      ij::core::invariant_failure("open worker: an unclassified path reached the worker");
    }
    OpenResult operator()(const OpenRequest::File& r) const {
      return open_with_zarr_probe(r.path, [&]() -> OpenResult {
        auto documents = ij::io::open_input_path(r.path);
        if (!documents) return std::unexpected(std::move(documents).error());
        return ij::io::open_outcome_from_documents(std::move(*documents));
      });
    }
    OpenResult operator()(const OpenRequest::FilesAsStack& r) const {
      return ij::io::open_file_selection(r.paths, true);
    }
    OpenResult operator()(const OpenRequest::Files& r) const {
      return ij::io::open_file_selection(r.paths, false);
    }
    OpenResult operator()(const OpenRequest::FolderAsStack& r) const {
      return ij::io::open_image_sequence(r.folder, false);
    }
    OpenResult operator()(const OpenRequest::Folder& r) const {
      return open_with_zarr_probe(r.folder, [&] { return ij::io::open_folder_as_tabs(r.folder); });
    }
    OpenResult operator()(const OpenRequest::FolderAsChannels& r) const {
      return ij::io::open_image_sequence(r.folder, true);
    }
    OpenResult operator()(const OpenRequest::ZarrChannels& r) const {
      auto documents = ij::io::open_zarr_entries(r.collection, r.selected);
      if (!documents) return std::unexpected(std::move(documents).error());
      return ij::io::open_outcome_from_documents(std::move(*documents));
    }
  };
  return std::visit(Run{}, request.value);
}

void start_open_worker(OpenJob job) {
  spawn_command_thread("file-open", [job = std::move(job)]() mutable {
    OpenResult result = run_open_request(job.request);
    // Moved out first, because resetting the job on the next line would destroy the callback as
    // well.
    auto finish = std::move(job.finish);
    job = {};  // the request's handles go before the completion is queued
    if (finish) finish(std::move(result));
  });
}

}  // namespace app
