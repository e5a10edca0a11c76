// The label at the start of a dimension row: one line, vertically centred, at least 64 px wide.
import QtQuick
import QtQuick.Layouts
import Quellvista

Text {
    Layout.minimumWidth: Theme.row_label_min_width
    Layout.preferredWidth: Math.max(Theme.row_label_min_width, implicitWidth)
    Layout.fillHeight: true
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText
    color: Theme.foreground
    Accessible.role: Accessible.StaticText
    Accessible.name: text
}
