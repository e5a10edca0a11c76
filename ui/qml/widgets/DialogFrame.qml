// The frame of the window's modal dialogs: a dimmed backdrop over the whole area that swallows every
// pointer press, a key scope, and a card of `card_width` centred in the area (it may extend past a small
// area equally on both sides) whose column holds the dialog's rows, `spacing` apart, 16 px from the edges.
// The card is as tall as its rows, or `card_height` when that is set (not negative): then the rows share
// that height, and a row that fills the height takes what the others leave.
// A dialog may also clear the backdrop, place the card elsewhere and cap its height; the column then gets
// the capped height, so that a row that fills the height (a scroll view) gives up what is missing.
import QtQuick
import QtQuick.Layouts
import Quellvista

Item {
    id: frame
    property real card_width: Theme.text_input_card_width
    property real spacing: Theme.text_input_spacing
    property real card_height: -1
    // The card's accessible label, and whether it clips its rows to its rounded outline.
    property string card_name: ""
    property bool card_clip: false
    property color backdrop_color: Theme.modal_backdrop
    property real card_x: (frame.width - card.width) * 0.5
    property real card_y: (frame.height - card.height) * 0.5
    property real card_max_height: Infinity
    property int card_border_width: 1
    default property alias rows: column.data
    // The key scope: the dialog's widgets are its descendants.
    readonly property alias key_scope: keyScope
    readonly property alias card: card
    // A key that the focused widget left unhandled; unhandled here too unless a handler accepts it.
    signal key_pressed(var event)

    Rectangle { anchors.fill: parent; color: frame.backdrop_color }
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    FocusScope {
        id: keyScope
        objectName: "dialog_key_scope"
        anchors.fill: parent
        activeFocusOnTab: true
        Keys.onPressed: event => {
            event.accepted = false
            frame.key_pressed(event)
        }
        Rectangle {
            id: card
            objectName: "dialog_card"
            width: frame.card_width
            height: frame.card_height >= 0 ? frame.card_height
                                           : Math.min(column.implicitHeight + 2 * Theme.dialog_padding, frame.card_max_height)
            x: frame.card_x
            y: frame.card_y
            radius: Theme.card_radius
            border.width: frame.card_border_width
            border.color: Theme.border
            color: Theme.card_background
            clip: frame.card_clip
            Accessible.role: Accessible.Grouping
            Accessible.name: frame.card_name
            ColumnLayout {
                id: column
                x: Theme.dialog_padding
                y: Theme.dialog_padding
                width: frame.card_width - 2 * Theme.dialog_padding
                height: card.height - 2 * Theme.dialog_padding
                spacing: frame.spacing
            }
        }
    }
}
