// Commands and views of the whole program's window driven as a user drives them: keys and clicks on the
// window's items, with the effect checked on the document, the window's pictures or what the view shows.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <QQuickItem>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ui/codes.hpp"
#include "ui/menu/menu_commands.hpp"
#include "ui/window_layout.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;

ImageDocument document_of(ij::core::SharedPlane plane, std::string name) {
  auto document =
      *ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  document.name = std::move(name);
  return document;
}

// A C × Z × T 16-bit hyperstack of W × H planes in memory; pixel (x, y) of plane (c, z, t) holds
// 100 + (13x + 7y + 997c + 131z + 17t) mod 4201, so every plane spans 100 … 4300.
ImageDocument hyperstack_fixture(std::uint64_t w, std::uint64_t h, std::uint64_t channels,
                                 std::uint64_t slices, std::uint64_t frames) {
  std::vector<ij::core::SharedPlane> planes;
  for (std::uint64_t t = 0; t < frames; ++t)
    for (std::uint64_t z = 0; z < slices; ++z)
      for (std::uint64_t c = 0; c < channels; ++c) {
        std::vector<std::uint16_t> v(w * h);
        for (std::uint64_t y = 0; y < h; ++y)
          for (std::uint64_t x = 0; x < w; ++x)
            v[y * w + x] = std::uint16_t(100 + (13 * x + 7 * y + 997 * c + 131 * z + 17 * t) % 4201);
        planes.push_back(ij::core::testing::shared_plane_of<std::uint16_t>(w, h, std::move(v)));
      }
  std::vector<ij::core::PlaneSlot> slots;
  for (auto& plane : planes) slots.push_back(ij::core::PlaneSlot::memory(std::move(plane)));
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {w, h, channels, slices, frames},
                                             ij::core::PixelType::U16);
  auto document = *ImageDocument::from_stack(std::move(stack), std::nullopt);
  document.name = "hyperstack";
  return document;
}

class WindowCommands : public testing::LiveWindow {
 protected:
  QQuickItem* body() { return window().window()->contentItem(); }
  // The shown items named `name`, in tree order.
  std::vector<QQuickItem*> shown_named(const QString& name) {
    std::vector<QQuickItem*> found;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->objectName() == name) found.push_back(item);
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(body());
    return found;
  }
  QQuickItem* shown(const QString& name) {
    const auto found = shown_named(name);
    return found.empty() ? nullptr : found.front();
  }
  static QPoint centre_of(const QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void click(const QQuickItem* item) {
    ASSERT_TRUE(item);
    QTest::mouseClick(window().window(), Qt::LeftButton, {}, centre_of(item));
    settle();
  }
  void key(int k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window().window(), Qt::Key(k), modifiers);
    settle();
  }
  // Clicks the tab strip's tab `index`.
  void click_tab(std::size_t index) {
    const auto tabs = shown_named(QStringLiteral("tab_mouse_area"));
    ASSERT_LT(index, tabs.size());
    click(tabs[index]);
    ASSERT_TRUE(wait_for([&] { return window().active_tab() == int(index); }));
  }
  ImageDocument active_document() { return context().state->lock()->active_entry()->document; }
  bool shown_fitted() {
    return wait_for(
        [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); });
  }
  // The image point at the viewport's centre, by the canvas's placement rule.
  std::pair<double, double> view_centre() {
    const double z = window().canvas_zoom(), s = window().alternate_view_zoom();
    const double vw = window().viewport_width(), vh = window().viewport_height();
    return {(vw / 2 - ui::centred_offset(vw, window().image_width() * z) - window().pan_x()) / z,
            (vh / 2 - ui::centred_offset(vh, window().image_height() * s * z) - window().pan_y()) / (z * s)};
  }
};

