/*
 * Drives the Measure command through the window's callbacks and checks the results table, the
 * status line and the Set Measurements dialog. A test adds tabs with small documents of known
 * pixels, clicks Measure, and runs the event loop until the background run has added a row or
 * changed the status. Rows are then read in two ways: as numbers from the locked shared state and
 * as the strings the panel shows. Since the table and the settings last for a whole test, row
 * counts and enabled columns carry over from one step to the next. The last test also saves the
 * table as CSV and has a Python script compare it with the shown cells.
 */
#include "app/commands/analyze/measure.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <string_view>

#include "app/commands/file/save.hpp"
#include "app/document/results.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/workspace/wiring.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using ij::core::testing::shared_plane_of;
using ij::ops::ResultColumn;

// A one-plane document named `name` over `plane`, with an optional calibration and selection.
ij::core::ImageDocument document_of(ij::core::SharedPlane plane, std::string name,
                                    std::optional<ij::core::Calibration> calibration = std::nullopt,
                                    std::optional<ij::core::RoiShape> selection = std::nullopt) {
  auto doc =
      ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  EXPECT_TRUE(doc);
  doc->name = std::move(name);
  doc->calibration = std::move(calibration);
  doc->selection = std::move(selection);
  return std::move(*doc);
}

// Plane (c, z) of a 3 × 2 8-bit image holds 10·z + c + 1 everywhere.
ij::core::ImageDocument stack_document(std::uint64_t channels, std::uint64_t slices) {
  // Channel runs fastest, then slice, so plane (c, z) sits at slot z·channels + c. For 2 channels
  // and 3 slices the slots hold 1, 2, 11, 12, 21, 22.
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t c = 0; c < channels; ++c)
      slots.push_back(ij::core::PlaneSlot::memory(
          shared_plane_of<std::uint8_t>(3, 2, std::vector<std::uint8_t>(6, std::uint8_t(10 * z + c + 1)))));
  // The slot count has to match channels × slices × 1 frame, which the two loops above produce.
  auto stack =
      ij::core::Hyperstack::create(std::move(slots), {3, 2, channels, slices, 1}, ij::core::PixelType::U8);
  EXPECT_TRUE(stack);
  auto doc = ij::core::ImageDocument::from_stack(*stack, std::nullopt);
  EXPECT_TRUE(doc);
  doc->name = "stack";
  return std::move(*doc);
}

// Connects just the callbacks these tests raise and offers short helpers for measuring and for
// reading the table. Numbers come from the state and strings from the window, so a test can tell a
// wrong statistic from wrong formatting.
class MeasureCommand : public testing::CommandWindow {
 protected:
  // The window's callbacks these tests raise, connected as the wiring table connects them.
  void SetUp() override {
    // The base fixture is set up first, because the handles below are filled from its window and
    // context.
    CommandWindow::SetUp();
    handles_.window = window_;
    handles_.context = *context_;
    // Callback names as the wiring table spells them. A test that raises a further callback needs
    // its name added here, or the click reaches no handler.
    const std::set<std::string_view> wanted = {"measure",
                                               "show_set_measurements",
                                               "set_measurements_image",
                                               "set_measurement_enabled",
                                               "clear_results",
                                               "question_answered",
                                               "select_tab"};
    std::size_t connected = 0;
    for (const HandlerModule& module : handler_modules())
      for (const HandlerRow& connector : module.rows())
        if (wanted.contains(connector.callback)) {
          connector.connect(*window_, handles_);
          ++connected;
        }
    // A name that is missing from the table, or connected by two rows, makes the counts differ.
    // The test then stops here instead of timing out later on a click without effect.
    ASSERT_EQ(connected, wanted.size());
  }
  // Clicks Measure and runs the event loop until the table has `rows` rows or the status moved on.
  void measure_and_wait(std::size_t rows) {
    // Taken before the click, so that a refusal or failure ends the wait as well as a new row. The
    // outcome of the wait is not reported, which is why callers assert the row count afterwards
    // and print the status with it.
    const QString before = window_->status_message();
    window_->measure();
    wait_until([&] {
      return std::size_t(window_->results_rows().size()) >= rows || window_->status_message() != before;
    });
  }
  // The value of `column` in table row `row`, NaN when the cell is empty or the column absent.
  double value(std::size_t row, ResultColumn column) {
    // The lock is held to the end of the function, since the columns and cells below are
    // references into the state.
    auto state = context_->state->lock();
    const auto& columns = state->result_column_codes;
    const auto at = std::find(columns.begin(), columns.end(), column);
    // NaN compares unequal to every number, so a missing row, column or cell fails an EXPECT_EQ
    // instead of passing as zero.
    if (row >= state->result_table_rows.size() || at == columns.end()) return std::nan("");
    // Cells stand in the order of the column codes, which leave out the row number and the label.
    // StdDev at code position 2 is therefore shown cell 4.
    const auto& cell = state->result_table_rows[row].cells[std::size_t(at - columns.begin())];
    return cell ? *cell : std::nan("");
  }
  // Titles as the panel shows them, starting with the blank heading of the row numbers and Label,
  // which remain even when the table is empty.
  QStringList shown_columns() const {
    QStringList titles;
    for (const QVariant& c : window_->results_columns()) titles << c.toString();
    return titles;
  }
  // A row past the end gives an empty list, not a crash, so a comparison with the expected cells
  // simply fails.
  QStringList shown_row(int row) const { return window_->results_rows().value(row).toStringList(); }
  // The item is the zero-based position in the Set Measurements list, for example 1 for the mean,
  // 4 for the median and 10 for the stack position.
  void enable(int item, bool on) { window_->set_measurement_enabled(item, on); }

