// A part of a window that the window's first frame does not show (a panel that starts hidden): made right
// after that frame, or at once when `needed` turns true before it, and kept from then on, as if it had
// been made with the window. `needed` is the condition under which the part is seen.
// A part named by `source_url` (made with `source_properties`) is not even loaded before it is made; a part
// given as `sourceComponent` is compiled with the window.
import QtQuick
import Quellvista

Loader {
    id: loader
    property bool needed: false
    property url source_url
    property var source_properties: ({})
    readonly property bool wanted: needed || WindowStartup.first_frame_shown
    // Set once, never bound, so that the part is not unloaded again.
    active: false
    onWantedChanged: if (wanted) loader.make()
    Component.onCompleted: if (wanted) loader.make()

    function make() {
        if (loader.active) return
        loader.active = true
        if (loader.source_url.toString() !== "") loader.setSource(loader.source_url, loader.source_properties)
    }
}
