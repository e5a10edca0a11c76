#include "app/commands/analyze/profiles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/commands/analyze/line_plot.hpp"
#include "app/display/canvas.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"
#include "ij-ops/stats.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::RoiShape;
using ij::core::SelRect;
using ij::core::testing::shared_plane_of;

// A one-plane document named `name` over `plane`.
ij::core::ImageDocument plane_document(ij::core::SharedPlane plane, std::string name) {
  auto doc =
      *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  doc.name = std::move(name);
  return doc;
}

// A 16 × 10 8-bit plane whose pixel (x, y) holds 10·x + y².
ij::core::SharedPlane ramp_plane() {
  std::vector<std::uint8_t> v(160);
  for (std::uint64_t y = 0; y < 10; ++y)
    for (std::uint64_t x = 0; x < 16; ++x) v[y * 16 + x] = std::uint8_t(10 * x + y * y);
  return shared_plane_of<std::uint8_t>(16, 10, v);
}

// A lazily read 4 × 4 8-bit plane holding `base` + i at pixel i; it can be held back until released, or
// fail to load.
class HeldPlane final : public ij::core::PlaneProvider {
 public:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    void close() {
      std::scoped_lock lock(mutex);
      open = false;
    }
    void release() {
      {
        std::scoped_lock lock(mutex);
        open = true;
      }
      cv.notify_all();
    }
  };
  HeldPlane(std::uint8_t base, std::shared_ptr<Gate> gate, bool failing)
      : base_(base), gate_(std::move(gate)), failing_(failing) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    if (gate_) {
      std::unique_lock lock(gate_->mutex);
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    if (failing_) return std::unexpected(std::string("disk gone"));
    std::vector<std::uint8_t> v(16);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(base_ + i);
    return shared_plane_of<std::uint8_t>(4, 4, v);
  }
  [[nodiscard]] std::string describe() const override { return fmt::format("slice {}", base_ / 10 + 1); }
  [[nodiscard]] bool cacheable() const override { return false; }

 private:
  std::uint8_t base_;
  std::shared_ptr<Gate> gate_;
  bool failing_;
};

// Three slices of 4 × 4 pixels; slice z holds 10·z + i at pixel i. Slice `failing_slice` fails to load.
ij::core::ImageDocument z_stack(std::string name, std::shared_ptr<HeldPlane::Gate> gate = nullptr,
                                int failing_slice = -1) {
  std::vector<ij::core::PlaneSlot> slots;
  for (int z = 0; z < 3; ++z)
    slots.push_back(ij::core::PlaneSlot::lazy(
        std::make_shared<HeldPlane>(std::uint8_t(10 * z), gate, z == failing_slice)));
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {4, 4, 1, 3, 1}, PixelType::U8);
  auto doc = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  doc.name = std::move(name);
  return doc;
}

RoiShape line(double x1, double y1, double x2, double y2) { return RoiShape{RoiShape::Line{x1, y1, x2, y2}}; }
using ij::core::testing::rect;

QImage chart_of(const std::vector<double>& values) { return to_qimage(render_line_plot(values).picture); }

class ProfileCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    connect_handlers(profile_command_rows());
  }
  std::uint64_t add_with(ij::core::ImageDocument doc, std::optional<RoiShape> selection) {
    doc.selection = std::move(selection);
    return add_tab(std::move(doc));
  }
  void activate(std::size_t index) { context_->state->lock()->active_index = index; }
  std::string caption() const { return window_->plot_caption().toStdString(); }
  std::string figures() const { return window_->plot_title().toStdString(); }
};

// A line along the ramp's row 5, from x = 2 to x = 12: the profile reads 10·x + 25 at eleven points.
TEST_F(ProfileCommands, ProfileAlongARampRow) {
  add_with(plane_document(ramp_plane(), "ramp"), line(2, 5, 12, 5));
  window_->plot_profile();
  std::vector<double> expected;
  for (int x = 2; x <= 12; ++x) expected.push_back(10.0 * x + 25);
  EXPECT_TRUE(window_->plot_visible());
  EXPECT_EQ(caption(), "Profile — ramp");
  EXPECT_EQ(figures(), "length 10.0 px    n=11   min=45.0   max=145.0   mean=95.0");
  EXPECT_EQ(window_->plot_image(), chart_of(expected));
  EXPECT_EQ(window_->plot_image().size(), QSize(520, 240));
  EXPECT_TRUE(window_->plot_image().save(QStringLiteral(QV_TEST_OUTPUT_DIR "/profile_plot.png")));
}

