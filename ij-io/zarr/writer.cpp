#include "ij-io/zarr/writer.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "ij-core/doc.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/file/detail.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::Hyperstack;
using ij::core::ImageDocument;
using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::SharedPlane;

namespace {

constexpr std::uint64_t max_chunk_side = 256;

IoError rgb_channels_error() {
  return IoError::unsupported_pixel_format(
      "Zarr RGB export requires one color channel; use TIFF for multichannel RGB");
}
IoError too_many_channels_error(std::uint64_t channels) {
  return IoError::message(fmt::format(
      "Zarr export is limited to {} channels, this image has {}; export fewer channels or use TIFF",
      max_channels, channels));
}
IoError too_many_planes_error() {
  return IoError::message(
      "Zarr export is limited to one million planes (channels × slices × frames); export a substack or use "
      "TIFF");
}
IoError spacing_error() { return IoError::message("Zarr spacing must be finite and positive"); }
IoError destination_exists_error() {
  return IoError::message("Choose a new Zarr destination folder; existing stores are kept intact");
}

// Closes a descriptor on every path out of a function.
struct FdCloser {
  int fd = -1;
  explicit FdCloser(int f) noexcept : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  [[nodiscard]] std::expected<void, IoError> close() {
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
    return {};
  }
};

std::expected<void, IoError> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

std::expected<void, IoError> sync_folder(const fs::path& path) {
  FdCloser folder{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return std::unexpected(IoError::os(errno));
  if (auto r = sync_file(folder.fd); !r) return r;
  return folder.close();
}

// Creates (or truncates) a file of the store.
std::expected<int, IoError> create_chunk_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  return fd;
}

// One chunk file: created and written; its descriptor is returned for the full sync and the close. `fault`
// is the test fault of the export's own thread; this may run on any pool thread.
std::expected<int, IoError> write_chunk_file(const fs::path& path, std::span<const std::byte> bytes,
                                             const std::optional<ArmedExportFault>& fault) {
  auto fd = create_chunk_file(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  FdCloser file{*fd};
  if (fault && (fault->step == ExportStep::ChunkWrite || fault->step == ExportStep::Write))
    return std::unexpected(IoError::os(fault->error_number));
  if (auto r = write_all(file.fd, bytes); !r) return std::unexpected(std::move(r).error());
  if (fault && fault->step == ExportStep::FileFlush) return std::unexpected(IoError::os(fault->error_number));
  return std::exchange(file.fd, -1);
}

// A deflate stream set up once per thread for gzip level 1 and reset for every chunk.
class GzipStream {
 public:
  GzipStream() {
    // Window 15 + 16: a gzip member (header with mtime 0, so equal input gives equal bytes).
    ok_ = deflateInit2(&stream_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ok_) deflateEnd(&stream_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::expected<void, IoError> compress(std::span<const std::byte> in, std::vector<std::byte>& out) {
    if (!ok_ || deflateReset(&stream_) != Z_OK)
      return std::unexpected(IoError::io("gzip: compressor failed"));
    // Chunks hold at most 256 × 256 four-byte samples, far inside zlib's 32-bit counts.
    out.resize(deflateBound(&stream_, static_cast<uLong>(in.size())));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FINISH) != Z_STREAM_END)
      return std::unexpected(IoError::io("gzip: compressor failed"));
    out.resize(stream_.total_out);
    return {};
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

std::string_view data_type_name(PixelType type) {
  switch (type) {
    case PixelType::U16:
      return "uint16";
    case PixelType::F32:
      return "float32";
    default:
      return "uint8";
  }
}

std::uint64_t sample_bytes(const ZarrExportLayout& layout) {
  if (layout.data_type == "uint16") return 2;
  if (layout.data_type == "float32") return 4;
  return 1;
}

OrderedJson axis(std::string_view name, std::string_view type, bool millimetres) {
  OrderedJson a = {{"name", name}, {"type", type}};
  if (millimetres) a["unit"] = "millimeter";
  return a;
}

// ---- chunks ----

// One plane of the store: its position, its folder, and the whole plane when the stack cannot read regions
// of it (read once and cut into chunks here, instead of loading it again for every chunk).
struct PlaneWork {
  std::uint64_t t = 0, c = 0, z = 0;
  std::uint64_t read_channel = 0;  // 0 for RGB, where c is the colour component
  fs::path folder;
  SharedPlane whole;
};

// One chunk row of one plane: the unit of parallel work.
struct RowWork {
  std::uint64_t sequence = 0;
  std::shared_ptr<const PlaneWork> plane;
  std::uint64_t row = 0;
};

// The failure with the lowest sequence number among those seen; later work is skipped once one exists.
class FirstFailure {
 public:
  void record(std::uint64_t sequence, IoError error) {
    std::scoped_lock lock(mutex_);
    if (!error_ || sequence < sequence_) {
      sequence_ = sequence;
      error_ = std::move(error);
    }
    failed_.store(true, std::memory_order_relaxed);
  }
  [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::optional<IoError> take() {
    std::scoped_lock lock(mutex_);
    return std::move(error_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;  // guards sequence_ and error_; a leaf lock, held only to compare and store
  std::uint64_t sequence_ = 0;
  std::optional<IoError> error_;
};

// Files and folders of the store waiting for their full sync, which a few threads of their own run: a sync
// waits on the disk for milliseconds, and on the compressing threads it would leave cores idle, while many
// syncs in flight let the file system commit them together. Every file is still synced and closed before
// the store is published. At most `capacity` descriptors wait at once; a writer waits for room.
class SyncQueue {
 public:
  SyncQueue(FirstFailure& failure, std::size_t threads, std::size_t capacity)
      : failure_(failure), capacity_(capacity) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SyncQueue() { finish(); }
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  /// Takes `fd`: it is synced and closed; a failure is recorded under `sequence`.
  void push(int fd, std::uint64_t sequence) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return jobs_.size() < capacity_; });
      jobs_.push_back({fd, sequence});
    }
    ready_.notify_one();
  }

  /// Waits until every pushed descriptor is synced and closed, and ends the threads.
  void finish() {
    {
      const std::scoped_lock lock(mutex_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  struct Job {
    int fd;
    std::uint64_t sequence;
  };

  void work() {
    while (true) {
      Job job{};
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      room_.notify_one();
      FdCloser file{job.fd};
      auto synced = sync_file(file.fd);
      auto closed = file.close();
      if (!synced)
        failure_.record(job.sequence, std::move(synced).error());
      else if (!closed)
        failure_.record(job.sequence, std::move(closed).error());
    }
  }

  FirstFailure& failure_;
  const std::size_t capacity_;
  std::mutex mutex_;  // guards jobs_ and done_; a leaf lock
  std::condition_variable ready_, room_;
  std::deque<Job> jobs_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

struct ChunkScratch {
  std::vector<std::byte> samples;
  std::vector<std::byte> compressed;
  GzipStream gzip;
};

class ChunkWriter {
 public:
  ChunkWriter(const Hyperstack& stack, const ZarrExportLayout& layout, const fs::path& chunk_root)
      : stack_(stack), layout_(layout), chunk_root_(chunk_root), fault_(armed_export_fault()) {}

  std::expected<void, IoError> run() {
    const std::size_t tokens = 2 * static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    SyncQueue syncs(failure_, sync_threads, sync_capacity);
    syncs_ = &syncs;
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, RowWork>(tbb::filter_mode::serial_in_order,
                                                [this](tbb::flow_control& fc) { return next_row(fc); }) &
                    tbb::make_filter<RowWork, void>(tbb::filter_mode::parallel,
                                                    [this](const RowWork& work) { write_row(work); }));
    syncs.finish();
    syncs_ = nullptr;
    if (auto error = failure_.take()) return std::unexpected(std::move(*error));
    // Every entry exists now: flush the folders above the chunk rows, which `write_row` flushed itself.
    tbb::parallel_for(std::size_t{0}, folders_.size(), [this](std::size_t k) {
      if (auto r = sync_folder(folders_[k]); !r) failure_.record(k, std::move(r).error());
    });
    if (auto error = failure_.take()) return std::unexpected(std::move(*error));
    return {};
  }

 private:
  // The next chunk row in store order (t, then c, then z, then the row), its plane prepared when the row is
  // the plane's first. Runs serially.
  RowWork next_row(tbb::flow_control& fc) {
    if (failure_.failed() || t_ == layout_.frames()) {
      fc.stop();
      return {};
    }
    if (row_ == 0) {
      auto plane = start_plane();
      if (!plane) {
        failure_.record(sequence_, std::move(plane).error());
        fc.stop();
        return {};
      }
      plane_ = std::move(*plane);
    }
    RowWork work{sequence_++, plane_, row_};
    if (++row_ == layout_.chunk_rows()) {
      row_ = 0;
      if (++z_ == layout_.slices()) {
        z_ = 0;
        if (++c_ == layout_.channels()) {
          c_ = 0;
          ++t_;
        }
      }
    }
    return work;
  }

  // Folders of the plane at (t_, c_, z_) and its rows, and the whole plane when regions cannot be read.
  std::expected<std::shared_ptr<const PlaneWork>, IoError> start_plane() {
    auto plane = std::make_shared<PlaneWork>();
    plane->t = t_;
    plane->c = c_;
    plane->z = z_;
    plane->read_channel = layout_.rgb ? 0 : c_;
    const fs::path frame_folder = chunk_root_ / std::to_string(t_);
    const fs::path channel_folder = frame_folder / std::to_string(c_);
    plane->folder = channel_folder / std::to_string(z_);
    if (c_ == 0 && z_ == 0) {
      if (auto r = make_folder(frame_folder); !r) return std::unexpected(std::move(r).error());
      folders_.push_back(frame_folder);
    }
    if (z_ == 0) {
      if (auto r = make_folder(channel_folder); !r) return std::unexpected(std::move(r).error());
      folders_.push_back(channel_folder);
    }
    if (auto r = make_folder(plane->folder); !r) return std::unexpected(std::move(r).error());
    folders_.push_back(plane->folder);
    for (std::uint64_t i = 0; i < layout_.chunk_rows(); ++i)
      if (auto r = make_folder(plane->folder / std::to_string(i)); !r)
        return std::unexpected(std::move(r).error());
    if (!stack_.supports_region_reads(plane->read_channel, z_, t_)) {
      auto whole = stack_.plane_at_czt(plane->read_channel, z_, t_);
      if (!whole) return std::unexpected(IoError::stack(std::move(whole).error()));
      plane->whole = std::move(*whole);
    }
    return plane;
  }

  void write_row(const RowWork& work) {
    if (failure_.failed()) return;
    if (auto r = write_row_chunks(work); !r) failure_.record(work.sequence, std::move(r).error());
  }

  std::expected<void, IoError> write_row_chunks(const RowWork& work) {
    const PlaneWork& plane = *work.plane;
    ChunkScratch& scratch = scratch_.local();
    const std::uint64_t cw = layout_.chunk_width(), ch = layout_.chunk_height();
    scratch.samples.resize(layout_.chunk_bytes());
    const PixelType expected = stack_.pixel_type();
    const fs::path row_folder = plane.folder / std::to_string(work.row);
    const std::uint64_t y = work.row * ch;
    const std::uint64_t h = std::min(ch, layout_.height() - y);
    for (std::uint64_t j = 0; j < layout_.chunk_columns(); ++j) {
      const std::uint64_t x = j * cw;
      const std::uint64_t w = std::min(cw, layout_.width() - x);
      // Edge chunks keep their full shape; what lies outside the image is zero.
      if (w < cw || h < ch) std::fill(scratch.samples.begin(), scratch.samples.end(), std::byte{0});
      if (plane.whole) {
        if (plane.whole->pixel_type() != expected) return std::unexpected(IoError::dimension_mismatch());
        chunk_region_bytes(*plane.whole, x, y, w, h, cw, static_cast<unsigned>(plane.c), scratch.samples);
      } else {
        auto region = stack_.plane_region_at_czt(plane.read_channel, plane.z, plane.t, {x, y, w, h});
        if (!region) return std::unexpected(IoError::stack(std::move(region).error()));
        const PlaneBuffer& part = **region;
        if (part.pixel_type() != expected || part.width() != w || part.height() != h)
          return std::unexpected(IoError::dimension_mismatch());
        chunk_region_bytes(part, 0, 0, w, h, cw, static_cast<unsigned>(plane.c), scratch.samples);
      }
      if (auto r = scratch.gzip.compress(scratch.samples, scratch.compressed); !r) return r;
      auto fd = write_chunk_file(row_folder / std::to_string(j), scratch.compressed, fault_);
      if (!fd) return std::unexpected(std::move(fd).error());
      syncs_->push(*fd, work.sequence);
    }
    // The row's folder, once all its entries exist.
    const int folder = ::open(row_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::unexpected(IoError::os(errno));
    syncs_->push(folder, work.sequence);
    return {};
  }

  const Hyperstack& stack_;
  const ZarrExportLayout& layout_;
  const fs::path& chunk_root_;
  const std::optional<ArmedExportFault> fault_;
  // Syncs in flight at once: enough for the file system to commit many together.
  static constexpr std::size_t sync_threads = 16;
  static constexpr std::size_t sync_capacity = 256;

  tbb::enumerable_thread_specific<ChunkScratch> scratch_;
  FirstFailure failure_;
  SyncQueue* syncs_ = nullptr;  // while `run` runs the pipeline
  // Position of the next row and the plane it belongs to; touched only by the serial first stage.
  std::uint64_t t_ = 0, c_ = 0, z_ = 0, row_ = 0, sequence_ = 0;
  std::shared_ptr<const PlaneWork> plane_;
  // Folders above the chunk rows, flushed at the end; appended only by the serial first stage.
  std::vector<fs::path> folders_;
};

}  // namespace

// ---- layout ----

std::uint64_t ZarrExportLayout::chunk_rows() const noexcept {
  return (height() + chunk_height() - 1) / chunk_height();
}
std::uint64_t ZarrExportLayout::chunk_columns() const noexcept {
  return (width() + chunk_width() - 1) / chunk_width();
}
std::uint64_t ZarrExportLayout::chunk_bytes() const noexcept {
  return chunk_height() * chunk_width() * sample_bytes(*this);
}

std::expected<ZarrExportLayout, IoError> zarr_export_layout(const ImageDocument& document) {
  const Hyperstack& stack = *document.stack;
  ZarrExportLayout layout;
  layout.rgb = stack.pixel_type() == PixelType::Rgb;
  if (layout.rgb && stack.channels() != 1) return std::unexpected(rgb_channels_error());
  const std::uint64_t channels = layout.rgb ? 3 : stack.channels();
  // The program's own reader refuses stores past these counts, so they are not written at all.
  if (channels > max_channels) return std::unexpected(too_many_channels_error(channels));
  const auto plane_count = ij::core::checked_product({channels, stack.slices(), stack.frames()});
  if (!plane_count || *plane_count > max_planes) return std::unexpected(too_many_planes_error());

  layout.shape = {stack.frames(), channels, stack.slices(), stack.height(), stack.width()};
  layout.chunk_shape = {1, 1, 1, std::min(stack.height(), max_chunk_side),
                        std::min(stack.width(), max_chunk_side)};
  layout.data_type = data_type_name(stack.pixel_type());

  if (const auto& calibration = document.calibration) {
    const std::string_view unit = ij::core::trim_unicode_space(calibration->unit);
    if (unit.empty() || unit == "pixel" || unit == "pixels" || unit == "unknown") {
      layout.pixel_width = calibration->pixel_width;
      layout.pixel_height = calibration->pixel_height;
      layout.z_spacing = calibration->z_spacing;
    } else {
      ij::core::Calibration trimmed = *calibration;
      trimmed.unit = std::string(unit);
      auto mm = export_unit(trimmed);
      if (!mm) return std::unexpected(std::move(mm).error());
      layout.pixel_width = mm->pixel_width;
      layout.pixel_height = mm->pixel_height;
      layout.z_spacing = mm->z_spacing;
      layout.physical = true;
    }
  }
  for (double v : {layout.pixel_width, layout.pixel_height, layout.z_spacing})
    if (!std::isfinite(v) || !(v > 0.0)) return std::unexpected(spacing_error());
  return layout;
}

// ---- JSON ----

OrderedJson json_shape(std::span<const std::uint64_t> values) {
  OrderedJson a = OrderedJson::array();
  for (std::uint64_t v : values) a.push_back(v);
  return a;
}

OrderedJson json_channel_list(const ImageDocument& document, const ZarrExportLayout& layout) {
  static constexpr std::string_view rgb_labels[] = {"Red", "Green", "Blue"};
  static constexpr std::string_view rgb_colors[] = {"FF0000", "00FF00", "0000FF"};
  OrderedJson channels = OrderedJson::array();
  for (std::uint64_t c = 0; c < layout.channels(); ++c) {
    const std::uint64_t display_index = layout.rgb ? 0 : c;
    const ij::core::ChannelDisplay* display =
        display_index < document.displays.size() ? &document.displays[display_index] : nullptr;
    std::string label;
    if (layout.rgb)
      label = rgb_labels[c];
    else if (document.channel_names && c < document.channel_names->size())
      label = (*document.channel_names)[c];
    else
      label = fmt::format("Channel {}", c + 1);
    double min = 0.0, max = 1.0;
    if (display && std::isfinite(display->min) && std::isfinite(display->max) &&
        !(display->max < display->min)) {
      min = display->min;
      max = display->max;
    }
    OrderedJson channel;
    channel["label"] = std::move(label);
    channel["active"] = display ? display->active : true;
    channel["color"] = layout.rgb ? rgb_colors[c] : std::string_view("FFFFFF");
    channel["window"] = {{"start", min}, {"end", max}, {"min", min}, {"max", max}};
    channels.push_back(std::move(channel));
  }
  return channels;
}

OrderedJson zarr_group_document(const ImageDocument& document, const ZarrExportLayout& layout, bool ome) {
  OrderedJson axes = OrderedJson::array(
      {axis("t", "time", false), axis("c", "channel", false), axis("z", "space", layout.physical),
       axis("y", "space", layout.physical), axis("x", "space", layout.physical)});
  OrderedJson scale = {{"type", "scale"},
                       {"scale", {1.0, 1.0, layout.z_spacing, layout.pixel_height, layout.pixel_width}}};
  OrderedJson dataset = {{"path", "0"},
                         {"coordinateTransformations", OrderedJson::array({std::move(scale)})}};
  OrderedJson multiscale;
  multiscale["axes"] = std::move(axes);
  multiscale["name"] = document.display_title();
  multiscale["datasets"] = OrderedJson::array({std::move(dataset)});
  OrderedJson omero;
  omero["channels"] = json_channel_list(document, layout);

  OrderedJson attributes;
  if (ome) {
    OrderedJson ngff;
    ngff["version"] = "0.5";
    ngff["multiscales"] = OrderedJson::array({std::move(multiscale)});
    ngff["omero"] = std::move(omero);
    attributes["ome"] = std::move(ngff);
  } else {
    attributes["multiscales"] = OrderedJson::array({std::move(multiscale)});
    attributes["omero"] = std::move(omero);
  }
  OrderedJson group;
  group["zarr_format"] = 3;
  group["node_type"] = "group";
  group["attributes"] = std::move(attributes);
  return group;
}

OrderedJson zarr_array_document(const ZarrExportLayout& layout) {
  OrderedJson array;
  array["zarr_format"] = 3;
  array["node_type"] = "array";
  array["shape"] = json_shape(layout.shape);
  array["data_type"] = layout.data_type;
  array["chunk_grid"] = {{"name", "regular"},
                         {"configuration", {{"chunk_shape", json_shape(layout.chunk_shape)}}}};
  array["chunk_key_encoding"] = {{"name", "default"}, {"configuration", {{"separator", "/"}}}};
  array["fill_value"] = 0;
  array["codecs"] = OrderedJson::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}},
                                        {{"name", "gzip"}, {"configuration", {{"level", 1}}}}});
  array["dimension_names"] = {"t", "c", "z", "y", "x"};
  array["attributes"] = {{"quellvista_rgb", layout.rgb}};
  return array;
}

std::expected<void, IoError> write_json_file(const fs::path& path, const OrderedJson& document) {
  std::string text;
  try {
    // The library reports text that is not UTF-8 only by throwing.
    text = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IoError::message(e.what()));
  }
  text.push_back('\n');
  auto fd = create_chunk_file(path);
  if (!fd) return std::unexpected(std::move(fd).error());
  FdCloser file{*fd};
  if (auto r = write_all(file.fd, std::as_bytes(std::span(text))); !r) return r;
  if (auto r = sync_file(file.fd); !r) return r;
  return file.close();
}

// ---- chunks ----

std::string chunk_path(std::uint64_t t, std::uint64_t c, std::uint64_t z, std::uint64_t i, std::uint64_t j) {
  return fmt::format("0/c/{}/{}/{}/{}/{}", t, c, z, i, j);
}

void chunk_region_bytes(const PlaneBuffer& plane, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                        std::uint64_t h, std::uint64_t chunk_width, unsigned component,
                        std::span<std::byte> chunk) {
  plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    const std::uint64_t plane_width = array.width();
    const T* samples = array.samples().data();
    for (std::uint64_t r = 0; r < h; ++r) {
      const T* src = samples + (y + r) * plane_width + x;
      if constexpr (std::is_same_v<T, ij::core::Rgb8>) {
        std::byte* dst = chunk.data() + r * chunk_width;
        for (std::uint64_t k = 0; k < w; ++k) {
          const ij::core::Rgb8 p = src[k];
          dst[k] = std::byte{component == 0 ? p.r : component == 1 ? p.g : p.b};
        }
      } else {
        std::byte* dst = chunk.data() + r * chunk_width * sizeof(T);
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(dst, src, w * sizeof(T));
        } else {
          for (std::uint64_t k = 0; k < w; ++k) {
            auto b = std::bit_cast<std::array<std::byte, sizeof(T)>>(src[k]);
            std::reverse(b.begin(), b.end());
            std::memcpy(dst + k * sizeof(T), b.data(), sizeof(T));
          }
        }
      }
    }
  });
}

