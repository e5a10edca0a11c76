// The processing-scope card: which part of the image a processing command covers (full image or the
// selection, the current or all channels, Z and T ranges) and, when the command has one, its value. It
// validates nothing: it binds to the window's scope group, writes every choice into the group's property
// of the same name followed by `process_scope_changed`, and its buttons raise the group's callbacks.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: dialog
    required property ScopeGroup scope
    /// Cancel was chosen; the keyboard goes back to the window.
    signal cancelled()
    // Apply was pressed: the buttons wait until the dialog goes.
    property real available_width: 0
    property real available_height: 0
    readonly property alias key_scope: keyScope
    readonly property alias card: card

    width: available_width
    height: available_height
    color: Theme.modal_backdrop

    // Presses outside the card stop here.
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    FocusScope {
        id: keyScope
        objectName: "process_scope_key_scope"
        anchors.fill: parent
        // Escape cancels as the host's cancel does; Return presses the action button, the default one,
        // while it is enabled. Other keys are left to the focused field.
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Escape) {
                dialog.scope.cancel_process_scope()
                dialog.cancelled()
                event.accepted = true
            } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                if (applyButton.enabled) dialog.scope.process_scope_result(true)
                event.accepted = true
            } else {
                event.accepted = false
            }
        }

        Rectangle {
            id: card
            objectName: "process_scope_card"
            width: Math.min(dialog.available_width - 32, 480)
            height: Math.min(content.implicitHeight + 76, dialog.available_height - 32)
            x: (dialog.available_width - width) / 2
            y: (dialog.available_height - height) / 2
            color: Theme.card_background
            border.width: 1
            border.color: Theme.border
            radius: 8
            clip: true
            Accessible.role: Accessible.Grouping
            Accessible.name: "Processing scope settings"

            ColumnLayout {
                x: 16
                y: 16
                width: card.width - 32
                height: card.height - 32
                spacing: 12

                ScrollView {
                    id: scroll
                    objectName: "process_scope_scroll"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentWidth: availableWidth
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    ScrollBar.vertical.policy: content.implicitHeight > scroll.height ? ScrollBar.AlwaysOn
                                                                                     : ScrollBar.AlwaysOff

                    ColumnLayout {
                        id: content
                        width: scroll.availableWidth
                        spacing: 12

                        Text {
                            objectName: "process_scope_title"
                            text: dialog.scope.scope_title
                            textFormat: Text.PlainText
                            font.pixelSize: 18
                            font.weight: Font.Bold
                            wrapMode: Text.WordWrap
                            color: Theme.foreground
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                        RowLayout {
                            objectName: "process_scope_value_row"
                            visible: dialog.scope.scope_text_3 !== ""
                            spacing: 0
                            Layout.fillWidth: true
                            Text {
                                text: dialog.scope.scope_text_3
                                textFormat: Text.PlainText
                                color: Theme.foreground
                                Layout.alignment: Qt.AlignVCenter
                                Accessible.name: text
                            }
                            TextField {
                                objectName: "process_scope_value"
                                text: dialog.scope.scope_value_text
                                Layout.fillWidth: true
                                Layout.preferredHeight: 32
                                onTextEdited: {
                                    dialog.scope.scope_value_text = text
                                    dialog.scope.process_scope_changed()
                                }
                            }
                        }
                        Text {
                            text: "Area to process"
                            textFormat: Text.PlainText
                            color: Theme.foreground
                            Accessible.name: text
                        }
                        ComboBox {
                            objectName: "process_scope_area"
                            model: ["Full image", "Selection only"]
                            currentIndex: dialog.scope.scope_area
                            enabled: dialog.scope.scope_has_selection
                            Layout.fillWidth: true
                            Layout.preferredHeight: 32
                            Accessible.name: "Processing area"
                            onActivated: index => {
                                dialog.scope.scope_area = index
                                dialog.scope.process_scope_changed()
                            }
                        }
                        Text {
                            text: "Channels"
                            textFormat: Text.PlainText
                            color: Theme.foreground
                            Accessible.name: text
                        }
                        ComboBox {
                            objectName: "process_scope_channels"
                            model: [dialog.scope.scope_plane_text, "All channels"]
                            currentIndex: dialog.scope.scope_all_channels
                            enabled: !dialog.scope.scope_multi_channel
                            Layout.fillWidth: true
                            Layout.preferredHeight: 32
                            Accessible.name: "Processing channels"
                            onActivated: index => {
                                dialog.scope.scope_all_channels = index
                                dialog.scope.process_scope_changed()
                            }
                        }
                        ProcessScopeRange {
                            objectName: "process_scope_z"
                            first_label: "First Z slice"
                            last_label: "Last Z slice"
                            button_text: "All Z"
                            first: dialog.scope.scope_first_z
                            last: dialog.scope.scope_last_z
                            count: dialog.scope.scope_z_count
                            enabled: !dialog.scope.scope_multi_channel
                            Layout.fillWidth: true
                            onFirst_edited: value => { dialog.scope.scope_first_z = value; dialog.scope.process_scope_changed() }
                            onLast_edited: value => { dialog.scope.scope_last_z = value; dialog.scope.process_scope_changed() }
                            onAll_clicked: {
                                dialog.scope.scope_first_z = 1
                                dialog.scope.scope_last_z = dialog.scope.scope_z_count
                                dialog.scope.process_scope_changed()
                            }
                        }
                        ProcessScopeRange {
                            objectName: "process_scope_t"
                            first_label: "First time frame"
                            last_label: "Last time frame"
                            button_text: "All T"
                            first: dialog.scope.scope_first_t
                            last: dialog.scope.scope_last_t
                            count: dialog.scope.scope_t_count
                            enabled: !dialog.scope.scope_multi_channel
                            Layout.fillWidth: true
                            onFirst_edited: value => { dialog.scope.scope_first_t = value; dialog.scope.process_scope_changed() }
                            onLast_edited: value => { dialog.scope.scope_last_t = value; dialog.scope.process_scope_changed() }
                            onAll_clicked: {
                                dialog.scope.scope_first_t = 1
                                dialog.scope.scope_last_t = dialog.scope.scope_t_count
                                dialog.scope.process_scope_changed()
                            }
                        }
                        Text {
                            objectName: "process_scope_hint"
                            text: dialog.scope.scope_hint
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            wrapMode: Text.WordWrap
                            color: Theme.foreground
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                        Text {
                            objectName: "process_scope_message"
                            text: dialog.scope.scope_message
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            color: dialog.scope.scope_request_valid ? Theme.foreground : Theme.range_message_text
                            Layout.fillWidth: true
                            Accessible.name: text
                        }
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 32
                    Layout.maximumHeight: 32
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "process_scope_preview"
                        visible: dialog.scope.scope_no_source
                        text: "Preview…"
                        enabled: dialog.scope.scope_request_valid && !dialog.scope.scope_busy
                        Layout.minimumHeight: 32
                        onClicked: dialog.scope.preview_process_scope()
                    }
                    Button {
                        objectName: "process_scope_cancel"
                        text: "Cancel"
                        Layout.minimumHeight: 32
                        onClicked: {
                            dialog.scope.process_scope_result(false)
                            dialog.cancelled()
                        }
                    }
                    Button {
                        id: applyButton
                        objectName: "process_scope_apply"
                        text: dialog.scope.scope_action_label
                        enabled: dialog.scope.scope_request_valid && !dialog.scope.scope_busy
                        highlighted: true
                        Layout.minimumHeight: 32
                        onClicked: dialog.scope.process_scope_result(true)
                    }
                }
            }
        }
    }
}
