#include "app/commands/view/display.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <string>
#include <vector>

#include "app/display/document_sync.hpp"
#include "app/display/present.hpp"
#include "app/tests/display/render_now.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ij-core/histogram.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/ops.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::Rgb8;

// A one-plane document over the given samples, with the default display of its type.
template <class T>
ij::core::ImageDocument plane_document(std::uint64_t width, std::uint64_t height, std::vector<T> samples) {
  auto plane = ij::core::PlaneBuffer::from_samples<T>(width, height,
                                                      ij::core::Samples<T>(samples.begin(), samples.end()));
  EXPECT_TRUE(plane);
  return *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(*plane).share()),
                                              std::nullopt);
}

// `count` copies of `value` appended to `samples`.
template <class T>
void append(std::vector<T>& samples, T value, std::size_t count) {
  samples.insert(samples.end(), count, value);
}

class DisplayCommands : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    handles_.display_range_timer = std::make_shared<RerenderTimer>();
    context_.open_process_scope = [this](ui::AppWindow&, std::span<const ij::ops::Operation> operations,
                                         std::string_view label) {
      scope_requests_.push_back({{operations.begin(), operations.end()}, std::string(label)});
    };
  }
  void TearDown() override {
    handles_.display_range_timer.reset();
    HeadlessWindow::TearDown();
  }
  // Opens `document` as the active tab and shows it, with the display callbacks connected.
  void show(ij::core::ImageDocument document) {
    open(std::move(document));
    connect(display_command_rows());
    sync_active_document_to_window(*window_, context_);
    renders_.clear();
  }
  ij::core::ImageDocument document() { return context_.state->lock()->active_entry()->document; }
  ij::core::ChannelDisplay current() {
    const auto doc = document();
    return doc.displays[doc.c];
  }
  void type_range(const char* min, const char* max) {
    window_->set_display_min_text(QString::fromUtf8(min));
    window_->set_display_max_text(QString::fromUtf8(max));
    window_->apply_typed_display_range(false);
  }
  // Runs the event loop until `done` or two seconds have passed.
  template <class Done>
  bool wait_for(Done done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
  }

  struct ScopeRequest {
    std::vector<ij::ops::Operation> operations;
    std::string label;
  };
  std::vector<ScopeRequest> scope_requests_;
};

// The parser of typed bounds: trimmed decimal numbers, nothing else.
TEST(TypedBound, ReadsTrimmedFiniteDecimals) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {{"0.5", 0.5},           {"1e3", 1000.0},        {" 12 ", 12.0},
                        {"-3", -3.0},           {"\u22123", -3.0},      {"\t7\n", 7.0},
                        {"", std::nullopt},     {"   ", std::nullopt},  {"abc", std::nullopt},
                        {"inf", std::nullopt},  {"nan", std::nullopt},  {"1e400", std::nullopt},
                        {"12px", std::nullopt}, {"0x10", std::nullopt}, {"1 2", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parse_typed_bound(c.text), c.value) << '"' << c.text << '"';
}

// Automatic contrast picks the first bins from each end holding more than 1/5000 and at most 1/10 of the
// pixels.
TEST(AutoDisplayRange, QualifyingBinsOfEachHistogramKind) {
  // 10,000 pixels: a bin qualifies with 3 to 1000 pixels.
  ij::core::PlaneHistogram unit;
  unit.unit_bins = true;
  unit.lower = 0;
  unit.upper = 255;
  unit.counts[0] = 5000;  // too many
  unit.counts[3] = 2;     // too few
  unit.counts[10] = 3;    // first from the bottom
  unit.counts[90] = 500;
  unit.counts[200] = 1000;  // first from the top
  unit.counts[254] = 2;
  unit.counts[255] = 3495;
  EXPECT_EQ(auto_display_range_of(unit), (std::pair{10.0, 200.0}));

  // Bins of width (3560 − 1000) / 256 = 10.
  ij::core::PlaneHistogram wide = unit;
  wide.unit_bins = false;
  wide.lower = 1000;
  wide.upper = 3560;
  EXPECT_EQ(auto_display_range_of(wide), (std::pair{1100.0, 3000.0}));

  ij::core::PlaneHistogram constant;
  constant.counts[0] = 100;
  EXPECT_EQ(auto_display_range_of(constant), std::nullopt) << "one full bin does not qualify";
  EXPECT_EQ(auto_display_range_of(ij::core::PlaneHistogram{}), std::nullopt) << "no pixels";
  ij::core::PlaneHistogram single;
  single.counts[0] = 9000;
  single.counts[5] = 1000;
  EXPECT_EQ(auto_display_range_of(single), std::nullopt) << "the only qualifying bin is both ends";
}

