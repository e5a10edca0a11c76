/*
 * Drives one dialog that many commands share. Opening it copies what is needed from the active
 * entry, turns the kind into labels and default texts, writes them to the window and then sets the
 * choice controls from those texts. Accepting it folds the choices back into texts and dispatches
 * on the kind, and a refusal shows the dialog again with its message. Rotate differs: it keeps a
 * snapshot from the moment of opening, which both its preview and its apply use and check for
 * changes. The state lock is held for short copies and edits and released before documents are
 * added or the window is synchronised.
 */
#include "app/commands/image/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "app/commands/file/new_image.hpp"
#include "app/commands/process/process.hpp"
#include "app/commands/process/scope.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/redraw.hpp"
#include "app/display/selection_panel.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/ascii.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/limits.hpp"
#include "ij-ops/process.hpp"
#include "ij-ops/stacks.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::core::Calibration;
using ij::core::ImageDocument;
using ij::core::ScaleBar;
using ij::ops::Operation;
using Kind = ui::ParamDialogKind;

std::string param_text(const QString& text) { return text.toStdString(); }
std::string param_decimal(double value) { return ij::io::shortest_decimal(value); }

// The anchor choice of the dialog is an index into this table, so its order must match the
// control's. Index 0, "center", is also the default that the opening sets.
constexpr std::string_view canvas_keywords[] = {"center", "top-left",    "top",    "top-right",   "left",
                                                "right",  "bottom-left", "bottom", "bottom-right"};
// Indexed both by the numeric value of a bar's position and by the dialog's position choice.
// `write_second_stage` maps the same words back to 0…3, so a change of order must be made in both
// places.
constexpr std::string_view scale_bar_keywords[] = {"lower-right", "lower-left", "upper-right", "upper-left"};
// The refusal text in `run_line_width` spells this limit out and has to change with it.
constexpr int max_line_width = 500;
// Beyond this the canvas would not draw the montage's side anyway; the columns choose 0.5.
constexpr std::uint64_t montage_full_scale_width = 4096;

// What the opening reads of the active entry, copied under the lock.
struct OpenSource {
  bool has_image = false;
  // Ones, not zeros, describe the case without an image; `has_image` tells it from a real
  // single-pixel image.
  std::uint64_t width = 1, height = 1, channels = 1, slices = 1, frames = 1;
  std::optional<Calibration> calibration;
  std::optional<ScaleBar> scale_bar;
  ij::core::Rgb8 foreground{255, 255, 255}, background{0, 0, 0};
};

// The colours are read before the entry is looked up because the Colors dialog also opens without
// an image.
OpenSource read_open_source(const SharedAppState& state) {
  OpenSource source;
  auto locked = state->lock();
  source.foreground = locked->foreground_color;
  source.background = locked->background_color;
  const ImageEntry* entry = locked->active_entry();
  if (!entry) return source;
  const ij::core::StackDims& dims = entry->document.stack->dims();
  // The values are positional and must follow the member order of `OpenSource`. The whole struct
  // is replaced, so the colours have to be given again or they would fall back to white and black.
  source = {true,
            dims.width,
            dims.height,
            dims.channels,
            dims.slices,
            dims.frames,
            entry->document.calibration,
            entry->document.scale_bar,
            locked->foreground_color,
            locked->background_color};
  return source;
}

// One kind's first stage: title, three labels and texts, interpolation default (none: hidden), check box 1.
struct KindFill {
  // The title ends up in the window's fourth label, not in its title property; `write_fill` holds
  // that mapping.
  std::string title;
  std::array<std::string, 3> labels, values;
  // Having a value also decides whether the interpolation choice is shown at all.
  std::optional<int> interpolation;
  std::string check_1;
  bool check_1_on = false;

  // `i` must be 0, 1 or 2, as the arrays are not range-checked. The returned reference points into
  // the temporary made by `titled`, so a chain has to be copied within the same expression, as the
  // returns of `kind_fill` do; a reference kept beyond it would dangle.
  KindFill& field(std::size_t i, std::string label, std::string value) {
    labels[i] = std::move(label);
    values[i] = std::move(value);
    return *this;
  }
  KindFill& interpolated(int index) {
    interpolation = index;
    return *this;
  }
  KindFill& check(std::string label, bool on) {
    check_1 = std::move(label);
    check_1_on = on;
    return *this;
  }
};

KindFill titled(std::string title) {
  KindFill fill;
  fill.title = std::move(title);
  return fill;
}

// Depends on the numeric order of the kinds: everything up to Montage needs the plane view, and of
// the later ones just Hyperstack. A kind inserted before Montage falls under the rule without any
// change here.
bool needs_plane_view(Kind kind) {
  return std::uint8_t(kind) <= std::uint8_t(Kind::Montage) || kind == Kind::Hyperstack;
}

