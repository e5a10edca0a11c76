/*
 * Works out where a scale bar and its label go on an image and paints them into a pixel buffer.
 * Settings, image size and calibration pass through measure_scale_bar, which gives a layout in
 * fractional image pixels; draw_scale_bar_rgba rounds and clips the bar to whole pixels, writes
 * its colour and then hands over the label. The overloads without a font argument fetch one
 * through label_font and forward it; a null font means a bar without text.
 */
#include "ij-core/overlay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "ij-core/label_font.hpp"
#include "ij-core/numeric.hpp"

namespace ij::core {

namespace {

// [begin, end) of rounded pixel edges, clipped to [0, limit).
struct Span1 {
  std::uint64_t begin;
  std::uint64_t end;
};

// Rounds each edge separately, so a width can change by a pixel: 10.4 to 13.6 becomes [10, 14).
// Negative edges become 0 before the cast to unsigned, which would otherwise wrap them to huge
// values. A NaN edge also becomes 0.
Span1 clipped_span(double from, double to, std::uint64_t limit) {
  const auto a = saturate_round<std::int64_t>(from);
  const auto b = saturate_round<std::int64_t>(to);
  const std::uint64_t begin = a <= 0 ? 0 : std::min(static_cast<std::uint64_t>(a), limit);
  const std::uint64_t end = b <= 0 ? 0 : std::min(static_cast<std::uint64_t>(b), limit);
  // Reversed edges collapse to an empty span, keeping begin <= end.
  return {begin, std::max(begin, end)};
}

// Indexed by the enum's numeric value in both directions, so the order must follow
// ScaleBarPosition.
constexpr std::string_view position_texts[] = {"lower-right", "lower-left", "upper-right", "upper-left"};

}  // namespace

std::string_view scale_bar_position_text(ScaleBarPosition position) noexcept {
  // The mask keeps the index inside the four texts even for a value outside the enum.
  return position_texts[static_cast<std::size_t>(position) & 3];
}

std::optional<ScaleBarPosition> scale_bar_position_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(position_texts); ++i)
    if (position_texts[i] == text) return static_cast<ScaleBarPosition>(i);
  return std::nullopt;
}

// The length is the largest of 1, 2, 5 or 10 times a power of ten that fits in a fifth of the
// image width. With 2000 pixels and no calibration, d is 400 and e is 100, so 200 fits, 500 does
// not, and the length is 200.
ScaleBar ScaleBar::default_for(std::uint64_t width, std::uint32_t height,
                               const std::optional<Calibration>& calibration) {
  const double pixel_width = calibration ? calibration->pixel_width : 1.0;
  const double d = static_cast<double>(width) * pixel_width / 5.0;
  const double e = std::pow(10.0, std::floor(std::log10(d)));
  // log10 may land just below a whole power, so the next power up is tried as well.
  double length = e;
  for (double candidate : {2.0 * e, 5.0 * e, 10.0 * e})
    if (candidate <= d) length = candidate;
  ScaleBar bar;
  bar.length = length;
  // Integer division: heights below 600 get thickness 3, and those below 300 get font size 9.
  bar.thickness = std::max<std::uint32_t>(3, height / 150);
  bar.font_size = std::max<std::uint32_t>(9, height / 30);
  bar.color = {255, 255, 255};
  bar.position = ScaleBarPosition::LowerRight;
  bar.label = true;
  return bar;
}

std::string scale_bar_label_text(double length, const std::string& unit) {
  char buffer[512];
  // Fixed notation without a precision is the shortest text that reads back as the same value; a whole
  // number has no fraction digits in it.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, length, std::chars_format::fixed);
  std::string text = ec == std::errc{} ? std::string(buffer, end) : std::string("0");
  text += ' ';
  text += unit;
  return text;
}

