#include "app/commands/analyze/particles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/commands/process/scope.hpp"
#include "app/display/redraw.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using ij::core::testing::shared_plane_of;
using ij::ops::ResultColumn;

// Ten discs of radius 1 to 10 (every pixel within r of the centre pixel, centre to centre), five in a row
// above five; the number of pixels of a disc of radius r is the count of lattice points in it.
struct Disc {
  int r, cx, cy;
  std::uint64_t pixels;
};
constexpr Disc discs[] = {{1, 10, 12, 5},   {2, 25, 12, 13},   {3, 42, 12, 29},  {4, 62, 12, 49},
                          {5, 85, 12, 81},  {6, 10, 38, 113},  {7, 30, 38, 149}, {8, 52, 38, 197},
                          {9, 76, 38, 253}, {10, 104, 38, 317}};
constexpr std::uint64_t disc_width = 124, disc_height = 56;

// The discs at 255 on 0 in an 8-bit mask named "discs", 0.5 µm pixels; `with_bar` adds a bar one pixel
// wide and 20 high along the left edge (rows 30 to 49).
ij::core::ImageDocument disc_document(bool with_bar = false) {
  std::vector<std::uint8_t> v(disc_width * disc_height, 0);
  for (const Disc& d : discs)
    for (int y = d.cy - d.r; y <= d.cy + d.r; ++y)
      for (int x = d.cx - d.r; x <= d.cx + d.r; ++x)
        if ((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy) <= d.r * d.r)
          v[std::size_t(y) * disc_width + x] = 255;
  if (with_bar)
    for (std::uint64_t y = 30; y < 50; ++y) v[y * disc_width] = 255;
  auto doc = ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(shared_plane_of<std::uint8_t>(disc_width, disc_height, std::move(v))),
      std::nullopt);
  EXPECT_TRUE(doc);
  doc->name = "discs";
  doc->calibration = ij::core::Calibration{"µm", 0.5, 0.5, 1.0};
  return std::move(*doc);
}

class AnalyzeParticles : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    connect_handlers(particle_command_rows());
    connect_handlers(scope_command_rows());
  }
  // Opens the dialog, presses its primary button and Apply of the scope dialog (whole image, the current
  // plane), then waits for the completion's status.
  std::string analyze(const std::function<void()>& choose_scope = {}) {
    window_->show_analyze_particles();
    window_->run_analyze_particles();
    EXPECT_TRUE(window_->process_scope_visible()) << window_->particles_message().toStdString();
    if (choose_scope) choose_scope();
    window_->process_scope_result(true);
    EXPECT_FALSE(window_->process_scope_visible()) << window_->scope_message().toStdString();
    const QString started = window_->status_message();
    wait_until([&] { return window_->status_message() != started; });
    return window_->status_message().toStdString();
  }
  std::vector<ResultsRow> rows() { return context_->state->lock()->result_table_rows; }
  // The cell of `column` in `row`, or none when the table has no such column.
  std::optional<double> cell(const ResultsRow& row, ResultColumn column) {
    const auto columns = context_->state->lock()->result_column_codes;
    const auto at = std::find(columns.begin(), columns.end(), column);
    if (at == columns.end()) return std::nullopt;
    return row.cells[std::size_t(at - columns.begin())];
  }
};

// The order of discovery is by topmost row: the upper discs from the largest (reaching highest) down, then
// the lower ones likewise.
TEST_F(AnalyzeParticles, TenDiscsGiveTheirAreasCentroidsAndNames) {
  add_tab(disc_document());
  context_->state->lock()->measurement_settings.centroid = true;
  const std::string status = analyze();
  // 1206 pixels of 0.25 µm² over 124 × 56 pixels of 0.25 µm²: 301.5 of 1736.
  EXPECT_EQ(status, "discs · 10 particles in 1 planes · total area 301.500 · 17.37% of analyzed area");
  const std::vector<ResultsRow> table = rows();
  ASSERT_EQ(table.size(), 10u);
  constexpr int order[] = {4, 3, 2, 1, 0, 9, 8, 7, 6, 5};
  for (std::size_t i = 0; i < 10; ++i) {
    const Disc& d = discs[order[i]];
    SCOPED_TRACE(d.r);
    EXPECT_EQ(table[i].label, "discs · C1 Z1 T1");
    EXPECT_EQ(cell(table[i], ResultColumn::Area), double(d.pixels) * 0.25);
    EXPECT_EQ(cell(table[i], ResultColumn::X), (d.cx + 0.5) * 0.5);
    EXPECT_EQ(cell(table[i], ResultColumn::Y), (d.cy + 0.5) * 0.5);
    EXPECT_EQ(cell(table[i], ResultColumn::Ch), 1.0);
    EXPECT_EQ(cell(table[i], ResultColumn::Slice), 1.0);
    EXPECT_EQ(cell(table[i], ResultColumn::Frame), 1.0);
  }
  // The outlines joined the ROI list, named by their centres, the last one selected and the list shown.
  const auto state = context_->state->lock();
  ASSERT_EQ(state->roi_list.size(), 10u);
  EXPECT_EQ(state->roi_list[0].name, "0012-0085");
  EXPECT_EQ(state->roi_list[5].name, "0038-0104");
  EXPECT_FALSE(state->roi_list[0].position);
  EXPECT_EQ(state->roi_selected, std::optional<std::uint64_t>(9));
  EXPECT_TRUE(window_->rois_visible());
  EXPECT_TRUE(window_->results_visible());
  EXPECT_EQ(window_->roi_names().size(), 10);
  EXPECT_EQ(window_->results_rows().size(), 10);
}

