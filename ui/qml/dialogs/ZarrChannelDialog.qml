// "Choose channels": the modal card over the main window in which the user ticks the channels of a Zarr
// dataset to open, bound to the window's dialogs group. It only shows the application's rows and count and
// passes the user's actions on; the ticks change when the application writes the rows back.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: dialog
    required property DialogsGroup dialogs
    // The rows of the channels (`modelData`: name, detail, selected).
    readonly property var channels: dialogs.zarr_channels_model
    readonly property int selected_count: dialogs.zarr_selected_count
    readonly property string source_text: dialogs.zarr_dialog_title
    property real available_width: 0
    property real available_height: 0
    readonly property alias key_scope: keyScope

    // Raised after the answer went to `zarr_channels_result`.
    signal answered(bool open)
    signal cancel()
    onCancel: dialog.answer(false)
    function answer(open) {
        dialog.dialogs.zarr_channels_result(open)
        dialog.answered(open)
    }

    readonly property color secondary_color: Theme.secondary_text
    readonly property color row_text_color: Theme.caption_text
    readonly property int row_count: channels.count
    readonly property string count_text: selected_count + " of " + row_count + " selected"
    readonly property string hint_text: selected_count === 0 ? "Select at least one channel to open." : ""

    width: available_width
    height: available_height

    Rectangle {
        objectName: "zarr_backdrop"
        anchors.fill: parent
        color: Theme.modal_backdrop
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.AllButtons
        hoverEnabled: true
        onWheel: wheel => wheel.accepted = true
    }
    FocusScope {
        id: keyScope
        objectName: "zarr_key_scope"
        anchors.fill: parent
        focus: true
        Keys.onEscapePressed: event => { dialog.cancel(); event.accepted = true }

        Rectangle {
            id: card
            objectName: "zarr_card"
            width: Math.min(dialog.width - 32, 520)
            height: Math.max(0, Math.min(content.implicitHeight + 32, 480, dialog.height - 32))
            x: (dialog.width - width) / 2
            y: (dialog.height - height) / 2
            radius: Theme.card_radius
            border.width: 1
            border.color: Theme.border
            color: Theme.card_background
            Accessible.role: Accessible.Grouping
            Accessible.name: "Zarr channels to open"

            ColumnLayout {
                id: content
                anchors.fill: parent
                anchors.margins: 16
                spacing: 8

                Text {
                    text: "Choose channels"
                    textFormat: Text.PlainText
                    font.weight: 700
                    color: Theme.foreground
                    Layout.preferredWidth: card.width - 32
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "zarr_source"
                    text: dialog.source_text
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.small_font_size
                    color: dialog.secondary_color
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.preferredWidth: card.width - 32
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Zarr source"
                    Accessible.description: text
                }
                RowLayout {
                    spacing: 8
                    Layout.preferredWidth: card.width - 32
                    Button {
                        objectName: "zarr_select_all"
                        text: "Select all"
                        onClicked: dialog.dialogs.select_all_zarr_channels(true)
                        Accessible.name: "Select all Zarr channels"
                    }
                    Button {
                        objectName: "zarr_select_none"
                        text: "Select none"
                        onClicked: dialog.dialogs.select_all_zarr_channels(false)
                        Accessible.name: "Select no Zarr channels"
                    }
                    Text {
                        objectName: "zarr_count"
                        text: dialog.count_text
                        textFormat: Text.PlainText
                        color: dialog.secondary_color
                        horizontalAlignment: Text.AlignRight
                        verticalAlignment: Text.AlignVCenter
                        Layout.fillWidth: true
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "Zarr channel selection count"
                        Accessible.description: text
                    }
                }
                ListView {
                    id: list
                    objectName: "zarr_channel_list"
                    model: dialog.channels
                    clip: true
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(dialog.row_count * 44 + 8, 300)
                    Layout.minimumHeight: 0
                    Layout.fillHeight: true
                    ScrollBar.vertical: ScrollBar { policy: list.contentHeight > list.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }
                    Accessible.role: Accessible.List
                    Accessible.name: "Available Zarr channels"
                    delegate: Item {
                        id: channelRow
                        required property var modelData
                        required property int index
                        readonly property string combined_label:
                            modelData.detail === "" ? modelData.name : modelData.detail + ": " + modelData.name
                        width: list.width
                        height: 44
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 16
                            spacing: 8
                            CheckBox {
                                id: box
                                checked: channelRow.modelData.selected
                                text: channelRow.combined_label
                                contentItem: Item {}
                                Layout.preferredWidth: 24
                                Layout.maximumWidth: 24
                                Layout.minimumHeight: 44
                                onToggled: dialog.dialogs.set_zarr_channel_selected(channelRow.index, checked)
                                Accessible.name: channelRow.combined_label
                            }
                            ColumnLayout {
                                spacing: 1
                                Layout.fillWidth: true
                                Layout.preferredHeight: 44
                                Item { Layout.fillHeight: true }
                                Text {
                                    text: channelRow.modelData.name
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: dialog.row_text_color
                                    Layout.fillWidth: true
                                }
                                Loader {
                                    active: channelRow.modelData.detail !== ""
                                    visible: active
                                    Layout.fillWidth: true
                                    sourceComponent: Text {
                                        text: channelRow.modelData.detail
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        font.pixelSize: Theme.small_font_size
                                        color: dialog.secondary_color
                                    }
                                }
                                Item { Layout.fillHeight: true }
                            }
                        }
                        MouseArea {
                            x: 4 + 24 + 8
                            width: parent.width - x - 16
                            height: parent.height
                            onClicked: {
                                box.forceActiveFocus()
                                dialog.dialogs.set_zarr_channel_selected(channelRow.index, !channelRow.modelData.selected)
                            }
                        }
                    }
                }
                Text {
                    objectName: "zarr_hint"
                    text: dialog.hint_text
                    textFormat: Text.PlainText
                    color: dialog.secondary_color
                    Layout.preferredWidth: card.width - 32
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Zarr channel selection help"
                    Accessible.description: text
                }
                RowLayout {
                    spacing: 8
                    Layout.alignment: Qt.AlignRight
                    Button {
                        objectName: "zarr_cancel"
                        text: "Cancel"
                        Layout.minimumHeight: 32
                        onClicked: dialog.answer(false)
                        Accessible.name: "Cancel opening Zarr"
                    }
                    Button {
                        objectName: "zarr_open"
                        text: "Open selected (" + dialog.selected_count + ")"
                        highlighted: true
                        enabled: dialog.selected_count > 0
                        Layout.minimumHeight: 32
                        onClicked: if (dialog.selected_count > 0) dialog.answer(true)
                        Accessible.name: "Open selected Zarr channels"
                    }
                }
            }
        }
    }
}
