// The Preferences dialog while `preferences_visible` is set, made afresh each time. Its three values are
// bound to the window's both ways: the window's value shows, and a pick is written into the window before
// its callback is raised, so the handler finds it there and may write another value back. Closing clears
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
        scroll_quality_choice: host.preferences.scroll_quality_choice
        keep_overview: host.preferences.keep_overview
        zarr_cache_index: host.preferences.zarr_cache_index
        zarr_cache_choices: host.preferences.zarr_cache_choices
        onScroll_quality_selected: index => {
            host.preferences.scroll_quality_choice = index
            host.preferences.set_scroll_quality(index)
        }
        onKeep_overview_toggled: checked => {
            host.preferences.keep_overview = checked
            host.preferences.set_keep_overview(checked)
        }
        onZarr_cache_selected: index => {
            host.preferences.zarr_cache_index = index
            host.preferences.set_zarr_cache_size(index)
        }
        onClose_requested: host.preferences.preferences_visible = false
    }
    onLoaded: item.key_scope.forceActiveFocus()
    // However the dialog goes (its button, Escape, or the application clearing the flag), the keys go
    // back to the window.
    onActiveChanged: if (!active) focus_returned()
}
