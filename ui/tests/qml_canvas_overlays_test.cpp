// The canvas overlays offscreen: where the outlines, the handles, the scale bar with its label and the
// floating region land at three zooms (against the image→canvas mapping, to half a pixel), that strokes keep
// their screen width, which parts each condition removes, and the path parser they draw from.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/items/outline_path_item.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Shown;

TEST(OutlinePathParser, ReadsAbsoluteRelativeAndImplicitCommands) {
  struct Case {
    const char* text;
    QRectF bounds;
    int elements;
  };
  const Case cases[] = {
      // A rectangle as the application writes it, with the trailing space.
      {"M 10 20 h 30 v 40 h -30 Z ", QRectF(10, 20, 30, 40), 5},
      // The drawn outline's form: absolute line-tos, shortest decimals.
      {"M 3 4 L 10 4.5 ", QRectF(3, 4, 7, 0.5), 2},
      // Relative move and line, a pair after a move continuing as a line, H and V, commas.
      {"m 1,1 2,0 V 5 H 0 z", QRectF(0, 1, 3, 4), 5},
      // Two sub-paths, as the outline and the floating selection are joined.
      {"M 0 0 L 1 0 Z M 5 5 L 6 6 Z", QRectF(0, 0, 6, 6), 6},
      // Exponents and signs.
      {"M -1e1 2.5E-1 L +4 -3", QRectF(-10, -3, 14, 3.25), 2},
  };
  for (const Case& c : cases) {
    const QPainterPath path = parse_outline_path(QString::fromLatin1(c.text));
    EXPECT_EQ(path.boundingRect(), c.bounds) << c.text;
    EXPECT_EQ(path.elementCount(), c.elements) << c.text;
  }
  // Parsing stops at what it cannot read and keeps what came before.
  EXPECT_EQ(parse_outline_path("M 1 1 L 4 1 Q 9 9").boundingRect(), QRectF(1, 1, 3, 0));
  EXPECT_EQ(parse_outline_path("M 1 1 L 4 nan").elementCount(), 1);
  EXPECT_TRUE(parse_outline_path("").isEmpty());
  EXPECT_TRUE(parse_outline_path("12 13").isEmpty());
  // Arcs whose radii overflow on the way to a centre end at their point as a line, with no point of the
  // path left infinite or NaN.
  struct Arc {
    const char* text;
    QPointF end;
  };
  for (const Arc& c :
       {Arc{"M 0 0 A 1e-300 1e-300 0 0 1 10 0", {10, 0}}, Arc{"M 0 0 A 1e-300 1e100 0 1 0 10 5", {10, 5}},
        Arc{"M 0 0 A 5 5 0 0 1 10 0", {10, 0}}}) {
    const QPainterPath path = parse_outline_path(QString::fromLatin1(c.text));
    ASSERT_GE(path.elementCount(), 2) << c.text;
    for (int i = 0; i < path.elementCount(); ++i)
      EXPECT_TRUE(std::isfinite(path.elementAt(i).x) && std::isfinite(path.elementAt(i).y))
          << c.text << " " << i;
    EXPECT_EQ(path.currentPosition(), c.end) << c.text;
  }
}

// An oval as the application writes it: two half-ellipse arcs around its box; every drawn point lies on the
// ellipse.
TEST(OutlinePathParser, ArcsTraceTheOvalOfTheirBox) {
  const QPainterPath path =
      parse_outline_path(QStringLiteral("M 10 25 A 20 15 0 1 0 50 25 A 20 15 0 1 0 10 25 Z"));
  const QRectF box = path.boundingRect();
  EXPECT_NEAR(box.left(), 10, 1e-9);
  EXPECT_NEAR(box.right(), 50, 1e-9);
  EXPECT_NEAR(box.top(), 10, 0.05);
  EXPECT_NEAR(box.bottom(), 40, 0.05);
  ASSERT_GT(path.elementCount(), 64);
  for (int i = 0; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    const double u = (e.x - 30) / 20, v = (e.y - 25) / 15;
    EXPECT_NEAR(u * u + v * v, 1.0, 1e-9) << i;
  }
  // The sweep flag picks the half: 0 passes through the bottom (y down), 1 through the top.
  EXPECT_NEAR(parse_outline_path(QStringLiteral("M 0 0 A 5 5 0 0 0 10 0")).boundingRect().bottom(), 5, 0.05);
  EXPECT_NEAR(parse_outline_path(QStringLiteral("M 0 0 A 5 5 0 0 1 10 0")).boundingRect().top(), -5, 0.05);
  // Radii too small for the two points grow to reach them; zero radii draw a line; a short arc stops there.
  EXPECT_NEAR(parse_outline_path(QStringLiteral("M 0 0 A 1 1 0 0 0 10 0")).boundingRect().bottom(), 5, 0.05);
  EXPECT_EQ(parse_outline_path(QStringLiteral("M 0 0 A 0 3 0 0 0 4 0")).elementCount(), 2);
  EXPECT_EQ(parse_outline_path(QStringLiteral("M 0 0 A 5 5 0 0 0 10")).elementCount(), 1);
}

