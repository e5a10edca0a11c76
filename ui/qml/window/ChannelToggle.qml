// One channel's visibility button under the canvas: its number in a rounded box, filled with the accent
// while the channel is shown; a click asks the application to flip the channel, whose answer redraws the
// button. The shared tooltip "Toggle <channel name> visibility" opens after the pointer rests on it and
// closes with the button.
import QtQuick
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
    Accessible.role: Accessible.Button
    Accessible.name: number.text
    Accessible.onPressAction: toggle.navigation.toggle_channel_visible(toggle.index)

    Text {
        id: number
        objectName: "channel_toggle_number"
        anchors.centerIn: parent
        text: String(toggle.index + 1)
        textFormat: Text.PlainText
        font.pixelSize: Theme.small_font_size
        color: toggle.shown ? Theme.on_accent : Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        anchors.fill: parent
        onClicked: toggle.navigation.toggle_channel_visible(toggle.index)
    }
    TooltipArea {
        objectName: "channel_toggle_tooltip"
        anchors.fill: parent
        text: "Toggle " + toggle.channel_name + " visibility"
    }
}