  WiringHandles handles_;
};

// Worked examples, each computed by hand: Area is the pixel count times the pixel area, StdDev the sample
// deviation (divisor n − 1).
struct WorkedExample {
  const char* what;
  // A function instead of a document, so that each use builds a fresh one; two tests walk through
  // this table.
  ij::core::ImageDocument (*document)();
  double area, mean, min, max, std_dev;
  const char* label;
};

const WorkedExample worked_examples[] = {
    {"8-bit, no selection",
     [] {
       // Sum 24 over 6 pixels gives mean 4. The squared deviations 9 + 4 + 1 + 0 + 1 + 25 make 40,
       // and 40 / 5 = 8.
       return document_of(shared_plane_of<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 9}), "bytes");
     },
     6, 4, 1, 9, std::sqrt(8.0), "bytes · Whole image"},
    {"16-bit, rectangle (1, 1) 2 × 2 of 1000·y + 100·x",
     [] {
       // The rectangle covers 1100, 1200, 2100 and 2200, with mean 1650. The deviations ±550 and
       // ±450 give squares that add up to 1010000, divided by 3.
       std::vector<std::uint16_t> v;
       for (int y = 0; y < 4; ++y)
         for (int x = 0; x < 4; ++x) v.push_back(std::uint16_t(1000 * y + 100 * x));
       return document_of(shared_plane_of<std::uint16_t>(4, 4, v), "words", std::nullopt,
                          ij::core::testing::rect(1, 1, 2, 2));
     },
     4, 1650, 1100, 2200, std::sqrt(1010000.0 / 3.0), "words · Rectangle at (1.0, 1.0), 2.0×2.0 px"},
    {"float, no selection",
     [] {
       // The values add up to 4, so the mean is 1. The squared deviations 6.25 + 0.5625 + 1 +
       // 5.0625 make 12.875, divided by 3.
       return document_of(shared_plane_of<float>(2, 2, {-1.5F, 0.25F, 2.0F, 3.25F}), "floats");
     },
     4, 1, -1.5, 3.25, std::sqrt(12.875 / 3.0), "floats · Whole image"},
    {"8-bit calibrated 0.5 × 0.25 µm",
     [] {
       // Eight pixels of 0.5 × 0.25 cover 8 × 0.125 = 1.0. Calibration changes the area but not
       // the gray values, whose squared deviations add up to 4200, and 4200 / 7 = 600.
       return document_of(shared_plane_of<std::uint8_t>(4, 2, {10, 20, 30, 40, 50, 60, 70, 80}), "calibrated",
                          ij::core::Calibration{"µm", 0.5, 0.25, 1.0});
     },
     1.0, 45, 10, 80, std::sqrt(600.0), "calibrated · Whole image"},
};

