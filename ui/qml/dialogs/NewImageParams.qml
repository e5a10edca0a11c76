// The New Image fields of the parameter dialog: width, height and slices, the pixel type and the initial
// content, each bound both ways to its window field (`param_int_3`, `param_int_4`, `param_int_5`,
// `param_int_1`, `param_int_2`). With the content Clipboard (3) the size and type controls are disabled
// and show the captured image's values, width and height accept up to 2147483647, and a note says why; the
// Clipboard entry exists only while a clipboard image was captured (`param_clipboard_available`). Picking a
// content reports it to `new_image_content_changed` after the field took it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ColumnLayout {
    id: block
    required property ParamDialogGroup params
    readonly property bool clipboard_mode: params.param_int_2 === 3
    spacing: 12

    Text {
        objectName: "new_image_heading"
        text: "Dimensions"
        textFormat: Text.PlainText
        font.weight: Font.DemiBold
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    RowLayout {
        objectName: "new_image_dimensions"
        spacing: 16
        Layout.fillWidth: true
        Repeater {
            model: [
                { label: "Width (px)", name: "new_image_width", accessible: "Image width in pixels", field: 3 },
                { label: "Height (px)", name: "new_image_height", accessible: "Image height in pixels", field: 4 },
                { label: "Slices", name: "new_image_slices", accessible: "Number of slices", field: 5 }
            ]
            delegate: ColumnLayout {
                id: column
                required property var modelData
                readonly property int field_value: modelData.field === 3 ? block.params.param_int_3
                                                 : modelData.field === 4 ? block.params.param_int_4
                                                 : block.params.param_int_5
                // A typed value breaks the spin box's own binding; the window's value stays the one shown.
                onField_valueChanged: spin.value = field_value
                spacing: 4
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Text {
                    text: column.modelData.label
                    textFormat: Text.PlainText
                    color: Theme.foreground
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                SpinBox {
                    id: spin
                    objectName: column.modelData.name
                    from: 1
                    to: column.modelData.field === 5 ? 100000 : block.clipboard_mode ? 2147483647 : 65536
                    stepSize: 1
                    editable: true
                    enabled: !block.clipboard_mode
                    value: column.field_value
                    // A value past the old maximum was clamped while it arrived; the new one may hold it.
                    onToChanged: value = column.field_value
                    // The three columns share the row equally: the style's own implicit width (140 in some
                    // styles) would push the third past the card.
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 32
                    Layout.maximumHeight: 32
                    Accessible.name: column.modelData.accessible
                    onValueModified: {
                        if (column.modelData.field === 3) block.params.param_int_3 = value
                        else if (column.modelData.field === 4) block.params.param_int_4 = value
                        else block.params.param_int_5 = value
                    }
                }
            }
        }
    }
    Text {
        text: "Pixel type"
        textFormat: Text.PlainText
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ComboBox {
        id: typeBox
        objectName: "new_image_type"
        model: ["8-bit grayscale", "16-bit grayscale", "32-bit float", "RGB color"]
        currentIndex: block.params.param_int_1
        enabled: !block.clipboard_mode
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: 32
        Layout.maximumHeight: 32
        Accessible.name: "Pixel type"
        onActivated: index => block.params.param_int_1 = index
    }
    Text {
        text: "Content"
        textFormat: Text.PlainText
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ComboBox {
        id: contentBox
        objectName: "new_image_content"
        model: block.params.param_clipboard_available ? ["Black", "White", "Horizontal ramp", "Clipboard"]
                                                      : ["Black", "White", "Horizontal ramp"]
        currentIndex: block.params.param_int_2
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: 32
        Layout.maximumHeight: 32
        Accessible.name: "Initial fill"
        onActivated: index => {
            block.params.param_int_2 = index
            block.params.new_image_content_changed(index)
        }
    }
    Text {
        objectName: "new_image_clipboard_note"
        visible: block.clipboard_mode
        text: "Uses the clipboard image captured when this dialog opened. Choose another content option to edit the dimensions or pixel type."
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "new_image_note"
        text: "Grayscale stores one intensity per pixel. RGB stores red, green, and blue."
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: 12
        color: Theme.foreground
        Layout.fillWidth: true
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    // A pick breaks the lists' own bindings; the window's fields stay the ones shown.
    Connections {
        target: block.params
        function onParam_int_1Changed() { typeBox.currentIndex = block.params.param_int_1 }
        function onParam_int_2Changed() { contentBox.currentIndex = block.params.param_int_2 }
        function onParam_clipboard_availableChanged() { contentBox.currentIndex = block.params.param_int_2 }
    }
}
