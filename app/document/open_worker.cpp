/*
 * Reads the files of an open request away from the UI thread. A request can be read in two places:
 * on the worker thread started for its job, or earlier on the thread of an `OpenHeadStart`, whose
 * future then travels in the job so that the worker only waits for it. Both go through
 * `run_open_request`, which needs a request that is already classified. The result leaves through
 * the job's `finish` callback.
 */
#include "app/document/open_worker.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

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
  // The scan has three answers: an error, a dataset, or an empty optional for a path that is not
  // Zarr. `other` runs only for the last, so a failed scan is not retried as an ordinary file.
  auto scanned = ij::io::scan_zarr_path(path);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  if (*scanned) return ij::io::open_zarr_selection(std::move(**scanned), path);
  return other();
}

}  // namespace

OpenResult run_open_request(const OpenRequest& request) {
  // One overload for each kind of request: `std::visit` does not compile if an alternative has no
  // matching overload, so a new kind cannot be forgotten here.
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
  // The thread's body must be copyable, the waiting result is not: the job travels in a shared handle
  // that the thread alone holds.
  spawn_command_thread("file-open", [shared = std::make_shared<OpenJob>(std::move(job))] {
    OpenJob job = std::move(*shared);
    // A default-made future is not valid, so the files are read here. Otherwise `get` blocks until
    // the earlier read ends and takes its result, which can be done once.
    OpenResult result = job.head_start.valid() ? job.head_start.get() : run_open_request(job.request);
    // Moved out first, because clearing the job on the next line would clear the callback too.
    auto finish = std::move(job.finish);
    job = {};  // the request's handles go before the completion is queued
    if (finish) finish(std::move(result));
  });
}

namespace {

// The single-path requests that classification gives, with their path.
std::optional<std::pair<std::size_t, std::filesystem::path>> classified_path(const OpenRequest& request) {
  // The variant index is part of the key, so the same path classified once as a file and once as a
  // folder compares unequal.
  if (const auto* file = std::get_if<OpenRequest::File>(&request.value))
    return std::pair(request.value.index(), file->path);
  if (const auto* folder = std::get_if<OpenRequest::Folder>(&request.value))
    return std::pair(request.value.index(), folder->folder);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<OpenHeadStart> OpenHeadStart::start(std::filesystem::path path) {
  auto head = std::make_shared<OpenHeadStart>();
  head->request_ = classify_open_request({OpenRequest::Path{std::move(path)}});
  std::promise<OpenResult> promise;
  // The future has to be taken before the promise moves into the thread.
  head->result_ = promise.get_future();
  try {
    // The thread works on its own copy of the request, so it never reads members of `head`.
    head->thread_ = std::thread([request = head->request_, promise = std::move(promise)]() mutable {
      promise.set_value(run_open_request(request));
    });
  } catch (const std::system_error& error) {
    ij::core::invariant_failure(fmt::format("Unable to start the file-open thread: {}", error.what()));
  }
  return head;
}

OpenHeadStart::~OpenHeadStart() {
  // Destroying a `std::thread` that is still joinable ends the program. An object made without
  // `start` has no thread to join.
  if (thread_.joinable()) thread_.join();
}

std::optional<std::future<OpenResult>> OpenHeadStart::take(const OpenRequest& request) {
  std::scoped_lock lock(mutex_);
  // The first call uses up the chance even when its request does not match, so a later matching
  // call also gets nothing.
  if (std::exchange(taken_, true)) return std::nullopt;
  const auto wanted = classified_path(request);
  // The test for an empty `wanted` is needed: two requests of other kinds both give an empty key
  // and would compare equal.
  if (!wanted || wanted != classified_path(request_)) {
    // A future that comes from a promise does not block when it is dropped, so the caller does not
    // wait for the read here.
    result_ = {};  // nobody waits for it: the read's result goes when the read ends
    return std::nullopt;
  }
  return std::move(result_);
}

}  // namespace app
