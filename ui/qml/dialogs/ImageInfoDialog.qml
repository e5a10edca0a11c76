// The information text of the active image in a card over the dimmed window: the heading "Image Info",
// the text read-only (selectable, scrolled, wrapped at word boundaries) and "Copy", "Save text…" and, at
// the right edge, "Close". The card is min(W − 32, 640) × min(H − 40, 520), centred, whatever the text.
// Escape closes like "Close"; every other key goes to the focused control. The dialog hides nothing
// itself: its host decides.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    property string text: ""
    signal copy()
    signal save()
    signal close()
    signal cancel()
    onCancel: close()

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
            text: dialog.text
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
            onClicked: dialog.copy()
        }
        Button {
            objectName: "image_info_save"
            text: "Save text…"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            Accessible.name: text
            onClicked: dialog.save()
        }
        Item { Layout.fillWidth: true; Layout.minimumWidth: 0 }
        Button {
            objectName: "image_info_close"
            text: "Close"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            Accessible.name: text
            onClicked: dialog.close()
        }
    }
}
