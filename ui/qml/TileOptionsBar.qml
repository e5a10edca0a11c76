// The option row of the side-by-side view; its controls come with the multi-image view.
import QtQuick
import Quellvista

Rectangle {
    required property AppWindowHandle app
    implicitHeight: 36
    color: app.window_background
}
