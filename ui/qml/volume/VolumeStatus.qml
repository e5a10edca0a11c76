// The 3-D view's failure notice at the bottom left of the canvas area ("3D rendering: …"), over the last
// frame shown; what the frame is ("MIP · 3D preview · Level 0 · …") stays in the status line.
import QtQuick
import Quellvista

Rectangle {
    id: status
    required property string detail_label
    readonly property string shown_text: detail_label

    visible: shown_text.length > 0
    width: Math.min(caption.implicitWidth + 2 * Theme.small_margin, parent ? parent.width - 2 * Theme.margin : 0)
    height: caption.implicitHeight + Theme.small_margin
    radius: Theme.pill_radius
    border.width: Theme.line_width
    border.color: Theme.divider
    color: Theme.card_background
    opacity: 0.92

    Text {
        id: caption
        objectName: "volume_failure_text"
        x: Theme.small_margin
        y: Theme.small_margin / 2
        width: status.width - 2 * Theme.small_margin
        text: status.shown_text
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: Theme.small_font_size
        color: Theme.caption_text
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
