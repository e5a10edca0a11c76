// A part of a window that the window's first frame does not show (a panel that starts hidden): made right
// after that frame, or at once when `needed` turns true before it, and kept from then on, as if it had
// been made with the window. `needed` is the condition under which the part is seen.
import QtQuick
import Quellvista

Loader {
    id: loader
    property bool needed: false
    readonly property bool wanted: needed || WindowStartup.first_frame_shown
    // Set once, never bound, so that the part is not unloaded again.
    active: false
    onWantedChanged: if (wanted) loader.active = true
    Component.onCompleted: if (wanted) loader.active = true
}
