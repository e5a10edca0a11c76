// A clickable single line of text with padding and hover and press colours. It acts on the press, not on
// the release, so a press dragged away still counts. Its preferred size is the text's natural size plus
// the paddings; the text is laid out in what is left of the label after them.
import QtQuick
import Quellvista

Rectangle {
    id: label
    property string text
    property real padding_horizontal: 0
    property real padding_top: 0
    property real padding_bottom: 0
    property real corner_radius: 0
    property color text_color: Theme.foreground
    property color hover_text_color: text_color
    property color pressed_text_color: text_color
    property color hover_background: "transparent"
    property color pressed_background: "transparent"
    // The state: pressed while the touch area is pressed, else hovering while the pointer is over it.
    readonly property bool pressed: area.pressed
    readonly property bool hovering: area.containsMouse
    signal clicked()

    implicitWidth: content.implicitWidth + 2 * padding_horizontal
    implicitHeight: content.implicitHeight + padding_top + padding_bottom
    radius: corner_radius
    color: pressed ? pressed_background : hovering ? hover_background : "transparent"

    MouseArea {
        id: area
        objectName: "padded_label_area"
        anchors.fill: parent
        hoverEnabled: true
        onPressed: label.clicked()

        Text {
            id: content
            objectName: "padded_label_text"
            x: label.padding_horizontal
            y: label.padding_top
            width: Math.max(0, label.width - 2 * label.padding_horizontal)
            height: Math.max(0, label.height - label.padding_top - label.padding_bottom)
            text: label.text
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            font.pixelSize: Theme.body_font_size
            color: label.pressed ? label.pressed_text_color
                   : label.hovering ? label.hover_text_color : label.text_color
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
