// The zoomable plane pane: a titled frame with "−", "+" and "Fit" above a scrolling area in which one plane
// image (and a second one laid over part of it) is fitted to the pane and magnified from 1× to 16×, with a
// crosshair at a normalized position. Shift-drag pans; a press or drag picks a position; the wheel steps
// planes (or scrolls), Control/Command with the wheel zooms.
import QtQuick
import QtQuick.Controls
import Quellvista

Rectangle {
    id: pane
    property string title: ""
    property real aspect_ratio: 1.0
    property var base_image: null
    property var base_placement: [1, 0, 0, 0, 0, 1]
    property var detail_image
    property var detail_placement: [1, 0, 0, 0, 0, 1]
    property real cursor_x: 0.5
    property real cursor_y: 0.5
    property bool active: false
    property bool wheel_steps_planes: false
    property int view_index: 0
    property real zoom: 1.0
    readonly property var visible_region: PlaneLayout.visible_region(content.width, content.height, area_width,
        area_height, -scroller.contentX, -scroller.contentY, content.x, content.y)
    signal position_picked(real x, real y)
    signal pointer_moved(real x, real y)
    signal pointer_left()
    signal plane_step(int delta)
    signal visible_region_changed(var region)

    property bool panning: false
    property bool pan_gesture: false
    property real last_pointer_x: 0
    property real last_pointer_y: 0

    readonly property real scroll_width: Math.max(width - 2 * Theme.plane_pane_inset, Theme.plane_pane_min_side)
    readonly property real area_width: scroll_width - Theme.plane_pane_scroll_reserve
    readonly property real area_height: scroller.height - Theme.plane_pane_scroll_reserve
    readonly property size fitted: PlaneLayout.fitted_size(aspect_ratio, area_width, area_height)

    color: Theme.window_background
    border.width: Theme.line_width
    border.color: Theme.divider
    radius: Theme.toggle_radius
    Accessible.role: Accessible.Graphic
    Accessible.name: title + " panel"

    onVisible_regionChanged: visible_region_changed(visible_region)
    onView_indexChanged: {
        zoom = 1
        panning = false
        pan_gesture = false
        scroller.contentX = 0
        scroller.contentY = 0
    }
    onActiveChanged: {
        if (!active) {
            panning = false
            pan_gesture = false
            pointer_left()
        } else {
            report_hover()
        }
    }
    onDetail_imageChanged: report_hover()

    // The pointer stands on a device pixel, which shows the plane under its centre: half a device pixel
    // on from the position the pointer reports, its corner.
    function report_hover() {
        const half = 0.5 / Screen.devicePixelRatio
        if (touch.containsMouse && active && content.width > 0 && content.height > 0)
            pointer_moved((touch.mouseX + half) / content.width, (touch.mouseY + half) / content.height)
    }
    function pick(mx, my) {
        position_picked(Math.min(Math.max(mx / content.width, 0), 1), Math.min(Math.max(my / content.height, 0), 1))
    }

    FocusScope {
        id: keys
        anchors.fill: parent
        activeFocusOnTab: true
        Keys.onReleased: (event) => {
            if (event.key === Qt.Key_Shift) pane.panning = false
            event.accepted = false
        }
        onActiveFocusChanged: if (!activeFocus) pane.panning = false
    }

    Row {
        id: header
        x: Theme.plane_pane_inset
        y: Theme.plane_pane_inset
        width: pane.width - 2 * Theme.plane_pane_inset
        height: Theme.plane_pane_header_height
        Text {
            objectName: "pane_title"
            width: Math.max(0, header.width - minus.width - plus.width - fit.width)
            height: header.height
            text: pane.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: Theme.small_font_size
            color: Theme.caption_text
            Accessible.role: Accessible.StaticText
            Accessible.name: pane.title
        }
        Button {
            id: minus
            text: "\u2212"
            width: Theme.button_size
            height: Math.max(implicitHeight, Theme.button_size)
            enabled: pane.zoom > 1
            onClicked: pane.zoom = Math.max(pane.zoom / 1.5, 1)
        }
        Button {
            id: plus
            text: "+"
            width: Theme.button_size
            height: Math.max(implicitHeight, Theme.button_size)
            enabled: pane.zoom < Theme.plane_max_zoom
            onClicked: pane.zoom = Math.min(pane.zoom * 1.5, Theme.plane_max_zoom)
        }
        Button {
            id: fit
            text: "Fit"
            width: Theme.plane_pane_fit_width
            height: Math.max(implicitHeight, Theme.button_size)
            onClicked: pane.zoom = 1
        }
    }

    Flickable {
        id: scroller
        objectName: "pane_scroller"
        x: Theme.plane_pane_inset
        y: header.y + header.height + Theme.small_margin
        width: pane.scroll_width
        height: Math.max(pane.height - y - Theme.plane_pane_inset, Theme.plane_pane_min_side)
        clip: true
        interactive: false
        contentWidth: Math.max(pane.area_width, content.width)
        contentHeight: Math.max(pane.area_height, content.height)
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

        Rectangle {
            id: content
            objectName: "pane_content"
            // On whole pixels: a clip edge inside a pixel would cut off a pixel the images still cover
            // past its centre, and the pane's own colour would show there as a line along the edge.
            x: Math.round(Math.max((scroller.contentWidth - width) * 0.5, 0))
            y: Math.round(Math.max((scroller.contentHeight - height) * 0.5, 0))
            width: Math.max(Math.round(pane.zoom * pane.fitted.width), 1)
            height: Math.max(Math.round(pane.zoom * pane.fitted.height), 1)
            color: Theme.viewport_background
            clip: true

            RgbaImage {
                objectName: "pane_base_image"
                // Without a first image the item stays hidden (it is given the second one to hold).
                visible: pane.active && !!pane.base_image
                image: pane.base_image || pane.detail_image
                x: pane.base_placement[3] * content.width
                y: pane.base_placement[4] * content.height
                width: pane.base_placement[5] * content.width
                height: pane.base_placement[0] * content.height
                Accessible.role: Accessible.Graphic
            }
            RgbaImage {
                objectName: "pane_detail_image"
                visible: pane.active
                image: pane.detail_image
                x: pane.detail_placement[3] * content.width
                y: pane.detail_placement[4] * content.height
                width: pane.detail_placement[5] * content.width
                height: pane.detail_placement[0] * content.height
                Accessible.role: Accessible.Graphic
            }
            Rectangle {
                objectName: "pane_cursor_vertical"
                visible: pane.active
                x: pane.cursor_x * content.width
                width: Theme.line_width
                height: content.height
                color: Theme.crosshair_vertical
                opacity: Theme.crosshair_opacity
            }
            Rectangle {
                objectName: "pane_cursor_horizontal"
                visible: pane.active
                y: pane.cursor_y * content.height
                width: content.width
                height: Theme.line_width
                color: Theme.crosshair_horizontal
                opacity: Theme.crosshair_opacity
            }
            MouseArea {
                id: touch
                objectName: "pane_touch"
                anchors.fill: parent
                enabled: pane.active
                hoverEnabled: true
                acceptedButtons: Qt.LeftButton
                cursorShape: pane.panning ? Qt.ClosedHandCursor : Qt.CrossCursor
                onPressed: (mouse) => {
                    if (mouse.modifiers & Qt.ShiftModifier) {
                        keys.forceActiveFocus()
                        pane.panning = true
                        pane.pan_gesture = true
                        pane.last_pointer_x = mouse.x + content.x - scroller.contentX
                        pane.last_pointer_y = mouse.y + content.y - scroller.contentY
                    } else if (!pane.pan_gesture) {
                        pane.pick(mouse.x, mouse.y)
                    }
                }
                onReleased: { pane.panning = false; pane.pan_gesture = false }
                onCanceled: { pane.panning = false; pane.pan_gesture = false }
                onPositionChanged: (mouse) => {
                    if (pane.panning && !(mouse.modifiers & Qt.ShiftModifier)) pane.panning = false
                    if (pressed) {
                        if (pane.panning) {
                            const px = mouse.x + content.x - scroller.contentX
                            const py = mouse.y + content.y - scroller.contentY
                            const sx = Math.min(Math.max(scroller.width - scroller.contentWidth, -scroller.contentX + px - pane.last_pointer_x), 0)
                            const sy = Math.min(Math.max(scroller.height - scroller.contentHeight, -scroller.contentY + py - pane.last_pointer_y), 0)
                            scroller.contentX = -sx
                            scroller.contentY = -sy
                            // The pointer's place in the visible part does not move with the scroll.
                            pane.last_pointer_x = px
                            pane.last_pointer_y = py
                        } else if (!pane.pan_gesture) {
                            pane.pick(mouse.x, mouse.y)
                        }
                    }
                    pane.report_hover()
                }
                onEntered: pane.report_hover()
                onExited: pane.pointer_left()
                onWheel: (wheel) => {
                    const dy = wheel.angleDelta.y
                    if (wheel.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
                        pane.zoom = PlaneLayout.stepped_zoom(pane.zoom, dy > 0)
                        wheel.accepted = true
                    } else if (!pane.wheel_steps_planes || Math.abs(dy) < 1e-6) {
                        wheel.accepted = false
                    } else {
                        pane.plane_step(dy > 0 ? -1 : 1)
                        wheel.accepted = true
                    }
                }
            }
        }
    }
}
