// The Preferences dialog while `preferences_visible` is set, made afresh each time and bound to the
// window's preferences group: the window's value shows, and a pick is written into the window before its
// callback is raised, so the handler finds it there and may write another value back. Closing clears
// `preferences_visible`; once the dialog is gone the focus goes back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property PreferencesGroup preferences
    signal focus_returned()
    active: preferences.preferences_visible
    sourceComponent: PreferencesDialog {
        width: host.width
        height: host.height
        preferences: host.preferences
    }
    onLoaded: item.key_scope.forceActiveFocus()
    // However the dialog goes (its button, Escape, or the application clearing the flag), the keys go
    // back to the window.
    onActiveChanged: if (!active) focus_returned()
}
