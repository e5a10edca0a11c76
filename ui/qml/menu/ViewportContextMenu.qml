// The image viewport's context menu (Play and Stop of the 3-D view's turntable), opened as a popup at the
// pointer when the window is asked for it; each opening first closes the one still shown. The window's
// first frame shows no menu: it is made after that frame, or at the first request if that comes sooner.
import QtQuick
import QtQuick.Controls
import Quellvista

Item {
    id: host
    required property AppWindowHandle app
    anchors.fill: parent

    DeferredLoader {
        id: made
        sourceComponent: Item {
            readonly property alias menu: menu
            CommandMenu {
                id: menu
                command: host.app.context_menu
                objectName: "viewport_context_menu"
            }
        }
    }

    Connections {
        target: host.app
        function onContext_menu_requested(x, y) {
            made.make()
            const menu = made.item.menu
            menu.close()
            menu.popup(host, x, y)
        }
    }
}
