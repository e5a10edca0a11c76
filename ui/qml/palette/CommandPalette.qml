// The command finder: a dimmed backdrop over the area with a centred card holding the title, the search
// field, the list of matching commands, the empty-state line and "Cancel" and "Run". It filters and runs
// nothing itself: it binds to the window's finder group, writes the search text and the current row into
// it, shows its matching rows, and "Run" and Return hand the current row to `run_palette_command`. Escape
// anywhere inside cancels.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: finder
    required property real available_width
    required property real available_height
    required property PaletteGroup group
    readonly property alias search_field: field
    readonly property alias list: list
    readonly property alias card: card
    signal close()
    signal cancel()
    onCancel: close()

    width: available_width
    height: available_height

    Rectangle { anchors.fill: parent; color: Theme.modal_backdrop }
    // Presses on the dimmed area do nothing and reach nothing below.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    FocusScope {
        id: keyScope
        objectName: "palette_key_scope"
        anchors.fill: parent
        activeFocusOnTab: true
        Keys.onPressed: event => {
            event.accepted = event.text === "\u001b"
            if (event.accepted) finder.cancel()
        }
        Rectangle {
            id: card
            objectName: "palette_card"
            width: Math.min(finder.width - 32, 560)
            height: Math.min(finder.height - 40, 420)
            x: (finder.width - width) * 0.5
            y: (finder.height - height) * 0.5
            radius: Theme.card_radius
            border.width: 0
            border.color: Theme.border
            color: Theme.card_background
            Accessible.role: Accessible.Grouping
            Accessible.name: ""

            ColumnLayout {
                x: 16
                y: 16
                width: card.width - 32
                height: card.height - 32
                spacing: 10

                Text {
                    objectName: "palette_title"
                    text: "Find a command"
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: 700
                    color: Theme.foreground
                    Layout.preferredWidth: card.width - 32
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                TextField {
                    id: field
                    objectName: "palette_search"
                    placeholderText: "Search names or tasks, e.g. count cells"
                    text: finder.group.command_query
                    Layout.preferredWidth: Math.max(implicitWidth, card.width - 32)
                    onTextEdited: finder.group.command_query = text
                    onAccepted: finder.group.run_palette_command(finder.group.command_selected)
                }
                ListView {
                    id: list
                    objectName: "palette_list"
                    model: finder.group.command_matches_model
                    currentIndex: finder.group.command_selected
                    clip: true
                    keyNavigationEnabled: true
                    activeFocusOnTab: true
                    boundsBehavior: Flickable.StopAtBounds
                    Layout.preferredWidth: Math.max(card.width - 32, 50)
                    Layout.minimumHeight: 50
                    Layout.fillHeight: true
                    onCurrentIndexChanged: finder.group.command_selected = currentIndex
                    Accessible.role: Accessible.List
                    delegate: ItemDelegate {
                        required property string modelData
                        required property int index
                        width: ListView.view.width
                        text: modelData
                        highlighted: ListView.isCurrentItem
                        onClicked: finder.group.command_selected = index
                    }
                }
                Text {
                    objectName: "palette_empty"
                    visible: list.count === 0
                    text: "No matching commands"
                    textFormat: Text.PlainText
                    color: Theme.foreground
                    Layout.preferredWidth: card.width - 32
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 0
                    Layout.preferredWidth: card.width - 32
                    Button {
                        objectName: "palette_cancel"
                        text: "Cancel"
                        Layout.preferredHeight: Math.max(implicitHeight, 32)
                        onClicked: finder.cancel()
                    }
                    Button {
                        objectName: "palette_run"
                        text: "Run"
                        highlighted: true
                        enabled: list.count > 0
                        Layout.preferredHeight: Math.max(implicitHeight, 32)
                        onClicked: finder.group.run_palette_command(finder.group.command_selected)
                    }
                    Item { Layout.fillWidth: true }
                }
            }
        }
    }
    function focus_field() { field.forceActiveFocus() }
}
