// The frame of the channel, Z and time rows: the window background and one row of controls with the
// rows' paddings and spacing; a hidden row draws nothing and takes no input.
import QtQuick
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: frame
    default property alias controls: row.data
    // The height of a control that follows the row: the row less 6 px above and below.
    readonly property real control_height: height - 2 * Theme.row_inset
    color: Theme.window_background
    clip: true
    // The standard controls of the rows take the window's colours.
    palette.window: Theme.window_background
    palette.windowText: Theme.foreground
    palette.text: Theme.foreground
    palette.buttonText: Theme.foreground
    palette.button: Theme.popup_background
    palette.base: Theme.popup_background
    palette.mid: Theme.divider
    palette.dark: Theme.secondary_text
    palette.light: Theme.popup_background
    palette.highlight: Theme.accent_background
    palette.highlightedText: Theme.on_accent

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: Theme.row_padding
        anchors.rightMargin: Theme.row_padding
        anchors.topMargin: Theme.row_inset
        anchors.bottomMargin: Theme.row_inset
        spacing: Theme.row_spacing
    }
}
