// A circular progress ring: a known fraction, or a pulsing segment that turns while `indeterminate`.
// The geometry is computed by LoadingRing; the ring follows the animation clock.
import QtQuick
import QtQuick.Shapes
import Quellvista

Item {
    id: indicator
    property bool indeterminate: false
    property real value: 0
    property color color: Theme.accent_background
    // Milliseconds of the animation clock, modulo the 3 s turn (the pulse repeats within it).
    property real clock: 0
    readonly property string value_text: LoadingRing.value_text(indeterminate, value)
    readonly property real shown_fraction: LoadingRing.shown_fraction(indeterminate, value, clock)
    readonly property real turn: LoadingRing.turn(indeterminate, clock)
    readonly property string path: LoadingRing.path(turn, shown_fraction)

    implicitWidth: 30
    implicitHeight: 30
    Accessible.role: Accessible.ProgressBar
    Accessible.description: value_text

    NumberAnimation on clock {
        from: 0
        to: 3000
        duration: 3000
        loops: Animation.Infinite
        running: indicator.indeterminate && indicator.visible
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: indicator.color
            strokeWidth: Theme.ring_stroke
            fillColor: Qt.rgba(0, 0, 0, 0)
            capStyle: ShapePath.FlatCap
            scale: Qt.size(indicator.width / 100, indicator.height / 100)
            PathSvg { path: indicator.path }
        }
    }
}
