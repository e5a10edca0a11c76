// The body of the main window: the layout skeleton of box layouts, the groups of the window's interface
// handed to its parts, and the window-level focus.
import QtQuick
import QtQuick.Layouts
import Quellvista

Item {
    id: root
    required property AppWindowHandle app

    anchors.fill: parent
    implicitWidth: Theme.window_width
    implicitHeight: Theme.window_height
    // For the harness: the parts that the first frame did not show are made (DeferredLoader).
    readonly property bool first_frame_shown: WindowStartup.first_frame_shown

    // Private to the window: the size of the content area, reported to the handle for its bindings.
    readonly property real content_width: Math.max(mainColumn.width, 0)
    readonly property real content_height: contentArea.height
    onContent_widthChanged: root.app.report_content_size(content_width, content_height)
    onContent_heightChanged: root.app.report_content_size(content_width, content_height)

    Connections {
        target: root.app
        function onKey_handler_focus_requested() { keyHandler.forceActiveFocus() }
    }

    // The first swapped frame lets the parts that it did not show be made (DeferredLoader), from the event
    // loop once the frame's own work is done.
    Connections {
        target: root.Window.window
        enabled: !WindowStartup.first_frame_shown
        function onFrameSwapped() { Qt.callLater(() => { WindowStartup.first_frame_shown = true }) }
    }

    Rectangle {
        anchors.fill: parent
        color: root.app.chrome.window_background
    }

    // The main key-handling element: keyboard focus returns here after dialogs and popups. It stays
    // enabled under a modal dialog, so that Escape still cancels the selection transform dialog; the
    // handle refuses every other key then.
    FocusScope {
        id: keyHandler
        objectName: "key_handler"
        anchors.fill: parent
        focus: true
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            event.accepted = root.app.key_pressed(event.key, event.text, event.modifiers)
        }
        Keys.onReleased: (event) => {
            if (event.isAutoRepeat) return
            event.accepted = root.app.key_released(event.key, event.text)
        }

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
                    Layout.preferredWidth: Theme.tool_palette_width
                    Layout.minimumWidth: Theme.tool_palette_width
                    Layout.maximumWidth: Theme.tool_palette_width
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
                        documents: root.app.documents
                        chrome: root.app.chrome
                        toolbar_items: root.app.toolbar_items
                        Layout.fillWidth: true
                    }

                    Loader {
                        objectName: "tile_options_loader"
                        active: root.app.view.multi_image_active
                                && root.app.documents.workspace_layout === Codes.WorkspaceLayout.SideBySide
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredHeight: active && item ? item.implicitHeight : 0
                        sourceComponent: TileOptionsBar {
                            objectName: "tile_options_bar"
                            // Linked both ways: the window's states reach the bar whenever they change, and
                            // a click writes them back.
                            Binding on linked_cursors { value: root.app.multi_image.linked_cursors }
                            Binding on sync_position { value: root.app.multi_image.sync_tile_views }
                            Binding on use_calibration { value: root.app.multi_image.calibrated_comparison }
                            onLinked_cursorsChanged: root.app.multi_image.linked_cursors = linked_cursors
                            onSync_positionChanged: root.app.multi_image.sync_tile_views = sync_position
                            onUse_calibrationChanged: root.app.multi_image.calibrated_comparison = use_calibration
                            onFit_all: root.app.multi_image.reset_comparison_area()
                            onSingle_image: root.app.multi_image.set_workspace_layout(Codes.WorkspaceLayout.SingleImage)
                        }
                    }

                    ContentArea {
                        id: contentArea
                        objectName: "content_area"
                        app: root.app
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumHeight: 0
                    }

                    ChannelRow {
                        objectName: "channel_row"
                        navigation: root.app.navigation
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.app.navigation.channel_row_height
                        visible: root.app.navigation.channel_row_height > 0
                    }
                    ZRow {
                        objectName: "z_row"
                        navigation: root.app.navigation
                        volume: root.app.volume
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.app.navigation.z_row_height
                        visible: root.app.navigation.z_row_height > 0
                    }
                    TimeRow {
                        objectName: "time_row"
                        navigation: root.app.navigation
                        volume: root.app.volume
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.app.navigation.time_row_height
                        visible: root.app.navigation.time_row_height > 0
                    }

                    StatusLine {
                        objectName: "status_bar"
                        status: root.app.status
                        Layout.fillWidth: true
                        Layout.preferredHeight: Theme.status_bar_height
                        Layout.minimumHeight: Theme.status_bar_height
                        Layout.maximumHeight: Theme.status_bar_height
                    }
                }
            }
        }
    }

    // Files dropped on the window, the open panels and the open road's dialogs over the content area.
    FileDropArea { anchors.fill: parent; documents: root.app.documents }
    ViewportContextMenu { app: root.app }
    Loader {
        objectName: "zarr_channel_host"
        active: root.app.dialogs.zarr_dialog_visible
        y: mainRow.y
        width: root.width
        height: mainRow.height
        sourceComponent: ZarrChannelDialog {
            channels: root.app.dialogs.zarr_channels_model
            selected_count: root.app.dialogs.zarr_selected_count
            source_text: root.app.dialogs.zarr_dialog_title
            available_width: root.width
            available_height: mainRow.height
            onResult: open => {
                root.app.dialogs.zarr_channels_result(open)
                if (!open) keyHandler.forceActiveFocus()
            }
            onSelect_all_channels: all => root.app.dialogs.select_all_zarr_channels(all)
            onSet_channel_selected: (index, on) => root.app.dialogs.set_zarr_channel_selected(index, on)
        }
    }
    PreferencesHost {
        objectName: "preferences_host"
        preferences: root.app.preferences
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    MeasureAcrossHost {
        objectName: "measure_across_host"
        measure_across: root.app.measure_across
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    SetMeasurementsHost {
        objectName: "set_measurements_host"
        measurements: root.app.measurements
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    ImageCalculatorHost {
        objectName: "image_calculator_host"
        dialogs: root.app.dialogs
        documents: root.app.documents
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    SubtractBackgroundHost {
        objectName: "subtract_background_host"
        dialogs: root.app.dialogs
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    CommandPaletteHost {
        objectName: "command_palette_host"
        finder: root.app.palette
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    AnalyzeParticlesHost {
        objectName: "analyze_particles_host"
        dialogs: root.app.dialogs
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    // The processing-scope card and, over it, its before/after preview.
    ProcessScopeHost {
        objectName: "process_scope_host"
        scope: root.app.scope
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    TransformSelectionHost {
        objectName: "transform_selection_host"
        selection_dialog: root.app.transform
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    ProcessingPreviewHost {
        objectName: "processing_preview_host"
        scope: root.app.scope
        y: mainRow.y
        width: root.width
        height: mainRow.height
    }
    PlotPanelHost {
        objectName: "plot_panel_host"
        dialogs: root.app.dialogs
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    ImageInfoHost {
        objectName: "image_info_host"
        dialogs: root.app.dialogs
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    ImageParamsHost {
        objectName: "image_params_host"
        param_dialog: root.app.param_dialog
        navigation: root.app.navigation
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    ExportMovieHost {
        objectName: "export_movie_host"
        movie: root.app.movie
        y: mainRow.y
        width: root.width
        height: mainRow.height
    }
    // The text-input dialog, and above it the question dialog; both give focus back to the key handler.
    TextInputHost {
        objectName: "text_input_host"
        dialogs: root.app.dialogs
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    QuestionHost {
        objectName: "question_host"
        dialogs: root.app.dialogs
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }

    // The file panels, over every dialog that asks for one (Export Movie's destination, the ROI Manager's);
    // declared last, so that they lie above them all.
    OpenPanelHost {
        objectName: "file_panel_host"
        open_panel: root.app.open_panel
        save_panel: root.app.save_panel
        y: mainRow.y
        width: root.width
        height: mainRow.height
        onFocus_returned: keyHandler.forceActiveFocus()
    }
    Component.onCompleted: root.app.report_content_size(content_width, content_height)
}