// Gives the texts a kind starts with, using the source's sizes, calibration, bar and colours.
// Kinds without a case give none, and the opener then leaves the window alone; Set Scale is such a
// kind because `show_set_scale` fills its own fields. The line width comes as an argument because
// the window holds it, not the state.
std::optional<KindFill> kind_fill(Kind kind, const OpenSource& s, int line_width) {
  switch (kind) {
    case Kind::Scale:
      return titled("Scale")
          .field(0, "Width (px)", param_decimal(double(s.width)))
          .field(1, "Height (px) — blank keeps the aspect ratio", "")
          .interpolated(1)
          .check("Average when downsizing", true);
    case Kind::Canvas:
      return titled("Canvas Size")
          .field(0, "Width (px)", param_decimal(double(s.width)))
          .field(1, "Height (px)", param_decimal(double(s.height)))
          .field(2,
                 "Position: center, top-left, top, top-right, left, right, bottom-left, bottom, bottom-right",
                 "center");
    case Kind::Rotate:
      return titled("Rotate")
          .field(0, "Angle (degrees, clockwise)", "15")
          .interpolated(1)
          .check("Enlarge to fit", false);
    case Kind::Translate:
      return titled("Translate")
          .field(0, "X offset (px)", "0")
          .field(1, "Y offset (px)", "0")
          .interpolated(0);
    case Kind::Unsharp:
      return titled("Unsharp Mask")
          .field(0, "Radius (sigma, px)", "1")
          .field(1, "Mask weight (0.1–0.9)", "0.6");
    case Kind::Convolve:
      return titled("Convolve")
          .field(0, "Kernel rows separated by ';' (e.g. -1 -1 -1; -1 8 -1; -1 -1 -1)",
                 "-1 -1 -1; -1 8 -1; -1 -1 -1")
          .check("Normalize kernel", true);
    case Kind::Noise:
      return titled("Add Specified Noise").field(0, "Standard deviation", "25");
    case Kind::Outliers:
      return titled("Remove Outliers")
          .field(0, "Radius (px)", "2")
          .field(1, "Threshold", "50")
          .check("Dark outliers (instead of bright)", false);
    case Kind::Nans:
      return titled("Remove NaNs").field(0, "Radius (px)", "2");
    case Kind::Enhance:
      return titled("Enhance Contrast")
          .field(0, "Saturated pixels (%)", "0.35")
          .check("Normalize (change pixel values)", false);
    case Kind::Substack:
      return titled("Make Substack")
          .field(0, "Slices: 1-10, 1,3,5 or 1-20-2 (start-end-step)", fmt::format("1-{}", s.slices))
          .check("Delete slices from original", false);
    case Kind::Montage: {
      // The columns are the square root of the slice count rounded up, giving a nearly square
      // grid. The lower bound of 1 keeps the division below from dividing by zero.
      const auto columns = std::max<std::uint64_t>(std::uint64_t(std::ceil(std::sqrt(double(s.slices)))), 1);
      // Rounds up so that every slice has a cell: 10 slices give 4 columns and (10 + 3) / 4 = 3
      // rows, leaving two cells over.
      const std::uint64_t rows = (s.slices + columns - 1) / columns;
      // Sides stay below 2^31 (the canvas limit), so the product cannot overflow.
      const double scale = columns * s.width > montage_full_scale_width ? 0.5 : 1.0;
      return titled("Make Montage")
          .field(0, "Columns × rows (e.g. 4 3)", fmt::format("{} {}", columns, rows))
          .field(1, "Scale factor", param_decimal(scale))
          .field(2, "Border width (px)", "0");
    }
    case Kind::ScaleBar: {
      // Limited before the cast, which would otherwise wrap a larger height to a small number.
      const auto height = std::uint32_t(std::min<std::uint64_t>(s.height, UINT32_MAX));
      // A bar already on the image is offered for editing; a default from the image's size and
      // calibration is used just when there is none.
      const ScaleBar bar = s.scale_bar ? *s.scale_bar : ScaleBar::default_for(s.width, height, s.calibration);
      const std::string unit = s.calibration ? s.calibration->unit : std::string("px");
      // Black is the one colour that gets a word here. For any other the colour choice becomes 0,
      // which `fold_choices` writes as "white".
      const bool black = bar.color == ij::core::Rgb8{0, 0, 0};
      return titled("Scale Bar")
          .field(0, fmt::format("Length ({})", unit), param_decimal(bar.length))
          .field(1, "Thickness and font size (px)", fmt::format("{} {}", bar.thickness, bar.font_size))
          .field(2,
                 "Position: lower-right, lower-left, upper-right, upper-left (add \"black\" for a black bar)",
                 fmt::format("{}{}", scale_bar_keywords[std::min<std::size_t>(std::size_t(bar.position), 3)],
                             black ? " black" : ""))
          .check("Hide text", !bar.label);
    }
    case Kind::Colors:
      return titled("Colors")
          .field(0, "Foreground (Fill, Draw): a name (white, black, red, …) or #rrggbb",
                 colour_name(s.foreground))
          .field(1, "Background (Clear)", colour_name(s.background));
    case Kind::LineWidth:
      return titled("Line Width")
          .field(0, "Width in pixels (straight-line profiles and measurements)",
                 fmt::format("{}", line_width));
    // Only the title is set; the opener has the remaining fields filled by `open_new_image_fields`
    // afterwards.
    case Kind::NewImage:
      return titled("New Image");
    // The ones are placeholders that the second stage replaces with the document's calibration, or
    // with pixel units when it has none.
    case Kind::Calibration:
      return titled("Spatial calibration")
          .field(0, "Pixel width", "1")
          .field(1, "Pixel height", "1")
          .field(2, "Z spacing", "1");
    // The second stage replaces this title with one that names the plane count, and sets the three
    // integer fields.
    case Kind::Hyperstack:
      return titled("Hyperstack");
    default:
      return std::nullopt;
  }
}

// Writes the empty texts of unused rows too, so that nothing from the kind shown before stays in
// the first three rows. The fourth value, the second check box and its label are not touched here;
// the opener or the second stage sets them where a kind uses them.
void write_fill(ui::AppWindow& window, Kind kind, const KindFill& fill) {
  window.set_param_dialog_kind(quint8(kind));
  window.set_param_hint(QString());
  // The fourth label property carries the dialog's title, while the title property further down
  // carries the label of the first check box.
  window.set_param_label_4(to_qstring(fill.title));
  window.set_param_label_1(to_qstring(fill.labels[0]));
  window.set_param_value_1(to_qstring(fill.values[0]));
  window.set_param_label_2(to_qstring(fill.labels[1]));
  window.set_param_value_2(to_qstring(fill.values[1]));
  window.set_param_label_3(to_qstring(fill.labels[2]));
  window.set_param_value_3(to_qstring(fill.values[2]));
  // A kind without interpolation hides the choice but still gets index 1, so `read_fields` finds a
  // valid value.
  window.set_param_show_fields(fill.interpolation.has_value());
  window.set_param_int_6(fill.interpolation.value_or(1));
  window.set_param_title(to_qstring(fill.check_1));
  window.set_param_flag_1(fill.check_1_on);
}

