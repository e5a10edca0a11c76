// The parameter dialog's handlers driven through the window: what each kind opens with, the refusals
// that keep the dialog open with the message, and the documents after OK (pixels, calibration, sizes),
// with Undo bringing the pixels back; the Rotate preview through its worker.
#include "app/commands/image/params.hpp"

#include <gtest/gtest.h>

#include <QUrl>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "app/commands/file/save.hpp"
#include "app/core/ui_post.hpp"
#include "app/tests/commands/process_window.hpp"
#include "app/tests/movie/movie_peers.hpp"
#include "app/tests/plane_crc.hpp"

namespace app {
namespace {

using ij::core::Calibration;
using ij::core::ImageDocument;
using ij::core::PixelType;
using ij::ops::Interpolation;
using ij::ops::Operation;
using Kind = ui::ParamDialogKind;

// Drives the parameter dialog the way the window does: open() raises a kind, apply() fills in
// texts and presses OK, and the tests then look at the hint, the recorded requests or the active
// document.
class ParamDialog : public testing::ProcessWindow {
 protected:
  /// The dialog's handlers and the processing commands; the scope either real or recorded.
  void wire_params(bool record_scope) {
    // When recording, a confirmed pixel operation ends up in requests_ and no pixels change. Tests
    // that look at the resulting pixels pass false and confirm the scope dialog themselves where
    // one appears.
    wire(record_scope);
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    // The worker's callback holds only weak references, so a preview still being computed does not
    // keep a closed window or its state alive.
    std::weak_ptr<ui::AppWindow> weak = window_;
    std::weak_ptr<AppStateCell> state = context_->state;
    handles.rotation_preview = start_rotation_preview_worker(
        engine_, [weak, state, count = presented_](RotationPreviewResult result) {
          (void)post_to_ui([weak, state, count, result = std::move(result)]() mutable {
            const auto w = weak.lock();
            const auto s = state.lock();
            if (!w || !s) return;
            // Counts the results that really reach the window, which lets the rotation test
            // compare them with the number of angles requested.
            count->fetch_add(1);
            present_rotation_preview(*w, s, std::move(result));
          });
        });
    context_->cells->rotation_preview = handles.rotation_preview;
    for (const HandlerRow& r : param_command_rows()) r.connect(*window_, handles);
  }
  void open(Kind kind) { window_->open_parameter_dialog(quint8(kind)); }
  std::string hint() const { return window_->param_hint().toStdString(); }
  /// OK with the texts given; empty entries keep the field's text.
  void apply(std::initializer_list<const char*> texts = {}) {
    int i = 0;
    for (const char* text : texts) {
      // The position in the list picks the field, and an empty text still uses up its position:
      // {"", "25"} changes only the second field. It follows that apply() cannot empty a field; a
      // test that needs that sets the value on the window.
      if (*text) {
        const QString value = QString::fromUtf8(text);
        if (i == 0) window_->set_param_value_1(value);
        if (i == 1) window_->set_param_value_2(value);
        if (i == 2) window_->set_param_value_3(value);
        if (i == 3) window_->set_param_value_4(value);
      }
      ++i;
    }
    window_->parameter_dialog_done(true);
  }
  // Reads the kind recorded in the shared state, which the tests compare with what the window
  // itself shows.
  std::uint8_t open_kind() { return context_->state->lock()->open_param_dialog; }
  void activate(std::uint64_t index) { context_->state->lock()->active_index = index; }

