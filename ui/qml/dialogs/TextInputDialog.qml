// The window's prompt for one line of text: an optional title, the line editor and "OK" and "Cancel",
// bound to the window's dialogs group (its value wins when the dialog is made; edits go back at once).
// OK and Return answer true, Cancel and Escape false, through `text_input_result`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property DialogsGroup dialogs
    /// The answer went to the window.
    signal finished(bool accepted)
    function answer(accepted) {
        dialog.dialogs.text_input_result(accepted)
        dialog.finished(accepted)
    }

    card_width: Theme.text_input_card_width
    spacing: Theme.text_input_spacing
    onKey_pressed: event => {
        if (event.text === "\u001b") {
            dialog.answer(false)
            event.accepted = true
        }
    }

    Text {
        objectName: "text_input_title"
        visible: dialog.dialogs.text_input_title !== ""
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
        text: dialog.dialogs.text_input_value
        onTextChanged: if (dialog.dialogs.text_input_value !== text) dialog.dialogs.text_input_value = text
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
    function focus_field() { field.forceActiveFocus() }
    Component.onCompleted: field.forceActiveFocus()
}
