/*
 * Checks the texts the main window shows around an image: its caption, the slider position labels
 * and the two halves of the status line. The functions under test are called with plain values and
 * no window is created. The status line cases start from one common set of inputs and change a
 * flag or a text at a time.
 */
#include "ui/window_texts.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace ui {
namespace {

// An empty document name leaves the program's name alone, without the dash.
TEST(WindowTexts, TitleNamesTheDocumentBeforeTheProgram) {
  EXPECT_EQ(window_caption(QString()), QStringLiteral("Quellvistar"));
  EXPECT_EQ(window_caption(QStringLiteral("cells.tif")), QString::fromUtf8("cells.tif — Quellvistar"));
}

TEST(WindowTexts, RowLabelsCountFromOne) {
  EXPECT_EQ(position_label(QStringLiteral("c"), 1, 3), QStringLiteral("c 2/3"));
  EXPECT_EQ(position_label(QStringLiteral("t"), 4, 12), QStringLiteral("t 5/12"));
  EXPECT_EQ(position_label(QStringLiteral("xz"), 0, 5), QStringLiteral("xz 1/5"));
  // The index is raised by one in a type wider than int, because INT_MAX + 1 would overflow an
  // int.
  EXPECT_EQ(position_label(QStringLiteral("z"), INT_MAX, INT_MAX), QStringLiteral("z 2147483648/2147483647"));
}

TEST(WindowTexts, StatusLineTexts) {
  struct Case {
    const char* what;
    StatusLineInputs in;
    const char* left;
    const char* right;
  };
  // Flags not named here keep their defaults, so the percentage shows unless a variant below turns
  // it off.
  const auto inputs = [](double zoom, const char* status, const char* detail) {
    return StatusLineInputs{.image_shown = true,
                            .readout_shown = true,
                            .zoom = zoom,
                            .status_text = QString::fromUtf8(status),
                            .detail_text = QString::fromUtf8(detail),
                            .readout_text = QStringLiteral("x=3, y=4, value=17")};
  };
  // The detail text is filled in so that the bare "Ready" expected for this case proves that the
  // detail goes along with the percentage.
  auto plane_viewer = inputs(1.5, "Ready", "level 2");
  plane_viewer.zoom_percent_hidden = true;
  auto multi = inputs(1.5, "Ready", "level 2");
  multi.multi_view = true;
  multi.readout_text = QStringLiteral("tile 2: 40");
  auto no_image = inputs(1.5, "Ready", "level 2");
  no_image.image_shown = false;
  auto away = inputs(1.5, "Ready", "");
  away.readout_shown = false;
  // As a float, 1.355 lies slightly above its decimal value, so the percentage is just over 135.5
  // and gives 136; 0.125 is exact and tests the true half, 12.5 to 13.
  for (const Case& c : {
           Case{"zoom and status", inputs(1.5, "Ready", ""), "150% · Ready", "x=3, y=4, value=17"},
           Case{"a float zoom rounds half up", inputs(1.355f, "Opened", ""), "136% · Opened",
                "x=3, y=4, value=17"},
           Case{"12.5 rounds away from zero", inputs(0.125, "", ""), "13% · ", "x=3, y=4, value=17"},
           Case{"empty status keeps the separator", inputs(0.333, "", ""), "33% · ", "x=3, y=4, value=17"},
           Case{"detail", inputs(2, "S", "D"), "200% · S · D", "x=3, y=4, value=17"},
           Case{"plane viewer: bare status", plane_viewer, "Ready", "x=3, y=4, value=17"},
           Case{"multi-image: no zoom, the detail stays", multi, "Ready · level 2", "tile 2: 40"},
           Case{"no image: no zoom, no read-out", no_image, "Ready · level 2", ""},
           Case{"pointer away: no read-out", away, "150% · Ready", ""},
       }) {
    EXPECT_EQ(status_left_text(c.in), QString::fromUtf8(c.left)) << c.what;
    EXPECT_EQ(status_right_text(c.in), QString::fromUtf8(c.right)) << c.what;
  }
}

}  // namespace
}  // namespace ui
