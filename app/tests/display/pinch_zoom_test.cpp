#include "app/display/pinch_zoom.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QWheelEvent>

#include "app/display/pyramid.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ui/codes.hpp"
#include "ui/window_layout.hpp"

namespace app {
namespace {

ij::core::RoiShape rect(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return {ij::core::RoiShape::Rect{{x, y, w, h}}};
}

class PinchZoom : public testing::HeadlessWindow {
 protected:
  void SetUp() override {
    HeadlessWindow::SetUp();
    record_workers();
    handles_.zoom_gesture = std::make_shared<ZoomGestureCell>();
    connect(pinch_zoom_rows());
    window_->report_content_size(800, 600);
    show_image(4000, 3000);
  }
  // An image of `width` × `height` in the canvas, with a frame layer and an active region-read document.
  void show_image(int width, int height) {
    open(testing::synthetic_pyramid_document(width, height, 3));
    window_->set_inspector_available(true);
    window_->set_image_width(width);
    window_->set_image_height(height);
    QImage frame(8, 8, QImage::Format_RGBA8888);
    frame.fill(Qt::gray);
    window_->set_frame_image(frame);
  }
  // The image point under canvas point (x, y) as the canvas computes it.
  ui::ImagePoint under(double x, double y) const {
    return ui::image_point_at(x, y, window_->pan_x(), window_->pan_y(), window_->canvas_x(),
                              window_->canvas_y(), window_->canvas_zoom(), window_->alternate_view_zoom());
  }
  bool fit_pending() { return context_.state->lock()->active_entry()->fit_pending; }
};

TEST(CanvasZoomLevels, StepsThroughTheTableAndStopsAtItsEnds) {
  struct Case {
    double from;
    float direction;
    double to;
  };
  for (const Case& c :
       {Case{1.0, 1, 1.5}, Case{32.0, 1, 32.0}, Case{1.0 / 72, -1, 1.0 / 72}, Case{0.7, -1, 0.5},
        Case{0.7, 1, 0.75}, Case{1.0, -1, 0.75}, Case{100.0, -1, 32.0}, Case{0.001, 1, 1.0 / 72},
        // Within a thousandth of a level counts as that level.
        Case{1.0005, 1, 1.5}, Case{1.4995, -1, 1.0}})
    EXPECT_DOUBLE_EQ(next_canvas_zoom(c.from, c.direction), c.to) << c.from << " " << c.direction;
}

// The zoom steps keep the image pixel under the pointer fixed, for an image larger than the viewport and
// for one that stays centred in it.
TEST_F(PinchZoom, ZoomStepKeepsThePointUnderThePointer) {
  window_->set_pan_x(-120);
  window_->set_pan_y(-40);
  const ui::ImagePoint before = under(300, 200);
  window_->zoom_canvas_at(1, 300, 200, float(before.x), float(before.y));
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 1.5f);
  EXPECT_FALSE(fit_pending());
  // pan = pointer − image point × zoom (the image fills the viewport: no margin).
  EXPECT_FLOAT_EQ(window_->pan_x(), float(300 - before.x * 1.5));
  EXPECT_NEAR(under(300, 200).x, before.x, 1e-3);
  EXPECT_NEAR(under(300, 200).y, before.y, 1e-3);
  for (int i = 0; i < 30; ++i) {
    const ui::ImagePoint p = under(300, 200);
    window_->zoom_canvas_at(-1, 300, 200, float(p.x), float(p.y));
    EXPECT_NEAR(under(300, 200).x, before.x, 0.5 / window_->canvas_zoom());
    EXPECT_NEAR(under(300, 200).y, before.y, 0.5 / window_->canvas_zoom());
  }
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), float(1.0 / 72)) << "the smallest level";
  // At 1/72 the 4000-pixel image is 55.6 px wide: centred, with the pan taking out the pointer's offset.
  EXPECT_FLOAT_EQ(window_->pan_x(), float(300 - (800 - 4000.0 / 72) / 2 - before.x / 72));
}

TEST_F(PinchZoom, ZoomStepNeedsAnImage) {
  context_.state->lock()->active_entry()->fit_pending = true;
  window_->set_image_width(0);
  window_->zoom_canvas_at(1, 10, 10, 0, 0);
  EXPECT_EQ(window_->canvas_zoom(), 1.0f);
  EXPECT_TRUE(fit_pending());
}

