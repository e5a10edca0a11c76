// Subtract Background: the rolling-ball radius as typed and three options. The dialog checks nothing; its
// OK asks the application, which reads the linked window properties and reports in the status line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ModalDialogFrame {
    id: dialog
    property alias radius_text: radius.text
    property bool light_background: false
    property bool create_background: false
    property bool no_smoothing: false

    title: "Subtract Background"
    card_width: Theme.subtract_background_card_width

    Text {
        text: "Rolling ball radius (px):"
        font.pixelSize: Theme.analysis_label_font_size
        wrapMode: Text.NoWrap
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    TextField {
        id: radius
        objectName: "subtract_background_radius"
        text: "50"
        Layout.preferredWidth: Math.max(implicitWidth, dialog.content_width)
    }
    CheckBox {
        objectName: "subtract_background_light"
        text: "Light background"
        checked: dialog.light_background
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.light_background = checked
    }
    CheckBox {
        objectName: "subtract_background_create"
        text: "Create background (don't subtract)"
        checked: dialog.create_background
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.create_background = checked
    }
    CheckBox {
        objectName: "subtract_background_no_smoothing"
        text: "Disable smoothing"
        checked: dialog.no_smoothing
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.no_smoothing = checked
    }
}
