// A typed bound of the display range: its label and a field. Editing changes only the text (reported as
// `edited`); Return applies both typed bounds together.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property DisplayGroup display
    required property string label
    required property string field_name
    property string text: ""
    signal edited(string text)

    spacing: Theme.display_spacing

    DisplayRowLabel { text: row.label }
    TextField {
        objectName: "range_field"
        text: row.text
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        onTextEdited: row.edited(text)
        onAccepted: row.display.apply_typed_display_range(false)
        Accessible.name: row.field_name
    }
}
