// The slide of the docked inspector and results panel: 160 ms, easing cubic-bezier(0, 0, 0.58, 1).
import QtQuick
import Quellvista

NumberAnimation {
    duration: Theme.panel_slide_ms
    easing.type: Easing.Bezier
    easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
}
