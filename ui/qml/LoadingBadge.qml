// The badge over the canvas while an image is loading: an indeterminate ring and the word "Loading…".
import QtQuick
import Quellvista

Rectangle {
    id: badge
    required property AppWindowHandle app
    implicitWidth: content.implicitWidth + 24
    implicitHeight: content.implicitHeight + 16
    radius: 8
    color: app.scheme.popup_background

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 8
        LoadingIndicator {
            width: 24
            height: 24
            indeterminate: true
            color: badge.app.scheme.accent_background
            Accessible.name: "Loading image"
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Loading\u2026"
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: badge.app.scheme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: "Loading\u2026"
        }
    }
}