struct FilterCase {
  const char* what;
  const char* min_size;
  const char* max_size;  ///< null: no maximum
  const char* circularity_min;
  const char* circularity_max;
  bool exclude_edges;
  std::size_t count;
};

// The discs and the bar on the left edge (area 5 µm², circularity far below 0.5).
TEST_F(AnalyzeParticles, SizeCircularityAndEdgeFiltersChangeTheCount) {
  const FilterCase cases[] = {
      {"everything", "0", nullptr, "0", "1", false, 11},
      {"edges excluded: the bar goes", "0", nullptr, "0", "1", true, 10},
      {"at least 10 µm²: radius 4 and up", "10", nullptr, "0", "1", false, 7},
      {"10 to 50 µm²: radius 4 to 8", "10", "50", "0", "1", false, 5},
      {"exactly the radius-5 disc", "20.25", "20.25", "0", "1", false, 1},
      {"round ones", "0", nullptr, "0.5", "1", false, 10},
      {"elongated ones", "0", nullptr, "0", "0.5", false, 1},
      {"none that large", "1000", nullptr, "0", "1", false, 0},
  };
  add_tab(disc_document(true));
  window_->set_particles_add_to_manager(false);
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    context_->state->lock()->result_table_rows.clear();
    window_->set_particles_min_size_text(QString::fromUtf8(c.min_size));
    window_->set_particles_no_max_size(c.max_size == nullptr);
    if (c.max_size) window_->set_particles_max_size_text(QString::fromUtf8(c.max_size));
    window_->set_particles_circularity_min_text(QString::fromUtf8(c.circularity_min));
    window_->set_particles_circularity_max_text(QString::fromUtf8(c.circularity_max));
    window_->set_particles_exclude_edges(c.exclude_edges);
    const std::string status = analyze();
    EXPECT_TRUE(status.starts_with(fmt::format("discs · {} particles in 1 planes", c.count))) << status;
    EXPECT_EQ(rows().size(), c.count);
    if (c.count == 0) {
      EXPECT_EQ(status, "discs · 0 particles in 1 planes · total area 0.000 · 0.00% of analyzed area");
    }
  }
  EXPECT_TRUE(context_->state->lock()->roi_list.empty());
  EXPECT_FALSE(window_->rois_visible());
}

