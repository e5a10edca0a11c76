/*
 * Carries out one movie export on the calling thread and leaves the outcome in a slot for the UI
 * thread. Frames are rendered and encoded one at a time into a file in a private folder beside the
 * destination, and a finished movie is then renamed to the chosen path, so a failed or cancelled
 * encoding does not touch a file already there. Cancellation and a changed source are checked
 * between steps and end the job with an error. The folder is removed before the outcome is stored.
 */
#include "app/movie/export_job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "app/movie/mp4_writer.hpp"
#include "ij-io/file/publication.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view movie_name_letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Bounds the search for a free folder name, so it ends with an error instead of looping forever.
constexpr int movie_temp_candidates = 65'536;

// Removes the private folder with everything in it when the job returns; errors are ignored.
struct MovieTempFolder {
  // Empty until mkdir has succeeded, so the destructor removes nothing that this job did not
  // create.
  fs::path path;
  MovieTempFolder() = default;
  MovieTempFolder(const MovieTempFolder&) = delete;
  MovieTempFolder& operator=(const MovieTempFolder&) = delete;
  ~MovieTempFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// The folder beside the destination: its parent, "." without one, made absolute against the current folder.
fs::path movie_temp_parent(const fs::path& destination) {
  // A bare "movie.mp4" has no parent and gives "." under the current folder. If the current folder
  // cannot be read, the path stays relative.
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  if (!parent.is_absolute()) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) parent = here / parent;
  }
  return parent;
}

std::expected<void, std::string> create_movie_temp_folder(const fs::path& parent, MovieTempFolder& folder) {
  for (int i = 0; i < movie_temp_candidates; ++i) {
    const fs::path candidate = parent / movie_temp_folder_name();
    // mkdir tests and creates in one step, so a name taken meanwhile shows up as EEXIST and the
    // next one is tried; any other error ends the search. Mode 0700 keeps the folder to its owner.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      folder.path = candidate;
      return {};
    }
    if (errno != EEXIST)
      return std::unexpected("Cannot create movie beside selected destination: " +
                             std::error_code(errno, std::generic_category()).message());
  }
  return std::unexpected(
      std::string("Cannot create movie beside selected destination: too many temporary files exist"));
}

// Forces a file or folder to stable storage; failures are not the export's.
void sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The sides and their product are limited separately: 1920 × 1080 is 2,073,600 pixels and passes,
// while 4096 × 4096 is refused though each side is allowed.
std::expected<void, std::string> check_encoder_parameters(const MovieRequest& r) {
  if (r.width == 0 || r.height == 0 || r.width % 2 != 0 || r.height % 2 != 0)
    return std::unexpected(
        fmt::format("MP4 dimensions must be positive and even, got {}×{}", r.width, r.height));
  if (r.width > 4096 || r.height > 4096 || r.fps < 1 || r.fps > 120 ||
      std::uint64_t{r.width} * r.height > 4'000'000 || r.bitrate == 0)
    return std::unexpected(std::string(
        "MP4 requires 1–120 fps, dimensions at most 4096 and 4 million pixels, and a positive bitrate"));
  return {};
}

// Validates the request again on the job's side; for original frames the validated count also
// becomes the source's frame count.
std::expected<std::unique_ptr<MovieFrameSource>, std::string> build_movie_source(const MovieExportJob& job) {
  if (job.request.mode == MovieMode::Turntable) {
    if (auto valid = validate_movie_request(job.request, job.turntable_frames); !valid)
      return std::unexpected(std::move(valid.error()));
    if (!job.scene) return std::unexpected(std::string("The captured 3D scene is unavailable"));
    auto source = TurntableFramesSource::create(*job.scene, job.request, job.turntable_frames, *job.cancel);
    if (!source) return std::unexpected(std::move(source.error()));
    return std::make_unique<TurntableFramesSource>(std::move(*source));
  }
  auto count = validate_original_movie_request(job.capture, job.request);
  if (!count) return std::unexpected(std::move(count.error()));
  return std::make_unique<OriginalFramesSource>(job.capture, job.request, *count);
}

