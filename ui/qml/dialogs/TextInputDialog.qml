// The window's prompt for one line of text: an optional title, the line editor and "OK" and "Cancel".
// OK and Return answer true, Cancel and Escape false.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    property string title: ""
    property alias value: field.text
    signal finished(bool accepted)
    signal cancel()
    onCancel: finished(false)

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
        visible: dialog.title !== ""
        text: dialog.title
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
        onAccepted: dialog.finished(true)
    }
    RowLayout {
        spacing: Theme.dialog_button_spacing
        Layout.preferredWidth: dialog.card_width - 2 * Theme.dialog_padding
        Button {
            objectName: "text_input_ok"
            text: "OK"
            highlighted: true
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.finished(true)
        }
        Button {
            objectName: "text_input_cancel"
            text: "Cancel"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.finished(false)
        }
        Item { Layout.fillWidth: true }
    }
    function focus_field() { field.forceActiveFocus() }
    Component.onCompleted: field.forceActiveFocus()
}
