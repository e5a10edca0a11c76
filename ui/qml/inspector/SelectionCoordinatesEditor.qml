// The Tool tab's coordinate editor: X, Y, Width and Height of a rectangle or oval, or Start X, Start Y,
// End X and End Y of a line, as typed text linked with the tab's four strings; Return in a field or
// "Update" applies them (the window validates).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ColumnLayout {
    id: editor
    required property var tab
    readonly property bool line: tab.selection_kind === 2
    spacing: 6

    component CoordinateField: ColumnLayout {
        id: cell
        required property string label
        required property string accessible_label
        required property string property_name
        spacing: 4
        Layout.fillWidth: true
        Layout.preferredWidth: 0
        Layout.minimumWidth: 0
        Text {
            text: cell.label
            textFormat: Text.PlainText
            font.pixelSize: 11
            color: Theme.secondary_text
            Accessible.name: text
        }
        TextField {
            objectName: cell.property_name
            Layout.fillWidth: true
            text: editor.tab[cell.property_name]
            onTextEdited: editor.tab[cell.property_name] = text
            onAccepted: editor.tab.update_selection_coordinates()
            // A number longer than the field reads from its first digit while nobody is editing it; a
            // field scrolled to its end would show 612756729125977 for 31.612756729125977.
            onTextChanged: if (!activeFocus) cursorPosition = 0
            onActiveFocusChanged: if (!activeFocus) cursorPosition = 0
            Accessible.name: cell.accessible_label
        }
    }

    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        CoordinateField { label: editor.line ? "Start X" : "X"; accessible_label: "Selection X"; property_name: "selection_x_text" }
        CoordinateField { label: editor.line ? "Start Y" : "Y"; accessible_label: "Selection Y"; property_name: "selection_y_text" }
    }
    RowLayout {
        spacing: 8
        Layout.fillWidth: true
        CoordinateField { label: editor.line ? "End X" : "Width"; accessible_label: "Selection width or end X"; property_name: "selection_width_text" }
        CoordinateField { label: editor.line ? "End Y" : "Height"; accessible_label: "Selection height or end Y"; property_name: "selection_height_text" }
    }
    Button {
        objectName: "update_selection_button"
        text: "Update"
        Layout.maximumWidth: editor.width
        onClicked: editor.tab.update_selection_coordinates()
        Accessible.name: "Update selection"
    }
}
