// An icon button with a delayed tooltip: a 24-unit outline drawing shown at 18 × 18, coloured by the
// button's state (checked, hovered, disabled), and a focus ring while it has the keyboard focus from a
// key press.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import Quellvista

FocusScope {
    id: button
    property bool checked: false
    property string text
    // The drawing: an SVG path in a 24 × 24 view box, stroked with round caps and joins, no fill.
    property string icon_path
    property real icon_stroke: 2
    // Cleared by a click (a clicked button shows no ring), set again by a key press or a focus loss.
    property bool keyboard_focus: true
    signal clicked()

    readonly property color icon_color: !enabled ? Theme.tool_icon_disabled
                                        : checked ? Theme.toolbar_on_tint : Theme.toolbar_off_tint
    implicitWidth: Theme.tool_button_width
    implicitHeight: Theme.button_size
    activeFocusOnTab: true
    onActiveFocusChanged: if (!activeFocus) keyboard_focus = true
    Keys.onPressed: (event) => {
        keyboard_focus = true
        if (event.text === "\r" || event.text === "\n" || event.text === " ") {
            button.clicked()
            event.accepted = true
        }
    }
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) button.clicked()

    Rectangle {
        objectName: "tool_button_frame"
        anchors.fill: parent
        radius: Theme.tool_button_radius
        color: !button.enabled ? "transparent"
               : button.checked ? Theme.toolbar_on_fill
               : area.containsMouse ? Theme.toolbar_hover_fill : "transparent"
        border.width: button.activeFocus && button.keyboard_focus ? Theme.line_width : 0
        border.color: Theme.secondary_text
    }
    Shape {
        x: (button.width - Theme.tool_icon_size) / 2
        y: (button.height - Theme.tool_icon_size) / 2
        width: Theme.tool_icon_size
        height: Theme.tool_icon_size
        Accessible.role: Accessible.Graphic
        ShapePath {
            strokeColor: button.icon_color
            strokeWidth: button.icon_stroke
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            scale: Qt.size(Theme.tool_icon_size / 24, Theme.tool_icon_size / 24)
            PathSvg { path: button.icon_path }
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        onClicked: {
            button.forceActiveFocus()
            button.keyboard_focus = false
            button.clicked()
        }
    }
    ToolTip {
        text: button.text
        delay: Theme.tooltip_delay
        visible: area.containsMouse && button.text !== ""
        y: area.mouseY + Theme.tooltip_offset
        x: area.mouseX
    }
}
