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
        function onKey_handler_focus_requested() { root.focus_key_handler_itself() }
    }

    // Keyboard focus onto the key-handling element itself. Focusing a focus scope hands the focus on to the
    // child that last had it inside the scope (the tab strip after a tab click), whose own key handler would
    // then take the arrows; so that child, and any scope between, lets go of its focus in turn. A control
    // that is a scope of its own (the line width's spin box) keeps its editor focused while it holds the
    // focus itself, so the whole chain up to the handler lets go at once.
    function focus_key_handler_itself() {
        keyHandler.forceActiveFocus()
        let item = root.Window.activeFocusItem
        while (item && item !== keyHandler) {
            for (let up = item; up && up !== keyHandler; up = up.parent) up.focus = false
            const next = root.Window.activeFocusItem
            if (next === item) break
            item = next
        }
    }

    // The first swapped frame lets the parts that it did not show be made (DeferredLoader), from the event
    // loop once the frame's own work is done. While the window waits for its first picture (a file given
    // at start), that picture comes first: making those parts holds the event loop for a while.
    Connections {
        target: root.Window.window
        enabled: !WindowStartup.first_frame_shown
        function onFrameSwapped() {
            if (!root.app.view.loading_visible) Qt.callLater(() => { WindowStartup.first_frame_shown = true })
        }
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
        // A line field passes up the arrows it cannot move by (Up and Down, Left at its start, Right at its
        // end) and Return after its own accept: they stay the field's, never the canvas's nudges, slice
        // steps or outline finish. Escape still comes through.
        Keys.onPressed: (event) => {
            const focused = root.Window.activeFocusItem
            const field_key = event.key === Qt.Key_Up || event.key === Qt.Key_Down || event.key === Qt.Key_Left
                              || event.key === Qt.Key_Right || event.key === Qt.Key_Return
                              || event.key === Qt.Key_Enter
            if (field_key && focused !== null && focused.echoMode !== undefined) {
                event.accepted = false
                return
            }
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

                    // Loaded by URL, as the canvas's parts are (ContentArea.qml).
                    Loader {
                        id: tileOptions
                        objectName: "tile_options_loader"
                        active: root.app.view.multi_image_active
                                && root.app.documents.workspace_layout === Codes.WorkspaceLayout.SideBySide
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredHeight: active && item ? item.implicitHeight : 0
                        Component.onCompleted: setSource(Qt.resolvedUrl("TileOptionsBar.qml"),
                                                         { objectName: "tile_options_bar" })
                    }
                    // Linked both ways: the window's states reach the bar whenever they change, and a click
                    // writes them back.
                    Binding {
                        target: tileOptions.item
                        property: "linked_cursors"
                        value: root.app.multi_image.linked_cursors
                    }
                    Binding {
                        target: tileOptions.item
                        property: "sync_position"
                        value: root.app.multi_image.sync_tile_views
                    }
                    Binding {
                        target: tileOptions.item
                        property: "use_calibration"
                        value: root.app.multi_image.calibrated_comparison
                    }
                    Connections {
                        target: tileOptions.item
                        function onLinked_cursorsChanged() {
                            root.app.multi_image.linked_cursors = tileOptions.item.linked_cursors
                        }
                        function onSync_positionChanged() {
                            root.app.multi_image.sync_tile_views = tileOptions.item.sync_position
                        }
                        function onUse_calibrationChanged() {
                            root.app.multi_image.calibrated_comparison = tileOptions.item.use_calibration
                        }
                        function onFit_all() { root.app.multi_image.reset_comparison_area() }
                        function onSingle_image() {
                            root.app.multi_image.set_workspace_layout(Codes.WorkspaceLayout.SingleImage)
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

                    // The rows of a document's channels, planes and times, hidden while there is none:
                    // made after the window's first frame, or as soon as one is shown.
                    DeferredLoader {
                        objectName: "channel_row"
                        needed: root.app.navigation.channel_row_height > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.app.navigation.channel_row_height
                        visible: root.app.navigation.channel_row_height > 0
                        source_url: Qt.resolvedUrl("ChannelRow.qml")
                        source_properties: ({ navigation: root.app.navigation })
                    }
                    DeferredLoader {
                        objectName: "z_row"
                        needed: root.app.navigation.z_row_height > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.app.navigation.z_row_height
                        visible: root.app.navigation.z_row_height > 0
                        source_url: Qt.resolvedUrl("ZRow.qml")
                        source_properties: ({ navigation: root.app.navigation, volume: root.app.volume, view: root.app.view })
                    }
                    DeferredLoader {
                        objectName: "time_row"
                        needed: root.app.navigation.time_row_height > 0
                        Layout.fillWidth: true
                        Layout.preferredHeight: root.app.navigation.time_row_height
                        visible: root.app.navigation.time_row_height > 0
                        source_url: Qt.resolvedUrl("TimeRow.qml")
                        source_properties: ({ navigation: root.app.navigation, volume: root.app.volume, view: root.app.view })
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

    // Files dropped on the window and the viewport's context menu.
    FileDropArea { anchors.fill: parent; documents: root.app.documents }
    ViewportContextMenu { app: root.app }
    // The dialogs and file panels (DialogHosts), made after the first frame or as soon as one is asked for.
    DeferredLoader {
        id: dialogHosts
        objectName: "dialog_hosts"
        needed: root.app.documents.modal_open
        y: mainRow.y
        width: root.width
        height: mainRow.height
        source_url: Qt.resolvedUrl("DialogHosts.qml")
        source_properties: ({ app: root.app })
    }
    Connections {
        target: dialogHosts.item
        function onFocus_returned() { root.focus_key_handler_itself() }
    }
    Component.onCompleted: root.app.report_content_size(content_width, content_height)
}
