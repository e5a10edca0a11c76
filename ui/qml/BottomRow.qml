// One of the channel, Z and time rows below the content area, filled with the window background; its
// controls come with the rows.
import QtQuick
import Quellvista

Rectangle {
    required property AppWindowHandle app
    color: app.appearance_global.window_color
    clip: true
}
