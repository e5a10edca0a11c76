// The Analyze Particles dialog while `analyze_particles_visible` is set, bound to the window's
// `particles_*` properties, so what the user typed survives closing and reopening. Cancel hides the dialog, lets the application forget
// its source and gives the keys back to the window; the primary button only asks the application to run.
import QtQuick
import Quellvista

Loader {
    id: host
    required property DialogsGroup dialogs
    signal focus_returned()
    active: dialogs.analyze_particles_visible
    sourceComponent: AnalyzeParticlesDialog {
        dialogs: host.dialogs
        width: host.width
        height: host.height
        onCancel: {
            host.dialogs.analyze_particles_visible = false
            host.dialogs.cancel_analyze_particles()
            host.focus_returned()
        }
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
