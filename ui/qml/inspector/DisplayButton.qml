// A button of the Display tab's last row: its preferred width while the row has room, never narrower than
// its text with padding. (A layout item that does not fill is held at its preferred width, so the button
// fills up to that width and a spacer after the buttons takes the rest.)
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Button {
    Layout.fillWidth: true
    Layout.preferredWidth: implicitWidth
    Layout.maximumWidth: implicitWidth
    Layout.minimumWidth: implicitContentWidth + leftPadding + rightPadding
}
