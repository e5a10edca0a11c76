// A display-range slider over the data range: it shows the application's value and reports each move by
// the user (drag, click or arrow key) as `chosen`; the application's answer moves it again.
import QtQuick
import QtQuick.Controls
import Quellvista

Slider {
    id: slider
    required property DisplayGroup display
    required property real bound_value
    signal chosen(real value)

    from: display.data_min
    to: display.data_max
    value: bound_value
    onMoved: {
        slider.chosen(value)
        value = Qt.binding(() => slider.bound_value)
    }
}
