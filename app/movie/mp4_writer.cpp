/*
 * Turns RGBA frames into an H.264 MP4 file on two threads: the owner copies each frame into a BGRA
 * buffer and queues it, and the encoder thread converts it to YUV, encodes it and writes the
 * packets. `movie_encoder_open` sets up FFmpeg and starts the thread last; `append_frame`,
 * `finish` and `cancel` then talk to `run` through the queue, two request flags and a status,
 * under one mutex and one condition variable. Teardown joins the thread before it touches an
 * FFmpeg object, since those have no lock of their own.
 */
#include "app/movie/mp4_writer.hpp"

#include "app/movie/ffmpeg_library.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace app {
namespace {

// Writer status, as a platform media writer reports it.
constexpr int mp4_status_writing = 1;
constexpr int mp4_status_completed = 2;
constexpr int mp4_status_failed = 3;
constexpr int mp4_status_cancelled = 4;

// Frames waiting for the encoder thread beyond the one it encodes; a full queue is back-pressure.
constexpr std::size_t mp4_queue_capacity = 2;
// The export's cancel flag is a bare atomic whose setter does not notify `changed_`, so the
// owner's waits must wake by themselves to see it.
constexpr auto mp4_poll = std::chrono::milliseconds(2);
constexpr std::int64_t mp4_wait_limit_seconds = 119;

const char* cancelled_text = "Movie export cancelled";

// Both counters are process-wide: a hold stops the encoder threads of all writers, and the waiting
// count adds up the calls of all of them.
std::atomic<bool> mp4_encoders_held{false};
std::atomic<std::uint64_t> mp4_waiting_appends{0};

// Counts one `append_frame` as waiting for as long as it lives.
struct Mp4WaitCount {
  Mp4WaitCount() noexcept { mp4_waiting_appends.fetch_add(1); }
  ~Mp4WaitCount() { mp4_waiting_appends.fetch_sub(1); }
  Mp4WaitCount(const Mp4WaitCount&) = delete;
  Mp4WaitCount& operator=(const Mp4WaitCount&) = delete;
};

// Lets a unique_ptr own an AVFrame. `av_frame_free` wants the address of a pointer, which it sets
// to null; here that is only the local copy.
struct FrameDeleter {
  void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

std::string av_error_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

bool seconds_exceeded(std::chrono::steady_clock::time_point since) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  // Whole seconds are cut, not rounded: 119.9 s counts as 119 and goes on waiting, 120.0 s counts
  // as 120 and exceeds the limit of 119.
  return elapsed.count() > mp4_wait_limit_seconds;
}

// The muxer, the H.264 encoder and the thread that drives them. Every field but the queue, the requests
// and the status belongs to the encoder thread once it runs; before that and after the join, to the owner.
class Mp4MovieEncoder final : public MovieEncoder {
 public:
  Mp4MovieEncoder(std::string path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                  MovieCancelFlag cancel)
      : path_(std::move(path)), width_(width), height_(height), fps_(fps), cancel_(std::move(cancel)) {}

