// The option row of the side-by-side view.
import QtQuick
import Quellvista

Rectangle {
    implicitHeight: Theme.option_bar_height
    color: Theme.window_background
}
