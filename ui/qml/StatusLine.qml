// The status bar: 26 px, the status message and the pointer read-out.
import QtQuick
import Quellvista

Rectangle {
    id: line
    required property AppWindowHandle app
    color: app.window_background
    clip: true

    Rectangle {
        width: parent.width
        height: 1
        color: (line.app.scheme.dark_background ? "#454545" : "#CECED4")
    }
    Text {
        objectName: "status_text"
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: line.app.status_message
        textFormat: Text.PlainText
        elide: Text.ElideRight
        width: parent.width / 2
        font.pixelSize: 12
        color: (line.app.scheme.dark_background ? "#B5B5B5" : "#606069")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "readout_text"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: line.app.pointer_readout
        textFormat: Text.PlainText
        font.pixelSize: 12
        color: (line.app.scheme.dark_background ? "#B5B5B5" : "#606069")
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
