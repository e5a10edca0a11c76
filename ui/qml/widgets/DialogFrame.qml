// The frame of the window's modal dialogs: a dimmed backdrop over the whole area that swallows every
// pointer press, a key scope, and a card of `card_width` centred in the area (it may extend past a small
// area equally on both sides) whose column holds the dialog's rows, `spacing` apart, 16 px from the edges.
import QtQuick
import QtQuick.Layouts
import Quellvista

Item {
    id: frame
    property real card_width: Theme.text_input_card_width
    property real spacing: Theme.text_input_spacing
    property int card_border_width: 1
    default property alias rows: column.data
    // The key scope: the dialog's widgets are its descendants.
    readonly property alias key_scope: keyScope
    readonly property alias card: card
    // A key that the focused widget left unhandled; unhandled here too unless a handler accepts it.
    signal key_pressed(var event)

    Rectangle { anchors.fill: parent; color: Theme.modal_backdrop }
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
            height: column.implicitHeight + 2 * Theme.dialog_padding
            x: (frame.width - width) * 0.5
            y: (frame.height - height) * 0.5
            radius: Theme.card_radius
            border.width: frame.card_border_width
            border.color: Theme.border
            color: Theme.card_background
            Accessible.role: Accessible.Grouping
            Accessible.name: ""
            ColumnLayout {
                id: column
                x: Theme.dialog_padding
                y: Theme.dialog_padding
                width: frame.card_width - 2 * Theme.dialog_padding
                spacing: frame.spacing
            }
        }
    }
}