// The second stage: the kind-specific rows and the integer fields.
void write_second_stage(ui::AppWindow& window, Kind kind, const OpenSource& s) {
  // Has to run after `write_fill`: several cases read back the texts it has just put into the
  // window, and others replace its labels.
  switch (kind) {
    case Kind::Canvas:
      window.set_param_label_3(QStringLiteral("Anchor position"));
      // Index 0 is "center" in `canvas_keywords`, the same anchor the text field was filled with.
      window.set_param_int_1(0);
      break;
    case Kind::Convolve:
      window.set_param_label_1(QStringLiteral("Kernel (one row per line)"));
      // Puts each kernel row on its own line. Nothing has to turn the breaks back into semicolons,
      // since `kernel_rows` ends a row at either.
      window.set_param_value_1(window.param_value_1().replace(QLatin1Char(';'), QLatin1Char('\n')));
      break;
    case Kind::Montage: {
      // The text "4 3" becomes 4 columns and 3 rows in the integer fields, from which
      // `fold_choices` builds the text again on applying.
      const auto [columns, rows] = first_two_whole_numbers(param_text(window.param_value_1()), {1, 1});
      window.set_param_int_3(columns);
      window.set_param_int_4(rows);
      break;
    }
    case Kind::ScaleBar: {
      const auto [thickness, font_size] =
          first_two_whole_numbers(param_text(window.param_value_2()), {3, 12});
      window.set_param_int_3(thickness);
      window.set_param_int_4(font_size);
      const QString placement = window.param_value_3();
      // The numbers are the indices of `scale_bar_keywords`; a text with none of the three words
      // counts as "lower-right", index 0.
      window.set_param_int_1(placement.contains(QLatin1String("lower-left"))    ? 1
                             : placement.contains(QLatin1String("upper-right")) ? 2
                             : placement.contains(QLatin1String("upper-left"))  ? 3
                                                                                : 0);
      window.set_param_int_2(placement.contains(QLatin1String("black")) ? 1 : 0);
      window.set_param_label_3(QStringLiteral("Position"));
      break;
    }
    case Kind::Calibration: {
      // An uncalibrated image shows sizes of 1 in "px". A pixel unit is read back as no
      // calibration, so applying these values unchanged leaves the image uncalibrated.
      const Calibration calibration = s.calibration.value_or(Calibration{"px", 1.0, 1.0, 1.0});
      window.set_param_value_1(to_qstring(param_decimal(calibration.pixel_width)));
      window.set_param_value_2(to_qstring(param_decimal(calibration.pixel_height)));
      window.set_param_value_3(to_qstring(param_decimal(calibration.z_spacing)));
      window.set_param_value_4(to_qstring(calibration.unit));
      window.set_param_show_fields(false);
      break;
    }
    case Kind::Hyperstack:
      // Replaces the title from the first stage. The product is the number of planes that any new
      // shape has to reach.
      window.set_param_label_4(
          to_qstring(fmt::format("Hyperstack · {} planes", s.channels * s.slices * s.frames)));
      // The window's fields are `int`, so each 64-bit count is limited first instead of wrapping
      // to a negative number.
      window.set_param_int_3(int(std::min<std::uint64_t>(s.channels, INT_MAX)));
      window.set_param_int_4(int(std::min<std::uint64_t>(s.slices, INT_MAX)));
      window.set_param_int_5(int(std::min<std::uint64_t>(s.frames, INT_MAX)));
      break;
    default:
      break;
  }
}

// Positional, so the order must follow the members of `ParamFields`. The clamp keeps the promise
// made there that the interpolation index lies in 0…2.
ParamFields read_fields(const ui::AppWindow& window) {
  return {param_text(window.param_value_1()),
          param_text(window.param_value_2()),
          param_text(window.param_value_3()),
          param_text(window.param_value_4()),
          window.param_flag_1(),
          window.param_flag_2(),
          std::clamp(window.param_int_6(), 0, 2)};
}

// The choice controls written back as the texts the commands read.
void fold_choices(ui::AppWindow& window, Kind kind) {
  // The clamp keeps the index inside the table whatever the control reports. The texts written
  // here replace what the opening put there, so for these kinds the controls decide and not the
  // old texts.
  if (kind == Kind::Canvas)
    window.set_param_value_3(to_qstring(canvas_keywords[std::clamp(window.param_int_1(), 0, 8)]));
  if (kind == Kind::Montage)
    window.set_param_value_1(to_qstring(fmt::format("{} {}", window.param_int_3(), window.param_int_4())));
  if (kind == Kind::ScaleBar) {
    // Thickness comes first and font size second, the order in which `write_second_stage` took
    // them apart.
    window.set_param_value_2(to_qstring(fmt::format("{} {}", window.param_int_3(), window.param_int_4())));
    // Position choice 2 with colour choice 1 gives "upper-right black"; a colour choice other than
    // 1 gives "white".
    window.set_param_value_3(
        to_qstring(fmt::format("{} {}", scale_bar_keywords[std::clamp(window.param_int_1(), 0, 3)],
                               window.param_int_2() == 1 ? "black" : "white")));
  }
}

// The image a pixel kind runs on, copied under the lock.
struct PixelSource {
  // The plane count lets Rotate skip the question of scope for an image with a single plane.
  std::uint64_t width = 0, height = 0, planes = 0;
  ij::core::PixelType type = ij::core::PixelType::U8;
  std::vector<ij::core::ChannelDisplay> displays;
};

// None without an active image, which `run_pixel_kind` treats as nothing to do rather than as an
// error. The displays are copied so that they can be used after the lock is gone.
std::optional<PixelSource> read_pixel_source(const SharedAppState& state) {
  auto locked = state->lock();
  const ImageEntry* entry = locked->active_entry();
  if (!entry) return std::nullopt;
  const auto& stack = *entry->document.stack;
  return PixelSource{stack.width(), stack.height(), stack.plane_count(), stack.pixel_type(),
                     entry->document.displays};
}

// The operation's result plane checked against the plane budget before any work is queued.
std::expected<void, std::string> check_result_size(const Operation& op, const PixelSource& source) {
  // Size and pixel type are those of the result, not of the source, so an enlarging operation or
  // one that changes the type is measured by what it produces. A 1000×1000 result in 32-bit float
  // counts as 4,000,000 bytes.
  const ij::ops::PlaneSize size = op.output_size(source.width, source.height);
  const auto bytes = ij::core::checked_product(
      {size.width, size.height, ij::core::bytes_per_pixel(op.output_pixel_type(source.type))});
  // The product is none when it overflows, and that is refused just like a plane over the budget.
  if (!bytes || *bytes > ij::ops::max_plane_bytes)
    return std::unexpected(fmt::format("size {}×{} out of range", size.width, size.height));
  return {};
}

