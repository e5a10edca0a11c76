// The window's own button cluster at the right end of the tab row, while the platform draws no
// toolbar: one button per item of the workspace toolbar's table (tile overview, side by side, open file,
// open folder, find command and the inspector toggle), each showing its item's states and running its
// item's action.
import QtQuick
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: cluster
    required property list<ToolbarItem> items

    implicitWidth: layout.implicitWidth + 2 * Theme.margin
    implicitHeight: Theme.button_cluster_height
    color: Theme.window_background
    clip: true

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: Theme.margin
        anchors.rightMargin: Theme.margin
        anchors.topMargin: Theme.small_margin
        anchors.bottomMargin: Theme.small_margin
        spacing: Theme.button_spacing

        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }
        Repeater {
            model: cluster.items
            delegate: ToolButton {
                required property ToolbarItem modelData
                objectName: modelData.button_name
                text: modelData.tooltip
                icon_path: modelData.icon
                icon_stroke: modelData.stroke_width
                enabled: modelData.enabled
                checked: modelData.on
                onClicked: modelData.click()
                Layout.preferredWidth: Theme.tool_button_width
                Layout.preferredHeight: Theme.button_size
            }
        }
    }
}