// The folder belongs to the caller, so the encoder, a local here, is destroyed before the folder
// is removed on each return.
MovieResult run_movie_export(const MovieExportJob& job, MovieTempFolder& folder) {
  const std::atomic<bool>& cancel = *job.cancel;
  // 1-3. The source, the checks, the destination.
  auto source = build_movie_source(job);
  if (!source) return std::unexpected(std::move(source.error()));
  if (auto c = check_movie_cancelled(cancel); !c) return c;
  if (auto c = check_movie_source_unchanged(job); !c) return c;
  if (auto d = ij::io::check_export_destination(job.destination); !d)
    return std::unexpected(d.error().text());
  // 4-7. The private folder, the encoder parameters, the encoder.
  if (auto f = create_movie_temp_folder(movie_temp_parent(job.destination), folder); !f) return f;
  if (auto p = check_encoder_parameters(job.request); !p) return p;
  if (auto c = check_movie_cancelled(cancel); !c) return c;
  const fs::path movie = folder.path / "movie.mp4";
  auto encoder = movie_encoder_open(movie.string(), job.request.width, job.request.height, job.request.fps,
                                    job.request.bitrate, job.cancel);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  // 8-10. The frames, then finish or cancel.
  MovieResult looped = [&]() -> MovieResult {
    // The loop sits in a lambda so that its early returns meet at one place below, where the
    // encoder is cancelled.
    const std::uint64_t n = (*source)->frame_count();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto c = check_movie_cancelled(cancel); !c) return c;
      auto frame = (*source)->render_frame(i, cancel);
      if (!frame) return std::unexpected(std::move(frame.error()));
      // Checked again because a stop may arrive during rendering; the frame is then not encoded.
      if (auto c = check_movie_cancelled(cancel); !c) return c;
      if (auto a = (*encoder)->append_frame(*frame); !a) return a;
      // Both numbers are written under one lock, so the poll never sees a count without its total.
      // After the first of 120 frames they are 1 and 120.
      std::scoped_lock lock(job.progress->mutex);
      job.progress->done = i + 1;
      job.progress->total = (*source)->frame_count();
    }
    return check_movie_cancelled(cancel);
  }();
  if (!looped) {
    (*encoder)->cancel();
    return looped;
  }
  if (auto f = (*encoder)->finish(); !f) return f;
  // Destroys the encoder before its file is synced and renamed.
  encoder->reset();
  // 11. The last checks and the one rename.
  if (auto c = check_movie_cancelled(cancel); !c) return c;
  // The source and the destination are checked a second time, since either may have changed during
  // a long encoding.
  if (auto c = check_movie_source_unchanged(job); !c) return c;
  if (auto d = ij::io::check_export_destination(job.destination); !d)
    return std::unexpected(d.error().text());
  // The movie's data is synced before the rename, so that the final name is not stored ahead of
  // its contents.
  sync_path(movie, O_RDONLY);
  std::error_code renamed;
  // The temporary folder lies beside the destination, so this is normally a rename within one file
  // system, which replaces an existing file in one step.
  fs::rename(movie, job.destination, renamed);
  if (auto text = movie_publish_error(renamed ? std::optional(renamed) : std::nullopt))
    return std::unexpected(std::move(*text));
  // Syncs the folder too, because the new name is an entry in it and not part of the file's data.
  sync_path(movie_temp_parent(job.destination), O_RDONLY | O_DIRECTORY);
  return {};
}

}  // namespace

// Holds one result; storing another replaces one that has not been taken.
void MovieResultSlot::store(std::uint64_t generation, MovieResult result) {
  std::scoped_lock lock(mutex);
  content.emplace(generation, std::move(result));
}

std::optional<std::pair<std::uint64_t, MovieResult>> MovieResultSlot::take() {
  std::scoped_lock lock(mutex);
  auto taken = std::move(content);
  // A moved-from optional still holds a value, so without the reset the next poll would take the
  // same outcome again.
  content.reset();
  return taken;
}

// Takes the state lock itself and is called from both the UI thread and the job's thread. No
// active tab counts as a change, as does a different stack or background setting.
bool movie_source_is_current(const AppContext& context, const DocumentSnapshot& snapshot,
                             bool dark_background) {
  auto guard = context.state->lock();
  const ImageEntry* entry = guard->active_entry();
  return entry && snapshot_matches_entry(snapshot, *entry) &&
         entry->document.stack == snapshot.document.stack && entry->dark_background == dark_background;
}

// A job without a snapshot is treated as changed, so it stops instead of exporting unchecked.
std::expected<void, std::string> check_movie_source_unchanged(const MovieExportJob& job) {
  if (!job.snapshot || !movie_source_is_current(job.context, *job.snapshot, job.dark_background))
    return std::unexpected(std::string("Movie export stopped because the source changed"));
  return {};
}

std::optional<std::string> movie_publish_error(std::optional<std::error_code> error) {
  if (!error) return std::nullopt;
  return "Cannot publish completed movie: " + error->message();
}

// Six of 62 characters give about 56.8 billion names, so a clash is rare; create_movie_temp_folder
// handles one by trying again. The generator is per thread and needs no lock.
std::string movie_temp_folder_name() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, movie_name_letters.size() - 1);
  std::string name = ".quellvista-movie-";
  for (int i = 0; i < 6; ++i) name += movie_name_letters[pick(random)];
  return name;
}

// The inner scope ends before the result is stored, so the folder's removal has already been
// attempted when the UI thread sees the outcome.
void movie_export_job(MovieExportJob job) {
  MovieResult result = [&] {
    MovieTempFolder folder;
    return run_movie_export(job, folder);
  }();
  job.result_slot->store(job.generation, std::move(result));
}

}  // namespace app