// Takes one of two ways: plain Enhance changes the display range at once, everything else becomes
// operations handed to the scope callback. An empty result also covers a missing image and a
// refused plane view, so in those cases the dialog stays closed without a message of its own.
std::expected<void, std::string> run_pixel_kind(ui::AppWindow& window, const AppContext& context, Kind kind) {
  const auto source = read_pixel_source(context.state);
  if (!source) return {};
  // With neither "Normalize" nor "Equalize" ticked, Enhance sets the shown minimum and maximum of
  // the current channel and leaves the pixels as they are, so no operation is built.
  if (kind == Kind::Enhance && !window.param_flag_1() && !window.param_flag_2()) {
    const auto percent = parse_finite_text(param_text(window.param_value_1()));
    if (!percent || !(*percent >= 0.0 && *percent <= 100.0))
      return std::unexpected(std::string("Saturated pixels must be a percentage between 0 and 100."));
    {
      // The entry is looked up again because the lock was released after `read_pixel_source`, and
      // the active image may have changed or gone since.
      auto locked = context.state->lock();
      ImageEntry* entry = locked->active_entry();
      if (!entry) return {};
      ImageDocument& doc = entry->document;
      // Only a plane already in memory: the dialog never waits for a file.
      if (const auto plane = doc.stack->resident_plane_at(doc.c, doc.z, doc.t)) {
        // Adding 0.0 turns a typed "-0", which passes the range check, into plain zero. The
        // display changes only when limits were found and the channel has a display entry.
        if (const auto limits = ij::ops::saturation_limits(*plane, *percent + 0.0);
            limits && doc.c < doc.displays.size()) {
          doc.displays[doc.c].min = limits->first;
          doc.displays[doc.c].max = limits->second;
        }
      }
      // Worked out again even when no plane was in memory and the display stayed as it was.
      entry->document.unsaved = document_has_unsaved_changes(*entry);
    }
    request_redraw(context, window.brightness_contrast_visible());
    return {};
  }
  // Checked before the fields are read, so a wrong image type is reported ahead of a bad radius.
  if (kind == Kind::Nans && source->type != ij::core::PixelType::F32)
    return std::unexpected(std::string("Remove NaNs needs a 32-bit image (only float images have NaNs)"));
  // Noise is the kind that uses the seed. Passing the clock value in from here keeps
  // `param_dialog_operation` pure.
  auto built = param_dialog_operation(kind, source->width, source->height, read_fields(window),
                                      noise_seed_from_clock());
  if (!built) return std::unexpected(built.error());
  // Comes before the expansion per channel and before the scope callback, so an oversized result
  // is refused while the dialog can still be shown again for correction.
  if (auto fits = check_result_size(built->first, *source); !fits) return fits;
  const std::vector<Operation> operations = expand_operation_per_channel(built->first, source->displays);
  if (!require_plane_view(window)) return {};
  // The callback may be unset, and then nothing is started.
  if (context.open_process_scope) context.open_process_scope(window, operations, built->second);
  return {};
}

// Works on the snapshot taken when the dialog opened, not on the image active now. The preview was
// made from that snapshot, so what is applied is what was shown, even after a change of tab.
std::expected<void, std::string> run_rotate(ui::AppWindow& window, const SharedContext& context) {
  std::optional<DocumentSnapshot> source;
  {
    auto locked = context->state->lock();
    // Copied, not moved: a refusal further down reopens the dialog, and the next attempt needs the
    // stored snapshot again.
    source = locked->param_dialog_source;
    if (!source) return std::unexpected(std::string("Reopen Rotate to choose a source image."));
    // Done under the same lock as the copy, so the documents cannot change between reading the
    // snapshot and comparing it with them.
    if (locate_snapshot_document(locked->documents, *source).state != SnapshotState::Unchanged)
      return std::unexpected(std::string("Source changed or closed. Cancel and reopen Rotate."));
  }
  const ImageDocument& doc = source->document;
  const PixelSource pixels{doc.stack->width(), doc.stack->height(), doc.stack->plane_count(),
                           doc.stack->pixel_type(), doc.displays};
  // The seed is 0 because a rotation draws no noise.
  auto built = param_dialog_operation(Kind::Rotate, pixels.width, pixels.height, read_fields(window), 0);
  if (!built) return std::unexpected(built.error());
  if (auto fits = check_result_size(built->first, pixels); !fits) return fits;
  // Dropped only once the angle has been read and the result fits; the refusals above must leave
  // it in place for another try. From here on the local copy carries the source.
  context->state->lock()->param_dialog_source.reset();
  std::vector<Operation> operations = expand_operation_per_channel(built->first, doc.displays);
  if (!require_plane_view(window)) return {};
  if (pixels.planes == 1) {
    // Taken before the call below, which moves the snapshot that `doc` refers to. With a single
    // plane there is no scope to ask for, so the job starts at once on the full range.
    const ij::ops::ProcessScope scope = ij::ops::ProcessScope::full(doc.stack->dims());
    start_processing_job(window, context, std::move(*source), std::move(operations), scope, built->second);
    return {};
  }
  // With several planes the user chooses the scope first, and the request carries the snapshot and
  // operations until then.
  open_processing_scope_for(
      window, context->state,
      ProcessingRequest{std::move(*source), std::move(operations), built->second, 0, {}});
  return {};
}

std::expected<void, std::string> run_colours(const ui::AppWindow& window, const SharedAppState& state) {
  const auto foreground = parse_colour(param_text(window.param_value_1()));
  const auto background = parse_colour(param_text(window.param_value_2()));
  if (!foreground || !background) return std::unexpected(std::string("Colors: use a color name or #rrggbb"));
  // Reached only when both texts are valid, so a bad background never leaves a new foreground
  // behind on its own.
  auto locked = state->lock();
  locked->foreground_color = *foreground;
  locked->background_color = *background;
  return {};
}

