// The inspector's Display tab: how the active image's current channel is shown. One column packed at the
// top: the heading, the view-resolution choice, the detail line, the histogram with its caption, the LUT
// strip and chooser, the RGB hint, the Minimum and Maximum fields and sliders, "Set range" with its
// message, and "Auto", "Reset", "Apply". The conditional rows exist only while their condition holds, and
// the column closes their gap. Every value is the window's; every action raises the window's callback,
// whose answer rewrites the values, so a control shows the application's state again after each change.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: panel
    required property AppWindowHandle app

    readonly property DisplayGroup display: app.display
    readonly property ViewGroup view: app.view
    readonly property bool inspector_available: app.documents.inspector_available
    readonly property bool plane_view_active: app.view.plain_image_view
    readonly property bool volume_rendering: app.volume.plane_viewer_active
    readonly property bool lut_flag: app.display.lut_applicable

    color: Theme.window_background
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        width: panel.width
        spacing: Theme.display_spacing

        Text {
            objectName: "display_title"
            text: "Display"
            textFormat: Text.PlainText
            font.pixelSize: Theme.display_title_font_size
            font.weight: Font.DemiBold
            color: Theme.foreground
            Layout.fillWidth: true
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        // A. The view resolution, for images with pyramid levels.
        Loader {
            objectName: "view_resolution_loader"
            active: panel.view.resolution_level_choices.length >= 2
            visible: active
            Layout.fillWidth: true
            sourceComponent: ColumnLayout {
                spacing: Theme.display_section_spacing
                Text {
                    text: "View resolution"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.small_font_size
                    color: Theme.secondary_text
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ComboBox {
                    id: resolution
                    objectName: "view_resolution_combo"
                    model: panel.view.resolution_level_choices_model
                    textRole: "modelData"
                    currentIndex: panel.view.resolution_index
                    enabled: panel.inspector_available
                    Layout.fillWidth: true
                    Layout.minimumWidth: 0
                    Layout.preferredHeight: Theme.combo_height
                    Layout.minimumHeight: Theme.combo_height
                    Layout.maximumHeight: Theme.combo_height
                    onActivated: (index) => {
                        panel.view.resolution_index = index
                        panel.view.select_view_resolution(index)
                        currentIndex = Qt.binding(() => panel.view.resolution_index)
                    }
                    Accessible.name: "Image overview resolution"
                    Accessible.description: displayText
                }
                Text {
                    text: "Measurements, edits and exports use original pixels."
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.small_font_size
                    color: Theme.secondary_text
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        // B. The detail line of the main view, wrapped inside its fixed height.
        Loader {
            objectName: "view_detail_loader"
            active: panel.inspector_available
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.display_detail_height
            Layout.minimumHeight: Theme.display_detail_height
            Layout.maximumHeight: Theme.display_detail_height
            sourceComponent: Text {
                objectName: "view_detail_text"
                text: panel.volume_rendering ? panel.app.navigation.plane_view_title : panel.view.view_detail_hint
                textFormat: Text.PlainText
                font.pixelSize: Theme.small_font_size
                color: Theme.secondary_text
                wrapMode: Text.WordWrap
                clip: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // C. The histogram's caption.
        Loader {
            objectName: "histogram_caption_loader"
            active: panel.plane_view_active && panel.display.histogram_caption !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: Text {
                objectName: "histogram_caption"
                text: panel.display.histogram_caption
                textFormat: Text.PlainText
                font.pixelSize: Theme.small_font_size
                color: Theme.secondary_text
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // D. The histogram of the current channel, stretched to the column.
        Loader {
            objectName: "histogram_loader"
            active: panel.plane_view_active
            visible: active
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.display_histogram_height
            Layout.minimumHeight: Theme.display_histogram_height
            Layout.maximumHeight: Theme.display_histogram_height
            sourceComponent: RgbaImage {
                objectName: "histogram_image"
                image: panel.display.histogram_image
                smooth: true
            }
        }

        RgbaImage {
            objectName: "lut_strip"
            image: panel.display.lut_strip
            smooth: false
            Layout.fillWidth: true
            Layout.preferredHeight: Theme.display_strip_height
            Layout.minimumHeight: Theme.display_strip_height
            Layout.maximumHeight: Theme.display_strip_height
        }

        RowLayout {
            spacing: Theme.display_spacing
            Layout.fillWidth: true
            DisplayRowLabel { text: "LUT" }
            ComboBox {
                id: lut
                objectName: "lut_combo"
                model: panel.display.lut_names_model
                textRole: "modelData"
                currentIndex: panel.display.lut_index
                enabled: panel.lut_flag
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                Layout.preferredHeight: Theme.combo_height
                Layout.maximumHeight: Theme.combo_height
                onActivated: (index) => {
                    panel.display.lut_index = index
                    panel.display.set_lut(textAt(index))
                    currentIndex = Qt.binding(() => panel.display.lut_index)
                }
                Accessible.name: "Lookup table"
                TooltipArea {
                    objectName: "lut_tooltip"
                    anchors.fill: parent
                    text: "Choose display colors for the active channel. Pixel values stay unchanged."
                }
            }
        }

        // E. Why the LUT chooser is off for an RGB image.
        Loader {
            objectName: "rgb_hint_loader"
            active: panel.inspector_available && !panel.lut_flag
            visible: active
            Layout.fillWidth: true
            sourceComponent: Text {
                objectName: "rgb_hint"
                text: "RGB images use their own colors."
                textFormat: Text.PlainText
                font.pixelSize: Theme.small_font_size
                color: Theme.secondary_text
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // The fields and sliders stay enabled with no image: their callbacks then change nothing.
        DisplayRangeRow {
            objectName: "minimum_row"
            label: "Minimum"
            field_name: "Display minimum"
            display: panel.display
            text: panel.display.display_min_text
            onEdited: (text) => { panel.display.display_min_text = text }
            Layout.fillWidth: true
        }
        DisplayRangeSlider {
            objectName: "minimum_slider"
            display: panel.display
            bound_value: panel.display.display_min
            onChosen: (value) => {
                panel.display.display_min = value
                panel.display.set_display_min(value)
            }
            Layout.fillWidth: true
        }
        DisplayRangeRow {
            objectName: "maximum_row"
            label: "Maximum"
            field_name: "Display maximum"
            display: panel.display
            text: panel.display.display_max_text
            onEdited: (text) => { panel.display.display_max_text = text }
            Layout.fillWidth: true
        }
        DisplayRangeSlider {
            objectName: "maximum_slider"
            display: panel.display
            bound_value: panel.display.display_max
            onChosen: (value) => {
                panel.display.display_max = value
                panel.display.set_display_max(value)
            }
            Layout.fillWidth: true
        }

        Button {
            objectName: "set_range_button"
            text: "Set range"
            Layout.fillWidth: true
            Layout.minimumWidth: implicitWidth
            onClicked: panel.display.apply_typed_display_range(false)
        }

        // F. What was wrong with the typed range.
        Loader {
            objectName: "range_message_loader"
            active: panel.display.display_range_message !== ""
            visible: active
            Layout.fillWidth: true
            sourceComponent: Text {
                objectName: "range_message"
                text: panel.display.display_range_message
                textFormat: Text.PlainText
                color: Theme.range_message_text
                wrapMode: Text.WordWrap
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        // Packed to the left at their preferred widths; a narrow tab shrinks them towards their text.
        RowLayout {
            spacing: Theme.display_button_spacing
            Layout.fillWidth: true
            DisplayButton {
                objectName: "auto_button"
                text: "Auto"
                enabled: panel.plane_view_active
                onClicked: panel.display.auto_display_range()
            }
            DisplayButton {
                objectName: "reset_button"
                text: "Reset"
                enabled: panel.plane_view_active
                onClicked: panel.display.reset_display_range()
            }
            DisplayButton {
                objectName: "apply_button"
                text: "Apply"
                enabled: panel.plane_view_active
                onClicked: panel.display.apply_display_range_to_pixels()
            }
            Item { Layout.fillWidth: true }
        }
    }
}
