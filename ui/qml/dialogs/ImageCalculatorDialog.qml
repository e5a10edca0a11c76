// The Image Calculator: two open images, one of the thirteen operations between them and whether the
// result is 32-bit float, bound to the window's dialogs and documents groups; the dialog checks nothing, and the same image may
// stand for both operands.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

ModalDialogFrame {
    id: dialog
    required property DialogsGroup dialogs
    required property DocumentsGroup documents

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
        model: dialog.documents.tab_titles
        currentIndex: dialog.dialogs.calculator_image1
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        onActivated: index => dialog.dialogs.calculator_image1 = index
    }
    Caption { text: "Operation:" }
    ComboBox {
        objectName: "calculator_operation"
        model: dialog.dialogs.calculator_operations
        currentIndex: dialog.dialogs.calculator_operation
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        onActivated: index => dialog.dialogs.calculator_operation = index
    }
    Caption { text: "Image 2:" }
    ComboBox {
        objectName: "calculator_image2"
        model: dialog.documents.tab_titles
        currentIndex: dialog.dialogs.calculator_image2
        Layout.preferredWidth: Math.max(dialog.content_width, implicitWidth)
        onActivated: index => dialog.dialogs.calculator_image2 = index
    }
    CheckBox {
        objectName: "calculator_float_result"
        text: "32-bit (float) result"
        checked: dialog.dialogs.calculator_float_result
        palette.windowText: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.name: text
        onToggled: dialog.dialogs.calculator_float_result = checked
    }
}
