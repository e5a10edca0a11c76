// The multi-image views on the real window: from the tile worker to the pixels on screen, for two and
// for five images, in Side by side and in the tile overview; leaving them keeps the main view's zoom.
#include "app/display/comparison.hpp"

#include <gtest/gtest.h>

#include <QQuickItem>

#include "app/tests/workspace/live_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/shown_window.hpp"

namespace app {
namespace {

class ComparisonOnScreen : public testing::LiveWindow {
 protected:
  QQuickItem* body() { return window().window()->contentItem()->childItems().value(0); }
  // The colour shown at the centre of the named picture inside the named cell; black when either is missing.
  QColor centre_colour(const QImage& picture, const QString& cell, const char* part) {
    QQuickItem* container = ui::testing::find_in(body(), cell);
    QQuickItem* item = container ? ui::testing::find_in(container, QString::fromLatin1(part)) : nullptr;
    if (!item || item->width() < 2 || item->height() < 2) return Qt::black;
    const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    return picture.pixelColor(at.toPoint());
  }
};

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2;
}

TEST_F(ComparisonOnScreen, EveryImageShowsItsPixelsInBothLayouts) {
  const QColor colours[] = {QColor(220, 30, 30), QColor(30, 200, 40), QColor(40, 60, 230),
                            QColor(240, 220, 20), QColor(20, 220, 220)};
  for (const int count : {2, 5}) {
    while (!window().tab_titles().isEmpty()) close_document(window(), context(), 0);
    for (int i = 0; i < count; ++i)
      add(testing::solid_image(64, 48, colours[i], "image " + std::to_string(i)));
    ASSERT_TRUE(wait_for(
        [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
    const float zoom = window().canvas_zoom();
    const float pan_x = window().pan_x();
    for (const auto& [layout, cell, part] :
         {std::tuple{ui::WorkspaceLayout::SideBySide, "compare_pane_", "pane_picture"},
          std::tuple{ui::WorkspaceLayout::Tiles, "overview_cell_", "overview_picture"}}) {
      window().set_workspace_layout(int(layout));
      ASSERT_TRUE(wait_for([&] {
        return window().tiles().size() == count && window().tiles_have_pictures() &&
               !window().tiles_pending();
      })) << count
          << " images, layout " << int(layout);
      settle();
      const QImage picture = grab();
      picture.save(
          QStringLiteral(QV_TEST_OUTPUT_DIR "/comparison_%1_layout%2.png").arg(count).arg(int(layout)));
      for (int i = 0; i < count; ++i) {
        const QColor shown = centre_colour(picture, QStringLiteral("%1%2").arg(cell).arg(i), part);
        EXPECT_TRUE(near(shown, colours[i])) << count << " images, layout " << int(layout) << ", image " << i
                                             << ": " << shown.name().toStdString();
      }
    }
    window().set_workspace_layout(int(ui::WorkspaceLayout::SingleImage));
    settle();
    EXPECT_EQ(window().canvas_zoom(), zoom) << count << " images";
    EXPECT_EQ(window().pan_x(), pan_x) << count << " images";
  }
}

// Side by side, a click on the second pane and Edit ▸ Fill: the pane shows the filled image, not the
// picture it had before the edit.
TEST_F(ComparisonOnScreen, APaneShowsAnEditOfItsImage) {
  const QColor red(220, 30, 30), blue(40, 60, 230);
  add(testing::solid_image(64, 48, red, "left"));
  add(testing::solid_image(64, 48, blue, "right"));
  window().set_workspace_layout(int(ui::WorkspaceLayout::SideBySide));
  const auto shown = [&](int pane) {
    return centre_colour(grab(), QStringLiteral("compare_pane_%1").arg(pane), "pane_picture");
  };
  ASSERT_TRUE(wait_for([&] { return window().tiles().size() == 2 && !window().tiles_pending(); }));
  ASSERT_TRUE(wait_for([&] { return near(shown(1), blue); }));
  click(ui::testing::find_in(body(), QStringLiteral("compare_pane_0")));
  ASSERT_TRUE(wait_for([&] { return window().active_tab() == 0; }));
  click(ui::testing::find_in(body(), QStringLiteral("compare_pane_1")));
  ASSERT_TRUE(wait_for([&] { return window().active_tab() == 1; }));
  ASSERT_TRUE(choose_from_menu(QStringLiteral("edit.fill")));
  ASSERT_TRUE(wait_for([&] { return window().tab_titles().value(1).startsWith(QStringLiteral("• ")); }));
  EXPECT_TRUE(wait_for([&] { return near(shown(1), Qt::white); })) << shown(1).name().toStdString();
  EXPECT_TRUE(near(shown(0), red)) << shown(0).name().toStdString();
}

}  // namespace
}  // namespace app
