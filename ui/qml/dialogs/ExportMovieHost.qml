// The Export Movie panel while `export_movie_visible` is set, made afresh each time over the content area.
// Eight values are linked both ways with the window's movie properties of the same names (the window's
// value wins when the panel is made), seven follow the window one way, and the panel's three callbacks go
// to the window's callbacks of the same names. The host never closes the panel nor moves focus itself.
import QtQuick
import Quellvista

Loader {
    id: host
    required property MovieGroup movie
    readonly property var linked: ["movie_axis", "movie_mode", "movie_first", "movie_last", "movie_width",
                                   "movie_height", "movie_fps", "movie_turntable_frames"]
    // Follows the shown flag by its change signal: the panel's own bindings are made while the flag's
    // notifications are being delivered, and a binding on the flag would miss the later ones.
    active: false
    Component.onCompleted: active = movie.export_movie_visible
    sourceComponent: ExportMovieDialog {
        objectName: "export_movie_dialog"
        width: host.width
        height: host.height
        movie_busy: host.movie.movie_busy
        movie_status: host.movie.movie_status
        movie_message: host.movie.movie_message
        movie_progress: host.movie.movie_progress
        movie_use_volume: host.movie.movie_use_volume
        movie_plane_count: host.movie.movie_plane_count
        movie_frame_count: host.movie.movie_frame_count
        onStop_movie_export: host.movie.stop_movie_export()
        onSave_movie: host.movie.save_movie()
        onExport_movie_settings_changed: host.movie.export_movie_settings_changed()
    }
    function pull(name) { if (host.item && host.item[name] !== host.movie[name]) host.item[name] = host.movie[name] }
    function push(name) { if (host.item && host.movie[name] !== host.item[name]) host.movie[name] = host.item[name] }
    onLoaded: {
        for (const name of linked) pull(name)
        item.key_scope.forceActiveFocus()
    }
    Connections {
        target: host.movie
        function onExport_movie_visibleChanged() { host.active = host.movie.export_movie_visible }
        function onMovie_axisChanged() { host.pull("movie_axis") }
        function onMovie_modeChanged() { host.pull("movie_mode") }
        function onMovie_firstChanged() { host.pull("movie_first") }
        function onMovie_lastChanged() { host.pull("movie_last") }
        function onMovie_widthChanged() { host.pull("movie_width") }
        function onMovie_heightChanged() { host.pull("movie_height") }
        function onMovie_fpsChanged() { host.pull("movie_fps") }
        function onMovie_turntable_framesChanged() { host.pull("movie_turntable_frames") }
    }
    Connections {
        target: host.item
        ignoreUnknownSignals: true
        function onMovie_axisChanged() { host.push("movie_axis") }
        function onMovie_modeChanged() { host.push("movie_mode") }
        function onMovie_firstChanged() { host.push("movie_first") }
        function onMovie_lastChanged() { host.push("movie_last") }
        function onMovie_widthChanged() { host.push("movie_width") }
        function onMovie_heightChanged() { host.push("movie_height") }
        function onMovie_fpsChanged() { host.push("movie_fps") }
        function onMovie_turntable_framesChanged() { host.push("movie_turntable_frames") }
    }
}
