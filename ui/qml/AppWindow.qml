// The body of the main window: the layout skeleton of box layouts, the forwarding of the parts'
// internal callbacks to the window's public callbacks, and the window-level focus.
import QtQuick
import QtQuick.Layouts
import Quellvista

Item {
    id: root
    required property AppWindowHandle app

    anchors.fill: parent
    implicitWidth: 1250
    implicitHeight: 800

    // Private to the window: the size of the content area, reported to the handle for its bindings.
    readonly property real content_width: Math.max(mainColumn.width, 0)
    readonly property real content_height: contentArea.height
    onContent_widthChanged: root.app.report_content_size(content_width, content_height)
    onContent_heightChanged: root.app.report_content_size(content_width, content_height)

    // Heights of the three bottom rows.
    readonly property real channel_row_height: app.channel_count < 2 || app.plane_viewer_active ? 0 : 44
    readonly property real z_row_height: app.image_depth < 2 || app.plane_viewer_active ? 0 : 36
    readonly property real time_row_height: app.time_frame_count < 2 || app.plane_viewer_active ? 0 : 36

    // Internal callbacks of the docked inspector's parts; each handler forwards its arguments unchanged.
    signal dock_apply_display_range_to_pixels()
    signal dock_auto_display_range()
    signal dock_set_display_max(real value)
    signal dock_set_display_min(real value)
    signal dock_reset_display_range()
    signal dock_set_lut(string name)
    signal dock_apply_typed_display_range(bool threshold)
    signal dock_create_mask()
    signal dock_make_mask()
    signal dock_show_analyze_particles()
    signal dock_auto_threshold()
    signal dock_set_threshold_range(real lower, real upper)
    signal dock_toggle_threshold()
    signal dock_set_dark_background(bool on)
    signal dock_measure()
    signal dock_apply_session_preset(int index)
    signal dock_update_selection_coordinates()
    signal dock_run_selection_command(int operation)
    signal dock_add_roi()
    signal dock_show_measure_across()
    signal dock_delete_roi()
    signal dock_measure_rois()
    signal dock_open_roi_set()
    signal dock_rename_roi()
    signal dock_save_roi_set()
    signal dock_select_roi(int index)
    signal dock_set_show_all_rois(bool on)
    signal dock_undo()
    signal dock_redo()
    signal dock_select_history_entry(int index)
    signal dock_set_view_mode(int mode)
    signal dock_toggle_inspector_window()
    signal dock_tab_clicked(int tab)
    signal dock_set_inspector_tab(int tab)

    onDock_apply_display_range_to_pixels: app.apply_display_range_to_pixels()
    onDock_auto_display_range: app.auto_display_range()
    onDock_set_display_max: value => app.set_display_max(value)
    onDock_set_display_min: value => app.set_display_min(value)
    onDock_reset_display_range: app.reset_display_range()
    onDock_set_lut: name => app.set_lut(name)
    onDock_apply_typed_display_range: threshold => app.apply_typed_display_range(threshold)
    onDock_create_mask: app.create_mask()
    onDock_make_mask: app.make_mask()
    onDock_show_analyze_particles: app.show_analyze_particles()
    onDock_auto_threshold: app.auto_threshold()
    onDock_set_threshold_range: (lower, upper) => app.set_threshold_range(lower, upper)
    onDock_toggle_threshold: app.toggle_threshold()
    onDock_set_dark_background: on => app.set_dark_background(on)
    onDock_measure: app.measure()
    onDock_apply_session_preset: index => app.apply_session_preset(index)
    onDock_update_selection_coordinates: app.update_selection_coordinates()
    onDock_run_selection_command: operation => app.run_selection_command(operation)
    onDock_add_roi: app.add_roi()
    onDock_show_measure_across: app.show_measure_across()
    onDock_delete_roi: app.delete_roi()
    onDock_measure_rois: app.measure_rois()
    onDock_open_roi_set: app.open_roi_set()
    onDock_rename_roi: app.rename_roi()
    onDock_save_roi_set: app.save_roi_set()
    onDock_select_roi: index => app.select_roi(index)
    onDock_set_show_all_rois: on => app.set_show_all_rois(on)
    onDock_undo: app.undo()
    onDock_redo: app.redo()
    onDock_select_history_entry: index => app.select_history_entry(index)
    onDock_set_view_mode: mode => app.set_view_mode(mode)
    onDock_toggle_inspector_window: app.toggle_inspector_window()
    onDock_tab_clicked: tab => root.dock_set_inspector_tab(tab)
    onDock_set_inspector_tab: tab => app.set_inspector_tab(tab)

    // Internal callbacks of the view-position report.
    Connections {
        target: root.app
        function onView_viewer_pointer_hover(x, y) { root.app.viewer_pointer_hover(x, y) }
        function onView_clear_pointer_readout() { root.app.clear_pointer_readout() }
        function onKey_handler_focus_requested() { keyHandler.forceActiveFocus() }
    }

    Rectangle {
        anchors.fill: parent
        color: root.app.window_background
    }

    // The main key-handling element; its keys come with the key-handling issue.
    FocusScope {
        id: keyHandler
        objectName: "key_handler"
        anchors.fill: parent
        focus: true

        ColumnLayout {
            id: windowColumn
            objectName: "window_column"
            anchors.fill: parent
            spacing: 0

            Loader {
                objectName: "menu_bar_loader"
                active: !root.app.has_native_menu_bar
                visible: active
                Layout.fillWidth: true
                Layout.preferredHeight: active && item ? item.implicitHeight : 0
                sourceComponent: MainMenuBar { app: root.app }
            }

            RowLayout {
                id: mainRow
                objectName: "main_row"
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0

                ToolPalette {
                    objectName: "tool_palette"
                    app: root.app
                    Layout.preferredWidth: 48
                    Layout.minimumWidth: 48
                    Layout.maximumWidth: 48
                    Layout.fillHeight: true
                }

                ColumnLayout {
                    id: mainColumn
                    objectName: "main_column"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumWidth: 0
                    spacing: 0

                    TabRow {
                        objectName: "tab_row"
                        app: root.app
                        Layout.fillWidth: true
                    }

                    Loader {
                        objectName: "tile_options_loader"
                        active: root.app.multi_image_active && root.app.workspace_layout === 1
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredHeight: active && item ? item.implicitHeight : 0
                        sourceComponent: TileOptionsBar { app: root.app }
                    }

                    ContentArea {
                        id: contentArea
                        objectName: "content_area"
                        app: root.app
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 0
                    }

                    BottomRow {
                        objectName: "channel_row"
                        app: root.app
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.channel_row_height
                        visible: root.channel_row_height > 0
                    }
                    BottomRow {
                        objectName: "z_row"
                        app: root.app
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.z_row_height
                        visible: root.z_row_height > 0
                    }
                    BottomRow {
                        objectName: "time_row"
                        app: root.app
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.time_row_height
                        visible: root.time_row_height > 0
                    }

                    StatusLine {
                        objectName: "status_bar"
                        app: root.app
                        Layout.fillWidth: true
                        Layout.preferredHeight: 26
                        Layout.minimumHeight: 26
                        Layout.maximumHeight: 26
                    }
                }
            }
        }
    }

    Component.onCompleted: root.app.report_content_size(content_width, content_height)
}
