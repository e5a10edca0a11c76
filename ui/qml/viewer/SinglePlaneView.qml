// The large view of the one chosen section (XY, XZ or YZ by the selected axis); wheel steps go to the host,
// a press or drag moves the crosshair in the section's two coordinates.
import QtQuick
import Quellvista

Item {
    id: single
    required property Item panel
    readonly property PlaneViewGroup pv: panel.plane_view
    readonly property int axis: panel.axis

    ZoomControls {
        objectName: "single_pane"
        anchors.fill: parent
        title: single.axis === 0 ? "XY · X →  Y ↓" : single.axis === 1 ? "XZ · X →  Z ↓" : "YZ · Y →  Z ↓"
        view_index: single.axis
        aspect_ratio: single.axis === 0 ? single.pv.plane_view_scale_xy
            : single.axis === 1 ? single.pv.plane_view_scale_xz : single.pv.plane_view_scale_yz
        detail_image: single.axis === 0 ? single.pv.plane_overlay_xy
            : single.axis === 1 ? single.pv.plane_overlay_xz : single.pv.plane_overlay_yz
        cursor_x: single.axis === 2 ? single.pv.plane_view_value_2 : single.pv.plane_view_value_1
        cursor_y: single.axis === 0 ? single.pv.plane_view_value_2 : single.pv.plane_view_value_3
        active: single.panel.crosshair_visible
        wheel_steps_planes: true
        onPlane_step: (delta) => single.panel.navigation.plane_view_step(delta)
        onPosition_picked: (x, y) => single.panel.navigation.plane_view_drag(single.axis, x, y)
        onPointer_moved: (x, y) => single.panel.pointer_on_plane(single.axis, x, y)
        onPointer_left: single.panel.pointer_left_plane(-1)
    }
}