  ~Mp4MovieEncoder() override {
    if (!closed_) cancel();
    // Still needed after a successful `finish`, which waits for the status but does not join:
    // destroying a joinable std::thread would end the program.
    stop_thread();
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    if (format_) {
      if (format_->pb) avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
  }

  std::expected<void, std::string> open(std::uint32_t bitrate) {
    int err = avformat_alloc_output_context2(&format_, nullptr, "mp4", path_.c_str());
    if (err < 0 || !format_)
      return std::unexpected(movie_encoder_error("could not create the MP4 muxer", err, 0));
    // libx264 is preferred by name; without it, whichever H.264 encoder FFmpeg has registered is
    // taken.
    const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
    if (!h264) h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!h264) return std::unexpected(std::string("H.264 is unavailable"));
    stream_ = avformat_new_stream(format_, nullptr);
    codec_ = avcodec_alloc_context3(h264);
    if (!stream_ || !codec_) return std::unexpected(std::string("could not allocate the H.264 video track"));
    codec_->width = static_cast<int>(width_);
    codec_->height = static_cast<int>(height_);
    // One tick is one frame, so a frame's pts is simply its number: at 30 fps, pts 45 is shown at
    // 1.5 s.
    codec_->time_base = AVRational{1, static_cast<int>(fps_)};
    codec_->framerate = AVRational{static_cast<int>(fps_), 1};
    codec_->pix_fmt = AV_PIX_FMT_YUV420P;
    codec_->bit_rate = bitrate;
    codec_->thread_count = 0;  // as many encoder threads as the machine gives the process
    codec_->color_range = AVCOL_RANGE_MPEG;
    codec_->colorspace = AVCOL_SPC_BT709;
    codec_->color_primaries = AVCOL_PRI_BT709;
    codec_->color_trc = AVCOL_TRC_BT709;
    // MP4 keeps the H.264 parameter sets in the file header instead of the stream. The flag must
    // be set before `avcodec_open2`, which produces them.
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((err = avcodec_open2(codec_, h264, nullptr)) < 0)
      return std::unexpected(movie_encoder_error("could not open the H.264 encoder", err, 0));
    if ((err = avcodec_parameters_from_context(stream_->codecpar, codec_)) < 0)
      return std::unexpected(movie_encoder_error("could not describe the H.264 video track", err, 0));
    // Only a wish: `avformat_write_header` may replace the stream's time base, which is why
    // `encode` rescales each packet.
    stream_->time_base = codec_->time_base;
    stream_->avg_frame_rate = codec_->framerate;
    if ((err = avio_open(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE)) < 0)
      return std::unexpected(movie_encoder_error("could not create the movie file", err, 0));
    // Set only once the file has been opened for writing, so that a failure before this point does
    // not make `cancel` delete something already at `path_`.
    created_file_ = true;
    if ((err = avformat_write_header(format_, nullptr)) < 0)
      return std::unexpected(movie_encoder_error("could not start the MP4 writer", err, 0));
    sws_ = sws_getContext(codec_->width, codec_->height, AV_PIX_FMT_BGRA, codec_->width, codec_->height,
                          AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    yuv_.reset(av_frame_alloc());
    if (!sws_ || !yuv_) return std::unexpected(std::string("could not set up the colour conversion"));
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Full-range RGB in (1), limited-range YUV out (0), both with BT.709 coefficients: black
    // becomes luma 16 and white 235, matching the tags set on the codec. The last three values are
    // neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    yuv_->format = AV_PIX_FMT_YUV420P;
    yuv_->width = codec_->width;
    yuv_->height = codec_->height;
    if ((err = av_frame_get_buffer(yuv_.get(), 0)) < 0)
      return std::unexpected(movie_encoder_error("could not allocate the video frame", err, 0));
    packet_ = av_packet_alloc();
    if (!packet_) return std::unexpected(std::string("could not allocate the video packet"));
    status_ = mp4_status_writing;
    // Started last, so `run` finds every field ready, and an earlier error return leaves no thread
    // to join.
    thread_ = std::thread([this] { run(); });
    return {};
  }

  std::expected<void, std::string> append_frame(std::span<const std::uint8_t> rgba) override {
    if (cancel_->load()) return std::unexpected(std::string(cancelled_text));
    // Widened before multiplying, since a 32-bit product could wrap. A 1920 × 1080 frame needs
    // 8,294,400 bytes.
    const std::uint64_t expected = std::uint64_t{width_} * height_ * 4;
    if (rgba.size() != expected)
      return std::unexpected(fmt::format("RGBA frame has {} bytes; expected {}", rgba.size(), expected));
    if (closed_) return std::unexpected(std::string("the MP4 writer is closed"));
    const auto start = std::chrono::steady_clock::now();
    {
      std::unique_lock lock(mutex_);
      std::optional<Mp4WaitCount> waiting;
      // With the encoder thread held, two frames fit and the third call waits here. A writer that
      // has failed also enters the loop, to return its error.
      while (queue_.size() >= mp4_queue_capacity || status_ != mp4_status_writing) {
        // Counted on the first round only, so a call that finds room at once never shows as
        // waiting; leaving the block by any path takes the count back.
        if (!waiting) waiting.emplace();
        if (cancel_->load()) return std::unexpected(std::string(cancelled_text));
        if (status_ != mp4_status_writing)
          return std::unexpected(
              movie_encoder_error("the MP4 writer stopped accepting frames", error_code_, status_));
        if (seconds_exceeded(start))
          return std::unexpected(std::string("timed out waiting for the MP4 writer's backpressure"));
        changed_.wait_for(lock, mp4_poll);
      }
    }
    // The pixel buffer: BGRA with opaque alpha, as the encoder thread converts it.
    FramePtr buffer(av_frame_alloc());
    if (!buffer) return std::unexpected(std::string("could not allocate a video pixel buffer"));
    buffer->format = AV_PIX_FMT_BGRA;
    buffer->width = static_cast<int>(width_);
    buffer->height = static_cast<int>(height_);
    if (const int err = av_frame_get_buffer(buffer.get(), 0); err < 0)
      return std::unexpected(movie_encoder_error("could not allocate a video pixel buffer", err, 0));
    // FFmpeg may pad rows for alignment, so the row stride can exceed width × 4 and is passed on
    // to the copy.
    if (buffer->linesize[0] < static_cast<int>(width_ * 4))
      return std::unexpected(std::string("the video pixel buffer row is too short"));
    copy_rgba_to_bgra(rgba, width_, height_, buffer->data[0], static_cast<std::size_t>(buffer->linesize[0]));
    // The count goes up only after the frame is queued, so a failed call leaves no gap in the
    // timestamps.
    buffer->pts = static_cast<std::int64_t>(appended_);
    {
      std::scoped_lock lock(mutex_);
      // The lock was released during the copy so that the encoder could go on. The room found
      // earlier is still there, because only this thread adds frames.
      queue_.push_back(std::move(buffer));
    }
    changed_.notify_all();
    ++appended_;
    return {};
  }

  std::expected<void, std::string> finish() override {
    if (cancel_->load()) {
      cancel();
      return std::unexpected(std::string(cancelled_text));
    }
    {
      std::scoped_lock lock(mutex_);
      // Frames still queued are encoded first; `run` acts on the request once the queue is empty.
      finish_requested_ = true;
    }
    changed_.notify_all();
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    for (;;) {
      // Tested before the cancel flag and the time limit, so a movie that is already complete
      // counts as a success even if a cancel arrives now.
      if (status_ != mp4_status_writing) {
        closed_ = true;
        if (status_ == mp4_status_completed) return {};
        // The text is built before `cancel`, which may overwrite the status with cancelled. The
        // lock must go too: `cancel` takes the same mutex, and the thread it joins needs it to
        // leave.
        const std::string text =
            movie_encoder_error("the MP4 writer did not complete the movie", error_code_, status_);
        lock.unlock();
        cancel();
        return std::unexpected(text);
      }
      const bool cancelled = cancel_->load();
      if (cancelled || seconds_exceeded(start)) {
        lock.unlock();
        cancel();
        return std::unexpected(std::string(cancelled ? cancelled_text : "Timed out finalizing the movie"));
      }
      changed_.wait_for(lock, mp4_poll);
    }
  }

  void cancel() override {
    closed_ = true;
    {
      std::scoped_lock lock(mutex_);
      cancel_requested_ = true;
    }
    changed_.notify_all();
    // Waits for the frame in work, if there is one. From here on `format_` and `status_` belong to
    // this thread and are used without the lock.
    stop_thread();
    if (format_ && format_->pb) avio_closep(&format_->pb);
    // A completed movie is kept, so calling this after a successful `finish` deletes nothing.
    // Clearing `created_file_` keeps a repeated call from removing the path again.
    if (created_file_ && status_ != mp4_status_completed) {
      std::remove(path_.c_str());
      created_file_ = false;
      status_ = mp4_status_cancelled;
    }
  }

  std::uint64_t appended() const noexcept override { return appended_; }

 private:
  void stop_thread() {
    if (thread_.joinable()) thread_.join();
  }

  // Records a failure of the encoder thread; the owner sees it as the writer's status.
  void fail(int code) {
    std::scoped_lock lock(mutex_);
    error_code_ = code;
    status_ = mp4_status_failed;
  }

  // Sends one frame (or the flush, for null) and writes every packet the encoder has ready.
  int encode(AVFrame* frame) {
    int err = avcodec_send_frame(codec_, frame);
    while (err >= 0) {
      err = avcodec_receive_packet(codec_, packet_);
      // Not failures: EAGAIN means the encoder wants more input before it gives a packet, and EOF
      // that a flush has drained it.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return 0;
      if (err < 0) return err;
      // From frame ticks to the stream's: if the muxer chose 1/15360 at 30 fps, pts 1 becomes 512.
      av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      // The muxer takes over the packet's data and leaves the packet blank, so one packet serves
      // the whole movie.
      err = av_interleaved_write_frame(format_, packet_);
    }
    return err;
  }

  void run() {
    for (;;) {
      FramePtr frame;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          // Read once per round, so that a hold lifted meanwhile is seen by the next 2 ms poll.
          const bool held = mp4_encoders_held.load();
          // A cancel gets through even while held. After a failure the status is no longer
          // writing, so the thread stays parked here until `cancel` releases it.
          if (cancel_requested_ ||
              (!held && status_ == mp4_status_writing && (!queue_.empty() || finish_requested_)))
            break;
          // Lifting a hold notifies nobody, hence the timed wait. Otherwise a plain wait will do,
          // as `append_frame`, `finish` and `cancel` each notify.
          if (held)
            changed_.wait_for(lock, mp4_poll);
          else
            changed_.wait(lock);
        }
        if (cancel_requested_) return;
        if (queue_.empty()) break;  // finishing
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
      // Tells a waiting `append_frame` that the queue has room.
      changed_.notify_all();
      // The encoder may still hold references to the previous picture. This gives `yuv_` fresh
      // buffers in that case; otherwise the conversion would overwrite a picture not yet encoded.
      int err = av_frame_make_writable(yuv_.get());
      if (err >= 0)
        sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, yuv_->data, yuv_->linesize);
      yuv_->pts = frame->pts;
      // Frees the BGRA copy before the encoding, which no longer needs it.
      frame.reset();
      if (err >= 0) err = encode(yuv_.get());
      if (err < 0) {
        fail(err);
        changed_.notify_all();
      }
    }
    // The encoder holds frames back for reordering and lookahead; the null frame brings them out.
    // Trailer and close follow only if the step before succeeded, and completed is reported after
    // the close, so `finish` cannot succeed on a partial file.
    int err = encode(nullptr);
    if (err >= 0) err = av_write_trailer(format_);
    if (err >= 0) err = avio_closep(&format_->pb);
    {
      std::scoped_lock lock(mutex_);
      if (err < 0) {
        error_code_ = err;
        status_ = mp4_status_failed;
      } else {
        status_ = mp4_status_completed;
      }
    }
    changed_.notify_all();
  }

