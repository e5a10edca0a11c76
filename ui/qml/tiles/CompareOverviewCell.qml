// One cell of the tile overview: a framed thumbnail of one open image with its title under it; a click
// opens the image. Everything here is a binding over the row and the window.
import QtQuick
import Quellvista

Rectangle {
    id: cell
    required property var tile
    // The window's tile rows and this tile's place in them, where its picture is read.
    required property ListModel rows
    required property int row
    required property real cell_width
    required property real cell_height
    required property bool selected
    readonly property string open_label: "Open " + tile.title
    readonly property string image_label: "Overview image " + tile.title
    signal open(string document_id)

    width: cell_width
    height: cell_height
    radius: 0
    color: Theme.card_background
    border.width: selected ? 2 : 1
    border.color: selected ? Theme.accent : Theme.divider

    Accessible.role: Accessible.Button
    Accessible.name: open_label
    Accessible.onPressAction: if (cell.enabled) cell.open(cell.tile.document_id)

    Rectangle {
        objectName: "overview_image_box"
        x: Theme.tile_frame_inset
        y: Theme.tile_frame_inset
        width: cell.cell_width - 2 * Theme.tile_frame_inset
        height: cell.cell_height - Theme.tile_caption_reserve
        visible: width > 0 && height > 0
        color: Theme.tile_image_background
        Accessible.role: Accessible.Graphic
        Accessible.name: cell.image_label

        // The whole picture, its aspect kept (the image's own), the box colour in the margins.
        RgbaImage {
            objectName: "overview_picture"
            readonly property real fit: Math.min(parent.width / Math.max(cell.tile.source_value_2, 1),
                                                 parent.height / Math.max(cell.tile.source_value_1, 1))
            width: Math.max(cell.tile.source_value_2, 1) * fit
            height: Math.max(cell.tile.source_value_1, 1) * fit
            x: (parent.width - width) / 2
            y: (parent.height - height) / 2
            smooth: true
            rows: cell.rows
            row: cell.row
        }
    }
    Text {
        objectName: "overview_title"
        x: Theme.tile_title_inset
        y: cell.cell_height - Theme.tile_title_offset
        width: cell.cell_width - 2 * Theme.tile_title_inset
        height: Theme.tile_title_height
        text: cell.tile.title
        textFormat: Text.PlainText
        font.pixelSize: Theme.tile_title_font_size
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        color: cell.selected ? Theme.accent : Theme.caption_text
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    MouseArea {
        objectName: "overview_touch"
        anchors.fill: parent
        enabled: cell.enabled
        cursorShape: Qt.PointingHandCursor
        onClicked: cell.open(cell.tile.document_id)
    }
}
