// The crosshair's position under the orthogonal views: play/stop, the X, Y and Z numbers and a Z slider.
// The numbers are bound both ways to the crosshair, so the views and this row always agree; an edit here
// writes the crosshair first and then asks the host for new views. A change made by the host or by the
// views moves the controls and raises nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property Item panel
    readonly property PlaneViewGroup pv: panel.plane_view
    readonly property bool ready: panel.volume.plane_view_ready
    readonly property int depth: panel.volume.plane_view_depth
    spacing: Theme.margin
    Layout.minimumHeight: Theme.plane_row_height
    Layout.maximumHeight: Theme.plane_row_height

    // Writes one coordinate of the crosshair, then asks for the views at it.
    function edit(axis, value) {
        if (axis === 0) pv.cross_x = value
        else if (axis === 1) pv.cross_y = value
        else pv.cross_z = value
        panel.navigation.plane_view_changed()
    }

    Button {
        objectName: "position_play_button"
        Layout.preferredWidth: Theme.button_size
        Layout.minimumWidth: Theme.button_size
        Layout.maximumWidth: Theme.button_size
        Layout.preferredHeight: Math.max(Theme.plane_row_height, implicitHeight)
        text: row.panel.navigation.playing ? "■" : "▶"
        enabled: row.ready && (row.depth > 1 || row.pv.plane_view_frames > 1)
        Accessible.name: row.panel.navigation.playing ? "Stop volume playback" : "Play volume"
        onClicked: row.panel.navigation.toggle_animation()
    }
    Repeater {
        model: 3
        RowLayout {
            id: coordinate
            required property int index
            readonly property string axis_name: ["X", "Y", "Z"][index]
            spacing: Theme.margin
            Layout.fillWidth: false
            Text {
                objectName: "position_label_" + coordinate.axis_name
                text: coordinate.axis_name
                textFormat: Text.PlainText
                verticalAlignment: Text.AlignVCenter
                Layout.preferredHeight: Theme.plane_row_height
                color: Theme.caption_text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SpinBox {
                objectName: "position_field_" + coordinate.axis_name
                Layout.preferredWidth: Theme.plane_number_width
                Layout.minimumWidth: Theme.plane_number_width
                Layout.maximumWidth: Theme.plane_number_width
                Layout.preferredHeight: Math.max(Theme.plane_row_height, implicitHeight)
                from: 1
                to: [row.pv.plane_view_width, row.pv.plane_view_height, row.depth][coordinate.index]
                stepSize: 1
                value: [row.pv.cross_x, row.pv.cross_y, row.pv.cross_z][coordinate.index]
                enabled: row.ready
                editable: true
                onValueModified: row.edit(coordinate.index, value)
            }
        }
    }
    Slider {
        objectName: "position_z_slider"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: Theme.plane_row_height
        from: 1
        to: row.depth
        value: row.pv.cross_z
        enabled: row.ready && row.depth > 1
        onMoved: row.edit(2, PlaneLayout.slider_number(value))
    }
}
