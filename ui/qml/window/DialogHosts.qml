// The window's dialogs, each made while its shown flag is set, over the content area below the menu bar, in
// their fixed stacking order (a later one lies above an earlier one), and the file panels above them all. The window makes this part after its first frame, which shows no dialog
// (or at once when a dialog is asked for before it), so that none of their components is loaded before.
import QtQuick
import Quellvista

Item {
    id: hosts
    required property AppWindowHandle app
    // Raised when a dialog closes: keyboard focus goes back to the window's key handler.
    signal focus_returned()

    ZarrChannelHost {
        objectName: "zarr_channel_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    PreferencesHost {
        objectName: "preferences_host"
        preferences: hosts.app.preferences
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    MeasureAcrossHost {
        objectName: "measure_across_host"
        measure_across: hosts.app.measure_across
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    // The processing-scope card and, over it (after the transform dialog), its before/after preview.
    ProcessScopeHost {
        objectName: "process_scope_host"
        scope: hosts.app.scope
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    TransformSelectionHost {
        objectName: "transform_selection_host"
        selection_dialog: hosts.app.transform
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    ProcessingPreviewHost {
        objectName: "processing_preview_host"
        scope: hosts.app.scope
        width: hosts.width
        height: hosts.height
    }
    PlotPanelHost {
        objectName: "plot_panel_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    ImageParamsHost {
        objectName: "image_params_host"
        param_dialog: hosts.app.param_dialog
        navigation: hosts.app.navigation
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    ExportMovieHost {
        objectName: "export_movie_host"
        movie: hosts.app.movie
        width: hosts.width
        height: hosts.height
    }
    SetMeasurementsHost {
        objectName: "set_measurements_host"
        measurements: hosts.app.measurements
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    ImageInfoHost {
        objectName: "image_info_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    ImageCalculatorHost {
        objectName: "image_calculator_host"
        dialogs: hosts.app.dialogs
        documents: hosts.app.documents
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    SubtractBackgroundHost {
        objectName: "subtract_background_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    CommandPaletteHost {
        objectName: "command_palette_host"
        finder: hosts.app.palette
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    AnalyzeParticlesHost {
        objectName: "analyze_particles_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    // The text-input dialog, and above it the question dialog; both give focus back to the key handler.
    TextInputHost {
        objectName: "text_input_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }
    QuestionHost {
        objectName: "question_host"
        dialogs: hosts.app.dialogs
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.focus_returned()
    }

    // The file panels, over every dialog that asks for one (Export Movie's destination, the ROI Manager's);
    // declared last, so that they lie above them all.
    OpenPanelHost {
        id: fileHosts
        objectName: "file_panel_host"
        open_panel: hosts.app.open_panel
        save_panel: hosts.app.save_panel
        width: hosts.width
        height: hosts.height
        onFocus_returned: hosts.refocus_topmost()
    }

    // A dialog dropped while it held the keys (its handler cleared its flag from its own key or button)
    // leaves them with its host, where no key handler sees them, and handlers on the dropped dialog no
    // longer run to give them back: the host gives them to the topmost dialog still shown, or back to the
    // window. A dialog that follows at once (the scope dialog after the parameter dialog) takes them on.
    Component.onCompleted: {
        for (let i = 0; i < hosts.children.length; ++i) {
            const host = hosts.children[i]
            if (host === fileHosts || host.activeChanged === undefined) continue
            host.activeChanged.connect(() => {
                if (!host.active && host.activeFocus) hosts.refocus_topmost()
            })
        }
    }

    // A file panel asked for by a dialog (Image Info's "Save text…", Export Movie's destination) gives the
    // keys back to that dialog, the topmost one still shown, so that its Escape works again; with none
    // shown they go back to the window.
    function refocus_topmost() {
        for (let i = hosts.children.length - 1; i >= 0; --i) {
            const host = hosts.children[i]
            if (host === fileHosts) continue
            const dialog = host.item !== undefined ? host.item : null
            if (dialog && dialog.visible && dialog.key_scope) {
                dialog.key_scope.forceActiveFocus()
                return
            }
        }
        hosts.focus_returned()
    }
}
