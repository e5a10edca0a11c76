// A modal message: its text and OK. OK, Return, Escape and the close button dismiss it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quellvista

Window {
    id: window
    property string message: ""

    minimumWidth: 360
    width: 440
    height: column.implicitHeight + 48
    color: Theme.card_background

    FocusScope {
        anchors.fill: parent
        focus: true
        Keys.onPressed: event => {
            event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                             || event.text === "\u001b"
            if (event.accepted) window.hide()
        }
        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: window.width - 48
            spacing: 16
            Text {
                objectName: "message_text"
                text: window.message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.caption_text
                Layout.preferredWidth: column.width
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Button {
                objectName: "message_ok"
                text: "OK"
                highlighted: true
                Layout.alignment: Qt.AlignRight
                onClicked: window.hide()
            }
        }
    }
}
