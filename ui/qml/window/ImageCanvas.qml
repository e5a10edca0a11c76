// The image canvas: the panned layer with the image box (the preview, frame and secondary layers, in
// that order, clipped to the box, and the image pointer area), the 3-D view area with its drag, wheel,
// pinch and turntable menu, the canvas pointer area over the whole canvas (pan drags, the tools' presses,
// the Zoom tool, the wheel) and the canvas pinch. The box is centred in the visible canvas while it is
// smaller than it; the window computes where.
import QtQuick
import QtQuick.Controls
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
    // The pointer reports the corner of the device pixel it stands on, which shows the image under its
    // centre: the read-outs take that centre.
    readonly property real half_pixel: 0.5 / Screen.devicePixelRatio
    readonly property int tool: tools.current_tool
    readonly property bool space_pan: app.space_pan
    // Shift has a meaning of its own with the Point tool (it adds a point) and with the rectangle and oval
    // tools (a square or circle, a reshape that keeps the proportions); with the other tools it pans.
    readonly property bool shift_pans: tool !== Codes.Tool.Point && tool !== Codes.Tool.Select
                                       && tool !== Codes.Tool.Oval
    // The canvas pointer area's state. A pan drag lives from a left press that asks for panning (Shift,
    // Space held or the Pan tool) to its release; a Shift or Space release stops the view moving earlier,
    // while `pan_gesture` still swallows the rest of the press.
    property bool pan_press: false
    property bool pan_dragging: false
    property bool pan_gesture: false
    property real pan_anchor_x: 0
    property real pan_anchor_y: 0
    // The touch field of the last press (0 for the mouse), and whether that touch became part of a
    // multi-touch gesture whose pointer events are ignored until it ends.
    property int press_touch: 0
    property bool touch_gesture: false
    // The 3-D view's drag: rotating, or panning when it began with Shift; suspended by a Shift or Space
    // release until the button is released.
    property bool volume_dragging: false
    property bool volume_drag_pans: false
    property bool volume_drag_suspended: false
    property real volume_last_x: 0
    property real volume_last_y: 0
    property real volume_pinch_scale: 1.0

    function image_point(x, y) {
        return WindowLayout.image_point(x, y, view.pan_x, view.pan_y, view.canvas_x, view.canvas_y,
                                        view.canvas_zoom, view.alternate_view_zoom)
    }

    // Mouse input reports touch 0; a press the system synthesised from a touch reports 1.
    function touch_of(mouse) { return mouse.source === Qt.MouseEventNotSynthesized ? 0 : 1 }

    Connections {
        target: canvas.app
        function onPan_drag_ended() {
            canvas.pan_dragging = false
            if (canvas.volume_dragging && canvas.volume_drag_pans) canvas.volume_drag_suspended = true
        }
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
            // The image pointer area's wheel, for the views in which the canvas pointer area is off: Ctrl or
            // Meta zooms about the pointer, a stack scrolls its planes, anything else goes on below.
            MouseArea {
                objectName: "image_wheel_area"
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                cursorShape: Qt.CrossCursor
                onWheel: (wheel) => {
                    const view = canvas.view
                    if (wheel.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
                        canvas.commands.zoom_canvas_at(wheel.angleDelta.y > 0 ? 1 : -1,
                                                       view.pan_x + view.canvas_x + wheel.x,
                                                       view.pan_y + view.canvas_y + wheel.y,
                                                       wheel.x / view.canvas_zoom,
                                                       wheel.y / view.canvas_zoom / view.alternate_view_zoom)
                    } else if (canvas.navigation.image_depth >= 2) {
                        canvas.commands.scroll_planes(wheel.angleDelta.y)
                    } else {
                        wheel.accepted = false
                    }
                }
            }
        }
        // The image pointer area: the box and one pixel around it, unclipped, since a pixel the box covers
        // only past its centre shows the image too, with the pointer on it outside the box. It reports the
        // centre of the pointer's pixel in the box's coordinates; the window reads nothing where no sample
        // lies.
        Item {
            x: box.x - 1
            y: box.y - 1
            width: box.width + 2
            height: box.height + 2
            HoverHandler {
                objectName: "image_pointer_area"
                function report() {
                    const centre = canvas.half_pixel - 1
                    canvas.app.report_image_pointer(hovered, point.position.x + centre, point.position.y + centre)
                }
                onHoveredChanged: report()
                onPointChanged: report()
            }
        }
    }

    // Outlines, handles, the scale bar and the floating region over the image; they take no input.
    CanvasOverlays {
        objectName: "canvas_overlays"
        anchors.fill: parent
        view: canvas.view
        navigation: canvas.navigation
        tools: canvas.tools
        marks: canvas.app.overlays
    }

    // The 3-D view area: a left drag rotates the volume (pans it when begun with Shift), the wheel and a
    // pinch zoom it, and in MIP mode a context menu plays or stops the turntable.
    MouseArea {
        id: volumeArea
        objectName: "volume_view_area"
        anchors.fill: parent
        visible: canvas.volume.volume_view_shown
        enabled: canvas.volume.volume_view_shown && !canvas.app.movie.export_movie_visible
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        cursorShape: canvas.volume_dragging ? Qt.ClosedHandCursor : Qt.OpenHandCursor
        Accessible.role: Accessible.Graphic
        Accessible.name: "3D volume canvas"
        readonly property bool menu_enabled: canvas.volume.volume_view_mode === Codes.ViewMode.Mip
                                             && !canvas.app.movie.export_movie_visible

        function end_drag() {
            canvas.volume_dragging = false
            canvas.volume_drag_pans = false
            canvas.volume_drag_suspended = false
            canvas.volume.set_volume_interacting(false)
        }
        onPressed: (mouse) => {
            if (mouse.button === Qt.RightButton) {
                if (menu_enabled) {
                    // The window's one viewport context menu, opened at the pointer.
                    const at = mapToItem(null, mouse.x, mouse.y)
                    canvas.app.show_context_menu(at.x, at.y)
                }
                return
            }
            canvas.app.focus_key_handler()
            canvas.volume_dragging = true
            canvas.volume_drag_pans = (mouse.modifiers & Qt.ShiftModifier) !== 0
            canvas.volume_drag_suspended = false
            canvas.volume_last_x = mouse.x
            canvas.volume_last_y = mouse.y
            canvas.volume.set_volume_interacting(true)
        }
        onReleased: (mouse) => { if (mouse.button === Qt.LeftButton) end_drag() }
        onCanceled: end_drag()
        onPositionChanged: (mouse) => {
            if (!canvas.volume_dragging || !(mouse.buttons & Qt.LeftButton) || canvas.volume_drag_suspended)
                return
            const dx = mouse.x - canvas.volume_last_x, dy = mouse.y - canvas.volume_last_y
            if (canvas.volume_drag_pans) canvas.volume.volume_pan(dx, dy)
            else canvas.volume.volume_rotate(dx, dy)
            canvas.volume_last_x = mouse.x
            canvas.volume_last_y = mouse.y
        }
        onWheel: (wheel) => canvas.volume.volume_zoom(wheel.angleDelta.y)

        PinchHandler {
            objectName: "volume_pinch"
            target: null
            onActiveChanged: {
                if (active) {
                    canvas.volume_pinch_scale = activeScale
                    canvas.volume.set_volume_interacting(true)
                } else {
                    canvas.volume.set_volume_interacting(false)
                }
            }
            onActiveScaleChanged: {
                if (!active) return
                // A start scale of 0 would divide by zero.
                canvas.volume.volume_zoom((activeScale / Math.max(canvas.volume_pinch_scale, 0.000001) - 1) * 250)
                canvas.volume_pinch_scale = activeScale
            }
        }

    }

    // The canvas pointer area over the whole canvas: pan drags, the tools' presses, moves and releases,
    // the Zoom tool and the wheel. Off in the 3-D view, whose own area takes the drags there.
    MouseArea {
        id: pointer
        objectName: "canvas_pointer_area"
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton | Qt.MiddleButton
        enabled: canvas.view.has_image && !canvas.volume.volume_view_shown
                 && (canvas.space_pan || canvas.tool === Codes.Tool.Pan || canvas.view.plain_image_view
                     || (canvas.view.resliced_view_active && canvas.tool === Codes.Tool.Zoom))
        cursorShape: canvas.pan_dragging ? Qt.ClosedHandCursor
                     : canvas.space_pan || canvas.tool === Codes.Tool.Pan ? Qt.OpenHandCursor
                     : canvas.tool === Codes.Tool.Zoom ? Qt.PointingHandCursor : Qt.CrossCursor

        function report() {
            canvas.app.report_canvas_pointer(enabled, containsMouse, mouseX + canvas.half_pixel,
                                             mouseY + canvas.half_pixel)
        }
        onEnabledChanged: report()
        onContainsMouseChanged: report()

        onPressed: (mouse) => {
            const shift = (mouse.modifiers & Qt.ShiftModifier) !== 0
            const touch = canvas.touch_of(mouse)
            if (mouse.button === Qt.LeftButton || mouse.button === Qt.MiddleButton) {
                // The middle button always pans.
                canvas.pan_press = mouse.button === Qt.MiddleButton || canvas.space_pan
                                   || canvas.tool === Codes.Tool.Pan || (shift && canvas.shift_pans)
                if (canvas.pan_press) {
                    canvas.app.focus_key_handler()
                    canvas.pan_dragging = true
                    canvas.pan_gesture = true
                    canvas.pan_anchor_x = mouse.x
                    canvas.pan_anchor_y = mouse.y
                }
            } else {
                canvas.pan_press = false
            }
            if (canvas.pan_gesture) return
            if (canvas.touch_gesture && touch > 0) return
            canvas.press_touch = touch
            canvas.touch_gesture = false
            canvas.app.focus_key_handler()
            const p = canvas.image_point(mouse.x, mouse.y)
            if (canvas.tool === Codes.Tool.Zoom) {
                const out = mouse.button === Qt.RightButton || (mouse.modifiers & Qt.AltModifier)
                canvas.commands.zoom_canvas_at(out ? -1 : 1, mouse.x, mouse.y, p.x, p.y)
            } else if (mouse.button === Qt.LeftButton) {
                canvas.commands.viewer_pointer_event(p.x, p.y, shift)
            }
        }
        onReleased: (mouse) => {
            if (canvas.pan_gesture) {
                canvas.pan_dragging = false
                canvas.pan_gesture = false
                canvas.press_touch = 0
                return
            }
            const touch = canvas.touch_of(mouse)
            if (touch > 0 && canvas.press_touch > 0 && touch !== canvas.press_touch) {
                canvas.commands.cancel_zoom_gesture()
                canvas.touch_gesture = true
                return
            }
            if (canvas.touch_gesture && touch > 0) {
                canvas.touch_gesture = false
                canvas.press_touch = 0
                return
            }
            if (mouse.button === Qt.LeftButton && canvas.tool !== Codes.Tool.Zoom)
                canvas.commands.viewer_pointer_released()
            canvas.press_touch = 0
        }
        onCanceled: {
            if (canvas.pan_gesture) {
                canvas.pan_dragging = false
                canvas.pan_gesture = false
            }
            canvas.press_touch = 0
        }
        onPositionChanged: (mouse) => {
            report()
            if (canvas.pan_dragging && pressed) {
                canvas.view.pan_x = canvas.view.pan_x + (mouse.x - canvas.pan_anchor_x)
                canvas.view.pan_y = canvas.view.pan_y + (mouse.y - canvas.pan_anchor_y)
                canvas.pan_anchor_x = mouse.x
                canvas.pan_anchor_y = mouse.y
            } else if (canvas.tool !== Codes.Tool.Pan && canvas.tool !== Codes.Tool.Zoom && !canvas.space_pan
                       && !canvas.pan_gesture) {
                const p = canvas.image_point(mouse.x, mouse.y)
                canvas.commands.viewer_pointer_moved(p.x, p.y)
            }
        }
        onDoubleClicked: (mouse) => {
            if (canvas.tool === Codes.Tool.Polygon && !canvas.pan_press) canvas.tools.finish_outline_drawing()
        }
        // Ctrl or Meta zooms about the pointer; a single plane (or Space held) pans (by the pixel delta, or
        // 15 px a notch for wheels that report none); a stack scrolls its planes by the toolkit's delta
        // (120 a notch).
        onWheel: (wheel) => {
            if (wheel.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
                const p = canvas.image_point(wheel.x, wheel.y)
                canvas.commands.zoom_canvas_at(wheel.angleDelta.y > 0 ? 1 : -1, wheel.x, wheel.y, p.x, p.y)
            } else if (canvas.navigation.image_depth < 2 || canvas.space_pan) {
                const pixels = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
                canvas.view.pan_x += pixels ? wheel.pixelDelta.x : wheel.angleDelta.x / Theme.wheel_notch_divisor
                canvas.view.pan_y += pixels ? wheel.pixelDelta.y : wheel.angleDelta.y / Theme.wheel_notch_divisor
            } else {
                canvas.commands.scroll_planes(wheel.angleDelta.y)
            }
        }
    }

    // The canvas pinch: zooms about the fingers' centre while the plain canvas shows an image.
    PinchHandler {
        id: pinch
        objectName: "canvas_pinch"
        target: null
        enabled: !canvas.volume.volume_view_shown && !canvas.volume.plane_viewer_active
                 && !canvas.view.multi_image_active && !canvas.app.documents.modal_open
                 && canvas.app.documents.inspector_available && canvas.view.has_image
        property bool cancelled: false
        // The last report while active: the handler resets its scale once the fingers lift.
        property real last_scale: 1
        property point last_centre
        onActiveChanged: {
            if (active) {
                cancelled = false
                last_scale = activeScale
                last_centre = centroid.position
                if (canvas.press_touch > 0) canvas.touch_gesture = true
                canvas.commands.begin_zoom_gesture(activeScale, centroid.position.x, centroid.position.y)
            } else if (!cancelled) {
                canvas.commands.conclude_zoom_gesture(last_scale, last_centre.x, last_centre.y)
            }
        }
        onActiveScaleChanged: {
            if (!active) return
            last_scale = activeScale
            last_centre = centroid.position
            canvas.commands.pinch_changed(activeScale, centroid.position.x, centroid.position.y)
        }
        onCanceled: {
            cancelled = true
            canvas.touch_gesture = false
            canvas.press_touch = 0
            canvas.commands.settle_zoom_gesture()
        }
    }
}
