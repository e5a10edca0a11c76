// The channel row: the label, the channel chooser, "Composite", the active channel's "Visible" check box
// (nine or more channels) and one toggle per channel.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Quellvista

DimensionRow {
    id: row
    required property NavigationGroup navigation

    RowLabel {
        objectName: "channel_label"
        text: row.navigation.channel_label
    }
    ComboBox {
        id: chooser
        objectName: "channel_chooser"
        Layout.fillWidth: true
        Layout.minimumWidth: 0
        Layout.preferredHeight: Theme.combo_height
        Layout.maximumHeight: Theme.combo_height
        model: row.navigation.channel_choices_model
        textRole: "modelData"
        currentIndex: row.navigation.channel_index
        // The chooser shows the application's channel, not the one chosen, until the application answers.
        onActivated: (index) => {
            row.navigation.set_channel_position(index)
            currentIndex = Qt.binding(() => row.navigation.channel_index)
        }
        Accessible.name: "Active image channel"
        // The popup list's entries act on the press and move the list's highlight as the pointer enters.
        delegate: PopupListEntry {
            required property int index
            required property string modelData
            objectName: "channel_choice_" + index
            width: ListView.view ? ListView.view.width : implicitWidth
            text: modelData
            onHovered: if (ListView.view) ListView.view.currentIndex = index
            onClicked: {
                chooser.activated(index)
                chooser.popup.close()
            }
        }
    }
    CheckBox {
        objectName: "composite_check"
        text: "Composite"
        checked: row.navigation.composite_mode
        Layout.preferredHeight: Math.max(row.control_height, implicitHeight, Theme.row_check_min_height)
        onToggled: {
            row.navigation.set_composite_mode(checked)
            checked = Qt.binding(() => row.navigation.composite_mode)
        }
    }
    Loader {
        objectName: "active_channel_check_loader"
        active: row.navigation.channel_count >= Theme.channel_check_from
        visible: active
        Layout.preferredHeight: Math.max(row.control_height, item ? item.implicitHeight : 0, Theme.row_check_min_height)
        sourceComponent: CheckBox {
            objectName: "active_channel_check"
            text: "Visible"
            checked: row.navigation.channel_visibility[row.navigation.channel_index] === true
            onToggled: {
                row.navigation.toggle_channel_visible(row.navigation.channel_index)
                checked = Qt.binding(() => row.navigation.channel_visibility[row.navigation.channel_index] === true)
            }
            Accessible.name: "Active channel visibility"
        }
    }
    Repeater {
        objectName: "channel_toggles"
        model: row.navigation.channel_shown_model
        delegate: ChannelToggle {
            required property bool modelData
            shown: modelData
            navigation: row.navigation
            channel_name: row.navigation.channel_choices[index] ?? ""
            Layout.preferredWidth: Theme.channel_toggle_width
            Layout.maximumWidth: Theme.channel_toggle_width
            Layout.preferredHeight: Theme.channel_toggle_height
            Layout.maximumHeight: Theme.channel_toggle_height
        }
    }
}