// Two slices, the second holding only the radius-2 disc: each plane's rows carry its position, and the
// outlines' names its plane number.
TEST_F(AnalyzeParticles, EveryChosenPlaneAddsItsRowsAndNamedOutlines) {
  const ij::core::ImageDocument discs_plane = disc_document();
  std::vector<std::uint8_t> second(disc_width * disc_height, 0);
  for (int y = 10; y <= 14; ++y)
    for (int x = 23; x <= 27; ++x)
      if ((x - 25) * (x - 25) + (y - 12) * (y - 12) <= 4) second[std::size_t(y) * disc_width + x] = 255;
  std::vector<ij::core::PlaneSlot> slots;
  slots.push_back(ij::core::PlaneSlot::memory(*discs_plane.stack->plane_at_czt(0, 0, 0)));
  slots.push_back(
      ij::core::PlaneSlot::memory(shared_plane_of<std::uint8_t>(disc_width, disc_height, second)));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {disc_width, disc_height, 1, 2, 1},
                                            ij::core::PixelType::U8);
  ASSERT_TRUE(stack);
  auto doc = ij::core::ImageDocument::from_stack(*stack, std::nullopt);
  ASSERT_TRUE(doc);
  doc->name = "stack";
  doc->calibration = discs_plane.calibration;
  add_tab(std::move(*doc));
  const std::string status = analyze([&] {
    window_->set_scope_first_z(1);
    window_->set_scope_last_z(2);
    window_->process_scope_changed();
  });
  // 1219 pixels of 0.25 µm² over two planes of 1736 µm².
  EXPECT_EQ(status, "stack · 11 particles in 2 planes · total area 304.750 · 8.78% of analyzed area");
  const std::vector<ResultsRow> table = rows();
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table[9].label, "stack · C1 Z1 T1");
  EXPECT_EQ(table[10].label, "stack · C1 Z2 T1");
  EXPECT_EQ(cell(table[9], ResultColumn::Slice), 1.0);
  EXPECT_EQ(cell(table[10], ResultColumn::Slice), 2.0);
  EXPECT_EQ(cell(table[10], ResultColumn::Area), 13 * 0.25);
  const auto state = context_->state->lock();
  ASSERT_EQ(state->roi_list.size(), 11u);
  EXPECT_EQ(state->roi_list[0].name, "0001-0012-0085");
  EXPECT_EQ(state->roi_list[10].name, "0002-0012-0025");
  EXPECT_EQ(state->roi_list[10].position, (ij::core::PlanePosition{0, 1, 0}));
}

// The intensities come from the image chosen in Set Measurements; the areas stay the analysed image's.
TEST_F(AnalyzeParticles, AnIntensityImageSuppliesTheMeans) {
  const std::uint64_t source = add_tab(disc_document());
  auto other = ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(shared_plane_of<std::uint8_t>(
          disc_width, disc_height, std::vector<std::uint8_t>(disc_width * disc_height, 7))),
      std::nullopt);
  ASSERT_TRUE(other);
  other->name = "other";
  const std::uint64_t intensity = add_tab(std::move(*other));
  {
    auto state = context_->state->lock();
    state->intensity_image = intensity;
    state->active_index = 0;
    ASSERT_EQ(state->active_entry()->identity, source);
  }
  const std::string status = analyze();
  EXPECT_TRUE(status.starts_with("discs · 10 particles in 1 planes · total area 301.500")) << status;
  const std::vector<ResultsRow> table = rows();
  ASSERT_EQ(table.size(), 10u);
  EXPECT_EQ(table[0].label, "discs · intensity: other C1 Z1 T1 · C1 Z1 T1");
  EXPECT_EQ(cell(table[0], ResultColumn::Mean), 7.0);
  EXPECT_EQ(cell(table[0], ResultColumn::Area), 81 * 0.25);
  // Closing the intensity image before OK refuses with the Set Measurements sentence.
  {
    auto state = context_->state->lock();
    state->documents.pop_back();
  }
  window_->show_analyze_particles();
  window_->run_analyze_particles();
  EXPECT_EQ(window_->particles_message(),
            QStringLiteral("Intensity image is closed. Choose another image in Set Measurements."));
  EXPECT_TRUE(window_->analyze_particles_visible());
}

struct EntryCase {
  const char* min_size;
  const char* max_size;
  bool no_max_size;
  const char* circularity_min;
  const char* circularity_max;
  const char* message;  ///< empty: the entries pass and the scope dialog opens
};

