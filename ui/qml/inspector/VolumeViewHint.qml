// The 3-D hint above the inspector's tab content: the rendering mode, how to turn and zoom the view, and
// in Surface mode how to move the surface cutoff. Its height is its texts' wrapped height.
import QtQuick
import Quellvista

Column {
    id: hint
    // A view-mode code: Mip or Surface.
    property int view_mode: Codes.ViewMode.Mip
    spacing: Theme.inspector_hint_spacing

    Text {
        objectName: "volume_hint_title"
        width: hint.width
        text: hint.view_mode === Codes.ViewMode.Mip ? "MIP" : "Surface"
        font.pixelSize: Theme.inspector_hint_title_font_size
        font.weight: Font.DemiBold
        color: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "volume_hint_text"
        width: hint.width
        text: "Drag to rotate · Scroll or pinch to zoom."
        wrapMode: Text.WordWrap
        color: Theme.secondary_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Loader {
        objectName: "surface_cutoff_loader"
        active: hint.view_mode === Codes.ViewMode.Surface
        visible: active
        width: hint.width
        sourceComponent: Text {
            objectName: "surface_cutoff_note"
            width: hint.width
            text: "Adjust Display minimum to change the surface cutoff."
            wrapMode: Text.WordWrap
            font.pixelSize: Theme.small_font_size
            color: Theme.secondary_text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