  // Shared because the worker's callbacks hold copies of it, so the counter stays valid for a
  // callback that outlives the fixture.
  std::shared_ptr<std::atomic<int>> presented_ = std::make_shared<std::atomic<int>>(0);
};

// Each sample equals its column, plus 100 per zero-based slice in the 16-bit form, so a value
// tells where it came from. The float form makes a single plane and ignores `slices`.
ImageDocument ramp_document(std::uint64_t w, std::uint64_t h, std::uint64_t slices,
                            PixelType type = PixelType::U16) {
  if (type == PixelType::F32) {
    std::vector<float> v(w * h);
    for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = float(i % w);
    auto document = *ImageDocument::from_stack(
        ij::core::Hyperstack::from_plane(ij::core::testing::shared_plane_of<float>(w, h, v)), std::nullopt);
    document.name = "ramp";
    return document;
  }
  return testing::u16_document(w, h, 1, slices, 1,
                               [w](auto, auto z, auto, auto i) { return 100 * z + i % w; });
}

// What each kind shows when it opens on a 1000 × 500 stack of 10 slices.
TEST_F(ParamDialog, EachKindOpensWithItsTitleFieldsAndDefaults) {
  wire_params(true);
  add_tab(ramp_document(1000, 500, 10));
  struct Case {
    Kind kind;
    const char* title;
    const char* label_1;
    const char* value_1;
    const char* value_2;
    const char* value_3;
    const char* check_1;
    bool flag_1;
    bool interpolation;
    int int_6;
  };
  // Several defaults come from the document and not from a fixed text: the widths and heights, the
  // substack range 1-10 and the plane count in the hyperstack title. Translate is the one kind
  // here that starts with interpolation 0.
  const Case cases[] = {
      {Kind::Scale, "Scale", "Width (px)", "1000", "", "", "Average when downsizing", true, true, 1},
      {Kind::Canvas, "Canvas Size", "Width (px)", "1000", "500", "center", "", false, false, 1},
      {Kind::Rotate, "Rotate", "Angle (degrees, clockwise)", "15", "", "", "Enlarge to fit", false, true, 1},
      {Kind::Translate, "Translate", "X offset (px)", "0", "0", "", "", false, true, 0},
      {Kind::Unsharp, "Unsharp Mask", "Radius (sigma, px)", "1", "0.6", "", "", false, false, 1},
      {Kind::Convolve, "Convolve", "Kernel (one row per line)", "-1 -1 -1\n -1 8 -1\n -1 -1 -1", "", "",
       "Normalize kernel", true, false, 1},
      {Kind::Noise, "Add Specified Noise", "Standard deviation", "25", "", "", "", false, false, 1},
      {Kind::Outliers, "Remove Outliers", "Radius (px)", "2", "50", "", "Dark outliers (instead of bright)",
       false, false, 1},
      {Kind::Nans, "Remove NaNs", "Radius (px)", "2", "", "", "", false, false, 1},
      {Kind::Enhance, "Enhance Contrast", "Saturated pixels (%)", "0.35", "", "",
       "Normalize (change pixel values)", false, false, 1},
      {Kind::Substack, "Make Substack", "Slices: 1-10, 1,3,5 or 1-20-2 (start-end-step)", "1-10", "", "",
       "Delete slices from original", false, false, 1},
      {Kind::Montage, "Make Montage", "Columns × rows (e.g. 4 3)", "4 3", "1", "0", "", false, false, 1},
      {Kind::ScaleBar, "Scale Bar", "Length (px)", "200", "3 16", "lower-right", "Hide text", false, false,
       1},
      {Kind::Colors, "Colors", "Foreground (Fill, Draw): a name (white, black, red, …) or #rrggbb", "white",
       "black", "", "", false, false, 1},
      {Kind::LineWidth, "Line Width", "Width in pixels (straight-line profiles and measurements)", "1", "",
       "", "", false, false, 1},
      {Kind::Calibration, "Spatial calibration", "Pixel width", "1", "1", "1", "", false, false, 1},
      {Kind::Hyperstack, "Hyperstack · 10 planes", "", "", "", "", "", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Both properties are first set to values the case does not expect, so a kind that left them
    // alone would show the leftovers of the one before.
    window_->set_param_flag_1(!c.flag_1);
    window_->set_param_int_6(7);
    open(c.kind);
    ASSERT_TRUE(window_->param_dialog_visible());
    EXPECT_EQ(window_->param_dialog_kind(), quint8(c.kind));
    EXPECT_EQ(open_kind(), quint8(c.kind));
    // The window's property names do not match their use here: param_label_4 carries the dialog's
    // title and param_title the text of the first checkbox.
    EXPECT_EQ(window_->param_label_4().toStdString(), c.title);
    EXPECT_EQ(window_->param_label_1().toStdString(), c.label_1);
    EXPECT_EQ(window_->param_value_1().toStdString(), c.value_1);
    EXPECT_EQ(window_->param_value_2().toStdString(), c.value_2);
    EXPECT_EQ(window_->param_value_3().toStdString(), c.value_3);
    EXPECT_EQ(window_->param_title().toStdString(), c.check_1);
    EXPECT_EQ(window_->param_flag_1(), c.flag_1);
    EXPECT_EQ(window_->param_show_fields(), c.interpolation);
    EXPECT_EQ(window_->param_int_6(), c.int_6);
    EXPECT_TRUE(window_->param_hint().isEmpty());
    // Cancel has to clear the kind in the state as well as hide the dialog. Otherwise the next
    // kind in the loop could not open.
    window_->parameter_dialog_done(false);
    EXPECT_FALSE(window_->param_dialog_visible());
    EXPECT_EQ(open_kind(), no_dialog);
  }
  // The kinds' integers: the montage grid, the scale bar's sizes and place, the hyperstack counts.
  open(Kind::Montage);
  // The grid is also kept as two integers besides the text "4 3". Its 4 × 3 = 12 cells have room
  // for the 10 slices.
  EXPECT_EQ(window_->param_int_3(), 4);
  EXPECT_EQ(window_->param_int_4(), 3);
  window_->parameter_dialog_done(false);
  open(Kind::ScaleBar);
  EXPECT_EQ(window_->param_int_3(), 3);
  EXPECT_EQ(window_->param_int_4(), 16);
  EXPECT_EQ(window_->param_subtitle(), QStringLiteral("Remove scale bar"));
  EXPECT_EQ(window_->param_label_3(), QStringLiteral("Position"));
  window_->parameter_dialog_done(false);
  open(Kind::Hyperstack);
  // Channels, slices and frames in this order: a plain stack of 10 planes starts as 1 × 10 × 1.
  EXPECT_EQ(window_->param_int_3(), 1);
  EXPECT_EQ(window_->param_int_4(), 10);
  EXPECT_EQ(window_->param_int_5(), 1);
  window_->parameter_dialog_done(false);
  open(Kind::Enhance);
  EXPECT_EQ(window_->param_subtitle(), QStringLiteral("Equalize histogram (instead)"));
  EXPECT_FALSE(window_->param_flag_2());
  window_->parameter_dialog_done(false);
  // Four columns of 2000 pixels pass 4096: the montage proposes half size.
  add_tab(ramp_document(2000, 4, 10));
  open(Kind::Montage);
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("4 3"));
  // At full scale the row would be 4 × 2000 = 8000 pixels wide; at half scale it is 4000, which
  // fits in 4096.
  EXPECT_EQ(window_->param_value_2(), QStringLiteral("0.5"));
  window_->parameter_dialog_done(false);
}

// A narrow stack keeps the montage at full scale; a black bar opens as such; named and unnamed colours;
// a calibration's values; without an image only Colors and Line Width open.
TEST_F(ParamDialog, OpeningFollowsTheImageAndTheState) {
  wire_params(true);
  // No tab has been added yet, so a kind that works on an image must stay closed.
  open(Kind::Scale);
  EXPECT_FALSE(window_->param_dialog_visible());
  {
    // The braces end the lock on the state before the dialog opens and reads the colours from it.
    auto state = context_->state->lock();
    state->foreground_color = {255, 200, 0};
    state->background_color = {18, 52, 86};
  }
  open(Kind::Colors);
  ASSERT_TRUE(window_->param_dialog_visible());
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("orange"));
  // The components 18, 52 and 86 are 12, 34 and 56 in hex, and no name stands for that colour.
  EXPECT_EQ(window_->param_value_2(), QStringLiteral("#123456"));
  // While a dialog is shown nothing else opens.
  open(Kind::LineWidth);
  EXPECT_EQ(window_->param_dialog_kind(), quint8(Kind::Colors));
  window_->parameter_dialog_done(false);