TEST_F(MeasureCommand, WorkedExamplesGiveExactStatistics) {
  enable(2, true);  // Standard deviation
  for (std::size_t i = 0; i < std::size(worked_examples); ++i) {
    const WorkedExample& e = worked_examples[i];
    SCOPED_TRACE(e.what);
    add_tab(e.document());
    // Earlier rows stay in the table, so example i is row i and the wait is for i + 1 rows.
    measure_and_wait(i + 1);
    ASSERT_EQ(window_->results_rows().size(), qsizetype(i + 1)) << window_->status_message().toStdString();
    // Area, mean and extremes are exactly representable in binary and compare with plain equality.
    // The deviation goes through a square root and is allowed a few units in the last place.
    EXPECT_EQ(value(i, ResultColumn::Area), e.area);
    EXPECT_EQ(value(i, ResultColumn::Mean), e.mean);
    EXPECT_EQ(value(i, ResultColumn::Min), e.min);
    EXPECT_EQ(value(i, ResultColumn::Max), e.max);
    EXPECT_DOUBLE_EQ(value(i, ResultColumn::StdDev), e.std_dev);
    const QStringList cells = shown_row(int(i));
    ASSERT_EQ(cells.size(), 7);
    EXPECT_EQ(cells[0], QString::number(i + 1));
    EXPECT_EQ(cells[1].toStdString(), e.label);
    EXPECT_EQ(cells[4].toStdString(), fmt::format("{:.3f}", e.std_dev)) << "StdDev is not whole";
  }
  EXPECT_EQ(shown_columns(), (QStringList{" ", "Label", "Area", "Mean", "StdDev", "Min", "Max"}));
  EXPECT_TRUE(window_->results_visible());
  // The cells as the panel shows them: whole numbers bare, others with three decimals.
  EXPECT_EQ(shown_row(2).mid(2, 5), (QStringList{"4", "1", "2.072", "-1.500", "3.250"}));
  EXPECT_EQ(shown_row(3).mid(2, 5), (QStringList{"1", "45", "24.495", "10", "80"}));
}

TEST_F(MeasureCommand, StackPositionColumnsFollowTheAxesLongerThanOne) {
  ij::core::ImageDocument doc = stack_document(2, 3);
  // Positions are zero-based here and one-based in the table: c = 1 and z = 2 show as Ch 2 and
  // Slice 3. That plane holds 10·2 + 1 + 1 = 22. With a single frame there is no Frame column.
  doc.c = 1;
  doc.z = 2;
  add_tab(std::move(doc));
  measure_and_wait(1);
  ASSERT_EQ(window_->results_rows().size(), 1);
  EXPECT_EQ(shown_columns(), (QStringList{" ", "Label", "Area", "Mean", "Min", "Max", "Ch", "Slice"}));
  EXPECT_EQ(shown_row(0), (QStringList{"1", "stack · Whole image", "6", "22", "22", "22", "2", "3"}));

  enable(10, false);  // Stack position off: the next row leaves Ch and Slice empty.
  measure_and_wait(2);
  EXPECT_EQ(shown_row(1), (QStringList{"2", "stack · Whole image", "6", "22", "22", "22", "", ""}));
}

