// Set Measurements: the nineteen measured quantities as check boxes and the image that supplies the
// intensities. Every change is reported at once (there is no Cancel); "OK" only closes the dialog. The
// check boxes keep the state the user gives them; the warning line shows what is wrong with the chosen
// intensity image for the active image. It binds to the window's measurements group.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: dialog
    // Rows of { label, on }; the image choices; the chosen position; the warning (empty: none).
    required property MeasurementsGroup measurements

    readonly property real content_width: card_width - 2 * Theme.dialog_padding
    // The card leaves room for the other rows below the list and stays 16 px inside the area.
    readonly property real list_height: Math.max(Theme.dialog_padding * 3,
                                                 Math.min(checks.implicitHeight,
                                                          height - 2 * Theme.dialog_padding - 240))
    card_width: Math.min(width - 2 * Theme.dialog_padding, Theme.set_measurements_card_width)
    spacing: Theme.results_row_spacing

    Text {
        objectName: "set_measurements_title"
        text: "Set Measurements"
        font.weight: Font.Bold
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ScrollView {
        id: scroller
        objectName: "set_measurements_list"
        clip: true
        contentWidth: availableWidth
        Layout.preferredWidth: Math.max(dialog.content_width, 50)
        Layout.preferredHeight: dialog.list_height
        Layout.minimumHeight: 50
        ColumnLayout {
            id: checks
            width: scroller.availableWidth
            spacing: Theme.results_row_spacing
            Repeater {
                model: dialog.measurements.measurement_items
                CheckBox {
                    required property var modelData
                    required property int index
                    objectName: "set_measurements_item_" + index
                    text: modelData.label
                    checked: modelData.on
                    palette.windowText: Theme.foreground
                    Layout.preferredWidth: checks.width
                    onToggled: dialog.measurements.set_measurement_enabled(index, checked)
                    Accessible.name: text
                }
            }
        }
    }
    Text {
        text: "Measure intensity from"
        color: Theme.foreground
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ComboBox {
        objectName: "set_measurements_image"
        model: dialog.measurements.measurement_images
        currentIndex: dialog.measurements.measurement_image_index
        Layout.preferredWidth: Math.max(dialog.content_width, implicitContentWidth)
        onActivated: index => {
            dialog.measurements.measurement_image_index = index
            dialog.measurements.set_measurements_image(index)
        }
    }
    Text {
        objectName: "set_measurements_note"
        text: "Source regions, calibration and thresholds. Target C/Z/T axes must match or have length 1."
        font.pixelSize: Theme.small_font_size
        color: Theme.foreground
        wrapMode: Text.WordWrap
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        objectName: "set_measurements_warning"
        visible: dialog.measurements.measurement_image_message !== ""
        text: dialog.measurements.measurement_image_message
        textFormat: Text.PlainText
        color: Theme.range_message_text
        wrapMode: Text.WordWrap
        Layout.preferredWidth: dialog.content_width
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        Layout.preferredWidth: dialog.content_width
        Layout.preferredHeight: Math.max(okButton.implicitHeight, Theme.dialog_button_height) + Theme.dialog_button_spacing
        Button {
            id: okButton
            objectName: "set_measurements_ok"
            text: "OK"
            highlighted: true
            y: Theme.dialog_button_spacing
            width: Math.min(implicitWidth, dialog.content_width)
            height: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: dialog.measurements.set_measurements_visible = false
            Accessible.name: text
        }
    }
}
