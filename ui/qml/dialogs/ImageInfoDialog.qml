// The information text of the active image in a card over the dimmed window: the heading "Image Info",
// the text read-only (selectable, scrolled, wrapped at word boundaries) and "Copy", "Save text…" and, at
// the right edge, "Close". The card is min(W − 32, 640) × min(H − 40, 520), centred, whatever the text.
// "Copy" and "Save text…" go to `copy_image_info` and `save_image_info`; "Close" and Escape clear
// `image_info_visible`; every other key goes to the focused control. It binds to the window's dialogs
// group.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property DialogsGroup dialogs
    signal cancel()
    onCancel: dialog.dialogs.image_info_visible = false

    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    card_width: Math.min(width - 32, 640)
    card_height: Math.min(height - 40, 520)
    spacing: 10
    onKey_pressed: event => {
        if (event.text === "\u001b") {
            dialog.cancel()
            event.accepted = true
        }
    }
    Component.onCompleted: {
        card.objectName = "image_info_card"
        card.Accessible.name = "Image information"
    }

    Text {
        objectName: "image_info_heading"
        text: "Image Info"
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        font.weight: Font.Bold
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ScrollView {
        objectName: "image_info_scroll"
        Layout.preferredWidth: dialog.content_width
        Layout.fillHeight: true
        TextArea {
            objectName: "image_info_text"
            text: dialog.dialogs.image_info_text
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WordWrap
            font.pixelSize: 12
            color: Theme.foreground
            Accessible.role: Accessible.EditableText
            Accessible.name: "Image information text"
            Accessible.description: text
            Accessible.readOnly: true
        }
    }
    RowLayout {
        spacing: 0
        Layout.preferredWidth: dialog.content_width
        Button {
            objectName: "image_info_copy"
            text: "Copy"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            Accessible.name: text
            onClicked: dialog.dialogs.copy_image_info()
        }
        Button {
            objectName: "image_info_save"
            text: "Save text…"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            Accessible.name: text
            onClicked: dialog.dialogs.save_image_info()
        }
        Item { Layout.fillWidth: true; Layout.minimumWidth: 0 }
        Button {
            objectName: "image_info_close"
            text: "Close"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            Accessible.name: text
            onClicked: dialog.cancel()
        }
    }
}
