// The Tool tab's settings: for now only the members that its host wires (the section's rows come with the
// selection and tool commands). Two-way members are edited by the section and followed by the window.
import QtQuick
import Quellvista

Item {
    property int line_width: 1
    property int preset_index: 0
    property int active_tool: 0
    property string selection_x_text: ""
    property string selection_y_text: ""
    property string selection_width_text: ""
    property string selection_height_text: ""
    property int wand_connectivity: 1
    property bool wand_use_tolerance: false
    property string wand_tolerance_text: ""
    property bool selection_changed: false
    property var preset_names: null
    property string selection_outline_path: ""
    property string selection_editor_message: ""
    property string selection_kind_name: ""
    property bool selection_band: false
    property bool selection_outline_visible: false
    property int selection_kind: 0
    property bool threshold_overlay: false
    property string threshold_upper_text: ""
    property string threshold_lower_text: ""
    property int selected_tool: 0
    property bool threshold_wand: false
    signal create_mask()
    signal measure()
    signal apply_session_preset(int index)
    signal add_roi()
    signal update_selection_coordinates()
    signal run_selection_command(int operation)
}