// The worked typed ranges: accepted pairs rewrite texts, sliders and bounds and redraw; refused ones leave
// the range and the texts as they were and only say why.
TEST_F(DisplayCommands, TypedRangesAndTheirRefusals) {
  std::vector<std::uint8_t> samples;
  append<std::uint8_t>(samples, 0, 8);
  append<std::uint8_t>(samples, 255, 8);
  show(plane_document<std::uint8_t>(4, 4, samples));

  type_range("0.5", "1e3");
  EXPECT_EQ(current().min, 0.5);
  EXPECT_EQ(current().max, 1000.0);
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("0.5"));
  EXPECT_EQ(window_->display_max_text(), QStringLiteral("1000"));
  EXPECT_EQ(window_->display_min(), 0.5F);
  EXPECT_EQ(window_->display_max(), 1000.0F);
  EXPECT_EQ(window_->data_min(), 0.0F);
  EXPECT_EQ(window_->data_max(), 1000.0F) << "the slider bounds widen to the typed range";
  EXPECT_TRUE(document().unsaved);
  EXPECT_EQ(renders_.size(), 1u);

  struct Refusal {
    const char *min, *max, *message;
  };
  const Refusal refusals[] = {
      {"letters", "5", "Enter two finite numbers (for example, 0.5 or 1e3)."},
      {"1", "inf", "Enter two finite numbers (for example, 0.5 or 1e3)."},
      {"", "5", "Enter two finite numbers (for example, 0.5 or 1e3)."},
      {"10", "5", "Minimum must not exceed maximum."},
  };
  for (const Refusal& r : refusals) {
    type_range(r.min, r.max);
    EXPECT_EQ(window_->display_range_message().toStdString(), r.message) << r.min << " " << r.max;
    EXPECT_EQ(window_->display_min_text().toStdString(), r.min) << "the typed text stays";
    EXPECT_EQ(current().min, 0.5);
    EXPECT_EQ(current().max, 1000.0);
  }
  EXPECT_EQ(renders_.size(), 1u) << "a refusal draws nothing";

  // Blanks around a number, and equal bounds, are accepted; the message goes.
  type_range(" 12 ", "12");
  EXPECT_EQ(current().min, 12.0);
  EXPECT_EQ(current().max, 12.0);
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("12"));
  EXPECT_TRUE(window_->display_range_message().isEmpty());
  EXPECT_EQ(renders_.size(), 2u);
  EXPECT_EQ(renders_.back().render.displays[0].min, 12.0) << "the redraw carries the new range";
}

// The threshold texts go into the threshold, with their own message property.
TEST_F(DisplayCommands, TypedThresholdRange) {
  show(testing::logged_hyperstack(8, 8, 1, 1, 1, std::make_shared<testing::LoadLog>()));
  window_->set_threshold_lower_text(QStringLiteral("5"));
  window_->set_threshold_upper_text(QStringLiteral("4"));
  window_->apply_typed_display_range(true);
  EXPECT_EQ(window_->threshold_range_message().toStdString(), "Minimum must not exceed maximum.");
  EXPECT_TRUE(window_->display_range_message().isEmpty());
  EXPECT_FALSE(document().threshold);

  window_->set_threshold_upper_text(QStringLiteral("1e3"));
  window_->apply_typed_display_range(true);
  ASSERT_TRUE(document().threshold);
  EXPECT_EQ(*document().threshold, (ij::core::ThresholdRange{5, 1000}));
  EXPECT_TRUE(window_->threshold_overlay());
  EXPECT_EQ(window_->threshold_upper(), 1000.0F);
  EXPECT_TRUE(window_->threshold_range_message().isEmpty());
  EXPECT_EQ(current().max, 1000.0) << "the display range of the logged stack's channel 0 stays";
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].render.threshold_overlay, (std::pair{5.0, 1000.0}));
}

