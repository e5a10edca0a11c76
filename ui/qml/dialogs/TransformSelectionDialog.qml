// The selection dialog of Transform selection, Enlarge / shrink and Make outer band: a card against the
// right edge over a clear backdrop (the canvas stays visible under the cyan preview), its title by the
// mode, the Preview box and the note in Transform mode, the fields (or the distance row) in a scroll view,
// the message line while there is a message, and Cancel and Apply. It binds to the window's transform
// group and validates nothing: the texts go into the group as typed, and Apply, Cancel and Preview raise
// the group's callbacks; Escape is reported.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    required property TransformGroup group
    property bool escape_cancels: false
    property real available_width: width
    property real available_height: height
    /// Apply, Cancel or Escape ended the dialog; the keyboard goes back to the window.
    signal finished()
    signal escape_pressed()

    readonly property bool transform_mode: group.transform_dialog_mode === Codes.SelectionOperation.TransformSelection
    readonly property bool band_mode: group.transform_dialog_mode === Codes.SelectionOperation.MakeBand
    readonly property real inner_width: Math.max(card_width - 2 * Theme.dialog_padding, 0)

    width: available_width
    height: available_height
    backdrop_color: "transparent"
    card_width: Math.min(available_width - 32, Theme.selection_card_width)
    card_x: available_width - card_width - 16
    card_y: Theme.selection_card_top
    card_max_height: available_height - Theme.selection_card_bottom_room
    spacing: 10
    onKey_pressed: event => {
        if (dialog.escape_cancels && event.text === "\u001b") {
            dialog.escape_pressed()
            event.accepted = true
        }
    }
    Component.onCompleted: {
        card.Accessible.name = "Selection settings"
        key_scope.forceActiveFocus()
    }

    Text {
        objectName: "transform_title"
        text: dialog.transform_mode ? "Transform selection"
              : dialog.band_mode ? "Make outer band" : "Enlarge / shrink selection"
        textFormat: Text.PlainText
        wrapMode: Text.NoWrap
        font.pixelSize: 16
        font.weight: Font.Bold
        color: Theme.foreground
        Layout.preferredWidth: dialog.inner_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    CheckBox {
        objectName: "transform_preview_check"
        visible: dialog.transform_mode
        text: "Preview"
        checked: dialog.group.transform_preview_on
        onToggled: {
            dialog.group.transform_preview_on = checked
            dialog.group.preview_selection_transform()
        }
        Accessible.name: "Preview selection transform"
    }
    ScrollView {
        id: scroll
        objectName: "transform_scroll"
        Layout.preferredWidth: dialog.inner_width
        Layout.fillHeight: true
        Layout.minimumHeight: 0
        Layout.preferredHeight: content.implicitHeight
        contentWidth: availableWidth
        clip: true
        ColumnLayout {
            id: content
            width: Math.max(scroll.availableWidth, 0)
            spacing: 8
            Loader {
                objectName: "transform_fields_loader"
                active: dialog.transform_mode
                visible: active
                Layout.fillWidth: true
                sourceComponent: SelectionTransformFields {
                    objectName: "transform_fields"
                    owner: dialog.group
                }
            }
            ColumnLayout {
                objectName: "transform_distance_row"
                visible: !dialog.transform_mode
                spacing: 8
                Layout.fillWidth: true
                Text {
                    objectName: "transform_distance_label"
                    text: dialog.band_mode ? "Band width (px)" : "Distance (px)"
                    textFormat: Text.PlainText
                    color: Theme.foreground
                }
                TextField {
                    objectName: "transform_radius_text"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 30
                    text: dialog.group.transform_radius_text
                    onTextEdited: dialog.group.transform_radius_text = text
                    Accessible.name: dialog.band_mode ? "Band width (px)" : "Distance (px)"
                }
                Text {
                    objectName: "transform_distance_hint"
                    text: dialog.band_mode ? "Grow outward and exclude the original region."
                          : "Positive grows; negative shrinks. Image edges count as outside the selection."
                    textFormat: Text.PlainText
                    wrapMode: Text.WordWrap
                    font.pixelSize: 11
                    color: Theme.foreground
                    Layout.fillWidth: true
                }
            }
        }
    }
    Text {
        objectName: "transform_note"
        visible: dialog.transform_mode
        text: "Cyan previews the selection outline around its center. To rotate image pixels, use Image → Transform → Rotate…."
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 11
        color: Theme.foreground
        Layout.preferredWidth: dialog.inner_width
        Layout.preferredHeight: 40
        Accessible.name: "Selection transform help"
    }
    Text {
        objectName: "transform_message"
        visible: dialog.group.transform_message !== ""
        text: dialog.group.transform_message
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        color: Theme.range_message_text
        Layout.preferredWidth: dialog.inner_width
        Accessible.name: text
    }
    RowLayout {
        spacing: 8
        Layout.preferredWidth: dialog.inner_width
        Item { Layout.fillWidth: true }
        Button {
            objectName: "transform_cancel"
            text: "Cancel"
            Layout.preferredHeight: Math.max(implicitHeight, 32)
            onClicked: {
                dialog.group.transform_selection_result(false)
                dialog.finished()
            }
            Accessible.name: "Cancel selection changes"
        }
        Button {
            objectName: "transform_apply"
            text: "Apply"
            highlighted: true
            Layout.preferredHeight: Math.max(implicitHeight, 32)
            onClicked: {
                dialog.group.transform_selection_result(true)
                dialog.finished()
            }
            Accessible.name: "Apply selection changes"
        }
    }
}
