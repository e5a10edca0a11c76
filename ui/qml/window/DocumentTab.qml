// One tab of the document strip: the image-file icon, the title and the close button, each with its
// tooltip. A click selects the tab; the close button (click, or Return and Space while it has focus)
// closes it. The application decides the titles and which tab is active; the tab only reports.
import QtQuick
import Quellvista

Item {
    id: tab
    required property int index
    required property string modelData
    required property DocumentsGroup documents
    // The strip's key-handling scope and whether it has focus, for the focus ring of the active tab.
    required property Item strip_scope
    property bool close_focus_ring_enabled: true

    readonly property bool is_active: index === documents.active_tab
    readonly property real preferred_width: Theme.tab_padding_left + Theme.tab_icon_size + Theme.tab_spacing
                                            + title.implicitWidth + Theme.tab_spacing + Theme.tab_close_size
                                            + Theme.tab_padding_right
    width: Math.max(Theme.tab_min_width, Math.min(Theme.tab_max_width, preferred_width))
    height: Theme.tab_height
    y: Theme.tab_top

    signal scroll_requested()
    onIs_activeChanged: scroll_requested()
    onXChanged: scroll_requested()
    onWidthChanged: scroll_requested()
    Component.onCompleted: scroll_requested()

    Rectangle {
        objectName: "tab_shadow"
        width: parent.width
        height: parent.height
        y: 1
        radius: Theme.tab_radius
        color: tab.is_active ? Theme.tab_shadow : "transparent"
    }
    Rectangle {
        id: body
        objectName: "tab_body"
        anchors.fill: parent
        radius: Theme.tab_radius
        color: tab.is_active ? Theme.card_background : hover.hovered ? Theme.tab_hover_background : Theme.tab_idle_background
        border.width: tab.is_active ? 1 : 0
        border.color: tab.strip_scope.activeFocus && tab.documents.tab_keyboard_focus ? Theme.tab_focus_ring : Theme.tab_border
        Accessible.role: Accessible.PageTab
        Accessible.name: tab.modelData
        Accessible.selectable: true
        Accessible.selected: tab.is_active
        Accessible.onPressAction: tab.documents.select_tab(tab.index)

        HoverHandler { id: hover }
        TooltipArea {
            objectName: "tab_tooltip"
            anchors.fill: parent
            text: tab.modelData
        }
        MouseArea {
            objectName: "tab_mouse_area"
            anchors.fill: parent
            onClicked: {
                tab.strip_scope.forceActiveFocus()
                tab.documents.tab_keyboard_focus = false
                tab.documents.select_tab(tab.index)
            }
        }
        Row {
            x: Theme.tab_padding_left
            height: parent.height
            spacing: Theme.tab_spacing
            Item {
                width: Theme.tab_icon_size
                height: parent.height
                DocumentIcon {
                    width: Theme.tab_icon_size
                    height: Theme.tab_icon_size
                    y: (parent.height - height) / 2
                    tint: Theme.secondary_text
                }
            }
            Text {
                id: title
                objectName: "tab_title"
                // The title takes the width the tab leaves; a long one is cut at the close button.
                width: Math.max(0, tab.width - Theme.tab_padding_left - Theme.tab_icon_size - 2 * Theme.tab_spacing
                                - Theme.tab_close_size - Theme.tab_padding_right)
                height: parent.height
                text: tab.modelData
                textFormat: Text.PlainText
                elide: Text.ElideRight
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: Theme.tab_title_font_size
                color: tab.is_active ? Theme.caption_text : Theme.secondary_text
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Item {
                width: Theme.tab_close_size
                height: parent.height
                Rectangle {
                    id: closeButton
                    objectName: "tab_close_button"
                    width: Theme.tab_close_size
                    height: Theme.tab_close_size
                    y: (parent.height - height) / 2
                    radius: Theme.tab_close_radius
                    color: closeHover.hovered ? Theme.tab_close_hover : "transparent"
                    border.color: Theme.secondary_text
                    border.width: closeScope.activeFocus && tab.close_focus_ring_enabled ? 1 : 0
                    Accessible.role: Accessible.Button
                    Accessible.name: "Close " + tab.modelData
                    Accessible.onPressAction: tab.documents.close_tab(tab.index)

                    HoverHandler { id: closeHover }
                    TooltipArea {
                        objectName: "tab_close_tooltip"
                        anchors.fill: parent
                        text: "Close image"
                    }
                    FocusScope {
                        id: closeScope
                        objectName: "tab_close_scope"
                        anchors.fill: parent
                        activeFocusOnTab: true
                        onActiveFocusChanged: if (!activeFocus) tab.close_focus_ring_enabled = true
                        Keys.onPressed: event => {
                            tab.close_focus_ring_enabled = true
                            if (event.text === "\r" || event.text === "\n" || event.text === " ") {
                                tab.documents.close_tab(tab.index)
                                event.accepted = true
                            } else {
                                event.accepted = false
                            }
                        }
                    }
                    Text {
                        anchors.centerIn: parent
                        text: "×"
                        font.pixelSize: Theme.tab_close_glyph_font_size
                        color: Theme.secondary_text
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            closeScope.forceActiveFocus()
                            tab.close_focus_ring_enabled = false
                            tab.documents.close_tab(tab.index)
                        }
                    }
                }
            }
        }
    }
}
