#pragma once
// The MP4 movie writer: RGBA frames of one fixed size become an MPEG-4 file with one H.264 video track at a
// fixed frame rate and average bit rate, on FFmpeg (libavformat, libavcodec with libx264, libswscale).
//
// The writer owns three decisions of its own. Colour: each frame is copied into a BGRA pixel buffer with
// alpha forced to 255 (the source alpha is ignored), then converted to 4:2:0 Y'CbCr with the BT.709 matrix
// in limited range, and the stream is tagged so. Time: frame k is presented at k / fps seconds, the time
// base being 1 / fps. Waiting: the encoder and muxer run on a thread of their own behind a short queue, like
// a platform media writer; `append_frame` and `finish` wait for it by polling every 2 ms, give up after 120
// s, and stop at once when the export's cancel flag is set.
//
// Lifecycle: `movie_encoder_open`, then `append_frame` any number of times, then exactly one of `finish` or
// `cancel`, all from one thread. A failed `append_frame` leaves the encoder open. Destroying an encoder
// that was neither finished nor cancelled cancels the writing: the partial file is deleted.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace app {

/// The export's cancel flag, shared with the UI thread.
using MovieCancelFlag = std::shared_ptr<const std::atomic<bool>>;

/// Writes one movie. Not thread-safe: one thread drives it.
class MovieEncoder {
 public:
  virtual ~MovieEncoder() = default;
  /// Appends one frame of width × height × 4 RGBA bytes, rows top to bottom. Errors: "Movie export
  /// cancelled", "RGBA frame has {} bytes; expected {}" (before anything else), the writer's failures.
  [[nodiscard]] virtual std::expected<void, std::string> append_frame(std::span<const std::uint8_t> rgba) = 0;
  /// Completes the file; it is whole only after a success. Closes the encoder either way.
  [[nodiscard]] virtual std::expected<void, std::string> finish() = 0;
  /// Stops the writing and deletes the partial file. Closes the encoder.
  virtual void cancel() = 0;
  /// Frames accepted so far.
  [[nodiscard]] virtual std::uint64_t appended() const noexcept = 0;
};

/// Creates `path` and an encoder for frames of width × height at `fps` frames per second and `bitrate`
/// bits per second. The numbers are taken as they come (the export job validates them); FFmpeg's refusals
/// come back as texts.
[[nodiscard]] std::expected<std::unique_ptr<MovieEncoder>, std::string> movie_encoder_open(
    const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t bitrate, MovieCancelFlag cancel);

/// "{context}: {error text}" when FFmpeg reported an error code (non-zero), else "{context} (status
/// {status})".
[[nodiscard]] std::string movie_encoder_error(std::string_view context, int error_code, int status);

/// Back-pressure for tests: while held, the encoder threads of all writers take no further frame (a
/// cancel still ends them), so that `append_frame` finds the writer not ready once its queue is full.
void hold_mp4_encoders(bool hold) noexcept;
/// The number of `append_frame` calls waiting for a writer that is not ready, at this moment.
[[nodiscard]] std::uint64_t mp4_appends_waiting() noexcept;

/// Copies an RGBA frame into a BGRA buffer whose rows are `bytes_per_row` apart (at least width × 4):
/// blue, green, red, 255 per pixel; bytes beyond width × 4 in a row stay as they are.
void copy_rgba_to_bgra(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* bgra, std::size_t bytes_per_row) noexcept;

}  // namespace app