  ImageDocument doc = ramp_document(512, 64, 37);
  doc.calibration = Calibration{"µm", 0.25, 0.5, 2};
  ij::core::ScaleBar bar;
  bar.length = 10;
  bar.thickness = 8;
  bar.font_size = 28;
  bar.color = {0, 0, 0};
  bar.position = ij::core::ScaleBarPosition::UpperLeft;
  bar.label = false;
  doc.scale_bar = bar;
  add_tab(doc);
  open(Kind::Substack);
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("1-37"));
  window_->show_set_scale();
  EXPECT_EQ(window_->param_dialog_kind(), quint8(Kind::Substack)) << "Set Scale waits for the open dialog";
  window_->parameter_dialog_done(false);
  open(Kind::Montage);
  // The grid is nearly square: 7 is the smallest whole number whose square reaches 37, and 6 rows
  // of 7 give 42 cells. At 7 × 512 = 3584 pixels the row stays below 4096, so the scale remains 1.
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("7 6"));
  EXPECT_EQ(window_->param_value_2(), QStringLiteral("1"));
  window_->parameter_dialog_done(false);
  open(Kind::ScaleBar);
  EXPECT_EQ(window_->param_label_1(), QStringLiteral("Length (µm)"));
  EXPECT_EQ(window_->param_value_3(), QStringLiteral("upper-left black"));
  // The two lists show the same choice as the text: entry 3 is the upper-left position and entry 1
  // the colour black.
  EXPECT_EQ(window_->param_int_1(), 3);
  EXPECT_EQ(window_->param_int_2(), 1);
  EXPECT_TRUE(window_->param_flag_1()) << "the bar hides its text";
  window_->parameter_dialog_done(false);
  open(Kind::Calibration);
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("0.25"));
  EXPECT_EQ(window_->param_value_2(), QStringLiteral("0.5"));
  EXPECT_EQ(window_->param_value_3(), QStringLiteral("2"));
  EXPECT_EQ(window_->param_value_4(), QStringLiteral("µm"));
  window_->parameter_dialog_done(false);
}

