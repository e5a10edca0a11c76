#pragma once
// The texts of the parameter dialog read as what its commands need: numbers, a convolution kernel, the
// processing operation of the pixel kinds, slice lists, montage and scale-bar settings, a calibration and
// the two paint colours. Every reader is pure and says what was wrong in the words the dialog shows; the
// handlers (commands/image/params) read the window into `ParamFields` and show the refusals.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ij-core/calibration.hpp"
#include "ij-core/overlay.hpp"
#include "ij-ops/geometry.hpp"
#include "ij-ops/ops.hpp"
#include "ui/codes.hpp"

namespace app {

/// What the dialog holds when it is applied: its four texts, two check boxes and the interpolation index.
struct ParamFields {
  std::string value_1, value_2, value_3, value_4;
  bool flag_1 = false;
  bool flag_2 = false;
  int interpolation = 1;  ///< 0 none, 1 bilinear, 2 bicubic; others are clamped into 0…2
};

/// The text trimmed of white space and read as a decimal number (a leading "+" or "-", digits, point,
/// exponent); none when anything else is left or the value is not finite. Pure.
[[nodiscard]] std::optional<double> parse_finite_text(std::string_view text);

/// A decimal number typed into a field: the text without surrounding white space read whole ("1e3",
/// "inf" and "nan" included); none when it is empty or anything else. Pure.
[[nodiscard]] std::optional<double> parse_field_number(std::string_view text);

/// The kernel rows of `text`: rows end at ";" and line breaks, values are separated by white space and
/// commas, empty rows and pieces are skipped; "not a number: {value}" for the first value that is not a
/// finite number. Pure.
[[nodiscard]] std::expected<std::vector<std::vector<float>>, std::string> kernel_rows(std::string_view text);

/// The processing operation and its command label for the pixel kinds (Scale to Enhance), from the fields
/// and the size of the image it will run on; Noise takes `noise_seed`. Every field the kind reads must be a
/// finite number ("{name}: not a number ({text})"; Rotate: "Enter a finite angle."); then each kind's own
/// limits and messages. Other kinds give "{kind} has no pixel operation". Pure.
[[nodiscard]] std::expected<std::pair<ij::ops::Operation, std::string>, std::string> param_dialog_operation(
    ui::ParamDialogKind kind, std::uint64_t image_width, std::uint64_t image_height,
    const ParamFields& fields, std::uint64_t noise_seed);

/// The rotation the Rotate dialog asks for on a `width` × `height` plane: `Rotate`, or with `enlarge` a
/// `Chain` of a centred `Canvas` large enough for every corner of the rotated plane (a tolerance of 1e-9
/// keeps quarter and half turns of the plane at its own size), then the `Rotate`. Pure; never fails.
[[nodiscard]] ij::ops::Operation build_rotate_operation(std::uint64_t width, std::uint64_t height,
                                                        ij::ops::Interpolation interp, bool enlarge,
                                                        double angle);

/// The clock seed of the noise commands: nanoseconds since 1970 (wrapping), 1 for an earlier clock.
[[nodiscard]] std::uint64_t noise_seed_from_clock();

/// A colour name ("white", "black", "red", "green", "blue", "yellow", "cyan", "magenta", "gray" or
/// "grey", "orange"; ASCII case ignored) or "#rrggbb"; none for anything else. Pure.
[[nodiscard]] std::optional<ij::core::Rgb8> parse_colour(std::string_view text);
/// The colour's name when it is one of the named colours, else "#rrggbb" in lower-case digits. Pure.
[[nodiscard]] std::string colour_name(ij::core::Rgb8 colour);

/// The first and second whole numbers (optionally signed, 32-bit) among the blank-separated words of
/// `text`, each `fallback` member when missing. Pure.
[[nodiscard]] std::pair<int, int> first_two_whole_numbers(std::string_view text,
                                                          std::pair<int, int> fallback);

/// The 0-based slice indices of a substack list such as "1-10", "1,3,5" or "1-20-2" (start-end-step, a
/// step of 0 counting as 1) on a stack of `slices` slices, item after item, repeats kept. Refusals: "bad
/// slice spec: {item}", "slices must be within 1–{Z}: {item}", "no slices given", and "too many slices: at
/// most {n}" past 33,554,432 indices. Pure.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, std::string> substack_indices(std::string_view spec,
                                                                                      std::uint64_t slices);

/// A montage request from the dialog's texts.
struct MontageRequest {
  std::uint64_t columns = 1;
  std::uint64_t rows = 1;
  double scale = 1.0;
  std::uint64_t border = 0;
};
/// Columns and rows from `grid` ("4 3", "4x3", "4 × 3"; "columns and rows, e.g. 4 3"), the scale factor
/// ("bad scale": not a finite number above 0), the border width in pixels ("bad border"). Pure.
[[nodiscard]] std::expected<MontageRequest, std::string> montage_request(std::string_view grid,
                                                                         std::string_view scale,
                                                                         std::string_view border);

/// The Scale Bar dialog asks for the bar to go.
struct RemoveScaleBar {};
/// The bar the Scale Bar dialog describes, or its removal ("Remove scale bar", `remove`): length (a
/// positive number), thickness and font size (two whole numbers, raised to 1 and 4), position and colour
/// words, and whether the label is hidden. Pure.
[[nodiscard]] std::expected<std::variant<ij::core::ScaleBar, RemoveScaleBar>, std::string>
scale_bar_from_fields(std::string_view length, std::string_view sizes, std::string_view placement,
                      bool hide_text, bool remove);

/// The calibration the Properties dialog describes (pixel width, height, z spacing, unit joined and read
/// as numbers then a unit); none for a pixel unit. Refusals: "Unexpected text after the unit: {}", "Not a
/// pixel size: {}", "Pixel sizes must be positive: {}" with the joined text. Pure.
[[nodiscard]] std::expected<std::optional<ij::core::Calibration>, std::string> calibration_from_fields(
    const ParamFields& fields);

/// Set Scale's rule: a calibration of `known` ÷ `pixels` per pixel in `unit`, keeping `old`'s z spacing (1
/// without one), when both distances are above 0 and the unit is neither empty, "pixel" nor "px"; none in
/// every other case (the calibration is removed). Pure.
[[nodiscard]] std::optional<ij::core::Calibration> scale_calibration(
    double pixels, double known, const std::string& unit, const std::optional<ij::core::Calibration>& old);

}  // namespace app