  std::string path_;
  std::uint32_t width_, height_, fps_;
  MovieCancelFlag cancel_;
  std::uint64_t appended_ = 0;
  // Used by the owner's thread alone, so it needs no lock.
  bool closed_ = false;
  bool created_file_ = false;

  AVFormatContext* format_ = nullptr;
  // Owned by `format_` and freed with it.
  AVStream* stream_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwsContext* sws_ = nullptr;
  FramePtr yuv_;
  AVPacket* packet_ = nullptr;

  // Guards the queue, the two requests, the status and the error code; taken by both threads, never
  // together with another lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FramePtr> queue_;
  bool finish_requested_ = false;
  bool cancel_requested_ = false;
  // 0 until `open` succeeds, then writing, then completed or failed; `cancel` turns anything but
  // completed into cancelled when it removes the file.
  int status_ = 0;
  int error_code_ = 0;
  std::thread thread_;
};

}  // namespace

// Checks no sizes: `rgba` must hold width × height × 4 bytes and `bgra` height rows. The pixel 10,
// 20, 30, 40 becomes 30, 20, 10, 255.
void copy_rgba_to_bgra(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                       std::uint8_t* bgra, std::size_t bytes_per_row) noexcept {
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = rgba.data() + std::size_t{y} * width * 4;
    std::uint8_t* dst = bgra + std::size_t{y} * bytes_per_row;
    for (std::uint32_t x = 0; x < width; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = 255;
    }
  }
}

void hold_mp4_encoders(bool hold) noexcept { mp4_encoders_held.store(hold); }

std::uint64_t mp4_appends_waiting() noexcept { return mp4_waiting_appends.load(); }

std::string movie_encoder_error(std::string_view context, int error_code, int status) {
  if (error_code != 0) return fmt::format("{}: {}", context, av_error_text(error_code));
  return fmt::format("{} (status {})", context, status);
}

std::expected<std::unique_ptr<MovieEncoder>, std::string> movie_encoder_open(
    const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t bitrate, MovieCancelFlag cancel) {
  if (auto loaded = load_ffmpeg(); !loaded) return std::unexpected(std::move(loaded.error()));
  // The encoder's progress notes are not the user's; its errors come back as texts.
  av_log_set_level(AV_LOG_ERROR);
  auto encoder = std::make_unique<Mp4MovieEncoder>(path, width, height, fps, std::move(cancel));
  if (auto opened = encoder->open(bitrate); !opened) {
    // Deletes the file if `open` got as far as creating it, and closes the encoder.
    encoder->cancel();
    return std::unexpected(std::move(opened.error()));
  }
  return std::unique_ptr<MovieEncoder>(std::move(encoder));
}

}  // namespace app
