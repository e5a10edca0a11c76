// The tab row: the strip of open-image tabs (42 px high while a document is open, else 0) and, while
// the platform draws no toolbar, the window's own six-button cluster (40 px high).
import QtQuick
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property AppWindowHandle app
    spacing: 0

    Flickable {
        id: tabStrip
        objectName: "tab_strip"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: row.app.tab_titles.length > 0 ? 42 : 0
        Layout.maximumHeight: Layout.preferredHeight
        Layout.minimumHeight: Layout.preferredHeight
        clip: true
        flickableDirection: Flickable.HorizontalFlick
        activeFocusOnTab: true
        onActiveFocusChanged: if (!activeFocus) row.app.tab_keyboard_focus = true
        Accessible.role: Accessible.PageTabList
        Accessible.name: "Open images"
    }

    Loader {
        objectName: "button_cluster_loader"
        active: !row.app.native_chrome
        visible: active
        Layout.preferredWidth: active && item ? item.implicitWidth : 0
        Layout.preferredHeight: active ? 40 : 0
        Layout.maximumHeight: Layout.preferredHeight
        sourceComponent: Item {
            objectName: "button_cluster"
            // Six buttons of 32 px with 4 px between them and 8 px at the ends.
            implicitWidth: 6 * 32 + 5 * 4 + 16
        }
    }
}
