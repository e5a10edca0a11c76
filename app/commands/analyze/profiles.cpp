/*
 * Computes three plots for one shared panel: the histogram of a plane or selection, the
 * intensities along a line and the mean of each slice through a stack. The commands copy their
 * input under the state lock and release it before the pixel work. The histogram and line profile
 * are finished within the call, while the Z-axis profile runs on a command thread and returns
 * through a completion. Each command raises a common request counter once it has its input, and
 * this is how a late Z-axis result learns that the panel now belongs to another plot.
 */
#include "app/commands/analyze/profiles.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <variant>

#include "app/commands/analyze/line_plot.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/canvas.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/document/measure_threads.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/histogram.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/limits.hpp"
#include "ij-ops/stats.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// Every plot command raises it; a Z-axis profile that finishes after a newer plot command is stale.
const SharedCounter& plot_request_counter() {
  // A function-local static is created once, on first use, even with several threads calling.
  static const SharedCounter counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  return counter;
}

// The request number of the newest Z-axis profile started.
std::atomic<std::uint64_t> newest_z_profile{0};

// Used both to set the status and to recognise it later in `finish_z_profile`, so both places must
// build the text here.
std::string measuring_slices_text(std::uint64_t slices) {
  return fmt::format("Measuring {} slices…", slices);
}

// Makes the panel visible last, when picture, caption and title already belong together.
void show_plot(ui::AppWindow& window, const RgbaImage& picture, const std::string& heading,
               const std::string& figures) {
  window.set_plot_image(to_qimage(picture));
  window.set_plot_caption(to_qstring(heading));
  window.set_plot_title(to_qstring(figures));
  window.set_plot_visible(true);
}

// The pixels of `plane` under `mask` in row order, as a plane one row high of the same type. The mask
// must not be empty.
ij::core::PlaneBuffer masked_pixel_row(const ij::core::PlaneBuffer& plane, const ij::core::RoiMask& mask,
                                       std::uint64_t count) {
  return plane.visit([&](const auto& pixels) {
    using T = std::decay_t<decltype(pixels.samples()[0])>;
    ij::core::Samples<T> row;
    // `count` is an upper bound, since mask pixels outside the plane are left out below.
    row.reserve(count);
    // Clips the mask rectangle to the plane: a mask 5 wide at x = 8 on a plane 10 wide contributes
    // columns 8 and 9 only.
    const std::uint64_t right = std::min(mask.x + mask.width, plane.width());
    const std::uint64_t bottom = std::min(mask.y + mask.height, plane.height());
    for (std::uint64_t j = mask.y; j < bottom; ++j)
      for (std::uint64_t i = mask.x; i < right; ++i)
        if (mask.data[(j - mask.y) * mask.width + (i - mask.x)] != 0) row.push_back(pixels.at(i, j));
    const std::uint64_t width = row.size();
    // `width` pixels in one row always fit the plane they came from.
    return *ij::core::PlaneBuffer::from_samples<T>(width, 1, std::move(row));
  });
}

// Also the canvas for a filled histogram: `render_histogram_plot` draws its bars over this opaque
// dark grey and replaces the text.
HistogramPlot empty_histogram_plot() {
  HistogramPlot plot{new_rgba_buffer(histogram_plot_width, histogram_plot_height),
                     "N=0 · No pixels in selection"};
  std::uint8_t* p = plot.picture.pixels.get();
  for (std::size_t i = 0; i < plot.picture.byte_size(); i += 4) {
    p[i] = p[i + 1] = p[i + 2] = 27;
    p[i + 3] = 255;
  }
  return plot;
}

// Holds its own copies and a shared plane, so the profile can be computed after the state lock is
// released.
struct ProfileInput {
  ij::core::SharedPlane plane;
  ij::core::RoiShape::Line line;
  std::optional<ij::core::Calibration> calibration;
  std::string title;
};

