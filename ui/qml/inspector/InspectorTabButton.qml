// One tab of the inspector's tab row: a 30 px label that selects its tab on a click, or on Return or
// Space while it has the keyboard focus. The selected tab is filled, bold and underlined by a 2 px accent
// bar; the others are transparent with a lighter fill under the pointer. The host decides `selected`.
import QtQuick
import Quellvista

Rectangle {
    id: tab
    property string text: ""
    property bool selected: false
    signal clicked()

    implicitWidth: label.implicitWidth
    implicitHeight: Theme.inspector_tab_height
    color: selected ? Theme.inspector_tab_selected
           : touch.containsMouse ? Theme.inspector_tab_hover : "transparent"
    border.width: focusScope.activeFocus ? Theme.line_width : 0
    border.color: Theme.inspector_tab_accent
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: tab.clicked()

    FocusScope {
        id: focusScope
        objectName: "inspector_tab_focus"
        width: tab.width
        height: Theme.inspector_tab_height
        Keys.onPressed: (event) => {
            // The Return key reports "\r" on some platforms and "\n" on others.
            event.accepted = event.text === "\n" || event.text === "\r" || event.text === " "
            if (event.accepted) tab.clicked()
        }
    }
    Loader {
        objectName: "inspector_tab_accent_bar"
        active: tab.selected
        y: Theme.inspector_tab_height - Theme.inspector_accent_bar_height
        sourceComponent: Rectangle {
            width: tab.width
            height: Theme.inspector_accent_bar_height
            color: Theme.inspector_tab_accent
        }
    }
    Text {
        id: label
        x: (tab.width - width) / 2
        y: (Theme.inspector_tab_height - height) / 2
        text: tab.text
        textFormat: Text.PlainText
        font.pixelSize: Theme.inspector_tab_font_size
        font.weight: tab.selected ? Font.DemiBold : Font.Normal
        color: Theme.foreground
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        id: touch
        width: tab.width
        height: Theme.inspector_tab_height
        hoverEnabled: true
        onClicked: {
            focusScope.forceActiveFocus()
            tab.clicked()
        }
    }
}
