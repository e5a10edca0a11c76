// The selection dialog while `transform_dialog_visible` is set, made afresh each time over the content
// area and bound to the window's transform group; Escape cancels; after Apply, Cancel and Escape alike
// the keyboard goes back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property TransformGroup selection_dialog
    signal focus_returned()
    active: selection_dialog.transform_dialog_visible
    sourceComponent: TransformSelectionDialog {
        objectName: "transform_selection_dialog"
        group: host.selection_dialog
        available_width: host.width
        available_height: host.height
        escape_cancels: true
        onFinished: host.focus_returned()
        onEscape_pressed: {
            host.selection_dialog.transform_selection_result(false)
            host.focus_returned()
        }
    }
}
