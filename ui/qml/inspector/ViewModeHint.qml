// The Tool tab's page while the plane viewer is shown: which view it is, how to move through it, and the
// way back to the XY view.
import QtQuick
import QtQuick.Controls
import Quellvista

Column {
    id: hint
    // One plane axis is chosen for the plane view; false for the orthogonal views.
    property bool plane_view: false
    signal return_to_xy()
    spacing: Theme.margin

    Text {
        objectName: "view_mode_hint_title"
        width: hint.width
        text: hint.plane_view ? "Plane view" : "Orthogonal views"
        textFormat: Text.PlainText
        font.pixelSize: Theme.inspector_hint_title_font_size
        font.weight: Font.DemiBold
        color: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "view_mode_hint_text"
        width: hint.width
        text: "Scroll over a plane to change its slice. Drag a crosshair to move through the volume."
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.status_font_size
        color: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Button {
        objectName: "return_to_xy_button"
        width: Math.max(hint.width, implicitWidth)
        text: "Return to XY"
        Accessible.name: text
        onClicked: hint.return_to_xy()
    }
}
