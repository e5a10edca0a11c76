// The Set Measurements dialog while `set_measurements_visible` is set, made afresh each time with the rows
// the application filled in. The chosen image is linked both ways with `measurement_image_index`; closing
// clears `set_measurements_visible` and gives the keys back to the window.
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
        items: host.measurements.measurement_items
        image_names: host.measurements.measurement_images
        image_index: host.measurements.measurement_image_index
        image_warning: host.measurements.measurement_image_message
        onImage_indexChanged: host.measurements.measurement_image_index = image_index
        onSet_enabled: (index, on) => host.measurements.set_measurement_enabled(index, on)
        onImage_selected: index => host.measurements.set_measurements_image(index)
        onClose: host.measurements.set_measurements_visible = false
    }
    onLoaded: item.key_scope.forceActiveFocus()
    onActiveChanged: if (!active) focus_returned()
}
