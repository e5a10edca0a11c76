// The image-file icon of the tabs and of "Open file": a page with a folded corner, a sun and a mountain
// line, drawn from its 24-unit outline at the item's size.
import QtQuick
import QtQuick.Shapes

Shape {
    id: icon
    property color tint
    ShapePath {
        strokeColor: icon.tint
        strokeWidth: 1.8
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        scale: Qt.size(icon.width / 24, icon.height / 24)
        PathSvg { path: "M14 3 H6 a2 2 0 0 0 -2 2 V19 a2 2 0 0 0 2 2 H18 a2 2 0 0 0 2 -2 V9 Z M14 3 V9 H20 M9 11 a1 1 0 1 1 -2 0 a1 1 0 1 1 2 0 M7 17 L10 14 L12 16 L14 14 L17 17" }
    }
}
