// The plane viewer panel: the three orthogonal views with a shared crosshair, or one chosen section with
// its selector header and playback row; the channel and time selectors when the stack has several, and a
// caption line. Everything it shows comes from the window's plane-view properties; everything the user
// does leaves through the window's callbacks.
import QtQuick
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: viewer_panel
    required property PlaneViewGroup plane_view
    required property NavigationGroup navigation
    required property VolumeGroup volume

    readonly property int axis: plane_view.plane_view_axis
    readonly property string slice_axis_label: axis === 0 ? "Z" : axis === 1 ? "Y" : "X"
    readonly property int slice_axis_count: axis === 0 ? volume.plane_view_depth
        : axis === 1 ? plane_view.plane_view_height : plane_view.plane_view_width
    readonly property int slice_axis_position: axis === 0 ? plane_view.cross_z
        : axis === 1 ? plane_view.cross_y : plane_view.cross_x
    readonly property bool crosshair_visible: volume.plane_view_live && volume.plane_view_ready

    // Records where the pointer is and reports it for the pixel read-out.
    function pointer_on_plane(view, x, y) {
        volume.plane_pointer_active = true
        plane_view.plane_pointer_view = view
        plane_view.plane_pointer_x = x
        plane_view.plane_pointer_y = y
        navigation.plane_view_pointer(view, x, y)
    }
    // `view` is the view the pointer left, or -1 for the only one. A pointer that crossed straight into
    // another view is reported there before the view it left hears of the leave: that leave clears nothing.
    function pointer_left_plane(view) {
        if (view >= 0 && volume.plane_pointer_active && plane_view.plane_pointer_view !== view)
            return
        volume.plane_pointer_active = false
        navigation.plane_view_pointer_exited()
    }

    color: Theme.window_background

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.margin
        spacing: Theme.margin

        Loader {
            objectName: "dimension_selectors_loader"
            active: viewer_panel.plane_view.plane_view_channels > 1 || viewer_panel.plane_view.plane_view_frames > 1
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.plane_row_height
            sourceComponent: DimensionSelectors { panel: viewer_panel }
        }
        Loader {
            objectName: "plane_selector_loader"
            active: viewer_panel.navigation.plane_view_has_axis
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.button_size
            sourceComponent: PlaneSelectorRow { panel: viewer_panel }
        }
        Loader {
            objectName: "single_plane_loader"
            active: viewer_panel.navigation.plane_view_has_axis
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: SinglePlaneView { panel: viewer_panel }
        }
        Loader {
            objectName: "orthogonal_views_loader"
            active: !viewer_panel.navigation.plane_view_has_axis
            visible: active
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: OrthogonalViews { panel: viewer_panel }
        }
        Loader {
            objectName: "position_controls_loader"
            active: !viewer_panel.navigation.plane_view_has_axis
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.plane_row_height
            sourceComponent: PositionControls { panel: viewer_panel }
        }
        Loader {
            objectName: "plane_playback_loader"
            active: viewer_panel.navigation.plane_view_has_axis
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.plane_row_height
            sourceComponent: PlanePlaybackRow { panel: viewer_panel }
        }
        Text {
            objectName: "plane_viewer_caption"
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.plane_caption_height
            leftPadding: Theme.margin
            text: viewer_panel.navigation.plane_view_title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: Theme.small_font_size
            color: Theme.secondary_text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