// Copy from an 8-bit image and paste into a 16-bit one with the keys: the pixels arrive converted (a
// value is kept, no display range takes part) instead of being refused.
TEST_F(WindowCommands, PasteByKeysConvertsThePixelsToTheTargetsType) {
  std::vector<std::uint8_t> numbers(6 * 4);
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = std::uint8_t(10 * i + 5);
  add(document_of(ij::core::testing::shared_plane_of<std::uint8_t>(6, 4, numbers), "bytes"));
  add(document_of(std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U16, 10, 8)).share(),
                  "words"));
  ASSERT_TRUE(shown_fitted());
  click_tab(0);
  key(Qt::Key_A, Qt::ControlModifier);
  key(Qt::Key_C, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return window().status_message().startsWith("Copied"); }))
      << window().status_message().toStdString();
  click_tab(1);
  key(Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(window().pasted_pixels_floating()) << window().status_message().toStdString();
  const ImageDocument pasted = active_document();
  ASSERT_EQ(pasted.stack->pixel_type(), ij::core::PixelType::U16);
  const auto samples = ij::core::testing::samples<std::uint16_t>(**pasted.current_plane());
  // Centred: (5, 4) − (3, 2) puts the block at (2, 2).
  for (std::uint64_t y = 0; y < 8; ++y)
    for (std::uint64_t x = 0; x < 10; ++x) {
      const bool inside = x >= 2 && x < 8 && y >= 2 && y < 6;
      EXPECT_EQ(samples[y * 10 + x], inside ? numbers[(y - 2) * 6 + (x - 2)] : 0) << x << "," << y;
    }
}

// The counts NumPy gives the current plane of the active 16-bit image: 256 bins over the plane's own range.
std::vector<std::uint64_t> numpy_histogram(const ij::core::PlaneBuffer& plane) {
  const auto values = ij::core::testing::samples<std::uint16_t>(plane);
  char pattern[] = "/tmp/qv-histogram-XXXXXX";
  if (!::mkdtemp(pattern)) return {};
  const std::filesystem::path folder = pattern;
  std::ofstream(folder / "plane.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 2));
  const std::string command =
      "/usr/bin/python3 -c \"import numpy as n,sys; a=n.fromfile(sys.argv[1],dtype='<u2'); "
      "print(*n.histogram(a,bins=256,range=(a.min(),a.max()))[0])\" " +
      (folder / "plane.raw").string() + " 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (::pclose(pipe) != 0) ADD_FAILURE() << output;
  }
  std::filesystem::remove_all(folder);
  std::vector<std::uint64_t> counts;
  std::istringstream words(output);
  for (std::uint64_t n = 0; words >> n;) counts.push_back(n);
  return counts;
}

// The column heights of a drawn histogram, bottom-up runs of the bar colour.
std::vector<int> bar_heights(const QImage& histogram) {
  const QImage picture = histogram.convertToFormat(QImage::Format_RGBA8888);
  std::vector<int> bars;
  for (int x = 0; x < picture.width(); ++x) {
    int bar = 0;
    for (int y = picture.height() - 1; y >= 0 && picture.pixelColor(x, y) == QColor(200, 200, 200); --y)
      ++bar;
    bars.push_back(bar);
  }
  return bars;
}

// The Display tab of a 16-bit hyperstack draws the current plane's histogram: 256 bins over the plane's
// own range, which NumPy counts the same, each column as high as its bin against the highest. After a
// move to another slice and frame the histogram is that plane's and no caption says it is still to come.
TEST_F(WindowCommands, TheDisplayTabDrawsTheHistogramOfA16BitPlane) {
  add(hyperstack_fixture(320, 256, 3, 5, 4));
  ASSERT_TRUE(shown_fitted());
  click(shown(QStringLiteral("inspector_tab_1")));
  const auto expect_current_plane = [&](const char* where) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(wait_for([&] { return !window().histogram_image().isNull(); }))
        << window().histogram_caption().toStdString();
    settle();
    ASSERT_EQ(window().histogram_image().size(), QSize(256, 96));
    const auto counts = numpy_histogram(**active_document().current_plane());
    ASSERT_EQ(counts.size(), 256u);
    const std::uint64_t peak = std::max<std::uint64_t>(*std::max_element(counts.begin(), counts.end()), 1);
    const std::vector<int> bars = bar_heights(window().histogram_image());
    for (int x = 0; x < 256; ++x)
      EXPECT_EQ(bars[std::size_t(x)], int(counts[std::size_t(x)] * 96 / peak)) << x;
    EXPECT_EQ(window().histogram_caption(), QString());
    EXPECT_EQ(shown(QStringLiteral("histogram_caption")), nullptr);
  };
  expect_current_plane("first plane");
  // A click at the right end of each slider moves to the last slice and the last frame.
  for (const char* slider : {"z_slider", "time_slider"}) {
    QQuickItem* item = shown(QString::fromLatin1(slider));
    ASSERT_TRUE(item) << slider;
    QTest::mouseClick(window().window(), Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() - 2, item->height() / 2)).toPoint());
    settle();
  }
  ASSERT_TRUE(wait_for([&] {
    const auto document = active_document();
    return document.z == 4 && document.t == 3 && !context().state->lock()->pending_plane_request;
  }));
  for (int i = 0; i < 20; ++i) settle();
  expect_current_plane("last slice and frame");
}

