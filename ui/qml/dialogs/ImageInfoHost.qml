// The Image Info dialog while `image_info_visible` is set, bound to the window's dialogs group, so a new
// report shows at once. "Copy" and "Save text…" leave the dialog and the focus as they are; closing clears
// `image_info_visible` in the dialog, without an application handler, and gives the keys back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.image_info_visible
    sourceComponent: ImageInfoDialog {
        width: host.width
        height: host.height
        dialogs: host.dialogs
    }
    onLoaded: item.key_scope.forceActiveFocus()
    onActiveChanged: if (!active) focus_returned()
}
