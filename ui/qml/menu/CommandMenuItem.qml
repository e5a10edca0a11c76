// One entry of the command table in a menu: its title, its key equivalent at the right, and a check mark
// while its checked state holds. The mark follows the window's state only: the item never toggles itself.
import QtQuick
import QtQuick.Controls
import Quellvista

MenuItem {
    id: item
    required property MenuCommand command

    objectName: "entry " + command.id
    text: command.title
    enabled: command.enabled
    checkable: false
    leftPadding: Theme.margin + check.width + Theme.small_margin
    // As tall as its text and padding, whatever height the style's background asks for.
    implicitHeight: Math.max(implicitContentHeight, implicitIndicatorHeight) + topPadding + bottomPadding
    onTriggered: item.command.choose()
    background: MenuRowBackground { row: item }

    Accessible.role: Accessible.MenuItem
    Accessible.name: command.title
    Accessible.checkable: command.checkable
    Accessible.checked: command.checked

    indicator: Text {
        id: check
        x: Theme.margin
        width: Theme.body_font_size
        anchors.verticalCenter: parent.verticalCenter
        text: item.command.checked ? "✓" : ""
        color: item.highlighted ? item.palette.highlightedText : item.palette.text
        font.pixelSize: Theme.body_font_size
    }

    contentItem: Item {
        implicitWidth: title.implicitWidth + (keys.text ? Theme.text_margin * 3 + keys.implicitWidth : 0)
        implicitHeight: Math.max(title.implicitHeight, keys.implicitHeight)
        Text {
            id: title
            objectName: "entry_title"
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            textFormat: Text.PlainText
            font.pixelSize: Theme.body_font_size
            color: item.highlighted ? item.palette.highlightedText : item.palette.text
            opacity: item.enabled ? 1 : 0.45
        }
        Text {
            id: keys
            objectName: "entry_keys"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: item.command.keys_text
            textFormat: Text.PlainText
            font.pixelSize: Theme.body_font_size
            color: item.highlighted ? item.palette.highlightedText : Theme.secondary_text
            opacity: item.enabled ? 1 : 0.45
        }
    }
}
