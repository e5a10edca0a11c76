// The Measure saved regions dialog while `measure_across_visible` is set, bound to the window's
// measure-across group (the window's values win when the dialog is made). Measure and Cancel go to
// `measure_across_result`; after Cancel the keys go back to the window. The application closes the dialog.
import QtQuick
import Quellvista

Loader {
    id: host
    required property MeasureAcrossGroup measure_across
    signal focus_returned()
    active: measure_across.measure_across_visible
    sourceComponent: MeasureAcrossDialog {
        objectName: "measure_across_dialog"
        group: host.measure_across
        width: host.width
        height: host.height
        onCancelled: host.focus_returned()
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