// The sliders keep minimum ≤ maximum; each move draws a quick reduced copy at once and the full plane 150 ms
// after the last move.
TEST_F(DisplayCommands, SlidersKeepTheOrderAndDrawQuickThenFull) {
  std::vector<std::uint16_t> samples(2000 * 1000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint16_t(i % 4096);
  show(plane_document<std::uint16_t>(2000, 1000, samples));
  EXPECT_EQ(current().min, 0.0);
  EXPECT_EQ(current().max, 4095.0);

  window_->set_display_max(1000.0F);
  EXPECT_EQ(current().max, 1000.0);
  EXPECT_EQ(window_->display_max_text(), QStringLiteral("1000"));
  window_->set_display_min(1500.0F);
  EXPECT_EQ(current().min, 1000.0) << "the minimum stops at the maximum";
  window_->set_display_max(200.0F);
  EXPECT_EQ(current().max, 1000.0) << "the maximum stops at the minimum";
  window_->set_display_min(100.0F);
  EXPECT_EQ(current().min, 100.0);
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("100"));
  EXPECT_EQ(window_->display_min(), 100.0F);

  ASSERT_EQ(renders_.size(), 4u);
  for (const PlaneJob& job : renders_) {
    ASSERT_TRUE(job.reduced_size) << "the quick pass";
    // A million pixels at most, each side rounded up: 2000 · √½ and 1000 · √½.
    EXPECT_LE(job.reduced_size->first, 1415u);
    EXPECT_LE(job.reduced_size->second, 708u);
  }
  EXPECT_EQ(renders_.back().render.displays[0].min, 100.0);
  ASSERT_TRUE(wait_for([&] { return renders_.size() == 5; }));
  EXPECT_FALSE(renders_.back().reduced_size) << "the full pass";
  EXPECT_EQ(renders_.back().render.displays[0].max, 1000.0);
  EXPECT_GT(renders_.back().render.generation, renders_[3].render.generation);
}

// Auto contrast with the worked histograms of each pixel type; Reset goes back to the plane's data range.
TEST_F(DisplayCommands, AutoAndResetOnEachPixelType) {
  struct Expect {
    double auto_min, auto_max, reset_min, reset_max;
  };
  const auto check = [&](const char* name, ij::core::ImageDocument doc, Expect e) {
    SCOPED_TRACE(name);
    show(std::move(doc));
    window_->auto_display_range();
    EXPECT_EQ(current().min, e.auto_min);
    EXPECT_EQ(current().max, e.auto_max);
    EXPECT_EQ(window_->display_min(), float(e.auto_min));
    EXPECT_EQ(window_->display_max_text().toStdString(), ij::io::shortest_decimal(e.auto_max));
    EXPECT_EQ(renders_.size(), 1u);
    EXPECT_FALSE(renders_.back().render.want_histogram) << "the display panel flag is false";
    window_->reset_display_range();
    EXPECT_EQ(current().min, e.reset_min);
    EXPECT_EQ(current().max, e.reset_max);
    EXPECT_EQ(window_->data_min(), float(e.reset_min));
    EXPECT_EQ(window_->data_max(), float(e.reset_max));
    EXPECT_EQ(renders_.size(), 2u);
  };
  // 10,000 pixels each: value bins of 5000 (too full), 3, 500, 1000 and 1497 pixels.
  {
    std::vector<std::uint8_t> s;
    append<std::uint8_t>(s, 0, 5000);
    append<std::uint8_t>(s, 10, 3);
    append<std::uint8_t>(s, 90, 500);
    append<std::uint8_t>(s, 200, 1000);
    append<std::uint8_t>(s, 250, 3497);
    check("8-bit", plane_document<std::uint8_t>(100, 100, s), {10, 200, 0, 255});
  }
  {
    // Bins of width (3560 − 1000) / 256 = 10.
    std::vector<std::uint16_t> s;
    append<std::uint16_t>(s, 1000, 5000);
    append<std::uint16_t>(s, 1100, 3);
    append<std::uint16_t>(s, 3000, 1000);
    append<std::uint16_t>(s, 3560, 3997);
    check("16-bit", plane_document<std::uint16_t>(100, 100, s), {1100, 3000, 1000, 3560});
  }
  {
    // Bins of width 1 over [0, 256].
    std::vector<float> s;
    append<float>(s, 0.0F, 5000);
    append<float>(s, 10.5F, 3);
    append<float>(s, 200.25F, 1000);
    append<float>(s, 256.0F, 3997);
    check("32-bit float", plane_document<float>(100, 100, s), {10, 200, 0, 256});
  }
  {
    // The bin of an RGB pixel is the mean of its components.
    std::vector<Rgb8> s;
    append<Rgb8>(s, Rgb8{0, 0, 0}, 5000);
    append<Rgb8>(s, Rgb8{30, 0, 0}, 3);
    append<Rgb8>(s, Rgb8{200, 100, 0}, 1000);
    append<Rgb8>(s, Rgb8{255, 255, 255}, 3997);
    check("RGB", plane_document<Rgb8>(100, 100, s), {10, 100, 0, 255});
  }
}

