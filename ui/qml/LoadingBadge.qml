// The badge over the canvas while an image is loading: an indeterminate ring and the word "Loading…".
import QtQuick
import Quellvista

Rectangle {
    id: badge
    implicitWidth: content.implicitWidth + 2 * Theme.badge_padding_x
    implicitHeight: content.implicitHeight + 2 * Theme.badge_padding_y
    radius: Theme.badge_radius
    color: Theme.popup_background

    Row {
        id: content
        anchors.centerIn: parent
        spacing: Theme.margin
        LoadingIndicator {
            width: Theme.indicator_size
            height: Theme.indicator_size
            indeterminate: true
            color: Theme.accent_background
            Accessible.name: "Loading image"
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Loading\u2026"
            textFormat: Text.PlainText
            font.pixelSize: Theme.body_font_size
            color: Theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: "Loading\u2026"
        }
    }
}
