// The docked inspector's contents over the width the dock gives it: the top divider, the inspector's
// column (InspectorColumn.qml) with the pop-out button in its header, and the resize edge along the left
// side.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: dock
    required property AppWindowHandle app
    readonly property InspectorGroup inspector: app.inspector

    Rectangle {
        objectName: "inspector_top_divider"
        width: dock.width
        height: Theme.line_width
        color: Theme.divider
        opacity: Theme.inspector_divider_opacity
    }

    InspectorColumn {
        objectName: "inspector_body"
        width: dock.width
        height: dock.height
        app: dock.app
        header_button_name: "inspector_pop_out_button"
        header_button_text: "Pop out inspector"
        header_button_icon: "M8 7H4a1 1 0 0 0-1 1v12a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-4"
                            + "M11 3h9a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z"
        onHeader_button_clicked: dock.inspector.toggle_inspector_window()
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
