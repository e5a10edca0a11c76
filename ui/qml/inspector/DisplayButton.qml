// A button of a row packed to the left in an inspector tab (the Display tab's last row, the Mask tab's
// buttons): its preferred width while the row has room, never narrower than its text with padding. (A
// layout item that does not fill is held at its preferred width, so the button fills up to that width and
// a spacer after the buttons takes the rest.) The widths are whole pixels: the layout places the buttons
// on whole pixels, and a fractional width would widen the gap after it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Button {
    Layout.fillWidth: true
    Layout.preferredWidth: Math.ceil(implicitWidth)
    Layout.maximumWidth: Math.ceil(implicitWidth)
    Layout.minimumWidth: Math.ceil(implicitContentWidth + leftPadding + rightPadding)
}
