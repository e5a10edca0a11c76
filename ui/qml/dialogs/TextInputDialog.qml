// The window's prompt for one line of text: the title `text_input_title` while it is not empty, the line
// editor and "OK" and "Cancel". The editor shows `text_input_value` and writes every edit back to it; OK and
// Return answer true through `text_input_result`, Cancel and Escape false. It binds to the window's dialogs
// group.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property DialogsGroup dialogs
    /// The answer went to the window.
    signal answered(bool accepted)
    signal cancel()
    onCancel: answer(false)
    function answer(accepted) {
        dialog.dialogs.text_input_result(accepted)
        dialog.answered(accepted)
    }

    card_width: Theme.text_input_card_width
    spacing: Theme.text_input_spacing
    onKey_pressed: event => {
        if (event.text === "\u001b") {
            dialog.cancel()
            event.accepted = true
        }
    }

    Text {
        objectName: "text_input_title"
        visible: text !== ""
        text: dialog.dialogs.text_input_title
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        clip: true
        font.weight: Font.DemiBold
        color: Theme.foreground
        Layout.preferredWidth: dialog.card_width - 2 * Theme.dialog_padding
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        id: field
        objectName: "text_input_field"
        Layout.preferredWidth: Math.max(implicitWidth, dialog.card_width - 2 * Theme.dialog_padding)
        // Edits write the window's value and so leave this binding in place for its later changes.
        text: dialog.dialogs.text_input_value
        onTextEdited: dialog.dialogs.text_input_value = text
        onAccepted: dialog.answer(true)
    }
    RowLayout {
        spacing: Theme.dialog_button_spacing
        Layout.preferredWidth: dialog.card_width - 2 * Theme.dialog_padding
        Button {
            objectName: "text_input_ok"
            text: "OK"
            highlighted: true
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.answer(true)
        }
        Button {
            objectName: "text_input_cancel"
            text: "Cancel"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.answer(false)
        }
        Item { Layout.fillWidth: true }
    }
    // The field takes the keys with its value selected, so that the first key typed replaces the value
    // (typing 8 over a sigma of 2 asks for 8, not 28) and the arrows or a click keep it for editing.
    function focus_field() {
        field.forceActiveFocus()
        field.selectAll()
    }
    Component.onCompleted: focus_field()
}
