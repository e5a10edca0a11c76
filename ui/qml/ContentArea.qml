// The content area: the image canvas (or the plane viewer panel in its place), the docked inspector at
// the right and the docked results panel at the bottom, with the widths and heights they take from the
// canvas.
import QtQuick
import Quellvista

Item {
    id: area
    required property DocumentsGroup documents
    required property ViewGroup view
    required property VolumeGroup volume
    required property NavigationGroup navigation
    clip: true

    ImageCanvas {
        objectName: "image_canvas"
        documents: area.documents
        view: area.view
        volume: area.volume
        x: 0
        y: 0
        width: Math.max(1, area.width - area.view.fit_offset_x)
        height: Math.max(1, area.height - area.view.fit_offset_y)
        visible: !area.volume.plane_viewer_active
    }

    Item {
        objectName: "plane_viewer_panel"
        width: Math.max(0, area.width - area.view.fit_offset_x)
        height: area.height - area.view.fit_offset_y
        visible: area.volume.plane_viewer_active
        Text {
            objectName: "plane_viewer_caption"
            x: Theme.margin
            y: Theme.small_margin
            text: area.navigation.plane_view_title
            textFormat: Text.PlainText
            font.pixelSize: Theme.small_font_size
            color: Theme.caption_text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    Rectangle {
        objectName: "inspector_dock"
        x: area.width - width
        width: area.view.fit_offset_x
        height: area.height - area.view.fit_offset_y
        visible: width > 0
        color: Theme.window_background
        Rectangle {
            width: Theme.line_width
            height: parent.height
            color: Theme.divider
        }
    }

    Rectangle {
        objectName: "results_panel"
        y: area.height - height
        width: area.width
        height: area.view.fit_offset_y
        visible: height > 0
        color: Theme.window_background
        Rectangle {
            width: parent.width
            height: Theme.line_width
            color: Theme.divider
        }
    }
}