ScaleBarLayout measure_scale_bar(const ScaleBar& bar, std::uint64_t width, std::uint64_t height,
                                 const std::optional<Calibration>& calibration, const LabelFont* font) {
  static const std::string pixel_unit = "px";
  const std::string& unit = calibration ? calibration->unit : pixel_unit;
  const double factor = calibration ? calibration->pixel_width : 1.0;

  ScaleBarLayout layout;
  if (bar.label) layout.label = scale_bar_label_text(bar.length, unit);
  const double tw = font && !layout.label.empty()
                        ? static_cast<double>(label_text_width(*font, layout.label, bar.font_size))
                        : 0.0;

  const double bar_px = bar.length / factor;
  const double fs = static_cast<double>(bar.font_size);
  const double m = std::fmax(0.6 * fs, 4.0);
  // Depends on bar.label, not on the font, so a null font does not shift the bar vertically.
  const double lh = bar.label ? 1.15 * fs : 0.0;
  const double t = static_cast<double>(bar.thickness);
  const double bw = std::fmax(bar_px, tw);  // fmax: a NaN text width leaves the bar's width
  const double w = static_cast<double>(width), h = static_cast<double>(height);

  double box_x = 0.0, box_y = 0.0;
  // The box holds the label line above the bar. With height 600, font size 20, thickness 4 and a
  // label, m is 12 and lh is 23, so a lower box starts at 561 and its bar at 584, ending 12 above
  // the edge.
  switch (bar.position) {
    case ScaleBarPosition::LowerRight:
      box_x = w - m - bw, box_y = h - m - (lh + t);
      break;
    case ScaleBarPosition::LowerLeft:
      box_x = m, box_y = h - m - (lh + t);
      break;
    case ScaleBarPosition::UpperRight:
      box_x = w - m - bw, box_y = m;
      break;
    case ScaleBarPosition::UpperLeft:
      box_x = m, box_y = m;
      break;
  }
  // Centres the narrower of bar and label: a 50-pixel bar under an 80-pixel label moves in by 15,
  // and label_x then comes back to box_x.
  layout.bar_x = box_x + (bw - bar_px) * 0.5;
  layout.bar_y = box_y + lh;
  layout.bar_width = bar_px;
  layout.bar_height = t;
  layout.label_x = layout.bar_x + (bar_px - tw) * 0.5;
  layout.label_y = box_y;
  layout.font_size = fs;
  return layout;
}

ScaleBarLayout measure_scale_bar(const ScaleBar& bar, std::uint64_t width, std::uint64_t height,
                                 const std::optional<Calibration>& calibration) {
  const auto font = label_font();
  return measure_scale_bar(bar, width, height, calibration, font.get());
}

void draw_scale_bar_rgba(std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                         std::uint64_t bytes_per_pixel, const ScaleBar& bar,
                         const std::optional<Calibration>& calibration, const LabelFont* font) {
  // Runs before any write. The loops below set three bytes per pixel and leave further channels as
  // they were.
  require_pixel_buffer(pixels, width, height, bytes_per_pixel, "draw_scale_bar_rgba");
  const ScaleBarLayout layout = measure_scale_bar(bar, width, height, calibration, font);

  const Span1 rows = clipped_span(layout.bar_y, layout.bar_y + layout.bar_height, height);
  const Span1 cols = clipped_span(layout.bar_x, layout.bar_x + layout.bar_width, width);
  for (std::uint64_t y = rows.begin; y < rows.end; ++y) {
    std::uint8_t* px = pixels.data() + (y * width + cols.begin) * bytes_per_pixel;
    for (std::uint64_t x = cols.begin; x < cols.end; ++x, px += bytes_per_pixel) {
      px[0] = bar.color.r;
      px[1] = bar.color.g;
      px[2] = bar.color.b;
    }
  }

  if (font && bar.label && !layout.label.empty())
    draw_label(*font, pixels, width, height, bytes_per_pixel, layout.label, layout.label_x, layout.label_y,
               layout.font_size, bar.color);
}

void draw_scale_bar_rgba(std::span<std::uint8_t> pixels, std::uint64_t width, std::uint64_t height,
                         std::uint64_t bytes_per_pixel, const ScaleBar& bar,
                         const std::optional<Calibration>& calibration) {
  const auto font = label_font();
  draw_scale_bar_rgba(pixels, width, height, bytes_per_pixel, bar, calibration, font.get());
}

}  // namespace ij::core
