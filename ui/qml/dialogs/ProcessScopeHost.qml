// The processing-scope card while `process_scope_visible` is set, made afresh each time over the content
// area. Seven choices are linked both ways with the window's properties of the same names (the window's
// value wins when the card is made), the rest follow the window one way, and the three callbacks go to the
// window's; after Cancel the keyboard goes back to the window.
import QtQuick
import Quellvista

Loader {
    id: host
    required property ScopeGroup scope
    signal focus_returned()
    readonly property var linked: ["scope_area", "scope_all_channels", "scope_first_z", "scope_last_z",
                                   "scope_first_t", "scope_last_t", "scope_value_text"]
    // Follows the shown flag by its change signal (see ExportMovieHost).
    active: false
    Component.onCompleted: active = scope.process_scope_visible
    sourceComponent: ProcessScopeDialog {
        objectName: "process_scope_dialog"
        available_width: host.width
        available_height: host.height
        scope_title: host.scope.scope_title
        scope_action_label: host.scope.scope_action_label
        scope_no_source: host.scope.scope_no_source
        scope_plane_text: host.scope.scope_plane_text
        scope_hint: host.scope.scope_hint
        scope_whole_image_only: host.scope.scope_multi_channel
        scope_text_3: host.scope.scope_text_3
        scope_has_selection: host.scope.scope_has_selection
        scope_message: host.scope.scope_message
        scope_valid: host.scope.scope_request_valid
        scope_busy: host.scope.scope_busy
        scope_z_count: host.scope.scope_z_count
        scope_t_count: host.scope.scope_t_count
        onProcess_scope_result: apply => {
            host.scope.process_scope_result(apply)
            if (!apply) host.focus_returned()
        }
        onPreview_process_scope: host.scope.preview_process_scope()
        onProcess_scope_edited: host.scope.process_scope_changed()
    }
    function pull(name) { if (host.item && host.item[name] !== host.scope[name]) host.item[name] = host.scope[name] }
    function push(name) { if (host.item && host.scope[name] !== host.item[name]) host.scope[name] = host.item[name] }
    onLoaded: {
        for (const name of linked) pull(name)
        item.key_scope.forceActiveFocus()
    }
    Connections {
        target: host.scope
        function onProcess_scope_visibleChanged() { host.active = host.scope.process_scope_visible }
        function onScope_areaChanged() { host.pull("scope_area") }
        function onScope_all_channelsChanged() { host.pull("scope_all_channels") }
        function onScope_first_zChanged() { host.pull("scope_first_z") }
        function onScope_last_zChanged() { host.pull("scope_last_z") }
        function onScope_first_tChanged() { host.pull("scope_first_t") }
        function onScope_last_tChanged() { host.pull("scope_last_t") }
        function onScope_value_textChanged() { host.pull("scope_value_text") }
    }
    Connections {
        target: host.item
        ignoreUnknownSignals: true
        function onScope_areaChanged() { host.push("scope_area") }
        function onScope_all_channelsChanged() { host.push("scope_all_channels") }
        function onScope_first_zChanged() { host.push("scope_first_z") }
        function onScope_last_zChanged() { host.push("scope_last_z") }
        function onScope_first_tChanged() { host.push("scope_first_t") }
        function onScope_last_tChanged() { host.push("scope_last_t") }
        function onScope_value_textChanged() { host.push("scope_value_text") }
    }
}
