// One pane of the side-by-side comparison: one open image that the user pans (drag, wheel), zooms (Zoom
// tool, Control or Meta + wheel, pinch) and hovers, with the linked-cursor marker on top. The pane keeps no
// view of its own: it reports the new zoom and offset through `tile_zoom_at`, and the picture follows the
// row the application rewrites.
import QtQuick
import Quellvista

Rectangle {
    id: pane
    required property AppWindowHandle app
    required property var tile
    // The tile's place in the window's tile rows, where its picture is read.
    required property int row
    required property real pane_width
    required property real pane_height
    required property bool selected
    readonly property MultiImageGroup multi: app.multi_image
    readonly property bool side_by_side: app.documents.workspace_layout === Codes.WorkspaceLayout.SideBySide
    readonly property int tool: app.tools.current_tool
    readonly property bool space_pan: app.space_pan
    readonly property bool calibrated: multi.calibrated_comparison
    readonly property bool linked: multi.linked_cursors
    readonly property string comparison_label: "Comparison image " + tile.title
    readonly property string id_text: tile.document_id

    readonly property real area_width: pane_width - 2 * Theme.tile_frame_inset
    readonly property real area_height: pane_height - Theme.tile_caption_reserve
    readonly property real fit_scale: TileLayout.fit_scale(pane_width, pane_height, tile.source_value_2,
                                                           tile.source_value_1)
    readonly property real zoom: TileLayout.zoom(fit_scale, tile.view_level)
    readonly property real picture_width: tile.source_value_2 * zoom
    readonly property real picture_height: tile.source_value_1 * zoom
    readonly property real picture_x: tile.view_offset.x + (area_width - picture_width) / 2
    readonly property real picture_y: tile.view_offset.y + (area_height - picture_height) / 2
    readonly property real cursor_x: TileLayout.cursor(calibrated, multi.hover_value_x, multi.hover_x,
                                                       tile.source_value_3)
    readonly property real cursor_y: TileLayout.cursor(calibrated, multi.hover_value_y, multi.hover_y,
                                                       tile.source_value_4)

    property bool pinching: false
    property bool dragging: false
    property real last_x: 0
    property real last_y: 0
    property real anchor_x: 0
    property real anchor_y: 0
    property real gesture_start_scale: 1
    property real gesture_start_zoom: 1

    function hover_report() {
        if (touch.containsMouse && !pinching)
            multi.tile_hover_at(id_text, (touch.mouseX - picture_x) / zoom, (touch.mouseY - picture_y) / zoom)
    }
    function zoom_at(factor) {
        const v = TileLayout.zoom_at(factor, tile.view_level, tile.view_offset.x, tile.view_offset.y,
                                     touch.mouseX, touch.mouseY, pane_width, pane_height)
        multi.tile_zoom_at(id_text, v.x, v.y, v.z)
    }
    function pinch_step(cx, cy, s) {
        const v = TileLayout.pinch_step(s, gesture_start_scale, gesture_start_zoom, cx, cy, anchor_x, anchor_y,
                                        pane_width, pane_height)
        multi.tile_zoom_at(id_text, v.x, v.y, v.z)
    }

    width: pane_width
    height: pane_height
    radius: 0
    color: Theme.card_background
    border.width: selected ? 2 : 1
    border.color: selected ? Theme.accent : Theme.divider

    Rectangle {
        objectName: "pane_image_box"
        x: Theme.tile_frame_inset
        y: Theme.tile_frame_inset
        width: pane.area_width
        height: pane.area_height
        visible: width > 0 && height > 0
        color: Theme.tile_image_background
        Accessible.role: Accessible.Graphic
        Accessible.name: pane.comparison_label

        Item {
            objectName: "pane_clip"
            anchors.fill: parent
            clip: true

            Item {
                id: gesture_area
                objectName: "pane_pinch_area"
                anchors.fill: parent
                enabled: pane.enabled

                PinchHandler {
                    id: pinch
                    target: null
                    enabled: pane.enabled
                    onActiveChanged: {
                        if (active) {
                            pane.app.focus_key_handler()
                            pane.multi.activate_tile(pane.id_text)
                            pane.pinching = true
                            pane.dragging = false
                            pane.gesture_start_scale = TileLayout.start_scale(activeScale)
                            pane.gesture_start_zoom = pane.tile.view_level
                            pane.anchor_x = centroid.position.x - pane.area_width / 2 - pane.tile.view_offset.x
                            pane.anchor_y = centroid.position.y - pane.area_height / 2 - pane.tile.view_offset.y
                            pane.multi.tile_hover_ended(pane.id_text)
                        } else if (pane.pinching) {
                            pane.pinch_step(centroid.position.x, centroid.position.y, activeScale)
                            pane.pinching = false
                        }
                    }
                    onActiveScaleChanged: if (active) pane.pinch_step(centroid.position.x, centroid.position.y, activeScale)
                    onCanceled: {
                        pane.pinching = false
                        pane.dragging = false
                    }
                }

                RgbaImage {
                    objectName: "pane_picture"
                    x: pane.picture_x
                    y: pane.picture_y
                    width: pane.picture_width
                    height: pane.picture_height
                    rows: pane.multi.tiles_model
                    row: pane.row
                }

                Loader {
                    objectName: "linked_cursor_loader"
                    active: TileLayout.marker_shown(pane.multi.hover_visible, pane.linked, pane.multi.hovered_tile,
                                                    pane.id_text, pane.calibrated, pane.multi.hover_label,
                                                    pane.tile.caption, pane.cursor_x, pane.cursor_y,
                                                    pane.tile.source_value_2, pane.tile.source_value_1)
                    sourceComponent: LinkedCursorMarker {
                        objectName: "linked_cursor"
                        title: pane.tile.title
                        centre_x: pane.picture_x + pane.cursor_x * pane.zoom
                        centre_y: pane.picture_y + pane.cursor_y * pane.zoom
                    }
                }

                MouseArea {
                    id: touch
                    objectName: "pane_touch"
                    anchors.fill: parent
                    enabled: pane.enabled
                    hoverEnabled: true
                    acceptedButtons: Qt.LeftButton | Qt.RightButton
                    cursorShape: pane.dragging ? Qt.ClosedHandCursor
                               : pane.tool === Codes.Tool.Pan || pane.space_pan ? Qt.OpenHandCursor
                               : pane.tool === Codes.Tool.Zoom ? Qt.PointingHandCursor
                               : pane.side_by_side ? Qt.OpenHandCursor : Qt.CrossCursor
                    onPressed: (mouse) => {
                        pane.app.focus_key_handler()
                        pane.multi.activate_tile(pane.id_text)
                        pane.dragging = mouse.button === Qt.LeftButton && !pane.pinching
                                && (pane.tool === Codes.Tool.Pan || pane.space_pan
                                    || (mouse.modifiers & Qt.ShiftModifier)
                                    || (pane.side_by_side && pane.tool !== Codes.Tool.Zoom))
                        pane.last_x = mouse.x
                        pane.last_y = mouse.y
                        if (pane.tool === Codes.Tool.Zoom && !pane.dragging)
                            pane.zoom_at((mouse.modifiers & Qt.AltModifier) || mouse.button === Qt.RightButton
                                         ? 0.8 : 1.25)
                    }
                    onReleased: pane.dragging = false
                    onCanceled: pane.dragging = false
                    onPositionChanged: (mouse) => {
                        if (pressed && pane.dragging) {
                            pane.multi.tile_zoom_at(pane.id_text, pane.tile.view_level,
                                                    mouse.x - pane.last_x + pane.tile.view_offset.x,
                                                    mouse.y - pane.last_y + pane.tile.view_offset.y)
                            pane.last_x = mouse.x
                            pane.last_y = mouse.y
                        }
                        pane.hover_report()
                    }
                    onWheel: (wheel) => {
                        if (wheel.modifiers & (Qt.ControlModifier | Qt.MetaModifier)) {
                            pane.zoom_at(wheel.angleDelta.y > 0 ? 1.25 : 0.8)
                        } else {
                            const dx = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
                                     ? wheel.pixelDelta.x : wheel.angleDelta.x / Theme.wheel_notch_divisor
                            const dy = wheel.pixelDelta.x !== 0 || wheel.pixelDelta.y !== 0
                                     ? wheel.pixelDelta.y : wheel.angleDelta.y / Theme.wheel_notch_divisor
                            pane.multi.tile_zoom_at(pane.id_text, pane.tile.view_level,
                                                    pane.tile.view_offset.x + dx, pane.tile.view_offset.y + dy)
                        }
                        pane.hover_report()
                        wheel.accepted = true
                    }
                    onDoubleClicked: if (pane.tool !== Codes.Tool.Zoom && !pane.space_pan)
                                         pane.multi.open_tile(pane.id_text)
                    onContainsMouseChanged: {
                        if (containsMouse) pane.hover_report()
                        else pane.multi.tile_hover_ended(pane.id_text)
                    }
                }
            }
        }
    }
    Text {
        objectName: "pane_title"
        x: Theme.tile_title_inset
        y: pane.pane_height - Theme.tile_title_offset
        width: pane.pane_width - 2 * Theme.tile_title_inset
        height: Theme.tile_title_height
        text: pane.tile.title
        textFormat: Text.PlainText
        font.pixelSize: Theme.tile_title_font_size
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        color: pane.selected ? Theme.accent : Theme.caption_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
