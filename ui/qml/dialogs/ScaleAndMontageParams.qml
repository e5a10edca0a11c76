// The field column of the parameter dialog: up to three labelled text fields whose labels the command
// chooses, and the rows only some kinds have (montage columns and rows, the convolution kernel, the scale
// bar's sizes, position and colour, the canvas anchor, the calibration unit). Each row exists while its
// condition holds; every value lives in the window's parameter-dialog group `params`, read and written
// there, so a row that comes back shows the current values.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ColumnLayout {
    id: column
    required property ParamDialogGroup params
    readonly property int kind: params.param_dialog_kind
    readonly property bool montage: kind === Codes.ParamDialogKind.Montage
    readonly property bool scale_bar: kind === Codes.ParamDialogKind.ScaleBar
    readonly property bool convolve: kind === Codes.ParamDialogKind.Convolve
    readonly property bool canvas: kind === Codes.ParamDialogKind.Canvas
    spacing: 8

    component Label: Text {
        textFormat: Text.PlainText
        font.pixelSize: 12
        wrapMode: Text.WordWrap
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Caption: Text {
        textFormat: Text.PlainText
        color: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    component Field: TextField {
        required property string property_name
        // Field 1 of the Rotate dialog asks for a new preview on every edit.
        property bool previews: false
        text: column.params[property_name]
        Layout.fillWidth: true
        Layout.preferredHeight: 32
        Layout.maximumHeight: 32
        onTextEdited: {
            column.params[property_name] = text
            if (previews && column.kind === Codes.ParamDialogKind.Rotate) column.params.update_parameter_preview()
        }
        onAccepted: column.params.parameter_dialog_done(true)
    }
    component Choice: ComboBox {
        required property string property_name
        currentIndex: column.params[property_name]
        Layout.fillWidth: true
        Layout.preferredHeight: 32
        Layout.maximumHeight: 32
        onActivated: index => column.params[property_name] = index
    }
    // Two spin boxes side by side under their captions (montage columns and rows, scale bar sizes).
    component NumberPair: RowLayout {
        id: pair
        property string left_caption
        property string left_accessible
        property string left_name
        property int left_minimum
        property int left_maximum
        property string right_caption
        property string right_accessible
        property string right_name
        property int right_minimum
        property int right_maximum
        property string object_prefix
        spacing: 12
        Layout.fillWidth: true
        Layout.preferredHeight: 56
        Layout.maximumHeight: 56
        Repeater {
            model: [[pair.left_caption, pair.left_name, pair.left_minimum, pair.left_maximum, "_left",
                     pair.left_accessible],
                    [pair.right_caption, pair.right_name, pair.right_minimum, pair.right_maximum, "_right",
                     pair.right_accessible]]
            delegate: ColumnLayout {
                required property var modelData
                spacing: 4
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Caption { text: modelData[0] }
                SpinBox {
                    objectName: pair.object_prefix + modelData[4]
                    from: modelData[2]
                    to: modelData[3]
                    editable: true
                    value: column.params[modelData[1]]
                    Layout.fillWidth: true
                    Layout.preferredHeight: 32
                    Layout.maximumHeight: 32
                    onValueModified: column.params[modelData[1]] = value
                    Accessible.name: modelData[5]
                }
            }
        }
    }

    // 1: montage columns and rows.
    NumberPair {
        objectName: "param_montage_row"
        visible: column.montage
        object_prefix: "param_montage"
        left_caption: "Columns"; left_accessible: "Montage columns"
        left_name: "param_int_3"; left_minimum: 1; left_maximum: 10000
        right_caption: "Rows"; right_accessible: "Montage rows"
        right_name: "param_int_4"; right_minimum: 1; right_maximum: 10000
    }
    // 2 and 4: the first label and field (the kernel editor replaces the field for Convolve).
    Label {
        objectName: "param_label_1"
        visible: column.params.param_label_1 !== "" && !column.montage
        text: column.params.param_label_1
    }
    ScrollView {
        objectName: "param_kernel_row"
        visible: column.convolve
        Layout.fillWidth: true
        Layout.preferredHeight: 130
        Layout.maximumHeight: 130
        TextArea {
            objectName: "param_kernel"
            text: column.params.param_value_1
            Accessible.name: "Convolution kernel"
            onTextChanged: if (text !== column.params.param_value_1) column.params["param_value_1"] = text
        }
    }
    Field {
        objectName: "param_field_1"
        property_name: "param_value_1"
        visible: column.params.param_label_1 !== "" && !column.convolve && !column.montage
        previews: true
        Accessible.name: column.params.param_label_1
    }
    // 5: scale bar thickness and font size.
    NumberPair {
        objectName: "param_scale_bar_sizes"
        visible: column.scale_bar
        object_prefix: "param_scale_bar"
        left_caption: "Thickness (px)"; left_accessible: "Scale bar thickness"
        left_name: "param_int_3"; left_minimum: 1; left_maximum: 10000
        right_caption: "Font size (px)"; right_accessible: "Scale bar font size"
        right_name: "param_int_4"; right_minimum: 4; right_maximum: 1000
    }
    // 6 and 7: the second label and field.
    Label {
        objectName: "param_label_2"
        visible: column.params.param_label_2 !== "" && !column.scale_bar
        text: column.params.param_label_2
    }
    Field {
        objectName: "param_field_2"
        property_name: "param_value_2"
        visible: column.params.param_label_2 !== "" && !column.scale_bar
        Accessible.name: column.params.param_label_2
    }
    // 8: the third label; 9: the canvas anchor; 10: the scale bar's position and colour; 11: the field.
    Label {
        objectName: "param_label_3"
        visible: column.params.param_label_3 !== ""
        text: column.params.param_label_3
    }
    Choice {
        objectName: "param_anchor"
        property_name: "param_int_1"
        visible: column.canvas
        model: ["Center", "Top left", "Top", "Top right", "Left", "Right", "Bottom left", "Bottom", "Bottom right"]
        Accessible.name: "Canvas anchor"
    }
    ColumnLayout {
        objectName: "param_scale_bar_placement"
        visible: column.scale_bar
        spacing: 8
        Layout.fillWidth: true
        Layout.preferredHeight: 104
        Layout.maximumHeight: 104
        Choice {
            objectName: "param_scale_bar_position"
            property_name: "param_int_1"
            model: ["Lower right", "Lower left", "Upper right", "Upper left"]
            Accessible.name: "Scale bar position"
        }
        Caption { text: "Color" }
        Choice {
            objectName: "param_scale_bar_color"
            property_name: "param_int_2"
            model: ["White", "Black"]
            Accessible.name: "Scale bar color"
        }
    }
    Field {
        objectName: "param_field_3"
        property_name: "param_value_3"
        visible: column.params.param_label_3 !== "" && !column.scale_bar && !column.canvas
        Accessible.name: column.params.param_label_3
    }
    // 12: the calibration's unit.
    ColumnLayout {
        objectName: "param_unit_row"
        visible: column.kind === Codes.ParamDialogKind.Calibration
        spacing: 4
        Layout.fillWidth: true
        Caption { text: "Unit of length" }
        TextField {
            objectName: "param_unit"
            text: column.params.param_value_4
            placeholderText: "µm, mm, nm, px…"
            Layout.fillWidth: true
            Layout.preferredHeight: 32
            Layout.maximumHeight: 32
            Accessible.name: "Calibration unit"
            onTextEdited: column.params["param_value_4"] = text
        }
    }
}
