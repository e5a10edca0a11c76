// The play/stop button of the Z and time rows: "■" while playback runs, "▶" otherwise; disabled while
// the 3-D view or a multi-image layout is shown, where playback does not run.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quellvista

Button {
    id: button
    required property NavigationGroup navigation
    required property VolumeGroup volume
    required property ViewGroup view
    required property real row_control_height
    text: navigation.playing ? "\u25A0" : "\u25B6"
    enabled: !volume.volume_view_shown && !view.multi_image_active
    // The glyph keeps its colour when the button is disabled: the button fades as the menus' rows do.
    opacity: enabled ? 1 : 0.45
    // A compact button: as wide as its glyph with the padding, at least 32 px either way.
    padding: Theme.small_margin
    implicitWidth: Math.max(implicitContentWidth + leftPadding + rightPadding, Theme.row_button_min_height)
    implicitHeight: Theme.row_button_min_height
    Layout.preferredHeight: Math.max(row_control_height, Theme.row_button_min_height)
    Layout.preferredWidth: implicitWidth
    onClicked: navigation.toggle_animation()
    Accessible.name: navigation.playing ? "Stop" : "Play"
}