// Auto contrast on a constant plane or on a plane not in memory keeps the range and only redraws; Reset
// does nothing for a plane not in memory.
TEST_F(DisplayCommands, AutoAndResetNeedAResidentPlaneWithContrast) {
  show(plane_document<std::uint8_t>(4, 4, std::vector<std::uint8_t>(16, 7)));
  const auto before = current();
  window_->auto_display_range();
  EXPECT_EQ(current(), before);
  EXPECT_EQ(renders_.size(), 1u);

  auto log = std::make_shared<testing::LoadLog>();
  show(testing::logged_hyperstack(8, 8, 2, 1, 1, log));
  window_->auto_display_range();
  window_->reset_display_range();
  EXPECT_EQ(current().min, 0.0);
  EXPECT_EQ(current().max, 1000.0);
  EXPECT_EQ(renders_.size(), 1u) << "Auto redraws, Reset does not";
  EXPECT_TRUE(log->taken().empty()) << "neither reads the plane";
}

// A built-in LUT goes to the current channel only; RGB images, unknown names, the same table and an open
// dialog change nothing.
TEST_F(DisplayCommands, LutChoicePerChannel) {
  auto three = testing::logged_hyperstack(8, 8, 3, 1, 1, std::make_shared<testing::LoadLog>());
  three.c = 1;
  show(std::move(three));
  window_->set_lut(QStringLiteral("Fire"));
  const auto doc = document();
  EXPECT_EQ(doc.displays[0].lut.name, "Red");
  EXPECT_EQ(doc.displays[1].lut.name, "Fire");
  EXPECT_EQ(doc.displays[1].lut.entries, ij::core::Lut::by_name("Fire")->entries);
  EXPECT_EQ(doc.displays[2].lut.name, "Blue");
  EXPECT_TRUE(doc.unsaved);
  EXPECT_EQ(window_->lut_name(), QStringLiteral("Fire"));
  EXPECT_EQ(window_->lut_index(), 2);
  EXPECT_EQ(window_->lut_names().size(), 12);
  EXPECT_EQ(window_->lut_strip().width(), 256);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_FALSE(renders_[0].render.want_histogram);
  EXPECT_EQ(renders_[0].render.displays[1].lut.name, "Fire");

  window_->set_lut(QStringLiteral("Fire"));
  window_->set_lut(QStringLiteral("fire"));
  window_->set_lut(QStringLiteral("Viridis"));
  EXPECT_EQ(renders_.size(), 1u) << "the same table and names that are not built in";
  window_->set_param_dialog_visible(true);
  window_->set_lut(QStringLiteral("Ice"));
  window_->set_param_dialog_visible(false);
  EXPECT_EQ(current().lut.name, "Fire");

  show(plane_document<Rgb8>(2, 1, {Rgb8{1, 2, 3}, Rgb8{4, 5, 6}}));
  EXPECT_FALSE(window_->lut_applicable());
  window_->set_lut(QStringLiteral("Fire"));
  EXPECT_EQ(current().lut.name, "Grays");
  EXPECT_TRUE(renders_.empty());
}

