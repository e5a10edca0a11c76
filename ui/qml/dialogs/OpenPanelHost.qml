// The file panels of the window, one per purpose, made once and shown again for each use. The open
// panels of File ▸ Open… (several files, the image filters), File ▸ Open Folder… (one folder) and the
// ROIs tab's Open… (one ROI file or ROI set) are shown while the application sets `open_panel_visible`,
// the one `open_panel_mode` names, starting in `open_panel_folder`; the answer goes back through
// `open_panel_result` (no paths when cancelled). The save panel of every save and export is shown while
// `save_panel_visible` is set, with the title, the one filter, the default name and the start folder the
// application gave; its answer goes back through `save_panel_result` (an empty path when cancelled).
import QtQuick
import Quellvista

Item {
    id: host
    required property OpenPanelGroup open_panel
    required property SavePanelGroup save_panel
    // After an answer the keyboard goes back to the window.
    signal focus_returned()

    // Only the names that some reader opens: of the JSON files, the Zarr v3 metadata.
    readonly property var image_filters: [
        {name: "Images", patterns: ["*.tif", "*.tiff", "*.jls", "*.png", "*.jpg", "*.jpeg", "*.bmp", "*.mhd",
                                    "*.mha", "*.nii", "*.hdr", "*.img", "*.gz", "*.dcm", "*.dicom",
                                    "zarr.json", "*.jp2", "*.j2k", "*.jpc", "*.raw", "*.zarray", "*.zgroup",
                                    "*.zattrs", "*.zmetadata"]},
        {name: "All files", patterns: ["*"]}]

    function open_answer(paths) {
        host.open_panel.open_panel_result(paths)
        host.focus_returned()
    }
    function save_answer(path) {
        host.save_panel.save_panel_result(path)
        host.focus_returned()
    }
    // Shows the open panel the flags name and hides the others.
    function sync_open_panels() {
        const panels = [[filesPanel, Codes.OpenPanelMode.Files], [folderPanel, Codes.OpenPanelMode.Folder],
                        [roiPanel, Codes.OpenPanelMode.RoiSet]]
        for (const [panel, mode] of panels) {
            const wanted = host.open_panel.open_panel_visible && host.open_panel.open_panel_mode === mode
            if (wanted && !panel.visible) panel.show(host.open_panel.open_panel_folder, "")
            else if (!wanted && panel.visible) panel.hide()
        }
    }
    function sync_save_panel() {
        if (host.save_panel.save_panel_visible && !savePanel.visible)
            savePanel.show(host.save_panel.save_panel_folder, host.save_panel.save_panel_default_name)
        else if (!host.save_panel.save_panel_visible && savePanel.visible)
            savePanel.hide()
    }
    Connections {
        target: host.open_panel
        function onOpen_panel_visibleChanged() { host.sync_open_panels() }
        function onOpen_panel_modeChanged() { host.sync_open_panels() }
    }
    Connections {
        target: host.save_panel
        function onSave_panel_visibleChanged() { host.sync_save_panel() }
    }
    Component.onCompleted: {
        sync_open_panels()
        sync_save_panel()
    }

    FilePanel {
        id: filesPanel
        objectName: "open_file_panel"
        anchors.fill: parent
        mode: "files"
        opens_stores: true
        filters: host.image_filters
        onAccepted: paths => host.open_answer(paths)
        onRejected: host.open_answer([])
    }
    FilePanel {
        id: folderPanel
        objectName: "open_folder_panel"
        anchors.fill: parent
        mode: "folder"
        title: "Open DICOM series, Zarr dataset or image folder"
        onAccepted: paths => host.open_answer(paths)
        onRejected: host.open_answer([])
    }
    FilePanel {
        id: roiPanel
        objectName: "open_roi_panel"
        anchors.fill: parent
        mode: "file"
        filters: [{name: "ImageJ ROIs", patterns: ["*.zip", "*.roi"]}]
        onAccepted: paths => host.open_answer(paths)
        onRejected: host.open_answer([])
    }
    FilePanel {
        id: savePanel
        objectName: "save_panel"
        anchors.fill: parent
        mode: "save"
        title: host.save_panel.save_panel_title
        extensions: host.save_panel.save_panel_extensions
        filters: [{name: host.save_panel.save_panel_filter_name,
                   patterns: host.save_panel.save_panel_extensions.map(e => "*." + e)}]
        onAccepted: paths => host.save_answer(paths.length > 0 ? paths[0] : "")
        onRejected: host.save_answer("")
    }
}
