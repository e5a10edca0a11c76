// The Measure saved regions dialog while `measure_across_visible` is set. The choices are linked both ways
// with the window's `measure_*` properties (the window's values win when the dialog is made); the rest
// follow the window. Measure and Cancel go to `measure_across_result`; after Cancel the keys go back to
// the window. The application closes the dialog.
import QtQuick
import Quellvista

Loader {
    id: host
    required property MeasureAcrossGroup measure_across
    signal focus_returned()
    // Follows the shown flag by its change signal (see ExportMovieHost).
    active: false
    Component.onCompleted: active = measure_across.measure_across_visible
    sourceComponent: MeasureAcrossDialog {
        objectName: "measure_across_dialog"
        readonly property MeasureAcrossGroup group: host.measure_across
        width: host.width
        height: host.height
        measure_across_busy: group.measure_across_busy
        measure_across_ready: group.measure_across_valid
        measure_channel_count: group.measure_channel_count
        measure_z_count: group.measure_z_count
        measure_t_count: group.measure_t_count
        measure_source_name: group.measure_source_name
        measure_across_message: group.measure_across_message
        Binding on measure_roi_choice { value: group.measure_roi_choice }
        Binding on measure_first_channel { value: group.measure_first_channel }
        Binding on measure_last_channel { value: group.measure_last_channel }
        Binding on measure_first_z { value: group.measure_first_z }
        Binding on measure_last_z { value: group.measure_last_z }
        Binding on measure_first_t { value: group.measure_first_t }
        Binding on measure_last_t { value: group.measure_last_t }
        Binding on measure_limit_threshold { value: group.measure_limit_to_threshold }
        onMeasure_roi_choiceChanged: group.measure_roi_choice = measure_roi_choice
        onMeasure_first_channelChanged: group.measure_first_channel = measure_first_channel
        onMeasure_last_channelChanged: group.measure_last_channel = measure_last_channel
        onMeasure_first_zChanged: group.measure_first_z = measure_first_z
        onMeasure_last_zChanged: group.measure_last_z = measure_last_z
        onMeasure_first_tChanged: group.measure_first_t = measure_first_t
        onMeasure_last_tChanged: group.measure_last_t = measure_last_t
        onMeasure_limit_thresholdChanged: group.measure_limit_to_threshold = measure_limit_threshold
        onMeasure_across_changed: group.measure_across_changed()
        onMeasure_across_result: run => {
            group.measure_across_result(run)
            if (!run) host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
    Connections {
        target: host.measure_across
        function onMeasure_across_visibleChanged() { host.active = host.measure_across.measure_across_visible }
    }
}
