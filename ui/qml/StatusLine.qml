// The status bar: the status message at the left and the pointer read-out at the right, over a top
// divider.
import QtQuick
import Quellvista

Rectangle {
    id: line
    required property StatusGroup status
    color: Theme.window_background
    clip: true

    Rectangle {
        width: parent.width
        height: Theme.line_width
        color: Theme.divider
    }
    Text {
        objectName: "status_text"
        anchors.left: parent.left
        anchors.leftMargin: Theme.text_margin
        anchors.verticalCenter: parent.verticalCenter
        text: line.status.status_message
        textFormat: Text.PlainText
        elide: Text.ElideRight
        width: parent.width / 2
        font.pixelSize: Theme.status_font_size
        color: Theme.secondary_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "readout_text"
        anchors.right: parent.right
        anchors.rightMargin: Theme.text_margin
        anchors.verticalCenter: parent.verticalCenter
        text: line.status.pointer_readout
        textFormat: Text.PlainText
        font.pixelSize: Theme.status_font_size
        color: Theme.secondary_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
