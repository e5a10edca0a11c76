// The vertical tool bar along the left edge, the full height of the main row, with a divider at its
// right edge.
import QtQuick
import Quellvista

Rectangle {
    color: Theme.window_background
    Rectangle {
        anchors.right: parent.right
        width: Theme.line_width
        height: parent.height
        color: Theme.divider
    }
}
