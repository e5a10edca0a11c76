#pragma once
// The program's icon: one 256 × 256 RGBA picture built into the program, shown by every window it opens.

#include <QIcon>
#include <QImage>

namespace ui {

/// The icon's picture as stored (256 × 256, RGBA); a null image only when the program was built without it.
[[nodiscard]] QImage app_icon_image();

/// The icon for a window.
[[nodiscard]] QIcon app_icon();

}  // namespace ui
