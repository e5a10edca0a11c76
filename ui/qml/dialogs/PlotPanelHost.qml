// The plot panel while `plot_visible` is set. Its heading, picture and figures follow `plot_caption`,
// `plot_image` and `plot_title`, so a new plot replaces the shown one in place. Closing clears
// `plot_visible` here, without an application handler, and gives the keys back to the window.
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
        heading: host.dialogs.plot_caption
        image: host.dialogs.plot_image
        summary: host.dialogs.plot_title
        onClose: host.dialogs.plot_visible = false
    }
    onLoaded: item.key_scope.forceActiveFocus()
    onActiveChanged: if (!active) focus_returned()
}
