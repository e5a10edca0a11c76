/*
 * Runs the selection commands through the window and checks what they leave in the document, the
 * history list and the messages. select() writes a starting shape straight into the active entry,
 * a window call runs the command, and selection() reads the result back under the state lock.
 * Inverse, enlarge, shrink, band and wand finish on a worker, so tests of those wait for the
 * status line to settle before reading; rotated, scaled or moved shapes and typed coordinates can
 * be read at once. Pixel results are compared as text pictures, one drawn from the shape's mask
 * and one from a predicate written in the test.
 */
#include "app/commands/edit/selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/edit/history.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/selection.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"
#include "ij-ops/geometry.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::RoiPoint;
using ij::core::RoiShape;
using ij::core::testing::oval;
using ij::core::testing::polygon;
using ij::core::testing::rect;
using ui::SelectionOperation;

// Samples run row by row, so pixel (x, y) is samples[y * width + x], and callers pass width *
// height of them. The sample type T fixes the plane's pixel type.
template <class T>
ij::core::ImageDocument selection_test_image(std::uint64_t width, std::uint64_t height,
                                             std::vector<T> samples) {
  auto plane = ij::core::testing::shared_plane_of<T>(width, height, samples);
  return *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)),
                                              std::nullopt);
}

// With every sample 0 the plane is uniform, so a wand click inside it takes the whole plane
// whatever the tolerance. The wand mode test relies on this.
ij::core::ImageDocument blank_selection_image(std::uint64_t width, std::uint64_t height) {
  return selection_test_image<std::uint8_t>(width, height, std::vector<std::uint8_t>(width * height, 0));
}

