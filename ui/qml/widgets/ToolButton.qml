// An icon button with a delayed tooltip: a 24-unit outline drawing shown at 18 × 18, coloured by the
// button's state (checked, hovered, disabled), and a focus ring while it has the keyboard focus from a
// key press.
import QtQuick
import Quellvista

FocusScope {
    id: button
    property bool checked: false
    property string text
    // The drawing, in a 24 × 24 view box, stroked in the state's colour with round caps (and round joins
    // unless `icon_round_joins` is false), no fill: SVG elements in `icon_svg`, or one path's data in
    // `icon_path`.
    property string icon_svg
    property string icon_path
    property real icon_stroke: 2
    property bool icon_round_joins: true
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
               : tooltip.hovered ? Theme.toolbar_hover_fill : "transparent"
        border.width: button.activeFocus && button.keyboard_focus ? Theme.line_width : 0
        border.color: Theme.secondary_text
    }
    SvgIcon {
        objectName: "tool_button_icon"
        x: (button.width - Theme.tool_icon_size) / 2
        y: (button.height - Theme.tool_icon_size) / 2
        width: Theme.tool_icon_size
        height: Theme.tool_icon_size
        body: button.icon_svg !== "" ? button.icon_svg : "<path d=\"" + button.icon_path + "\"/>"
        color: button.icon_color
        stroke_width: button.icon_stroke
        round_joins: button.icon_round_joins
        Accessible.role: Accessible.Graphic
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        onClicked: {
            button.forceActiveFocus()
            button.keyboard_focus = false
            button.clicked()
        }
    }
    TooltipArea {
        id: tooltip
        objectName: "tool_button_tooltip"
        anchors.fill: parent
        text: button.text
    }
}