// Each axis is scaled before the length is taken, because pixels need not be square. With dx = 30,
// dy = 40, a pixel width of 0.5 and a pixel height of 0.25, the sides are 15 and 10 and the length
// is 18.03; without calibration it is 50.0 px.
std::string profile_length_text(const ProfileInput& input) {
  const double dx = input.line.x2 - input.line.x1, dy = input.line.y2 - input.line.y1;
  if (!input.calibration) return fmt::format("{:.1f} px", std::sqrt(dx * dx + dy * dy));
  const ij::core::Calibration& cal = *input.calibration;
  const double wx = dx * cal.pixel_width, wy = dy * cal.pixel_height;
  return fmt::format("{:.2f} {}", std::sqrt(wx * wx + wy * wy), cal.unit);
}

enum class ProfileTake : std::uint8_t { NoImage, NoLine, NotResident, Ready };

// The active entry's line, its current plane when in memory, calibration and title. Caller holds the lock.
ProfileTake take_profile_input(const AppState& state, ProfileInput& input) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return ProfileTake::NoImage;
  const ij::core::ImageDocument& doc = entry->document;
  // The line is looked for before the plane, so an image without one reports `NoLine` even when
  // its plane is not in memory either.
  const auto* line = doc.selection ? std::get_if<ij::core::RoiShape::Line>(&doc.selection->value) : nullptr;
  if (!line) return ProfileTake::NoLine;
  input.plane = doc.stack->resident_plane_at(doc.c, doc.z, doc.t);
  if (!input.plane) return ProfileTake::NotResident;
  input.line = *line;
  input.calibration = doc.calibration;
  input.title = doc.display_title();
  return ProfileTake::Ready;
}

constexpr HandlerRow profile_row_table[] = {
    {"show_histogram", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_show_histogram>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           show_histogram(w, context);
         })},
    {"plot_profile", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_plot_profile>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           plot_profile(w, context);
         })},
    {"plot_z_profile", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_plot_z_profile>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           plot_z_profile(w, context);
         })},
};

}  // namespace

std::vector<double> wide_line_profile(const ij::core::PlaneBuffer& plane,
                                      const ij::core::RoiShape::Line& line, int line_width) {
  // A width below 2 has nothing to average across, so the plain line profile serves it.
  if (line_width < 2) return ij::ops::line_profile(plane, line);
  const double dx = line.x2 - line.x1, dy = line.y2 - line.y1;
  const double length = std::sqrt(dx * dx + dy * dy);
  const double rounded = ij::core::round_half_away(length);
  const auto w = std::uint64_t(line_width);
  // NaN fails the first test; the product bounds the samples taken, not only the values returned.
  if (!(rounded >= 0.0) || rounded + 1.0 > double(ij::ops::max_line_profile_samples) / double(w)) return {};
  // The line is cut into n equal steps, giving n + 1 values: a length of 10.4 gives 10 steps of
  // 1.04 pixels and 11 values.
  const auto n = std::uint64_t(rounded);
  // A line shorter than half a pixel yields the single value at its start. Leaving here also keeps
  // the divisions by `length` and `n` below away from zero.
  if (n == 0) return {ij::core::bilinear_value(plane, line.x1, line.y1)};
  // Centres the samples on the line: a width of 3 uses offsets -1, 0 and 1, a width of 4 uses
  // -1.5, -0.5, 0.5 and 1.5.
  const double half = double(w - 1) / 2.0;
  // The unit vector at right angles to the line; a horizontal line with dx = 10 and dy = 0 gives
  // (0, 1), so the samples spread vertically.
  const double across_x = -dy / length, across_y = dx / length;
  std::vector<double> values;
  values.reserve(n + 1);
  for (std::uint64_t k = 0; k < n; ++k) {
    const double cx = line.x1 + double(k) * dx / double(n), cy = line.y1 + double(k) * dy / double(n);
    // Samples are narrowed to float and summed in float; a double sum could change the last digits
    // of the values.
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < w; ++i) {
      const double o = double(i) - half;
      sum += float(ij::core::bilinear_value(plane, cx + o * across_x, cy + o * across_y));
    }
    values.push_back(double(sum) / double(w));
  }
  // The last value is taken around the stored end point itself, so rounding in k * dx / n cannot
  // shift it.
  float sum = 0.0f;
  for (std::uint64_t i = 0; i < w; ++i) {
    const double o = double(i) - half;
    sum += float(ij::core::bilinear_value(plane, line.x2 + o * across_x, line.y2 + o * across_y));
  }
  values.push_back(double(sum) / double(w));
  return values;
}

