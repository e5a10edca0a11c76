// The parameter dialog while `param_dialog_visible` is set, made afresh each time over the content area.
// The dialog binds to the window's parameter-dialog group and writes its edits there before any callback
// it raises, so there is one value on both sides. The handler of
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
        group: host.param_dialog
        has_several_planes: host.navigation.channel_count > 1 || host.navigation.image_depth > 1
                            || host.navigation.time_frame_count > 1
        onCancelled: host.focus_returned()
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