TEST_F(AnalyzeParticles, EntriesAreCheckedInOrderWithTheirTexts) {
  const EntryCase cases[] = {
      {"", "1", true, "0", "1", "Minimum size: enter a finite, nonnegative number."},
      {"-1", "1", true, "0", "1", "Minimum size: enter a finite, nonnegative number."},
      {"inf", "1", true, "0", "1", "Minimum size: enter a finite, nonnegative number."},
      {"-0", "letters", true, "0", "1", ""},
      {" 0\t\n", "0", false, "0", "1", ""},
      {"0", "nan", false, "0", "1", "Maximum size: enter a finite, nonnegative number."},
      {"5", "4", false, "0", "1", "Maximum size must be at least the minimum size."},
      {"0", "x", false, "y", "1", "Maximum size: enter a finite, nonnegative number."},
      {"0", "1", true, "y", "1", "Minimum circularity: enter a finite, nonnegative number."},
      {"0", "1", true, "0", "-2", "Maximum circularity: enter a finite, nonnegative number."},
      {"0", "1", true, "0.5", "0.5", ""},
      {"0", "1", true, "0.6", "0.4", "Circularity must run from a lower to a higher value, between 0 and 1."},
      {"0", "1", true, "0", "1.5", "Circularity must run from a lower to a higher value, between 0 and 1."},
  };
  add_tab(disc_document());
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.min_size, c.max_size, c.circularity_min, c.circularity_max));
    window_->set_process_scope_visible(false);
    window_->set_analyze_particles_visible(false);  // each case opens the dialog afresh
    window_->show_analyze_particles();
    window_->set_particles_min_size_text(QString::fromUtf8(c.min_size));
    window_->set_particles_max_size_text(QString::fromUtf8(c.max_size));
    window_->set_particles_no_max_size(c.no_max_size);
    window_->set_particles_circularity_min_text(QString::fromUtf8(c.circularity_min));
    window_->set_particles_circularity_max_text(QString::fromUtf8(c.circularity_max));
    window_->run_analyze_particles();
    EXPECT_EQ(window_->particles_message().toStdString(), c.message);
    const bool passed = std::string_view(c.message).empty();
    EXPECT_EQ(window_->analyze_particles_visible(), !passed);
    EXPECT_EQ(window_->process_scope_visible(), passed);
    EXPECT_EQ(context_->state->lock()->pending_particles.has_value(), !passed);
  }
  // The scope dialog of a passing run says that it measures.
  EXPECT_TRUE(window_->scope_message().endsWith(
      QStringLiteral("Appends measurements to Results; source pixels are unchanged.")))
      << window_->scope_message().toStdString();
}

TEST_F(AnalyzeParticles, OpeningShowsTheUnitAndAClosedSourceIsRefused) {
  ij::core::ImageDocument plain = disc_document();
  plain.calibration.reset();
  add_tab(std::move(plain));
  window_->show_analyze_particles();
  EXPECT_EQ(window_->particles_source_text(), QStringLiteral("pixel"));
  EXPECT_TRUE(window_->analyze_particles_visible());
  add_tab(disc_document());
  window_->set_analyze_particles_visible(false);  // closed first: none opens over another
  window_->show_analyze_particles();
  EXPECT_EQ(window_->particles_source_text(), QStringLiteral("µm"));
  // The dialog's source closes: OK is refused and the dialog stays with its source.
  {
    auto state = context_->state->lock();
    state->documents.pop_back();
    state->active_index = 0;
  }
  window_->run_analyze_particles();
  EXPECT_EQ(window_->particles_message(),
            QStringLiteral("The source changed or closed. Cancel and reopen Analyze Particles."));
  EXPECT_TRUE(window_->analyze_particles_visible());
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_TRUE(context_->state->lock()->pending_particles);
  // Reopening takes the active image and clears the message.
  window_->set_analyze_particles_visible(false);
  window_->show_analyze_particles();
  EXPECT_TRUE(window_->particles_message().isEmpty());
  EXPECT_EQ(window_->particles_source_text(), QStringLiteral("pixel"));
}

TEST_F(AnalyzeParticles, CancelInEitherDialogLeavesNothing) {
  add_tab(disc_document());
  window_->show_analyze_particles();
  window_->cancel_analyze_particles();
  window_->set_analyze_particles_visible(false);  // as the dialog's Cancel does
  EXPECT_FALSE(context_->state->lock()->pending_particles);
  window_->run_analyze_particles();
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_TRUE(window_->particles_message().isEmpty());
  // Cancel of the scope dialog drops the request: no thread, no rows.
  window_->show_analyze_particles();
  window_->run_analyze_particles();
  ASSERT_TRUE(window_->process_scope_visible());
  const QString status = window_->status_message();
  window_->process_scope_result(false);
  run_posted();
  EXPECT_FALSE(context_->state->lock()->pending_processing);
  EXPECT_EQ(window_->status_message(), status);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(context_->state->lock()->roi_list.empty());
}