// View ▸ Actual Pixels keeps the image point at the viewport's centre there.
TEST_F(WindowCommands, ActualPixelsKeepsTheViewsCentre) {
  add(document_of(std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U8, 3000, 2000)).share(),
                  "large"));
  ASSERT_TRUE(shown_fitted());
  ASSERT_LT(window().canvas_zoom(), 0.5f);
  const auto [x0, y0] = view_centre();
  EXPECT_NEAR(x0, 1500, 1);
  EXPECT_NEAR(y0, 1000, 1);
  ui::MenuCommand* actual = window().menu_commands().find(QStringLiteral("view.actual_pixels"));
  ASSERT_TRUE(actual && actual->reachable());
  actual->choose();
  settle();
  EXPECT_EQ(window().canvas_zoom(), 1.0f);
  const auto [x1, y1] = view_centre();
  EXPECT_NEAR(x1, 1500, 1);
  EXPECT_NEAR(y1, 1000, 1);
}

// A slide at Fit dragged off the canvas with the Pan tool: the view then shows none of the image, which is
// nothing to ask for and no error.
TEST_F(WindowCommands, PanningASlideOffTheCanvasAsksForNothingAndSaysNoError) {
  add(testing::synthetic_pyramid_document(40000, 30000, 6));
  ASSERT_TRUE(wait_for(
      [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
  window().set_current_tool(int(ui::Tool::Pan));
  QQuickItem* canvas = shown(QStringLiteral("image_canvas"));
  ASSERT_TRUE(canvas);
  const QPoint start = centre_of(canvas);
  for (int drag = 0; drag < 3; ++drag) {
    QTest::mousePress(window().window(), Qt::LeftButton, {}, start);
    for (int step = 1; step <= 10; ++step)
      QTest::mouseMove(window().window(), start + QPoint(-60 * step, -24 * step));
    QTest::mouseRelease(window().window(), Qt::LeftButton, {}, start + QPoint(-600, -240));
    settle();
  }
  // Let every pass of the view arrive.
  for (int i = 0; i < 40; ++i) settle();
  EXPECT_FALSE(window().view_detail_hint().startsWith("Unable to load detail"))
      << window().view_detail_hint().toStdString();
  EXPECT_FALSE(window().status_message().contains("Viewport rectangle"))
      << window().status_message().toStdString();
  EXPECT_TRUE(window().view_detail_label().isEmpty()) << window().view_detail_label().toStdString();
}

// Selection changes are undo steps: the History tab lists them where they fall among the image edits, its
// note does not deny it, and Ctrl+Z walks back exactly the listed steps, newest first.
TEST_F(WindowCommands, TheHistoryTabListsTheSelectionStepsThatUndoWalksBack) {
  add(document_of(ij::core::testing::shared_plane_of<std::uint8_t>(8, 6, std::vector<std::uint8_t>(48, 7)),
                  "cells"));
  ASSERT_TRUE(shown_fitted());
  click(shown(QStringLiteral("inspector_tab_4")));
  key(Qt::Key_A, Qt::ControlModifier);
  key(Qt::Key_F, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return window().history_entries().size() == 2; }))
      << window().history_entries().join(", ").toStdString();
  const auto rows = [&] {
    QStringList texts;
    for (QQuickItem* row : shown_named(QStringLiteral("history_row")))
      texts << row->property("text").toString();
    return texts;
  };
  ASSERT_TRUE(wait_for([&] { return rows().size() == 2; }));
  EXPECT_EQ(rows().front(), QStringLiteral("Selection"));
  const QString note = shown(QStringLiteral("history_note"))->property("text").toString();
  EXPECT_FALSE(note.contains(QStringLiteral("selection changes are not recorded"), Qt::CaseInsensitive))
      << note.toStdString();
  key(Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return rows() == QStringList{QStringLiteral("Selection")}; }))
      << rows().join(", ").toStdString();
  EXPECT_TRUE(active_document().selection.has_value()) << "the edit goes first, the selection stays";
  key(Qt::Key_Z, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return rows().isEmpty(); }));
  EXPECT_FALSE(active_document().selection.has_value());
}