// Without a mask the whole plane is counted. With one, the selected pixels are first gathered into
// a single row, so the statistics and the histogram both run over exactly the same pixels and need
// no mask of their own.
HistogramPlot render_histogram_plot(const ij::core::PlaneBuffer& plane, const ij::core::RoiMask* mask) {
  std::optional<ij::core::PlaneBuffer> gathered;
  if (mask) {
    const std::uint64_t count = mask->count();
    if (count == 0) return empty_histogram_plot();
    gathered = masked_pixel_row(plane, *mask, count);
  }
  const ij::core::PlaneBuffer& pixels = gathered ? *gathered : plane;
  if (pixels.width() == 0 || pixels.height() == 0) return empty_histogram_plot();
  const ij::ops::BasicStats stats =
      ij::ops::plane_statistics(pixels, ij::core::RoiMask::full(pixels.width(), pixels.height()));
  if (stats.count == 0) return empty_histogram_plot();
  const ij::core::PlaneHistogram histogram = ij::core::histogram(pixels);

  HistogramPlot plot = empty_histogram_plot();
  std::uint32_t largest = 0;
  std::size_t mode_bin = 0;
  for (std::size_t b = 0; b < histogram.counts.size(); ++b)
    if (histogram.counts[b] >= largest && histogram.counts[b] > 0) {
      largest = histogram.counts[b];
      mode_bin = b;
    }
  std::uint8_t* p = plot.picture.pixels.get();
  for (std::size_t b = 0; b < histogram.counts.size(); ++b) {
    // The fullest bin gets the full bar height and the others their share, rounded down, so a very
    // small bin may show no bar. The product is formed in 64 bits because a large count times the
    // height may not fit in 32.
    const auto h = std::uint32_t(std::uint64_t{histogram.counts[b]} * histogram_plot_bar_height /
                                 std::max<std::uint64_t>(largest, 1));
    // Row 0 is the top of the picture, so a bar of height h fills the last h rows.
    for (std::uint32_t y = histogram_plot_height - h; y < histogram_plot_height; ++y)
      for (std::size_t x = 2 * b; x < 2 * b + 2; ++x) {
        std::uint8_t* px = p + (std::size_t{y} * histogram_plot_width + x) * 4;
        px[0] = px[1] = px[2] = 200;
      }
  }
  const double bin_width = histogram.bin_width();
  // The mode is reported as the lower edge of its bin, not its centre: with a lower limit of 0 and
  // a bin width of 0.5, bin 3 reads 1.5.
  const double mode = histogram.lower + double(mode_bin) * bin_width;
  plot.text =
      fmt::format("N={}   mean={:.3f}   sd={:.3f}   min={}   max={}   mode={:.3f}   bins=256 × {:.4f}",
                  stats.count, stats.mean, stats.std_dev, stats.min, stats.max, mode, bin_width);
  return plot;
}

void finish_z_profile(ui::AppWindow& window, const ZProfileJob& job,
                      std::expected<std::vector<double>, std::string> means) {
  if (!job.request.current()) {
    // A newer histogram or line profile took the panel; nothing else will clear this job's status.
    const bool newest_profile = newest_z_profile.load() == job.request.value;
    // Two Z-axis profiles over equally many slices show the same text, so the request number
    // decides whose it is. The text is compared as well, so that a message set by something else
    // since then survives.
    if (newest_profile && window.status_message() == to_qstring(measuring_slices_text(job.stack->slices())))
      window.set_status_message(QString());
    return;
  }
  if (!means) {
    window.set_status_message(to_qstring(fmt::format("Z profile failed: {}", means.error())));
    return;
  }
  const LinePlot plot = render_line_plot(*means);
  show_plot(window, plot.picture, fmt::format("Z-axis profile — {}", job.title),
            fmt::format("mean per slice{}    {}", job.mask ? " (selection)" : "", plot.text));
  window.set_status_message(QString());
}