// The pixel kinds hand one operation per channel to the processing scope; a refusal comes back into the
// dialog with the message, the kind pending again and the entries kept.
TEST_F(ParamDialog, PixelKindsReachTheScopeOrComeBackWithTheMessage) {
  wire_params(true);
  // Two channels on a single slice, so a request must carry two operations. The pixel values play
  // no part in this test.
  add_tab(testing::u16_document(1000, 500, 2, 1, 1, [](auto, auto, auto, auto i) { return i % 7; }));
  open(Kind::Scale);
  apply({"250"});
  EXPECT_FALSE(window_->param_dialog_visible());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].label, "Scale");
  EXPECT_EQ(
      requests_[0].operations,
      (std::vector<Operation>(2, Operation{Operation::Resize{250, 125, Interpolation::Bilinear, true}})));

  struct Case {
    Kind kind;
    std::initializer_list<const char*> texts;
    const char* message;
  };
  // Most refusals come from the texts, but the one for Remove NaNs comes from the image: its
  // radius 2 is fine, and the 16-bit pixels are what rules it out.
  const Case cases[] = {
      {Kind::Scale, {"70000"}, "size 70000×35000 out of range"},
      {Kind::Canvas, {"400", "0"}, "size must be positive"},
      {Kind::Canvas, {"60000", "60000"}, "size 60000×60000 out of range"},
      {Kind::Unsharp, {"1", "1"}, "radius must be > 0 and weight in 0–0.99"},
      {Kind::Convolve, {"1 2; 3 4"}, "kernel must have odd width and height (got 2×2)"},
      {Kind::Nans, {"2"}, "Remove NaNs needs a 32-bit image (only float images have NaNs)"},
      {Kind::Enhance, {"100.5"}, "Saturated pixels must be a percentage between 0 and 100."},
      {Kind::Translate, {"1", "inf"}, "y offset: not a number (inf)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Requests of earlier steps are dropped, so an empty list afterwards speaks for this case
    // alone.
    requests_.clear();
    open(c.kind);
    apply(c.texts);
    EXPECT_TRUE(requests_.empty());
    EXPECT_EQ(hint(), c.message);
    EXPECT_EQ(window_->status_message().toStdString(), c.message);
    EXPECT_TRUE(window_->param_dialog_visible());
    EXPECT_EQ(open_kind(), quint8(c.kind));
    // A refused dialog stays open and would block the next kind, so each case ends with Cancel.
    window_->parameter_dialog_done(false);
  }
  // The canvas anchor list, not the text, chooses the position: index 8 is the bottom-right corner.
  open(Kind::Canvas);
  window_->set_param_int_1(8);
  apply({"400", "300"});
  EXPECT_EQ(window_->param_value_3(), QStringLiteral("bottom-right"));
  ASSERT_EQ(requests_.size(), 1u);
  // With the bottom-right corner fixed, the offsets are 400 - 1000 = -600 and 300 - 500 = -200.
  // The text field was brought into line with the list above.
  EXPECT_EQ(requests_[0].operations[0], (Operation{Operation::Canvas{400, 300, -600, -200}}));
  // Enhance with Equalize on ignores the percentage and asks for equalization.
  requests_.clear();
  open(Kind::Enhance);
  window_->set_param_flag_2(true);
  // The unreadable percentage is entered on purpose: the request must go through all the same.
  apply({"words"});
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].label, "Equalize");
}

// Scale 0.5 of a float ramp, bilinear without averaging, through the dialog and the processing scope:
// destination x' samples the source at 2x' − 0.25 (raised to 0), so the row reads 0, 1.75, 3.75, 5.75;
// Undo brings the very same pixels back.
TEST_F(ParamDialog, ScaleHalvesARampAsTheSamplingRuleSaysAndUndoRestores) {
  wire_params(false);
  // In this ramp each sample equals its column, so an interpolated value is directly the source
  // position it was read from. Both rows are alike, so halving the height changes nothing in the
  // values.
  add_tab(ramp_document(8, 2, 1, PixelType::F32));
  const std::uint32_t before = testing::plane_crc(active());
  open(Kind::Scale);
  // Averaging is on when Scale opens. Left on, it would not give the plain bilinear samples
  // expected below.
  window_->set_param_flag_1(false);
  apply({"4", "1"});
  ASSERT_TRUE(window_->process_scope_visible());
  window_->process_scope_result(true);
  // The result comes later than the OK, so the test waits for the undo step before it reads the
  // document.
  ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Scale"}; }));
  const ImageDocument after = active();
  ASSERT_EQ(after.stack->width(), 4u);
  ASSERT_EQ(after.stack->height(), 1u);
  EXPECT_EQ(ij::core::testing::samples<float>(**after.stack->plane_at_czt(0, 0, 0)),
            (std::vector<float>{0.0f, 1.75f, 3.75f, 5.75f}));
  window_->undo();
  EXPECT_EQ(active().stack->width(), 8u);
  EXPECT_EQ(testing::plane_crc(active()), before);
}

