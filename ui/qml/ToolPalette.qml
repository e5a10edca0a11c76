// The vertical tool bar along the left edge: 48 px wide, the full height of the main row. Its eleven
// tool buttons come with the tool palette.
import QtQuick
import Quellvista

Rectangle {
    required property AppWindowHandle app
    color: app.window_background
    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: (parent.app.scheme.dark_background ? "#454545" : "#CECED4")
    }
}
