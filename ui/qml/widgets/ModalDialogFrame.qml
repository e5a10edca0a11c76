// The frame of the window's OK/Cancel dialogs: the dialog frame with a bold title first, the dialog's own
// rows, and the "OK" (primary) and "Cancel" buttons packed from the left. Neither Return nor Escape does
// anything; only the two buttons end the dialog, through `closed`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: frame
    property string title: ""
    default property alias content: body.data
    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    signal closed(bool accepted)

    onKey_pressed: event => event.accepted = false
    rows: [
        Text {
            objectName: "dialog_title"
            text: frame.title
            textFormat: Text.PlainText
            font.weight: Font.Bold
            wrapMode: Text.NoWrap
            color: Theme.foreground
            Layout.preferredWidth: frame.content_width
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        },
        ColumnLayout {
            id: body
            spacing: frame.spacing
            Layout.preferredWidth: frame.content_width
        },
        RowLayout {
            spacing: Theme.dialog_button_spacing
            Layout.preferredWidth: frame.content_width
            Button {
                objectName: "dialog_ok"
                text: "OK"
                highlighted: true
                Layout.fillHeight: true
                Layout.minimumHeight: implicitHeight
                Accessible.name: text
                onClicked: frame.closed(true)
            }
            Button {
                objectName: "dialog_cancel"
                text: "Cancel"
                Layout.fillHeight: true
                Layout.minimumHeight: implicitHeight
                Accessible.name: text
                onClicked: frame.closed(false)
            }
            Item { Layout.fillWidth: true }
        }
    ]
}
