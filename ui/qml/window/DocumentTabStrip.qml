// The strip of document tabs: one tab per row of `tab_titles`, 8 px from the strip's ends and 6 px apart,
// scrolled sideways so that the active tab stays 8 px inside the visible part. Its key handler moves the
// selection with Left and Right and reselects with Return and Space.
import QtQuick
import Quellvista

FocusScope {
    id: strip
    required property DocumentsGroup documents
    readonly property int rows: documents.tab_titles_model.count
    // Offset of the tabs, 0 or negative (the Flickable's contentX is its negation).
    readonly property real offset: -flick.contentX
    readonly property real content_width: tabRow.width + 2 * Theme.tab_strip_end_margin
    activeFocusOnTab: true
    onActiveFocusChanged: if (!activeFocus) documents.tab_keyboard_focus = true
    Accessible.role: Accessible.PageTabList
    Accessible.name: "Open images"

    // The new offset that brings the tab at x with width w into view, held in [min(0, V − C), 0] so that
    // tabs narrower than the strip never scroll.
    function scroll_into_view(x, w) {
        const v = strip.width
        const c = strip.content_width
        if (w <= 0 || v <= 0) return
        const lowest = Math.min(0, v - c)
        let o = strip.offset
        if (x + o < Theme.tab_strip_end_margin)
            o = Math.max(lowest, Math.min(Theme.tab_strip_end_margin - x, 0))
        else if (x + w + o > v - Theme.tab_strip_end_margin)
            o = Math.max(lowest, Math.min(v - Theme.tab_strip_end_margin - x - w, 0))
        else
            return
        flick.contentX = -o
    }

    Keys.onPressed: event => {
        strip.documents.tab_keyboard_focus = true
        // Without tabs no index is passed at all.
        if (strip.rows === 0) return
        const active = strip.documents.active_tab
        let target = -1
        if (event.key === Qt.Key_Left) target = Math.max(active - 1, 0)
        else if (event.key === Qt.Key_Right) target = Math.min(active + 1, strip.rows - 1)
        else if (event.text === "\r" || event.text === "\n" || event.text === " ") target = active
        if (target < 0) return
        strip.documents.select_tab(target)
        event.accepted = true
    }

    Flickable {
        id: flick
        objectName: "tab_flickable"
        anchors.fill: parent
        clip: true
        contentWidth: strip.content_width
        contentHeight: height
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.StopAtBounds

        Row {
            id: tabRow
            objectName: "tab_row_content"
            x: Theme.tab_strip_end_margin
            spacing: Theme.tab_spacing
            Repeater {
                id: repeater
                model: strip.documents.tab_titles_model
                delegate: DocumentTab {
                    id: delegate
                    objectName: "document_tab_" + index
                    documents: strip.documents
                    strip_scope: strip
                    onScroll_requested: if (is_active) Qt.callLater(() => {
                        if (delegate.is_active) strip.scroll_into_view(delegate.x + tabRow.x, delegate.width)
                    })
                }
            }
        }
    }
    onWidthChanged: Qt.callLater(() => {
        const tab = repeater.itemAt(strip.documents.active_tab)
        if (tab && tab.is_active) strip.scroll_into_view(tab.x + tabRow.x, tab.width)
    })
}
