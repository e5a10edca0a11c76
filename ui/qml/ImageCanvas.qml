// The image canvas: the rendered frame on the shared RGBA image item at the view's zoom and pan, the
// 3-D view area, and the loading badge while an open is pending.
import QtQuick
import Quellvista

Rectangle {
    id: canvas
    required property DocumentsGroup documents
    required property ViewGroup view
    required property VolumeGroup volume
    color: Theme.canvas_background
    clip: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "Image canvas"

    RgbaImage {
        objectName: "frame_image"
        image: canvas.view.frame_image
        x: canvas.view.pan_x + canvas.view.frame_origin_x * canvas.view.canvas_zoom
        y: canvas.view.pan_y + canvas.view.frame_origin_y * canvas.view.alternate_view_zoom * canvas.view.canvas_zoom
        width: canvas.view.frame_extent_x * canvas.view.canvas_zoom
        height: canvas.view.frame_extent_y * canvas.view.alternate_view_zoom * canvas.view.canvas_zoom
        smooth: false
        Accessible.role: Accessible.Graphic
    }

    // The detail layer: a whole plane, or the finer tiles drawn over the base frame.
    RgbaImage {
        objectName: "secondary_frame_image"
        image: canvas.view.secondary_frame_image
        x: canvas.view.pan_x + canvas.view.secondary_frame_origin_x * canvas.view.canvas_zoom
        y: canvas.view.pan_y + canvas.view.secondary_frame_origin_y * canvas.view.alternate_view_zoom * canvas.view.canvas_zoom
        width: canvas.view.secondary_frame_extent_x * canvas.view.canvas_zoom
        height: canvas.view.secondary_frame_extent_y * canvas.view.alternate_view_zoom * canvas.view.canvas_zoom
        smooth: false
        Accessible.role: Accessible.Graphic
    }

    Item {
        objectName: "volume_view_area"
        anchors.fill: parent
        visible: canvas.volume.volume_view_shown
        Accessible.role: Accessible.Graphic
        Accessible.name: "3D volume canvas"
    }

    Loader {
        objectName: "failure_overlay_loader"
        anchors.fill: parent
        active: canvas.documents.inspector_available && !canvas.view.multi_image_active
                && canvas.documents.opens_in_progress === 0 && canvas.view.canvas_error_text !== ""
        sourceComponent: CanvasFailureOverlay { view: canvas.view }
    }

    Loader {
        objectName: "loading_badge_loader"
        anchors.centerIn: parent
        active: canvas.documents.opens_in_progress > 0 && canvas.width > 0 && canvas.height > 0
        sourceComponent: LoadingBadge {}
    }
}
