// The selection dialog while `transform_dialog_visible` is set, made afresh each time over the content
// area. The field texts and the Preview box are linked both ways with the window's properties (the
// window's value wins when the dialog is made), the mode and the message follow the window, Escape
// cancels; after Apply, Cancel and Escape alike the keyboard goes back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property TransformGroup selection_dialog
    signal focus_returned()
    readonly property var linked: ["transform_angle_text", "transform_scale_x_text", "transform_scale_y_text",
                                   "transform_move_x_text", "transform_move_y_text", "transform_radius_text",
                                   "transform_preview_on"]
    active: false
    Component.onCompleted: active = selection_dialog.transform_dialog_visible
    sourceComponent: TransformSelectionDialog {
        objectName: "transform_selection_dialog"
        available_width: host.width
        available_height: host.height
        transform_dialog_mode: host.selection_dialog.transform_dialog_mode
        transform_message: host.selection_dialog.transform_message
        escape_cancels: true
        onTransform_selection_result: apply => {
            host.selection_dialog.transform_selection_result(apply)
            host.focus_returned()
        }
        onEscape_pressed: {
            host.selection_dialog.transform_selection_result(false)
            host.focus_returned()
        }
        onPreview_selection_transform: host.selection_dialog.preview_selection_transform()
    }
    function pull(name) { if (host.item && host.item[name] !== host.selection_dialog[name]) host.item[name] = host.selection_dialog[name] }
    function push(name) { if (host.item && host.selection_dialog[name] !== host.item[name]) host.selection_dialog[name] = host.item[name] }
    onLoaded: { for (const name of linked) pull(name) }
    Connections {
        target: host.selection_dialog
        function onTransform_dialog_visibleChanged() { host.active = host.selection_dialog.transform_dialog_visible }
        function onTransform_angle_textChanged() { host.pull("transform_angle_text") }
        function onTransform_scale_x_textChanged() { host.pull("transform_scale_x_text") }
        function onTransform_scale_y_textChanged() { host.pull("transform_scale_y_text") }
        function onTransform_move_x_textChanged() { host.pull("transform_move_x_text") }
        function onTransform_move_y_textChanged() { host.pull("transform_move_y_text") }
        function onTransform_radius_textChanged() { host.pull("transform_radius_text") }
        function onTransform_preview_onChanged() { host.pull("transform_preview_on") }
    }
    Connections {
        target: host.item
        ignoreUnknownSignals: true
        function onTransform_angle_textChanged() { host.push("transform_angle_text") }
        function onTransform_scale_x_textChanged() { host.push("transform_scale_x_text") }
        function onTransform_scale_y_textChanged() { host.push("transform_scale_y_text") }
        function onTransform_move_x_textChanged() { host.push("transform_move_x_text") }
        function onTransform_move_y_textChanged() { host.push("transform_move_y_text") }
        function onTransform_radius_textChanged() { host.push("transform_radius_text") }
        function onTransform_preview_onChanged() { host.push("transform_preview_on") }
    }
}
