// The inspector's History tab: the undo steps of the active image, oldest first (or a note that there are
// none yet), a reminder that display and selection changes are not listed, and Undo and Redo. It holds no
// state; both buttons only raise their callbacks, and neither does anything while the 3-D view is shown.
// Clicking a row asks to go back (or forward) to the state right after that step.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: panel
    property var history_entries: null
    property bool can_undo: false
    property bool can_redo: false
    property bool edits_blocked: false
    signal undo()
    signal redo()
    signal entry_selected(int index)
    readonly property int rows: history_entries ? history_entries.count : 0
    implicitHeight: column.implicitHeight

    // Packed at the top whatever height the host gives.
    ColumnLayout {
    id: column
    width: panel.width
    spacing: Theme.history_spacing

    Text {
        objectName: "history_title"
        text: "History"
        font.pixelSize: Theme.history_title_font_size
        font.weight: Font.DemiBold
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.name: text
    }
    Rectangle {
        objectName: "history_empty"
        visible: panel.rows === 0
        radius: Theme.card_radius
        color: Theme.card_background
        Layout.fillWidth: true
        Layout.preferredHeight: visible ? Theme.history_empty_height : 0
        Column {
            x: Theme.dialog_padding
            y: Theme.dialog_padding
            width: parent.width - 2 * Theme.dialog_padding
            spacing: Theme.margin
            Text {
                text: "No edits yet"
                font.pixelSize: Theme.body_font_size
                font.weight: Font.DemiBold
                color: Theme.foreground
                width: parent.width
                Accessible.name: text
            }
            Text {
                text: "Image edits will appear here. You can undo them without changing the original file."
                font.pixelSize: Theme.status_font_size
                wrapMode: Text.WordWrap
                color: Theme.foreground
                width: parent.width
                Accessible.name: text
            }
        }
    }
    ListView {
        id: list
        objectName: "history_list"
        visible: panel.rows > 0
        model: panel.history_entries
        clip: true
        // A clicked row is the current one, and Up and Down then move that row, at the list's ends too:
        // they never reach the window's key handler, which would nudge the image's selection.
        keyNavigationEnabled: true
        currentIndex: -1
        Keys.priority: Keys.AfterItem
        Keys.onPressed: event => { event.accepted = event.key === Qt.Key_Up || event.key === Qt.Key_Down }
        Layout.fillWidth: true
        Layout.minimumWidth: Theme.history_list_min_width
        Layout.preferredHeight: visible ? Math.min(Theme.history_row_height * panel.rows + Theme.margin,
                                                   Theme.history_list_max_height) : 0
        Layout.maximumHeight: Layout.preferredHeight
        Layout.minimumHeight: Layout.preferredHeight
        delegate: ItemDelegate {
            objectName: "history_row"
            required property string modelData
            required property int index
            width: ListView.view.width
            height: Theme.history_row_height
            text: modelData
            enabled: !panel.edits_blocked
            // Only while the list has the keyboard: after a tab change the same list shows another image's
            // steps.
            highlighted: ListView.isCurrentItem && list.activeFocus
            onClicked: {
                list.currentIndex = index
                list.forceActiveFocus()
                panel.entry_selected(index)
            }
        }
    }
    Text {
        objectName: "history_note"
        // Selection changes are undo steps of their own (listed as "Selection"); only display changes
        // stay out of the list.
        text: "Display changes are not recorded here. Each selection change is a Selection step."
        font.pixelSize: Theme.small_font_size
        wrapMode: Text.WordWrap
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.name: text
    }
    RowLayout {
        spacing: 0
        Layout.fillWidth: true
        Button {
            objectName: "history_undo"
            text: "Undo"
            enabled: panel.can_undo && !panel.edits_blocked
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: panel.undo()
        }
        Button {
            objectName: "history_redo"
            text: "Redo"
            enabled: panel.can_redo && !panel.edits_blocked
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: panel.redo()
        }
    }
}
}
