// The Mask tab: a threshold preview of the active image. The method list, the dark-background choice, the
// typed and slid bounds, "Set range" with its message, "Auto", "Create mask…", "Close", "From selection",
// "Analyze Particles…" and the hint, packed at the top of one column. The panel keeps no state: two-way
// members are edited here and followed by the host, the others only read; every action is a signal that
// the host forwards to the window, whose answer rewrites the values. Slider moves pass both bounds in
// slider order, unsorted; the window stores them ordered.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: panel
    // The dark-background choice.
    property bool threshold_option: true
    property real threshold_lower: 0
    property real threshold_upper: 255
    property string threshold_lower_text: ""
    property string threshold_upper_text: ""
    property int threshold_method: 0
    property bool threshold_overlay: false
    property real threshold_histogram_min: 0
    property real threshold_histogram_max: 255
    property var threshold_method_names: null
    property string threshold_range_message: ""
    property bool selection_band: false
    signal threshold_create_mask()
    signal set_dark_background(bool on)
    signal create_mask()
    signal auto_threshold()
    signal show_analyze_particles()
    signal apply_typed_display_range(bool threshold)
    signal set_threshold_range(real lower, real upper)
    signal close()

    readonly property int button_height: 32

    color: Theme.window_background
    implicitHeight: column.implicitHeight

    // A typed bound: a label of fixed width and a field; Return applies both typed bounds.
    component BoundRow: RowLayout {
        id: row
        required property string label
        required property string field_name
        property alias text: field.text
        signal edited(string text)
        spacing: 0
        Layout.fillWidth: true
        DisplayRowLabel { text: row.label }
        TextField {
            id: field
            objectName: row.field_name === "Threshold lower" ? "threshold_lower_field" : "threshold_upper_field"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumWidth: 0
            onTextEdited: row.edited(text)
            onAccepted: panel.apply_typed_display_range(true)
            Accessible.name: row.field_name
            Accessible.description: text
        }
    }

    // A bound's slider over the slider range: it shows the host's value and reports each move by the user.
    component BoundSlider: Slider {
        id: slider
        required property real bound_value
        signal chosen(real value)
        from: panel.threshold_histogram_min
        to: panel.threshold_histogram_max
        value: bound_value
        Layout.fillWidth: true
        onMoved: {
            slider.chosen(value)
            value = Qt.binding(() => slider.bound_value)
        }
    }

    ColumnLayout {
        id: column
        objectName: "threshold_column"
        width: panel.width
        spacing: 8

        Text {
            objectName: "threshold_title"
            text: "Threshold"
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.foreground
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        ComboBox {
            objectName: "threshold_method_box"
            model: panel.threshold_method_names
            currentIndex: panel.threshold_method
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            onActivated: (index) => {
                panel.threshold_method = index
                panel.auto_threshold()
            }
        }

        CheckBox {
            objectName: "threshold_dark_background"
            text: "Dark background"
            checked: panel.threshold_option
            // The toolkit's look, with the label in the scheme's text colour.
            palette.windowText: Theme.foreground
            Accessible.checkable: true
            Layout.fillWidth: true
            Layout.minimumHeight: 18
            onToggled: {
                panel.threshold_option = checked
                panel.set_dark_background(checked)
                panel.auto_threshold()
            }
        }

        BoundRow {
            objectName: "threshold_lower_row"
            label: "Lower"
            field_name: "Threshold lower"
            text: panel.threshold_lower_text
            onEdited: (text) => panel.threshold_lower_text = text
        }
        BoundSlider {
            id: lower_slider
            objectName: "threshold_lower_slider"
            bound_value: panel.threshold_lower
            onChosen: (v) => {
                panel.threshold_lower = v
                panel.set_threshold_range(v, upper_slider.value)
            }
        }

        BoundRow {
            objectName: "threshold_upper_row"
            label: "Upper"
            field_name: "Threshold upper"
            text: panel.threshold_upper_text
            onEdited: (text) => panel.threshold_upper_text = text
        }
        BoundSlider {
            id: upper_slider
            objectName: "threshold_upper_slider"
            bound_value: panel.threshold_upper
            onChosen: (v) => {
                panel.threshold_upper = v
                panel.set_threshold_range(lower_slider.value, v)
            }
        }

        Button {
            objectName: "threshold_set_range"
            Layout.fillWidth: true
            text: "Set range"
            Layout.minimumHeight: panel.button_height
            onClicked: panel.apply_typed_display_range(true)
        }

        // Exists only while there is a message, so that no empty cell and gap stand in its place.
        Loader {
            objectName: "threshold_message_loader"
            active: panel.threshold_range_message.length > 0
            visible: active
            Layout.fillWidth: true
            sourceComponent: Text {
                objectName: "threshold_message"
                text: panel.threshold_range_message
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.range_message_text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // Packed to the left at their preferred widths; a narrow tab shrinks them towards their text, so that
        // the row stays inside the page and its last button clear of the scroll bar.
        RowLayout {
            objectName: "threshold_buttons"
            spacing: 6
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.alignment: Qt.AlignLeft
            DisplayButton {
                objectName: "threshold_auto"
                text: "Auto"
                Layout.minimumHeight: panel.button_height
                onClicked: panel.auto_threshold()
            }
            DisplayButton {
                objectName: "threshold_create_mask"
                text: "Create mask…"
                highlighted: true
                enabled: panel.threshold_overlay
                Layout.minimumHeight: panel.button_height
                onClicked: panel.threshold_create_mask()
            }
            DisplayButton {
                objectName: "threshold_close"
                text: "Close"
                Layout.minimumHeight: panel.button_height
                onClicked: panel.close()
            }
            Item { Layout.fillWidth: true }
        }

        Button {
            objectName: "threshold_from_selection"
            Layout.fillWidth: true
            text: "From selection"
            enabled: panel.selection_band
            Layout.minimumHeight: panel.button_height
            onClicked: panel.create_mask()
        }

        Button {
            objectName: "threshold_analyze_particles"
            Layout.fillWidth: true
            text: "Analyze Particles…"
            Layout.minimumHeight: panel.button_height
            onClicked: panel.show_analyze_particles()
        }

        Text {
            objectName: "threshold_hint"
            text: "Auto or Set range previews a threshold.\nRed tint marks pixels in range. Create mask opens a new 8-bit image; the source stays unchanged."
            textFormat: Text.PlainText
            font.pixelSize: 11
            wrapMode: Text.Wrap
            color: Theme.foreground
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
