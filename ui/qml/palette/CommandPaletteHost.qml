// The command finder while `command_palette_visible` is set, made afresh each time and bound to the
// window's finder group: a run goes to `run_palette_command` (whose handler hides it) and a close hides it
// and gives the keyboard back.
import QtQuick
import Quellvista

Loader {
    id: host
    required property PaletteGroup finder
    // Gives the keyboard back to the window's key handler.
    signal focus_returned()
    active: finder.command_palette_visible
    sourceComponent: CommandPalette {
        available_width: host.width
        available_height: host.height
        group: host.finder
        onClose: {
            host.finder.command_palette_visible = false
            host.focus_returned()
        }
    }
    onLoaded: item.focus_field()
    // A run hides the finder before its command acts: the keys go back to the window then too (a dialog
    // that the command opens takes them on from there).
    onActiveChanged: if (!active) host.focus_returned()
}
