// The text-input dialog while `text_input_visible` is set, made afresh each time and bound to the window's
// dialogs group; after an answer focus returns to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.text_input_visible
    sourceComponent: TextInputDialog {
        width: host.width
        height: host.height
        dialogs: host.dialogs
        onAnswered: host.settle_focus()
    }
    // After an answer: back to the window, unless the dialog is still shown; then it keeps the keyboard.
    function settle_focus() {
        if (host.dialogs.text_input_visible && host.item) host.item.focus_field()
        else host.focus_returned()
    }
    onLoaded: item.focus_field()
    Connections {
        target: host.dialogs
        function onText_input_visibleChanged() {
            if (host.dialogs.text_input_visible && host.item) host.item.focus_field()
        }
    }
}
