#include "app/commands/analyze/line_plot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace app {
namespace {

struct PlotPoint {
  double x = 0.0;
  double y = 0.0;
};

void fill_plot_background(const RgbaImage& picture) {
  std::uint8_t* p = picture.pixels.get();
  for (std::size_t i = 0; i < std::size_t{picture.width} * picture.height; ++i, p += 4) {
    p[0] = 27;
    p[1] = 27;
    p[2] = 27;
    p[3] = 255;
  }
}

void put_plot_dot(const RgbaImage& picture, double x, double y) {
  const double tx = std::trunc(x), ty = std::trunc(y);
  if (!(tx >= 0.0 && ty >= 0.0 && tx < double(picture.width) && ty < double(picture.height))) return;
  std::uint8_t* p = picture.pixels.get() + (std::size_t(ty) * picture.width + std::size_t(tx)) * 4;
  p[0] = 120;
  p[1] = 200;
  p[2] = 255;
  p[3] = 255;
}

// Joins two points with dots; both lie inside the plot area, so the dot count stays below the picture's
// width.
void join_plot_points(const RgbaImage& picture, PlotPoint a, PlotPoint b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double k = std::max({std::floor(std::abs(dx)), std::floor(std::abs(dy)), 1.0});
  const int steps = int(k);
  for (int j = 0; j <= steps; ++j) put_plot_dot(picture, a.x + dx * j / k, a.y + dy * j / k);
}

}  // namespace

LinePlot render_line_plot(std::span<const double> values) {
  LinePlot plot{new_rgba_buffer(line_plot_width, line_plot_height), "no data"};
  fill_plot_background(plot.picture);
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (const double v : values) {
    sum += v;
    if (std::isnan(v)) continue;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  if (values.empty() || !std::isfinite(low)) return plot;
  const double range = high > low ? high - low : 1.0;
  const std::size_t n = values.size();
  // A value without a finite place (NaN, or infinite against an infinite range) is not joined: casting
  // such a coordinate to a pixel index is meaningless.
  const auto place = [&](std::size_t i) -> std::optional<PlotPoint> {
    const double x = line_plot_left + double(line_plot_right - line_plot_left) * double(i) / double(n - 1);
    const double y = line_plot_bottom - double(line_plot_bottom - line_plot_top) * (values[i] - low) / range;
    if (!std::isfinite(y)) return std::nullopt;
    return PlotPoint{x, y};
  };
  for (std::size_t i = 0; n >= 2 && i + 1 < n; ++i) {
    const auto a = place(i), b = place(i + 1);
    if (a && b) join_plot_points(plot.picture, *a, *b);
  }
  plot.text = fmt::format("n={}   min={:.1f}   max={:.1f}   mean={:.1f}", n, low, high, sum / double(n));
  return plot;
}

}  // namespace app