// The worked example: point (100, 50), pan 0, zoom 2; the anchor is image point (50, 25), and after the
// scale doubles (zoom 4) the pan is (−100, −50).
TEST_F(PinchZoom, PinchKeepsTheAnchorUnderTheFingers) {
  window_->set_canvas_zoom(2);
  window_->begin_zoom_gesture(1.0f, 100, 50);
  ASSERT_TRUE(handles_.zoom_gesture->gesture);
  EXPECT_FLOAT_EQ(handles_.zoom_gesture->gesture->anchor_x, 50);
  EXPECT_FLOAT_EQ(handles_.zoom_gesture->gesture->anchor_y, 25);
  EXPECT_FALSE(fit_pending()) << "a gesture leaves fit mode";
  window_->pinch_changed(2.0f, 100, 50);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 4);
  EXPECT_FLOAT_EQ(window_->pan_x(), -100);
  EXPECT_FLOAT_EQ(window_->pan_y(), -50);
  // The fingers move: the anchor follows them.
  window_->pinch_changed(2.0f, 140, 90);
  EXPECT_FLOAT_EQ(window_->pan_x(), -60);
  EXPECT_FLOAT_EQ(window_->pan_y(), -10);
  // The bounds: 32 and the single-precision 1/72.
  window_->pinch_changed(100.0f, 100, 50);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 32);
  window_->pinch_changed(0.001f, 100, 50);
  EXPECT_EQ(window_->canvas_zoom(), 0.013888889f);
  // Invalid scales change nothing.
  window_->pinch_changed(-1.0f, 100, 50);
  window_->pinch_changed(std::numeric_limits<float>::quiet_NaN(), 100, 50);
  EXPECT_EQ(window_->canvas_zoom(), 0.013888889f);
  EXPECT_TRUE(renders_.empty()) << "steps render nothing themselves";
}

TEST_F(PinchZoom, NarrowImageStaysCentredHorizontally) {
  open(testing::synthetic_pyramid_document(100, 4000, 3));
  window_->set_image_width(100);
  window_->set_image_height(4000);
  window_->begin_zoom_gesture(1.0f, 400, 300);
  window_->pinch_changed(2.0f, 400, 300);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 2);
  // The image (200 px wide) is centred by its margin (300 px); the pan takes out the anchor's offset from
  // the image's middle, which was under the point.
  EXPECT_FLOAT_EQ(window_->pan_x(), 400 - 300 - 50 * 2);
  EXPECT_FLOAT_EQ(window_->pan_y(), 300 - 300 * 2);
  EXPECT_NEAR(under(400, 300).y, 300, 1e-3);
}

TEST_F(PinchZoom, ChangedDocumentOrPositionDropsTheGesture) {
  window_->begin_zoom_gesture(1.0f, 100, 50);
  context_.state->lock()->active_entry()->document.c = 0;  // unchanged position: still applies
  window_->pinch_changed(1.5f, 100, 50);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 1.5f);
  context_.state->lock()->active_entry()->version += 1;  // the pixels changed
  window_->pinch_changed(3.0f, 100, 50);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 1.5f) << "the zoom stays where it was";
  EXPECT_FALSE(handles_.zoom_gesture->gesture);

  window_->begin_zoom_gesture(1.0f, 100, 50);
  window_->set_alternate_view_zoom(2.0f);
  window_->pinch_changed(2.0f, 100, 50);
  EXPECT_FALSE(handles_.zoom_gesture->gesture) << "another vertical scale";
}

TEST_F(PinchZoom, NothingWhileZoomingIsNotAllowed) {
  struct Case {
    const char* what;
    std::function<void(ui::AppWindow&)> set, reset;
  };
  const Case cases[] = {
      {"modal", [](ui::AppWindow& w) { w.set_question_visible(true); },
       [](ui::AppWindow& w) { w.set_question_visible(false); }},
      {"3-D view", [](ui::AppWindow& w) { w.set_volume_view_shown(true); },
       [](ui::AppWindow& w) { w.set_volume_view_shown(false); }},
      {"multi-image", [](ui::AppWindow& w) { w.set_multi_image_active(true); },
       [](ui::AppWindow& w) { w.set_multi_image_active(false); }},
      {"no layer", [](ui::AppWindow& w) { w.set_frame_image(QImage()); }, [](ui::AppWindow&) {}},
  };
  for (const Case& c : cases) {
    c.set(*window_);
    window_->begin_zoom_gesture(1.0f, 100, 50);
    window_->pinch_changed(2.0f, 100, 50);
    EXPECT_FALSE(handles_.zoom_gesture->gesture) << c.what;
    EXPECT_EQ(window_->canvas_zoom(), 1.0f) << c.what;
    c.reset(*window_);
  }
}

