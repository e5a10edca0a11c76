// Files and folders dropped on the window open like files handed over by the desktop.
import QtQuick
import Quellvista

DropArea {
    id: area
    required property DocumentsGroup documents
    keys: ["text/uri-list"]
    onDropped: drop => {
        if (!drop.hasUrls) return
        area.documents.open_dropped_files(drop.urls.map(url => url.toString()))
        drop.acceptProposedAction()
    }
}
