// The three orthogonal sections through the crosshair point in a 2 × 2 grid: XY top left, XZ top right,
// YZ bottom left, an empty panel bottom right. The wheel steps a view's own section, a press or drag moves
// the point, hovering reports the position for the read-out, and each view reports its visible part.
import QtQuick
import QtQuick.Layouts
import Quellvista

GridLayout {
    id: views
    required property Item panel
    readonly property PlaneViewGroup pv: panel.plane_view
    columns: 2
    rowSpacing: Theme.margin
    columnSpacing: Theme.margin

    // Pane i's step moves cross_z, cross_y or cross_x within its size; the host re-renders in every case.
    function step(view, delta) {
        if (view === 0)
            pv.cross_z = PlaneLayout.stepped_coordinate(pv.cross_z, delta, panel.volume.plane_view_depth)
        else if (view === 1)
            pv.cross_y = PlaneLayout.stepped_coordinate(pv.cross_y, delta, pv.plane_view_height)
        else
            pv.cross_x = PlaneLayout.stepped_coordinate(pv.cross_x, delta, pv.plane_view_width)
        panel.navigation.plane_view_changed()
    }

    Repeater {
        model: 3
        ZoomControls {
            id: pane
            required property int index
            objectName: ["xy_pane", "xz_pane", "yz_pane"][index]
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: Theme.plane_pane_min_side + 2 * Theme.plane_pane_inset
            title: ["XY · X →  Y ↓", "XZ · X →  Z ↓", "YZ · Y →  Z ↓"][index]
            view_index: index
            aspect_ratio: [views.pv.plane_view_scale_xy, views.pv.plane_view_scale_xz, views.pv.plane_view_scale_yz][index]
            base_image: [views.pv.plane_image_xy, views.pv.plane_image_xz, views.pv.plane_image_yz][index]
            base_placement: [views.pv.plane_image_geometry_xy, views.pv.plane_image_geometry_xz,
                             views.pv.plane_image_geometry_yz][index]
            detail_image: [views.pv.plane_overlay_xy, views.pv.plane_overlay_xz, views.pv.plane_overlay_yz][index]
            detail_placement: [views.pv.plane_overlay_geometry_xy, views.pv.plane_overlay_geometry_xz,
                               views.pv.plane_overlay_geometry_yz][index]
            cursor_x: [views.pv.plane_view_value_1, views.pv.plane_view_value_1, views.pv.plane_view_value_2][index]
            cursor_y: [views.pv.plane_view_value_2, views.pv.plane_view_value_3, views.pv.plane_view_value_3][index]
            active: views.panel.crosshair_visible
            wheel_steps_planes: true
            onPlane_step: (delta) => views.step(index, delta)
            onPosition_picked: (x, y) => views.panel.navigation.plane_view_drag(index, x, y)
            onPointer_moved: (x, y) => views.panel.pointer_on_plane(index, x, y)
            onPointer_left: views.panel.pointer_left_plane(index)
            onVisible_region_changed: (region) => {
                const g = [region[0], region[1], region[2], region[3], region[4], region[5]]
                if (index === 0) views.pv.plane_view_geometry_xy = g
                else if (index === 1) views.pv.plane_view_geometry_xz = g
                else views.pv.plane_view_geometry_yz = g
            }
        }
    }
    Rectangle {
        objectName: "empty_orthogonal_panel"
        Layout.fillWidth: true
        Layout.fillHeight: true
        color: Theme.viewport_background
        border.width: Theme.line_width
        border.color: Theme.divider
        radius: Theme.toggle_radius
        Accessible.role: Accessible.Graphic
        Accessible.name: "Empty orthogonal panel"
    }
}
