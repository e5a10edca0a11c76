// The window's own button cluster at the right end of the tab row, while the platform draws no
// toolbar: tile overview, side by side, open file, open folder, find command and the inspector toggle.
import QtQuick
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: cluster
    required property DocumentsGroup documents
    required property MultiImageGroup multi_image
    required property ViewGroup view
    required property PaletteGroup palette
    required property InspectorGroup inspector
    // The layout buttons act only with more than one image or while the comparison view is shown.
    readonly property bool layouts_enabled: documents.tab_titles_model.count > 1 || view.multi_image_active
    readonly property bool side_by_side_shown: view.multi_image_active
                                               && documents.workspace_layout === Codes.WorkspaceLayout.SideBySide

    implicitWidth: layout.implicitWidth + 2 * Theme.margin
    implicitHeight: Theme.button_cluster_height
    color: Theme.window_background
    clip: true

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: Theme.margin
        anchors.rightMargin: Theme.margin
        anchors.topMargin: Theme.small_margin
        anchors.bottomMargin: Theme.small_margin
        spacing: Theme.button_spacing

        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: 0
        }
        ToolButton {
            objectName: "tile_overview_button"
            text: "Tile overview"
            icon_path: "M4 3h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
                       + "M15 3h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
                       + "M15 14h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
                       + "M4 14h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
            enabled: cluster.layouts_enabled
            checked: cluster.view.multi_image_active && cluster.documents.workspace_layout === Codes.WorkspaceLayout.Tiles
            onClicked: cluster.multi_image.toggle_tile_overview()
            Layout.preferredWidth: Theme.tool_button_width
            Layout.preferredHeight: Theme.button_size
        }
        ToolButton {
            objectName: "side_by_side_button"
            text: "Side by side"
            icon_path: "M4 4h5a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-14a1 1 0 0 1 1-1z"
                       + "M15 4h5a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-14a1 1 0 0 1 1-1z"
            enabled: cluster.layouts_enabled
            checked: cluster.side_by_side_shown
            onClicked: cluster.multi_image.set_workspace_layout(cluster.side_by_side_shown
                                                                ? Codes.WorkspaceLayout.SingleImage
                                                                : Codes.WorkspaceLayout.SideBySide)
            Layout.preferredWidth: Theme.tool_button_width
            Layout.preferredHeight: Theme.button_size
        }
        ToolButton {
            objectName: "open_file_button"
            text: "Open file"
            icon_stroke: 1.8
            icon_path: "M14 3H6a1 1 0 0 0-1 1v16a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8zM14 3v5h5"
                       + "M9.5 10.5a1 1 0 1 0 0.01 0zM7.5 18l3-3 2 2 1.5-1.5 2.5 2.5"
            onClicked: cluster.documents.open_file()
            Layout.preferredWidth: Theme.tool_button_width
            Layout.preferredHeight: Theme.button_size
        }
        ToolButton {
            objectName: "open_folder_button"
            text: "Open folder"
            icon_stroke: 1.8
            icon_path: "M6 14L7.5 10L21.5 10L18.5 20L3 20L3 5L9 5L11 8L19 8L19 10"
            onClicked: cluster.documents.open_folder()
            Layout.preferredWidth: Theme.tool_button_width
            Layout.preferredHeight: Theme.button_size
        }
        ToolButton {
            objectName: "find_command_button"
            text: "Find command (Ctrl/\u2318 Shift P)"
            icon_stroke: 1.8
            icon_path: "M17 10.5A6.5 6.5 0 1 1 4 10.5A6.5 6.5 0 1 1 17 10.5ZM16 16L21 21"
            onClicked: cluster.palette.show_command_palette()
            Layout.preferredWidth: Theme.tool_button_width
            Layout.preferredHeight: Theme.button_size
        }
        ToolButton {
            objectName: "inspector_toggle_button"
            text: "Show or hide inspector"
            icon_stroke: 1.8
            icon_path: "M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-14a2 2 0 0 1-2-2v-14a2 2 0 0 1 2-2zM15 3V21"
            checked: cluster.inspector.inspector_visible
            onClicked: cluster.inspector.inspector_visible = !cluster.inspector.inspector_visible
            Layout.preferredWidth: Theme.tool_button_width
            Layout.preferredHeight: Theme.button_size
        }
    }
}
