// Measure saved regions: which saved ROIs, the first and last channel, z slice and time frame, and the
// threshold limit. The dialog binds to the window's measure-across group and only shows its state: every
// choice it changes is written into the group's property of the same name and reported by
// `measure_across_changed`, whose handler writes the summary or the error (in red, with "Measure"
// disabled); while a run is busy every choice is disabled. Return and Escape do nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property MeasureAcrossGroup group
    /// Cancel was chosen; the keyboard goes back to the window.
    signal cancelled()

    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    card_width: Math.min(width - 2 * Theme.dialog_padding, Theme.measure_across_card_max_width)
    card_border_width: 0
    onKey_pressed: event => event.accepted = false

    // A label above a spin box, one of the two columns of a range row.
    component RangeField: ColumnLayout {
        id: field
        property alias label: caption.text
        property alias value: spin.value
        property int count: 1
        signal edited()
        spacing: Theme.measure_across_label_spacing
        Layout.fillWidth: true
        Layout.preferredWidth: (dialog.content_width - dialog.spacing) / 2
        Text {
            id: caption
            color: Theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        SpinBox {
            id: spin
            objectName: "measure_" + caption.text.toLowerCase().replace(/ /g, "_")
            from: 1
            to: Math.max(1, field.count)
            stepSize: 1
            editable: true
            enabled: !dialog.group.measure_across_busy
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.measure_across_field_height
            Accessible.name: caption.text
            onValueModified: field.edited()
        }
    }

    Text {
        objectName: "measure_across_title"
        text: "Measure saved regions"
        font.pixelSize: Theme.measure_across_title_font_size
        font.weight: Font.Bold
        wrapMode: Text.NoWrap
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "measure_source_name"
        text: dialog.group.measure_source_name
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ComboBox {
        objectName: "measure_roi_choice"
        model: ["All saved ROIs", "Selected ROI only"]
        currentIndex: dialog.group.measure_roi_choice
        enabled: !dialog.group.measure_across_busy
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        Layout.preferredHeight: Theme.measure_across_field_height
        Accessible.name: "ROIs to measure"
        onActivated: index => {
            dialog.group.measure_roi_choice = index
            dialog.group.measure_across_changed()
        }
    }
    RowLayout {
        spacing: dialog.spacing
        Layout.preferredWidth: dialog.content_width
        RangeField {
            label: "First channel"; count: dialog.group.measure_channel_count; Binding on value { value: dialog.group.measure_first_channel }
            onValueChanged: dialog.group.measure_first_channel = value
            onEdited: dialog.group.measure_across_changed()
        }
        RangeField {
            label: "Last channel"; count: dialog.group.measure_channel_count; Binding on value { value: dialog.group.measure_last_channel }
            onValueChanged: dialog.group.measure_last_channel = value
            onEdited: dialog.group.measure_across_changed()
        }
    }
    RowLayout {
        spacing: dialog.spacing
        Layout.preferredWidth: dialog.content_width
        RangeField {
            label: "First z slice"; count: dialog.group.measure_z_count; Binding on value { value: dialog.group.measure_first_z }
            onValueChanged: dialog.group.measure_first_z = value
            onEdited: dialog.group.measure_across_changed()
        }
        RangeField {
            label: "Last z slice"; count: dialog.group.measure_z_count; Binding on value { value: dialog.group.measure_last_z }
            onValueChanged: dialog.group.measure_last_z = value
            onEdited: dialog.group.measure_across_changed()
        }
    }
    RowLayout {
        spacing: dialog.spacing
        Layout.preferredWidth: dialog.content_width
        RangeField {
            label: "First time frame"; count: dialog.group.measure_t_count; Binding on value { value: dialog.group.measure_first_t }
            onValueChanged: dialog.group.measure_first_t = value
            onEdited: dialog.group.measure_across_changed()
        }
        RangeField {
            label: "Last time frame"; count: dialog.group.measure_t_count; Binding on value { value: dialog.group.measure_last_t }
            onValueChanged: dialog.group.measure_last_t = value
            onEdited: dialog.group.measure_across_changed()
        }
    }
    CheckBox {
        objectName: "measure_limit_threshold"
        text: "Limit to source threshold"
        checked: dialog.group.measure_limit_to_threshold
        enabled: !dialog.group.measure_across_busy
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: {
            dialog.group.measure_limit_to_threshold = checked
            dialog.group.measure_across_changed()
        }
    }
    Text {
        text: "Reuses each ROI at every chosen position; saved ROI positions are ignored. Regions are clipped to the image. Threshold limits, when enabled, apply to every channel."
        font.pixelSize: Theme.analysis_label_font_size
        wrapMode: Text.WordWrap
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "measure_across_message"
        text: dialog.group.measure_across_message
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: dialog.group.measure_across_valid ? Theme.foreground : Theme.range_message_text
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RowLayout {
        spacing: Theme.dialog_button_spacing
        Layout.preferredWidth: dialog.content_width
        Item { Layout.fillWidth: true }
        Button {
            objectName: "measure_across_cancel"
            text: "Cancel"
            Accessible.name: text
            onClicked: {
                dialog.group.measure_across_result(false)
                dialog.cancelled()
            }
        }
        Button {
            objectName: "measure_across_run"
            text: "Measure"
            highlighted: true
            enabled: dialog.group.measure_across_valid && !dialog.group.measure_across_busy
            Accessible.name: text
            onClicked: dialog.group.measure_across_result(true)
        }
    }
}
