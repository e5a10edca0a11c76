// The body of the results window: one results panel in its detached form (the dock button, no resize
// grip) over the window's copies of the main window's results, taking no input while a modal dialog is
// open in the main window. The header hides once a platform toolbar carries hiding and docking. The
// window's close button docks the results back and only hides the window.
import QtQuick
import QtQuick.Window
import Quellvista

Window {
    id: window
    required property ResultsWindowHandle results

    minimumWidth: 420
    minimumHeight: 200
    width: 720
    height: 420
    color: Theme.window_background
    onClosing: close => {
        close.accepted = false
        window.results.request_close()
    }

    ResultsPanel {
        objectName: "results_panel_window"
        x: 0
        y: 0
        width: window.width
        height: window.height
        detached: true
        interactive: !window.results.modal_open
        show_header: !window.results.has_native_toolbar
        columns: window.results.results_window_columns
        rows: window.results.results_window_rows
        onHide_results: window.results.hide_results()
        onDock_results: window.results.dock_results()
        onMeasure: window.results.measure()
        onSave_results_csv: window.results.save_results_csv()
        onClear_results: window.results.clear_results()
    }
}
