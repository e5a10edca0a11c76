// One file panel of the window: the folder's entries (folders first, files of the chosen filter), a
// field for a name or a typed path, the filter, and Cancel with the accept button the mode names ("Open",
// "Choose", "Save"). It is made once and shown again for every use: `show(folder, name)` starts it in a
// folder with a name; `accepted(paths)` and `rejected()` answer. A save onto a name that exists asks
// "Replace …?" first.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quellvista

DialogFrame {
    id: panel
    // "files" (several files), "file" (one file), "folder" (one folder) or "save" (one new name).
    property string mode: "files"
    property string title: ""
    // The filters, each {name, patterns}; patterns are shell globs.
    property var filters: []
    // The extensions of the save filter, without dots: the first is appended to a bare typed name.
    property var extensions: []
    readonly property bool saving: mode === "save"
    // A Zarr store folder is one image: opened, not entered (the image panel only).
    property bool opens_stores: false
    readonly property string accept_text: saving ? "Save" : (mode === "folder" ? "Choose" : "Open")
    // The path waiting for the answer of the replace question; empty while none is asked.
    property string replace_path: ""
    signal accepted(var paths)
    signal rejected()

    card_width: Math.min(Theme.file_panel_width, width - 2 * Theme.margin)
    spacing: Theme.text_input_spacing
    visible: false

    FolderListing {
        id: listing
        folders_only: panel.mode === "folder"
        patterns: panel.filters.length > 0 && filterBox.currentIndex >= 0
                  ? panel.filters[filterBox.currentIndex].patterns : []
    }

    onKey_pressed: event => {
        if (event.key === Qt.Key_Escape) {
            if (panel.replace_path !== "") panel.keep_file()
            else panel.cancel()
            event.accepted = true
        }
    }

    function show(folder, name) {
        replace_path = ""
        listing.folder = listing.start_folder(folder)
        listing.refresh()
        list.currentIndex = -1
        chosen = []
        nameField.text = name
        visible = true
        nameField.forceActiveFocus()
        nameField.select(0, listing.file_name(name).lastIndexOf(".") > 0
                         ? listing.file_name(name).lastIndexOf(".") : name.length)
    }
    // The replace question taken back: the file stays, and the keys go back to the name field (the
    // question's button that held them is hidden), so that Return saves or asks again.
    function keep_file() {
        replace_path = ""
        nameField.forceActiveFocus()
    }
    function hide() {
        visible = false
        replace_path = ""
    }
    function cancel() {
        hide()
        rejected()
    }
    function finish(paths) {
        hide()
        accepted(paths.map(p => listing.url_of(p)))
    }
    function opens_as_image(path) { return opens_stores && listing.is_image_store(path) }
    function open_folder(path) {
        listing.folder = path
        list.currentIndex = -1
        chosen = []
    }
    // Picks the row `step` rows from the current one (the first row when none is current), kept in view.
    function step_pick(step) {
        const row = list.currentIndex < 0 ? 0 : Math.max(0, Math.min(list.count - 1, list.currentIndex + step))
        if (row >= list.count) return
        list.positionViewAtIndex(row, ListView.Contain)
        const item = list.itemAtIndex(row)
        if (item) pick(row, item.path, item.is_folder, false)
    }
    // Return in the list: a folder row is entered (chosen, in the folder chooser), else the panel answers.
    function answer_current() {
        const item = list.currentIndex >= 0 ? list.itemAtIndex(list.currentIndex) : null
        if (item && item.is_folder && mode !== "folder" && !opens_as_image(item.path)) open_folder(item.path)
        else if (can_accept) accept()
    }
    // The rows the user picked, by path, in the order they were picked.
    property var chosen: []
    function pick(row, path, is_folder, additive) {
        list.currentIndex = row
        // The list takes the keys, as a panel's file browser does: the arrows move the choice from here.
        list.forceActiveFocus()
        if (additive && mode === "files" && !is_folder) {
            const at = chosen.indexOf(path)
            chosen = at >= 0 ? chosen.filter(p => p !== path) : chosen.concat([path])
        } else {
            chosen = [path]
        }
        // A picked file names the answer; a picked folder leaves a typed name alone.
        if (!is_folder || opens_as_image(path))
            nameField.text = chosen.length === 1 ? listing.file_name(chosen[0]) : ""
    }
    readonly property bool can_accept: {
        if (mode === "folder") return true
        if (nameField.text.trim() !== "") return true
        return chosen.length > 0
    }
    function accept() {
        const typed = nameField.text.trim()
        if (mode === "folder") {
            const target = typed !== "" ? listing.resolve(typed)
                                        : (chosen.length === 1 ? chosen[0] : listing.folder)
            if (listing.is_folder(target)) finish([target])
            return
        }
        if (typed === "" || (chosen.length > 1 && nameField.text === "")) {
            const files = chosen.filter(p => !listing.is_folder(p) || opens_as_image(p))
            if (chosen.length === 1 && listing.is_folder(chosen[0]) && !opens_as_image(chosen[0]))
                open_folder(chosen[0])
            else if (files.length > 0) finish(mode === "file" ? [files[0]] : files)
            return
        }
        let path = listing.resolve(typed)
        if (saving) {
            path = listing.resolve(listing.with_default_extension(typed, extensions))
            const named = extensions.some(e => path.toLowerCase().endsWith("." + e.toLowerCase()))
            // A typed folder is entered, unless it carries the format's own extension (a Zarr store).
            if (listing.is_folder(path) && !named) {
                open_folder(path)
                nameField.text = ""
                return
            }
            if (!listing.is_folder(listing.folder_of(path))) return
            if (listing.exists(path)) {
                replace_path = path
                replaceButton.forceActiveFocus()
                return
            }
            finish([path])
            return
        }
        if (listing.is_folder(path) && !opens_as_image(path)) {
            open_folder(path)
            nameField.text = ""
        } else if (listing.exists(path)) {
            finish([path])
        }
    }

    Text {
        objectName: "file_panel_title"
        visible: panel.title !== ""
        text: panel.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.weight: Font.DemiBold
        color: Theme.foreground
        Layout.fillWidth: true
    }
    RowLayout {
        spacing: Theme.dialog_button_spacing
        Layout.fillWidth: true
        Button {
            objectName: "file_panel_up"
            text: "↑"
            Accessible.name: "Enclosing folder"
            enabled: listing.folder !== "/" && listing.folder !== ""
            onClicked: panel.open_folder(listing.parent_folder())
        }
        Text {
            objectName: "file_panel_folder"
            text: listing.folder
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: Theme.secondary_text
            Layout.fillWidth: true
        }
    }
    Rectangle {
        color: Theme.window_background
        border.width: 1
        border.color: Theme.border
        Layout.fillWidth: true
        Layout.preferredHeight: Math.max(120, Math.min(Theme.file_panel_list_height,
                                                       panel.height - 260))
        ListView {
            id: list
            objectName: "file_panel_list"
            anchors.fill: parent
            anchors.margins: 1
            clip: true
            model: listing
            currentIndex: -1
            boundsBehavior: Flickable.StopAtBounds
            // Up and Down move the choice, Return answers as the accept button does; other keys go on to
            // the panel (Escape cancels).
            keyNavigationEnabled: false
            Keys.onUpPressed: panel.step_pick(-1)
            Keys.onDownPressed: panel.step_pick(1)
            Keys.onReturnPressed: panel.answer_current()
            Keys.onEnterPressed: panel.answer_current()
            ScrollBar.vertical: ScrollBar {}
            delegate: Rectangle {
                required property int index
                required property string name
                required property string path
                required property bool is_folder
                width: ListView.view.width
                height: Theme.file_panel_row_height
                color: panel.chosen.indexOf(path) >= 0 ? Theme.accent_background : "transparent"
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    x: Theme.small_margin
                    width: parent.width - 2 * Theme.small_margin
                    text: (is_folder ? "▸ " : "   ") + name
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    color: panel.chosen.indexOf(path) >= 0 ? Theme.on_accent : Theme.foreground
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: mouse => panel.pick(index, path, is_folder,
                                                   (mouse.modifiers & Qt.ControlModifier) !== 0)
                    onDoubleClicked: {
                        if (is_folder && !panel.opens_as_image(path)) panel.open_folder(path)
                        else if (!panel.saving) panel.finish([path])
                        else panel.accept()
                    }
                }
            }
        }
    }
    RowLayout {
        spacing: Theme.dialog_button_spacing
        Layout.fillWidth: true
        Text {
            text: panel.saving ? "Save as:" : (panel.mode === "folder" ? "Folder:" : "Name:")
            textFormat: Text.PlainText
            color: Theme.foreground
        }
        TextField {
            id: nameField
            objectName: "file_panel_name"
            Layout.fillWidth: true
            onAccepted: panel.accept()
        }
    }
    RowLayout {
        visible: panel.replace_path === ""
        spacing: Theme.dialog_button_spacing
        Layout.fillWidth: true
        ComboBox {
            id: filterBox
            objectName: "file_panel_filter"
            visible: panel.filters.length > 0
            model: panel.filters.map(f => f.name)
            Layout.preferredWidth: 220
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "file_panel_cancel"
            text: "Cancel"
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: panel.cancel()
        }
        Button {
            objectName: "file_panel_accept"
            text: panel.accept_text
            highlighted: true
            enabled: panel.can_accept
            Layout.preferredHeight: Math.max(implicitHeight, Theme.dialog_button_height)
            onClicked: panel.accept()
        }
    }
    // The replace question, in place of the buttons' row while it is asked.
    ColumnLayout {
        objectName: "file_panel_replace"
        visible: panel.replace_path !== ""
        spacing: Theme.text_input_spacing
        Layout.fillWidth: true
        Text {
            objectName: "file_panel_replace_text"
            text: "Replace “" + listing.file_name(panel.replace_path) + "”?"
            textFormat: Text.PlainText
            font.weight: Font.DemiBold
            color: Theme.foreground
            Layout.fillWidth: true
            elide: Text.ElideMiddle
        }
        Text {
            text: "It already exists in “" + listing.folder_of(panel.replace_path)
                  + "”. Replacing it overwrites its contents."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondary_text
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: Theme.dialog_button_spacing
            Item { Layout.fillWidth: true }
            Button {
                objectName: "file_panel_replace_cancel"
                text: "Cancel"
                onClicked: panel.keep_file()
            }
            Button {
                id: replaceButton
                objectName: "file_panel_replace_confirm"
                text: "Replace"
                highlighted: true
                onClicked: panel.finish([panel.replace_path])
                Keys.onReturnPressed: panel.finish([panel.replace_path])
            }
        }
    }
}