// Rotate's live preview turns the image: an angle typed into the dialog's field reaches the preview worker
// and the picture in the preview box shows the plane turned a quarter clockwise, pixel for pixel.
TEST_F(WindowCommands, TheRotatePreviewShowsThePlaneTurned) {
  constexpr int side = 40;
  std::vector<std::uint8_t> values(side * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x)
      values[std::size_t(y * side + x)] = std::uint8_t((x * 5 + y * 3) % 200 + 20);
  add(document_of(ij::core::testing::shared_plane_of<std::uint8_t>(side, side, values), "turned"));
  ASSERT_TRUE(shown_fitted());
  ui::MenuCommand* rotate = window().menu_commands().find(QStringLiteral("image.transform.rotate"));
  ASSERT_TRUE(rotate && rotate->reachable());
  rotate->choose();
  ASSERT_TRUE(wait_for([&] { return window().param_preview_message().startsWith("Reduced preview"); }))
      << window().param_preview_message().toStdString();
  QQuickItem* field = shown(QStringLiteral("param_field_1"));
  ASSERT_TRUE(field);
  click(field);
  key(Qt::Key_A, Qt::ControlModifier);
  for (const char ch : std::string("90")) key(ch);
  ASSERT_EQ(window().param_value_1(), QStringLiteral("90"));
  ASSERT_TRUE(wait_for([&] {
    return window().param_preview_message().startsWith("Reduced preview") &&
           window().param_preview_angle() == 90.0f;
  })) << window().param_preview_message().toStdString();
  for (int i = 0; i < 5; ++i) settle();
  QQuickItem* picture = shown(QStringLiteral("param_preview_picture"));
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->property("image_width").toInt(), side);
  const QImage screen = grab();
  const double scale = picture->width() / side;
  ASSERT_GT(scale, 1.0);
  int wrong = 0;
  // A quarter turn clockwise: the shown pixel (i, j) is the plane's (j, side − 1 − i), inside a margin where
  // no corner of the square falls outside.
  for (int j = 2; j < side - 2; ++j)
    for (int i = 2; i < side - 2; ++i) {
      const QPoint at = picture->mapToScene(QPointF((i + 0.5) * scale, (j + 0.5) * scale)).toPoint();
      const int want = values[std::size_t((side - 1 - i) * side + j)];
      const QColor got = screen.pixelColor(at);
      if (std::abs(got.red() - want) > 2 || std::abs(got.green() - want) > 2) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << "of " << (side - 4) * (side - 4) << " pixels";
  key(Qt::Key_Escape);
}

// An image of twelve channels: the row has a button for each of the first eight and, for every channel,
// the chooser with the active channel's "Visible" box, so channel 11 is shown and hidden from the window.
TEST_F(WindowCommands, EveryChannelPastTheEighthIsReachable) {
  window().window()->resize(1600, 760);
  std::vector<ij::core::PlaneSlot> slots;
  for (int c = 0; c < 12; ++c)
    slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(
        8, 6, std::vector<std::uint8_t>(48, std::uint8_t(20 * c)))));
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {8, 6, 12, 1, 1}, ij::core::PixelType::U8);
  auto document = *ImageDocument::from_stack(std::move(stack), std::nullopt);
  document.name = "twelve";
  add(std::move(document));
  ASSERT_TRUE(shown_fitted());
  settle();
  EXPECT_EQ(shown_named(QStringLiteral("channel_toggle_number")).size(), 8u);
  click(shown(QStringLiteral("channel_chooser")));
  QQuickItem* eleventh = nullptr;
  ASSERT_TRUE(wait_for([&] { return (eleventh = shown(QStringLiteral("channel_choice_10"))) != nullptr; }));
  click(eleventh);
  ASSERT_TRUE(wait_for([&] { return active_document().c == 10; }));
  QQuickItem* visible = shown(QStringLiteral("active_channel_check"));
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible->property("checked").toBool());
  click(visible);
  ASSERT_TRUE(wait_for([&] { return !active_document().displays[10].active; }));
  EXPECT_FALSE(window().channel_visibility().value(10, true));
  EXPECT_FALSE(visible->property("checked").toBool());
  EXPECT_TRUE(active_document().displays[9].active);
}

}  // namespace
}  // namespace app
