// The ROIs tab: the saved regions of the whole run with their count, the list's current row, the buttons
// of the region-set commands, Show All and Close. It keeps no state beyond the current row, which it
// shares with the host through `roi_index`; every button only raises its callback. A click on a row (also
// on the current one, to show it again) and a keyboard move raise `select_roi`; a row set by the host
// raises nothing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: panel
    property int roi_index: -1
    property var roi_names: null
    property bool roi_show_all: false
    signal add_roi()
    signal delete_roi()
    signal rename_roi()
    signal measure_rois()
    signal open_roi_set()
    signal save_roi_set()
    signal show_measure_across()
    signal select_roi(int row)
    signal set_show_all_rois(bool on)
    signal close()
    readonly property int rows: roi_names ? roi_names.count : 0
    color: Theme.window_background

    component RoiPanelButton: Button {
        Layout.fillWidth: true
        Layout.minimumHeight: Theme.dialog_button_height
        Layout.preferredHeight: Theme.dialog_button_height
        Accessible.name: text
    }

    function choose(row) {
        roi_index = row
        select_roi(row)
    }

    // The list takes the height the buttons leave: it gives way when the panel is too short for it and every
    // button, so that the buttons stay reachable, and grows in a taller panel.
    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.inspector_row_spacing

        Text {
            objectName: "roi_title"
            text: "Regions (" + panel.rows + ")"
            textFormat: Text.PlainText
            font.pixelSize: Theme.history_title_font_size
            font.weight: Font.DemiBold
            color: Theme.foreground
            elide: Text.ElideRight
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        ListView {
            id: list
            objectName: "roi_list"
            model: panel.roi_names
            currentIndex: panel.roi_index
            clip: true
            focus: true
            keyNavigationEnabled: false
            boundsBehavior: Flickable.StopAtBounds
            Layout.fillWidth: true
            Layout.minimumWidth: Theme.history_list_min_width
            Layout.preferredHeight: Theme.roi_list_height
            Layout.fillHeight: true
            Accessible.role: Accessible.List
            ScrollBar.vertical: ScrollBar {}
            Keys.onUpPressed: if (panel.roi_index > 0) panel.choose(panel.roi_index - 1)
            Keys.onDownPressed: if (panel.roi_index < panel.rows - 1) panel.choose(panel.roi_index + 1)
            // Delete and Backspace in the list are its Delete button's, which asks first: passed on, they
            // would clear the image's pixels inside the selection.
            Keys.onDeletePressed: panel.delete_roi()
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Backspace) {
                    panel.delete_roi()
                    event.accepted = true
                }
            }
            delegate: ItemDelegate {
                id: row
                objectName: "roi_row"
                required property string modelData
                required property int index
                width: ListView.view.width
                text: modelData
                highlighted: ListView.isCurrentItem
                // Rows other than the current one show the panel behind them in either scheme.
                background: Rectangle { color: row.highlighted ? row.palette.highlight : "transparent" }
                contentItem: Text {
                    text: row.modelData
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: row.highlighted ? row.palette.highlightedText : Theme.foreground
                    font.pixelSize: Theme.body_font_size
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: {
                    list.forceActiveFocus()
                    panel.choose(index)
                }
            }
        }
        RowLayout {
            spacing: Theme.roi_button_spacing
            Layout.fillWidth: true
            RoiPanelButton { objectName: "roi_add"; text: "Add"; highlighted: true; onClicked: panel.add_roi() }
            RoiPanelButton { objectName: "roi_delete"; text: "Delete"; onClicked: panel.delete_roi() }
            RoiPanelButton { objectName: "roi_rename"; text: "Rename"; onClicked: panel.rename_roi() }
        }
        RowLayout {
            spacing: Theme.roi_button_spacing
            Layout.fillWidth: true
            RoiPanelButton { objectName: "roi_measure"; text: "Measure"; onClicked: panel.measure_rois() }
            RoiPanelButton { objectName: "roi_open"; text: "Open…"; onClicked: panel.open_roi_set() }
            RoiPanelButton { objectName: "roi_save"; text: "Save…"; onClicked: panel.save_roi_set() }
        }
        RoiPanelButton {
            objectName: "roi_measure_across"
            text: "Measure across C / Z / T…"
            Layout.minimumWidth: implicitWidth
            onClicked: panel.show_measure_across()
        }
        RowLayout {
            objectName: "roi_show_all_row"
            spacing: Theme.roi_button_spacing
            Layout.fillWidth: true
            CheckBox {
                objectName: "roi_show_all"
                text: "Show All"
                checked: panel.roi_show_all
                // The toolkit's look, with the label in the scheme's text colour.
                palette.windowText: Theme.foreground
                Accessible.checkable: true
                Layout.fillWidth: true
                Layout.minimumHeight: Theme.roi_check_min_height
                onToggled: panel.set_show_all_rois(checked)
            }
            RoiPanelButton { objectName: "roi_close"; text: "Close"; onClicked: panel.close() }
        }
    }
}
