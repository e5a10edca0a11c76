// The tab row: the strip of open-image tabs (shown while a document is open) and, while the platform
// draws no toolbar, the window's own six-button cluster (WorkspaceButtons).
import QtQuick
import QtQuick.Layouts
import Quellvista

RowLayout {
    id: row
    required property DocumentsGroup documents
    required property ChromeGroup chrome
    required property MultiImageGroup multi_image
    required property ViewGroup view
    required property PaletteGroup palette
    required property InspectorGroup inspector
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
            documents: row.documents
            multi_image: row.multi_image
            view: row.view
            palette: row.palette
            inspector: row.inspector
        }
    }
}