std::expected<void, std::string> run_line_width(ui::AppWindow& window, const SharedAppState& state) {
  // A sign other than "+" leaves no width in range, so the unsigned reading decides alike.
  const auto width = ij::core::parse_decimal(param_text(window.param_value_1().trimmed()));
  // Empty or non-numeric text gives no width and fails here with the same message as 0 or 501.
  const bool valid = width && *width >= 1 && *width <= std::uint64_t(max_line_width);
  if (valid) window.set_line_width(int(*width));
  // Runs after a refused width too, in which case the window still has its earlier line width.
  refresh_selection_panel(window, state);
  if (!valid) return std::unexpected(std::string("Line width must be 1–500 px"));
  return {};
}

// Writes `calibration` into the active document, as an edit without an undo step.
void set_document_calibration(const SharedAppState& state, std::optional<Calibration> calibration) {
  // Without an active entry this does nothing and reports nothing. An empty `calibration` removes
  // the one the document has.
  auto locked = state->lock();
  ImageEntry* entry = locked->active_entry();
  if (!entry) return;
  entry->document.calibration = std::move(calibration);
  entry->document.unsaved = document_has_unsaved_changes(*entry);
}

// Both callers have released the state lock before they come here.
void refresh_after_document_edit(ui::AppWindow& window, const AppContext& context) {
  sync_tabs_to_window(window, context.state);
  sync_active_document_to_window(window, context);
}

// Divides the known distance by the pixel distance: 200 pixels known as 50 µm give 0.25 µm per
// pixel. A known distance of 0 is accepted and removes the calibration.
std::expected<void, std::string> run_set_scale(ui::AppWindow& window, const AppContext& context) {
  const auto pixels = parse_finite_text(param_text(window.param_value_1()));
  const auto known = parse_finite_text(param_text(window.param_value_2()));
  if (!pixels || !known)
    return std::unexpected(std::string("Enter finite numbers for the pixel and known distances."));
  const std::string unit = ij::core::normalize_unit(param_text(window.param_value_3()));
  // A unit with white space inside is refused, in line with the Properties dialog, which rejects
  // text after its unit.
  const bool one_word = unit.find_first_of(" \t\r\n") == std::string::npos;
  if (!(*pixels > 0.0 && *known >= 0.0 && !unit.empty() && one_word))
    return std::unexpected(
        std::string("Pixel distance must be positive; known distance must be nonnegative. Enter a unit."));
  {
    auto locked = context.state->lock();
    ImageEntry* entry = locked->active_entry();
    if (!entry) return {};
    // The old calibration is read for its z spacing before the result replaces it, so changing the
    // scale in the plane does not lose the spacing.
    entry->document.calibration = scale_calibration(*pixels, *known, unit, entry->document.calibration);
    entry->document.unsaved = document_has_unsaved_changes(*entry);
  }
  refresh_after_document_edit(window, context);
  return {};
}

std::expected<void, std::string> run_scale_bar(ui::AppWindow& window, const AppContext& context) {
  // The first check box hides the label and the second removes the bar.
  auto bar =
      scale_bar_from_fields(param_text(window.param_value_1()), param_text(window.param_value_2()),
                            param_text(window.param_value_3()), window.param_flag_1(), window.param_flag_2());
  if (bar) {
    auto locked = context.state->lock();
    if (ImageEntry* entry = locked->active_entry()) {
      // The other alternative is `RemoveScaleBar`, for which the bar is cleared.
      if (const auto* set = std::get_if<ScaleBar>(&*bar))
        entry->document.scale_bar = *set;
      else
        entry->document.scale_bar.reset();
      entry->document.unsaved = document_has_unsaved_changes(*entry);
    }
  }
  // Placed after the lock scope, and run for refused fields as well as for accepted ones.
  sync_active_document_to_window(window, context);
  if (!bar) return std::unexpected(bar.error());
  return {};
}

std::expected<void, std::string> run_hyperstack(ui::AppWindow& window, const AppContext& context) {
  const int channels = window.param_int_3(), slices = window.param_int_4(), frames = window.param_int_5();
  // Stays 0 without an image. No product of positive numbers equals 0, so that case is refused
  // below like any wrong shape.
  std::uint64_t planes = 0;
  {
    auto locked = context.state->lock();
    if (const ImageEntry* entry = locked->active_entry()) planes = entry->document.stack->plane_count();
  }
  // The sign tests come first, as a negative `int` would turn into a huge unsigned factor. An
  // overflowing product is none, which never equals the count. For 24 planes 2 × 3 × 4 passes and
  // 2 × 3 × 5 does not.
  const bool fits = channels > 0 && slices > 0 && frames > 0 &&
                    ij::core::checked_product(
                        {std::uint64_t(channels), std::uint64_t(slices), std::uint64_t(frames)}) == planes;
  if (!fits)
    return std::unexpected(
        fmt::format("Hyperstack: channels × slices × frames must equal {} planes.", planes));
  // Looks the image up again itself and reports its own failures on the status line, so success is
  // returned here whatever comes of it.
  apply_hyperstack_shape(window, context, std::uint64_t(channels), std::uint64_t(slices),
                         std::uint64_t(frames));
  return {};
}

// An error returned from here reopens the dialog with its text; an empty result leaves it closed.
// The named cases come first because Rotate must not fall through to the general pixel kinds.
std::expected<void, std::string> apply_kind(ui::AppWindow& window, const SharedContext& context, Kind kind) {
  switch (kind) {
    case Kind::LineWidth:
      return run_line_width(window, context->state);
    case Kind::Colors:
      return run_colours(window, context->state);
    case Kind::Rotate:
      return run_rotate(window, context);
    case Kind::Calibration: {
      auto calibration = calibration_from_fields(read_fields(window));
      if (!calibration) return std::unexpected(calibration.error());
      // The inner optional may be empty, as for a pixel unit, and then the document's calibration
      // is removed.
      set_document_calibration(context->state, std::move(*calibration));
      refresh_after_document_edit(window, *context);
      return {};
    }
    case Kind::Hyperstack:
      return run_hyperstack(window, *context);
    case Kind::Substack:
    case Kind::Montage:
      return build_substack_or_montage(window, *context, std::uint8_t(kind));
    case Kind::ScaleBar:
      return run_scale_bar(window, *context);
    case Kind::SetScale:
      return run_set_scale(window, *context);
    case Kind::NewImage:
      return finish_new_image(window, *context);
    default:
      // Relies on the pixel kinds having the lowest codes, ending with Enhance. Any other kind
      // without a case does nothing and counts as success.
      if (std::uint8_t(kind) <= std::uint8_t(Kind::Enhance)) return run_pixel_kind(window, *context, kind);
      return {};
  }
}

