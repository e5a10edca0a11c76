// One of the channel, Z and time rows below the content area, filled with the window background.
import QtQuick
import Quellvista

Rectangle {
    color: Theme.window_background
    clip: true
}
