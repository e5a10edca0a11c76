/*
 * Pins the exact texts shown for each tool number and mode, and the conversion between slider
 * angles and their text. Both tests call free functions directly on tables of cases, so they need
 * no window and share no state. A changed wording has to be changed here too.
 */
#include "ui/tool_texts.hpp"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(ToolTexts, NameHintAndExplanationByToolAndMode) {
  struct Case {
    double tool;
    int mode;
    const char* name;
    const char* hint;
    const char* explanation_start;
  };
  // Modes 1 and 2 swap the drag hint of tools 1 and 4 for the combining one. Numbers that match no
  // tool (9, -1, 7.5) get the texts of tool 1, while 8.0000001 still counts as 8, so the match
  // needs a small tolerance rather than rounding or truncation.
  const Case cases[] = {
      {1, 0, "Selection", "Drag a rectangle · Shift makes a square · Click to clear.",
       "Click without dragging"},
      {1, 1, "Selection", "Draw to combine regions · Esc cancels.", "Click without dragging"},
      {4, 2, "Selection", "Draw to combine regions · Esc cancels.", "Click without dragging"},
      {4, 0, "Selection", "Drag an oval · Shift makes a circle · Click to clear.", "Click without dragging"},
      {5, 1, "Selection", "Click vertices · Enter or double-click to close.", "Click to add vertices."},
      {6, 1, "Selection", "Drag to trace · Release to finish.", "Drag to trace a region"},
      {8, 1, "Wand", "Click a pixel to select connected, similar intensities.", "Wand grows"},
      {7, 0, "Points", "Click for a point · Shift-click adds another.", "Click to place a point."},
      {0, 3, "Pan", "Drag to pan · Space for temporary pan.", "Drag the canvas to pan."},
      {2, 0, "Zoom", "Click to zoom in · Alt-click to zoom out.", "Click to zoom in."},
      {3, 0, "Line", "Drag a line · Drag endpoints to adjust.", "Drag to draw a measurement line."},
      {9, 0, "Selection", "Drag a rectangle · Shift makes a square · Click to clear.",
       "Click without dragging"},
      {-1, 1, "Selection", "Draw to combine regions · Esc cancels.", "Click without dragging"},
      {8.0000001, 0, "Wand", "Click a pixel to select connected, similar intensities.", "Wand grows"},
      {7.5, 0, "Selection", "Drag a rectangle · Shift makes a square · Click to clear.",
       "Click without dragging"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_name(c.tool).toStdString(), c.name) << c.tool;
    EXPECT_EQ(tool_hint(c.tool, c.mode).toStdString(), c.hint) << c.tool << " " << c.mode;
    // Only the opening words are compared, so the rest of an explanation can change freely.
    EXPECT_TRUE(tool_explanation(c.tool).startsWith(QString::fromUtf8(c.explanation_start))) << c.tool;
  }
}

TEST(ToolTexts, AngleTextRoundTripsWithTheSlider) {
  struct Case {
    double slider;
    const char* text;
  };
  // One decimal, with a trailing ".0" dropped: 179.96 gives "180". Ties go away from zero, so
  // 12.25 gives "12.3" where ties-to-even would give "12.2". The sign survives rounding to zero,
  // hence "-0".
  const Case cases[] = {{33.3333, "33.3"}, {-180, "-180"}, {45, "45"},     {12.25, "12.3"},
                        {-12.25, "-12.3"}, {-0.04, "-0"},  {-0.5, "-0.5"}, {179.96, "180"}};
  for (const Case& c : cases) EXPECT_EQ(angle_text_of_slider(c.slider).toStdString(), c.text) << c.slider;
  EXPECT_EQ(angle_slider_value(QStringLiteral(" 30 ")), 30);
  EXPECT_EQ(angle_slider_value(QStringLiteral("abc")), 0);
  EXPECT_EQ(angle_slider_value(QString()), 0);
  EXPECT_EQ(angle_slider_value(QStringLiteral("nan")), 0);
  EXPECT_EQ(angle_slider_value(QStringLiteral("-inf")), 0);
  EXPECT_EQ(angle_slider_value(QStringLiteral("400")), 400) << "the slider clamps it; the text stays";
}

}  // namespace
}  // namespace ui
