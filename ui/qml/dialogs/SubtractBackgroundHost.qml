// The Subtract Background dialog while `subtract_background_visible` is set, bound to the window's
// `subtract_background_*` properties (so it shows what was last used). Closing hides it first and gives the keys
// back to the window; OK then asks the application to run.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.subtract_background_visible
    sourceComponent: SubtractBackgroundDialog {
        objectName: "subtract_background_dialog"
        dialogs: host.dialogs
        width: host.width
        height: host.height
        // The keys go back to the window before OK runs, so that the scope dialog it opens keeps them.
        onClosed: accepted => {
            host.dialogs.subtract_background_visible = false
            host.focus_returned()
            if (accepted) host.dialogs.apply_subtract_background()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
