// The text-input dialog while `text_input_visible` is set, made afresh each time: the title follows
// `text_input_title`, the field starts with `text_input_value` and writes every edit back to it, and the
// answer goes to `text_input_result`, after which focus returns to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.text_input_visible
    sourceComponent: TextInputDialog {
        id: dialog
        width: host.width
        height: host.height
        title: host.dialogs.text_input_title
        // The window's value wins when the dialog is made; edits flow back at once.
        Component.onCompleted: value = host.dialogs.text_input_value
        onValueChanged: if (host.dialogs.text_input_value !== value) host.dialogs.text_input_value = value
        onFinished: accepted => {
            host.dialogs.text_input_result(accepted)
            host.settle_focus()
        }
    }
    // After an answer: back to the window, unless the dialog is still shown; then it keeps the keyboard.
    function settle_focus() {
        if (host.dialogs.text_input_visible && host.item) host.item.focus_field()
        else host.focus_returned()
    }
    onLoaded: item.focus_field()
    Connections {
        target: host.dialogs
        function onText_input_valueChanged() {
            if (host.item && host.item.value !== host.dialogs.text_input_value)
                host.item.value = host.dialogs.text_input_value
        }
        function onText_input_visibleChanged() {
            if (host.dialogs.text_input_visible && host.item) host.item.focus_field()
        }
    }
}
