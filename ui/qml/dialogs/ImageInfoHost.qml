// The Image Info dialog while `image_info_visible` is set; its text follows `image_info_text`, so a new
// report shows at once. "Copy" and "Save text…" go to `copy_image_info` and `save_image_info` and leave the
// dialog and the focus as they are; closing clears `image_info_visible` here, without an application
// handler, and gives the keys back to the window.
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
        text: host.dialogs.image_info_text
        onCopy: host.dialogs.copy_image_info()
        onSave: host.dialogs.save_image_info()
        onClose: host.dialogs.image_info_visible = false
    }
    onLoaded: item.key_scope.forceActiveFocus()
    onActiveChanged: if (!active) focus_returned()
}
