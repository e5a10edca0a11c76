// The in-window menu bar, shown where the platform has no menu bar of its own: one title per top-level
// entry of the window's menu tree; a tap activates the entry.
import QtQuick
import Quellvista

Rectangle {
    id: bar
    required property CommandsGroup commands
    required property var entries

    implicitHeight: Theme.menu_bar_height
    color: Theme.popup_background

    Row {
        anchors.fill: parent
        anchors.leftMargin: Theme.margin
        spacing: Theme.menu_bar_spacing
        Repeater {
            model: bar.entries
            Text {
                required property var modelData
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                text: modelData.title
                textFormat: Text.PlainText
                color: Theme.foreground
                font.pixelSize: Theme.body_font_size
                Accessible.role: Accessible.MenuItem
                Accessible.name: modelData.title
                TapHandler { onTapped: bar.commands.menu_entry_activated(modelData) }
            }
        }
    }
}
