// The ROIs tab: for now only the members that its host wires (the list and its buttons come with the ROI
// manager's commands). `roi_index` is edited by the panel and followed by the window.
import QtQuick
import Quellvista

Item {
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
}
