// One channel's visibility toggle: its number, filled with the accent while the channel is shown, and a
// tooltip "Toggle <channel name> visibility".
import QtQuick
import QtQuick.Controls.Basic
import Quellvista

Rectangle {
    id: toggle
    required property int index
    required property bool shown
    required property string channel_name
    required property NavigationGroup navigation

    radius: Theme.toggle_radius
    border.width: Theme.line_width
    border.color: Theme.border
    color: shown ? Theme.accent_background : "transparent"
    Accessible.role: Accessible.CheckBox
    Accessible.name: tip.text
    Accessible.checked: shown

    Text {
        anchors.centerIn: parent
        text: String(toggle.index + 1)
        textFormat: Text.PlainText
        font.pixelSize: Theme.small_font_size
        color: toggle.shown ? Theme.on_accent : Theme.foreground
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: toggle.navigation.toggle_channel_visible(toggle.index)
    }
    ToolTip {
        id: tip
        text: "Toggle " + toggle.channel_name + " visibility"
        delay: Theme.tooltip_delay
        visible: area.containsMouse
        y: area.mouseY + Theme.tooltip_offset
        x: area.mouseX
    }
}
