// The Zarr channel chooser while `zarr_dialog_visible` is set, made afresh each time over the content area
// and bound to the window's dialogs group; the application closes it. After Cancel or Escape the keys go
// back to the window; after Open the keyboard stays until the application moves it.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.zarr_dialog_visible
    sourceComponent: ZarrChannelDialog {
        dialogs: host.dialogs
        available_width: host.width
        available_height: host.height
        onAnswered: open => { if (!open) host.focus_returned() }
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
