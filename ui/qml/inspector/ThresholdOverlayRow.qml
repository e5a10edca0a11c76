// The row shown while a threshold is set: the "Threshold overlay" check box and, unless the Mask tab is
// already selected, "Edit", which selects it. The row only raises its two signals.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    property bool overlay_shown: false
    // The plain XY plane is on screen, so the overlay can be drawn.
    property bool overlay_drawable: false
    property bool edit_shown: true
    signal overlay_toggled(bool shown)
    signal edit()

    spacing: Theme.inspector_row_spacing

    CheckBox {
        objectName: "threshold_overlay_check"
        text: "Threshold overlay"
        checked: row.overlay_shown
        enabled: row.overlay_drawable
        // The toolkit's look, with the label in the scheme's text colour.
        palette.windowText: Theme.foreground
        onToggled: row.overlay_toggled(checked)
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(implicitHeight, Theme.inspector_row_height)
        Accessible.checkable: true
    }
    Loader {
        objectName: "threshold_edit_loader"
        active: row.edit_shown
        visible: active
        Layout.preferredHeight: Math.max(implicitHeight, Theme.row_button_min_height)
        sourceComponent: Button {
            objectName: "threshold_edit_button"
            text: "Edit"
            onClicked: row.edit()
        }
    }
}
