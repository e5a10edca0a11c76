// The Tool tab: the active tool's name and hint (its explanation in a tooltip), then nine rows that each
// exist only while their condition holds: the selection mode, the line width, a separator, the selection
// header, the coordinate editor, the wand settings, the editor's message, the selection actions and the
// session presets. The section keeps no state: two-way members are edited here and followed by the host,
// the others only read; every action is a signal that the host forwards to the window.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: section
    property int line_width: 1
    property int preset_index: 0
    // The selection mode (0 replace / move, 1 add, 2 subtract, 3 intersect).
    property int active_tool: 0
    property string selection_x_text: ""
    property string selection_y_text: ""
    property string selection_width_text: ""
    property string selection_height_text: ""
    property int wand_connectivity: 1
    // The user's choice "Use active threshold".
    property bool wand_use_tolerance: false
    property string wand_tolerance_text: ""
    // Pasted pixels float over the image.
    property bool selection_changed: false
    property var preset_names: null
    property string selection_outline_path: ""
    property string selection_editor_message: ""
    property string selection_kind_name: ""
    // The selection is an area.
    property bool selection_band: false
    property bool selection_outline_visible: false
    property int selection_kind: 0
    property bool threshold_overlay: false
    property string threshold_upper_text: ""
    property string threshold_lower_text: ""
    // The tool palette's tool code.
    property int selected_tool: 1
    // The wand selects by the threshold range.
    property bool threshold_wand: false
    signal create_mask()
    signal measure()
    signal apply_session_preset(int index)
    signal add_roi()
    signal update_selection_coordinates()
    signal run_selection_command(int operation)

    readonly property real section_width: width
    readonly property int preset_count: preset_names ? preset_names.count : 0
    function is_tool(code) { return Math.abs(section.selected_tool - code) < 1e-6 }
    readonly property bool wand: is_tool(Codes.Tool.Wand)
    readonly property bool combining_tool: is_tool(Codes.Tool.Select) || is_tool(Codes.Tool.Oval)
                                           || is_tool(Codes.Tool.Polygon) || is_tool(Codes.Tool.Freehand) || wand
    readonly property int control_height: 32

    implicitHeight: column.implicitHeight

    component Caption: Text {
        textFormat: Text.PlainText
        font.pixelSize: 11
        color: Theme.secondary_text
        Layout.preferredWidth: section.section_width
        wrapMode: Text.WordWrap
    }

    ColumnLayout {
        id: column
        width: section.section_width
        spacing: 10

        Text {
            objectName: "tool_name"
            text: ToolTexts.name(section.selected_tool)
            textFormat: Text.PlainText
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.foreground
            Layout.preferredWidth: section.section_width
        }
        Text {
            id: hint
            objectName: "tool_hint"
            text: ToolTexts.hint(section.selected_tool, section.active_tool)
            textFormat: Text.PlainText
            font.pixelSize: 11
            wrapMode: Text.WordWrap
            color: Theme.secondary_text
            Layout.preferredWidth: section.section_width
            TooltipArea {
                objectName: "tool_explanation"
                anchors.fill: parent
                text: ToolTexts.explanation(section.selected_tool)
            }
        }
        // 0. The selection mode.
        Loader {
            objectName: "mode_row"
            active: section.combining_tool
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: ColumnLayout {
                spacing: 4
                width: section.section_width
                Caption { text: "Mode" }
                ComboBox {
                    objectName: "selection_mode_combo"
                    Layout.fillWidth: true
                    Layout.preferredHeight: section.control_height
                    model: ["Replace / move", "Add", "Subtract", "Intersect"]
                    currentIndex: section.active_tool >= 0 && section.active_tool <= 3 ? section.active_tool : 0
                    onActivated: index => section.active_tool = index
                    Accessible.name: "Selection mode"
                }
            }
        }
        // 1. The line width.
        Loader {
            objectName: "line_width_row"
            active: section.is_tool(Codes.Tool.Line)
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: ColumnLayout {
                spacing: 4
                width: section.section_width
                Caption { text: "Line width (px)" }
                SpinBox {
                    objectName: "line_width_spin"
                    Layout.fillWidth: true
                    Layout.preferredHeight: section.control_height
                    from: 1
                    to: 1000
                    editable: true
                    value: section.line_width
                    onValueModified: section.line_width = value
                    Accessible.name: "Line width (px)"
                }
            }
        }
        // 2. The separator.
        Loader {
            objectName: "selection_separator"
            active: section.selection_outline_visible
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: Rectangle {
                width: section.section_width
                height: 1
                color: Theme.divider
            }
        }
        // 3. The selection header.
        Loader {
            objectName: "selection_header"
            active: section.selection_outline_visible
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: ColumnLayout {
                spacing: 0
                width: section.section_width
                Text {
                    objectName: "selection_header_title"
                    text: section.wand ? (section.selection_outline_path === "" ? "Empty region" : "Selected region")
                                       : section.selection_kind_name
                    textFormat: Text.PlainText
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                    color: Theme.foreground
                }
                Caption {
                    objectName: "selection_header_subtitle"
                    text: section.selection_kind > 0 ? "Pixels" : ""
                }
            }
        }
        // 4. The selection coordinates editor.
        Loader {
            objectName: "coordinates_row"
            active: section.selection_kind > 0
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: SelectionCoordinatesEditor {
                width: section.section_width
                tab: section
            }
        }
        // 5. The wand settings.
        Loader {
            objectName: "wand_row"
            active: section.wand
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: ColumnLayout {
                spacing: 6
                width: section.section_width
                Caption {
                    objectName: "wand_mode_line"
                    text: section.threshold_wand
                          ? "Threshold: " + section.threshold_lower_text + "–" + section.threshold_upper_text
                          : "Match clicked intensity ± tolerance"
                }
                Caption { text: "Tolerance (intensity units)"; wrapMode: Text.NoWrap }
                TextField {
                    objectName: "wand_tolerance_field"
                    Layout.fillWidth: true
                    enabled: !section.threshold_wand
                    text: section.wand_tolerance_text
                    onTextEdited: section.wand_tolerance_text = text
                    Accessible.name: "Wand intensity tolerance"
                }
                Caption {
                    objectName: "wand_tolerance_hint"
                    text: section.threshold_wand ? "Threshold replaces tolerance. Click within the range."
                                                 : "0 matches exact values. Increase for noisy regions."
                }
                ComboBox {
                    objectName: "wand_connectivity_combo"
                    Layout.fillWidth: true
                    Layout.preferredHeight: section.control_height
                    model: ["4 neighbors (edges)", "8 neighbors (edges + corners)"]
                    currentIndex: section.wand_connectivity === 1 ? 1 : 0
                    onActivated: index => section.wand_connectivity = index
                    Accessible.name: "Wand pixel connectivity"
                }
                CheckBox {
                    objectName: "wand_threshold_check"
                    text: "Use active threshold"
                    checked: section.threshold_wand
                    enabled: section.threshold_overlay
                    Layout.minimumHeight: 18
                    onToggled: section.wand_use_tolerance = checked
                    Accessible.name: "Use active threshold for Wand"
                }
                Caption {
                    objectName: "wand_threshold_hint"
                    visible: !section.threshold_overlay
                    text: "Set a range in Mask to use threshold mode."
                    Accessible.name: text
                }
                Caption {
                    objectName: "wand_status_line"
                    text: section.selection_outline_visible && section.selection_outline_path !== ""
                          ? "Selection outlined · Change settings, then click again."
                          : "Click the image to start. Current C/Z/T plane; RGB uses mean intensity."
                }
            }
        }
        // 6. The message of the last selection edit.
        Loader {
            objectName: "selection_message_row"
            active: section.selection_editor_message !== ""
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: Text {
                objectName: "selection_message"
                width: section.section_width
                text: section.selection_editor_message
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.range_message_text
                Accessible.name: text
            }
        }
        // 7. The actions on the selection.
        Loader {
            objectName: "selection_actions_row"
            active: section.selection_outline_visible
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: ColumnLayout {
                spacing: 6
                width: section.section_width
                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 1
                    color: Theme.divider
                }
                RowLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    Button {
                        objectName: "transform_button"
                        text: "Transform…"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Layout.minimumWidth: 0
                        Layout.preferredHeight: Math.max(implicitHeight, section.control_height)
                        onClicked: section.run_selection_command(Codes.SelectionOperation.TransformSelection)
                        Accessible.name: "Transform selection"
                    }
                    Loader {
                        objectName: "make_mask_row"
                        active: section.selection_band
                        visible: active
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Layout.minimumWidth: 0
                        Layout.preferredHeight: item ? item.implicitHeight : 0
                        sourceComponent: Button {
                            objectName: "make_mask_button"
                            text: "Make mask"
                            implicitHeight: Math.max(contentItem.implicitHeight + topPadding + bottomPadding,
                                                     section.control_height)
                            onClicked: section.create_mask()
                            Accessible.name: "Create mask from selection"
                            TooltipArea {
                                anchors.fill: parent
                                text: "Create a new 8-bit mask image from this selection."
                            }
                        }
                    }
                }
                RowLayout {
                    spacing: 6
                    Layout.fillWidth: true
                    Button {
                        objectName: "measure_button"
                        text: "Measure"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Layout.minimumWidth: 0
                        Layout.preferredHeight: Math.max(implicitHeight, section.control_height)
                        onClicked: section.measure()
                        Accessible.name: "Measure selection"
                    }
                    Button {
                        objectName: "add_roi_button"
                        text: "Add ROI"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 0
                        Layout.minimumWidth: 0
                        Layout.preferredHeight: Math.max(implicitHeight, section.control_height)
                        onClicked: section.add_roi()
                        Accessible.name: "Add to ROI Manager"
                        TooltipArea {
                            anchors.fill: parent
                            text: "Add this selection to the ROI collection."
                        }
                    }
                }
                Caption {
                    objectName: "selection_note"
                    text: section.selection_changed ? "Pasted pixels · Drag to reposition"
                                                    : "Selection only · Source pixels unchanged"
                }
            }
        }
        // 8. The session presets.
        Loader {
            objectName: "presets_row"
            active: section.preset_count > 0
            visible: active
            Layout.preferredWidth: section.section_width
            sourceComponent: ColumnLayout {
                spacing: 4
                width: section.section_width
                Caption { text: "Session presets"; wrapMode: Text.NoWrap }
                ComboBox {
                    objectName: "preset_combo"
                    Layout.fillWidth: true
                    Layout.preferredHeight: section.control_height
                    model: section.preset_names
                    textRole: "modelData"
                    currentIndex: section.preset_index
                    onActivated: index => section.preset_index = index
                    Accessible.name: currentText
                }
                Button {
                    objectName: "use_preset_button"
                    text: "Use preset…"
                    Layout.preferredWidth: Math.max(section.section_width, implicitWidth)
                    Layout.preferredHeight: Math.max(implicitHeight, section.control_height)
                    onClicked: section.apply_session_preset(section.preset_index)
                }
            }
        }
    }
}
