// Steps the single section through the volume along the axis perpendicular to it: play/stop, the axis
// name, the plane number, its count and a slider.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property Item panel
    readonly property bool ready: panel.volume.plane_view_ready
    spacing: Theme.margin

    Button {
        objectName: "plane_play_button"
        Layout.preferredWidth: Theme.button_size
        Layout.preferredHeight: Math.max(Theme.plane_row_height, implicitHeight)
        text: row.panel.navigation.playing ? "■" : "▶"
        enabled: row.ready && (row.panel.volume.plane_view_depth > 1 || row.panel.plane_view.plane_view_frames > 1)
        Accessible.name: row.panel.navigation.playing ? "Stop volume playback" : "Play volume"
        onClicked: row.panel.navigation.toggle_animation()
    }
    Text {
        objectName: "plane_axis_label"
        text: row.panel.slice_axis_label + " plane"
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        Layout.fillHeight: true
        color: Theme.caption_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    SpinBox {
        objectName: "plane_number_field"
        Layout.preferredWidth: Theme.plane_number_width
        from: 1
        to: Math.max(1, row.panel.slice_axis_count)
        value: row.panel.slice_axis_position
        enabled: row.ready
        editable: true
        Accessible.name: row.panel.slice_axis_label + " plane number"
        onValueModified: row.panel.navigation.plane_view_set_position(value)
    }
    Text {
        objectName: "plane_count_text"
        text: "of " + row.panel.slice_axis_count
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        Layout.fillHeight: true
        color: Theme.secondary_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Slider {
        objectName: "plane_slider"
        Layout.fillWidth: true
        from: 1
        to: row.panel.slice_axis_count
        value: row.panel.slice_axis_position
        enabled: row.ready && row.panel.slice_axis_count > 1
        Accessible.name: row.panel.slice_axis_label + " plane slider"
        onMoved: row.panel.navigation.plane_view_set_position(PlaneLayout.slider_number(value))
    }
}
