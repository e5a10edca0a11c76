// The three-button question of the open road ("{n} images — how should they open?" and the folder groups):
// the text, the first button, the second when its text is not empty, and Cancel; the answer goes back
// through `question_answered` (0, 1, 2).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: dialog
    required property DialogsGroup dialogs

    Rectangle { anchors.fill: parent; color: Theme.modal_backdrop }
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons }
    FocusScope {
        id: keyScope
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => { dialog.dialogs.question_answered(2); event.accepted = true }
        Rectangle {
            id: card
            width: Math.min(dialog.width - 32, 460)
            height: column.implicitHeight + 32
            x: (dialog.width - width) / 2
            y: (dialog.height - height) / 2
            radius: Theme.card_radius
            border.width: 1
            border.color: Theme.border
            color: Theme.card_background
            ColumnLayout {
                id: column
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                Text {
                    objectName: "question_text"
                    text: dialog.dialogs.question_text
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.caption_text
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 8
                    Layout.alignment: Qt.AlignRight
                    Button {
                        text: "Cancel"
                        onClicked: dialog.dialogs.question_answered(2)
                    }
                    Button {
                        visible: dialog.dialogs.question_second_button !== ""
                        text: dialog.dialogs.question_second_button
                        onClicked: dialog.dialogs.question_answered(1)
                    }
                    Button {
                        text: dialog.dialogs.question_first_button
                        highlighted: true
                        onClicked: dialog.dialogs.question_answered(0)
                    }
                }
            }
        }
    }
    Component.onCompleted: keyScope.forceActiveFocus()
}
