// The time row: the play button, the time label and the time slider, which the window sets to the
// shown time point whenever it changes.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quellvista

DimensionRow {
    id: row
    required property NavigationGroup navigation
    required property VolumeGroup volume
    required property ViewGroup view

    PlayButton {
        objectName: "time_play_button"
        navigation: row.navigation
        volume: row.volume
        view: row.view
        row_control_height: row.control_height
    }
    RowLabel {
        objectName: "time_label"
        text: row.navigation.time_label
    }
    Slider {
        id: slider
        objectName: "time_slider"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(row.control_height, Theme.row_slider_min_height)
        from: 0
        to: Math.max(row.navigation.time_frame_count - 1, 0)
        stepSize: 1
        snapMode: Slider.SnapAlways
        onMoved: row.navigation.set_time_position(value)
        onToChanged: value = row.navigation.time_slider_value
        Accessible.name: "Time point"
    }
    Connections {
        target: row.navigation
        function onTime_slider_valueChanged() { slider.value = row.navigation.time_slider_value }
    }
    Component.onCompleted: slider.value = row.navigation.time_slider_value
}
