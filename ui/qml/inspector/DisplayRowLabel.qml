// The label at the start of a Display tab row ("LUT", "Minimum", "Maximum"), of one fixed width.
import QtQuick
import QtQuick.Layouts
import Quellvista

Text {
    textFormat: Text.PlainText
    color: Theme.foreground
    verticalAlignment: Text.AlignVCenter
    Layout.preferredWidth: Theme.display_label_width
    Layout.minimumWidth: Theme.display_label_width
    Layout.maximumWidth: Theme.display_label_width
    Layout.alignment: Qt.AlignVCenter
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