// Wide lines: the mean across the line of `width` samples, each at 10·x + y² (0 more than a pixel off the
// plane, the edge row between −1 and 0).
TEST_F(ProfileCommands, WideLineMeansAcrossTheLine) {
  const auto plane = ramp_plane();
  struct Case {
    const char* name;
    RoiShape::Line line;
    int width;
    std::vector<double> values;
  };
  std::vector<double> rows_4_to_6, top_edge;
  for (int x = 2; x <= 12; ++x) rows_4_to_6.push_back((30.0 * x + 16 + 25 + 36) / 3.0);
  // Rows −2 (0), −1 (row 0 repeated), 0, 1 and 2.
  for (int x = 0; x <= 4; ++x) top_edge.push_back((40.0 * x + 0 + 0 + 1 + 4) / 5.0);
  const Case cases[] = {
      {"width 3 along row 5", {2, 5, 12, 5}, 3, rows_4_to_6},
      {"width 5 along the top row", {0, 0, 4, 0}, 5, top_edge},
      {"shorter than half a pixel", {3, 3, 3.2, 3}, 3, {ij::core::bilinear_value(*plane, 3, 3)}},
      {"width 1 is the thin profile", {2, 5, 12, 5}, 1, ij::ops::line_profile(*plane, {2, 5, 12, 5})},
  };
  for (const Case& c : cases) EXPECT_EQ(wide_line_profile(*plane, c.line, c.width), c.values) << c.name;

  // Through the window, with its line width.
  add_with(plane_document(plane, "ramp"), RoiShape{cases[0].line});
  window_->set_line_width(3);
  window_->plot_profile();
  EXPECT_EQ(window_->plot_image(), chart_of(rows_4_to_6));
  EXPECT_EQ(figures(), fmt::format("length 10.0 px    {}", render_line_plot(rows_4_to_6).text));
}

// A calibrated image gives the length in its unit, each axis scaled by its pixel size.
TEST_F(ProfileCommands, CalibratedLength) {
  auto doc = plane_document(ramp_plane(), "ramp");
  doc.calibration = ij::core::Calibration{"µm", 0.5, 2.0, 1.0};
  add_with(std::move(doc), line(2, 1, 5, 5));
  window_->plot_profile();
  // √((3·0.5)² + (4·2)²) = √66.25 = 8.139…
  EXPECT_TRUE(figures().starts_with("length 8.14 µm    n=6   ")) << figures();
}

// Without a line the status asks for one; a plane that is not in memory shows nothing.
TEST_F(ProfileCommands, ProfileRefusals) {
  add_with(plane_document(ramp_plane(), "ramp"), rect(1, 1, 3, 3));
  window_->plot_profile();
  EXPECT_EQ(window_->status_message(), QStringLiteral("Plot Profile: draw a line first (Line tool)"));
  EXPECT_FALSE(window_->plot_visible());

  window_->set_status_message(QString());
  add_with(z_stack("lazy"), line(0, 0, 3, 0));
  window_->plot_profile();
  EXPECT_FALSE(window_->plot_visible());
  EXPECT_TRUE(window_->status_message().isEmpty());
}

struct HistogramCase {
  const char* name;
  ij::core::SharedPlane plane;
  std::optional<RoiShape> selection;
  const char* caption;
  const char* figures;
  std::vector<int> full_bins;  // bins whose bar is 236 rows high; every other bar is empty
};

