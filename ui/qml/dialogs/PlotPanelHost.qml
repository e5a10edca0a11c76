// The plot panel while `plot_visible` is set, bound to the window's dialogs group, so a new plot replaces
// the shown one in place. Closing clears `plot_visible` in the panel, without an application handler, and
// gives the keys back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.plot_visible
    sourceComponent: PlotPanel {
        width: host.width
        height: host.height
        dialogs: host.dialogs
    }
    onLoaded: item.key_scope.forceActiveFocus()
    onActiveChanged: if (!active) focus_returned()
}
