// The Mask tab: for now only the members that its host wires (the sliders, method list and buttons come
// with the threshold and mask commands). Two-way members are edited by the panel and followed by the
// window.
import QtQuick
import Quellvista

Item {
    // The dark-background choice.
    property bool threshold_option: true
    property real threshold_lower: 0
    property real threshold_upper: 255
    property string threshold_lower_text: ""
    property string threshold_upper_text: ""
    property int threshold_method: 0
    property bool threshold_overlay: false
    property real threshold_histogram_min: 0
    property real threshold_histogram_max: 255
    property var threshold_method_names: null
    property string threshold_range_message: ""
    property bool selection_band: false
    signal make_mask()
    signal create_mask()
    signal auto_threshold()
    signal show_analyze_particles()
    signal apply_typed_display_range(bool threshold)
    signal set_threshold_range(real lower, real upper)
    signal close()
}
