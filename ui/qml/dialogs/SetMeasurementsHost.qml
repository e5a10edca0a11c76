// The Set Measurements dialog while `set_measurements_visible` is set, made afresh each time with the rows
// the application filled in, bound to the window's measurements group; closing clears
// `set_measurements_visible` and gives the keys back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property MeasurementsGroup measurements
    signal focus_returned()
    active: measurements.set_measurements_visible
    sourceComponent: SetMeasurementsDialog {
        width: host.width
        height: host.height
        measurements: host.measurements
    }
    onLoaded: item.key_scope.forceActiveFocus()
    onActiveChanged: if (!active) focus_returned()
}
