// The processing preview while `scope_preview_open` is set, over the scope card, bound to the window's
// scope group; "Back to settings" only closes the preview, "Save preset" goes to `save_processing_preset`. The pictures show once the preview is no longer busy.
import QtQuick
import Quellvista

Loader {
    id: host
    required property ScopeGroup scope
    active: scope.scope_preview_open
    sourceComponent: ProcessingPreviewDialog {
        objectName: "processing_preview_dialog"
        scope: host.scope
        available_width: host.width
        available_height: host.height
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