// The scope dialog of an analysis: the action reads "Analyze", no preview is offered, the hint speaks of
// analysing planes, the summary of appending measurements; Preview does nothing.
TEST_F(AnalyzeParticles, TheScopeDialogSpeaksOfAnalysis) {
  add_tab(disc_document());
  window_->show_analyze_particles();
  window_->run_analyze_particles();
  ASSERT_TRUE(window_->process_scope_visible());
  EXPECT_EQ(window_->scope_action_label(), QStringLiteral("Analyze"));
  EXPECT_FALSE(window_->scope_no_source());
  EXPECT_FALSE(window_->scope_busy());
  EXPECT_EQ(window_->scope_hint().toStdString(),
            "Analyze each plane independently using the source threshold (or binary masks). Selection clips "
            "objects; edge exclusion includes the selection boundary.");
  EXPECT_TRUE(window_->scope_message().endsWith(
      QStringLiteral("Appends measurements to Results; source pixels are unchanged.")));
  const int id = window_->scope_request_id();
  window_->preview_process_scope();
  EXPECT_FALSE(window_->scope_preview_open());
  EXPECT_EQ(window_->scope_request_id(), id) << "no preview was started";
  window_->process_scope_result(false);
}

// The image is edited after the analysis started: its result never reaches the table.
TEST_F(AnalyzeParticles, AResultForAnImageEditedMeanwhileIsDropped) {
  add_tab(disc_document());
  window_->show_analyze_particles();
  window_->run_analyze_particles();
  window_->process_scope_result(true);
  EXPECT_EQ(window_->status_message(), QStringLiteral("Analyzing discs · 1 planes…"));
  // The completion runs only from the event loop, so the edit comes first.
  ++context_->state->lock()->active_entry()->version;
  EXPECT_EQ(wait_for_status(QStringLiteral("The source")),
            "The source or intensity image changed or closed; results were discarded. Run analysis again.");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(context_->state->lock()->roi_list.empty());
  EXPECT_FALSE(window_->results_visible());
}

TEST_F(AnalyzeParticles, ShowMasksOpensTheMaskImageAsANewTab) {
  add_tab(disc_document(true));
  window_->set_particles_show_masks(true);
  window_->set_particles_exclude_edges(true);
  const std::string status = analyze();
  EXPECT_TRUE(status.starts_with("discs · 10 particles")) << status;
  const auto state = context_->state->lock();
  ASSERT_EQ(state->documents.size(), 2u);
  EXPECT_EQ(state->active_index, 1u);
  const ij::core::ImageDocument& masks = state->documents[1].document;
  EXPECT_EQ(masks.display_title(), "Mask of discs [C1–1, Z1–1, T1–1]");
  const auto mask_plane = masks.stack->plane_at_czt(0, 0, 0);
  const auto source_plane = state->documents[0].document.stack->plane_at_czt(0, 0, 0);
  ASSERT_TRUE(mask_plane && source_plane);
  std::vector<std::uint8_t> expected = ij::core::testing::samples<std::uint8_t>(**source_plane);
  for (std::uint64_t y = 30; y < 50; ++y) expected[y * disc_width] = 0;  // the excluded bar
  EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(**mask_plane), expected);
}

class AnalyzeParticlesDrawn : public AnalyzeParticles {
 protected:
  void SetUp() override {
    start(true);
    connect_handlers(particle_command_rows());
    connect_handlers(scope_command_rows());
    window_->set_canvas_width(800);
    window_->set_canvas_height(600);
  }
};

// The mask image opens in a tab of its own and is drawn after the analysis reported: the report on the
// status line outlives that drawing.
TEST_F(AnalyzeParticlesDrawn, TheReportStaysWhileTheMaskImageIsDrawn) {
  add_tab(disc_document());
  window_->set_particles_show_masks(true);
  const std::string status = analyze();
  EXPECT_TRUE(status.starts_with("discs · 10 particles in 1 planes")) << status;
  // The shown window draws the new tab once it is laid out; this window is not shown.
  request_redraw(*context_, false);
  const QSize plane{int(disc_width), int(disc_height)};
  ASSERT_TRUE(wait_until([&] {
    return window_->secondary_frame_image().size() == plane || window_->frame_image().size() == plane;
  })) << "the mask image was drawn";
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->status_message().toStdString(), status);
}

// A plane that is neither thresholded nor a 0/255 mask fails the run with the analysis's text.
TEST_F(AnalyzeParticles, AWorkerErrorIsReportedAndAddsNothing) {
  auto doc = ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(shared_plane_of<std::uint8_t>(2, 2, {0, 1, 1, 0})), std::nullopt);
  ASSERT_TRUE(doc);
  add_tab(std::move(*doc));
  EXPECT_EQ(analyze(),
            "Analyze Particles: C1 Z1 T1 needs a threshold (Threshold panel) or an 8-bit binary mask.");
  EXPECT_TRUE(rows().empty());
}

}  // namespace
}  // namespace app