// The displays of a derived document: the active one's when the channel count agrees, else its own.
std::expected<void, std::string> add_derived_document(ui::AppWindow& window, const AppContext& context,
                                                      ij::core::SharedStack stack, std::string title,
                                                      bool replace) {
  // Copied under the lock and applied after it is released, so the new document is built without
  // holding up other users of the state.
  std::optional<Calibration> calibration;
  std::vector<ij::core::ChannelDisplay> displays;
  bool composite = false;
  std::optional<ImageDocument> replaced;
  {
    auto locked = context.state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return std::unexpected(std::string("no image"));
    calibration = entry->document.calibration;
    displays = entry->document.displays;
    composite = entry->document.composite;
    // The full copy is made only for a replacement, where the new document takes over the old
    // one's view.
    if (replace) replaced = entry->document;
  }
  auto document = ImageDocument::from_stack(std::move(stack), std::nullopt);
  if (!document) return std::unexpected(document.error().message());
  // Displays belong to channels one to one, so they carry over only when the counts agree; the
  // composite setting goes with them.
  if (document->displays.size() == displays.size()) {
    document->displays = std::move(displays);
    document->composite = composite;
  }
  document->name = std::move(title);
  document->calibration = std::move(calibration);
  if (replaced) keep_view_of(*document, *replaced);
  add_document(window, context, std::move(*document), std::nullopt, replace);
  return {};
}

}  // namespace

// Puts the kind back into the state because `parameter_dialog_done` has already taken it out;
// without it the next accept would find no dialog and do nothing. The fields are not filled again,
// so the user corrects what was typed.
void show_param_dialog_error(ui::AppWindow& window, const SharedAppState& state, std::uint8_t kind,
                             const std::string& message) {
  window.set_param_hint(to_qstring(message));
  window.set_status_message(to_qstring(message));
  state->lock()->open_param_dialog = kind;
  window.set_param_dialog_visible(true);
}

void open_parameter_dialog(ui::AppWindow& window, const AppContext& context, std::uint8_t code) {
  // The kinds share one set of window fields, so opening a second dialog over an open one would
  // overwrite its contents.
  if (window.modal_open()) return;
  const Kind kind = Kind(code);
  if (needs_plane_view(kind) && !require_plane_view(window)) return;
  const OpenSource source = read_open_source(context.state);
  // Colors, Line Width and New Image do not need an image; the other kinds stop here without one.
  if (!source.has_image && kind != Kind::Colors && kind != Kind::LineWidth && kind != Kind::NewImage) return;
  const auto fill = kind_fill(kind, source, window.line_width());
  if (!fill) return;
  // Labels the second check box, which only the Scale Bar and Enhance kinds use. For the others
  // the label is empty and the box is cleared below.
  window.set_param_subtitle(kind == Kind::ScaleBar  ? QStringLiteral("Remove scale bar")
                            : kind == Kind::Enhance ? QStringLiteral("Equalize histogram (instead)")
                                                    : QString());
  window.set_param_flag_2(false);
  write_fill(window, kind, *fill);
  write_second_stage(window, kind, source);
  // Has to follow `write_fill`, which blanks the first three values for this kind.
  if (kind == Kind::NewImage) open_new_image_fields(window, context.state);
  // This code is how `parameter_dialog_done` learns which command to run.
  context.state->lock()->open_param_dialog = code;
  window.set_param_dialog_visible(true);
  if (kind != Kind::Rotate) return;
  {
    auto locked = context.state->lock();
    const ImageEntry* entry = locked->active_entry();
    // Fixes the image that will be previewed and rotated. It must be stored before the preview is
    // requested, since `update_parameter_preview` posts no job without a source.
    locked->param_dialog_source = entry ? std::optional(snapshot_document(*entry)) : std::nullopt;
  }
  // Clears the picture of an earlier rotation so that it is not shown while the new one is being
  // made.
  window.set_param_preview_image(QImage());
  request_rotation_preview(window, context);
}

// Fills the shared dialog without `kind_fill`, because its defaults come from the selected line
// and the calibration. On applying it goes through `parameter_dialog_done` like the others.
void show_set_scale(ui::AppWindow& window, const SharedAppState& state) {
  if (window.modal_open()) return;
  // A distance of 0 means that no line is selected; the known distance then stays 0 as well.
  double distance = 0.0, known = 0.0;
  std::string unit = "µm";
  {
    auto locked = state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    const ImageDocument& doc = entry->document;
    if (doc.selection && std::holds_alternative<ij::core::RoiShape::Line>(doc.selection->value)) {
      // The length as the field shows it: Apply divides the known distance by the field's number, so a
      // known distance from the unrounded length would change the scale of an image applied unchanged.
      const std::string shown = fmt::format("{:.3f}", doc.selection->length(nullptr));
      // Reads the rounded text back. A line of 10.0004 pixels shows as "10.000" and becomes 10, so
      // at 0.5 µm per pixel the known distance is 5, and applying gives 5 / 10 = 0.5 again.
      std::from_chars(shown.data(), shown.data() + shown.size(), distance);
    }
    if (doc.calibration) {
      unit = doc.calibration->unit;
      if (distance > 0.0) known = doc.calibration->pixel_width * distance;
    }
  }
  window.set_param_dialog_kind(quint8(Kind::SetScale));
  window.set_param_label_4(QStringLiteral("Set Scale"));
  window.set_param_hint(QString());
  window.set_param_label_1(QStringLiteral("Distance in pixels (draw a line first to measure it)"));
  window.set_param_value_1(to_qstring(fmt::format("{:.3f}", distance)));
  window.set_param_label_2(QStringLiteral("Known distance (0 removes the scale)"));
  window.set_param_value_2(to_qstring(param_decimal(known)));
  window.set_param_label_3(QStringLiteral("Unit of length"));
  window.set_param_value_3(to_qstring(unit));
  window.set_param_show_fields(false);
  window.set_param_int_6(1);
  window.set_param_title(QString());
  window.set_param_subtitle(QString());
  state->lock()->open_param_dialog = std::uint8_t(Kind::SetScale);
  window.set_param_dialog_visible(true);
}

