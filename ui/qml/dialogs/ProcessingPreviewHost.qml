// The processing preview while `scope_preview_open` is set, over the scope card. The preset name is linked
// both ways with the window's; "Back to settings" only closes the preview, "Save preset" goes to
// `save_processing_preset`. The pictures show once the preview is no longer busy.
import QtQuick
import Quellvista

Loader {
    id: host
    required property ScopeGroup scope
    active: false
    Component.onCompleted: active = scope.scope_preview_open
    sourceComponent: ProcessingPreviewDialog {
        objectName: "processing_preview_dialog"
        available_width: host.width
        available_height: host.height
        processing_before_image: host.scope.processing_before_image
        processing_after_image: host.scope.processing_after_image
        processing_preview_ready: !host.scope.processing_preview_busy
        processing_preview_message: host.scope.processing_preview_message
        onBack_to_settings: host.scope.scope_preview_open = false
        onSave_preset: host.scope.save_processing_preset()
    }
    onLoaded: {
        if (item.preset_name !== scope.preset_name) item.preset_name = scope.preset_name
        item.key_scope.forceActiveFocus()
    }
    Connections {
        target: host.scope
        function onScope_preview_openChanged() { host.active = host.scope.scope_preview_open }
        function onPreset_nameChanged() {
            if (host.item && host.item.preset_name !== host.scope.preset_name) host.item.preset_name = host.scope.preset_name
        }
    }
    Connections {
        target: host.item
        ignoreUnknownSignals: true
        function onPreset_nameChanged() {
            if (host.scope.preset_name !== host.item.preset_name) host.scope.preset_name = host.item.preset_name
        }
    }
}
