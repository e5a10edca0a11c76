// The processing-scope card while `process_scope_visible` is set, made afresh each time over the content
// area and bound to the window's scope group; after Cancel the keyboard goes back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property ScopeGroup scope
    signal focus_returned()
    active: scope.process_scope_visible
    sourceComponent: ProcessScopeDialog {
        objectName: "process_scope_dialog"
        scope: host.scope
        available_width: host.width
        available_height: host.height
        onCancelled: host.focus_returned()
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