TEST_F(MeasureCommand, SetMeasurementsChangesTheColumnsOfLaterRows) {
  // Chosen so that mean 3 and median 2 differ, and a mix-up of the two columns would show.
  add_tab(document_of(shared_plane_of<std::uint8_t>(3, 1, {1, 2, 6}), "row"));
  measure_and_wait(1);
  enable(1, false);  // Mean gray value off
  enable(4, true);   // Median on
  enable(7, true);   // Bounding rectangle on
  measure_and_wait(2);
  ASSERT_EQ(window_->results_rows().size(), 2);
  // Mean keeps its column because the first row has a value in it, and the newly enabled columns
  // are appended. Each row leaves blank what was off when it was measured.
  EXPECT_EQ(shown_columns(), (QStringList{" ", "Label", "Area", "Mean", "Min", "Max", "Median", "BX", "BY",
                                          "Width", "Height"}));
  EXPECT_EQ(shown_row(0), (QStringList{"1", "row · Whole image", "3", "3", "1", "6", "", "", "", "", ""}));
  EXPECT_EQ(shown_row(1),
            (QStringList{"2", "row · Whole image", "3", "", "1", "6", "2", "0", "0", "3", "1"}));

  // The dialog shows the rows with their state and the images to choose from.
  window_->show_set_measurements();
  EXPECT_TRUE(window_->set_measurements_visible());
  const QVariantList items = window_->measurement_items();
  ASSERT_EQ(items.size(), 19);
  const auto item = [&](int i) { return items[i].toMap(); };
  EXPECT_EQ(item(1).value("label").toString(), "Mean gray value");
  EXPECT_FALSE(item(1).value("on").toBool());
  EXPECT_EQ(item(4).value("label").toString(), "Median");
  EXPECT_TRUE(item(4).value("on").toBool());
  EXPECT_EQ(item(10).value("label").toString(), "Stack position");
  EXPECT_EQ(item(18).value("label").toString(), "Area fraction");
  // Entry 0 stands for measuring the source itself, so the open image at tab i is entry i + 1.
  EXPECT_EQ(window_->measurement_images(), (QStringList{"Source image", "row · image 1"}));
  EXPECT_EQ(window_->measurement_image_index(), 0);
  EXPECT_EQ(window_->measurement_image_message(), QString());
}

TEST_F(MeasureCommand, AnIntensityImageSuppliesTheValuesAndNamesItselfInTheLabel) {
  // All zero, so the non-zero statistics expected below can come only from the intensity image.
  add_tab(document_of(shared_plane_of<std::uint8_t>(2, 2, {0, 0, 0, 0}), "mask"));
  add_tab(document_of(shared_plane_of<std::uint16_t>(2, 2, {100, 200, 300, 500}), "signal"));
  add_tab(document_of(shared_plane_of<std::uint8_t>(3, 3, std::vector<std::uint8_t>(9, 1)), "other size"));
  window_->select_tab(0);
  window_->show_set_measurements();
  EXPECT_EQ(window_->measurement_images(),
            (QStringList{"Source image", "mask · image 1", "signal · image 2", "other size · image 3"}));
  window_->set_measurements_image(3);
  EXPECT_EQ(window_->measurement_image_message(),
            "Intensity image must have the same width and height. No registration or resizing is applied.");
  // The size check answers within the call, before any run starts, so the status is read without
  // waiting.
  window_->measure();
  EXPECT_EQ(window_->status_message(),
            "Intensity image must have the same width and height. No registration or resizing is applied.");

  window_->set_measurements_image(2);
  EXPECT_EQ(window_->measurement_image_message(), QString());
  { context_->state->lock()->documents[0].document.selection = ij::core::testing::rect(0, 0, 2, 1); }
  measure_and_wait(1);
  ASSERT_EQ(window_->results_rows().size(), 1) << window_->status_message().toStdString();
  // The selection belongs to the mask but is applied to the signal: its two pixels are 100 and
  // 200, hence area 2 and mean 150.
  EXPECT_EQ(shown_row(0),
            (QStringList{"1", "mask · intensity: signal C1 Z1 T1 · Rectangle at (0.0, 0.0), 2.0×1.0 px", "2",
                         "150", "100", "200"}));

  // The chosen image closes: the dialog names it as closed and measuring says so.
  {
    auto state = context_->state->lock();
    // Removes "signal", the chosen image. "other size" moves up to image 2, and the choice is
    // shown as an extra last entry at index 3 instead of falling back to the source.
    state->documents.erase(state->documents.begin() + 1);
    state->active_index = 0;
  }
  window_->set_set_measurements_visible(false);  // closed first: none opens over another
  window_->show_set_measurements();
  EXPECT_EQ(window_->measurement_images(),
            (QStringList{"Source image", "mask · image 1", "other size · image 2",
                         "Closed intensity image — choose another"}));
  EXPECT_EQ(window_->measurement_image_index(), 3);
  const QString closed = "Intensity image is closed. Choose another image in Set Measurements.";
  EXPECT_EQ(window_->measurement_image_message(), closed);
  window_->measure();
  EXPECT_EQ(window_->status_message(), closed);
}

