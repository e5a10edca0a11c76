// The loading pill, centred in the overlay area of `area_width` × `area_height`: an indeterminate
// indicator and "Loading…", which goes (with the spacing) in an area narrower than 59 px. The geometry
// is the window's (WindowLayout.loading_pill).
import QtQuick
import Quellvista

Rectangle {
    id: pill
    required property real area_width
    required property real area_height
    readonly property var geometry: WindowLayout.loading_pill(area_width, area_height, label.implicitWidth)

    x: geometry.x
    y: geometry.y
    width: geometry.width
    height: geometry.height
    radius: Theme.pill_radius
    border.width: Theme.line_width
    border.color: Theme.divider
    color: Theme.card_background
    clip: true

    LoadingIndicator {
        objectName: "loading_indicator"
        x: pill.geometry.left_padding
        y: pill.geometry.top_padding
        width: Theme.indicator_size
        height: Theme.indicator_size
        indeterminate: true
        Accessible.name: "Loading image"
    }
    Item {
        objectName: "loading_text_cell"
        x: pill.geometry.left_padding + Theme.indicator_size + pill.geometry.spacing
        y: pill.geometry.top_padding
        width: Math.max(0, pill.width - x - pill.geometry.right_padding)
        height: Math.max(0, pill.height - 2 * pill.geometry.top_padding)
        visible: pill.geometry.text_shown
        clip: true
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            text: "Loading\u2026"
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: Theme.body_font_size
            color: Theme.caption_text
            Accessible.role: Accessible.StaticText
            Accessible.name: "Loading\u2026"
        }
    }
}
