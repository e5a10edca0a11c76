// The numeric inputs of "Transform selection": the angle as text and on a slider, two scale factors and
// two moves. Every value stays text in the dialog's properties; each edit and each slider move asks the
// dialog for a fresh preview.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ColumnLayout {
    id: fields
    required property var owner
    spacing: 8

    component FieldColumn: ColumnLayout {
        id: column
        required property string label
        required property string accessible_label
        required property string property_name
        spacing: 0
        Layout.fillWidth: true
        Layout.preferredWidth: 0
        Layout.minimumWidth: 0
        Text {
            text: column.label
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        TextField {
            objectName: column.property_name
            Layout.fillWidth: true
            Layout.preferredHeight: 30
            text: fields.owner[column.property_name]
            onTextEdited: {
                fields.owner[column.property_name] = text
                fields.owner.preview_selection_transform()
            }
            Accessible.name: column.accessible_label
        }
    }

    Text {
        text: "Angle (° clockwise)"
        textFormat: Text.PlainText
        color: Theme.foreground
    }
    TextField {
        objectName: "transform_angle_text"
        Layout.fillWidth: true
        Layout.preferredHeight: 30
        text: fields.owner.transform_angle_text
        onTextEdited: {
            fields.owner.transform_angle_text = text
            fields.owner.preview_selection_transform()
        }
        Accessible.name: "Selection rotation angle"
    }
    Slider {
        objectName: "transform_angle_slider"
        Layout.fillWidth: true
        from: -180
        to: 180
        value: ToolTexts.slider_value(fields.owner.transform_angle_text)
        onMoved: {
            fields.owner.transform_angle_text = ToolTexts.slider_text(value)
            fields.owner.preview_selection_transform()
        }
        Accessible.name: "Selection rotation slider"
    }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        FieldColumn { label: "Scale X (×)"; accessible_label: "Selection scale X"; property_name: "transform_scale_x_text" }
        FieldColumn { label: "Scale Y (×)"; accessible_label: "Selection scale Y"; property_name: "transform_scale_y_text" }
    }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        FieldColumn { label: "Move X (px)"; accessible_label: "Selection move X"; property_name: "transform_move_x_text" }
        FieldColumn { label: "Move Y (px)"; accessible_label: "Selection move Y"; property_name: "transform_move_y_text" }
    }
}
