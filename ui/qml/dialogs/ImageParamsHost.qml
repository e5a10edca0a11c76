// The parameter dialog while `param_dialog_visible` is set, made afresh each time over the content area.
// Every `param_*` member follows the window's property of the same name; the dialog's edits are written
// into the window (so both sides always hold one value) before any callback it raises. The handler of
// `parameter_dialog_done` hides the dialog itself; after Cancel the keys go back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property ParamDialogGroup param_dialog
    required property NavigationGroup navigation
    signal focus_returned()
    active: param_dialog.param_dialog_visible
    sourceComponent: ImageParamsDialog {
        objectName: "image_params_dialog"
        width: host.width
        height: host.height
        param_dialog_kind: host.param_dialog.param_dialog_kind
        param_label_4: host.param_dialog.param_label_4
        param_title: host.param_dialog.param_title
        param_subtitle: host.param_dialog.param_subtitle
        param_flag_1: host.param_dialog.param_flag_1
        param_flag_2: host.param_dialog.param_flag_2
        param_flag_3: host.param_dialog.param_clipboard_available
        param_label_1: host.param_dialog.param_label_1
        param_label_2: host.param_dialog.param_label_2
        param_label_3: host.param_dialog.param_label_3
        param_value_1: host.param_dialog.param_value_1
        param_value_2: host.param_dialog.param_value_2
        param_value_3: host.param_dialog.param_value_3
        param_value_4: host.param_dialog.param_value_4
        param_int_1: host.param_dialog.param_int_1
        param_int_2: host.param_dialog.param_int_2
        param_int_3: host.param_dialog.param_int_3
        param_int_4: host.param_dialog.param_int_4
        param_int_5: host.param_dialog.param_int_5
        param_int_6: host.param_dialog.param_int_6
        param_show_fields: host.param_dialog.param_show_fields
        param_hint: host.param_dialog.param_hint
        param_preview_image: host.param_dialog.param_preview_image
        param_preview_message: host.param_dialog.param_preview_message
        param_preview_angle: host.param_dialog.param_preview_angle
        param_group: host.param_dialog
        has_several_planes: host.navigation.channel_count > 1 || host.navigation.image_depth > 1
                            || host.navigation.time_frame_count > 1
        onParam_edited: (name, value) => host.param_dialog[name] = value
        onParameter_dialog_done: ok => {
            host.param_dialog.parameter_dialog_done(ok)
            if (!ok) host.focus_returned()
        }
        onUpdate_parameter_preview: host.param_dialog.update_parameter_preview()
        onSet_parameter_angle: degrees => host.param_dialog.set_parameter_angle(degrees)
        onNew_image_content_changed: content => host.param_dialog.new_image_content_changed(content)
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
