// Analyze Particles: the range of object sizes (in the image's area unit) and of circularity to keep, and
// four options. The dialog keeps its entries as text and validates nothing; its primary button asks the
// application to check them and go on to the region and planes, whose problem comes back as
// `particles_message`. It binds to the window's dialogs group.
// Neither Return nor Escape does anything while the dialog's key scope has the focus.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property DialogsGroup dialogs
    signal cancel()

    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    card_width: Math.min(width - 2 * Theme.dialog_padding, Theme.particles_card_width)
    spacing: Theme.particles_spacing
    onKey_pressed: event => event.accepted = false

    Text {
        objectName: "particles_title"
        text: "Analyze Particles"
        font.weight: Font.Bold
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "particles_size_label"
        text: "Size (" + dialog.dialogs.particles_source_text + "²):"
        textFormat: Text.PlainText
        font.pixelSize: Theme.particles_label_font_size
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RowLayout {
        spacing: Theme.particles_spacing
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.preferredWidth: (dialog.content_width - Theme.particles_spacing) / 2
            Text { text: "Minimum"; color: Theme.foreground; Accessible.role: Accessible.StaticText; Accessible.name: text }
            TextField {
                objectName: "particles_min_size"
                text: dialog.dialogs.particles_min_size_text
                onTextEdited: dialog.dialogs.particles_min_size_text = text
                Layout.fillWidth: true
                Accessible.description: text
            }
        }
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.preferredWidth: (dialog.content_width - Theme.particles_spacing) / 2
            Text { text: "Maximum"; color: Theme.foreground; Accessible.role: Accessible.StaticText; Accessible.name: text }
            TextField {
                objectName: "particles_max_size"
                text: dialog.dialogs.particles_max_size_text
                enabled: !dialog.dialogs.particles_no_max_size
                onTextEdited: dialog.dialogs.particles_max_size_text = text
                Layout.fillWidth: true
                Accessible.description: text
            }
        }
    }
    CheckBox {
        objectName: "particles_no_max_size"
        text: "No maximum size"
        checked: dialog.dialogs.particles_no_max_size
        palette.windowText: Theme.foreground
        onToggled: dialog.dialogs.particles_no_max_size = checked
        Accessible.name: text
    }
    Text {
        text: "Circularity:"
        font.pixelSize: Theme.particles_label_font_size
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RowLayout {
        spacing: Theme.particles_spacing
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.preferredWidth: (dialog.content_width - Theme.particles_spacing) / 2
            Text { text: "Minimum (0–1)"; color: Theme.foreground; Accessible.role: Accessible.StaticText; Accessible.name: text }
            TextField {
                objectName: "particles_circularity_min"
                text: dialog.dialogs.particles_circularity_min_text
                onTextEdited: dialog.dialogs.particles_circularity_min_text = text
                Layout.fillWidth: true
                Accessible.description: text
            }
        }
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Layout.preferredWidth: (dialog.content_width - Theme.particles_spacing) / 2
            Text { text: "Maximum (0–1)"; color: Theme.foreground; Accessible.role: Accessible.StaticText; Accessible.name: text }
            TextField {
                objectName: "particles_circularity_max"
                text: dialog.dialogs.particles_circularity_max_text
                onTextEdited: dialog.dialogs.particles_circularity_max_text = text
                Layout.fillWidth: true
                Accessible.description: text
            }
        }
    }
    Text {
        text: "1 = circular; lower values include elongated objects."
        font.pixelSize: Theme.particles_label_font_size
        color: Theme.foreground
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    CheckBox {
        objectName: "particles_exclude_edges"
        text: "Exclude objects touching image or selection edges"
        checked: dialog.dialogs.particles_exclude_edges
        palette.windowText: Theme.foreground
        onToggled: dialog.dialogs.particles_exclude_edges = checked
        Accessible.name: text
    }
    CheckBox {
        objectName: "particles_include_holes"
        text: "Include holes"
        checked: dialog.dialogs.particles_include_holes
        palette.windowText: Theme.foreground
        onToggled: dialog.dialogs.particles_include_holes = checked
        Accessible.name: text
    }
    CheckBox {
        objectName: "particles_add_to_manager"
        text: "Add to ROI Manager"
        checked: dialog.dialogs.particles_add_to_manager
        palette.windowText: Theme.foreground
        onToggled: dialog.dialogs.particles_add_to_manager = checked
        Accessible.name: text
    }
    CheckBox {
        objectName: "particles_show_masks"
        text: "Show masks (new image)"
        checked: dialog.dialogs.particles_show_masks
        palette.windowText: Theme.foreground
        onToggled: dialog.dialogs.particles_show_masks = checked
        Accessible.name: text
    }
    Loader {
        objectName: "particles_message_row"
        active: dialog.dialogs.particles_message !== ""
        visible: active
        Layout.fillWidth: true
        sourceComponent: Text {
            objectName: "particles_message"
            text: dialog.dialogs.particles_message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            color: Theme.range_message_text
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    RowLayout {
        spacing: Theme.dialog_button_spacing
        Layout.fillWidth: true
        Button {
            objectName: "particles_run"
            text: "Choose region and planes…"
            highlighted: true
            Layout.minimumHeight: Theme.dialog_button_height
            Layout.fillHeight: true
            onClicked: dialog.dialogs.run_analyze_particles()
            Accessible.name: text
        }
        Button {
            objectName: "particles_cancel"
            text: "Cancel"
            Layout.minimumHeight: Theme.dialog_button_height
            Layout.fillHeight: true
            onClicked: dialog.cancel()
            Accessible.name: text
        }
        Item { Layout.fillWidth: true }
    }
}
