// The workspace row: the image canvas over the whole row (or the plane viewer panel in its place), the
// overlay layer with the loading pill and the load-failure message in the part the docked panels leave
// free, and the docked results panel and inspector, which slide in and out over the canvas.
import QtQuick
import Quellvista

Item {
    id: area
    required property AppWindowHandle app
    readonly property ViewGroup view: app.view
    readonly property InspectorGroup inspector: app.inspector
    readonly property ResultsGroup results: app.results
    readonly property real row_width: Math.max(width, 0)
    clip: true

    ImageCanvas {
        objectName: "image_canvas"
        app: area.app
        view: area.app.view
        volume: area.app.volume
        navigation: area.app.navigation
        tools: area.app.tools
        commands: area.app.commands
        width: area.width
        height: area.height
        visible: !area.app.volume.plane_viewer_active
    }

    // Made only while shown, so a window that never shows the viewer carries none of its controls. The
    // loaders below name their parts by URL: a part's files are compiled when it is first made, not with
    // the window (a loader keeps the URL and the properties while it is inactive).
    Loader {
        objectName: "plane_viewer_loader"
        active: area.app.volume.plane_viewer_active
        visible: active
        width: Math.max(0, area.width - area.view.fit_offset_x)
        height: area.height - area.view.fit_offset_y
        Component.onCompleted: setSource(Qt.resolvedUrl("PlaneViewerPanel.qml"), {
            objectName: "plane_viewer_panel",
            plane_view: area.app.plane_view,
            navigation: area.app.navigation,
            volume: area.app.volume
        })
    }

    Loader {
        objectName: "compare_view_loader"
        active: area.view.multi_image_active
        Component.onCompleted: setSource(Qt.resolvedUrl("CompareView.qml"), {
            objectName: "compare_view",
            app: area.app,
            column_width: Qt.binding(() => area.width),
            row_height: Qt.binding(() => area.height)
        })
    }

    // The part of the workspace that the docked panels leave free.
    Item {
        id: overlays
        objectName: "overlay_layer"
        width: area.view.canvas_area_width
        height: area.view.canvas_area_height
        clip: true

        Loader {
            objectName: "loading_pill_loader"
            active: area.view.loading_visible && overlays.width > 0 && overlays.height > 0
            visible: active
            Component.onCompleted: setSource(Qt.resolvedUrl("LoadingPill.qml"), {
                objectName: "loading_pill",
                area_width: Qt.binding(() => overlays.width),
                area_height: Qt.binding(() => overlays.height)
            })
        }
        VolumeStatus {
            objectName: "volume_failure"
            x: Theme.margin
            y: overlays.height - height - Theme.margin
            visible: area.app.volume.volume_view_shown && shown_text.length > 0 && !area.view.load_failure_visible
            detail_label: area.view.view_detail_label
        }
        Loader {
            objectName: "failure_overlay_loader"
            active: area.view.load_failure_visible
            visible: active
            Component.onCompleted: setSource(Qt.resolvedUrl("LoadFailureMessage.qml"), {
                objectName: "load_failure_message",
                reason: Qt.binding(() => area.view.view_detail_label),
                width: Qt.binding(() => overlays.width),
                height: Qt.binding(() => overlays.height)
            })
        }
    }

    Rectangle {
        id: resultsDock
        objectName: "results_panel"
        readonly property bool docked_inspector_shown: area.inspector.inspector_visible
                                                       && !area.inspector.inspector_detached
                                                       && area.app.documents.inspector_available
        // How far the panel has slid into view, 0 to 1: a resize moves it at once, a change of state
        // slides it (and a resize during the slide retargets it).
        property real slide: area.results.results_visible && !area.results.results_detached ? 1 : 0
        width: Math.max(0, area.row_width - (docked_inspector_shown
                                             ? Math.min(area.inspector.inspector_width, area.row_width) : 0))
        height: Math.min(area.results.results_height, area.height)
        y: area.height - height * slide
        visible: y < area.height
        color: Theme.window_background
        Behavior on slide { PanelSlide {} }
        DeferredLoader {
            id: resultsPanel
            needed: resultsDock.visible
            width: resultsDock.width
            height: resultsDock.height
            source_url: Qt.resolvedUrl("ResultsPanel.qml")
            source_properties: ({
                objectName: "results_panel_docked",
                columns: Qt.binding(() => area.results.results_columns),
                rows: Qt.binding(() => area.results.results_rows_model),
                panel_height: Qt.binding(() => area.results.results_height)
            })
        }
        Connections {
            target: resultsPanel.item
            function onPanel_heightChanged() { area.results.results_height = resultsPanel.item.panel_height }
            function onHide_results() { area.results.results_visible = false }
            function onPop_out_results() { area.results.toggle_results_window() }
            function onMeasure() { area.results.measure() }
            function onSave_results_csv() { area.results.save_results_csv() }
            function onClear_results() { area.results.clear_results() }
        }
        Rectangle {
            width: parent.width
            height: Theme.line_width
            color: Theme.divider
        }
    }

    Rectangle {
        id: inspectorDock
        objectName: "inspector_dock"
        property real slide: area.inspector.inspector_visible && !area.inspector.inspector_detached ? 1 : 0
        width: Math.min(area.inspector.inspector_width, area.row_width)
        height: area.height
        x: area.row_width - width * slide
        visible: area.app.documents.inspector_available && x < area.row_width
        color: Theme.window_background
        Behavior on slide { PanelSlide { objectName: "inspector_slide" } }
        // Hidden until a document shows: made after the window's first frame, or as soon as it is shown.
        DeferredLoader {
            objectName: "inspector_dock_loader"
            needed: inspectorDock.visible
            width: inspectorDock.width
            height: inspectorDock.height
            source_url: Qt.resolvedUrl("InspectorDock.qml")
            source_properties: ({ app: area.app })
        }
    }
}
