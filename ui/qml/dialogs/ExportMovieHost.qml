// The Export Movie panel while `export_movie_visible` is set, made afresh each time over the content area
// and bound to the window's movie group. The host never closes the panel nor moves focus itself.
import QtQuick
import Quellvista

Loader {
    id: host
    required property MovieGroup movie
    active: movie.export_movie_visible
    sourceComponent: ExportMovieDialog {
        objectName: "export_movie_dialog"
        movie: host.movie
        width: host.width
        height: host.height
    }
    onLoaded: item.key_scope.forceActiveFocus()
}