// Set Scale, Properties, Line Width, Colors and Scale Bar change the document or the settings in place.
TEST_F(ParamDialog, CalibrationLineWidthColoursAndScaleBar) {
  wire_params(true);
  ImageDocument doc = ramp_document(200, 100, 1);
  // A vertical line from y = 10 to y = 60, so 50 pixels long. Set Scale offers this length as the
  // pixel distance.
  doc.selection = ij::core::RoiShape{ij::core::RoiShape::Line{10, 10, 10, 60}};
  add_tab(doc);
  window_->show_set_scale();
  ASSERT_TRUE(window_->param_dialog_visible());
  EXPECT_EQ(window_->param_label_4(), QStringLiteral("Set Scale"));
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("50.000"));
  EXPECT_EQ(window_->param_value_2(), QStringLiteral("0"));
  EXPECT_EQ(window_->param_value_3(), QStringLiteral("µm"));
  // The empty first text keeps the 50 pixels, so the scale is 25 / 50 = 0.5 per pixel. The unit is
  // trimmed, and "microns" is stored as "µm".
  apply({"", "25", " microns "});
  EXPECT_FALSE(window_->param_dialog_visible());
  EXPECT_EQ(active().calibration, (Calibration{"µm", 0.5, 0.5, 1}));
  window_->show_set_scale();
  // Now that the image has a scale, the known distance is worked out from it: 50 × 0.5 = 25.
  // Before, without a scale, it was 0.
  EXPECT_EQ(window_->param_value_2(), QStringLiteral("25"));
  struct Refusal {
    std::initializer_list<const char*> texts;
    const char* message;
  };
  // A refusal leaves the dialog open, so the cases follow one another without opening it again. A
  // unit containing a blank is refused with the same message as a distance of 0.
  for (const Refusal& r :
       {Refusal{{"x", "1", "mm"}, "Enter finite numbers for the pixel and known distances."},
        Refusal{{"0", "1", "mm"},
                "Pixel distance must be positive; known distance must be "
                "nonnegative. Enter a unit."},
        Refusal{{"10", "1", "square mm"},
                "Pixel distance must be positive; known distance must "
                "be nonnegative. Enter a unit."}}) {
    SCOPED_TRACE(r.message);
    apply(r.texts);
    EXPECT_EQ(hint(), r.message);
    ASSERT_TRUE(window_->param_dialog_visible());
  }
  apply({"10", "0", "mm"});
  EXPECT_FALSE(active().calibration) << "a known distance of 0 removes the scale";

  open(Kind::Calibration);
  apply({"0.5", "0.5", "1", "um"});
  EXPECT_EQ(active().calibration, (Calibration{"µm", 0.5, 0.5, 1}));
  open(Kind::Calibration);
  // The unit is accepted in the second field, but anything after it is refused. The message ends
  // in two blanks: one joins the fourth field, and the other is that field's own text.
  apply({"0.5", "µm", "more", " "});
  EXPECT_EQ(hint(), "Unexpected text after the unit: 0.5 µm more  ");
  window_->parameter_dialog_done(false);
  EXPECT_EQ(active().calibration, (Calibration{"µm", 0.5, 0.5, 1})) << "Cancel changes nothing";

  for (const char* refused : {"501", "0", "1.5", ""}) {
    SCOPED_TRACE(refused);
    open(Kind::LineWidth);
    // Set on the window and not through apply(), which would skip the empty text and leave the
    // valid default in place.
    window_->set_param_value_1(QString::fromUtf8(refused));
    window_->parameter_dialog_done(true);
    EXPECT_EQ(hint(), "Line width must be 1–500 px");
    window_->parameter_dialog_done(false);
  }
  open(Kind::LineWidth);
  // The upper limit is included: 500 is taken, while 501 was refused above.
  apply({"500"});
  EXPECT_EQ(window_->line_width(), 500);

  open(Kind::Colors);
  apply({"#FFC800", "grey"});
  {
    auto state = context_->state->lock();
    EXPECT_EQ(state->foreground_color, (ij::core::Rgb8{255, 200, 0}));
    EXPECT_EQ(state->background_color, (ij::core::Rgb8{128, 128, 128}));
  }
  open(Kind::Colors);
  // Only the foreground is replaced; the background keeps the readable colour the dialog opened
  // with, so the message is due to "purple" alone.
  apply({"purple"});
  EXPECT_EQ(hint(), "Colors: use a color name or #rrggbb");
  window_->parameter_dialog_done(false);

  open(Kind::ScaleBar);
  // The integers decide the sizes, and too small values are raised: thickness 0 to 1 and font size
  // 2 to 4. Entry 2 of the position list is upper-right, and entry 1 of the colour list is black.
  window_->set_param_int_3(0);
  window_->set_param_int_4(2);
  window_->set_param_int_1(2);
  window_->set_param_int_2(1);
  apply({"40"});
  ASSERT_TRUE(active().scale_bar);
  EXPECT_EQ(active().scale_bar->length, 40);
  EXPECT_EQ(active().scale_bar->thickness, 1u);
  EXPECT_EQ(active().scale_bar->font_size, 4u);
  EXPECT_EQ(active().scale_bar->position, ij::core::ScaleBarPosition::UpperRight);
  EXPECT_EQ(active().scale_bar->color, (ij::core::Rgb8{0, 0, 0}));
  EXPECT_TRUE(window_->scale_bar_visible()) << "the canvas overlay shows the new bar";
  EXPECT_EQ(window_->scale_bar_color(), QColor(0, 0, 0));
  open(Kind::ScaleBar);
  // The second checkbox asks for the bar to be removed, from the document and from the overlay
  // alike.
  window_->set_param_flag_2(true);
  apply();
  EXPECT_FALSE(active().scale_bar);
  EXPECT_FALSE(window_->scale_bar_visible());
}

