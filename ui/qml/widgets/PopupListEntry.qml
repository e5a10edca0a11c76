// An entry of the main window's popup lists: a padded label centred in its row that acts on the press and
// reports when the pointer starts hovering over it, so that the list can move its highlight. Its colours
// are the Theme's popup-entry colours of the scheme.
import QtQuick
import Quellvista

Item {
    id: entry
    property alias text: label.text
    // The scheme its colours are of.
    readonly property bool dark: Theme.dark
    readonly property alias pressed: label.pressed
    readonly property alias hovering: label.hovering
    signal clicked()
    signal hovered()

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    PaddedLabel {
        id: label
        objectName: "popup_entry_label"
        width: Math.min(implicitWidth, entry.width)
        height: Math.min(implicitHeight, entry.height)
        x: (entry.width - width) / 2
        y: (entry.height - height) / 2
        corner_radius: 3
        padding_horizontal: 11
        padding_top: 4
        padding_bottom: 6
        text_color: Theme.popup_entry_text
        hover_text_color: text_color
        pressed_text_color: Theme.popup_entry_pressed_text
        hover_background: Theme.popup_entry_hover
        pressed_background: Theme.popup_entry_pressed
        onClicked: entry.clicked()
        onHoveringChanged: if (hovering) entry.hovered()
    }
}
