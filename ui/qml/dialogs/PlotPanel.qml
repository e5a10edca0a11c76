// The plot panel: a computed chart (histogram, line or Z-axis profile) in a card over the dimmed window,
// with an optional bold heading, the picture stretched to 520 × 240, one line of figures and "Close". It
// handles no key itself: every key passes on to the window's own key handling, so Escape does not close
// it; only "Close" (clearing `plot_visible`) or the application does. It binds to the window's dialogs
// group: the heading is `plot_caption`, the picture `plot_image`, the figures `plot_title`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: panel
    required property DialogsGroup dialogs

    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    card_width: 560
    spacing: 10

    Text {
        objectName: "plot_heading"
        visible: panel.dialogs.plot_caption !== ""
        text: panel.dialogs.plot_caption
        textFormat: Text.PlainText
        font.weight: Font.Bold
        color: Theme.foreground
        Layout.preferredWidth: panel.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RgbaImage {
        objectName: "plot_picture"
        image: panel.dialogs.plot_image
        Layout.preferredWidth: 520
        Layout.preferredHeight: 240
        Layout.maximumWidth: 520
        Layout.maximumHeight: 240
        Accessible.role: Accessible.Graphic
    }
    Text {
        objectName: "plot_summary"
        text: panel.dialogs.plot_title
        textFormat: Text.PlainText
        font.pixelSize: Theme.small_font_size
        color: Theme.foreground
        // One line; a longer one ends in an ellipsis rather than wrapping.
        elide: Text.ElideRight
        Layout.preferredWidth: panel.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RowLayout {
        Layout.preferredWidth: panel.content_width
        Button {
            objectName: "plot_close"
            text: "Close"
            Layout.maximumWidth: panel.content_width
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            Accessible.name: text
            onClicked: panel.dialogs.plot_visible = false
        }
        Item { Layout.fillWidth: true }
    }
}