// Worked histograms: one value, a selection of a ramp, 16-bit bins two values wide (the mode is the lower
// edge of the last fullest bin) and a selection outside the plane.
TEST_F(ProfileCommands, HistogramFigures) {
  std::vector<std::uint8_t> ramp(16);
  for (int i = 0; i < 16; ++i) ramp[i] = std::uint8_t(i);
  const HistogramCase cases[] = {
      {"one value",
       shared_plane_of<std::uint8_t>(4, 4, std::vector<std::uint8_t>(16, 7)),
       std::nullopt,
       "Histogram — flat",
       "N=16   mean=7.000   sd=0.000   min=7   max=7   mode=7.000   bins=256 × 1.0000",
       {7}},
      {"rectangle on a ramp",
       shared_plane_of<std::uint8_t>(4, 4, ramp),
       rect(1, 1, 2, 2),
       "Histogram — flat (selection)",
       "N=4   mean=7.500   sd=2.380   min=5   max=10   mode=10.000   bins=256 × 1.0000",
       {5, 6, 9, 10}},
      {"line selection counts the whole plane",
       shared_plane_of<std::uint8_t>(4, 4, ramp),
       line(0, 0, 3, 3),
       "Histogram — flat",
       "N=16   mean=7.500   sd=4.761   min=0   max=15   mode=15.000   bins=256 × 1.0000",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"16-bit",
       shared_plane_of<std::uint16_t>(2, 1, {0, 512}),
       std::nullopt,
       "Histogram — flat",
       "N=2   mean=256.000   sd=362.039   min=0   max=512   mode=510.000   bins=256 × 2.0000",
       {0, 255}},
      {"selection off the plane",
       shared_plane_of<std::uint8_t>(4, 4, ramp),
       rect(10, 10, 2, 2),
       "Histogram — flat (selection)",
       "N=0 · No pixels in selection",
       {}},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const HistogramCase& c = cases[k];
    add_with(plane_document(c.plane, "flat"), c.selection);
    window_->set_plot_visible(false);
    window_->show_histogram();
    EXPECT_TRUE(window_->plot_visible()) << c.name;
    EXPECT_EQ(caption(), c.caption) << c.name;
    EXPECT_EQ(figures(), c.figures) << c.name;
    const QImage picture = window_->plot_image().convertToFormat(QImage::Format_RGBA8888);
    ASSERT_EQ(picture.size(), QSize(512, 240)) << c.name;
    for (int b = 0; b < 256; ++b) {
      const bool full = std::find(c.full_bins.begin(), c.full_bins.end(), b) != c.full_bins.end();
      for (const int x : {2 * b, 2 * b + 1}) {
        EXPECT_EQ(picture.pixelColor(x, 239), full ? QColor(200, 200, 200) : QColor(27, 27, 27))
            << c.name << b;
        EXPECT_EQ(picture.pixelColor(x, 4), full ? QColor(200, 200, 200) : QColor(27, 27, 27)) << c.name << b;
        EXPECT_EQ(picture.pixelColor(x, 3), QColor(27, 27, 27)) << c.name << b;
      }
    }
  }
}

// Bars scale against the fullest bin: 1 of 3 pixels gives ⌊236/3⌋ = 78 rows.
TEST_F(ProfileCommands, HistogramBarHeights) {
  add_with(plane_document(shared_plane_of<std::uint8_t>(4, 1, {2, 2, 2, 9}), "bars"), std::nullopt);
  window_->show_histogram();
  const QImage picture = window_->plot_image().convertToFormat(QImage::Format_RGBA8888);
  const auto bar_height = [&](int x) {
    int h = 0;
    while (h < 240 && picture.pixelColor(x, 239 - h) == QColor(200, 200, 200)) ++h;
    return h;
  };
  EXPECT_EQ(bar_height(4), 236);
  EXPECT_EQ(bar_height(5), 236);
  EXPECT_EQ(bar_height(18), 78);
  EXPECT_EQ(bar_height(19), 78);
  EXPECT_EQ(bar_height(20), 0);
  EXPECT_EQ(figures(), "N=4   mean=3.750   sd=3.500   min=2   max=9   mode=2.000   bins=256 × 1.0000");
  EXPECT_TRUE(window_->plot_image().save(QStringLiteral(QV_TEST_OUTPUT_DIR "/histogram_plot.png")));
}

