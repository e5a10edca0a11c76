// The in-window menu bar, shown where the platform has no menu bar of its own: the window's command table
// as the toolkit's menu bar, one menu per top-level node, and the key equivalents of its entries. Choosing
// an entry, by click or by key, goes through the window's menu callback, as a platform menu bar would.
import QtQuick
import QtQuick.Controls
import QtQml.Models
import Quellvista

MenuBar {
    id: bar
    required property AppWindowHandle app

    implicitHeight: Theme.menu_bar_height
    palette.window: Theme.popup_background
    palette.base: Theme.popup_background
    palette.button: Theme.popup_background
    palette.windowText: Theme.foreground
    palette.buttonText: Theme.foreground
    palette.text: Theme.foreground
    palette.highlight: Theme.accent_background
    palette.highlightedText: Theme.on_accent
    background: Rectangle { color: Theme.popup_background }
    delegate: MenuBarItem {
        implicitHeight: Theme.menu_bar_height
        topPadding: 0
        bottomPadding: 0
        leftPadding: Theme.text_margin
        rightPadding: Theme.text_margin
        font.pixelSize: Theme.body_font_size
    }

    Instantiator {
        model: bar.app.menu_bar
        delegate: CommandMenu {
            required property MenuCommand modelData
            command: modelData
        }
        onObjectAdded: (index, object) => bar.insertMenu(index, object)
        onObjectRemoved: (index, object) => bar.removeMenu(object)
    }

    Instantiator {
        model: bar.app.keyed_commands
        delegate: Shortcut {
            required property MenuCommand modelData
            objectName: "shortcut " + modelData.id
            sequence: modelData.keys
            enabled: modelData.reachable
            context: Qt.WindowShortcut
            onActivated: modelData.choose()
        }
    }
}
