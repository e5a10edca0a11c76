// One menu of the command table: its entries, separators and submenus in table order, each made when its
// row appears (Open Recent follows the recent files). A submenu is this component again, made through its
// URL: a component may not name itself.
import QtQuick
import QtQuick.Controls
import QtQml.Models
import Qt.labs.qmlmodels
import Quellvista

Menu {
    id: menu
    required property MenuCommand command
    readonly property Component submenu: Qt.createComponent("CommandMenu.qml")

    objectName: "menu " + command.id
    title: command.title
    enabled: command.enabled
    // As wide as the widest entry, so that no title runs into its keys or is cut off at the edge.
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            widest_entry() + leftPadding + rightPadding)
    function widest_entry() {
        let widest = 0
        for (let i = 0; i < count; ++i)
            widest = Math.max(widest, itemAt(i) ? itemAt(i).implicitWidth : 0)
        return widest
    }
    palette.window: Theme.popup_background
    palette.base: Theme.popup_background
    palette.windowText: Theme.foreground
    palette.text: Theme.foreground
    palette.buttonText: Theme.foreground
    palette.highlight: Theme.accent_background
    palette.highlightedText: Theme.on_accent
    // The rows that open a submenu, laid out as the entries are (CommandMenuItem).
    delegate: MenuItem {
        id: row
        leftPadding: Theme.margin + Theme.body_font_size + Theme.small_margin
        implicitHeight: Math.max(implicitContentHeight, implicitIndicatorHeight) + topPadding + bottomPadding
        font.pixelSize: Theme.body_font_size
        // Title and arrow in the colour of the row's background.
        palette.windowText: row.highlighted || row.down ? menu.palette.highlightedText : menu.palette.windowText
        // The menu's colours hold for every colour group, so the style drew a disabled submenu's row like an
        // enabled one: it fades as a disabled entry's title does (CommandMenuItem).
        opacity: row.enabled ? 1 : 0.45
        background: MenuRowBackground { row: row }
    }

    // Entries added while the menu was closed are laid out by its list only at the next frame, after the
    // popup has taken its size and its rows their places: the list is laid out before the popup opens, again
    // while its height still grows with the rows it places.
    onAboutToShow: lay_out_entries()
    // The menu bar's arrow keys step onto a disabled menu's title too and open it; a disabled popup takes
    // no keys, not even Escape, so it would stay open. It closes at once: nothing inside it is reachable.
    onOpened: if (!menu.enabled) menu.close()
    function lay_out_entries() {
        const list = menu.contentItem
        if (!list || !list.forceLayout) return
        for (let i = 0; i <= menu.count; ++i) {
            const before = list.contentHeight
            list.forceLayout()
            if (i > 0 && list.contentHeight === before) break
        }
    }

    // The entries are made after the window's first frame, which shows no open menu (or at once when the
    // menu opens before it); their key equivalents are the menu bar's and work from the start.
    Instantiator {
        active: WindowStartup.first_frame_shown || menu.visible
        model: menu.command.entries
        delegate: DelegateChooser {
            role: "kind"
            DelegateChoice {
                roleValue: CommandKind.Entry
                CommandMenuItem { }
            }
            DelegateChoice {
                roleValue: CommandKind.Separator
                MenuSeparator { }
            }
            DelegateChoice {
                roleValue: CommandKind.Menu
                delegate: menu.submenu
            }
            DelegateChoice {
                roleValue: CommandKind.RecentFiles
                delegate: menu.submenu
            }
        }
        onObjectAdded: (index, object) => object instanceof Menu ? menu.insertMenu(index, object)
                                                                 : menu.insertItem(index, object)
        onObjectRemoved: (index, object) => object instanceof Menu ? menu.removeMenu(object)
                                                                   : menu.removeItem(object)
    }
}
