// The file panels of the window. The open panels of File ▸ Open… (several files, the image filters),
// File ▸ Open Folder… (one folder) and the ROIs tab's Open… (one ROI file or ROI set) are shown while the
// application sets `open_panel_visible`, the one `open_panel_mode` names; the answer goes back through
// `open_panel_result` (no paths when cancelled). The save panel of every save and export is shown while
// `save_panel_visible` is set, with the title, the one filter and the default name the application gave;
// its answer goes back through `save_panel_result` (an empty path when cancelled).
import QtQuick
import QtQuick.Dialogs
import Quellvista

Item {
    id: host
    required property OpenPanelGroup open_panel
    required property SavePanelGroup save_panel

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
    Loader {
        objectName: "open_roi_panel_loader"
        active: host.open_panel.open_panel_visible
                && host.open_panel.open_panel_mode === Codes.OpenPanelMode.RoiSet
        sourceComponent: FileDialog {
            fileMode: FileDialog.OpenFile
            nameFilters: ["ImageJ ROIs (*.zip *.roi)"]
            onAccepted: host.open_panel.open_panel_result([selectedFile.toString()])
            onRejected: host.open_panel.open_panel_result([])
            Component.onCompleted: open()
        }
    }
    Loader {
        objectName: "save_panel_loader"
        active: host.save_panel.save_panel_visible
        sourceComponent: FileDialog {
            fileMode: FileDialog.SaveFile
            title: host.save_panel.save_panel_title
            nameFilters: [host.save_panel.save_panel_filter_name + " ("
                          + host.save_panel.save_panel_extensions.map(e => "*." + e).join(" ") + ")"]
            defaultSuffix: host.save_panel.save_panel_extensions.length > 0
                           ? host.save_panel.save_panel_extensions[0] : ""
            selectedFile: host.save_panel.save_panel_default_name
            onAccepted: host.save_panel.save_panel_result(selectedFile.toString())
            onRejected: host.save_panel.save_panel_result("")
            Component.onCompleted: open()
        }
    }
}