std::expected<void, IoError> gzip_chunk(std::span<const std::byte> bytes, std::vector<std::byte>& out) {
  thread_local GzipStream stream;
  return stream.compress(bytes, out);
}

// ---- the store ----

std::expected<void, IoError> write_zarr_store_folder(const fs::path& folder, const ImageDocument& document,
                                                     const ZarrExportLayout& layout, bool ome) {
  const fs::path array_folder = folder / "0";
  if (auto r = make_folder(array_folder); !r) return r;
  if (auto r = write_json_file(folder / "zarr.json", zarr_group_document(document, layout, ome)); !r)
    return r;
  if (auto r = write_json_file(array_folder / "zarr.json", zarr_array_document(layout)); !r) return r;
  const fs::path chunk_root = array_folder / "c";
  if (auto r = make_folder(chunk_root); !r) return r;
  ChunkWriter writer(*document.stack, layout, chunk_root);
  if (auto r = writer.run(); !r) return r;
  for (const fs::path& f : {chunk_root, array_folder, folder})
    if (auto r = sync_folder(f); !r) return r;
  return {};
}

std::expected<void, IoError> write_zarr(const fs::path& destination, const ImageDocument& document,
                                        bool ome) {
  // Anything at the destination, even a dangling link, is kept. A lookup that fails for another reason does
  // not stop the export: the publication refuses to replace whatever is there.
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec)
    return std::unexpected(destination_exists_error());
  auto layout = zarr_export_layout(document);
  if (!layout) return std::unexpected(std::move(layout).error());
  const fs::path parent = destination.parent_path();
  auto store = create_temp_store_beside(parent.empty() ? fs::path(".") : parent);
  if (!store) return std::unexpected(std::move(store).error());
  // On failure the store folder is removed with its contents when `store` goes.
  if (auto r = write_zarr_store_folder(store->path(), document, *layout, ome); !r) return r;
  return publish_temp_store(std::move(*store), destination);
}

}  // namespace ij::io
