// The question dialog while `question_visible` is set, made afresh each time and bound to the window's
// dialogs group; after an answer focus returns to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    // Gives the keyboard back to the window's key handler.
    signal focus_returned()
    active: dialogs.question_visible
    sourceComponent: QuestionDialog {
        width: host.width
        height: host.height
        dialogs: host.dialogs
        onAnswered: host.settle_focus()
    }
    // After an answer: back to the window, unless a dialog is still shown (the handler kept it or asked
    // the next question at once); then it keeps the keyboard, so keys never reach the workspace behind it.
    function settle_focus() {
        if (host.dialogs.question_visible && host.item) host.item.key_scope.forceActiveFocus()
        else host.focus_returned()
    }
    // A dialog shown again before the loader made a new one (answered and asked at once) takes focus
    // again, so that keys never reach the workspace behind it.
    onLoaded: item.key_scope.forceActiveFocus()
    Connections {
        target: host.dialogs
        function onQuestion_visibleChanged() {
            if (host.dialogs.question_visible && host.item) host.item.key_scope.forceActiveFocus()
        }
    }
}
