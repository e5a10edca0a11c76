/*
 * Chooses the texts for the active tool and converts between an angle's text and its slider value.
 * The tool code arrives as a double and is looked up in one of three tables; a code that a table
 * lacks gets that function's fallback, so a missing row is often deliberate and not every table
 * lists the same tools. The source strings hold UTF-8 characters such as the middle dot and must
 * be decoded as UTF-8.
 */
#include "ui/tool_texts.hpp"

#include <charconv>
#include <cmath>

namespace ui {
namespace {

// A NaN matches no code, since the comparison fails, and so ends at the fallbacks.
bool is_tool(double tool, int code) { return std::abs(tool - double(code)) < 1e-6; }

const char* const rectangle_hint = "Drag a rectangle · Shift makes a square · Click to clear.";
const char* const oval_hint = "Drag an oval · Shift makes a circle · Click to clear.";
const char* const combining_hint = "Draw to combine regions · Esc cancels.";

struct ToolText {
  int code;
  const char* text;
};

// Tested in the order given; the first match wins.
constexpr ToolText tool_names[] = {{0, "Pan"}, {2, "Zoom"}, {3, "Line"}, {7, "Points"}, {8, "Wand"}};
// Code 4 must stay out of this table: tool_hint handles it after the lookup, where the selection
// mode can still change the answer.
constexpr ToolText own_hints[] = {
    {0, "Drag to pan · Space for temporary pan."},
    {2, "Click to zoom in · Alt-click to zoom out."},
    {3, "Drag a line · Drag endpoints to adjust."},
    {7, "Click for a point · Shift-click adds another."},
    {8, "Click a pixel to select connected, similar intensities."},
    {5, "Click vertices · Enter or double-click to close."},
    {6, "Drag to trace · Release to finish."},
};
constexpr ToolText explanations[] = {
    {5,
     "Click to add vertices. Enter, double-click or click the first vertex to close the polygon. Drag "
     "vertices to adjust an existing polygon."},
    {6,
     "Drag to trace a region and release to close it. Choose Replace / move before repositioning a combined "
     "selection."},
    {7, "Click to place a point. Shift-click adds another point to the same selection."},
    {2,
     "Click to zoom in. Alt-click or right-click to zoom out. Use the Fit image icon in the tool rail to fit "
     "the canvas."},
    {0, "Drag the canvas to pan. Hold Space with any tool for temporary pan."},
    {3,
     "Drag to draw a measurement line. Drag its endpoints to adjust the line. Line width controls the "
     "measurement and profile sampling width in pixels."},
    {8,
     "Wand grows from the clicked pixel through neighbors in an intensity range. It does not detect object "
     "edges. Selection modes combine the region with the existing selection."},
};
// Shown for every code without a row above, among them 4.
const char* const selection_explanation =
    "Click without dragging to clear the selection. Drag inside it to move its boundary, or drag handles to "
    "reshape it. Hold Shift to preserve proportions. Choose Replace / move before repositioning a combined "
    "selection.";

// Taking the array by reference lets N be deduced, so tables of different lengths share one
// lookup. Null means no match, and each caller supplies its own default.
template <std::size_t N>
const char* first_match(const ToolText (&table)[N], double tool) {
  for (const ToolText& row : table)
    if (is_tool(tool, row.code)) return row.text;
  return nullptr;
}

}  // namespace

QString tool_name(double tool) {
  const char* name = first_match(tool_names, tool);
  return QString::fromUtf8(name ? name : "Selection");
}

QString tool_hint(double tool, int selection_mode) {
  // The table comes first, so its tools keep their hint in any selection mode: code 5 with mode 1
  // still shows the polygon hint, while code 4 gives the oval hint in mode 0 and the combining
  // hint in mode 1.
  if (const char* hint = first_match(own_hints, tool)) return QString::fromUtf8(hint);
  if (selection_mode > 0) return QString::fromUtf8(combining_hint);
  return QString::fromUtf8(is_tool(tool, 4) ? oval_hint : rectangle_hint);
}

QString tool_explanation(double tool) {
  const char* text = first_match(explanations, tool);
  return QString::fromUtf8(text ? text : selection_explanation);
}

double angle_slider_value(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  // Qt reads "nan" and "inf" as numbers; the slider cannot hold either.
  return ok && std::isfinite(value) ? value : 0.0;
}

QString angle_text_of_slider(double value) {
  // Passing through float first decides near-halves by the single-precision value: 12.35 becomes
  // slightly more than 12.35 and rounds to 12.4. A small negative such as −0.04 keeps its sign and
  // is written "-0".
  const double rounded = std::round(double(float(value)) * 10.0) / 10.0;
  // to_chars writes the shortest digits that read back as the same value of its argument's type,
  // so the float overload is chosen by this conversion.
  const float single = float(rounded);
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, single);
  if (error != std::errc()) return QStringLiteral("0");
  // to_chars adds no terminating zero, so the length has to be passed.
  return QString::fromLatin1(buffer, end - buffer);
}

}  // namespace ui