// Set Scale over a line drawn on a calibrated image offers the known distance of the length it shows, so
// that Apply without a change keeps the image's scale; a line drawn at a fractional zoom is a little
// longer or shorter than the three decimals show.
TEST_F(ParamDialog, SetScaleAppliedUnchangedKeepsTheScale) {
  wire_params(true);
  struct Case {
    double pixel_width;
    double x2;  // the line runs from (10, 10) to (x2, 10)
    const char* distance;
    const char* known;
  };
  // The known distance is taken from the rounded length on show, not from the exact one: 12.345 ×
  // 0.1625 = 2.0060625. The exact 12.3451 would give 2.00607875, and dividing that by the shown
  // 12.345 would shift the scale a little with each unchanged Apply.
  for (const Case& c : {Case{0.5, 30.0000019073486328, "20.000", "10"},
                        Case{0.1625, 22.3451, "12.345", "2.0060625"}, Case{2.0, 10.9994, "0.999", "1.998"}}) {
    SCOPED_TRACE(c.distance);
    // Each case starts with its own image as the only one, so no line or scale is left from the
    // case before.
    context_->state->lock()->documents.clear();
    ImageDocument doc = ramp_document(200, 100, 1);
    doc.calibration = Calibration{"µm", c.pixel_width, c.pixel_width, 1};
    doc.selection = ij::core::RoiShape{ij::core::RoiShape::Line{10, 10, c.x2, 10}};
    add_tab(doc);
    window_->show_set_scale();
    EXPECT_EQ(window_->param_value_1().toStdString(), c.distance);
    EXPECT_EQ(window_->param_value_2().toStdString(), c.known);
    apply();
    ASSERT_FALSE(window_->param_dialog_visible()) << hint();
    ASSERT_TRUE(active().calibration);
    // Multiplying by the shown length and dividing by it again can change the last bits, so the
    // comparison allows a few units in the last place.
    EXPECT_DOUBLE_EQ(active().calibration->pixel_width, c.pixel_width);
    EXPECT_DOUBLE_EQ(active().calibration->pixel_height, c.pixel_width);
  }
}

