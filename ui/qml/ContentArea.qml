// The content area: the image canvas (or the plane viewer panel in its place), the docked inspector at
// the right and the docked results panel at the bottom, with the widths and heights they take from the
// canvas.
import QtQuick
import Quellvista

Item {
    id: area
    required property AppWindowHandle app
    clip: true

    ImageCanvas {
        objectName: "image_canvas"
        app: area.app
        x: 0
        y: 0
        width: Math.max(1, area.width - area.app.fit_offset_x)
        height: Math.max(1, area.height - area.app.fit_offset_y)
        visible: !area.app.plane_viewer_active
    }

    Item {
        objectName: "plane_viewer_panel"
        width: Math.max(0, area.width - area.app.fit_offset_x)
        height: area.height - area.app.fit_offset_y
        visible: area.app.plane_viewer_active
        Text {
            objectName: "plane_viewer_caption"
            x: 8
            y: 4
            text: area.app.plane_view_title
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: (area.app.scheme.dark_background ? "#EDEDED" : "#252529")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        objectName: "inspector_dock"
        x: area.width - width
        width: area.app.fit_offset_x
        height: area.height - area.app.fit_offset_y
        visible: width > 0
        color: area.app.window_background
        Rectangle {
            width: 1
            height: parent.height
            color: (area.app.scheme.dark_background ? "#454545" : "#CECED4")
        }
    }

    Rectangle {
        objectName: "results_panel"
        y: area.height - height
        width: area.width
        height: area.app.fit_offset_y
        visible: height > 0
        color: area.app.window_background
        Rectangle {
            width: parent.width
            height: 1
            color: (area.app.scheme.dark_background ? "#454545" : "#CECED4")
        }
    }
}
