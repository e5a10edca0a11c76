#pragma once
// Texts of the main window's body that are built from its values: the window title, the labels of the
// channel, Z and time rows, and the two texts of the status line.

#include <QString>

namespace ui {

/// The window title: "Quellvistar" for an empty `title`, else `title` + " — Quellvistar".
[[nodiscard]] QString window_caption(const QString& title);

/// A row label: `prefix`, a space, `index` + 1, "/" and `count`, integers in decimal ("c 2/3").
[[nodiscard]] QString position_label(const QString& prefix, int index, int count);

/// `zoom` × 100 rounded half away from zero, in decimal without a fraction ("136" for 1.355).
[[nodiscard]] QString zoom_percent(double zoom);

/// The inputs of the status line, as the window binds them.
struct StatusLineInputs {
  bool multi_view = false;           // the multi-image layout is shown
  bool image_shown = false;          // a document can be shown in the current view
  bool zoom_percent_hidden = false;  // the plane viewer panel replaces the canvas
  bool readout_shown = false;        // the pointer is over the shown image
  double zoom = 1.0;
  QString status_text;
  QString detail_text;
  QString readout_text;
};

/// The left text: the zoom prefix ("136% · ", not in the multi-image layout, under the plane viewer or
/// without an image), the status text, and " · " + the detail (not under the plane viewer, not when
/// empty).
[[nodiscard]] QString status_left_text(const StatusLineInputs& in);

/// The right text: the read-out while an image is shown and the pointer is over it, else "".
[[nodiscard]] QString status_right_text(const StatusLineInputs& in);

}  // namespace ui
