// A spin box of the Export Movie panel: 32 px high, filling its cell, editable by typing.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

SpinBox {
    editable: true
    stepSize: 1
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    Layout.preferredHeight: Theme.dialog_button_height
    Accessible.role: Accessible.SpinBox
}
