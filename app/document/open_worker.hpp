#pragma once
// The file-open worker: one thread per open request turns the classified `OpenRequest` into an
// `OpenOutcome` (or the reader's `IoError`) by calling the readers, then hands the result to a completion
// that the caller posts to the UI event loop. The worker touches no window and no application state.

#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/core/open_request.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/open/outcome.hpp"

namespace app {

using OpenResult = std::expected<ij::io::OpenOutcome, ij::io::IoError>;

/// The readers' answer to one classified request: `File` and `Folder` ask the Zarr scan first (its error
/// ends the open; a dataset goes to `open_zarr_selection`), then `open_input_path` or, for a folder,
/// `open_folder_as_tabs`; the file lists go to `open_file_selection` (as one stack or separately); the
/// folder sequences to `open_image_sequence` (with or without channel groups); `ZarrChannels` to the Zarr
/// image open of the chosen rows. An unclassified `Path` is a broken invariant and stops the program.
/// Any thread; may run for long and use the data-parallel pool.
[[nodiscard]] OpenResult run_open_request(const OpenRequest& request);

/// What the worker takes along.
struct OpenJob {
  OpenRequest request;
  std::string label;
  SharedPathList paths;
  /// Called on the worker thread with the result; it posts the completion to the UI event loop (a
  /// completion that cannot be posted is dropped there).
  std::function<void(OpenResult)> finish;
  /// The result of the same request already being read (`OpenHeadStart`): the worker waits for it
  /// instead of reading the files again.
  std::future<OpenResult> head_start;
};

/// The open of the file named on the command line, started before the window is made so that reading it
/// overlaps the window's making. The first open asked of it takes its result when it is the same request
/// (classified at its own time: a path that became a folder meanwhile is read afresh); any other open,
/// and every later one, reads the files as usual. A result nobody takes is dropped when the read ends.
class OpenHeadStart {
 public:
  /// Classifies `path` now and reads it on a thread of its own. A thread that cannot be started ends the
  /// program, as for the open worker.
  [[nodiscard]] static std::shared_ptr<OpenHeadStart> start(std::filesystem::path path);
  OpenHeadStart() = default;
  OpenHeadStart(const OpenHeadStart&) = delete;
  OpenHeadStart& operator=(const OpenHeadStart&) = delete;
  /// Waits for the read to end: a read still running at teardown must not outlive the program's pool.
  ~OpenHeadStart();

  /// The running read's result for the classified `request` on the first call when the requests match;
  /// none otherwise. Any thread.
  [[nodiscard]] std::optional<std::future<OpenResult>> take(const OpenRequest& request);

 private:
  std::mutex mutex_;  // guards taken_ and result_
  bool taken_ = false;
  OpenRequest request_;
  std::future<OpenResult> result_;
  std::thread thread_;  // holds no handle to this object
};

/// Starts the detached worker thread for `job`. A thread that cannot be started stops the program with
/// "failed to spawn thread". Any thread.
void start_open_worker(OpenJob job);

}  // namespace app
