// The About window: the product, its version, what it is, a note on support, the four help destinations,
// the UI toolkit's credit and Close. Its colours come from its own theme; Escape closes it, and so does the
// window's close button, which only hides it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Quellvista

Window {
    id: window
    required property AboutWindowHandle about

    title: "About Quellvistar"
    minimumWidth: 480
    width: 520
    minimumHeight: 420
    height: 420
    color: Theme.card_background
    onClosing: close => {
        close.accepted = false
        window.hide()
    }

    FocusScope {
        id: keyScope
        objectName: "about_key_scope"
        anchors.fill: parent
        focus: true
        Keys.onPressed: event => {
            event.accepted = event.text === "\u001b"
            if (event.accepted) window.about.close_about_window()
        }

        ColumnLayout {
            id: column
            x: 24
            y: 24
            width: window.width - 48
            spacing: 12

            Text {
                objectName: "about_product"
                text: "Quellvistar"
                textFormat: Text.PlainText
                font.pixelSize: 30
                font.weight: 700
                color: Theme.caption_text
                horizontalAlignment: Text.AlignHCenter
                Layout.preferredWidth: column.width
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "about_version"
                text: "Version " + window.about.about_version_text
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: Theme.secondary_text
                horizontalAlignment: Text.AlignHCenter
                Layout.preferredWidth: column.width
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "about_description"
                text: "Scientific image analysis and volume visualization"
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                color: Theme.caption_text
                horizontalAlignment: Text.AlignHCenter
                Layout.preferredWidth: column.width
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Text {
                objectName: "about_support_note"
                text: "This version is free to use. Optional support helps sustain development."
                textFormat: Text.PlainText
                wrapMode: Text.WordWrap
                font.pixelSize: 12
                color: Theme.secondary_text
                horizontalAlignment: Text.AlignHCenter
                Layout.preferredWidth: column.width
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            RowLayout {
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Button {
                    objectName: "about_support"
                    text: "Support Quellvistar"
                    onClicked: window.about.open_help_topic(Codes.HelpTopic.Support)
                }
                Button {
                    objectName: "about_training"
                    text: "Training…"
                    onClicked: window.about.open_help_topic(Codes.HelpTopic.Training)
                }
                Button {
                    objectName: "about_guide"
                    text: "Help Guide"
                    onClicked: window.about.open_help_topic(Codes.HelpTopic.Guide)
                }
            }
            // The toolkit's credit: its name and version in a 280 × 100 cell, centred; a click opens its
            // web site.
            Item {
                objectName: "about_credit_cell"
                Layout.preferredWidth: column.width
                Layout.minimumHeight: 100
                Layout.preferredHeight: 100
                Layout.maximumHeight: 100
                Item {
                    objectName: "about_credit"
                    x: Math.max(0, (parent.width - width) / 2)
                    width: 280
                    height: 100
                    Column {
                        anchors.centerIn: parent
                        spacing: 2
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Made with Qt"
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            font.weight: 600
                            color: Theme.caption_text
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Qt " + window.about.toolkit_version + " · qt.io"
                            textFormat: Text.PlainText
                            font.pixelSize: 10
                            color: Theme.secondary_text
                        }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: Qt.openUrlExternally("https://www.qt.io/")
                    }
                }
            }
            RowLayout {
                spacing: 8
                Layout.alignment: Qt.AlignHCenter
                Button {
                    objectName: "about_privacy"
                    text: "Privacy Policy"
                    onClicked: window.about.open_help_topic(Codes.HelpTopic.PrivacyPolicy)
                }
                Button {
                    objectName: "about_close"
                    text: "Close"
                    highlighted: true
                    onClicked: window.about.close_about_window()
                }
            }
        }
    }
}