// Composite on and off, and the channel toggles: the first eight channels in `channel_shown`, all of them in
// `channel_visibility`.
TEST_F(DisplayCommands, CompositeModeAndChannelToggles) {
  show(testing::logged_hyperstack(4, 4, 12, 1, 1, std::make_shared<testing::LoadLog>()));
  EXPECT_TRUE(document().composite);
  window_->set_composite_mode(false);
  EXPECT_FALSE(document().composite);
  EXPECT_FALSE(window_->composite_mode());
  EXPECT_TRUE(document().unsaved);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_FALSE(renders_[0].render.composite);
  window_->set_composite_mode(true);
  EXPECT_TRUE(renders_.back().render.composite);

  window_->toggle_channel_visible(2);
  EXPECT_FALSE(document().displays[2].active);
  ASSERT_EQ(window_->channel_shown().size(), 8);
  ASSERT_EQ(window_->channel_visibility().size(), 12);
  EXPECT_FALSE(window_->channel_shown()[2]);
  EXPECT_FALSE(window_->channel_visibility()[2]);
  EXPECT_FALSE(renders_.back().render.displays[2].active);
  window_->toggle_channel_visible(-5);  // counts as channel 0
  window_->toggle_channel_visible(10);
  window_->toggle_channel_visible(12);  // past the last: nothing flips
  EXPECT_FALSE(window_->channel_shown()[0]);
  EXPECT_FALSE(window_->channel_visibility()[10]);
  EXPECT_TRUE(window_->channel_visibility()[11]);
  window_->toggle_channel_visible(2);
  EXPECT_TRUE(window_->channel_shown()[2]);
  EXPECT_EQ(renders_.size(), 7u) << "every command redraws";
}

// Apply asks the processing scope for one ApplyRange per channel with its range; 32-bit images only get the
// status text, and the 3-D or resliced view refuses it.
TEST_F(DisplayCommands, ApplyGoesToTheProcessingScope) {
  show(testing::logged_hyperstack(4, 4, 2, 1, 1, std::make_shared<testing::LoadLog>()));
  window_->apply_display_range_to_pixels();
  ASSERT_EQ(scope_requests_.size(), 1u);
  EXPECT_EQ(scope_requests_[0].label, "Apply");
  using O = ij::ops::Operation;
  EXPECT_EQ(scope_requests_[0].operations,
            (std::vector<O>{O{O::ApplyRange{0, 1000}}, O{O::ApplyRange{100, 2000}}}));

  window_->set_resliced_view_active(true);
  window_->apply_display_range_to_pixels();
  window_->set_resliced_view_active(false);
  EXPECT_EQ(scope_requests_.size(), 1u);
  EXPECT_EQ(window_->status_message().toStdString(), "Return to XY to edit, measure, or copy image pixels.");

  show(plane_document<float>(2, 1, {0.5F, 1.5F}));
  window_->apply_display_range_to_pixels();
  EXPECT_EQ(scope_requests_.size(), 1u);
  EXPECT_EQ(window_->status_message().toStdString(),
            "Apply changes 8/16-bit and RGB pixels; 32-bit images keep their values (as in ImageJ)");
}

