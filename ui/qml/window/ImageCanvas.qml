// The image canvas: the panned layer with the image box (the preview, frame and secondary layers, in
// that order, clipped to the box), the pointer area over the whole canvas, and the 3-D view area. The
// box is centred in the visible canvas while it is smaller than it; the window computes where.
import QtQuick
import Quellvista

Rectangle {
    id: canvas
    required property ViewGroup view
    required property VolumeGroup volume
    required property NavigationGroup navigation
    required property ToolsGroup tools
    required property CommandsGroup commands
    // The window handle, for the reports of the two pointer areas and the key focus after a press.
    required property AppWindowHandle app

    readonly property real zoom: view.canvas_zoom
    readonly property real row_zoom: view.alternate_view_zoom * view.canvas_zoom
    // Pan drag state: from a left press with Shift or the Pan tool to its release.
    property bool pan_dragging: false
    property real pan_anchor_x: 0
    property real pan_anchor_y: 0

    function image_point(x, y) {
        return WindowLayout.image_point(x, y, view.pan_x, view.pan_y, view.canvas_x, view.canvas_y,
                                        view.canvas_zoom, view.alternate_view_zoom)
    }

    color: Theme.viewport_background
    clip: true
    Accessible.role: Accessible.Graphic
    Accessible.name: "Image canvas"

    Item {
        objectName: "panned_layer"
        x: canvas.view.pan_x
        y: canvas.view.pan_y
        width: canvas.width
        height: canvas.height

        Item {
            id: box
            objectName: "image_box"
            x: canvas.view.canvas_x
            y: canvas.view.canvas_y
            width: canvas.view.scaled_canvas_width
            height: canvas.view.scaled_canvas_height
            clip: true

            // While a floating preview is shown, the top layer shows it over the whole image instead.
            RgbaImage {
                objectName: "preview_image"
                visible: !canvas.tools.floating_preview_visible
                image: canvas.view.preview_image
                x: canvas.view.preview_origin_x * canvas.zoom
                y: canvas.view.preview_origin_y * canvas.row_zoom
                width: canvas.view.preview_extent_x * canvas.zoom
                height: canvas.view.preview_extent_y * canvas.row_zoom
                smooth: false
            }
            RgbaImage {
                objectName: "frame_image"
                visible: !canvas.tools.floating_preview_visible
                image: canvas.view.frame_image
                x: canvas.view.frame_origin_x * canvas.zoom
                y: canvas.view.frame_origin_y * canvas.row_zoom
                width: canvas.view.frame_extent_x * canvas.zoom
                height: canvas.view.frame_extent_y * canvas.row_zoom
                smooth: false
                Accessible.role: Accessible.Graphic
            }
            RgbaImage {
                readonly property bool floating: canvas.tools.floating_preview_visible
                // An extent of 0 or less stands for the whole image.
                readonly property real extent_x: floating || canvas.view.secondary_frame_extent_x <= 0
                                                 ? canvas.navigation.image_width : canvas.view.secondary_frame_extent_x
                readonly property real extent_y: floating || canvas.view.secondary_frame_extent_y <= 0
                                                 ? canvas.navigation.image_height : canvas.view.secondary_frame_extent_y
                objectName: "secondary_frame_image"
                image: floating ? canvas.tools.floating_preview_image : canvas.view.secondary_frame_image
                x: floating ? 0 : canvas.view.secondary_frame_origin_x * canvas.zoom
                y: floating ? 0 : canvas.view.secondary_frame_origin_y * canvas.row_zoom
                width: extent_x * canvas.zoom
                height: extent_y * canvas.row_zoom
                smooth: false
            }
            HoverHandler {
                id: imageHover
                objectName: "image_pointer_area"
                function report() {
                    canvas.app.report_image_pointer(hovered, point.position.x, point.position.y)
                }
                onHoveredChanged: report()
                onPointChanged: report()
            }
        }
    }

    MouseArea {
        id: pointer
        objectName: "canvas_pointer_area"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        enabled: canvas.view.has_image
                 && (canvas.tools.current_tool === Codes.Tool.Pan || canvas.view.plain_image_view
                     || (canvas.view.resliced_view_active && canvas.tools.current_tool === Codes.Tool.Zoom))
        cursorShape: canvas.pan_dragging ? Qt.ClosedHandCursor
                     : canvas.tools.current_tool === Codes.Tool.Pan ? Qt.OpenHandCursor
                     : canvas.tools.current_tool === Codes.Tool.Zoom ? Qt.PointingHandCursor : Qt.CrossCursor

        function report() { canvas.app.report_canvas_pointer(enabled, containsMouse, mouseX, mouseY) }
        onEnabledChanged: report()
        onContainsMouseChanged: report()

        onPressed: (mouse) => {
            canvas.app.focus_key_handler()
            const tool = canvas.tools.current_tool
            const p = canvas.image_point(mouse.x, mouse.y)
            if (mouse.button === Qt.LeftButton
                    && ((mouse.modifiers & Qt.ShiftModifier) || tool === Codes.Tool.Pan)) {
                canvas.pan_dragging = true
                canvas.pan_anchor_x = mouse.x
                canvas.pan_anchor_y = mouse.y
            } else if (tool === Codes.Tool.Zoom) {
                const out = mouse.button === Qt.RightButton || (mouse.modifiers & Qt.AltModifier)
                canvas.commands.zoom_canvas_at(out ? -1 : 1, mouse.x, mouse.y, p.x, p.y)
            } else if (mouse.button === Qt.LeftButton) {
                canvas.commands.viewer_pointer_event(p.x, p.y, (mouse.modifiers & Qt.ShiftModifier) !== 0)
            }
        }
        onPositionChanged: (mouse) => {
            report()
            const tool = canvas.tools.current_tool
            if (canvas.pan_dragging && pressed) {
                canvas.view.pan_x += mouse.x - canvas.pan_anchor_x
                canvas.view.pan_y += mouse.y - canvas.pan_anchor_y
                canvas.pan_anchor_x = mouse.x
                canvas.pan_anchor_y = mouse.y
            } else if (pressed && tool !== Codes.Tool.Pan && tool !== Codes.Tool.Zoom && !canvas.pan_dragging) {
                const p = canvas.image_point(mouse.x, mouse.y)
                canvas.commands.viewer_pointer_moved(p.x, p.y)
            }
        }
        onReleased: (mouse) => {
            if (canvas.pan_dragging) {
                canvas.pan_dragging = false
            } else if (mouse.button === Qt.LeftButton && canvas.tools.current_tool !== Codes.Tool.Zoom) {
                canvas.commands.viewer_pointer_released()
            }
        }
        onCanceled: canvas.pan_dragging = false
        onDoubleClicked: (mouse) => {
            if (canvas.tools.current_tool === Codes.Tool.Polygon && !(mouse.modifiers & Qt.ShiftModifier))
                canvas.tools.finish_outline_drawing()
        }
        // Ctrl or Meta zooms about the pointer; a single plane pans (by the pixel delta, or 15 px a notch
        // for wheels that report none); a stack scrolls its planes by the toolkit's delta (120 a notch).
        onWheel: (wheel) => {
            const p = canvas.image_point(wheel.x, wheel.y)
            if (wheel.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
                canvas.commands.zoom_canvas_at(wheel.angleDelta.y > 0 ? 1 : -1, wheel.x, wheel.y, p.x, p.y)
            } else if (canvas.navigation.image_depth < 2) {
                const pixels = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
                canvas.view.pan_x += pixels ? wheel.pixelDelta.x : wheel.angleDelta.x / Theme.wheel_notch_divisor
                canvas.view.pan_y += pixels ? wheel.pixelDelta.y : wheel.angleDelta.y / Theme.wheel_notch_divisor
            } else {
                canvas.commands.scroll_planes(wheel.angleDelta.y)
            }
        }
    }

    Item {
        objectName: "volume_view_area"
        anchors.fill: parent
        visible: canvas.volume.volume_view_shown
        Accessible.role: Accessible.Graphic
        Accessible.name: "3D volume canvas"
    }
}
