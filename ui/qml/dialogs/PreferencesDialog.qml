// The application's three preferences: how sharp previews stay while scrolling, whether an overview of
// each image is kept in memory, and the memory of the Zarr chunk cache. Every pick is reported at once;
// there is no OK, only "Close" (or Escape). The dialog keeps no state of its own: it binds to the window's
// preferences group and writes a pick into the group before it reports it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property PreferencesGroup preferences

    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    card_width: Math.min(width - 2 * Theme.dialog_padding, Theme.preferences_card_width)
    spacing: Theme.preferences_spacing
    Component.onCompleted: card.Accessible.name = "Application preferences"
    onKey_pressed: event => {
        if (event.text === "\u001b") {
            dialog.preferences.preferences_visible = false
            event.accepted = true
        }
    }

    Text {
        objectName: "preferences_title"
        text: "Preferences"
        font.weight: Font.Bold
        color: Theme.foreground
        elide: Text.ElideRight
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "preferences_heading"
        text: "Image loading"
        font.pixelSize: Theme.section_font_size
        font.weight: Font.DemiBold
        color: Theme.caption_text
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "preferences_loading_note"
        text: "Image resolution follows zoom automatically. These preferences apply to all open and future images."
        font.pixelSize: Theme.small_font_size
        color: Theme.secondary_text
        wrapMode: Text.WordWrap
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        text: "While scrolling"
        color: Theme.caption_text
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ComboBox {
        id: scrollChoice
        objectName: "preferences_scroll_quality"
        model: ["Sharper previews", "Balanced", "Faster previews"]
        currentIndex: dialog.preferences.scroll_quality_choice
        Layout.preferredWidth: Math.max(dialog.content_width, implicitContentWidth)
        onActivated: index => {
            dialog.preferences.scroll_quality_choice = index
            dialog.preferences.set_scroll_quality(index)
        }
        Accessible.name: "Image navigation quality"
        Accessible.description: displayText
    }
    CheckBox {
        objectName: "preferences_keep_overview"
        text: "Keep a small overview in memory"
        checked: dialog.preferences.keep_overview
        Layout.preferredWidth: dialog.content_width
        Layout.minimumHeight: Theme.row_check_min_height
        // The text in the card's own text colour, on either scheme.
        palette.windowText: Theme.caption_text
        onToggled: {
            dialog.preferences.keep_overview = checked
            dialog.preferences.set_keep_overview(checked)
            // A toggle sets `checked` itself; the window's value is shown again, whatever it is now.
            checked = Qt.binding(() => dialog.preferences.keep_overview)
        }
        Accessible.name: "Keep an image overview in memory"
    }
    Text {
        objectName: "preferences_overview_note"
        text: "Choose an overview automatically for smoother navigation. Full-resolution pixels are still used for measurements and processing."
        font.pixelSize: Theme.small_font_size
        color: Theme.secondary_text
        wrapMode: Text.WordWrap
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        text: "Memory for cached Zarr data"
        color: Theme.caption_text
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ComboBox {
        objectName: "preferences_zarr_cache"
        model: dialog.preferences.zarr_cache_choices
        currentIndex: dialog.preferences.zarr_cache_index
        Layout.preferredWidth: Math.max(dialog.content_width, implicitContentWidth)
        onActivated: index => {
            dialog.preferences.zarr_cache_index = index
            dialog.preferences.set_zarr_cache_size(index)
        }
        Accessible.name: "Zarr data cache memory limit"
        Accessible.description: displayText
    }
    Text {
        objectName: "preferences_cache_note"
        text: "This limit is shared across open Zarr images."
        font.pixelSize: Theme.small_font_size
        color: Theme.secondary_text
        wrapMode: Text.WordWrap
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        Layout.preferredWidth: dialog.content_width
        Layout.preferredHeight: Math.max(closeButton.height, Theme.dialog_button_height)
        Button {
            id: closeButton
            objectName: "preferences_close"
            text: "Close"
            width: Math.min(implicitWidth, dialog.content_width)
            height: Math.max(implicitHeight, Theme.dialog_button_height)
            x: dialog.content_width - width
            onClicked: dialog.preferences.preferences_visible = false
            Accessible.name: text
        }
    }
}
