// The Analyze Particles dialog while `analyze_particles_visible` is set. Its entries are linked both ways
// with the window's `particles_*` properties, the window's values winning when the dialog is made, so
// what the user typed survives closing and reopening. Cancel hides the dialog, lets the application forget
// its source and gives the keys back to the window; the primary button only asks the application to run.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.analyze_particles_visible
    sourceComponent: AnalyzeParticlesDialog {
        width: host.width
        height: host.height
        unit: host.dialogs.particles_source_text
        message: host.dialogs.particles_message
        min_size_text: host.dialogs.particles_min_size_text
        max_size_text: host.dialogs.particles_max_size_text
        no_max_size: host.dialogs.particles_no_max_size
        circularity_min_text: host.dialogs.particles_circularity_min_text
        circularity_max_text: host.dialogs.particles_circularity_max_text
        exclude_edges: host.dialogs.particles_exclude_edges
        include_holes: host.dialogs.particles_include_holes
        add_to_manager: host.dialogs.particles_add_to_manager
        show_masks: host.dialogs.particles_show_masks
        onMin_size_textChanged: host.dialogs.particles_min_size_text = min_size_text
        onMax_size_textChanged: host.dialogs.particles_max_size_text = max_size_text
        onNo_max_sizeChanged: host.dialogs.particles_no_max_size = no_max_size
        onCircularity_min_textChanged: host.dialogs.particles_circularity_min_text = circularity_min_text
        onCircularity_max_textChanged: host.dialogs.particles_circularity_max_text = circularity_max_text
        onExclude_edgesChanged: host.dialogs.particles_exclude_edges = exclude_edges
        onInclude_holesChanged: host.dialogs.particles_include_holes = include_holes
        onAdd_to_managerChanged: host.dialogs.particles_add_to_manager = add_to_manager
        onShow_masksChanged: host.dialogs.particles_show_masks = show_masks
        onRun: host.dialogs.run_analyze_particles()
        onCancel: {
            host.dialogs.analyze_particles_visible = false
            host.dialogs.cancel_analyze_particles()
            host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
