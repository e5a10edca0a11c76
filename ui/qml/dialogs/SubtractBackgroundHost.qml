// The Subtract Background dialog while `subtract_background_visible` is set. Its four entries are linked
// both ways with the window's `subtract_background_*` properties (the window's values win when the dialog
// is made, so it shows what was last used). Closing hides it first; OK then asks the application to run;
// either way the keys go back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    // Follows the shown flag by its change signal (see ExportMovieHost).
    active: false
    Component.onCompleted: active = dialogs.subtract_background_visible
    sourceComponent: SubtractBackgroundDialog {
        objectName: "subtract_background_dialog"
        width: host.width
        height: host.height
        Binding on radius_text { value: host.dialogs.subtract_background_radius_text }
        Binding on light_background { value: host.dialogs.subtract_background_light }
        Binding on create_background { value: host.dialogs.subtract_background_create }
        Binding on no_smoothing { value: host.dialogs.subtract_background_no_smoothing }
        onRadius_textChanged: host.dialogs.subtract_background_radius_text = radius_text
        onLight_backgroundChanged: host.dialogs.subtract_background_light = light_background
        onCreate_backgroundChanged: host.dialogs.subtract_background_create = create_background
        onNo_smoothingChanged: host.dialogs.subtract_background_no_smoothing = no_smoothing
        onClosed: accepted => {
            host.dialogs.subtract_background_visible = false
            if (accepted) host.dialogs.apply_subtract_background()
            host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
    Connections {
        target: host.dialogs
        function onSubtract_background_visibleChanged() { host.active = host.dialogs.subtract_background_visible }
    }
}
