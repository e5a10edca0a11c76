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
    // One of the seven menus is showing. The toolkit's bar stays in its menu-switching mode when a menu
    // closes while the pointer rests on its title (Escape): the next title then opened on hover, and the
    // click meant to open it closed it again; a click on the same title only left that mode. So the
    // titles follow the pointer only while a menu shows, and a click that found its menu closed and left
    // it closed asks the bar once more.
    property bool menu_showing: false
    // A closed menu leaves the keys with the bar, which would take Escape and the arrows for itself: they
    // go back to the window's key handler, unless the chosen entry opened a dialog, which holds them.
    function give_keys_back() {
        if (!bar.menu_showing && !bar.app.documents.modal_open) bar.app.focus_key_handler()
    }

    implicitHeight: Theme.menu_bar_height
    // No menu opens while a modal dialog is shown (the entries' keys are off then too).
    enabled: !bar.app.documents.modal_open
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
        id: title
        property bool menu_was_showing: false
        // A disabled menu's title neither opens it by a click nor looks enabled: it fades as a disabled
        // entry's title does (the bar's colours hold for every colour group, so the style would draw it
        // like an enabled one).
        readonly property bool menu_enabled: !menu || !menu.command || menu.command.reachable
        enabled: menu_enabled
        opacity: menu_enabled ? 1 : 0.45
        hoverEnabled: bar.menu_showing
        onPressed: menu_was_showing = !!menu && menu.visible
        // Checked once the bar has answered the same click (it may do so after this handler).
        onClicked: Qt.callLater(title.retry_if_still_closed)
        function retry_if_still_closed() {
            if (!menu_was_showing && menu && !menu.visible) triggered()
        }
        // The bar keeps a title highlighted when its menu closes under the pointer (Escape), for the
        // pointer to move on to the next title; with the titles' hover off once no menu shows, nothing
        // would take that highlight away, and the title would look open until the next menu. The highlight
        // follows the menu instead: it goes once the bar has answered the hide (unless another road opened
        // the menu again), and comes back with the menu, which the bar, still holding that title as its
        // current one, would not highlight again.
        Connections {
            target: title.menu
            function onAboutToShow() { title.highlighted = true }
            function onAboutToHide() { Qt.callLater(title.drop_highlight_if_closed) }
        }
        function drop_highlight_if_closed() {
            if (menu && !menu.visible) highlighted = false
        }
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
            // Runs before the bar's own handler of the same signal (it connects when the menu is added).
            onAboutToShow: bar.menu_showing = true
            onAboutToHide: {
                bar.menu_showing = false
                Qt.callLater(bar.give_keys_back)
            }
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

    // The same keys while a detached panel's window or the About window has the keyboard (neither has a menu
    // bar of its own), as a platform menu bar serves every window of its program: they act on the active
    // image. A field there keeps the keys it edits with. A dialog the key opened is in the main window, which
    // comes to the front.
    Instantiator {
        model: bar.app.keyed_commands
        delegate: Shortcut {
            required property MenuCommand modelData
            objectName: "panel shortcut " + modelData.id
            sequence: modelData.keys
            enabled: modelData.reachable && bar.app.menu_keys_elsewhere
            context: Qt.ApplicationShortcut
            onActivated: {
                modelData.choose()
                if (bar.app.documents.modal_open) bar.app.bring_to_front()
            }
        }
    }
}
