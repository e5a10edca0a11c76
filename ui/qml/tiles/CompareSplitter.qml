// A divider of the side-by-side comparison: an 8-pixel strip that the user drags or moves with the arrow
// keys. It never moves itself; it reports each movement's horizontal displacement through `moved`, and its
// user's bindings put it where the application's answer says.
import QtQuick
import Quellvista

Item {
    id: strip
    property string label: ""
    signal moved(real dx)
    // The pointer's x in the parent's coordinates at the last report.
    property real anchor: 0
    readonly property bool active: hover.hovered || pointer.pressed || keys.activeFocus

    enabled: false
    width: Theme.splitter_width
    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (strip.enabled) keys.forceActiveFocus()

    TooltipArea {
        objectName: "splitter_tooltip"
        anchors.fill: parent
        text: strip.label
    }
    Rectangle {
        objectName: "splitter_bar"
        x: (Theme.splitter_width - Theme.splitter_bar_width) / 2
        width: Theme.splitter_bar_width
        height: strip.height
        color: strip.active ? Theme.secondary_text : Theme.divider
    }
    FocusScope {
        id: keys
        objectName: "splitter_focus"
        anchors.fill: parent
        enabled: strip.enabled
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            const big = (event.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) !== 0
            const step = big ? Theme.splitter_big_step : Theme.splitter_step
            if (event.key === Qt.Key_Left) {
                strip.moved(-step)
                event.accepted = true
            } else if (event.key === Qt.Key_Right) {
                strip.moved(step)
                event.accepted = true
            } else {
                event.accepted = false
            }
        }
    }
    HoverHandler {
        id: hover
        cursorShape: Qt.SizeHorCursor
    }
    MouseArea {
        id: pointer
        objectName: "splitter_pointer"
        anchors.fill: parent
        enabled: strip.enabled
        acceptedButtons: Qt.AllButtons
        cursorShape: Qt.SizeHorCursor
        onPressed: (mouse) => {
            keys.forceActiveFocus()
            strip.anchor = strip.x + mouse.x
        }
        onPositionChanged: (mouse) => {
            if (!pressed) return
            const p = strip.x + mouse.x
            strip.moved(p - strip.anchor)
            strip.anchor = p
        }
    }
}
