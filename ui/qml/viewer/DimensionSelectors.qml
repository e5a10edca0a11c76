// The channel and time-frame number fields of the plane viewer, each shown only when the stack has more
// than one; an edit writes the 1-based value and asks the host to re-render.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property Item panel
    readonly property PlaneViewGroup pv: panel.plane_view
    spacing: Theme.margin

    Text {
        objectName: "channel_selector_label"
        visible: row.pv.plane_view_channels > 1
        text: "Channel"
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        Layout.fillHeight: true
        color: Theme.caption_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    SpinBox {
        objectName: "channel_selector"
        visible: row.pv.plane_view_channels > 1
        Layout.preferredWidth: Theme.plane_number_width
        from: 1
        to: Math.max(1, row.pv.plane_view_channels)
        value: row.pv.plane_view_channel
        enabled: row.panel.volume.plane_view_ready
        editable: true
        onValueModified: {
            row.pv.plane_view_channel = value
            row.panel.navigation.plane_view_changed()
        }
    }
    Text {
        objectName: "time_selector_label"
        visible: row.pv.plane_view_frames > 1
        text: "Time"
        textFormat: Text.PlainText
        verticalAlignment: Text.AlignVCenter
        Layout.fillHeight: true
        color: Theme.caption_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    SpinBox {
        objectName: "time_selector"
        visible: row.pv.plane_view_frames > 1
        Layout.preferredWidth: Theme.plane_number_width
        from: 1
        to: Math.max(1, row.pv.plane_view_frames)
        value: row.pv.plane_view_frame
        enabled: row.panel.volume.plane_view_ready
        editable: true
        onValueModified: {
            row.pv.plane_view_frame = value
            row.panel.navigation.plane_view_changed()
        }
    }
    Item { Layout.fillWidth: true }
}