// Ends the dialog for both accept and cancel. It hides the window first; if the command then
// refuses, `show_param_dialog_error` brings it back.
void parameter_dialog_done(ui::AppWindow& window, const SharedContext& context, bool accepted) {
  window.set_param_dialog_visible(false);
  std::uint8_t code = no_dialog;
  {
    auto locked = context->state->lock();
    // Reads and clears the code in one step under the lock, so a second signal for the same dialog
    // finds `no_dialog` and applies nothing.
    code = std::exchange(locked->open_param_dialog, no_dialog);
    // Cancelling drops the Rotate snapshot. Accepting keeps it, since `run_rotate` needs it and
    // clears it itself.
    if (!accepted) locked->param_dialog_source.reset();
  }
  if (!accepted) cancel_new_image(window, context->state);
  if (code == no_dialog || !accepted) return;
  const Kind kind = Kind(code);
  // Must come before the command runs, because the commands read the texts and not the choice
  // controls.
  fold_choices(window, kind);
  if (auto applied = apply_kind(window, context, kind); !applied)
    show_param_dialog_error(window, context->state, code, applied.error());
}

// The field is the single source of the angle for preview and apply alike, so both use the rounded
// value: 12.34 is written, shown and applied as 12.3.
void set_parameter_angle(ui::AppWindow& window, const AppContext& context, float angle) {
  window.set_param_value_1(to_qstring(fmt::format("{:.1f}", angle)));
  request_rotation_preview(window, context);
}

void request_rotation_preview(ui::AppWindow& window, const AppContext& context) {
  // The slot is held weakly; once it is gone, or without cells, no preview is requested.
  if (const auto slot = context.cells ? context.cells->rotation_preview.lock() : nullptr)
    update_parameter_preview(window, context.state, *slot);
}

void update_parameter_preview(ui::AppWindow& window, const SharedAppState& state,
                              const RotationPreviewSlot& slot) {
  if (window.param_dialog_kind() != quint8(Kind::Rotate)) return;
  // Raised before the angle is checked, so that even an invalid text makes results still on their
  // way outdated and they cannot overwrite its message.
  const int generation = window.param_preview_generation() + 1;
  window.set_param_preview_generation(generation);
  const auto angle = parse_finite_text(param_text(window.param_value_1()));
  if (!angle) {
    window.set_param_preview_message(QStringLiteral("Enter a finite angle."));
    return;
  }
  // Only the angle shown in the window is limited. The job below gets the typed value, so 270
  // shows as 180 here and is still previewed as 270.
  window.set_param_preview_angle(float(std::clamp(*angle, -180.0, 180.0)));
  std::optional<DocumentSnapshot> source;
  {
    auto locked = state->lock();
    // Copied because later previews and the final apply need the stored snapshot too.
    source = locked->param_dialog_source;
  }
  if (!source) return;
  window.set_param_preview_message(QStringLiteral("Updating preview…"));
  const int interp = window.param_int_6();
  // Any index other than 0 and 2 counts as bilinear, so an unexpected value still gives a preview.
  slot.post(RotationPreviewJob{std::move(*source), *angle, generation, window.param_flag_1(),
                               interp == 0   ? ij::ops::Interpolation::None
                               : interp == 2 ? ij::ops::Interpolation::Bicubic
                                             : ij::ops::Interpolation::Bilinear});
}

void present_rotation_preview(ui::AppWindow& window, const SharedAppState& state,
                              RotationPreviewResult result) {
  // Drops a result that a newer request has overtaken or that arrives after the dialog was closed.
  if (result.generation != window.param_preview_generation() || !window.param_dialog_visible()) return;
  if (!result.image) {
    window.set_param_preview_message(to_qstring(result.image.error()));
    return;
  }
  if (window.param_dialog_kind() != quint8(Kind::Rotate)) return;
  SnapshotState located = SnapshotState::Closed;
  {
    auto locked = state->lock();
    // The image may have been edited or closed while the preview was being made. In that case the
    // picture is withheld, and applying would be refused on the same ground.
    located = locate_snapshot_document(locked->documents, result.snapshot).state;
  }
  if (located != SnapshotState::Unchanged) {
    window.set_param_preview_message(QStringLiteral("Source changed or closed. Reopen Rotate."));
    return;
  }
  const ImageDocument& doc = result.snapshot.document;
  window.set_param_preview_image(std::move(*result.image));
  // Channel, slice and frame are stored from 0 and shown from 1, so the first plane reads "C1 Z1
  // T1".
  window.set_param_preview_message(to_qstring(
      fmt::format("Reduced preview · C{} Z{} T{} · single channel", doc.c + 1, doc.z + 1, doc.t + 1)));
}

