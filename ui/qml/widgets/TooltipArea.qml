// A tooltip for the item it fills: after the pointer has rested `Theme.tooltip_delay` over it, a popup
// shows `text` at the pointer's x and `Theme.tooltip_offset` below its y, moved left or up as far as it
// must to stay inside the window, and wrapped when it is wider than the window; it closes when the pointer
// leaves, and with its owner when the owner goes. The popup is made the first time it is to show: a window
// holds many of these areas, and most of their tooltips are never asked for.
import QtQuick
import QtQuick.Controls
import Quellvista

Item {
    id: area
    property string text: ""
    readonly property Popup popup: tip.item ? tip.item.popup : null
    readonly property bool shown: popup !== null && popup.opened
    // Whether the pointer is over the area: the owner's hover state, since the area lies above the owner's
    // own pointer handling and takes the hover from it.
    readonly property bool hovered: hover.hovered

    HoverHandler {
        id: hover
        onHoveredChanged: {
            if (hovered) {
                rest.restart()
            } else {
                rest.stop()
                if (area.popup) area.popup.close()
            }
        }
        onPointChanged: if (!area.shown) rest.restart()
    }
    Timer {
        id: rest
        interval: Theme.tooltip_delay
        onTriggered: {
            tip.active = true
            const popup = tip.item.popup
            popup.close()
            popup.x = hover.point.position.x
            popup.y = hover.point.position.y + Theme.tooltip_offset
            popup.open()
        }
    }
    // Set once, never bound: the popup stays once made.
    Loader {
        id: tip
        active: false
        sourceComponent: Item {
            readonly property alias popup: popup
            Popup {
                id: popup
                objectName: "tooltip_popup"
                // Only the tooltip area closes it: a click elsewhere leaves it to the pointer's next move.
                closePolicy: Popup.NoAutoClose
                // Kept inside the window, never cut off at its edges.
                margins: Theme.small_margin
                readonly property real room: area.Window.width > 0 ? area.Window.width - 2 * Theme.small_margin
                                                                    : implicitWidth
                width: Math.min(implicitWidth, room)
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
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
    Component.onDestruction: if (area.popup) area.popup.close()
}
