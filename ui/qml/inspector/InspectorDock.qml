// The docked inspector's contents over the width the dock gives it: the top divider, the column of the
// header with its pop-out button, the five tab buttons, the 3-D hint, the threshold-overlay row and the
// scrolling page of the selected tab, and the resize edge along the left side. Every optional part and
// page is built when its condition turns true and dropped when it turns false, so switching tabs rebuilds
// the page from the window's state. The pages are wired to the window here; the Display page reads the
// window itself.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: dock
    required property AppWindowHandle app
    readonly property InspectorGroup inspector: app.inspector
    readonly property int tab: inspector.inspector_tab
    readonly property bool plane_viewer_shown: app.volume.plane_viewer_active
    readonly property bool volume_shown: app.volume.volume_view_shown
    readonly property real inner_width: Math.max(width - 2 * Theme.inspector_padding, 0)
    // The pages leave room for the vertical scroll bar.
    readonly property real page_width: Math.max(inner_width - Theme.inspector_scroll_bar_width, 0)

    // Tab button k is selected while the window's tab is k and asks the window for tab k.
    component InspectorTab: InspectorTabButton {
        required property int index
        objectName: "inspector_tab_" + index
        selected: dock.tab === index
        onClicked: dock.inspector.set_inspector_tab(index)
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredWidth: 0
        Layout.preferredHeight: Theme.inspector_tab_height
    }

    Rectangle {
        objectName: "inspector_top_divider"
        width: dock.width
        height: Theme.line_width
        color: Theme.divider
        opacity: Theme.inspector_divider_opacity
    }

    ColumnLayout {
        id: column
        objectName: "inspector_column"
        x: Theme.inspector_padding
        y: Theme.inspector_padding
        width: dock.inner_width
        height: Math.max(dock.height - 2 * Theme.inspector_padding, 0)
        spacing: Theme.inspector_padding

        RowLayout {
            objectName: "inspector_header"
            spacing: 0
            Layout.fillWidth: true
            Text {
                objectName: "inspector_title"
                text: "Inspector"
                font.weight: Font.Bold
                color: Theme.foreground
                verticalAlignment: Text.AlignVCenter
                Layout.preferredHeight: Theme.button_size
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
            ToolButton {
                objectName: "inspector_pop_out_button"
                text: "Pop out inspector"
                icon_path: "M8 7H4a1 1 0 0 0-1 1v12a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-4"
                           + "M11 3h9a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z"
                icon_stroke: 1.7
                onClicked: dock.inspector.toggle_inspector_window()
                Layout.preferredWidth: Theme.tool_button_width
                Layout.preferredHeight: Theme.button_size
            }
        }

        RowLayout {
            objectName: "inspector_tab_bar"
            spacing: Theme.inspector_tab_spacing
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.inspector_tab_height
            InspectorTab { index: 0; text: "Tool" }
            InspectorTab { index: 1; text: "Display" }
            InspectorTab { index: 2; text: "Mask" }
            InspectorTab { index: 3; text: "ROIs" }
            InspectorTab { index: 4; text: "History" }
        }

        Loader {
            objectName: "volume_hint_loader"
            active: dock.volume_shown && dock.tab === 0
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: VolumeViewHint {
                objectName: "volume_hint"
                view_mode: dock.app.volume.volume_view_mode
            }
        }

        Loader {
            objectName: "threshold_overlay_loader"
            active: dock.app.threshold.threshold_overlay
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.inspector_row_height
            sourceComponent: ThresholdOverlayRow {
                objectName: "threshold_overlay_row"
                overlay_shown: dock.app.threshold.threshold_overlay_shown
                overlay_drawable: dock.app.view.plain_image_view
                edit_shown: dock.tab !== 2
                onOverlay_toggled: (shown) => dock.app.threshold.set_threshold_overlay_shown(shown)
                onEdit: dock.inspector.set_inspector_tab(2)
            }
        }

        Flickable {
            id: pages
            objectName: "inspector_pages"
            clip: true
            contentWidth: dock.page_width
            contentHeight: page_column.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            Layout.fillWidth: true
            Layout.maximumWidth: dock.inner_width
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.inspector_min_page_height
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
                width: Theme.inspector_scroll_bar_width
            }

            Column {
                id: page_column
                width: dock.page_width
                spacing: Theme.inspector_page_spacing

                Loader {
                    objectName: "tool_settings_loader"
                    active: dock.tab === 0 && !dock.plane_viewer_shown && !dock.volume_shown
                    visible: active
                    sourceComponent: ToolSettingsSection {
                        objectName: "tool_settings"
                        readonly property ToolsGroup tools: dock.app.tools
                        width: dock.page_width
                        Binding on line_width { value: tools.line_width }
                        Binding on preset_index { value: tools.preset_index }
                        Binding on active_tool { value: tools.selection_mode }
                        Binding on selection_x_text { value: tools.selection_x_text }
                        Binding on selection_y_text { value: tools.selection_y_text }
                        Binding on selection_width_text { value: tools.selection_width_text }
                        Binding on selection_height_text { value: tools.selection_height_text }
                        Binding on wand_connectivity { value: tools.wand_connectivity }
                        Binding on wand_use_tolerance { value: tools.wand_use_threshold }
                        Binding on wand_tolerance_text { value: tools.wand_tolerance_text }
                        onLine_widthChanged: tools.line_width = line_width
                        onPreset_indexChanged: tools.preset_index = preset_index
                        onActive_toolChanged: tools.selection_mode = active_tool
                        onSelection_x_textChanged: tools.selection_x_text = selection_x_text
                        onSelection_y_textChanged: tools.selection_y_text = selection_y_text
                        onSelection_width_textChanged: tools.selection_width_text = selection_width_text
                        onSelection_height_textChanged: tools.selection_height_text = selection_height_text
                        onWand_connectivityChanged: tools.wand_connectivity = wand_connectivity
                        onWand_use_toleranceChanged: tools.wand_use_threshold = wand_use_tolerance
                        onWand_tolerance_textChanged: tools.wand_tolerance_text = wand_tolerance_text
                        selection_changed: tools.pasted_pixels_floating
                        preset_names: dock.app.scope.preset_names_model
                        selection_outline_path: dock.app.overlays.selection_outline_path
                        selection_editor_message: tools.selection_editor_message
                        selection_kind_name: tools.selection_kind_name
                        selection_band: tools.selection_is_area
                        selection_outline_visible: tools.has_selection
                        selection_kind: tools.selection_editor_layout
                        threshold_overlay: dock.app.threshold.threshold_overlay
                        threshold_upper_text: dock.app.threshold.threshold_upper_text
                        threshold_lower_text: dock.app.threshold.threshold_lower_text
                        selected_tool: tools.current_tool
                        threshold_wand: tools.wand_threshold_overlay
                        onCreate_mask: dock.app.threshold.create_mask()
                        onMeasure: dock.app.results.measure()
                        onApply_session_preset: (index) => tools.apply_session_preset(index)
                        onAdd_roi: dock.app.rois.add_roi()
                        onUpdate_selection_coordinates: tools.update_selection_coordinates()
                        onRun_selection_command: (operation) => dock.app.commands.run_selection_command(operation)
                    }
                }
                Loader {
                    objectName: "view_mode_hint_loader"
                    active: dock.tab === 0 && dock.plane_viewer_shown
                    visible: active
                    sourceComponent: ViewModeHint {
                        objectName: "view_mode_hint"
                        width: dock.page_width
                        plane_view: dock.app.navigation.plane_view_has_axis
                        onReturn_to_xy: dock.app.view.set_view_mode(Codes.ViewMode.Xy)
                    }
                }
                Loader {
                    objectName: "history_panel_loader"
                    active: dock.tab === 4
                    visible: active
                    sourceComponent: HistoryPanel {
                        objectName: "history_panel"
                        width: dock.page_width
                        history_entries: dock.app.history.history_entries_model
                        can_undo: dock.app.history.history_can_undo
                        can_redo: dock.app.history.history_can_redo
                        // Undo and Redo act only on the plain image view.
                        edits_blocked: dock.plane_viewer_shown || dock.volume_shown
                        onUndo: dock.app.history.undo()
                        onRedo: dock.app.history.redo()
                    }
                }
                Loader {
                    objectName: "display_panel_loader"
                    active: dock.tab === 1
                    visible: active
                    sourceComponent: DisplayPanel {
                        objectName: "display_panel"
                        app: dock.app
                        width: dock.page_width
                        height: Math.max(implicitHeight, pages.height)
                    }
                }
                Loader {
                    objectName: "roi_manager_loader"
                    active: dock.tab === 3
                    visible: active
                    sourceComponent: RoiManagerPanel {
                        objectName: "roi_manager"
                        readonly property RoisGroup rois: dock.app.rois
                        width: dock.page_width
                        height: Theme.inspector_rois_height
                        Binding on roi_index { value: rois.roi_index }
                        onRoi_indexChanged: rois.roi_index = roi_index
                        roi_names: rois.roi_names_model
                        roi_show_all: rois.roi_show_all
                        onAdd_roi: rois.add_roi()
                        onDelete_roi: rois.delete_roi()
                        onRename_roi: rois.rename_roi()
                        onMeasure_rois: rois.measure_rois()
                        onOpen_roi_set: rois.open_roi_set()
                        onSave_roi_set: rois.save_roi_set()
                        onShow_measure_across: dock.app.measure_across.show_measure_across()
                        onSelect_roi: (row) => rois.select_roi(row)
                        onSet_show_all_rois: (on) => rois.set_show_all_rois(on)
                        // The list closes first; the return to the Tool tab then drops this page.
                        onClose: {
                            rois.rois_visible = false
                            dock.inspector.inspector_tab = 0
                        }
                    }
                }
                Loader {
                    objectName: "threshold_panel_loader"
                    active: dock.tab === 2
                    visible: active
                    sourceComponent: ThresholdPanel {
                        objectName: "threshold_panel"
                        readonly property ThresholdGroup threshold: dock.app.threshold
                        width: dock.page_width
                        Binding on threshold_option { value: threshold.threshold_dark_background }
                        Binding on threshold_lower { value: threshold.threshold_lower }
                        Binding on threshold_upper { value: threshold.threshold_upper }
                        Binding on threshold_lower_text { value: threshold.threshold_lower_text }
                        Binding on threshold_upper_text { value: threshold.threshold_upper_text }
                        Binding on threshold_method { value: threshold.threshold_method }
                        onThreshold_optionChanged: threshold.threshold_dark_background = threshold_option
                        onThreshold_lowerChanged: threshold.threshold_lower = threshold_lower
                        onThreshold_upperChanged: threshold.threshold_upper = threshold_upper
                        onThreshold_lower_textChanged: threshold.threshold_lower_text = threshold_lower_text
                        onThreshold_upper_textChanged: threshold.threshold_upper_text = threshold_upper_text
                        onThreshold_methodChanged: threshold.threshold_method = threshold_method
                        threshold_overlay: threshold.threshold_overlay
                        threshold_histogram_min: threshold.threshold_histogram_min
                        threshold_histogram_max: threshold.threshold_histogram_max
                        threshold_method_names: threshold.threshold_method_names_model
                        threshold_range_message: threshold.threshold_range_message
                        selection_band: dock.app.tools.selection_is_area
                        onMake_mask: threshold.make_mask()
                        onCreate_mask: threshold.create_mask()
                        onAuto_threshold: threshold.auto_threshold()
                        onShow_analyze_particles: dock.app.dialogs.show_analyze_particles()
                        onApply_typed_display_range: (on) => dock.app.display.apply_typed_display_range(on)
                        onSet_threshold_range: (lower, upper) => threshold.set_threshold_range(lower, upper)
                        // The threshold goes first; the return to the Tool tab then drops this page.
                        onClose: {
                            threshold.toggle_threshold()
                            dock.inspector.inspector_tab = 0
                        }
                    }
                }
            }
        }
    }

    // The resize edge: a line along the left side and a grip that reaches into the workspace. The drag
    // is measured in scene coordinates: the grip moves with the edge, so its own coordinates would feed
    // the width back into the measure and make it oscillate.
    Rectangle {
        objectName: "inspector_resize_line"
        width: Theme.line_width
        height: dock.height
        color: Theme.border
    }
    MouseArea {
        id: grip
        objectName: "inspector_resize_grip"
        property real start_width: 0
        property real press_scene_x: 0
        x: -Theme.inspector_resize_reach
        width: Theme.inspector_resize_grip
        height: dock.height
        cursorShape: Qt.SizeHorCursor
        onPressed: (mouse) => {
            start_width = dock.inspector.inspector_width
            press_scene_x = mapToItem(null, mouse.x, mouse.y).x
        }
        onPositionChanged: (mouse) => {
            if (pressed)
                dock.inspector.inspector_width = WindowLayout.dragged_inspector_width(
                            start_width, mapToItem(null, mouse.x, mouse.y).x - press_scene_x)
        }
    }
}
