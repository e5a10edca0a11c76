// The Image Calculator: two open images, one of the thirteen operations between them and whether the
// result is 32-bit float. The lists come from the window; the dialog checks nothing, and the same image may
// stand for both operands.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ModalDialogFrame {
    id: dialog
    property var image_names: []
    property var operation_names: []
    property int image1_index: 0
    property int operation_index: 0
    property int image2_index: 0
    property bool float_result: false

    title: "Image Calculator"
    card_width: Theme.calculator_card_width

    component Caption: Text {
        font.pixelSize: Theme.analysis_label_font_size
        wrapMode: Text.NoWrap
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Caption { text: "Image 1:" }
    ComboBox {
        objectName: "calculator_image1"
        model: dialog.image_names
        currentIndex: dialog.image1_index
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        onActivated: index => dialog.image1_index = index
    }
    Caption { text: "Operation:" }
    ComboBox {
        objectName: "calculator_operation"
        model: dialog.operation_names
        currentIndex: dialog.operation_index
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        onActivated: index => dialog.operation_index = index
    }
    Caption { text: "Image 2:" }
    ComboBox {
        objectName: "calculator_image2"
        model: dialog.image_names
        currentIndex: dialog.image2_index
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        onActivated: index => dialog.image2_index = index
    }
    CheckBox {
        objectName: "calculator_float_result"
        text: "32-bit (float) result"
        checked: dialog.float_result
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.float_result = checked
    }
}
