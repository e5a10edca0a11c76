// The command finder while `command_palette_visible` is set, made afresh each time: its search text and
// current row follow the window's and go back to it, its rows are `command_matches`, a run goes to
// `run_palette_command` (whose handler hides it) and a close hides it and gives the keyboard back.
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
        matches: host.finder.command_matches_model
        query: host.finder.command_query
        selected_index: host.finder.command_selected
        onQuery_edited: text => host.finder.command_query = text
        onSelected_index_edited: row => host.finder.command_selected = row
        onRun: index => host.finder.run_palette_command(index)
        onClose: {
            host.finder.command_palette_visible = false
            host.focus_returned()
        }
    }
    onLoaded: item.focus_field()
}
