// What the canvas draws over the image, in this order: the floating region, the region outlines, the
// selection outline, its handles, the scale bar with its label and the outline being drawn. Each part exists
// only while its condition holds, takes no input and is placed on the displayed image rectangle, so it
// follows zoom and pan. The item covers the visible canvas; the paths are mapped onto the rectangle there,
// which keeps their strokes at one screen width and their textures at the canvas's size at any zoom.
import QtQuick
import Quellvista

Item {
    id: overlays
    required property ViewGroup view
    required property NavigationGroup navigation
    required property ToolsGroup tools
    required property OverlaysGroup marks

    // The displayed image rectangle in this item's coordinates, and the image→canvas scale on each axis;
    // a zero zoom or an empty image gives scale 0, which hides every part instead of dividing by zero.
    readonly property real display_x: view.pan_x + view.canvas_x
    readonly property real display_y: view.pan_y + view.canvas_y
    readonly property real display_width: view.scaled_canvas_width
    readonly property real display_height: view.scaled_canvas_height
    readonly property real scale_x: navigation.image_width > 0 && display_width > 0
                                    ? display_width / navigation.image_width : 0
    readonly property real scale_y: navigation.image_height > 0 && display_height > 0
                                    ? display_height / navigation.image_height : 0
    readonly property bool placed: scale_x > 0 && scale_y > 0 && isFinite(scale_x) && isFinite(scale_y)
    readonly property bool shown: marks.plane_overlays_shown && placed
    readonly property real zoom: view.canvas_zoom
    readonly property real row_zoom: view.canvas_zoom * view.alternate_view_zoom

    // 1. The floating region, clipped to the displayed image.
    Loader {
        active: overlays.marks.canvas_overlays_enabled && overlays.tools.floating_preview_visible
                && overlays.placed && overlays.zoom > 0
        sourceComponent: Item {
            objectName: "floating_region"
            x: overlays.display_x
            y: overlays.display_y
            width: overlays.display_width
            height: overlays.display_height
            clip: true
            RgbaImage {
                objectName: "floating_region_image"
                image: overlays.tools.floating_preview_mask
                x: overlays.tools.floating_preview_x * overlays.zoom
                y: overlays.tools.floating_preview_y * overlays.row_zoom
                width: overlays.marks.floating_mask_width * overlays.zoom
                height: overlays.marks.floating_mask_height * overlays.row_zoom
                smooth: false
            }
        }
    }
    // 2. The regions of the ROI Manager, clipped to the displayed image: a region of a larger image ends
    // at this one's edge.
    Loader {
        active: overlays.shown && overlays.marks.roi_outlines_path !== ""
        sourceComponent: Item {
            objectName: "roi_outlines_clip"
            x: Math.max(overlays.display_x, 0)
            y: Math.max(overlays.display_y, 0)
            width: Math.max(Math.min(overlays.display_x + overlays.display_width, overlays.width) - x, 0)
            height: Math.max(Math.min(overlays.display_y + overlays.display_height, overlays.height) - y, 0)
            clip: true
            OutlinePath {
                x: -parent.x
                y: -parent.y
                width: overlays.width
                height: overlays.height
                view_width: overlays.navigation.image_width
                view_height: overlays.navigation.image_height
                display_x: overlays.display_x
                display_y: overlays.display_y
                display_width: overlays.display_width
                display_height: overlays.display_height
                objectName: "roi_outlines"
                path: overlays.marks.roi_outlines_path
                stroke_color: Theme.roi_outline_stroke
                stroke_width: Theme.outline_stroke_width
            }
        }
    }
    // 3. The selection outline.
    Loader {
        anchors.fill: parent
        active: overlays.shown && overlays.marks.selection_outline_path !== ""
        sourceComponent: OutlinePath {
            anchors.fill: parent
            view_width: overlays.navigation.image_width
            view_height: overlays.navigation.image_height
            display_x: overlays.display_x
            display_y: overlays.display_y
            display_width: overlays.display_width
            display_height: overlays.display_height
            objectName: "selection_outline"
            path: overlays.marks.selection_outline_path
            stroke_color: Theme.selection_outline_stroke
            stroke_width: Theme.selection_stroke_width
        }
    }
    // The transformed selection the selection dialog previews, in cyan over the selection.
    Loader {
        anchors.fill: parent
        active: overlays.shown && overlays.marks.selection_preview_path !== ""
        sourceComponent: OutlinePath {
            anchors.fill: parent
            view_width: overlays.navigation.image_width
            view_height: overlays.navigation.image_height
            display_x: overlays.display_x
            display_y: overlays.display_y
            display_width: overlays.display_width
            display_height: overlays.display_height
            objectName: "selection_preview"
            path: overlays.marks.selection_preview_path
            stroke_color: Theme.selection_preview_stroke
            stroke_width: Theme.selection_stroke_width
        }
    }
    // 4. The handles, hidden while the Pan or the Zoom tool is chosen.
    Loader {
        anchors.fill: parent
        active: overlays.shown && overlays.marks.selection_handles_path !== ""
                && overlays.tools.current_tool !== Codes.Tool.Pan && overlays.tools.current_tool !== Codes.Tool.Zoom
        sourceComponent: OutlinePath {
            anchors.fill: parent
            view_width: overlays.navigation.image_width
            view_height: overlays.navigation.image_height
            display_x: overlays.display_x
            display_y: overlays.display_y
            display_width: overlays.display_width
            display_height: overlays.display_height
            objectName: "selection_handles"
            path: overlays.marks.selection_handles_path
            stroke_color: Theme.selection_outline_stroke
            fill_color: Theme.selection_handle_fill
            stroke_width: Theme.outline_stroke_width
        }
    }
    // 5. The scale bar.
    Loader {
        active: overlays.shown && overlays.marks.scale_bar_visible
        sourceComponent: Rectangle {
            objectName: "scale_bar"
            color: overlays.marks.scale_bar_color
            x: overlays.display_x + overlays.marks.scale_bar_x * overlays.scale_x
            y: overlays.display_y + overlays.marks.scale_bar_y * overlays.scale_y
            width: overlays.marks.scale_bar_width * overlays.scale_x
            height: overlays.marks.scale_bar_height * overlays.scale_y
        }
    }
    // 6. Its label, centred over the bar in a box as wide as the displayed image.
    Loader {
        readonly property real font_size: overlays.marks.scale_bar_font_size * overlays.scale_x
        active: overlays.shown && overlays.marks.scale_bar_visible && overlays.marks.scale_bar_label !== ""
                && font_size > 0
        sourceComponent: Text {
            objectName: "scale_bar_label"
            textFormat: Text.PlainText
            text: overlays.marks.scale_bar_label
            color: overlays.marks.scale_bar_color
            font.bold: true
            font.pixelSize: Math.max(1, Math.round(overlays.marks.scale_bar_font_size * overlays.scale_x))
            horizontalAlignment: Text.AlignHCenter
            width: overlays.display_width
            x: overlays.display_x + (overlays.marks.scale_bar_x + overlays.marks.scale_bar_width / 2) * overlays.scale_x
               - overlays.display_width / 2
            y: overlays.display_y + overlays.marks.scale_bar_thickness * overlays.scale_y
        }
    }
    // 7. The outline being drawn, or a previewed change of the selection.
    Loader {
        anchors.fill: parent
        active: overlays.shown && overlays.marks.floating_region_path !== ""
        sourceComponent: OutlinePath {
            anchors.fill: parent
            view_width: overlays.navigation.image_width
            view_height: overlays.navigation.image_height
            display_x: overlays.display_x
            display_y: overlays.display_y
            display_width: overlays.display_width
            display_height: overlays.display_height
            objectName: "provisional_outline"
            path: overlays.marks.floating_region_path
            stroke_color: Theme.provisional_outline_stroke
            stroke_width: Theme.selection_stroke_width
        }
    }
}
