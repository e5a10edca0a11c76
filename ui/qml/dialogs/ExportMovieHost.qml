// The Export Movie panel while `export_movie_visible` is set, made afresh each time over the content area
// and bound to the window's movie group. The host never closes the panel nor moves focus itself.
import QtQuick
import Quellvista

Loader {
    id: host
    required property MovieGroup movie
    // Follows the shown flag by its change signal: the panel's own bindings are made while the flag's
    // notifications are being delivered, and a binding on the flag would miss the later ones.
    active: false
    Component.onCompleted: active = movie.export_movie_visible
    sourceComponent: ExportMovieDialog {
        objectName: "export_movie_dialog"
        movie: host.movie
        width: host.width
        height: host.height
    }
    onLoaded: item.key_scope.forceActiveFocus()
    Connections {
        target: host.movie
        function onExport_movie_visibleChanged() { host.active = host.movie.export_movie_visible }
    }
}
