// A tooltip for the item it fills: after the pointer has rested `Theme.tooltip_delay` over it, a popup
// shows `text` at the pointer's x and `Theme.tooltip_offset` below its y; it closes when the pointer
// leaves, and with its owner when the owner goes.
import QtQuick
import QtQuick.Controls
import Quellvista

Item {
    id: area
    property string text: ""
    readonly property bool shown: popup.opened

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hovered) {
                rest.restart()
            } else {
                rest.stop()
                popup.close()
            }
        }
        onPointChanged: if (!popup.opened) rest.restart()
    }
    Timer {
        id: rest
        interval: Theme.tooltip_delay
        onTriggered: {
            popup.close()
            popup.x = hover.point.position.x
            popup.y = hover.point.position.y + Theme.tooltip_offset
            popup.open()
        }
    }
    Popup {
        id: popup
        objectName: "tooltip_popup"
        // Only the tooltip area closes it: a click elsewhere leaves it to the pointer's next move.
        closePolicy: Popup.NoAutoClose
        leftPadding: Theme.tooltip_inset_x
        rightPadding: Theme.tooltip_inset_x
        topPadding: Theme.tooltip_inset_y
        bottomPadding: Theme.tooltip_inset_y
        background: Rectangle {
            color: Theme.popup_background
            border.color: Theme.border
            border.width: Theme.line_width
            radius: Theme.tooltip_radius
        }
        contentItem: Text {
            objectName: "tooltip_text"
            text: area.text
            textFormat: Text.PlainText
            color: Theme.foreground
            font.pixelSize: Theme.small_font_size
        }
    }
    Component.onDestruction: popup.close()
}