void plot_profile(ui::AppWindow& window, const SharedContext& context) {
  if (!require_plane_view(window)) return;
  ProfileInput input;
  // The temporary lock lasts until the end of this statement, so it covers the whole call and is
  // gone before any window property is written.
  const ProfileTake taken = take_profile_input(*context->state->lock(), input);
  // Only the missing line is explained to the user; without an image or a resident plane the
  // command ends quietly.
  if (taken == ProfileTake::NoLine)
    window.set_status_message(QStringLiteral("Plot Profile: draw a line first (Line tool)"));
  if (taken != ProfileTake::Ready) return;
  (void)RequestStamp::raise(plot_request_counter());
  const std::vector<double> values = wide_line_profile(*input.plane, input.line, window.line_width());
  const LinePlot plot = render_line_plot(values);
  show_plot(window, plot.picture, fmt::format("Profile — {}", input.title),
            fmt::format("length {}    {}", profile_length_text(input), plot.text));
}

void plot_z_profile(ui::AppWindow& window, const SharedContext& context) {
  if (!require_plane_view(window)) return;
  ZProfileJob job;
  bool single_slice = false;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const ij::core::ImageDocument& doc = entry->document;
    single_slice = doc.stack->slices() <= 1;
    // Sharing the stack keeps its data alive for the thread, even if the document is closed
    // meanwhile.
    job.stack = doc.stack;
    job.c = doc.c;
    job.t = doc.t;
    if (doc.selection && !single_slice)
      job.mask = ij::core::to_mask(*doc.selection, job.stack->width(), job.stack->height());
    job.title = doc.display_title();
  }
  if (single_slice) {
    window.set_status_message(QStringLiteral("Z-axis profile needs a stack"));
    return;
  }
  // Raised only after the refusals above, so a command that plots nothing does not make a running
  // profile stale.
  job.request = RequestStamp::raise(plot_request_counter());
  newest_z_profile.store(job.request.value);
  window.set_status_message(to_qstring(measuring_slices_text(job.stack->slices())));
  // The closure takes the job, so everything needed from it here, such as the slice count for the
  // status, is read beforehand.
  spawn_command_thread("Z-axis profile", [weak = context->window, job = std::move(job)]() mutable {
    auto means = std::make_shared<std::expected<std::vector<double>, std::string>>(
        z_axis_profile(job.stack, job.c, job.t, job.mask));
    (void)post_completion(weak, Completion{{}, [job = std::move(job), means](ui::AppWindow& w) {
                                             finish_z_profile(w, job, std::move(*means));
                                             return Refresh::None;
                                           }});
  });
}

void show_histogram(ui::AppWindow& window, const SharedContext& context) {
  if (!require_plane_view(window)) return;
  ij::core::SharedStack stack;
  std::optional<ij::core::RoiShape> selection;
  std::string title;
  std::uint64_t c = 0, z = 0, t = 0;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const ij::core::ImageDocument& doc = entry->document;
    stack = doc.stack;
    selection = doc.selection;
    title = doc.display_title();
    c = doc.c;
    z = doc.z;
    t = doc.t;
  }
  // Fetched after unlocking, from the copied stack and position, so that the state is not held
  // while the plane is obtained.
  auto plane = stack->plane_at_czt(c, z, t);
  if (!plane) return;
  // A selection without an area, such as a line, is ignored: the whole plane is counted and the
  // heading leaves out "(selection)".
  const bool area = selection && is_area_shape(*selection);
  std::optional<ij::core::RoiMask> mask;
  if (area) {
    // An area selection that covers no pixel of the plane counts no pixels, never the whole plane.
    mask = ij::core::to_mask(*selection, (*plane)->width(), (*plane)->height());
    if (!mask) mask = ij::core::RoiMask{};
  }
  (void)RequestStamp::raise(plot_request_counter());
  const HistogramPlot plot = render_histogram_plot(**plane, mask ? &*mask : nullptr);
  show_plot(window, plot.picture, fmt::format("Histogram — {}{}", title, area ? " (selection)" : ""),
            plot.text);
}

std::span<const HandlerRow> profile_command_rows() { return profile_row_table; }

}  // namespace app
