// The linked cursor: a yellow cross one pixel wide with a dark three-pixel outline, centred on the hovered
// position mapped into this pane. Its pane decides when it exists and where its centre is.
import QtQuick
import Quellvista

Item {
    id: marker
    required property string title
    required property real centre_x
    required property real centre_y
    readonly property int size: Theme.linked_cursor_size
    readonly property int outline: Theme.linked_cursor_outline_width

    x: centre_x - size / 2
    y: centre_y - size / 2
    width: size
    height: size
    Accessible.role: Accessible.Graphic
    Accessible.name: "Linked cursor " + title

    Rectangle { y: marker.size / 2 - 1; width: marker.size; height: marker.outline; color: Theme.linked_cursor_outline }
    Rectangle { x: marker.size / 2 - 1; width: marker.outline; height: marker.size; color: Theme.linked_cursor_outline }
    Rectangle { y: marker.size / 2; width: marker.size; height: 1; color: Theme.linked_cursor_line }
    Rectangle { x: marker.size / 2; width: 1; height: marker.size; color: Theme.linked_cursor_line }
}
