// A part of a window that the window's first frame does not show (a panel that starts hidden, the entries
// of a menu): made right after that frame, or at once when `needed` turns true before it. `needed` is the
// condition under which the part is seen.
import QtQuick
import Quellvista

Loader {
    property bool needed: false
    active: needed || WindowStartup.first_frame_shown
}
