// The tab row: the strip of open-image tabs (shown while a document is open) and, while the platform
// draws no toolbar, the window's own six-button cluster (WorkspaceButtons).
import QtQuick
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property DocumentsGroup documents
    required property ChromeGroup chrome
    // The workspace toolbar's items, for the button cluster.
    required property list<ToolbarItem> toolbar_items
    spacing: 0

    DocumentTabStrip {
        objectName: "tab_strip"
        documents: row.documents
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: row.documents.tab_titles_model.count > 0 ? Theme.tab_strip_height : 0
        Layout.maximumHeight: Layout.preferredHeight
        Layout.minimumHeight: Layout.preferredHeight
    }

    Loader {
        objectName: "button_cluster_loader"
        active: !row.chrome.native_chrome
        visible: active
        Layout.preferredWidth: active && item ? item.implicitWidth : 0
        Layout.preferredHeight: active ? Theme.button_cluster_height : 0
        Layout.maximumHeight: Layout.preferredHeight
        sourceComponent: WorkspaceButtons {
            objectName: "button_cluster"
            items: row.toolbar_items
        }
    }
}
