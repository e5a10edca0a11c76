// The Image Calculator while `calculator_visible` is set. Both image lists follow the tab titles and the
// operation list the names the application wrote; the three choices and the float option are linked both
// ways with the window. Closing hides the dialog first; OK then asks the application to combine; either
// way the keys go back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    required property DocumentsGroup documents
    signal focus_returned()
    // Follows the shown flag by its change signal (see ExportMovieHost).
    active: false
    Component.onCompleted: active = dialogs.calculator_visible
    sourceComponent: ImageCalculatorDialog {
        objectName: "image_calculator_dialog"
        width: host.width
        height: host.height
        image_names: host.documents.tab_titles
        operation_names: host.dialogs.calculator_operations
        Binding on image1_index { value: host.dialogs.calculator_image1 }
        Binding on operation_index { value: host.dialogs.calculator_operation }
        Binding on image2_index { value: host.dialogs.calculator_image2 }
        Binding on float_result { value: host.dialogs.calculator_float_result }
        onImage1_indexChanged: host.dialogs.calculator_image1 = image1_index
        onOperation_indexChanged: host.dialogs.calculator_operation = operation_index
        onImage2_indexChanged: host.dialogs.calculator_image2 = image2_index
        onFloat_resultChanged: host.dialogs.calculator_float_result = float_result
        onClosed: accepted => {
            host.dialogs.calculator_visible = false
            if (accepted) host.dialogs.apply_image_calculator()
            host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
    Connections {
        target: host.dialogs
        function onCalculator_visibleChanged() { host.active = host.dialogs.calculator_visible }
    }
}
