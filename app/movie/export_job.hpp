#pragma once
// The movie export job: one validated request becomes an MP4 file at the chosen destination, on a thread
// of its own. The frames stream from their source into the encoder, which writes "movie.mp4" inside a
// private folder created beside the destination (".quellvista-movie-" and six random letters or digits);
// only a complete movie is renamed over the destination, so a failed, cancelled or stale export leaves an
// existing file untouched. The folder goes on every road out. Progress and the one result reach the UI
// through two small shared records that its 100 ms timer polls; the job never touches the window.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/core/app_context.hpp"
#include "app/movie/frame_sources.hpp"
#include "app/movie/turntable.hpp"

namespace app {

/// Frames written so far and frames in the movie; the job is the only writer.
struct MovieProgress {
  std::mutex mutex;  ///< guards the two counts; held for a read or an assignment only
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

/// The outcome of one export: success, or the failure's text.
using MovieResult = std::expected<void, std::string>;

/// The last job's result, written once at its very end and taken by the UI's poll timer.
struct MovieResultSlot {
  std::mutex mutex;  ///< guards the content; held for a store or a take only
  std::optional<std::pair<std::uint64_t, MovieResult>> content;  ///< (generation, result)

  /// Stores `result` of `generation`, replacing whatever the slot still holds.
  void store(std::uint64_t generation, MovieResult result);
  /// The content, leaving the slot empty.
  [[nodiscard]] std::optional<std::pair<std::uint64_t, MovieResult>> take();
};

/// Everything one export needs; the job takes it by value.
struct MovieExportJob {
  MovieRequest request;
  MovieSourceCapture capture;
  std::optional<CapturedVolumeScene> scene;
  std::uint64_t turntable_frames = 0;
  std::filesystem::path destination;
  std::shared_ptr<const DocumentSnapshot> snapshot;
  bool dark_background = true;
  AppContext context;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<MovieProgress> progress;
  std::shared_ptr<MovieResultSlot> result_slot;
  std::uint64_t generation = 0;
};

/// True while the active tab still is the snapshot's version with the very same stack and the same
/// dark-background flag. Takes the state lock for the comparison only.
[[nodiscard]] bool movie_source_is_current(const AppContext& context, const DocumentSnapshot& snapshot,
                                           bool dark_background);

/// "Movie export stopped because the source changed" unless `movie_source_is_current`.
[[nodiscard]] std::expected<void, std::string> check_movie_source_unchanged(const MovieExportJob& job);

/// "Cannot publish completed movie: {error}" for an error; nothing without one.
[[nodiscard]] std::optional<std::string> movie_publish_error(std::optional<std::error_code> error);

/// The name of the private folder: ".quellvista-movie-" and six characters of A–Z, a–z, 0–9.
[[nodiscard]] std::string movie_temp_folder_name();

/// The thread body: runs the export and stores its result in the job's slot.
void movie_export_job(MovieExportJob job);

}  // namespace app
