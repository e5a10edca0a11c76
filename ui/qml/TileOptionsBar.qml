// The option row of the side-by-side view: linked cursors, synchronised positions and calibrated
// comparison (the last only while one of the other two is on), "Fit all" and "Single image". The check
// boxes hold the states; their owner links them both ways to its own properties when it creates the bar.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quellvista

Item {
    id: bar
    property bool linked_cursors: false
    property bool sync_position: false
    property bool use_calibration: false
    signal fit_all()
    signal single_image()

    implicitHeight: row.implicitHeight + 2 * Theme.option_bar_padding
    implicitWidth: row.implicitWidth + 2 * Theme.option_bar_padding

    RowLayout {
        id: row
        x: Theme.option_bar_padding
        y: Theme.option_bar_padding
        width: bar.width - 2 * Theme.option_bar_padding
        height: bar.height - 2 * Theme.option_bar_padding
        spacing: Theme.option_bar_spacing

        CheckBox {
            objectName: "linked_cursors_check"
            text: "Linked cursors"
            checked: bar.linked_cursors
            onToggled: {
                bar.linked_cursors = checked
                checked = Qt.binding(() => bar.linked_cursors)
            }
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.row_check_min_height
        }
        CheckBox {
            objectName: "sync_position_check"
            text: "Sync position"
            checked: bar.sync_position
            onToggled: {
                bar.sync_position = checked
                checked = Qt.binding(() => bar.sync_position)
            }
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.row_check_min_height
        }
        CheckBox {
            objectName: "use_calibration_check"
            text: "Use calibration"
            enabled: bar.linked_cursors || bar.sync_position
            checked: bar.use_calibration
            onToggled: {
                bar.use_calibration = checked
                checked = Qt.binding(() => bar.use_calibration)
            }
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.row_check_min_height
        }
        Button {
            objectName: "fit_all_button"
            text: "Fit all"
            onClicked: bar.fit_all()
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.row_button_min_height
        }
        Button {
            objectName: "single_image_button"
            text: "Single image"
            onClicked: bar.single_image()
            Layout.fillHeight: true
            Layout.minimumHeight: Theme.row_button_min_height
        }
        Item { Layout.fillWidth: true }
    }
}
