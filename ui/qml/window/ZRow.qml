// The Z row: a play button for images without a time axis, the plane label and the plane slider. The
// slider is not bound: the window sets it to the shown plane whenever one of its four inputs changes, so
// a drag moves the thumb freely until the application answers.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quellvista

DimensionRow {
    id: row
    required property NavigationGroup navigation
    required property VolumeGroup volume
    required property ViewGroup view

    function resync() { slider.value = row.navigation.z_slider_value }

    Loader {
        objectName: "z_play_loader"
        active: row.navigation.time_frame_count < 2
        visible: active
        sourceComponent: PlayButton {
            objectName: "z_play_button"
            navigation: row.navigation
            volume: row.volume
            view: row.view
            row_control_height: row.control_height
        }
    }
    RowLabel {
        objectName: "z_label"
        text: row.navigation.z_label
    }
    Slider {
        id: slider
        objectName: "z_slider"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(row.control_height, Theme.row_slider_min_height)
        from: 0
        to: Math.max(row.navigation.image_depth - 1, 0)
        stepSize: 1
        snapMode: Slider.SnapAlways
        onMoved: row.navigation.set_z_position(value)
        onToChanged: row.resync()
        Accessible.name: "Plane"
    }
    Connections {
        target: row.navigation
        function onViewer_z_differsChanged() { row.resync() }
        function onViewer_z_indexChanged() { row.resync() }
        function onImage_depthChanged() { row.resync() }
        function onZ_indexChanged() { row.resync() }
    }
    Component.onCompleted: resync()
}