TEST(OutlinePathParser, MappingRefusesEmptySidesAndZeroZoom) {
  const OutlineMapping m = outline_mapping(400, 300, QRectF(12, 8, 800, 450));
  ASSERT_TRUE(m.valid);
  EXPECT_DOUBLE_EQ(m.scale_x, 2.0);
  EXPECT_DOUBLE_EQ(m.scale_y, 1.5);
  EXPECT_DOUBLE_EQ(m.offset_x, 12);
  EXPECT_FALSE(outline_mapping(0, 300, QRectF(0, 0, 800, 450)).valid);
  EXPECT_FALSE(outline_mapping(400, 300, QRectF(0, 0, 0, 450)).valid) << "zero zoom";
  EXPECT_FALSE(outline_mapping(400, -1, QRectF(0, 0, 10, 10)).valid);
  EXPECT_FALSE(outline_mapping(400, 300, QRectF(0, 0, INFINITY, 10)).valid);
}

constexpr int image_w = 400, image_h = 300;

// A 400 × 300 plane with a selection, its handles, a region outline, the outline being drawn and a scale
// bar with its label, on a dark frame so that the overlays' colours stand out.
class CanvasOverlays : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.root);
    AppWindow& w = *s.app;
    w.set_inspector_available(true);
    w.set_image_width(image_w);
    w.set_image_height(image_h);
    QImage frame(image_w, image_h, QImage::Format_RGBA8888);
    frame.fill(QColor(40, 40, 40));
    w.set_secondary_frame_image(frame);
    w.set_current_tool(int(Tool::Select));
    w.set_selection_outline_path("M 100 50 h 200 v 100 h -200 Z ");
    w.set_selection_handles_path("M 97 47 h 6 v 6 h -6 Z ");
    w.set_roi_outlines_path("M 20 200 h 60 v 60 h -60 Z ");
    w.set_floating_region_path("M 150 220 L 350 220 ");
    w.set_scale_bar_visible(true);
    w.set_scale_bar_color(QColor(255, 255, 255));
    w.set_scale_bar_x(300);
    w.set_scale_bar_y(270);
    w.set_scale_bar_width(80);
    w.set_scale_bar_height(6);
    w.set_scale_bar_thickness(250);
    w.set_scale_bar_font_size(12);
    w.set_scale_bar_label("50 µm");
    s.settle();
  }

  // Where image pixel (x, y) lies in the canvas, from the window's own placement of the image.
  QPointF canvas_of(double x, double y) const {
    const AppWindow& w = *s.app;
    return {w.pan_x() + w.canvas_x() + x * w.scaled_canvas_width() / image_w,
            w.pan_y() + w.canvas_y() + y * w.scaled_canvas_height() / image_h};
  }

  OutlinePathItem* outline(const char* name) const { return qobject_cast<OutlinePathItem*>(s.find(name)); }

  // The stroke's width in screen pixels where it crosses row `y` of `shot` near column `x`: the summed
  // coverage of the red channel over the dark frame (40), so antialiased edges count by their share.
  static double stroke_width_at(const QImage& shot, int x, int y) {
    double width = 0;
    for (int i = x - 6; i <= x + 6; ++i)
      width += std::clamp((shot.pixelColor(i, y).red() - 40) / 215.0, 0.0, 1.0);
    return width;
  }

  Shown s{QSize(1250, 800)};
};

