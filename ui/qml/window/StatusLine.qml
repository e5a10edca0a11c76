// The status line: the zoom, the status message and the view's detail at the left, the pointer read-out
// at the right (at most 400 px). Both texts are composed by the window.
import QtQuick
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: line
    required property StatusGroup status
    color: Theme.window_background
    clip: true

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.status_padding
        anchors.rightMargin: Theme.status_padding
        spacing: Theme.status_spacing

        Text {
            objectName: "status_text"
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredHeight: Theme.status_bar_height
            verticalAlignment: Text.AlignVCenter
            text: line.status.status_left_text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Text {
            objectName: "readout_text"
            Layout.minimumWidth: 0
            Layout.maximumWidth: Theme.readout_max_width
            Layout.preferredWidth: implicitWidth
            Layout.preferredHeight: Theme.status_bar_height
            verticalAlignment: Text.AlignVCenter
            text: line.status.status_right_text
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.foreground
            Accessible.role: Accessible.StaticText
            Accessible.name: "Pixel values"
            Accessible.description: text
        }
    }
}
