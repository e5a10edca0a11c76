// The multi-image view: every open image at once, one cell per row of `tiles`. Side by side (layout 1)
// the images stand in panes of the full height with their own zoom and pan, dividers between them and one
// at the area's right edge; the tile overview (layout 2) lays them out as a grid of framed thumbnails that
// open their image on a click. The view only computes geometry: every action leaves through the window's
// callbacks, and the application answers by rewriting `tiles` and the hover properties.
import QtQuick
import Quellvista

Item {
    id: view
    required property AppWindowHandle app
    // The main column's width and the content row's height.
    required property real column_width
    required property real row_height
    readonly property MultiImageGroup multi: app.multi_image
    readonly property DocumentsGroup documents: app.documents

    readonly property int count: multi.tiles.length
    readonly property int layout: documents.workspace_layout
    readonly property bool side_by_side: layout === Codes.WorkspaceLayout.SideBySide
    readonly property real area_width: Math.max(column_width - multi.tile_grid_inset_width, 1)
    readonly property real area_height: Math.max(row_height - multi.tile_grid_inset_height, 1)
    readonly property int grid_columns: TileLayout.columns(count, layout)
    readonly property int grid_rows: TileLayout.rows(count, grid_columns)
    readonly property real cell_width: area_width / grid_columns
    readonly property real cell_height: area_height / Math.max(grid_rows, 1)
    readonly property bool enabled_now: !documents.modal_open

    // The row after `i`, or the empty default row.
    function row_at(i) {
        const row = i >= 0 && i < count ? multi.tiles[i] : undefined
        return row ? row : ({ title: "", document_id: "", caption: "", tile_width: 0, tile_extra_width: 0 })
    }

    Rectangle {
        objectName: "compare_background"
        width: view.area_width
        height: view.area_height
        color: Theme.card_background
    }

    Repeater {
        objectName: "compare_cells"
        model: view.multi.tiles_model
        delegate: Item {
            id: cell
            required property var modelData
            required property int index
            objectName: "compare_cell_" + index
            readonly property var tile: modelData
            readonly property real slot_width: view.side_by_side ? tile.tile_width * view.area_width : view.cell_width
            x: view.side_by_side ? tile.tile_extra_width * view.area_width
                                 : (index % view.grid_columns) * view.cell_width
            y: Math.floor(index / view.grid_columns) * view.cell_height
            width: slot_width
            height: view.cell_height

            Loader {
                active: !view.side_by_side
                sourceComponent: CompareOverviewCell {
                    objectName: "overview_cell_" + cell.index
                    tile: cell.tile
                    rows: view.multi.tiles_model
                    row: cell.index
                    cell_width: cell.slot_width
                    cell_height: view.cell_height
                    selected: cell.tile.document_id === view.multi.active_tile
                    enabled: view.enabled_now
                    onOpen: id => view.multi.open_tile(id)
                }
            }
            Loader {
                active: view.side_by_side
                sourceComponent: ComparePane {
                    objectName: "compare_pane_" + cell.index
                    app: view.app
                    tile: cell.tile
                    row: cell.index
                    pane_width: cell.slot_width
                    pane_height: view.cell_height
                    selected: cell.tile.document_id === view.multi.active_tile
                    enabled: view.enabled_now
                }
            }
        }
    }

    Loader {
        objectName: "divider_layer_loader"
        active: view.side_by_side
        sourceComponent: Item {
            objectName: "divider_layer"
            width: view.area_width
            height: view.area_height
            Repeater {
                model: view.multi.tiles_model
                delegate: CompareSplitter {
                    required property var modelData
                    required property int index
                    readonly property var next_row: view.row_at(index + 1)
                    objectName: "pane_divider_" + index
                    visible: index + 1 < view.count
                    x: (modelData.tile_extra_width + modelData.tile_width) * view.area_width - Theme.splitter_width / 2
                    height: view.area_height
                    enabled: view.enabled_now && index + 1 < view.count
                    label: "Resize panes " + modelData.title + " / " + next_row.title
                    onMoved: dx => view.multi.compare_view_event(modelData.document_id, next_row.document_id, dx)
                }
            }
            Loader {
                active: view.count > 0
                sourceComponent: CompareSplitter {
                    objectName: "area_divider"
                    x: view.area_width - Theme.splitter_width / 2
                    height: view.area_height
                    enabled: view.enabled_now
                    label: "Resize comparison area"
                    onMoved: dx => view.multi.resize_comparison_area(dx)
                }
            }
        }
    }
}