// The Z-axis profile of three slices: the means of the whole planes, of a rectangle, and of whole planes
// again for a line selection (no selection note).
TEST_F(ProfileCommands, ZProfileMeans) {
  struct Case {
    std::optional<RoiShape> selection;
    const char* figures;
  };
  const Case cases[] = {
      {std::nullopt, "mean per slice    n=3   min=7.5   max=27.5   mean=17.5"},
      {rect(0, 0, 2, 1), "mean per slice (selection)    n=3   min=0.5   max=20.5   mean=10.5"},
      {line(0, 0, 3, 3), "mean per slice    n=3   min=7.5   max=27.5   mean=17.5"},
  };
  for (const Case& c : cases) {
    add_with(z_stack("zstack"), c.selection);
    window_->set_plot_visible(false);
    window_->plot_z_profile();
    EXPECT_EQ(window_->status_message(), QStringLiteral("Measuring 3 slices…"));
    ASSERT_TRUE(wait_until([&] { return window_->plot_visible(); }));
    EXPECT_EQ(caption(), "Z-axis profile — zstack");
    EXPECT_EQ(figures(), c.figures);
    EXPECT_TRUE(window_->status_message().isEmpty());
  }
  EXPECT_EQ(window_->plot_image(), chart_of({7.5, 17.5, 27.5}));
}

// One slice is refused; a slice that fails to load ends the profile with its text.
TEST_F(ProfileCommands, ZProfileRefusalAndFailure) {
  add_with(plane_document(ramp_plane(), "ramp"), std::nullopt);
  window_->plot_z_profile();
  EXPECT_EQ(window_->status_message(), QStringLiteral("Z-axis profile needs a stack"));

  add_with(z_stack("broken", nullptr, 1), std::nullopt);
  window_->plot_z_profile();
  EXPECT_EQ(wait_for_status(QStringLiteral("Z profile failed")),
            "Z profile failed: failed to load slice 2: disk gone");
  EXPECT_FALSE(window_->plot_visible());
}

// A Z-axis profile that finishes after a newer plot command is dropped: the newer plot stays, and the
// profile's status is cleared when nothing else will.
TEST_F(ProfileCommands, LateZProfileIsDropped) {
  auto gate = std::make_shared<HeldPlane::Gate>();
  add_with(z_stack("held", gate), std::nullopt);  // making the document reads a plane: the gate is open
  add_with(plane_document(ramp_plane(), "ramp"), line(2, 5, 12, 5));
  add_with(z_stack("quick"), std::nullopt);
  gate->close();

  // A held profile, then a quicker one: only the quicker, later one is shown.
  activate(0);
  window_->plot_z_profile();
  activate(2);
  window_->plot_z_profile();
  ASSERT_TRUE(wait_until([&] { return window_->plot_visible(); }));
  EXPECT_EQ(caption(), "Z-axis profile — quick");
  gate->release();
  run_posted();

  // Held again, then a line profile: the late result neither replaces the line profile nor leaves its
  // status behind.
  gate->close();
  activate(0);
  window_->plot_z_profile();
  activate(1);
  window_->plot_profile();
  EXPECT_EQ(caption(), "Profile — ramp");
  const QImage shown = window_->plot_image();
  gate->release();
  ASSERT_TRUE(wait_until([&] { return window_->status_message().isEmpty(); }));
  EXPECT_EQ(caption(), "Profile — ramp");
  EXPECT_EQ(window_->plot_image(), shown);
}

// Outside the plane view every plot command only says why it does nothing.
TEST_F(ProfileCommands, PlaneViewOnly) {
  add_with(z_stack("zstack"), line(0, 0, 3, 0));
  window_->set_resliced_view_active(true);
  for (void (ui::AppWindow::*command)() :
       {&ui::AppWindow::plot_profile, &ui::AppWindow::plot_z_profile, &ui::AppWindow::show_histogram}) {
    window_->set_status_message(QString());
    (window_.get()->*command)();
    EXPECT_EQ(window_->status_message(),
              QStringLiteral("Return to XY to edit, measure, or copy image pixels."));
    EXPECT_FALSE(window_->plot_visible());
  }
}

}  // namespace
}  // namespace app
