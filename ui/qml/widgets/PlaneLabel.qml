// A small button-like label that offers one plane ("XY", "XZ", "YZ"): highlighted on hover and when it is
// the plane in use, activated by a click, Return or Space, or the accessibility action.
import QtQuick
import Quellvista

Rectangle {
    id: label
    property string text: ""
    property bool selected: false
    signal clicked()

    width: Theme.plane_label_width
    height: Theme.plane_label_height
    radius: Theme.card_radius
    color: label.selected ? Theme.toolbar_on_fill : hover.containsMouse ? Theme.toolbar_hover_fill : "transparent"
    border.width: focus_scope.activeFocus ? 2 * Theme.line_width : Theme.line_width
    border.color: focus_scope.activeFocus ? Theme.caption_text : Theme.divider
    Accessible.role: Accessible.Button
    Accessible.name: label.text + " plane"
    Accessible.onPressAction: if (label.enabled) label.clicked()

    Text {
        x: (label.width - width) / 2
        y: (label.height - height) / 2
        text: label.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.caption_text
        font.weight: label.selected ? Font.DemiBold : Font.Normal
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    FocusScope {
        id: focus_scope
        anchors.fill: parent
        enabled: label.enabled
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            if (event.text === "\n" || event.text === "\r" || event.text === " ") {
                label.clicked()
                event.accepted = true
            }
        }
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        enabled: label.enabled
        hoverEnabled: true
        onClicked: {
            focus_scope.forceActiveFocus()
            label.clicked()
        }
    }
}
