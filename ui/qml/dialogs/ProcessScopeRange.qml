// One range row of the processing-scope card: the first and last value (1 … count) above their labels,
// sharing the width, and the button that selects the whole range, aligned with the spin boxes. It keeps
// no order between the two values; the application reports an inverted range.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: range
    property string first_label: ""
    property string last_label: ""
    property string button_text: ""
    property int first: 1
    property int last: 1
    property int count: 1
    signal first_edited(int value)
    signal last_edited(int value)
    signal all_clicked()
    spacing: 12

    Repeater {
        model: 2
        ColumnLayout {
            required property int index
            spacing: 4
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Text {
                text: index === 0 ? range.first_label : range.last_label
                textFormat: Text.PlainText
                color: Theme.foreground
                Accessible.name: text
            }
            SpinBox {
                objectName: range.objectName + (index === 0 ? "_first" : "_last")
                from: 1
                to: Math.max(1, range.count)
                value: index === 0 ? range.first : range.last
                editable: true
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                Accessible.name: index === 0 ? range.first_label : range.last_label
                onValueModified: index === 0 ? range.first_edited(value) : range.last_edited(value)
            }
        }
    }
    Button {
        objectName: range.objectName + "_all"
        text: range.button_text
        Layout.minimumHeight: 32
        Layout.alignment: Qt.AlignBottom
        onClicked: range.all_clicked()
    }
}
