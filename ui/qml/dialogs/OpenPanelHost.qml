// The open panels of File ▸ Open… (several files, the image filters) and File ▸ Open Folder… (one folder),
// shown while the application sets `open_panel_visible`, the one `open_panel_mode` names; the answer goes
// back through `open_panel_result` (no paths when cancelled).
import QtQuick
import QtQuick.Dialogs
import Quellvista

Item {
    id: host
    required property OpenPanelGroup open_panel

    Loader {
        objectName: "open_file_panel_loader"
        active: host.open_panel.open_panel_visible
                && host.open_panel.open_panel_mode === Codes.OpenPanelMode.Files
        sourceComponent: FileDialog {
            fileMode: FileDialog.OpenFiles
            nameFilters: ["Images (*.tif *.tiff *.jls *.png *.jpg *.jpeg *.bmp *.mhd *.mha *.nii *.hdr *.img *.gz *.dcm *.dicom *.json *.jp2 *.j2k *.jpc *.raw *.zarray *.zgroup *.zattrs *.zmetadata)",
                          "All files (*)"]
            onAccepted: host.open_panel.open_panel_result(selectedFiles.map(url => url.toString()))
            onRejected: host.open_panel.open_panel_result([])
            Component.onCompleted: open()
        }
    }
    Loader {
        objectName: "open_folder_panel_loader"
        active: host.open_panel.open_panel_visible
                && host.open_panel.open_panel_mode === Codes.OpenPanelMode.Folder
        sourceComponent: FolderDialog {
            title: "Open DICOM series, Zarr dataset or image folder"
            onAccepted: host.open_panel.open_panel_result([selectedFolder.toString()])
            onRejected: host.open_panel.open_panel_result([])
            Component.onCompleted: open()
        }
    }
}
