// The Subtract Background dialog while `subtract_background_visible` is set, bound to the window's
// `subtract_background_*` properties (so it shows what was last used). Closing hides it first; OK then asks the application to run;
// either way the keys go back to the window.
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
        onClosed: accepted => {
            host.dialogs.subtract_background_visible = false
            if (accepted) host.dialogs.apply_subtract_background()
            host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
