// The window's question with two or three answers: the question text, a primary first button, a second
// button while its text is not empty, and "Cancel"; a click answers 0, 1 or 2 through `question_answered`.
// No key answers it, Escape and Return included: a question is ended by a deliberate click (a button that
// holds the keyboard still takes its own keys). A question taller than the area scrolls, and the buttons
// stay on screen. It binds to the window's dialogs group.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property DialogsGroup dialogs
    /// The answer went to the window.
    signal answered(int button)
    function answer(button) {
        dialog.dialogs.question_answered(button)
        dialog.answered(button)
    }

    card_width: Theme.question_card_width
    spacing: Theme.question_spacing

    // The height the question may take: the card stays inside the area with its buttons, so a long question
    // (a folder's thousands of name groups) scrolls inside it instead of pushing the buttons off screen.
    readonly property real question_room: Math.max(Theme.dialog_button_height,
                                                   height - 4 * Theme.dialog_padding - buttons.implicitHeight
                                                   - spacing)
    Flickable {
        id: scroller
        objectName: "question_scroll"
        visible: dialog.dialogs.question_text !== ""
        clip: true
        contentWidth: width
        contentHeight: questionText.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        Layout.preferredWidth: dialog.card_width - 2 * Theme.dialog_padding
        Layout.preferredHeight: Math.min(questionText.implicitHeight, dialog.question_room)
        ScrollBar.vertical: ScrollBar { policy: scroller.contentHeight > scroller.height ? ScrollBar.AlwaysOn
                                                                                          : ScrollBar.AsNeeded }
        Text {
            id: questionText
            objectName: "question_text"
            width: scroller.width
            text: dialog.dialogs.question_text
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.weight: Font.DemiBold
            color: Theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    RowLayout {
        id: buttons
        spacing: Theme.dialog_button_spacing
        Layout.preferredWidth: dialog.card_width - 2 * Theme.dialog_padding
        Button {
            objectName: "question_first_button"
            text: dialog.dialogs.question_first_button
            highlighted: true
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.answer(0)
        }
        Button {
            objectName: "question_second_button"
            visible: dialog.dialogs.question_second_button !== ""
            text: dialog.dialogs.question_second_button
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.answer(1)
        }
        Button {
            objectName: "question_cancel_button"
            text: "Cancel"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.answer(2)
        }
        Item { Layout.fillWidth: true }
    }
    Component.onCompleted: key_scope.forceActiveFocus()
}