// Substack, Montage and Stack to Hyperstack make their images; the refusals leave the image as it was.
TEST_F(ParamDialog, SubstackMontageAndHyperstack) {
  wire_params(true);
  ImageDocument doc = ramp_document(4, 2, 12);
  doc.calibration = Calibration{"µm", 0.5, 0.5, 3};
  add_tab(doc);
  open(Kind::Substack);
  apply({"2-6-2"});
  ImageDocument substack = active();
  EXPECT_EQ(substack.display_title(), "Substack (2-6-2)");
  ASSERT_EQ(substack.stack->slices(), 3u);
  // The list picks slices 2, 4 and 6. The third of them is slice 6, index 5 in the source, whose
  // first sample is 100 × 5 + 0 = 500.
  EXPECT_EQ(ij::core::testing::gray_at(*substack.stack->plane_at_czt(0, 2, 0)), 500);
  EXPECT_EQ(substack.calibration, doc.calibration);

  // The new substack became the active image, so the original has to be made active again before
  // its slices can be deleted.
  activate(0);
  open(Kind::Substack);
  window_->set_param_flag_1(true);
  apply({"1-12"});
  EXPECT_EQ(hint(), "can't delete every slice");
  window_->parameter_dialog_done(false);
  open(Kind::Substack);
  window_->set_param_flag_1(true);
  // Eleven of twelve slices may go because one remains; taking all twelve was refused just above.
  apply({"1-11"});
  {
    auto state = context_->state->lock();
    // The original and two substacks. The refused attempt must not have left a document behind.
    ASSERT_EQ(state->documents.size(), 3u);
    EXPECT_EQ(state->documents[0].document.stack->slices(), 1u) << "the original loses the chosen slices";
    EXPECT_EQ(state->documents[0].document.display_title(), "cells");
  }

  activate(1);
  open(Kind::Montage);
  // These integers set the grid to 2 × 1, so the montage has fewer cells than the substack has
  // slices. At half scale each 4 × 2 slice becomes 2 × 1, which makes the montage 2 × 2 = 4 wide
  // and 1 high.
  window_->set_param_int_3(2);
  window_->set_param_int_4(1);
  apply({"", "0.5", "0"});
  ImageDocument montage = active();
  EXPECT_EQ(montage.display_title(), "Montage of Substack (2-6-2)");
  EXPECT_EQ(montage.stack->width(), 4u);
  EXPECT_EQ(montage.stack->height(), 1u);
  // At half scale a montage pixel covers two source pixels, so its size doubles from 0.5 to 1.0.
  // The depth stays 3.
  EXPECT_EQ(montage.calibration, (Calibration{"µm", 1.0, 1.0, 3}));
  activate(1);
  open(Kind::Montage);
  apply({"", "0", "0"});
  EXPECT_EQ(hint(), "bad scale");
  window_->parameter_dialog_done(false);

  add_tab(ramp_document(3, 2, 30));
  open(Kind::Hyperstack);
  // 2 channels × 5 slices × 3 frames = 30, exactly the planes there are. The planes are only
  // regrouped, and the second channel gets the green colour table.
  window_->set_param_int_3(2);
  window_->set_param_int_4(5);
  window_->set_param_int_5(3);
  apply();
  EXPECT_EQ(active().stack->dims(), (ij::core::StackDims{3, 2, 2, 5, 3}));
  EXPECT_EQ(active().displays[1].lut.name, "Green");
  open(Kind::Hyperstack);
  // 4 × 4 × 2 = 32 does not match the 30 planes, so the image must stay as it is.
  window_->set_param_int_3(4);
  window_->set_param_int_4(4);
  window_->set_param_int_5(2);
  apply();
  EXPECT_EQ(hint(), "Hyperstack: channels × slices × frames must equal 30 planes.");
  EXPECT_EQ(window_->param_int_3(), 4) << "the entries stay";
  window_->parameter_dialog_done(false);
  // Undo takes back the accepted regrouping, since the refused one added no step of its own.
  window_->undo();
  EXPECT_EQ(active().stack->dims(), (ij::core::StackDims{3, 2, 1, 30, 1}));
}

// The Rotate dialog previews at once; a burst of angles is answered for the newest one, not once per angle;
// a closed source is reported; OK rotates a single plane at once and Undo restores it.
TEST_F(ParamDialog, RotatePreviewFollowsTheNewestAngleAndApplies) {
  wire_params(false);
  // Large enough that rotating its 480 × 240 preview takes longer than posting a request.
  add_tab(ramp_document(1024, 512, 1));
  const std::uint32_t before = testing::plane_crc(active());
  open(Kind::Rotate);
  // The generation goes up by one with each preview request, and opening the dialog makes the
  // first. The 200 angles below therefore bring it to 201.
  EXPECT_EQ(window_->param_preview_generation(), 1);
  EXPECT_EQ(window_->param_preview_message(), QStringLiteral("Updating preview…"));
  ASSERT_TRUE(wait_until([&] { return !window_->param_preview_image().isNull(); }));
  EXPECT_EQ(window_->param_preview_message(), QStringLiteral("Reduced preview · C1 Z1 T1 · single channel"));
  // The preview keeps the proportions of the source: 1024 × 512 reduced to a width of 480 is 240
  // high.
  EXPECT_EQ(window_->param_preview_image().size(), QSize(480, 240));

  const int shown_before = presented_->load();
  for (int i = 0; i < 200; ++i) window_->set_parameter_angle(float(i % 90));
  // The last angle of the loop is 199 % 90 = 19, written into the field with one decimal.
  EXPECT_EQ(window_->param_value_1(), QStringLiteral("19.0"));
  EXPECT_EQ(window_->param_preview_generation(), 201);
  // Clearing the image makes the wait below end on a newly presented preview and not on the
  // picture already there.
  window_->set_param_preview_image(QImage());
  ASSERT_TRUE(wait_until([&] { return !window_->param_preview_image().isNull(); }));
  EXPECT_LT(presented_->load() - shown_before, 200) << "waiting requests were replaced by newer ones";
  EXPECT_FLOAT_EQ(window_->param_preview_angle(), 19.0f);

  window_->set_param_value_1(QStringLiteral("abc"));
  window_->update_parameter_preview();
  // An unreadable angle also counts as a new generation, but it is answered with a message instead
  // of a picture.
  EXPECT_EQ(window_->param_preview_generation(), 202);
  EXPECT_EQ(window_->param_preview_message(), QStringLiteral("Enter a finite angle."));
  window_->set_param_value_1(QStringLiteral("270"));
  window_->update_parameter_preview();
  // The preview angle stops at 180; 270 is not turned into -90.
  EXPECT_FLOAT_EQ(window_->param_preview_angle(), 180.0f);

  // A quarter turn needs 512 × 1024, and the canvas never gets narrower than the source, so the
  // result is 1024 × 1024. With a single plane, the rotation starts without the scope dialog.
  window_->set_param_value_1(QStringLiteral("90"));
  window_->set_param_flag_1(true);
  window_->parameter_dialog_done(true);
  ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Rotate"}; }));
  EXPECT_EQ(active().stack->width(), 1024u);
  EXPECT_EQ(active().stack->height(), 1024u) << "enlarged to fit the quarter turn";
  window_->undo();
  EXPECT_EQ(testing::plane_crc(active()), before);

  // A source that goes away: the preview says so, and OK asks to reopen.
  open(Kind::Rotate);
  // The image is closed while its dialog is still open, so both the preview and OK have to notice
  // that their source is gone.
  context_->state->lock()->documents.clear();
  // The old message is cleared so that the wait can only be met by a message written after the
  // image was closed.
  window_->set_param_preview_message(QString());
  window_->update_parameter_preview();
  ASSERT_TRUE(wait_until([&] { return window_->param_preview_message().startsWith("Source"); }));
  EXPECT_EQ(window_->param_preview_message(), QStringLiteral("Source changed or closed. Reopen Rotate."));
  window_->parameter_dialog_done(true);
  EXPECT_EQ(hint(), "Source changed or closed. Cancel and reopen Rotate.");
  window_->parameter_dialog_done(false);
}

