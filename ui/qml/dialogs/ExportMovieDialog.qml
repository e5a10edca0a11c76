// The Export Movie panel: the sweep (through the planes of one axis, through time, or a turning 3-D view),
// the frame range, the output size and frame rate, the frames of a full turn, the export's progress, an
// information line and an error line, and "Cancel" ("Stop" while exporting) and "Save Movie…". It keeps no
// logic beyond display rules: it binds to the window's movie group and writes every choice into it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

Item {
    id: dialog
    required property MovieGroup movie
    // The covered area.
    property real area_width: width
    property real area_height: height

    readonly property bool turntable: movie.movie_mode === Codes.MovieSweep.Turntable
    readonly property int available_frames:
        movie.movie_mode === Codes.MovieSweep.ThroughPlanes ? movie.movie_plane_count
        : turntable ? movie.movie_turntable_frames : movie.movie_frame_count
    readonly property color secondary_text: Theme.secondary_text
    readonly property color error_text: Theme.range_message_text
    readonly property alias key_scope: keyScope
    readonly property alias panel: panel

    function side(limit, max) { return isNaN(limit) ? max : Math.min(limit, max) }

    Rectangle { anchors.fill: parent; color: Theme.modal_backdrop }
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true }
    FocusScope {
        id: keyScope
        objectName: "export_movie_key_scope"
        anchors.fill: parent
        Keys.onPressed: event => { event.accepted = false }

        Rectangle {
            id: panel
            objectName: "export_movie_panel"
            width: dialog.side(dialog.area_width - 2 * Theme.dialog_padding, Theme.movie_card_width)
            height: dialog.side(dialog.area_height - 2 * Theme.dialog_padding,
                                 dialog.turntable ? Theme.movie_card_turntable_height : Theme.movie_card_height)
            x: (dialog.area_width - width) / 2
            y: (dialog.area_height - height) / 2
            color: Theme.card_background
            border.width: 1
            border.color: Theme.border
            radius: Theme.movie_card_radius
            Accessible.role: Accessible.Grouping
            Accessible.name: ""

            ColumnLayout {
                x: Theme.dialog_padding
                y: Theme.dialog_padding
                width: panel.width - 2 * Theme.dialog_padding
                height: panel.height - 2 * Theme.dialog_padding
                spacing: Theme.movie_column_spacing

                Text {
                    objectName: "export_movie_title"
                    text: "Export Movie"
                    textFormat: Text.PlainText
                    font.pixelSize: Theme.movie_title_font_size
                    font.weight: Font.DemiBold
                    color: Theme.foreground
                    elide: Text.ElideRight
                    Layout.preferredWidth: panel.width - 2 * Theme.dialog_padding
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }

                ScrollView {
                    id: scroll
                    objectName: "export_movie_scroll"
                    Layout.fillHeight: true
                    Layout.preferredWidth: panel.width - 2 * Theme.dialog_padding
                    Layout.minimumWidth: Theme.movie_min_content_width
                    contentWidth: availableWidth
                    contentHeight: content.implicitHeight
                    clip: true
                    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                    ScrollBar.vertical.policy: content.implicitHeight > scroll.availableHeight
                                               ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                    ScrollBar.vertical.width: Theme.movie_scroll_bar_width

                    ColumnLayout {
                        id: content
                        objectName: "export_movie_content"
                        // The scroll bar's strip at the right edge is kept free in every state: lying over
                        // the content the bar would cover the spin boxes' buttons, and taken only while the
                        // bar shows, the controls would narrow as an export adds its lines.
                        width: Math.max(panel.width - 2 * Theme.dialog_padding - Theme.movie_scroll_bar_width
                                        - Theme.movie_grid_row_spacing, Theme.movie_min_content_width)
                        spacing: Theme.row_spacing

                        Text {
                            objectName: "export_movie_source"
                            text: dialog.turntable ? "MP4 · Current 3D display volume" : "MP4 · Original image data"
                            textFormat: Text.PlainText
                            wrapMode: Text.NoWrap
                            color: dialog.secondary_text
                            Layout.fillWidth: true
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        RowLayout {
                            spacing: Theme.dialog_button_spacing
                            Layout.fillWidth: true
                            Layout.preferredHeight: Theme.dialog_button_height
                            ComboBox {
                                id: planeBox
                                objectName: "export_movie_plane"
                                model: ["XY", "XZ", "YZ"]
                                currentIndex: dialog.movie.movie_axis
                                enabled: !dialog.movie.movie_busy && !dialog.turntable
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                Accessible.name: "Movie plane"
                                onActivated: index => {
                                    dialog.movie.movie_axis = index
                                    currentIndex = Qt.binding(() => dialog.movie.movie_axis)
                                    dialog.movie.export_movie_settings_changed()
                                }
                            }
                            ComboBox {
                                id: sweepBox
                                objectName: "export_movie_sweep"
                                model: dialog.movie.movie_use_volume ? ["Through planes", "Through time", "Turntable"]
                                                               : ["Through planes", "Through time"]
                                currentIndex: dialog.movie.movie_mode
                                enabled: !dialog.movie.movie_busy
                                Layout.fillWidth: true
                                Layout.preferredWidth: 1
                                Accessible.name: "Movie sweep"
                                onActivated: index => {
                                    dialog.movie.movie_mode = index
                                    currentIndex = Qt.binding(() => dialog.movie.movie_mode)
                                    dialog.movie.export_movie_settings_changed()
                                }
                            }
                        }
                        GridLayout {
                            columns: 2
                            columnSpacing: Theme.dialog_button_spacing
                            rowSpacing: Theme.movie_grid_row_spacing
                            Layout.fillWidth: true
                            Text { text: "First"; color: Theme.foreground; textFormat: Text.PlainText; Layout.fillWidth: true; Layout.preferredWidth: 1; Accessible.role: Accessible.StaticText; Accessible.name: text }
                            Text { text: "Last"; color: Theme.foreground; textFormat: Text.PlainText; Layout.fillWidth: true; Layout.preferredWidth: 1; Accessible.role: Accessible.StaticText; Accessible.name: text }
                            MovieSpinBox {
                                objectName: "export_movie_first"
                                from: 1; to: Math.max(1, dialog.available_frames)
                                value: dialog.movie.movie_first
                                enabled: !dialog.movie.movie_busy
                                Accessible.name: "First movie frame"
                                onValueModified: { dialog.movie.movie_first = value; value = Qt.binding(() => dialog.movie.movie_first) }
                            }
                            MovieSpinBox {
                                objectName: "export_movie_last"
                                from: 1; to: Math.max(1, dialog.available_frames)
                                value: dialog.movie.movie_last
                                enabled: !dialog.movie.movie_busy
                                Accessible.name: "Last movie frame"
                                onValueModified: { dialog.movie.movie_last = value; value = Qt.binding(() => dialog.movie.movie_last) }
                            }
                        }
                        GridLayout {
                            columns: 2
                            columnSpacing: Theme.dialog_button_spacing
                            rowSpacing: Theme.movie_grid_row_spacing
                            Layout.fillWidth: true
                            Text { text: "Width"; color: Theme.foreground; textFormat: Text.PlainText; Layout.fillWidth: true; Layout.preferredWidth: 1; Accessible.role: Accessible.StaticText; Accessible.name: text }
                            Text { text: "Height"; color: Theme.foreground; textFormat: Text.PlainText; Layout.fillWidth: true; Layout.preferredWidth: 1; Accessible.role: Accessible.StaticText; Accessible.name: text }
                            MovieSpinBox {
                                objectName: "export_movie_width"
                                from: 2; to: 4096
                                value: dialog.movie.movie_width
                                enabled: !dialog.movie.movie_busy
                                Accessible.name: "Movie width"
                                onValueModified: { dialog.movie.movie_width = value; value = Qt.binding(() => dialog.movie.movie_width) }
                            }
                            MovieSpinBox {
                                objectName: "export_movie_height"
                                from: 2; to: 4096
                                value: dialog.movie.movie_height
                                enabled: !dialog.movie.movie_busy
                                Accessible.name: "Movie height"
                                onValueModified: { dialog.movie.movie_height = value; value = Qt.binding(() => dialog.movie.movie_height) }
                            }
                        }
                        RowLayout {
                            objectName: "export_movie_turntable_row"
                            visible: dialog.turntable
                            spacing: Theme.dialog_button_spacing
                            Layout.fillWidth: true
                            Layout.preferredHeight: Theme.dialog_button_height
                            Text { text: "Turntable frames"; color: Theme.foreground; textFormat: Text.PlainText; Layout.alignment: Qt.AlignVCenter; Accessible.role: Accessible.StaticText; Accessible.name: text }
                            MovieSpinBox {
                                objectName: "export_movie_turntable_frames"
                                from: 2; to: 10000
                                value: dialog.movie.movie_turntable_frames
                                enabled: !dialog.movie.movie_busy
                                Accessible.name: "Turntable frame count"
                                onValueModified: {
                                    dialog.movie.movie_turntable_frames = value
                                    value = Qt.binding(() => dialog.movie.movie_turntable_frames)
                                    dialog.movie.export_movie_settings_changed()
                                }
                            }
                        }
                        RowLayout {
                            spacing: Theme.dialog_button_spacing
                            Layout.fillWidth: true
                            Layout.preferredHeight: Theme.dialog_button_height
                            Text { text: "Frames per second"; color: Theme.foreground; textFormat: Text.PlainText; Layout.alignment: Qt.AlignVCenter; Accessible.role: Accessible.StaticText; Accessible.name: text }
                            MovieSpinBox {
                                objectName: "export_movie_fps"
                                from: 1; to: 120
                                value: dialog.movie.movie_fps
                                enabled: !dialog.movie.movie_busy
                                Accessible.name: "Movie frame rate"
                                onValueModified: { dialog.movie.movie_fps = value; value = Qt.binding(() => dialog.movie.movie_fps) }
                            }
                        }
                        Text {
                            objectName: "export_movie_message"
                            visible: dialog.movie.movie_message !== ""
                            text: dialog.movie.movie_message
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            color: dialog.secondary_text
                            Layout.fillWidth: true
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        ProgressBar {
                            id: progress
                            objectName: "export_movie_progress"
                            visible: dialog.movie.movie_busy
                            from: 0
                            to: 1
                            value: Math.max(0, Math.min(1, dialog.movie.movie_progress))
                            Layout.fillWidth: true
                            Layout.preferredHeight: Theme.movie_progress_height
                            Accessible.role: Accessible.ProgressBar
                            background: Rectangle { implicitHeight: Theme.movie_progress_height; color: Theme.border }
                            contentItem: Item {
                                implicitHeight: Theme.movie_progress_height
                                Rectangle {
                                    objectName: "export_movie_progress_fill"
                                    width: progress.visualPosition * parent.width
                                    height: parent.height
                                    color: Theme.accent
                                }
                            }
                        }
                        Text {
                            objectName: "export_movie_status"
                            visible: dialog.movie.movie_status !== ""
                            text: dialog.movie.movie_status
                            textFormat: Text.PlainText
                            wrapMode: Text.WordWrap
                            color: dialog.error_text
                            Layout.fillWidth: true
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }

                RowLayout {
                    spacing: Theme.dialog_button_spacing
                    Layout.preferredWidth: panel.width - 2 * Theme.dialog_padding
                    Layout.preferredHeight: Theme.dialog_button_height
                    Item { Layout.fillWidth: true }
                    Button {
                        objectName: "export_movie_stop"
                        text: dialog.movie.movie_busy ? "Stop" : "Cancel"
                        Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
                        Accessible.name: text
                        onClicked: dialog.movie.stop_movie_export()
                    }
                    Button {
                        objectName: "export_movie_save"
                        text: "Save Movie…"
                        highlighted: true
                        enabled: !dialog.movie.movie_busy
                        Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
                        Accessible.name: text
                        onClicked: dialog.movie.save_movie()
                    }
                }
            }
        }
    }
}
