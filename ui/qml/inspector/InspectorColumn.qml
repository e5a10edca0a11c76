// The inspector's column, shared by the docked inspector and the detached inspector window: the header
// with its one button, the five tab buttons, the 3-D hint, the threshold-overlay row and the scrolling
// page of the selected tab, over the width it is given with 10 px padding. Every optional part and page
// is built when its condition turns true and dropped when it turns false, so switching tabs rebuilds the
// page from the values of `app`; the pages are wired to `app` here, and the Display page reads it itself.
// The docked inspector passes the main window; the detached window passes its own copy of the main
// window's values, whose commands the application forwards.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: body
    required property AppWindowHandle app
    readonly property InspectorGroup inspector: app.inspector
    readonly property int tab: inspector.inspector_tab
    readonly property bool plane_viewer_shown: app.volume.plane_viewer_active
    readonly property bool volume_shown: app.volume.volume_view_shown
    readonly property real inner_width: Math.max(width - 2 * Theme.inspector_padding, 0)
    // The pages leave room for the vertical scroll bar.
    readonly property real page_width: Math.max(inner_width - Theme.inspector_scroll_bar_width, 0)
    // The header row and its one button: popping the docked inspector out, or docking the window.
    property bool header_shown: true
    required property string header_button_name
    required property string header_button_text
    required property string header_button_icon
    signal header_button_clicked()
    // The ROIs page is 320 px high; filling, it takes the page area's whole height when that is more, and
    // its region list grows with it (the detached window, which the user makes as tall as the list needs).
    property bool roi_page_fills_height: false

    // Tab button k is selected while the tab is k and asks for tab k.
    component InspectorTab: InspectorTabButton {
        required property int index
        objectName: "inspector_tab_" + index
        selected: body.tab === index
        onClicked: body.inspector.set_inspector_tab(index)
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredWidth: 0
        Layout.preferredHeight: Theme.inspector_tab_height
    }

    ColumnLayout {
        id: column
        objectName: "inspector_column"
        x: Theme.inspector_padding
        y: Theme.inspector_padding
        width: body.inner_width
        height: Math.max(body.height - 2 * Theme.inspector_padding, 0)
        spacing: Theme.inspector_padding

        RowLayout {
            objectName: "inspector_header"
            visible: body.header_shown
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
                objectName: body.header_button_name
                text: body.header_button_text
                icon_path: body.header_button_icon
                icon_stroke: 1.7
                onClicked: body.header_button_clicked()
                Layout.preferredWidth: Theme.tool_button_width
                Layout.preferredHeight: Theme.button_size
            }
        }

        RowLayout {
            objectName: "inspector_tab_bar"
            spacing: Theme.inspector_tab_spacing
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.inspector_tab_height
            InspectorTab { index: Codes.InspectorPage.Tool; text: "Tool" }
            InspectorTab { index: Codes.InspectorPage.Display; text: "Display" }
            InspectorTab { index: Codes.InspectorPage.Mask; text: "Mask" }
            InspectorTab { index: Codes.InspectorPage.Rois; text: "ROIs" }
            InspectorTab { index: Codes.InspectorPage.History; text: "History" }
        }

        Loader {
            objectName: "volume_hint_loader"
            active: body.volume_shown && body.tab === Codes.InspectorPage.Tool
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: item ? item.implicitHeight : 0
            sourceComponent: VolumeViewHint {
                objectName: "volume_hint"
                view_mode: body.app.volume.volume_view_mode
            }
        }

        Loader {
            objectName: "threshold_overlay_loader"
            active: body.app.threshold.threshold_overlay
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.inspector_row_height
            sourceComponent: ThresholdOverlayRow {
                objectName: "threshold_overlay_row"
                overlay_shown: body.app.threshold.threshold_overlay_shown
                overlay_drawable: body.app.view.plain_image_view
                edit_shown: body.tab !== Codes.InspectorPage.Mask
                onOverlay_toggled: (shown) => body.app.threshold.set_threshold_overlay_shown(shown)
                onEdit: body.inspector.set_inspector_tab(Codes.InspectorPage.Mask)
            }
        }

        Flickable {
            id: pages
            objectName: "inspector_pages"
            clip: true
            contentWidth: body.page_width
            contentHeight: page_column.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            Layout.fillWidth: true
            Layout.maximumWidth: body.inner_width
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.inspector_min_page_height
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
                width: Theme.inspector_scroll_bar_width
            }

            Column {
                id: page_column
                width: body.page_width
                spacing: Theme.inspector_page_spacing

                Loader {
                    objectName: "tool_settings_loader"
                    active: body.tab === Codes.InspectorPage.Tool && !body.plane_viewer_shown && !body.volume_shown
                    visible: active
                    sourceComponent: ToolSettingsSection {
                        objectName: "tool_settings"
                        readonly property ToolsGroup tools: body.app.tools
                        width: body.page_width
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
                        preset_names: body.app.scope.preset_names_model
                        selection_outline_path: body.app.overlays.selection_outline_path
                        selection_editor_message: tools.selection_editor_message
                        selection_kind_name: tools.selection_kind_name
                        selection_band: tools.selection_is_area
                        selection_outline_visible: tools.has_selection
                        selection_kind: tools.selection_editor_layout
                        threshold_overlay: body.app.threshold.threshold_overlay
                        threshold_upper_text: body.app.threshold.threshold_upper_text
                        threshold_lower_text: body.app.threshold.threshold_lower_text
                        selected_tool: tools.current_tool
                        threshold_wand: tools.wand_threshold_overlay
                        onCreate_mask: body.app.threshold.create_mask()
                        onMeasure: body.app.results.measure()
                        onApply_session_preset: (index) => tools.apply_session_preset(index)
                        onAdd_roi: body.app.rois.add_roi()
                        onUpdate_selection_coordinates: tools.update_selection_coordinates()
                        onRun_selection_command: (operation) => body.app.commands.run_selection_command(operation)
                    }
                }
                Loader {
                    objectName: "view_mode_hint_loader"
                    active: body.tab === Codes.InspectorPage.Tool && body.plane_viewer_shown
                    visible: active
                    sourceComponent: ViewModeHint {
                        objectName: "view_mode_hint"
                        width: body.page_width
                        plane_view: body.app.navigation.plane_view_has_axis
                        onReturn_to_xy: body.app.view.set_view_mode(Codes.ViewMode.Xy)
                    }
                }
                Loader {
                    objectName: "history_panel_loader"
                    active: body.tab === Codes.InspectorPage.History
                    visible: active
                    sourceComponent: HistoryPanel {
                        objectName: "history_panel"
                        width: body.page_width
                        history_entries: body.app.history.history_entries_model
                        can_undo: body.app.history.history_can_undo
                        can_redo: body.app.history.history_can_redo
                        // Undo and Redo act only on the plain image view.
                        edits_blocked: body.plane_viewer_shown || body.volume_shown
                        onUndo: body.app.history.undo()
                        onRedo: body.app.history.redo()
                        onEntry_selected: (index) => body.app.history.select_history_entry(index)
                    }
                }
                Loader {
                    objectName: "display_panel_loader"
                    active: body.tab === Codes.InspectorPage.Display
                    visible: active
                    sourceComponent: DisplayPanel {
                        objectName: "display_panel"
                        app: body.app
                        width: body.page_width
                        height: Math.max(implicitHeight, pages.height)
                    }
                }
                Loader {
                    objectName: "roi_manager_loader"
                    active: body.tab === Codes.InspectorPage.Rois
                    visible: active
                    sourceComponent: RoiManagerPanel {
                        objectName: "roi_manager"
                        readonly property RoisGroup rois: body.app.rois
                        width: body.page_width
                        height: body.roi_page_fills_height ? Math.max(Theme.inspector_rois_height, pages.height)
                                                           : Theme.inspector_rois_height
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
                        onShow_measure_across: body.app.measure_across.show_measure_across()
                        onSelect_roi: (row) => rois.select_roi(row)
                        onSet_show_all_rois: (on) => rois.set_show_all_rois(on)
                        // The list closes first; the return to the Tool tab then drops this page.
                        onClose: {
                            rois.rois_visible = false
                            body.inspector.inspector_tab = Codes.InspectorPage.Tool
                        }
                    }
                }
                Loader {
                    objectName: "threshold_panel_loader"
                    active: body.tab === Codes.InspectorPage.Mask
                    visible: active
                    sourceComponent: ThresholdPanel {
                        objectName: "threshold_panel"
                        readonly property ThresholdGroup threshold: body.app.threshold
                        width: body.page_width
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
                        selection_band: body.app.tools.selection_is_area
                        onThreshold_create_mask: threshold.threshold_create_mask()
                        onSet_dark_background: on => threshold.set_dark_background(on)
                        onCreate_mask: threshold.create_mask()
                        onAuto_threshold: threshold.auto_threshold()
                        onShow_analyze_particles: body.app.dialogs.show_analyze_particles()
                        onApply_typed_display_range: (on) => body.app.display.apply_typed_display_range(on)
                        onSet_threshold_range: (lower, upper) => threshold.set_threshold_range(lower, upper)
                        // The threshold goes first; the return to the Tool tab then drops this page.
                        onClose: {
                            threshold.toggle_threshold()
                            body.inspector.inspector_tab = Codes.InspectorPage.Tool
                        }
                    }
                }
            }
        }
    }
}