// Without an image every command leaves the window as it is.
TEST_F(DisplayCommands, NothingWithoutAnImage) {
  connect(display_command_rows());
  watch_properties();
  window_->set_display_max(3.0F);
  window_->auto_display_range();
  window_->reset_display_range();
  window_->set_lut(QStringLiteral("Fire"));
  window_->set_composite_mode(false);
  window_->toggle_channel_visible(0);
  window_->apply_display_range_to_pixels();
  window_->apply_typed_display_range(false);
  EXPECT_TRUE(take_changed().empty());
  EXPECT_TRUE(renders_.empty());
  EXPECT_TRUE(scope_requests_.empty());
}

// A typed range reaches the presented picture: the 8-bit ramp through Grays with 100.1–200 maps 100 to
// black, 200 and above to white and 150 half-way.
TEST_F(DisplayCommands, RangeChangeReachesThePresentedPixels) {
  show(plane_document<std::uint8_t>(4, 1, {50, 100, 150, 200}));
  window_->set_brightness_contrast_visible(true);
  type_range("100.1", "200");
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_TRUE(renders_[0].render.want_histogram) << "the Display panel is shown";
  auto results = testing::render_now(context_.state, std::move(renders_[0]));
  ASSERT_FALSE(results.empty());
  RenderPresenter presenter;
  presenter.window = window_;
  presenter.state = context_.state;
  for (auto& result : results) present_plane_result(presenter, *window_, std::move(result));
  const QImage shown =
      window_->secondary_frame_image().isNull() ? window_->frame_image() : window_->secondary_frame_image();
  ASSERT_EQ(shown.width(), 4);
  EXPECT_FALSE(window_->histogram_image().isNull());
  EXPECT_EQ(renders_.size(), 1u) << "showing the histogram moves no slider";
  EXPECT_EQ(current().min, 100.1) << "and leaves the range exact";
  EXPECT_EQ(qRed(shown.pixel(0, 0)), 0);
  EXPECT_EQ(qRed(shown.pixel(1, 0)), 0);
  EXPECT_NEAR(qRed(shown.pixel(2, 0)), 128, 1);
  EXPECT_EQ(qRed(shown.pixel(3, 0)), 255);
  EXPECT_EQ(qGreen(shown.pixel(2, 0)), qRed(shown.pixel(2, 0)));

  // Fire turns the same pixels into its colours.
  window_->set_lut(QStringLiteral("Fire"));
  ASSERT_EQ(renders_.size(), 2u);
  results = testing::render_now(context_.state, std::move(renders_[1]));
  for (auto& result : results) present_plane_result(presenter, *window_, std::move(result));
  const QImage fire =
      window_->secondary_frame_image().isNull() ? window_->frame_image() : window_->secondary_frame_image();
  const auto top = ij::core::Lut::by_name("Fire")->entries[255];
  EXPECT_EQ(fire.pixel(3, 0), qRgba(top.r, top.g, top.b, 255));
}

// The view-resolution rows: 0 follows the view, k fixes level k − 1, and rows past the pyramid, negative
// rows and an open dialog change nothing.
TEST_F(DisplayCommands, ViewResolutionRows) {
  show(testing::synthetic_pyramid_document(3000, 2000, 3));
  ASSERT_EQ(window_->resolution_level_choices().size(), 4);
  EXPECT_EQ(window_->resolution_index(), 0);
  const auto level = [&] {
    auto state = context_.state->lock();
    return std::pair{state->active_entry()->auto_resolution, state->active_entry()->document.level};
  };
  window_->select_view_resolution(3);
  EXPECT_EQ(level(), (std::pair{false, std::uint64_t{2}}));
  EXPECT_EQ(window_->resolution_index(), 3);
  for (const int refused : {4, -1}) {
    window_->select_view_resolution(refused);
    EXPECT_EQ(level(), (std::pair{false, std::uint64_t{2}})) << refused;
  }
  window_->set_param_dialog_visible(true);
  window_->select_view_resolution(1);
  window_->set_param_dialog_visible(false);
  EXPECT_EQ(window_->resolution_index(), 3);
  window_->select_view_resolution(0);
  EXPECT_TRUE(level().first);
  EXPECT_EQ(window_->resolution_index(), 0);
}

}  // namespace
}  // namespace app