TEST_F(CanvasOverlays, PartsFollowTheImageAtThreeZooms) {
  AppWindow& w = *s.app;
  const QPointF canvas_origin = s.scene_rect("image_canvas").topLeft();
  std::vector<double> strokes;
  for (const float zoom : {0.5f, 1.0f, 2.25f}) {
    SCOPED_TRACE(zoom);
    w.set_canvas_zoom(zoom);
    w.set_pan_x(zoom == 1.0f ? 37.0f : 0.0f);  // a panned view moves the overlays with the image
    s.settle();

    // The outlines: their paths land on the mapped image points.
    for (const char* name : {"selection_outline", "selection_handles", "roi_outlines", "provisional_outline"})
      ASSERT_NE(outline(name), nullptr) << name;
    const QRectF sel = outline("selection_outline")->mapped_path().boundingRect();
    const QPointF a = canvas_of(100, 50), b = canvas_of(300, 150);
    EXPECT_NEAR(sel.left(), a.x(), 0.5);
    EXPECT_NEAR(sel.top(), a.y(), 0.5);
    EXPECT_NEAR(sel.right(), b.x(), 0.5);
    EXPECT_NEAR(sel.bottom(), b.y(), 0.5);
    const QRectF roi = outline("roi_outlines")->mapped_path().boundingRect();
    EXPECT_NEAR(roi.left(), canvas_of(20, 200).x(), 0.5);
    EXPECT_NEAR(roi.bottom(), canvas_of(80, 260).y(), 0.5);
    // Handle squares are written 6 / zoom image pixels wide, so they keep 6 screen pixels.
    const QRectF handle = outline("selection_handles")->mapped_path().boundingRect();
    EXPECT_NEAR(handle.width(), 6 * zoom, 0.01);
    EXPECT_NEAR(handle.center().x(), a.x(), 0.5);

    // The scale bar and its label, from the window's placement.
    const QRectF bar = s.scene_rect("scale_bar").translated(-canvas_origin);
    EXPECT_NEAR(bar.x(), canvas_of(300, 270).x(), 0.5);
    EXPECT_NEAR(bar.y(), canvas_of(300, 270).y(), 0.5);
    EXPECT_NEAR(bar.width(), 80 * zoom, 0.5);
    EXPECT_NEAR(bar.height(), 6 * zoom, 0.5);
    QQuickItem* label = s.item("scale_bar_label");
    ASSERT_NE(label, nullptr);
    const QRectF label_box = s.scene_rect("scale_bar_label").translated(-canvas_origin);
    EXPECT_NEAR(label_box.center().x(), canvas_of(340, 0).x(), 0.5) << "centred over the bar";
    EXPECT_NEAR(label_box.y(), canvas_of(0, 250).y(), 0.5);
    EXPECT_NEAR(label_box.width(), image_w * zoom, 0.5);
    EXPECT_EQ(label->property("font").value<QFont>().pixelSize(), std::lround(12 * zoom));

    // On screen: the selection's left edge is drawn in its colour, as wide at every zoom.
    const QString file = QStringLiteral("canvas_overlays_zoom_%1.png").arg(double(zoom));
    const QImage shot = s.screenshot(file.toLatin1().constData(), "image_canvas");
    const QPointF edge = canvas_origin + canvas_of(100, 100);
    const qreal dpr = shot.devicePixelRatio();
    strokes.push_back(stroke_width_at(shot, int(std::lround(edge.x() * dpr)), int(edge.y() * dpr)) / dpr);
    EXPECT_NEAR(strokes.back(), 1.5, 0.35) << "the selection's stroke is 1.5 screen pixels";
  }
  EXPECT_NEAR(strokes[0], strokes[2], 0.2) << "the same width at every zoom";
  EXPECT_NEAR(strokes[1], strokes[2], 0.2);
}

// A region of a larger image (Show All draws the one list over whichever image is shown) ends at this
// image's edge: its stroke is drawn inside the picture and nowhere beside it.
TEST_F(CanvasOverlays, RegionOutlinesStopAtTheImagesEdge) {
  AppWindow& w = *s.app;
  w.set_canvas_zoom(1.0f);
  w.set_pan_x(0.0f);
  w.set_roi_outlines_path("M 300 100 h 400 v 100 h -400 Z ");
  s.settle();
  const QImage shot = w.window()->grabWindow();
  const QPointF origin = s.scene_rect("image_canvas").topLeft();
  auto stroke_near = [&](double x, double y) {
    const QPointF at = origin + canvas_of(x, y);
    for (int dy = -2; dy <= 2; ++dy) {
      const QColor c = shot.pixelColor(int(at.x()), int(at.y()) + dy);
      if (c.blue() > c.red() + 60) return true;
    }
    return false;
  };
  EXPECT_TRUE(stroke_near(350, 100)) << "the top edge inside the image";
  EXPECT_FALSE(stroke_near(420, 100)) << "the top edge beside the image";
  EXPECT_FALSE(stroke_near(500, 200)) << "the bottom edge beside the image";
  s.screenshot("canvas_region_outline_clipped.png");
}

