// The parameter dialog of the image commands (Scale … Set Scale): a card with the command's heading, the
// parts its kind asks for (the Rotate preview and angle slider, the hyperstack counts, the New Image fields,
// the field column, the interpolation list, two option check boxes) and the hint line, over a scrolling
// column, with the primary button and "Cancel" below. It keeps no values: it binds to the window's
// parameter-dialog group and writes every edit into the group's property of the same name, so the window
// holds it before any callback runs (the New Image fields raise the group's `new_image_content_changed`).
// It validates nothing; its buttons raise `parameter_dialog_done`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    property bool has_several_planes: false
    required property ParamDialogGroup group
    /// Cancel was chosen; the keyboard goes back to the window.
    signal cancelled()
    function done(ok) {
        dialog.group.parameter_dialog_done(ok)
        if (!ok) dialog.cancelled()
    }

    readonly property bool is_rotate: group.param_dialog_kind === Codes.ParamDialogKind.Rotate
    readonly property real column_width: Math.max(card_width - 32, 0)
    // The tallest the scroll area may be: the card stops 16 px short of the area on both sides and holds
    // its padding, the 12 px gap and the button row besides.
    readonly property real scroll_limit: Math.max(height - 32 - 2 * Theme.dialog_padding - 12 - buttons.height, 0)

    // Return presses the primary button, the default one, unless it comes from a line field, which has
    // its own answer to it (the value fields apply, the unit field does nothing); Escape cancels.
    onKey_pressed: event => {
        const focused = dialog.Window.activeFocusItem
        const from_field = focused !== null && focused.echoMode !== undefined
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !from_field) {
            dialog.done(true)
            event.accepted = true
        } else if (event.key === Qt.Key_Escape) {
            dialog.done(false)
            event.accepted = true
        }
    }

    card_width: Math.min(width - 32, 460)
    spacing: 12
    card_name: "Image settings"
    card_clip: true

    ScrollView {
        id: scroll
        objectName: "param_scroll"
        Layout.preferredWidth: dialog.column_width
        Layout.preferredHeight: Math.min(content.implicitHeight, dialog.scroll_limit)
        contentWidth: availableWidth
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: content.implicitHeight > scroll.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

        ColumnLayout {
            id: content
            objectName: "param_column"
            width: Math.max(dialog.column_width - (scroll.ScrollBar.vertical.visible ? 14 : 0), 0)
            spacing: 12

            Text {
                objectName: "param_heading"
                text: dialog.group.param_label_4
                textFormat: Text.PlainText
                font.pixelSize: 18
                font.weight: Font.Bold
                color: Theme.foreground
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Loader {
                objectName: "param_rotate_part"
                active: dialog.is_rotate
                visible: active
                Layout.fillWidth: true
                sourceComponent: ColumnLayout {
                    spacing: 4
                    Rectangle {
                        objectName: "param_preview_box"
                        color: Theme.viewport_background
                        clip: true
                        Layout.fillWidth: true
                        Layout.preferredHeight: 150
                        Accessible.role: Accessible.Graphic
                        // The picture fits inside the box, its aspect ratio kept, centred.
                        RgbaImage {
                            id: picture
                            objectName: "param_preview_picture"
                            image: dialog.group.param_preview_image
                            smooth: true
                            readonly property real fit: image_width > 0 && image_height > 0
                                ? Math.min(parent.width / image_width, parent.height / image_height) : 0
                            width: image_width * fit
                            height: image_height * fit
                            x: (parent.width - width) / 2
                            y: (parent.height - height) / 2
                        }
                    }
                    Text {
                        objectName: "param_preview_message"
                        text: dialog.group.param_preview_message
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        wrapMode: Text.WordWrap
                        color: Theme.foreground
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Slider {
                        objectName: "param_angle_slider"
                        from: -180
                        to: 180
                        value: dialog.group.param_preview_angle
                        Layout.fillWidth: true
                        Layout.minimumHeight: 20
                        Accessible.name: "Rotation angle in degrees"
                        onMoved: {
                            dialog.group.param_preview_angle = value
                            dialog.group.set_parameter_angle(value)
                        }
                    }
                }
            }
            Loader {
                objectName: "param_hyperstack_part"
                active: dialog.group.param_dialog_kind === Codes.ParamDialogKind.Hyperstack
                visible: active
                Layout.fillWidth: true
                sourceComponent: RowLayout {
                    spacing: 12
                    Layout.preferredHeight: 56
                    Layout.maximumHeight: 56
                    Repeater {
                        model: [["Channels", "param_int_3", "param_channels"], ["Z slices", "param_int_4", "param_slices"],
                                ["Time frames", "param_int_5", "param_frames"]]
                        delegate: ColumnLayout {
                            required property var modelData
                            spacing: 4
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            Text {
                                text: modelData[0]
                                textFormat: Text.PlainText
                                color: Theme.foreground
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            SpinBox {
                                objectName: modelData[2]
                                from: 1
                                to: 100000
                                editable: true
                                value: dialog.group[modelData[1]]
                                Layout.fillWidth: true
                                Layout.preferredHeight: 32
                                Layout.maximumHeight: 32
                                Accessible.name: modelData[0]
                                onValueModified: dialog.group[modelData[1]] = value
                            }
                        }
                    }
                }
            }
            Loader {
                objectName: "param_new_image_part"
                active: dialog.group.param_dialog_kind === Codes.ParamDialogKind.NewImage
                visible: active
                Layout.fillWidth: true
                sourceComponent: NewImageParams { params: dialog.group }
            }
            Loader {
                objectName: "param_field_part"
                active: dialog.group.param_dialog_kind !== Codes.ParamDialogKind.NewImage
                        && dialog.group.param_dialog_kind !== Codes.ParamDialogKind.Hyperstack
                visible: active
                Layout.fillWidth: true
                sourceComponent: ScaleAndMontageParams { params: dialog.group }
            }
            Text {
                objectName: "param_interpolation_label"
                visible: dialog.group.param_show_fields
                text: "Interpolation:"
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Theme.foreground
                Layout.fillWidth: true
            }
            ComboBox {
                objectName: "param_interpolation"
                visible: dialog.group.param_show_fields
                model: ["None", "Bilinear", "Bicubic"]
                currentIndex: dialog.group.param_int_6
                Layout.fillWidth: true
                Layout.preferredHeight: 32
                Layout.maximumHeight: 32
                onActivated: index => {
                    dialog.group.param_int_6 = index
                    if (dialog.is_rotate) dialog.group.update_parameter_preview()
                }
            }
            CheckBox {
                objectName: "param_check_1"
                visible: dialog.group.param_title !== ""
                text: dialog.group.param_title
                checked: dialog.group.param_flag_1
                Layout.fillWidth: true
                onToggled: {
                    dialog.group.param_flag_1 = checked
                    if (dialog.is_rotate) dialog.group.update_parameter_preview()
                }
            }
            CheckBox {
                objectName: "param_check_2"
                visible: dialog.group.param_subtitle !== ""
                text: dialog.group.param_subtitle
                checked: dialog.group.param_flag_2
                Layout.fillWidth: true
                onToggled: dialog.group.param_flag_2 = checked
            }
            Text {
                objectName: "param_hint"
                visible: dialog.group.param_hint !== ""
                text: dialog.group.param_hint
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.range_message_text
                Layout.fillWidth: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }
    }
    RowLayout {
        id: buttons
        objectName: "param_buttons"
        Layout.preferredWidth: dialog.column_width
        Layout.minimumHeight: 32
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            objectName: "param_primary"
            text: dialog.is_rotate ? (dialog.has_several_planes ? "Continue…" : "Apply")
                  : dialog.group.param_dialog_kind === Codes.ParamDialogKind.NewImage ? "Create image" : "Apply"
            highlighted: true
            Layout.preferredHeight: Math.max(implicitHeight, 32)
            Accessible.name: text
            onClicked: dialog.done(true)
        }
        Button {
            objectName: "param_cancel"
            text: "Cancel"
            Layout.preferredHeight: Math.max(implicitHeight, 32)
            Accessible.name: text
            onClicked: dialog.done(false)
        }
    }
}
