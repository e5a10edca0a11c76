// The Image Calculator while `calculator_visible` is set. Both image lists follow the tab titles and the
// operation list the names the application wrote; the dialog binds to the window's dialogs group for the
// three choices and the float option. Closing hides the dialog first; OK then asks the application to combine; either
// way the keys go back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    required property DocumentsGroup documents
    signal focus_returned()
    active: dialogs.calculator_visible
    sourceComponent: ImageCalculatorDialog {
        objectName: "image_calculator_dialog"
        width: host.width
        height: host.height
        dialogs: host.dialogs
        documents: host.documents
        onClosed: accepted => {
            host.dialogs.calculator_visible = false
            if (accepted) host.dialogs.apply_image_calculator()
            host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