TEST_F(MeasureCommand, AResultForAReplacedOrClosedImageIsDropped) {
  add_tab(document_of(shared_plane_of<std::uint8_t>(2, 1, {4, 8}), "first"));
  const QString discarded = "Measurement discarded: source or intensity image changed or closed";
  // The document is replaced while its measurement runs: the completion finds a newer version.
  window_->measure();
  {
    // The completion is handled once the event loop runs in wait_for_status, so this change comes
    // before it. The lock ends with the block, ahead of that wait.
    auto state = context_->state->lock();
    state->documents[0].document = document_of(shared_plane_of<std::uint8_t>(2, 1, {1, 1}), "first");
    ++state->documents[0].version;
  }
  EXPECT_EQ(wait_for_status(discarded), discarded.toStdString());
  EXPECT_TRUE(window_->results_rows().isEmpty());

  // Cleared so that the second wait cannot be satisfied by the message of the first run.
  window_->set_status_message({});
  window_->measure();
  context_->state->lock()->documents.clear();
  EXPECT_EQ(wait_for_status(discarded), discarded.toStdString());
  EXPECT_TRUE(context_->state->lock()->result_table_rows.empty());
  EXPECT_FALSE(window_->results_visible());
}

// A plane that cannot be read, as a damaged file gives it.
class UnreadablePlane final : public ij::core::PlaneProvider {
 public:
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    return std::unexpected(std::string("the strip is cut short"));
  }
  [[nodiscard]] std::string describe() const override { return "plane 1 of cut.tif"; }
  [[nodiscard]] bool cacheable() const override { return false; }
};

TEST_F(MeasureCommand, APlaneThatCannotBeReadFailsWithItsReason) {
  // A lazy slot is not read when the stack is built, so the error first appears when Measure loads
  // the plane.
  auto stack = ij::core::Hyperstack::create({ij::core::PlaneSlot::lazy(std::make_shared<UnreadablePlane>())},
                                            {2, 2, 1, 1, 1}, ij::core::PixelType::U8);
  ASSERT_TRUE(stack);
  auto doc = ij::core::ImageDocument::create(*stack, std::nullopt, {ij::core::ChannelDisplay{}});
  ASSERT_TRUE(doc) << doc.error().message();
  add_tab(std::move(*doc));
  window_->measure();
  // The wait matches on the opening words and returns the whole status, which joins the text of
  // describe() with the error from load().
  EXPECT_EQ(wait_for_status("Measure failed"),
            "Measure failed: failed to load plane 1 of cut.tif: the strip is cut short");
  EXPECT_TRUE(window_->results_rows().isEmpty());
}

// A selection that covers no pixel of the image is said so and adds no row: an oval whose pixel centres
// all lie outside the plane, a rectangle past its edge, a polygon beside it. One that reaches in from far
// outside is measured over the part inside.
TEST_F(MeasureCommand, ASelectionOutsideTheImageIsSaidSoAndOneReachingInIsMeasuredInside) {
  using S = ij::core::RoiShape;
  const S outside[] = {
      S{S::Oval{{3, 0, 1, 1}}},  // just right of the plane's three columns
      S{S::Rect{{5, 5, 4, 4}}},
      S{S::Polygon{{{-9, -9}, {-2, -9}, {-2, -2}}, false}},
  };
  for (const S& shape : outside) {
    add_tab(
        document_of(shared_plane_of<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 9}), "bytes", std::nullopt, shape));
    // Each shape fails with the same sentence, so the old status has to go before the next run can
    // be recognised by it.
    window_->set_status_message({});
    window_->measure();
    EXPECT_EQ(wait_for_status("Measure failed"),
              "Measure failed: the selection covers no pixel of the image at C1 Z1 T1");
    EXPECT_TRUE(window_->results_rows().isEmpty());
  }
  // The oval of an ROI file with edges -32768 … 32767 over the image: every pixel.
  add_tab(document_of(
      shared_plane_of<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 9}), "bytes", std::nullopt,
      S{S::Polygon{{{-32768, -32768}, {32767, -32768}, {32767, 32767}, {-32768, 32767}}, false}}));
  // The three refused selections added nothing, so this is the first row of the table. The polygon
  // spans the plane, giving the 6 pixels and mean 4 of the whole image.
  measure_and_wait(1);
  ASSERT_EQ(window_->results_rows().size(), 1) << window_->status_message().toStdString();
  EXPECT_EQ(value(0, ResultColumn::Area), 6);
  EXPECT_EQ(value(0, ResultColumn::Mean), 4);
}

