// Subtract Background: the rolling-ball radius as typed and three options, bound to the window's dialogs
// group. The dialog checks nothing; its OK asks the application, which reads the group's values and
// reports in the status line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ModalDialogFrame {
    id: dialog
    required property DialogsGroup dialogs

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
        objectName: "subtract_background_radius"
        text: dialog.dialogs.subtract_background_radius_text
        onTextEdited: dialog.dialogs.subtract_background_radius_text = text
        Layout.preferredWidth: Math.max(implicitWidth, dialog.content_width)
    }
    CheckBox {
        objectName: "subtract_background_light"
        text: "Light background"
        checked: dialog.dialogs.subtract_background_light
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.dialogs.subtract_background_light = checked
    }
    CheckBox {
        objectName: "subtract_background_create"
        text: "Create background (don't subtract)"
        checked: dialog.dialogs.subtract_background_create
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.dialogs.subtract_background_create = checked
    }
    CheckBox {
        objectName: "subtract_background_no_smoothing"
        text: "Disable smoothing"
        checked: dialog.dialogs.subtract_background_no_smoothing
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.dialogs.subtract_background_no_smoothing = checked
    }
}
