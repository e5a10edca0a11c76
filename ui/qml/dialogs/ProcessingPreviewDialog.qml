// The before/after preview of a processing command over the scope card: the first chosen plane without
// and with the command, a status line, the preset name with "Save preset", and "Back to settings". It
// holds no logic beyond its bindings to the window's scope group, whose pictures and texts it shows.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: dialog
    property real available_width: 0
    property real available_height: 0
    required property ScopeGroup scope
    readonly property alias key_scope: keyScope
    readonly property alias panel: panel

    width: available_width
    height: available_height
    // Darker than the scope card's backdrop, which it covers.
    color: Qt.rgba(0, 0, 0, 0x90 / 255)

    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    FocusScope {
        id: keyScope
        objectName: "processing_preview_key_scope"
        anchors.fill: parent
        activeFocusOnTab: true
        Keys.onPressed: event => { event.accepted = false }

        Rectangle {
            id: panel
            objectName: "processing_preview_panel"
            width: Math.min(dialog.available_width - 32, 680)
            height: Math.min(dialog.available_height - 40, 470)
            x: (dialog.available_width - width) * 0.5
            y: (dialog.available_height - height) * 0.5
            radius: 8
            border.width: 0
            color: Theme.card_background
            Accessible.role: Accessible.Grouping
            Accessible.name: ""

            ColumnLayout {
                x: 16
                y: 16
                width: panel.width - 32
                height: panel.height - 32
                spacing: 10

                Text {
                    objectName: "processing_preview_title"
                    text: "Processing preview"
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: Font.Bold
                    color: Theme.foreground
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 10
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Repeater {
                        model: ["Before", "After"]
                        ColumnLayout {
                            id: column
                            required property string modelData
                            required property int index
                            readonly property var picture: index === 0 ? dialog.scope.processing_before_image
                                                                       : dialog.scope.processing_after_image
                            spacing: 0
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.preferredWidth: 1
                            Text {
                                text: column.modelData
                                textFormat: Text.PlainText
                                color: Theme.foreground
                                Accessible.name: text
                            }
                            Item {
                                id: frame
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                // Contain: the whole picture at its aspect ratio, as large as the frame allows.
                                readonly property real picture_width: picture.image_width
                                readonly property real picture_height: picture.image_height
                                readonly property real fit: picture_width > 0 && picture_height > 0
                                    ? Math.min(width / picture_width, height / picture_height) : 0
                                RgbaImage {
                                    id: picture
                                    objectName: column.index === 0 ? "processing_before" : "processing_after"
                                    visible: !dialog.scope.processing_preview_busy
                                    image: column.picture
                                    width: frame.picture_width * frame.fit
                                    height: frame.picture_height * frame.fit
                                    x: (frame.width - width) / 2
                                    y: (frame.height - height) / 2
                                    Accessible.role: Accessible.Graphic
                                }
                            }
                        }
                    }
                }
                Text {
                    objectName: "processing_preview_message"
                    text: dialog.scope.processing_preview_message
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    color: Theme.foreground
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                RowLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    TextField {
                        objectName: "processing_preset_name"
                        placeholderText: "Preset name"
                        text: dialog.scope.preset_name
                        Layout.fillWidth: true
                        onTextEdited: dialog.scope.preset_name = text
                    }
                    Button {
                        objectName: "processing_save_preset"
                        text: "Save preset"
                        Layout.minimumHeight: 32
                        onClicked: dialog.scope.save_processing_preset()
                    }
                }
                Text {
                    text: "Source unchanged. Close to revise scope or apply. Presets last for this session."
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    wrapMode: Text.WordWrap
                    color: Theme.foreground
                    Layout.fillWidth: true
                    Accessible.name: text
                }
                Button {
                    objectName: "processing_back_to_settings"
                    text: "Back to settings"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 32
                    onClicked: dialog.scope.scope_preview_open = false
                }
            }
        }
    }
}
