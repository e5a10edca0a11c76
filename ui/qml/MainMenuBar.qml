// The in-window menu bar, shown where the platform has no menu bar of its own: one title per top-level
// entry of the window's menu tree.
import QtQuick
import Quellvista

Rectangle {
    id: bar
    required property AppWindowHandle app
    readonly property var entries: app.menu_bar_entries()

    implicitHeight: 28
    color: app.scheme.popup_background

    Row {
        anchors.fill: parent
        anchors.leftMargin: 8
        spacing: 14
        Repeater {
            model: bar.entries
            Text {
                required property var modelData
                anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                text: modelData.title
                textFormat: Text.PlainText
                color: bar.app.scheme.foreground
                font.pixelSize: 13
                Accessible.role: Accessible.MenuItem
                Accessible.name: modelData.title
                TapHandler { onTapped: bar.app.menu_entry_activated(modelData) }
            }
        }
    }
}