// The pixels a shape selects on a W × H plane, row by row ('#' inside, '.' outside), so that a failing
// test shows the picture.
std::string selection_picture(const std::optional<RoiShape>& shape, std::uint64_t w, std::uint64_t h) {
  std::string out;
  // No shape and a shape whose mask cannot be made both draw as all dots, just like an empty
  // compound. Tests that must tell these apart compare the shape itself.
  const auto mask = shape ? ij::core::to_mask(*shape, w, h) : std::nullopt;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) out += mask && mask->covers(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

// Draws the expected picture in the same layout as selection_picture(), rows from the top with a
// newline after each, so that the two strings can be compared directly.
std::string selection_picture_of(std::uint64_t w, std::uint64_t h,
                                 const std::function<bool(std::uint64_t, std::uint64_t)>& in) {
  std::string out;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) out += in(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

// The window takes operations as plain numbers and reports the dialog's mode the same way, so both
// directions go through this cast.
quint8 selection_code(SelectionOperation op) { return quint8(op); }

// Fixture that adds the selection worker and the command handlers to the common test window. The
// helpers work on the active entry, so a test must call add_tab() before using them.
class SelectionCommands : public testing::CommandWindow {
 protected:
  // The base set-up comes first because the worker and the handlers need the engine, context and
  // window that it provides. The history rows are connected as well, since undo is part of what is
  // tested.
  void SetUp() override {
    CommandWindow::SetUp();
    start_selection_worker(engine_, *context_);
    for (const auto& connectors : {selection_command_rows(), history_command_rows()})
      connect_handlers(connectors);
  }
  // Returns a copy, so the lock is held only for this one expression and the caller can compare at
  // leisure while the worker goes on.
  std::optional<RoiShape> selection() { return context_->state->lock()->active_entry()->document.selection; }
  // Bypasses the commands and so adds no history entry. That is why a test can select a shape,
  // apply one command and expect exactly one "Selection" in the history.
  void select(std::optional<RoiShape> shape) {
    context_->state->lock()->active_entry()->document.selection = std::move(shape);
  }
  // Runs the event loop until the worker's result is installed or refused.
  std::string wait_for_selection_status() {
    // A running job is recognised by the ellipsis that ends its status text, as in "Inverting
    // selection…". The command must therefore have set that text before this is called; with a
    // settled text already showing, the wait ends at once.
    wait_until([&] {
      const QString s = window_->status_message();
      return !s.endsWith(QStringLiteral("…"));
    });
    return window_->status_message().toStdString();
  }
  std::string selected_picture(std::uint64_t w, std::uint64_t h) {
    return selection_picture(selection(), w, h);
  }
};

TEST_F(SelectionCommands, SelectAllSelectsThePlaneOnceAndSelectNoneAndRestoreSwapIt) {
  add_tab(blank_selection_image(640, 480));
  window_->select_all();
  window_->select_all();
  EXPECT_EQ(selection(), rect(0, 0, 640, 480));
  EXPECT_EQ(window_->history_entries(), QStringList{"Selection"}) << "the second Select All changes nothing";
  EXPECT_TRUE(window_->has_selection());

  // Clearing and restoring are history steps of their own, which gives three entries with the
  // first Select All. The undo then takes back only the restore, so the selection is empty again.
  window_->select_none();
  EXPECT_EQ(selection(), std::nullopt);
  EXPECT_FALSE(window_->has_selection());
  window_->run_selection_command(selection_code(SelectionOperation::RestoreSelection));
  EXPECT_EQ(selection(), rect(0, 0, 640, 480));
  EXPECT_EQ(window_->history_entries(), (QStringList{"Selection", "Selection", "Selection"}));
  window_->undo();
  EXPECT_EQ(selection(), std::nullopt);
}

TEST_F(SelectionCommands, RefusalsGoToTheStatusLine) {
  struct Case {
    std::optional<RoiShape> selection;
    SelectionOperation op;
    const char* status;
  };
  const RoiShape line{RoiShape::Line{1, 1, 8, 5}};
  const RoiShape points{RoiShape::Points{{{2, 2}}}};
  // An operation that needs an area tells a missing selection from one of the wrong kind: nothing
  // selected asks for a region, while a line or points ask for an area.
  const Case cases[] = {
      {std::nullopt, SelectionOperation::MakeInverse, "Select a region first."},
      {std::nullopt, SelectionOperation::TransformSelection, "Select a region first."},
      {line, SelectionOperation::MakeInverse, "This command needs an area selection."},
      {line, SelectionOperation::MakeBand, "This command needs an area selection."},
      {points, SelectionOperation::EnlargeShrink, "This command needs an area selection."},
      {std::nullopt, SelectionOperation::RestoreSelection, "No previous selection in this image."},
  };
  for (const Case& c : cases) {
    // A new tab for each case gives the restore case an image in which nothing has been selected
    // before; in a reused tab an earlier selection could be found.
    add_tab(blank_selection_image(10, 10));
    select(c.selection);
    // Cleared so that a text left by the previous case, which is often the same one, cannot pass
    // for this case's refusal.
    window_->set_status_message(QString());
    window_->run_selection_command(selection_code(c.op));
    EXPECT_EQ(window_->status_message().toStdString(), c.status) << int(c.op);
    EXPECT_FALSE(window_->transform_dialog_visible());
    EXPECT_EQ(selection(), c.selection);
  }
  // A line opens the transform dialog all the same.
  select(line);
  window_->run_selection_command(selection_code(SelectionOperation::TransformSelection));
  EXPECT_TRUE(window_->transform_dialog_visible());
}

// Make Inverse on the five kinds of area (and a compound) on a 12 × 8 plane: exactly the pixels outside.
TEST_F(SelectionCommands, MakeInverseSelectsEveryPixelOutside) {
  const std::uint64_t w = 12, h = 8;
  // The last shape joins two separate rectangles, one in the top left corner and one covering x 8
  // to 11 and y 4 to 7, which reaches the right and bottom edges of the plane.
  const RoiShape shapes[] = {
      rect(2, 1, 5, 4),
      oval(1, 1, 9, 6),
      polygon({{1, 1}, {10, 2}, {4, 7}}),
      polygon({{0, 0}, {6, 0}, {6, 6}}, true),
      ij::core::combine_rois(rect(0, 0, 3, 3), rect(8, 4, 4, 4), ij::core::SelectionMode::Add, w, h),
  };
  add_tab(blank_selection_image(w, h));
  for (const RoiShape& shape : shapes) {
    select(shape);
    const std::string before = selection_picture(shape, w, h);
    window_->run_selection_command(selection_code(SelectionOperation::MakeInverse));
    // Read before the event loop runs again, so this also shows that the command sets its progress
    // text at once, which wait_for_selection_status() depends on.
    EXPECT_EQ(window_->status_message().toStdString(), "Inverting selection…");
    EXPECT_EQ(wait_for_selection_status(), "Selection updated. Change settings and click again to update.");
    std::string inverted = before;
    // Only the two pixel marks are swapped. The newlines pass through unchanged, so the rows keep
    // their places.
    for (char& ch : inverted) ch = ch == '#' ? '.' : ch == '.' ? '#' : ch;
    EXPECT_EQ(selected_picture(w, h), inverted) << before;
  }
  // The whole image inverted leaves a selection without contours.
  select(rect(0, 0, w, h));
  window_->run_selection_command(selection_code(SelectionOperation::MakeInverse));
  EXPECT_EQ(wait_for_selection_status(), "No pixels remain in the selection.");
  // Compared as a shape, because the picture of an empty compound is the same as that of no
  // selection. The command must leave the compound, not a null selection.
  EXPECT_EQ(selection(), (RoiShape{RoiShape::Compound{}}));
}

TEST_F(SelectionCommands, EnlargeShrinkAndBandThroughTheDialog) {
  const std::uint64_t w = 16, h = 16;
  add_tab(blank_selection_image(w, h));
  struct Case {
    SelectionOperation op;
    const char* radius;
    std::function<bool(std::uint64_t, std::uint64_t)> in;
  };
  // The rectangle (5, 5, 5, 5): pixel centres within r of it, or farther than r inside from its outside.
  const auto distance_out = [](std::uint64_t x, std::uint64_t y) {
    // The rectangle covers pixels 5 to 9 on both axes, so the distance is 0 inside and counts from
    // column or row 5 or 9 outside. Pixel (3, 5) is 2 away and joins at radius 2; pixel (3, 4) is
    // about 2.24 away and does not.
    const double dx = std::max({5.0 - double(x), 0.0, double(x) - 9.0});
    const double dy = std::max({5.0 - double(y), 0.0, double(y) - 9.0});
    return std::hypot(dx, dy);
  };
  const auto inside = [](std::uint64_t x, std::uint64_t y) { return x >= 5 && x < 10 && y >= 5 && y < 10; };
  // Shrinking by 1 leaves 6 to 8, since pixel 5 is exactly 1 from the outside pixel 4 and must be
  // farther than that to stay. The band of 1.5 takes the diagonal neighbour (4, 4) at about 1.41
  // but not (3, 5) at 2. Radius 0 keeps the shape as it was, and blanks around the number are
  // ignored.
  const Case cases[] = {
      {SelectionOperation::EnlargeShrink, "2", [&](auto x, auto y) { return distance_out(x, y) <= 2.0; }},
      {SelectionOperation::EnlargeShrink, " -1 ",
       [&](auto x, auto y) { return x >= 6 && x < 9 && y >= 6 && y < 9; }},
      {SelectionOperation::MakeBand, "1.5",
       [&](auto x, auto y) { return !inside(x, y) && distance_out(x, y) <= 1.5; }},
      {SelectionOperation::EnlargeShrink, "0", inside},
  };
  for (const Case& c : cases) {
    select(rect(5, 5, 5, 5));
    window_->run_selection_command(selection_code(c.op));
    ASSERT_TRUE(window_->transform_dialog_visible());
    // The radius typed in the previous round must not linger: each opening starts from 5 again.
    EXPECT_EQ(window_->transform_radius_text(), QStringLiteral("5"));
    EXPECT_EQ(window_->transform_dialog_mode(), selection_code(c.op));
    window_->set_transform_radius_text(QString::fromUtf8(c.radius));
    window_->transform_selection_result(true);
    EXPECT_FALSE(window_->transform_dialog_visible());
    EXPECT_EQ(wait_for_selection_status(), "Selection updated. Change settings and click again to update.");
    EXPECT_EQ(selected_picture(w, h), selection_picture_of(w, h, c.in)) << c.radius;
  }
}

// Enlarge, shrink and band of every kind of area against brute force: the distance from each pixel centre
// to the nearest centre inside the selection (or, shrinking, outside it, the frame beyond the image's edge
// counting as outside).
TEST_F(SelectionCommands, EnlargeShrinkAndBandOfEveryAreaKindMatchBruteForce) {
  const std::uint64_t w = 18, h = 14;
  add_tab(blank_selection_image(w, h));
  const RoiShape shapes[] = {
      rect(0, 3, 6, 5),
      oval(4, 2, 9, 8),
      polygon({{2, 1}, {15, 4}, {6, 12}}),
      ij::core::combine_rois(rect(1, 1, 4, 4), oval(9, 6, 7, 7), ij::core::SelectionMode::Add, w, h),
  };
  struct Radius {
    SelectionOperation op;
    double r;
  };
  for (const RoiShape& shape : shapes) {
    const auto mask = ij::core::to_mask(shape, w, h);
    ASSERT_TRUE(mask);
    // Returns the distance from pixel (x, y) to the nearest pixel inside the selection, or to the
    // nearest one outside it when to_inside is false. It stays infinite if there is no such pixel,
    // and then no enlarge or band radius reaches it.
    const auto distance = [&](std::int64_t x, std::int64_t y, bool to_inside) {
      double best = INFINITY;
      // The scan runs one pixel past every edge. A ring of that width is enough, because the
      // nearest point beyond an edge lies straight across it. For the first rectangle, which
      // touches the left edge, column 0 is 1 away from column -1, so shrinking by 1 drops it.
      for (std::int64_t j = -1; j <= std::int64_t(h); ++j)
        for (std::int64_t i = -1; i <= std::int64_t(w); ++i) {
          const bool frame = i < 0 || j < 0 || i >= std::int64_t(w) || j >= std::int64_t(h);
          // The frame test must come first: a coordinate of -1 cast to an unsigned type would
          // become a huge index into the mask.
          const bool in = !frame && mask->covers(std::uint64_t(i), std::uint64_t(j));
          if (to_inside ? in : !in) best = std::min(best, std::hypot(double(i - x), double(j - y)));
        }
      return best;
    };
    for (const Radius& c :
         {Radius{SelectionOperation::EnlargeShrink, 1.5}, Radius{SelectionOperation::EnlargeShrink, -1},
          Radius{SelectionOperation::MakeBand, 2}}) {
      // The previous operation replaced the selection, so the original shape is put back before
      // each one. The expected picture is always worked out from the original's mask.
      select(shape);
      window_->run_selection_command(selection_code(c.op));
      window_->set_transform_radius_text(QString::number(c.r));
      window_->transform_selection_result(true);
      wait_for_selection_status();
      const std::string expected = selection_picture_of(w, h, [&](std::uint64_t x, std::uint64_t y) {
        const bool in = mask->covers(x, y);
        if (c.op == SelectionOperation::MakeBand)
          return !in && distance(std::int64_t(x), std::int64_t(y), true) <= c.r;
        // Pixels inside are at distance 0 from the selection, so a positive radius keeps them
        // without a separate test. A negative radius needs one, and its comparison is strict: a
        // pixel exactly that far from the outside is removed.
        if (c.r > 0) return distance(std::int64_t(x), std::int64_t(y), true) <= c.r;
        return in && distance(std::int64_t(x), std::int64_t(y), false) > -c.r;
      });
      EXPECT_EQ(selected_picture(w, h), expected) << shape.debug_text() << " r " << c.r;
    }
  }
}

// Only the angle and the horizontal move are typed, so the scales and the vertical move must hold
// their defaults of 1 and 0 for the result to match. There is no wait here: the shape is installed
// by the time the apply call returns.
TEST_F(SelectionCommands, TransformMovesALineAndAnOval) {
  add_tab(blank_selection_image(60, 60));
  const RoiShape shapes[] = {RoiShape{RoiShape::Line{5, 6, 20, 30}}, oval(10, 10, 20, 12)};
  for (const RoiShape& shape : shapes) {
    select(shape);
    window_->run_selection_command(selection_code(SelectionOperation::TransformSelection));
    window_->set_transform_angle_text(QStringLiteral("90"));
    window_->set_transform_move_x_text(QStringLiteral("3.5"));
    window_->transform_selection_result(true);
    const auto expected = ij::ops::transform_roi(shape, 90, 1, 1, 3.5, 0);
    ASSERT_TRUE(expected);
    EXPECT_EQ(selection(), *expected) << shape.debug_text();
  }
}

TEST_F(SelectionCommands, RadiusRefusalsKeepTheDialogOpen) {
  add_tab(blank_selection_image(8, 8));
  struct Case {
    SelectionOperation op;
    const char* radius;
    bool accepted;
  };
  // The limit of 1,000,000 is itself accepted in both directions and 1,000,001 is not. A band
  // needs a radius above 0, whereas enlarge and shrink take negative values. Text that is empty,
  // not a number or infinite gets the same message as a value out of range.
  const Case cases[] = {
      {SelectionOperation::MakeBand, "0", false},
      {SelectionOperation::MakeBand, "-3", false},
      {SelectionOperation::EnlargeShrink, "abc", false},
      {SelectionOperation::EnlargeShrink, "inf", false},
      {SelectionOperation::EnlargeShrink, "1000001", false},
      {SelectionOperation::EnlargeShrink, "-1000000", true},
      {SelectionOperation::MakeBand, "1000000", true},
      {SelectionOperation::EnlargeShrink, "", false},
  };
  for (const Case& c : cases) {
    select(rect(2, 2, 3, 3));
    window_->run_selection_command(selection_code(c.op));
    window_->set_transform_radius_text(QString::fromUtf8(c.radius));
    window_->transform_selection_result(true);
    EXPECT_EQ(window_->transform_dialog_visible(), !c.accepted) << c.radius;
    EXPECT_EQ(window_->transform_message().toStdString(),
              c.accepted ? "" : "Use a finite radius within ±1,000,000 px; bands need a positive width.")
        << c.radius;
    // An accepted radius starts a job. Its result is awaited here so that it cannot arrive after
    // the next case has set its own selection.
    if (c.accepted) wait_for_selection_status();
    // Cancelling closes the dialog that a refusal left open, so the next case starts from a closed
    // one. After an accepted radius it is already closed and stays so.
    window_->transform_selection_result(false);
    EXPECT_FALSE(window_->transform_dialog_visible());
  }
}

TEST_F(SelectionCommands, TransformPreviewsTheOutlineAndApplyInstallsIt) {
  add_tab(blank_selection_image(40, 40));
  select(rect(10, 10, 10, 6));
  window_->run_selection_command(selection_code(SelectionOperation::TransformSelection));
  ASSERT_TRUE(window_->transform_dialog_visible());
  // The identity preview is the selection itself, drawn at once.
  EXPECT_EQ(window_->selection_preview_path().toStdString(), rect(10, 10, 10, 6).to_path_commands(5.0));
  window_->set_transform_scale_x_text(QStringLiteral("2"));
  window_->set_transform_scale_y_text(QStringLiteral(" 2 "));
  window_->preview_selection_transform();
  const auto doubled = ij::ops::transform_roi(rect(10, 10, 10, 6), 0, 2, 2, 0, 0);
  ASSERT_TRUE(doubled);
  EXPECT_EQ(window_->selection_preview_path().toStdString(), doubled->to_path_commands(5.0));
  // Scaling is about the centre of the shape. The rectangle spans 10 to 20 by 10 to 16 with its
  // centre at (15, 13); doubled to 20 by 12 it spans 5 to 25 by 7 to 19. The four bounds are the
  // two corners, not a corner and a size.
  EXPECT_EQ(doubled->bounds(), (ij::core::RoiBounds{5, 7, 25, 19}));
  EXPECT_EQ(selection(), rect(10, 10, 10, 6)) << "the preview leaves the document alone";

  // Switching the preview off and asking for it again removes the outline already drawn. The
  // fields are still checked in this state, as the bad scale below shows.
  window_->set_transform_preview_on(false);
  window_->preview_selection_transform();
  EXPECT_EQ(window_->selection_preview_path(), QString());

  window_->set_transform_scale_x_text(QStringLiteral("abc"));
  window_->preview_selection_transform();
  EXPECT_EQ(window_->transform_message().toStdString(), "Enter a number in every field.");
  window_->transform_selection_result(true);
  EXPECT_TRUE(window_->transform_dialog_visible());
  EXPECT_EQ(window_->transform_message().toStdString(), "Enter a number in every field.");

  window_->set_transform_scale_x_text(QStringLiteral("2"));
  window_->transform_selection_result(true);
  EXPECT_FALSE(window_->transform_dialog_visible());
  EXPECT_EQ(window_->selection_preview_path(), QString());
  EXPECT_EQ(selection(), *doubled);
  // Neither the previews nor the refused apply left an entry; only the accepted one did.
  EXPECT_EQ(window_->history_entries(), QStringList{"Selection"});
}

TEST_F(SelectionCommands, AChangedSourceIsRefusedByPreviewAndApplyAndCancelStillCloses) {
  add_tab(blank_selection_image(20, 20));
  select(rect(2, 2, 5, 5));
  window_->run_selection_command(selection_code(SelectionOperation::TransformSelection));
  // Closing the image: the entry is gone.
  context_->state->lock()->documents.clear();
  window_->preview_selection_transform();
  EXPECT_EQ(window_->transform_message().toStdString(), "Source changed. Cancel and reopen this command.");
  EXPECT_EQ(window_->selection_preview_path(), QString());
  // Emptied so that the next check sees a message written by the apply call and not the one left
  // by the preview.
  window_->set_transform_message(QString());
  window_->transform_selection_result(true);
  EXPECT_EQ(window_->transform_message().toStdString(), "Source changed. Cancel and reopen this command.");
  EXPECT_TRUE(window_->transform_dialog_visible());
  window_->transform_selection_result(false);
  EXPECT_FALSE(window_->transform_dialog_visible());
  // A dialog shown with no image held closes on Apply and on Cancel alike.
  for (const bool apply : {true, false}) {
    // The dialog is shown directly, without running the command, so there is no source image
    // behind it to compare with or to change.
    window_->set_transform_dialog_visible(true);
    window_->transform_selection_result(apply);
    EXPECT_FALSE(window_->transform_dialog_visible()) << apply;
  }
}

TEST_F(SelectionCommands, ASelectionWorkerResultForAnotherPlaneIsRefused) {
  std::vector<ij::core::PlaneSlot> slots;
  // Two blank planes make a stack of two slices, the smallest in which the document can move away
  // from the plane a job started on.
  for (int k = 0; k < 2; ++k)
    slots.push_back(ij::core::PlaneSlot::memory(
        ij::core::testing::shared_plane_of<std::uint8_t>(6, 6, std::vector<std::uint8_t>(36, 0))));
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {6, 6, 1, 2, 1}, PixelType::U8);
  add_tab(*ij::core::ImageDocument::from_stack(stack, std::nullopt));
  select(rect(1, 1, 2, 2));
  // The snapshot records the document as it was when a job would have started, here on the first
  // slice. The lock ends with the statement, so the next line can take it again.
  DocumentSnapshot source = snapshot_document(*context_->state->lock()->active_entry());
  context_->state->lock()->active_entry()->document.z = 1;
  // Called directly in place of a finished worker job, which makes the change of slice between
  // start and result certain instead of a matter of timing.
  apply_new_selection(*window_, context_->state, source, rect(0, 0, 1, 1), true);
  EXPECT_EQ(window_->status_message().toStdString(), "Selection source changed. Run the command again.");
  EXPECT_EQ(window_->selection_editor_message().toStdString(),
            "Selection source changed. Run the command again.");
  EXPECT_EQ(selection(), rect(1, 1, 2, 2));
}

// The wand on two blobs of a 16-bit plane: values 100..104 (noisy) in a square, 500 in a block touching it
// only at a corner.
TEST_F(SelectionCommands, WandFollowsToleranceAndConnectivity) {
  const std::uint64_t w = 10, h = 8;
  std::vector<std::uint16_t> v(w * h, 0);
  // The sum x + y runs from 2 to 6 here, so the values follow the diagonals as 102, 103, 104, 100,
  // 101. Only pixel (1, 1) holds 102.
  for (std::uint64_t y = 1; y < 4; ++y)
    for (std::uint64_t x = 1; x < 4; ++x) v[y * w + x] = std::uint16_t(100 + (x + y) % 5);
  // The block holds 104, which is 2 from the clicked 102 and so within a tolerance of 10. Its
  // pixel (4, 4) meets the square's (3, 3) only diagonally, so connectivity alone decides whether
  // it joins.
  for (std::uint64_t y = 4; y < 7; ++y)
    for (std::uint64_t x = 4; x < 7; ++x) v[y * w + x] = 104;
  add_tab(selection_test_image<std::uint16_t>(w, h, v));
  struct Case {
    const char* tolerance;
    int connectivity;
    std::function<bool(std::uint64_t, std::uint64_t)> in;
  };
  const auto square = [&](std::uint64_t x, std::uint64_t y) { return x >= 1 && x < 4 && y >= 1 && y < 4; };
  const auto block = [&](std::uint64_t x, std::uint64_t y) { return x >= 4 && x < 7 && y >= 4 && y < 7; };
  // Connectivity 0 looks at 4 neighbours and 1 at 8. At tolerance 0 both give the single pixel (1,
  // 1), because no other pixel of the square holds 102. The background of 0 is 102 away and stays
  // out in every case.
  const Case cases[] = {
      // Clicked pixel (1, 1) holds 102: tolerance 0 takes only the pixels of 102 connected to it.
      {"0", 0, [&](auto x, auto y) { return square(x, y) && v[y * w + x] == 102 && x + y == 2; }},
      {"0", 1, [&](auto x, auto y) { return square(x, y) && v[y * w + x] == 102; }},
      // Tolerance 10 takes the whole square; with 8 neighbours the block touching its corner joins.
      {"10", 0, square},
      {"10", 1, [&](auto x, auto y) { return square(x, y) || block(x, y); }},
  };
  for (const Case& c : cases) {
    select(std::nullopt);
    window_->set_wand_tolerance_text(QString::fromUtf8(c.tolerance));
    window_->set_wand_connectivity(c.connectivity);
    // The click is given in fractions of a pixel and rounds down, so (1.7, 1.2) is pixel (1, 1).
    window_->wand_select_at(1.7F, 1.2F);
    EXPECT_EQ(window_->status_message().toStdString(), "Selecting connected pixels…");
    EXPECT_EQ(wait_for_selection_status(), "Selection updated. Change settings and click again to update.");
    EXPECT_EQ(selected_picture(w, h), selection_picture_of(w, h, c.in))
        << c.tolerance << " " << c.connectivity;
  }
}

TEST_F(SelectionCommands, WandToleranceTextsAndClicksOutside) {
  add_tab(blank_selection_image(5, 5));
  struct Case {
    const char* text;
    const char* message;
  };
  // Text that cannot be read as a number gets one message and a number that cannot serve as a
  // tolerance gets another. "inf" and "nan" belong to the second group, since they do parse.
  const Case cases[] = {
      {"abc", "Enter a numeric tolerance."},
      {"", "Enter a numeric tolerance."},
      {"-1", "Tolerance must be finite and nonnegative."},
      {"inf", "Tolerance must be finite and nonnegative."},
      {"nan", "Tolerance must be finite and nonnegative."},
  };
  for (const Case& c : cases) {
    window_->set_status_message(QString());
    window_->set_wand_tolerance_text(QString::fromUtf8(c.text));
    window_->wand_select_at(2, 2);
    EXPECT_EQ(window_->selection_editor_message().toStdString(), c.message) << c.text;
    EXPECT_EQ(window_->status_message(), QString()) << "nothing was started";
  }
  // Minus zero runs with tolerance 0: the uniform plane is selected whole.
  window_->set_wand_tolerance_text(QStringLiteral(" -0 "));
  window_->wand_select_at(2, 2);
  EXPECT_EQ(window_->selection_editor_message(), QString());
  wait_for_selection_status();
  EXPECT_EQ(selected_picture(5, 5), selection_picture_of(5, 5, [](auto, auto) { return true; }));
  // Outside the image (and NaN) nothing happens.
  select(std::nullopt);
  window_->set_status_message(QString());
  // The image spans 0 up to but not including 5, so 5.0 is outside on either axis. The value -0.5
  // matters because a plain cast to an integer would turn it into 0, a valid column.
  for (const auto& [x, y] : {std::pair{-0.5F, 1.0F}, {5.0F, 1.0F}, {1.0F, 5.0F}, {NAN, 1.0F}}) {
    window_->wand_select_at(x, y);
    EXPECT_EQ(window_->status_message(), QString());
  }
}

TEST_F(SelectionCommands, WandCombinesWithTheSelectionByMode) {
  add_tab(blank_selection_image(6, 6));
  struct Case {
    int mode;
    std::optional<RoiShape> expected;
  };
  // A uniform plane: the wand selects all of it.
  for (const Case& c :
       {Case{1, rect(0, 0, 6, 6)}, Case{2, RoiShape{RoiShape::Compound{}}}, Case{3, rect(1, 1, 2, 2)}}) {
    // Mode 1 adds, 2 subtracts and 3 intersects. With the whole plane as the wand's result, these
    // give the whole plane, nothing, and the original square. The click at (4, 4) lies outside
    // that square.
    select(rect(1, 1, 2, 2));
    window_->set_selection_mode(c.mode);
    window_->wand_select_at(4, 4);
    wait_for_selection_status();
    // Pictures are compared here, so the subtract case asks only that no pixel is left, not how
    // the empty selection is stored.
    EXPECT_EQ(selected_picture(6, 6), selection_picture(c.expected, 6, 6)) << c.mode;
  }
}

// The coordinate editor: every refusal text and the accepted edge values, per selection kind.
TEST_F(SelectionCommands, TypedCoordinatesAreValidatedByTheSelectionKind) {
  add_tab(blank_selection_image(100, 50));
  const RoiShape line{RoiShape::Line{5, 6, 50.5, 40}};
  const RoiShape freehand = polygon({{1, 1}, {9, 1}, {5, 8}}, true);
  // Holds the texts typed into the four fields. For a line, the third and fourth are the second
  // end point and not a width and height.
  struct Case {
    RoiShape shape;
    const char* x;
    const char* y;
    const char* w;
    const char* h;
    const char* message;  // empty: accepted
    std::optional<RoiShape> result;
  };
  // On this 100 × 50 image a rectangle may fill the plane but not exceed it, and takes whole
  // pixels only. A line may have fractions and may end on the far edge at (100, 50), but 100.5 is
  // outside, and (3, 3) to (3.5, 3.5) is only about 0.71 long. Empty, negative and infinite values
  // are turned down with their own message.
  const Case cases[] = {
      {rect(1, 1, 2, 2), "10", "20", "30", "20", "", rect(10, 20, 30, 20)},
      {rect(1, 1, 2, 2), " 0 ", "0", "100", "50", "", rect(0, 0, 100, 50)},
      {oval(1, 1, 2, 2), "3", "4", "5", "6", "", oval(3, 4, 5, 6)},
      {rect(1, 1, 2, 2),
       "0",
       "0",
       "101",
       "1",
       "Use whole pixels and positive dimensions that fit inside the image.",
       {}},
      {rect(1, 1, 2, 2),
       "10.5",
       "0",
       "1",
       "1",
       "Use whole pixels and positive dimensions that fit inside the image.",
       {}},
      {rect(1, 1, 2, 2),
       "1",
       "1",
       "0",
       "1",
       "Use whole pixels and positive dimensions that fit inside the image.",
       {}},
      {rect(1, 1, 2, 2), "", "0", "1", "1", "Use finite, nonnegative coordinates.", {}},
      {rect(1, 1, 2, 2), "-1", "0", "1", "1", "Use finite, nonnegative coordinates.", {}},
      {rect(1, 1, 2, 2), "inf", "0", "1", "1", "Use finite, nonnegative coordinates.", {}},
      {line, "10.5", "3", "100", "50", "", RoiShape{RoiShape::Line{10.5, 3, 100, 50}}},
      {line,
       "3",
       "3",
       "3.5",
       "3.5",
       "Endpoints must fit inside the image and be at least one pixel apart.",
       {}},
      {line,
       "3",
       "3",
       "100.5",
       "3",
       "Endpoints must fit inside the image and be at least one pixel apart.",
       {}},
      {freehand, "1", "1", "2", "2", "Use the handles to edit this selection.", {}},
  };
  for (const Case& c : cases) {
    select(c.shape);
    window_->set_selection_editor_message(QString());
    window_->set_selection_x_text(QString::fromUtf8(c.x));
    window_->set_selection_y_text(QString::fromUtf8(c.y));
    window_->set_selection_width_text(QString::fromUtf8(c.w));
    window_->set_selection_height_text(QString::fromUtf8(c.h));
    window_->update_selection_coordinates();
    EXPECT_EQ(window_->selection_editor_message().toStdString(), c.message) << c.x << " " << c.w;
    // A refused entry must leave the original shape untouched, so the case's own shape is expected
    // wherever no result is given.
    EXPECT_EQ(selection(), c.result ? *c.result : c.shape) << c.x << " " << c.w;
  }
  // Without a selection nothing happens.
  select(std::nullopt);
  window_->set_selection_editor_message(QString());
  // The text is not a number on purpose: with nothing selected, even that must raise no message.
  window_->set_selection_x_text(QStringLiteral("x"));
  window_->update_selection_coordinates();
  EXPECT_EQ(window_->selection_editor_message(), QString());
}

}  // namespace
}  // namespace app