TEST_F(MeasureCommand, ClearResultsEmptiesASavedTableAndAsksForAnUnsavedOne) {
  add_tab(document_of(shared_plane_of<std::uint8_t>(2, 1, {4, 8}), "first"));
  measure_and_wait(1);
  ASSERT_EQ(window_->results_rows().size(), 1);
  window_->clear_results();
  EXPECT_TRUE(window_->question_visible());
  EXPECT_EQ(window_->question_text(), "Clear unsaved results? Cancel to save the table first.");
  // Answer 0 confirms the clearing, which takes the measurement columns away along with the rows.
  window_->question_answered(0);
  EXPECT_TRUE(window_->results_rows().isEmpty());
  EXPECT_EQ(shown_columns(), (QStringList{" ", "Label"}));

  measure_and_wait(1);
  {
    auto state = context_->state->lock();
    // The table counts as saved when both revisions are equal, so this stands in for a real save
    // without writing a file.
    state->results_saved_revision = state->results_revision;
  }
  window_->clear_results();
  EXPECT_FALSE(window_->question_visible()) << "a saved table clears at once";
  EXPECT_TRUE(window_->results_rows().isEmpty());
  EXPECT_TRUE(context_->state->lock()->result_column_codes.empty());
}

TEST_F(MeasureCommand, TheSavedCsvReadsBackAsTheTableAndAsNumPyComputesIt) {
  enable(2, true);
  for (const WorkedExample& e : worked_examples) {
    add_tab(e.document());
    measure_and_wait(std::size_t(window_->results_rows().size()) + 1);
  }
  // A label that needs quoting, and a line selection whose row brings Length and Angle.
  {
    auto state = context_->state->lock();
    // The comma and the quotes force quoting in the CSV, while the tab-separated copy can hold
    // them as they are. The line is horizontal and 2 pixels long.
    state->documents[0].document.name = "a,\"b\"";
    state->documents[0].document.selection = ij::core::RoiShape{ij::core::RoiShape::Line{0, 0.5, 2, 0.5}};
    state->active_index = 0;
  }
  measure_and_wait(std::size_t(std::size(worked_examples)) + 1);
  ASSERT_EQ(window_->results_rows().size(), qsizetype(std::size(worked_examples) + 1));

  // The table as shown, one line per row of tab-separated cells after the line of titles.
  const fs::path shown = folder_.path / "shown.tsv";
  {
    // The block closes the stream, so the text is completely written before the script reads it.
    std::ofstream out(shown);
    out << shown_columns().join('\t').toStdString() << '\n';
    for (int r = 0; r < window_->results_rows().size(); ++r)
      out << shown_row(r).join('\t').toStdString() << '\n';
  }
  // Saving takes two steps: the request is posted and run first, then the chosen path is handed
  // over as the save panel would do.
  save_results_csv(*window_, context_);
  run_posted();
  const fs::path csv = folder_.path / "Results.csv";
  save_panel_result(*window_, context_, QString::fromStdString(csv.string()));
  ASSERT_EQ(window_->status_message().toStdString(), "Saved " + csv.string());

  // Found beside this source file through __FILE__, so the test needs the source tree at run time
  // as well as Python.
  const fs::path script = fs::path(__FILE__).parent_path() / "measure_interop.py";
  const std::string command =
      "/usr/bin/python3 " + script.string() + " " + csv.string() + " " + shown.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose waits for the script and returns its exit status. The row count, four examples plus the
  // line, is checked too, so that a script which compared nothing cannot pass.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("checked 5 rows"), std::string::npos) << output;
}

}  // namespace
}  // namespace app
