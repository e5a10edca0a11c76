#pragma once
// The file-open worker: one thread per open request turns the classified `OpenRequest` into an
// `OpenOutcome` (or the reader's `IoError`) by calling the readers, then hands the result to a completion
// that the caller posts to the UI event loop. The worker touches no window and no application state.

#include <expected>
#include <functional>
#include <string>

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
};

/// Starts the detached worker thread for `job`. A thread that cannot be started stops the program with
/// "failed to spawn thread". Any thread.
void start_open_worker(OpenJob job);

}  // namespace app