// The gesture's end asks for the sharp view of a plane read by regions, once.
TEST_F(PinchZoom, ConcludeStepsAndSettles) {
  window_->begin_zoom_gesture(1.0f, 100, 50);
  window_->conclude_zoom_gesture(2.0f, 100, 50);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 2);
  EXPECT_FALSE(handles_.zoom_gesture->gesture);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_EQ(renders_[0].quality, render_quality::settled);
  window_->settle_zoom_gesture();
  EXPECT_EQ(renders_.size(), 1u) << "no gesture, no render";
}

TEST_F(PinchZoom, StartResetsTheInteraction) {
  const ij::core::RoiShape held = rect(1, 2, 3, 4);
  {
    auto state = context_.state->lock();
    state->floating_edit.outline = std::vector<ij::core::RoiPoint>{{1, 1}, {5, 5}};
    state->floating_preview_shown = true;
    ImageEntry& entry = *state->active_entry();
    entry.previous_selection = SelectionRecord{held, {}};
  }
  window_->set_floating_preview_visible(true);
  const int generation = window_->selection_generation();
  window_->begin_zoom_gesture(1.0f, 100, 50);
  EXPECT_EQ(window_->selection_generation(), generation + 1);
  EXPECT_FALSE(window_->floating_preview_visible());
  auto state = context_.state->lock();
  EXPECT_FALSE(state->floating_edit.drawing_outline());
  EXPECT_FALSE(state->floating_preview_shown);
  EXPECT_EQ(state->active_entry()->document.selection, held) << "the selection from before the outline";
}

// A cancelled gesture with a selection tool puts the published selection back.
TEST_F(PinchZoom, CancelWithASelectionToolKeepsThePublishedSelection) {
  const ij::core::RoiShape published = rect(10, 10, 5, 5);
  {
    auto state = context_.state->lock();
    state->active_entry()->published_selection = published;
    state->active_entry()->document.selection = rect(0, 0, 1, 1);
  }
  window_->set_current_tool(int(ui::Tool::Pan));
  window_->cancel_zoom_gesture();
  EXPECT_NE(context_.state->lock()->active_entry()->document.selection, published)
      << "Pan is no selection tool";
  window_->set_current_tool(int(ui::Tool::Oval));
  window_->cancel_zoom_gesture();
  EXPECT_EQ(context_.state->lock()->active_entry()->document.selection, published);
}

// The canvas offscreen: Ctrl and the wheel over the image zoom in and out through the handler, and
// the image point under the pointer stays under it within half a screen pixel.
TEST_F(PinchZoom, WheelZoomOnTheCanvasKeepsThePointerFixed) {
  QQuickWindow* quick = window_->window();
  quick->resize(1250, 800);
  // Not shown: a shown window's animation driver would outlive this test's application. Grabbing the
  // window runs the polish pass that lays the body out.
  (void)quick->grabWindow();
  QQuickItem* body = quick->contentItem()->childItems().value(0);
  ASSERT_TRUE(body);
  auto* canvas = body->findChild<QQuickItem*>(QStringLiteral("image_canvas"));
  ASSERT_TRUE(canvas);
  window_->set_pan_x(-1500);
  window_->set_pan_y(-900);
  const QPointF local(333, 251);
  const QPointF at = canvas->mapToScene(local);
  const ui::ImagePoint before = under(local.x(), local.y());
  const auto wheel = [&](int notch) {
    QWheelEvent event(at, quick->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QGuiApplication::sendEvent(quick, &event);
  };
  const int steps[] = {120, 120, 120, -120, -120, -120, -120, -120, -120, 120};
  const float zooms[] = {1.5f, 2, 3, 2, 1.5f, 1, 0.75f, 0.5f, 1.0f / 3, 0.5f};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    wheel(steps[i]);
    EXPECT_FLOAT_EQ(window_->canvas_zoom(), zooms[i]) << i;
    const ui::ImagePoint now = under(local.x(), local.y());
    EXPECT_LE(std::abs(now.x - before.x) * window_->canvas_zoom(), 0.5) << i;
    EXPECT_LE(std::abs(now.y - before.y) * window_->canvas_zoom(), 0.5) << i;
  }
}

}  // namespace
}  // namespace app
