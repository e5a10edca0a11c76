/*
 * Turns the raw text and flags of parameter dialogs into checked values: pixel operations, slice
 * lists, montage grids, scale bars, calibrations and colours. Text is cut into pieces or trimmed,
 * read as a number, tested against its range and only then converted to an integer or packed into
 * a result. The first failure ends the work and comes back as a message for the user, so no
 * half-built result leaves a function. `param_dialog_operation` is the entry for dialogs that
 * change pixels and hands the longer cases to helpers. Apart from the clock-based noise seed,
 * results depend on the arguments alone, and nothing is shared between calls.
 */
#include "app/commands/image/param_fields.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "ij-core/ascii.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/limits.hpp"

namespace app {
namespace {

using ij::core::Calibration;
using ij::core::Rgb8;
using ij::core::ScaleBar;
using ij::ops::Interpolation;
using ij::ops::Operation;
using ui::ParamDialogKind;

constexpr std::string_view blanks = " \t\r\n\f\v";

// Splits at any of `separators`, skipping empty pieces.
std::vector<std::string_view> pieces(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further separator the search returns `npos`; the minimum turns that into the end
    // of the text, so the last piece is kept and the next start lies past the end and stops the
    // loop.
    const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Infinity and NaN are kept apart from text that is no number because callers treat them
// differently: the Rotate case has its own message for them, and the calibration reader would
// otherwise take such a word for a unit.
enum class Number : std::uint8_t { Finite, NotFinite, NotANumber };

// The whole (already trimmed) text as a decimal, told apart as finite, infinite or NaN, or no number.
std::pair<Number, double> read_decimal(std::string_view text) {
  const auto value = ij::core::parse_decimal_real(text, ij::core::NonFinite::Accepted);
  if (!value) return {Number::NotANumber, 0.0};
  return {std::isfinite(*value) ? Number::Finite : Number::NotFinite, *value};
}

// Reads a whole word as a signed 32-bit number; overflow or trailing characters, as in "12px",
// give none.
std::optional<int> read_int32(std::string_view text) {
  // `std::from_chars` does not accept a leading plus, so one is removed. The test for a following
  // minus keeps "+-5" from being read as -5.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string not_a_number(std::string_view name, std::string_view text) {
  return fmt::format("{}: not a number ({})", name, text);
}

// A field the operation reads: a finite number, else the field's refusal.
std::expected<double, std::string> number_field(std::string_view name, const std::string& text) {
  // Only the reading ignores surrounding space; the refusal quotes the text as it was typed.
  const auto [kind, value] = read_decimal(ij::core::trim_unicode_space(text));
  if (kind != Number::Finite) return std::unexpected(not_a_number(name, text));
  return value;
}

// Two fields read in order; the first refusal is the result.
std::expected<std::pair<double, double>, std::string> number_fields(std::string_view name_1,
                                                                    const std::string& text_1,
                                                                    std::string_view name_2,
                                                                    const std::string& text_2) {
  const auto first = number_field(name_1, text_1);
  if (!first) return std::unexpected(first.error());
  const auto second = number_field(name_2, text_2);
  if (!second) return std::unexpected(second.error());
  return std::pair{*first, *second};
}

// Any index is accepted: 0 and below mean none, 1 bilinear, 2 and above bicubic.
Interpolation interpolation_of(int index) {
  return index <= 0 ? Interpolation::None : index >= 2 ? Interpolation::Bicubic : Interpolation::Bilinear;
}

std::uint64_t saturated_u64(double value) {
  // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
  if (!(value > 0.0)) return 0;
  // The constant is 2^64. Converting a double of that size or more to the integer type is
  // undefined, so the limit is returned before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(value);
}

// Drops the fraction towards zero and clamps at both ends, since a cast out of range is undefined.
// NaN needs its own test here because it would fail both comparisons and reach the cast.
std::int64_t truncated_i64(double value) {
  if (std::isnan(value)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest value, so every double that
  // passes this test fits.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(value);
}

std::string size_out_of_range(double width, double height) {
  return fmt::format("size {}×{} out of range", ij::io::shortest_decimal(width),
                     ij::io::shortest_decimal(height));
}

// The limit is inclusive and applies to the sides after rounding, so 65536.4 is accepted as 65536.
constexpr double max_scaled_side = 65536.0;
// The number of 64-bit indices that fit in one work buffer.
constexpr std::uint64_t max_substack_slices = ij::ops::max_work_buffer_bytes / sizeof(std::uint64_t);

struct CanvasAnchor {
  std::string_view name;
  int x_part, y_part;  // 0: none, 1: half, 2: all of the difference
};
// An empty position means the centre, as do both spellings. For "top-right" the parts 2 and 0
// shift the image by the whole width difference and not at all vertically.
constexpr CanvasAnchor canvas_anchors[] = {
    {"", 1, 1},         {"center", 1, 1},       {"centre", 1, 1},
    {"top-left", 0, 0}, {"top", 1, 0},          {"top-right", 2, 0},
    {"left", 0, 1},     {"right", 2, 1},        {"bottom-left", 0, 2},
    {"bottom", 1, 2},   {"bottom-right", 2, 2},
};

// Halving rounds towards zero for growth and shrinkage alike: a difference of 5 gives 2, and -5
// gives -2.
std::int64_t anchored(std::int64_t difference, int part) {
  return part == 0 ? 0 : part == 1 ? difference / 2 : difference;
}

using OperationResult = std::expected<std::pair<Operation, std::string>, std::string>;

OperationResult scale_operation(std::uint64_t iw, std::uint64_t ih, const ParamFields& f) {
  const auto typed_width = number_field("width", f.value_1);
  if (!typed_width) return std::unexpected(typed_width.error());
  // Rounding comes before the range test, so 0.5 becomes 1 and is accepted while 0.4 becomes 0 and
  // is refused.
  const double width = std::round(*typed_width);
  double height = 0.0;
  if (ij::core::trim_unicode_space(f.value_2).empty()) {
    // A blank height keeps the proportions, using the width already rounded: a 512 × 256 image at
    // width 100 gets the height 256 · 100 / 512 = 50.
    height = std::round(double(ih) * width / double(iw));
  } else {
    const auto typed_height = number_field("height", f.value_2);
    if (!typed_height) return std::unexpected(typed_height.error());
    height = std::round(*typed_height);
  }
  // The negated form also refuses NaN and infinity, so the casts below receive whole numbers from
  // 1 to 65536.
  if (!(width >= 1.0 && width <= max_scaled_side && height >= 1.0 && height <= max_scaled_side))
    return std::unexpected(size_out_of_range(width, height));
  return std::pair{Operation{Operation::Resize{std::uint64_t(width), std::uint64_t(height),
                                               interpolation_of(f.interpolation), f.flag_1}},
                   std::string("Scale")};
}

OperationResult canvas_operation(std::uint64_t iw, std::uint64_t ih, const ParamFields& f) {
  const auto size = number_fields("width", f.value_1, "height", f.value_2);
  if (!size) return std::unexpected(size.error());
  // Fractions are cut, not rounded: 2.9 becomes 2, and 0.9 becomes 0, which the next test refuses.
  const std::int64_t w = truncated_i64(size->first), h = truncated_i64(size->second);
  if (w < 1 || h < 1) return std::unexpected(std::string("size must be positive"));
  // The position is compared in lower case and without outer space, so " Top-Left " matches.
  const std::string position = ij::core::ascii_lower(ij::core::trim_unicode_space(f.value_3));
  for (const CanvasAnchor& anchor : canvas_anchors) {
    if (anchor.name != position) continue;
    // Image sides beyond the signed range cannot exist; the differences are exact.
    const std::int64_t dx = w - std::int64_t(iw), dy = h - std::int64_t(ih);
    // At the centre, going from 100 to 105 pixels wide gives a difference of 5 and an offset of 2,
    // so the odd pixel falls on the right.
    return std::pair{Operation{Operation::Canvas{std::uint64_t(w), std::uint64_t(h),
                                                 anchored(dx, anchor.x_part), anchored(dy, anchor.y_part)}},
                     std::string("Canvas Size")};
  }
  return std::unexpected(fmt::format("unknown position {}", position));
}

OperationResult convolve_operation(const ParamFields& f) {
  auto rows = kernel_rows(f.value_1);
  if (!rows) return std::unexpected(rows.error());
  // The first row sets the width the others must match; no rows at all give 0, which is refused
  // below.
  const std::size_t width = rows->empty() ? 0 : rows->front().size();
  for (const auto& row : *rows)
    if (row.size() != width || width == 0)
      return std::unexpected(std::string("every kernel row needs the same number of values"));
  if (rows->empty()) return std::unexpected(std::string("every kernel row needs the same number of values"));
  const std::size_t height = rows->size();
  // An odd size gives the kernel a centre element: 3×3 passes, 4×3 does not.
  if (width % 2 == 0 || height % 2 == 0)
    return std::unexpected(fmt::format("kernel must have odd width and height (got {}×{})", width, height));
  Operation::Convolve convolve{{}, width, height, f.flag_1};
  convolve.kernel.reserve(width * height);
  // The rows are joined one after another, so the value at column x of row y sits at y · width +
  // x.
  for (const auto& row : *rows) convolve.kernel.insert(convolve.kernel.end(), row.begin(), row.end());
  return std::pair{Operation{std::move(convolve)}, std::string("Convolve")};
}

struct KindName {
  ParamDialogKind kind;
  std::string_view name;
};
// Dialog kinds without a pixel operation, listed so that the refusal in `param_dialog_operation`
// can name them.
constexpr KindName kind_names[] = {
    {ParamDialogKind::Substack, "Substack"},       {ParamDialogKind::Montage, "Montage"},
    {ParamDialogKind::ScaleBar, "ScaleBar"},       {ParamDialogKind::Colors, "Colors"},
    {ParamDialogKind::LineWidth, "LineWidth"},     {ParamDialogKind::NewImage, "NewImage"},
    {ParamDialogKind::Calibration, "Calibration"}, {ParamDialogKind::Hyperstack, "Hyperstack"},
    {ParamDialogKind::SetScale, "SetScale"},
};

struct NamedColour {
  std::string_view name;
  Rgb8 colour;
};
// Searched in both directions, by `parse_colour` and by `colour_name`, so names and colours must
// each stay unique for a colour to survive being written and read back.
constexpr NamedColour named_colours[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},       {"red", {255, 0, 0}},
    {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"cyan", {0, 255, 255}},    {"magenta", {255, 0, 255}}, {"gray", {128, 128, 128}},
    {"orange", {255, 200, 0}},
};

// Knows lower-case letters only; `parse_colour` lowers the text first. A negative result marks a
// character that is no hex digit.
int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<double> parse_finite_text(std::string_view text) {
  const auto [kind, value] = read_decimal(ij::core::trim_unicode_space(text));
  if (kind != Number::Finite) return std::nullopt;
  return value;
}

// Unlike `parse_finite_text`, this lets infinity and NaN through, so a caller that needs a finite
// value must test for it.
std::optional<double> parse_field_number(std::string_view text) {
  return ij::core::parse_decimal_real(ij::core::trim_unicode_space(text), ij::core::NonFinite::Accepted);
}

// Rows end at semicolons or line breaks, values at blanks or commas: "0 1 0; 1 4 1" gives two rows
// of three. Rows may differ in length here; `convolve_operation` is what insists on a rectangle.
std::expected<std::vector<std::vector<float>>, std::string> kernel_rows(std::string_view text) {
  std::vector<std::vector<float>> rows;
  for (const std::string_view row : pieces(text, ";\n\r")) {
    std::vector<float> values;
    for (const std::string_view piece : pieces(ij::core::trim_unicode_space(row), " \t\f\v,")) {
      const auto [kind, value] = read_decimal(piece);
      // The value is tested again as a float because a finite double can be too large for one:
      // 1e39 becomes infinite and is refused.
      if (kind != Number::Finite || !std::isfinite(float(value)))
        return std::unexpected(fmt::format("not a number: {}", piece));
      values.push_back(float(value));
    }
    // Rows without values are dropped, so a final semicolon or a blank line adds nothing.
    if (!values.empty()) rows.push_back(std::move(values));
  }
  return rows;
}

// Returns the operation with its display name, or the message for the user. The image size matters
// to Scale, Canvas and Rotate alone, and `noise_seed` to Noise alone.
std::expected<std::pair<Operation, std::string>, std::string> param_dialog_operation(
    ParamDialogKind kind, std::uint64_t image_width, std::uint64_t image_height, const ParamFields& f,
    std::uint64_t noise_seed) {
  switch (kind) {
    case ParamDialogKind::Scale:
      return scale_operation(image_width, image_height, f);
    case ParamDialogKind::Canvas:
      return canvas_operation(image_width, image_height, f);
    case ParamDialogKind::Rotate: {
      // Reads the angle directly instead of through `number_field`, which would give infinity the
      // same message as text that is no number.
      const auto [number, angle] = read_decimal(ij::core::trim_unicode_space(f.value_1));
      if (number == Number::NotANumber) return std::unexpected(not_a_number("angle", f.value_1));
      if (number == Number::NotFinite) return std::unexpected(std::string("Enter a finite angle."));
      return std::pair{build_rotate_operation(image_width, image_height, interpolation_of(f.interpolation),
                                              f.flag_1, angle),
                       std::string("Rotate")};
    }
    case ParamDialogKind::Translate: {
      const auto offset = number_fields("x offset", f.value_1, "y offset", f.value_2);
      if (!offset) return std::unexpected(offset.error());
      return std::pair{
          Operation{Operation::Translate{offset->first, offset->second, interpolation_of(f.interpolation)}},
          std::string("Translate")};
    }
    case ParamDialogKind::Unsharp: {
      const auto values = number_fields("radius", f.value_1, "weight", f.value_2);
      if (!values) return std::unexpected(values.error());
      const auto [radius, weight] = *values;
      // A weight of exactly 1 is refused along with a radius of 0.
      if (!(radius > 0.0 && weight >= 0.0 && weight < 1.0))
        return std::unexpected(std::string("radius must be > 0 and weight in 0–0.99"));
      return std::pair{Operation{Operation::Unsharp{radius, weight}}, std::string("Unsharp Mask")};
    }
    case ParamDialogKind::Convolve:
      return convolve_operation(f);
    case ParamDialogKind::Noise: {
      const auto sd = number_field("standard deviation", f.value_1);
      if (!sd) return std::unexpected(sd.error());
      return std::pair{Operation{Operation::Noise{*sd, noise_seed}}, std::string("Add Specified Noise")};
    }
    case ParamDialogKind::Outliers: {
      const auto values = number_fields("radius", f.value_1, "threshold", f.value_2);
      if (!values) return std::unexpected(values.error());
      // The flag is inverted on its way into the operation: a set `flag_1` passes false.
      return std::pair{Operation{Operation::Outliers{values->first, values->second, !f.flag_1}},
                       std::string("Remove Outliers")};
    }
    case ParamDialogKind::Nans: {
      const auto radius = number_field("radius", f.value_1);
      if (!radius) return std::unexpected(radius.error());
      return std::pair{Operation{Operation::RemoveNans{*radius}}, std::string("Remove NaNs")};
    }
    case ParamDialogKind::Enhance: {
      // Equalizing takes no number, so this comes before the field is read and a bad saturation
      // text cannot block it.
      if (f.flag_2) return std::pair{Operation{Operation::Equalize{}}, std::string("Equalize")};
      const auto saturated = number_field("saturated", f.value_1);
      if (!saturated) return std::unexpected(saturated.error());
      return std::pair{Operation{Operation::Normalize{*saturated}}, std::string("Normalize")};
    }
    default:
      break;
  }
  // The question mark remains for a kind that has neither a case above nor a row in `kind_names`.
  std::string_view name = "?";
  for (const KindName& row : kind_names)
    if (row.kind == kind) name = row.name;
  return std::unexpected(fmt::format("{} has no pixel operation", name));
}

// Without `enlarge` the image keeps its size. With it, a canvas large enough for the turned
// corners is put before the rotation in the chain; the other order would lose the corners before
// there is room for them.
Operation build_rotate_operation(std::uint64_t width, std::uint64_t height, Interpolation interp,
                                 bool enlarge, double angle) {
  const Operation rotate{Operation::Rotate{angle, interp}};
  if (!enlarge) return rotate;
  // Degrees to radians: the factor is pi / 180.
  const double theta = angle * 0.017453292519943295;
  const double s = std::abs(std::sin(theta)), c = std::abs(std::cos(theta));
  const double w = double(width), h = double(height);
  // The turned image's bounding box, rounded up and never smaller than the image. A 100 × 100
  // image at 45° needs 141.42, so 142. The small subtraction keeps rounding noise in the sine and
  // cosine from adding a pixel at angles such as 90°.
  const std::uint64_t canvas_w = std::max(width, saturated_u64(std::ceil(s * h + c * w - 1e-9)));
  const std::uint64_t canvas_h = std::max(height, saturated_u64(std::ceil(c * h + s * w - 1e-9)));
  // Half of the growth goes before the image, which keeps it centred: from 100 to 142 the offset
  // is 21. The maximum above ensures that the unsigned subtraction does not wrap.
  const Operation canvas{Operation::Canvas{canvas_w, canvas_h, std::int64_t(canvas_w - width) / 2,
                                           std::int64_t(canvas_h - height) / 2}};
  return Operation{Operation::Chain{{canvas, rotate}}};
}

std::uint64_t noise_seed_from_clock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The seed is never 0: a clock at or before its epoch gives 1.
  return ns > 0 ? std::uint64_t(ns) : 1;
}

// Accepts "#rrggbb" or a name from the table, in either letter case; outer space is not trimmed.
// "#ff8000" gives 255, 128, 0.
std::optional<Rgb8> parse_colour(std::string_view text) {
  const std::string lower = ij::core::ascii_lower(text);
  if (!lower.empty() && lower[0] == '#') {
    // The exact length makes the fixed indexing below stay inside the text and rules out short
    // forms such as "#fff".
    if (lower.size() != 7) return std::nullopt;
    std::array<std::uint8_t, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
      const int high = hex_digit(lower[1 + 2 * i]), low = hex_digit(lower[2 + 2 * i]);
      if (high < 0 || low < 0) return std::nullopt;
      parts[i] = std::uint8_t(high * 16 + low);
    }
    return Rgb8{parts[0], parts[1], parts[2]};
  }
  // Both spellings are read, but `colour_name` writes "gray".
  const std::string_view name = lower == "grey" ? std::string_view("gray") : std::string_view(lower);
  for (const NamedColour& row : named_colours)
    if (row.name == name) return row.colour;
  return std::nullopt;
}

std::string colour_name(Rgb8 colour) {
  for (const NamedColour& row : named_colours)
    if (row.colour == colour) return std::string(row.name);
  return fmt::format("#{:02x}{:02x}{:02x}", colour.r, colour.g, colour.b);
}

// Words that are not whole numbers are skipped, not refused: "a 5 b 7" gives 5 and 7. Each missing
// number takes its own fallback, so "12" replaces only the first.
std::pair<int, int> first_two_whole_numbers(std::string_view text, std::pair<int, int> fallback) {
  std::vector<int> found;
  for (const std::string_view word : pieces(text, blanks))
    if (const auto n = read_int32(word); n && found.size() < 2) found.push_back(*n);
  return {found.size() > 0 ? found[0] : fallback.first, found.size() > 1 ? found[1] : fallback.second};
}

// Reads a comma-separated list of "n", "first-last" or "first-last-step", counted from 1, into
// indices counted from 0. Order and repeats are kept: "3,1,3" gives 2, 0, 2, and "1-10-3" gives 0,
// 3, 6, 9.
std::expected<std::vector<std::uint64_t>, std::string> substack_indices(std::string_view spec,
                                                                        std::uint64_t slices) {
  std::vector<std::uint64_t> indices;
  for (const std::string_view raw : pieces(spec, ",")) {
    const std::string_view item = ij::core::trim_unicode_space(raw);
    if (item.empty()) continue;
    std::vector<std::uint64_t> numbers;
    std::size_t start = 0;
    bool bad = false;
    while (start <= item.size()) {
      const std::size_t end = std::min(item.find('-', start), item.size());
      const auto n = ij::core::parse_decimal(ij::core::trim_unicode_space(item.substr(start, end - start)));
      if (!n)
        bad = true;
      else
        numbers.push_back(*n);
      start = end + 1;
    }
    if (bad || numbers.size() > 3) return std::unexpected(fmt::format("bad slice spec: {}", item));
    // An item that is not bad has at least one number, because the loop above runs at least once
    // for a non-empty item.
    const std::uint64_t first = numbers[0];
    const std::uint64_t last = numbers.size() > 1 ? numbers[1] : first;
    // A step of 0 counts as 1; it would otherwise divide by zero in the count below.
    const std::uint64_t step = numbers.size() > 2 ? std::max<std::uint64_t>(numbers[2], 1) : 1;
    if (first < 1 || first > last || last > slices)
      return std::unexpected(fmt::format("slices must be within 1–{}: {}", slices, item));
    // Repeated ranges could ask for more indices than any stack needs; the list stays within one work
    // buffer, counted before it grows.
    const std::uint64_t count = (last - first) / step + 1;
    // Subtracting from the limit avoids an overflow that adding to the size could cause, and
    // earlier items have already kept the size within the limit. For "1-10-3" the count is 9 / 3 +
    // 1 = 4.
    if (count > max_substack_slices - indices.size())
      return std::unexpected(fmt::format("too many slices: at most {}", max_substack_slices));
    for (std::uint64_t z = first - 1; z <= last - 1; z += step) {
      indices.push_back(z);
      // Leaves before the next step would pass the last index. With a very large step the addition
      // could wrap around to a small number and the loop would go on.
      if (last - 1 - z < step) break;
    }
  }
  if (indices.empty()) return std::unexpected(std::string("no slices given"));
  return indices;
}

std::expected<MontageRequest, std::string> montage_request(std::string_view grid, std::string_view scale,
                                                           std::string_view border) {
  // "×" is two bytes in UTF-8; both are separators here, which no digit can be.
  std::vector<std::uint64_t> numbers;
  // Pieces that are no number are ignored, so "4x3", "4 × 3" and "4 by 3" all give 4 columns and 3
  // rows. What counts is that exactly two numbers remain.
  for (const std::string_view piece : pieces(grid, " \t\r\n\f\vx\xC3\x97"))
    if (const auto n = ij::core::parse_decimal(piece)) numbers.push_back(*n);
  if (numbers.size() != 2) return std::unexpected(std::string("columns and rows, e.g. 4 3"));
  MontageRequest request;
  request.columns = numbers[0];
  request.rows = numbers[1];
  // The result's pixel size is divided by the scale, so it must be a finite number above 0.
  const auto [kind, value] = read_decimal(ij::core::trim_unicode_space(scale));
  if (kind != Number::Finite || !(value > 0.0)) return std::unexpected(std::string("bad scale"));
  request.scale = value;
  const auto width = ij::core::parse_decimal(ij::core::trim_unicode_space(border));
  if (!width) return std::unexpected(std::string("bad border"));
  request.border = *width;
  return request;
}

std::expected<std::variant<ScaleBar, RemoveScaleBar>, std::string> scale_bar_from_fields(
    std::string_view length, std::string_view sizes, std::string_view placement, bool hide_text,
    bool remove) {
  // Removal is decided first, so the other fields may hold anything.
  if (remove) return RemoveScaleBar{};
  ScaleBar bar;
  const auto [kind, value] = read_decimal(ij::core::trim_unicode_space(length));
  if (kind != Number::Finite) return std::unexpected(std::string("length must be a number"));
  if (!(value > 0.0)) return std::unexpected(std::string("length must be positive"));
  bar.length = value;
  std::vector<std::uint32_t> numbers;
  for (const std::string_view word : pieces(sizes, blanks)) {
    const auto n = ij::core::parse_decimal(word);
    // The range is checked before the narrowing cast below, which would otherwise silently keep
    // only the low 32 bits.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(std::string("thickness and font size must be whole numbers"));
    numbers.push_back(std::uint32_t(*n));
  }
  if (numbers.size() != 2) return std::unexpected(std::string("give thickness and font size, e.g. \"8 28\""));
  // Small values are raised instead of refused: "0 2" becomes a thickness of 1 and a font size of
  // 4.
  bar.thickness = std::max<std::uint32_t>(numbers[0], 1);
  bar.font_size = std::max<std::uint32_t>(numbers[1], 4);
  const std::string words = ij::core::ascii_lower(placement);
  using ij::core::ScaleBarPosition;
  // Position and colour are searched for as parts of one text, in any order. "Upper-Left black"
  // gives a black bar at the upper left; without a known word the bar is white at the lower right.
  bar.position = words.find("lower-left") != std::string::npos    ? ScaleBarPosition::LowerLeft
                 : words.find("upper-right") != std::string::npos ? ScaleBarPosition::UpperRight
                 : words.find("upper-left") != std::string::npos  ? ScaleBarPosition::UpperLeft
                                                                  : ScaleBarPosition::LowerRight;
  bar.color = words.find("black") != std::string::npos ? Rgb8{0, 0, 0} : Rgb8{255, 255, 255};
  bar.label = !hide_text;
  return bar;
}

// An empty optional inside a successful result means uncalibrated pixels, which is different from
// an error.
std::expected<std::optional<Calibration>, std::string> calibration_from_fields(const ParamFields& f) {
  // The four fields are read as one line, so it does not matter how the values are spread over
  // them. The tokens are views into this string, which must live as long as they do.
  const std::string joined = fmt::format("{} {} {} {}", f.value_1, f.value_2, f.value_3, f.value_4);
  const std::vector<std::string_view> tokens = pieces(joined, blanks);
  std::vector<double> numbers;
  std::size_t next = 0;
  for (; next < tokens.size(); ++next) {
    const auto [kind, value] = read_decimal(tokens[next]);
    // The first word that is no number ends the sizes and is the unit. Infinity and NaN stay among
    // the numbers and are refused as sizes further down.
    if (kind == Number::NotANumber) break;
    numbers.push_back(value);
  }
  const std::string unit = next < tokens.size() ? std::string(tokens[next]) : std::string("px");
  // The unit is a single word and must come last.
  if (tokens.size() > next + 1)
    return std::unexpected(fmt::format("Unexpected text after the unit: {}", joined));
  // One number serves for width and height, and a missing depth is 1: "0.5 um" gives 0.5, 0.5 and
  // 1, and "0.5 0.5 2 um" sets all three.
  std::array<double, 3> sizes{};
  if (numbers.size() == 3)
    sizes = {numbers[0], numbers[1], numbers[2]};
  else if (numbers.size() == 2)
    sizes = {numbers[0], numbers[1], 1.0};
  else if (numbers.size() == 1)
    sizes = {numbers[0], numbers[0], 1.0};
  else
    return std::unexpected(fmt::format("Not a pixel size: {}", joined));
  for (const double size : sizes)
    if (!(std::isfinite(size) && size > 0.0))
      return std::unexpected(fmt::format("Pixel sizes must be positive: {}", joined));
  // Tested after the sizes, so "-1 px" is an error and not a way to clear the calibration. A
  // missing unit counts as "px" and also gives no calibration.
  if (unit == "px" || unit == "pixel" || unit == "pixels") return std::optional<Calibration>();
  return std::optional<Calibration>(
      Calibration{ij::core::normalize_unit(unit), sizes[0], sizes[1], sizes[2]});
}

// The size of one pixel from a known distance: 100 pixels that measure 50 units give 0.5 for both
// width and height. Depth cannot be learned from such a line, so the old spacing is kept, or 1
// without one.
std::optional<Calibration> scale_calibration(double pixels, double known, const std::string& unit,
                                             const std::optional<Calibration>& old) {
  if (!(pixels > 0.0 && known > 0.0) || unit.empty() || unit == "pixel" || unit == "px") return std::nullopt;
  const double size = known / pixels;
  // The division of two valid numbers can still overflow to infinity or vanish to 0, and neither
  // is a usable pixel size.
  if (!std::isfinite(size) || !(size > 0.0)) return std::nullopt;
  return Calibration{unit, size, size, old ? old->z_spacing : 1.0};
}

}  // namespace app
