// The image canvas: the rendered frame on the shared RGBA image item, the 3-D view area, and the loading
// badge while an open is pending. Pointer handling and the layer geometry come with the canvas issues.
import QtQuick
import Quellvista

Rectangle {
    id: canvas
    required property AppWindowHandle app
    color: (app.scheme.dark_background ? "#141414" : "#EBEBEB")
    clip: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "Image canvas"

    RgbaImage {
        objectName: "frame_image"
        image: canvas.app.frame_image
        x: canvas.app.pan_x + canvas.app.frame_origin_x * canvas.app.canvas_zoom
        y: canvas.app.pan_y + canvas.app.frame_origin_y * canvas.app.alternate_view_zoom * canvas.app.canvas_zoom
        width: canvas.app.frame_extent_x * canvas.app.canvas_zoom
        height: canvas.app.frame_extent_y * canvas.app.alternate_view_zoom * canvas.app.canvas_zoom
        smooth: false
        Accessible.role: Accessible.Graphic
    }

    Item {
        objectName: "volume_view_area"
        anchors.fill: parent
        visible: canvas.app.volume_view_shown
        Accessible.role: Accessible.Graphic
        Accessible.name: "3D volume canvas"
    }

    Loader {
        objectName: "loading_badge_loader"
        anchors.centerIn: parent
        active: canvas.app.opens_in_progress > 0 && canvas.width > 0 && canvas.height > 0
        sourceComponent: LoadingBadge { app: canvas.app }
    }
}
