// The measurement results: a header with the row count and the hide and pop-out (or dock) buttons, the
// toolbar of Measure, Save CSV… and Clear, and the table of the results' texts. It keeps no results of its
// own: the host hands in the column titles and the table model, and routes every callback. Docked in the
// main window it has a resize grip that sets `panel_height` within its limits.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import Quellvista

Rectangle {
    id: panel
    // The column titles (" ", "Label", then one per measured quantity) and the table model of cell texts.
    property var columns: []
    property var rows: null
    property bool interactive: true
    property bool detached: false
    property bool show_header: true
    property real panel_height: 220
    signal hide_results()
    signal pop_out_results()
    signal dock_results()
    signal measure()
    signal save_results_csv()
    signal clear_results()

    readonly property int row_count: rows ? rows.count : 0
    readonly property string title: "Results (" + row_count + ")"
    // The grip's height at the start of a drag.
    property real grip_start_height: 0

    color: Theme.window_background
    implicitWidth: toolbar.implicitWidth + 2 * Theme.results_padding
    implicitHeight: Math.max(panel_height, column.implicitHeight + 2 * Theme.results_padding)

    FocusScope {
        anchors.fill: parent
        enabled: panel.interactive

        // Scrolling over the margins or the header never reaches the image behind the panel.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.NoButton
            onWheel: wheel => wheel.accepted = true
        }

        ColumnLayout {
            id: column
            x: Theme.results_padding
            y: Theme.results_padding
            width: Math.max(0, panel.width - 2 * Theme.results_padding)
            height: Math.max(0, panel.height - 2 * Theme.results_padding)
            spacing: Theme.results_row_spacing

            RowLayout {
                objectName: "results_header"
                visible: panel.show_header
                spacing: Theme.results_padding
                Layout.fillWidth: true
                Layout.preferredHeight: Theme.results_header_height
                Layout.maximumHeight: Theme.results_header_height
                Text {
                    objectName: "results_title"
                    text: panel.title
                    textFormat: Text.PlainText
                    font.weight: Font.Bold
                    color: Theme.foreground
                    verticalAlignment: Text.AlignVCenter
                    Layout.fillHeight: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Item { Layout.fillWidth: true; Layout.minimumWidth: 0 }
                ToolButton {
                    objectName: "results_hide"
                    text: "Hide results"
                    enabled: panel.interactive
                    icon_svg: "<path d='M5 12H19'/>"
                    icon_stroke: 1.8
                    onClicked: panel.hide_results()
                    Layout.preferredWidth: Theme.tool_button_width
                    Layout.preferredHeight: Theme.button_size
                }
                ToolButton {
                    objectName: "results_pop_out"
                    text: panel.detached ? "Dock results" : "Pop out results"
                    enabled: panel.interactive
                    icon_svg: panel.detached
                              ? "<rect x='3' y='3' width='18' height='18' rx='2'/><path d='M15 3V21'/>"
                                + "<path d='M7 12H12M10 10L12 12L10 14'/>"
                              : "<path d='M8 7H5A1 1 0 0 0 4 8L3 19A1 1 0 0 0 4 20L15 21A1 1 0 0 0 16 20L17 16'/>"
                                + "<rect x='10' y='3' width='11' height='11' rx='1'/>"
                    icon_stroke: panel.detached ? 1.8 : 1.7
                    onClicked: panel.detached ? panel.dock_results() : panel.pop_out_results()
                    Layout.preferredWidth: Theme.tool_button_width
                    Layout.preferredHeight: Theme.button_size
                }
            }

            RowLayout {
                id: toolbar
                objectName: "results_toolbar"
                spacing: Theme.results_padding
                Layout.fillWidth: true
                Button {
                    objectName: "results_measure"
                    text: "Measure"
                    onClicked: panel.measure()
                    Accessible.name: "Measure selection"
                }
                Button {
                    objectName: "results_save_csv"
                    text: "Save CSV\u2026"
                    onClicked: panel.save_results_csv()
                }
                Button {
                    objectName: "results_clear"
                    text: "Clear"
                    onClicked: panel.clear_results()
                }
                Item { Layout.fillWidth: true }
            }

            Item {
                objectName: "results_table_area"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: Theme.results_table_min_height
                clip: true
                HorizontalHeaderView {
                    id: header
                    objectName: "results_table_header"
                    syncView: table
                    width: parent.width
                    model: panel.columns
                    delegate: Rectangle {
                        required property var modelData
                        implicitHeight: headerText.implicitHeight + Theme.results_padding
                        color: Theme.popup_background
                        border.width: 1
                        border.color: Theme.divider
                        Text {
                            id: headerText
                            anchors.fill: parent
                            anchors.leftMargin: Theme.results_padding / 2
                            text: parent.modelData
                            textFormat: Text.PlainText
                            font.weight: Font.DemiBold
                            color: Theme.foreground
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
                TableView {
                    id: table
                    objectName: "results_table"
                    anchors.top: header.bottom
                    anchors.bottom: parent.bottom
                    width: parent.width
                    clip: true
                    model: panel.rows
                    boundsBehavior: Flickable.StopAtBounds
                    // A click or the arrows make a row current, highlighted whole; the arrows stay the
                    // table's while it has the keyboard, also at its ends, and never nudge the selection
                    // of the image behind the panel. Other keys go on to the window's key handler.
                    selectionModel: ItemSelectionModel { model: table.model }
                    selectionBehavior: TableView.SelectRows
                    keyNavigationEnabled: true
                    pointerNavigationEnabled: true
                    Keys.priority: Keys.AfterItem
                    Keys.onPressed: event => {
                        event.accepted = event.key === Qt.Key_Up || event.key === Qt.Key_Down
                                         || event.key === Qt.Key_Left || event.key === Qt.Key_Right
                    }
                    ScrollBar.vertical: ScrollBar {}
                    ScrollBar.horizontal: ScrollBar {}
                    // The number column and each value column keep their width; the label takes what is
                    // left, never less than its minimum.
                    columnWidthProvider: c => c === 0 ? Theme.results_number_width
                                         : c === 1 ? Math.max(Theme.results_label_min_width,
                                                              table.width - Theme.results_number_width
                                                              - Theme.results_value_width * Math.max(0, table.columns - 2))
                                         : Theme.results_value_width
                    onWidthChanged: forceLayout()
                    delegate: Rectangle {
                        required property var display
                        required property int row
                        readonly property bool current_row: row === table.currentRow
                        implicitHeight: cellText.implicitHeight + Theme.results_padding
                        color: current_row ? Theme.accent_background
                                           : row % 2 === 0 ? Theme.window_background : Theme.popup_background
                        Text {
                            id: cellText
                            anchors.fill: parent
                            anchors.leftMargin: Theme.results_padding / 2
                            anchors.rightMargin: Theme.results_padding / 2
                            text: parent.display === undefined ? "" : parent.display
                            textFormat: Text.PlainText
                            color: parent.current_row ? Theme.on_accent : Theme.foreground
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                }
            }
        }

        // The resize grip of the docked panel: dragging up makes the panel taller.
        MouseArea {
            objectName: "results_resize_grip"
            visible: !panel.detached
            enabled: !panel.detached
            width: panel.width
            height: Theme.results_grip_height
            y: (panel.height - height) / 2
            cursorShape: Qt.SizeVerCursor
            property real press_y: 0
            onPressed: mouse => {
                panel.grip_start_height = panel.panel_height
                press_y = mouse.y
            }
            onPositionChanged: mouse => {
                if (!pressed) return
                panel.panel_height = Math.max(Theme.results_min_height,
                                              Math.min(Theme.results_max_height,
                                                       panel.grip_start_height - (mouse.y - press_y)))
            }
        }
    }
}
