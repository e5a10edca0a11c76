// The header of the single-plane mode: the "XY", "XZ" and "YZ" tabs and the words "Live view".
import QtQuick
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property Item panel
    spacing: Theme.button_spacing + 2 * Theme.line_width

    Repeater {
        model: ["XY", "XZ", "YZ"]
        PlaneLabel {
            required property string modelData
            required property int index
            objectName: "plane_label_" + modelData
            Layout.preferredWidth: Theme.plane_label_width
            Layout.alignment: Qt.AlignTop
            text: modelData
            selected: row.panel.axis === index
            enabled: row.panel.volume.plane_view_ready
            onClicked: row.panel.navigation.plane_view_set_plane(index)
        }
    }
    Item { Layout.fillWidth: true }
    Text {
        text: "Live view"
        textFormat: Text.PlainText
        font.pixelSize: Theme.small_font_size
        verticalAlignment: Text.AlignVCenter
        Layout.fillHeight: true
        color: Theme.secondary_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