// On a stack, OK of Rotate goes on to the processing scope for the image the dialog opened for, every plane
// chosen; Cancel there leaves the image as it was.
TEST_F(ParamDialog, RotateOfAStackContinuesInTheProcessingScope) {
  wire_params(false);
  add_tab(ramp_document(40, 20, 3));
  // Noted before the dialog opens, to show later that the request belongs to this very image.
  const std::uint64_t identity = context_->state->lock()->active_entry()->identity;
  open(Kind::Rotate);
  apply({"30"});
  ASSERT_TRUE(window_->process_scope_visible());
  const auto request = pending();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->label, "Rotate");
  EXPECT_EQ(request->snapshot.identity, identity);
  // Enlarging was left off, so the request holds the plain rotation with no canvas step before it.
  EXPECT_EQ(request->operations,
            (std::vector<Operation>{Operation{Operation::Rotate{30, Interpolation::Bilinear}}}));
  // The scope counts slices from 1, so 1 to 3 covers the whole stack.
  EXPECT_EQ(window_->scope_first_z(), 1);
  EXPECT_EQ(window_->scope_last_z(), 3);
  EXPECT_FALSE(context_->state->lock()->param_dialog_source) << "the source went to the scope's request";
  window_->process_scope_result(false);
  EXPECT_EQ(active().stack->slices(), 3u);
  EXPECT_EQ(active().stack->width(), 40u);
}

// A TIFF saved after Set Scale carries that scale for tifffile: 2 pixels per micron in both directions and
// the unit in the ImageJ description.
TEST_F(ParamDialog, TiffSavedAfterSetScaleOpensInTifffileWithTheScale) {
  wire_params(true);
  ImageDocument doc = ramp_document(200, 100, 1);
  // A horizontal line of 50 pixels. With a known distance of 25, each pixel is 0.5 µm, which is
  // the 2 pixels per micron the saved file must carry.
  doc.selection = ij::core::RoiShape{ij::core::RoiShape::Line{10, 10, 60, 10}};
  add_tab(doc);
  window_->show_set_scale();
  apply({"", "25", "micron"});
  ASSERT_EQ(active().calibration, (Calibration{"µm", 0.5, 0.5, 1}));
  const std::filesystem::path destination = folder_.path / "scaled.tif";
  save_active_document(*window_, context_, 0);
  // The save panel is opened by posted work, so that has to run before the panel can be seen.
  run_posted();
  ASSERT_TRUE(window_->save_panel_visible());
  save_panel_result(*window_, context_,
                    QUrl::fromLocalFile(QString::fromStdString(destination.string())).toString());
  // The wait accepts any status that begins with "Save", and the next line then insists on "Saved
  // ". A failure reported in such words shows up with its text instead of as a timeout.
  ASSERT_TRUE(wait_until([&] { return window_->status_message().startsWith("Save"); }));
  ASSERT_TRUE(window_->status_message().startsWith("Saved ")) << window_->status_message().toStdString();
  // The script is looked up next to this source file, so the source tree has to be present when
  // the test runs.
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "params_interop.py";
  const std::string output =
      testing::run_peer("/usr/bin/python3 " + script.string() + " " + destination.string() + " 2>&1");
  // Success is judged by the line the script prints. Its error output is merged in, so a Python
  // failure appears in the test's message.
  EXPECT_NE(output.find("tifffile agrees"), std::string::npos) << output;
}

}  // namespace
}  // namespace app