// Copies the shared stack, title and calibration under the lock and does the long work after
// releasing it. The result becomes a new document; for a substack the original can be replaced by
// what is left of it.
std::expected<void, std::string> build_substack_or_montage(ui::AppWindow& window, const AppContext& context,
                                                           std::uint8_t kind) {
  ij::core::SharedStack stack;
  std::string title;
  std::optional<Calibration> calibration;
  {
    auto locked = context.state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return std::unexpected(std::string("no image"));
    stack = entry->document.stack;
    title = entry->document.display_title();
    calibration = entry->document.calibration;
  }
  const std::uint64_t slices = stack->slices();
  const std::string field_1 = param_text(window.param_value_1());
  if (Kind(kind) == Kind::Substack) {
    const auto indices = substack_indices(field_1, slices);
    if (!indices) return std::unexpected(indices.error());
    auto substack = ij::ops::select_slices(stack, *indices);
    if (!substack) return std::unexpected(substack.error().message());
    // Slices are marked first, so repeats in the list do no harm and the rest keep their order:
    // indices 0, 2, 2 of 5 slices leave 1, 3 and 4.
    if (window.param_flag_1()) {
      std::vector<bool> chosen(slices, false);
      // The indices stay inside the vector because `substack_indices` refuses any slice outside
      // the stack.
      for (const std::uint64_t z : *indices) chosen[z] = true;
      std::vector<std::uint64_t> kept;
      for (std::uint64_t z = 0; z < slices; ++z)
        if (!chosen[z]) kept.push_back(z);
      // Refused before any document has been touched, so the original and the tabs stay as they
      // were.
      if (kept.empty()) return std::unexpected(std::string("can't delete every slice"));
      auto reduced = ij::ops::select_slices(stack, kept);
      if (!reduced) return std::unexpected(reduced.error().message());
      // Comes before the substack is added because the replacement works on the active entry, and
      // a newly added document could take that place. If it fails, no substack is added either.
      if (auto replaced = add_derived_document(window, context, std::move(*reduced), title, true); !replaced)
        return replaced;
    }
    return add_derived_document(window, context, std::move(*substack), fmt::format("Substack ({})", field_1),
                                false);
  }
  const auto request =
      montage_request(field_1, param_text(window.param_value_2()), param_text(window.param_value_3()));
  if (!request) return std::unexpected(request.error());
  auto montage =
      ij::ops::make_montage(stack, request->columns, request->rows, slices, request->border, request->scale);
  if (!montage) return std::unexpected(montage.error().message());
  auto document =
      ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(*montage).share()), std::nullopt);
  if (!document) return std::unexpected(document.error().message());
  document->name = fmt::format("Montage of {}", title);
  // Scaling changes how much a pixel covers: at 0.2 µm per pixel and a scale of 0.5, a montage
  // pixel covers 0.4 µm. The z spacing is left as it is.
  if (calibration) {
    calibration->pixel_width /= request->scale;
    calibration->pixel_height /= request->scale;
  }
  document->calibration = std::move(calibration);
  add_document(window, context, std::move(*document), std::nullopt, false);
  return {};
}

// Gives the active image's planes a new channel, slice and frame count and replaces the document
// with the result. Nothing is returned, so failures appear on the status line.
void apply_hyperstack_shape(ui::AppWindow& window, const AppContext& context, std::uint64_t channels,
                            std::uint64_t slices, std::uint64_t frames) {
  // Starts as the error for a missing image, and is overwritten once an active entry is found.
  std::expected<ImageDocument, std::string> reshaped = std::unexpected(std::string("no image"));
  {
    auto locked = context.state->lock();
    if (const ImageEntry* entry = locked->active_entry()) {
      const ImageDocument& old = entry->document;
      auto stack = ij::core::Hyperstack::reshape(old.stack, channels, slices, frames);
      auto document =
          stack ? ImageDocument::from_stack(std::move(*stack), std::nullopt)
                : std::expected<ImageDocument, ij::core::StackError>(std::unexpected(stack.error()));
      if (!document) {
        reshaped = std::unexpected(document.error().message());
      } else {
        // With the same number of channels the old displays still fit. With another number above 1
        // each channel gets its own lookup table, and a single channel keeps what `from_stack`
        // gave it.
        if (channels == old.stack->channels()) {
          document->displays = old.displays;
          document->composite = old.composite;
        } else if (channels > 1) {
          for (std::uint64_t c = 0; c < channels && c < document->displays.size(); ++c)
            document->displays[c].lut = ij::core::Lut::for_channel(c);
        }
        document->name = old.display_title();
        document->calibration = old.calibration;
        document->scale_bar = old.scale_bar;
        // The planes keep their order, so the plane shown stays shown at its place in the new shape.
        const std::uint64_t shown = old.c + old.stack->channels() * (old.z + old.stack->slices() * old.t);
        // Takes the running plane number apart in the new shape, channels fastest, then slices,
        // then frames. With 2 channels and 3 slices, c 1, z 2, t 0 is plane 1 + 2 × 2 = 5; in 3
        // channels and 2 slices that is c 5 % 3 = 2, z 5 / 3 % 2 = 1 and t 0.
        document->c = shown % channels;
        document->z = shown / channels % slices;
        document->t = shown / channels / slices;
        document->selection = old.selection;
        reshaped = std::move(*document);
      }
    }
  }
  if (!reshaped) {
    window.set_status_message(to_qstring(fmt::format("Hyperstack: {}", reshaped.error())));
    return;
  }
  // Called after the lock scope has ended, with the finished document moved in to replace the
  // active one.
  add_document(window, context, std::move(*reshaped), std::nullopt, true);
}

// ---- Registration -------------------------------------------------------------------------------------

namespace {

// Ties the window's signals to the functions above. Each row names the wiring step it belongs to,
// and its adapter decides whether the handler receives the whole context or just the shared state.
constexpr HandlerRow param_row_table[] = {
    {"open_parameter_dialog", WiringStep::Dialogs,
     with_context<&ui::AppWindow::on_open_parameter_dialog>(
         [](ui::AppWindow& w, const AppContext& c, quint8 kind) { open_parameter_dialog(w, c, kind); })},
    {"parameter_dialog_done", WiringStep::Dialogs,
     with_context<&ui::AppWindow::on_parameter_dialog_done>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& c, bool accepted) {
           // Passes the shared pointer on, not a plain reference, because `run_rotate` hands the
           // context to the processing job.
           parameter_dialog_done(w, c, accepted);
         })},
    {"show_set_scale", WiringStep::Analysis,
     with_state<&ui::AppWindow::on_show_set_scale>(
         [](ui::AppWindow& w, const SharedAppState& state) { show_set_scale(w, state); })},
    {"set_parameter_angle", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_set_parameter_angle>(
         [](ui::AppWindow& w, const AppContext& c, float angle) { set_parameter_angle(w, c, angle); })},
    {"update_parameter_preview", WiringStep::AnalysisDialogs,
     with_state<&ui::AppWindow::on_update_parameter_preview, &WiringHandles::rotation_preview>(
         [](ui::AppWindow& w, const SharedAppState& state, const std::shared_ptr<RotationPreviewSlot>& slot) {
           // The slot may be null, and then the signal is ignored.
           if (slot) update_parameter_preview(w, state, *slot);
         })},
};

}  // namespace

// The span points at a table with static storage, so it stays valid for as long as the program
// runs.
std::span<const HandlerRow> param_command_rows() { return param_row_table; }

}  // namespace app