TEST_F(CanvasOverlays, AlternateViewZoomStretchesRows) {
  AppWindow& w = *s.app;
  w.set_canvas_zoom(1.0f);
  w.set_alternate_view_zoom(2.0f);
  s.settle();
  const QRectF sel = outline("selection_outline")->mapped_path().boundingRect();
  EXPECT_NEAR(sel.height(), 200, 0.5);
  EXPECT_NEAR(sel.top(), canvas_of(0, 50).y(), 0.5);
  const QRectF canvas_origin = s.scene_rect("image_canvas");
  EXPECT_NEAR(s.scene_rect("scale_bar").height(), 12, 0.5);
  EXPECT_NEAR(s.scene_rect("scale_bar").y() - canvas_origin.y(), canvas_of(0, 270).y(), 0.5);
}

TEST_F(CanvasOverlays, ConditionsRemoveTheirParts) {
  AppWindow& w = *s.app;
  const char* all[] = {"roi_outlines", "selection_outline", "selection_handles",
                       "scale_bar",    "scale_bar_label",   "provisional_outline"};
  for (const char* name : all) EXPECT_NE(s.find(name), nullptr) << name;
  EXPECT_TRUE(w.canvas_overlays_enabled());

  // The Pan and the Zoom tool hide the handles only.
  for (const Tool tool : {Tool::Pan, Tool::Zoom}) {
    w.set_current_tool(int(tool));
    s.settle();
    EXPECT_EQ(s.find("selection_handles"), nullptr);
    EXPECT_NE(s.find("selection_outline"), nullptr);
  }
  w.set_current_tool(int(Tool::Select));

  // A bar without a label; an empty path drops its part.
  w.set_scale_bar_label(QString());
  w.set_roi_outlines_path(QString());
  s.settle();
  EXPECT_EQ(s.find("scale_bar_label"), nullptr);
  EXPECT_EQ(s.find("roi_outlines"), nullptr);
  EXPECT_NE(s.find("scale_bar"), nullptr);

  // The floating region shows its picture at its offset, and needs no displayed plane.
  QImage mask(40, 20, QImage::Format_RGBA8888);
  mask.fill(QColor(200, 0, 0));
  w.set_canvas_zoom(2.0f);
  w.set_floating_preview_mask(mask);
  w.set_floating_preview_x(10);
  w.set_floating_preview_y(5);
  w.set_floating_preview_visible(true);
  w.set_secondary_frame_image(QImage());
  s.settle();
  for (const char* name : all) EXPECT_EQ(s.find(name), nullptr) << name << " without a displayed plane";
  ASSERT_NE(s.find("floating_region_image"), nullptr);
  const QRectF canvas = s.scene_rect("image_canvas");
  const QRectF floating = s.scene_rect("floating_region_image").translated(-canvas.topLeft());
  EXPECT_NEAR(floating.x(), canvas_of(10, 5).x(), 0.5);
  EXPECT_NEAR(floating.y(), canvas_of(10, 5).y(), 0.5);
  EXPECT_NEAR(floating.width(), 80, 0.01);
  EXPECT_NEAR(floating.height(), 40, 0.01);
  s.screenshot("canvas_overlays_floating_region.png", "image_canvas");

  // Any view but the plain plane view removes everything, the floating region too.
  for (int view = 0; view < 4; ++view) {
    w.set_volume_view_shown(view == 0);
    w.set_resliced_view_active(view == 1);
    w.set_volume_rendering(view == 2);
    w.set_plane_viewer_active(view == 3);
    s.settle();
    EXPECT_FALSE(w.canvas_overlays_enabled()) << view;
    EXPECT_EQ(s.find("floating_region_image"), nullptr) << view;
  }
}

TEST_F(CanvasOverlays, ZeroZoomAndEmptyImageDrawNothing) {
  AppWindow& w = *s.app;
  w.set_canvas_zoom(0.0f);
  s.settle();
  for (const char* name : {"selection_outline", "scale_bar", "scale_bar_label"})
    EXPECT_EQ(s.find(name), nullptr) << name << " at zoom 0";
  w.set_canvas_zoom(1.0f);
  w.set_image_width(0);
  s.settle();
  EXPECT_EQ(s.find("selection_outline"), nullptr) << "an image without width";
  w.set_image_width(image_w);
  s.settle();
  EXPECT_NE(s.find("selection_outline"), nullptr);
}

}  // namespace
}  // namespace ui
