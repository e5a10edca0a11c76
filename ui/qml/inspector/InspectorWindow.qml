// The body of the detached inspector window: the inspector's column (InspectorColumn.qml) over the window's
// copy of the main window's values, shown only while the main window's view can show the inspector, and
// taking no input while a modal dialog is open in the main window. Its header, with the "Dock inspector"
// button, hides once a platform toolbar carries the same action.
import QtQuick
import Quellvista

Item {
    id: root
    // The window's copy of the main window's values; its commands reach the main window.
    required property AppWindowHandle app
    required property InspectorWindowHandle panel

    anchors.fill: parent
    implicitWidth: 320
    implicitHeight: 620

    Item {
        objectName: "inspector_window_content"
        anchors.fill: parent
        visible: root.app.documents.inspector_available

        Rectangle {
            objectName: "inspector_window_background"
            anchors.fill: parent
            color: Theme.window_background
            clip: true

            FocusScope {
                objectName: "inspector_window_focus"
                anchors.fill: parent
                enabled: !root.app.documents.modal_open

                InspectorColumn {
                    objectName: "inspector_window_column"
                    anchors.fill: parent
                    app: root.app
                    header_shown: !root.panel.native_toolbar_shown
                    roi_page_fills_height: true
                    header_button_name: "inspector_dock_button"
                    header_button_text: "Dock inspector"
                    header_button_icon: "M3 4h18v16H3z M15 4v16 M6 12h6 M9 9l3 3-3 3"
                    onHeader_button_clicked: root.panel.dock_inspector()
                }
            }
        }
    }
}
