// The vertical tool bar along the left edge, the full height of the main row, with a divider at its
// right edge: eleven tool buttons in one column that pick the canvas's pointer tool (`current_tool`) or
// act (fit the image, show the image information).
//
// The icons of Pan, Select, Zoom, Fit image and Line follow the Lucide icon set, version 0.474.0 (ISC
// licence: permission to use, copy, modify and distribute with or without fee is granted, provided the
// copyright notice "Copyright (c) Lucide Contributors 2022" and this permission notice appear in all
// copies); the others are drawn for this program.
import QtQuick
import QtQuick.Layouts
import Quellvista

Rectangle {
    id: palette
    required property AppWindowHandle app
    readonly property ToolsGroup tools: app.tools
    // The inputs of the buttons' states, as the window binds them.
    readonly property int tool: tools.current_tool
    readonly property bool has_image: app.documents.inspector_available
    readonly property bool volume_rendering: tools.volume_rendering
    readonly property bool selection_tools_enabled: has_image && !volume_rendering
                                                    && !app.view.resliced_view_active
                                                    && !app.volume.volume_view_shown
    readonly property bool view_tools_enabled: has_image && !volume_rendering

    // A tool chosen with the pointer hands the keys back to the image, so that Space pans at once with it
    // (the clicked button would take Space as another click); a button pressed from the keyboard keeps them.
    function choose(code, button) {
        tools.current_tool = code
        if (!button.keyboard_focus) app.focus_key_handler()
    }

    color: Theme.window_background
    implicitWidth: Theme.tool_palette_width
    implicitHeight: column.implicitHeight + Theme.palette_top_margin
    Layout.minimumHeight: implicitHeight
    Accessible.role: Accessible.ToolBar
    Accessible.name: "Tools"

    Column {
        id: column
        x: Theme.palette_side_margin
        y: Theme.palette_top_margin
        spacing: Theme.palette_spacing

        ToolButton {
            id: pan_button
            objectName: "tool_pan"
            text: "Pan"
            enabled: palette.view_tools_enabled
            checked: palette.tool === Codes.Tool.Pan
            icon_svg: "<path d=\"M18 11V6a2 2 0 0 0-2-2a2 2 0 0 0-2 2\"/><path d=\"M14 10V4a2 2 0 0 0-2-2a2 2 0 0 0-2 2v2\"/>"
                      + "<path d=\"M10 10.5V6a2 2 0 0 0-2-2a2 2 0 0 0-2 2v8\"/>"
                      + "<path d=\"M18 8a2 2 0 1 1 4 0v6a8 8 0 0 1-8 8h-2c-2.8 0-4.5-.86-5.99-2.34l-3.6-3.6a2 2 0 0 1 2.83-2.82L7 15\"/>"
            onClicked: palette.choose(Codes.Tool.Pan, pan_button)
        }
        ToolButton {
            id: select_button
            objectName: "tool_select"
            text: "Select"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Select
            icon_svg: "<path d=\"M5 3a2 2 0 0 0-2 2\"/><path d=\"M19 3a2 2 0 0 1 2 2\"/><path d=\"M21 19a2 2 0 0 1-2 2\"/>"
                      + "<path d=\"M5 21a2 2 0 0 1-2-2\"/><path d=\"M9 3h1M9 21h1M14 3h1M14 21h1M3 9v1M21 9v1M3 14v1M21 14v1\"/>"
            onClicked: palette.choose(Codes.Tool.Select, select_button)
        }
        ToolButton {
            id: zoom_button
            objectName: "tool_zoom"
            text: "Zoom"
            enabled: palette.view_tools_enabled
            checked: palette.tool === Codes.Tool.Zoom
            icon_svg: "<circle cx=\"11\" cy=\"11\" r=\"8\"/><path d=\"M21 21l-4.35-4.35\"/><path d=\"M11 8v6M8 11h6\"/>"
            onClicked: palette.choose(Codes.Tool.Zoom, zoom_button)
        }
        ToolButton {
            id: fit_button
            objectName: "tool_fit_image"
            text: "Fit image"
            enabled: palette.view_tools_enabled
            icon_svg: "<path d=\"M8 3H5a2 2 0 0 0-2 2v3\"/><path d=\"M21 8V5a2 2 0 0 0-2-2h-3\"/>"
                      + "<path d=\"M3 16v3a2 2 0 0 0 2 2h3\"/><path d=\"M16 21h3a2 2 0 0 0 2-2v-3\"/>"
            onClicked: {
                palette.app.fit_image_to_view()
                if (!fit_button.keyboard_focus) palette.app.focus_key_handler()
            }
        }
        ToolButton {
            id: oval_button
            objectName: "tool_oval"
            text: "Oval"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Oval
            icon_svg: "<ellipse cx=\"12\" cy=\"12\" rx=\"10\" ry=\"7\" stroke-dasharray=\"3 3\"/>"
            onClicked: palette.choose(Codes.Tool.Oval, oval_button)
        }
        ToolButton {
            id: polygon_button
            objectName: "tool_polygon"
            text: "Polygon"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Polygon
            icon_svg: "<path d=\"M12 3L21 9.5L17.5 20L6.5 20L3 9.5Z\"/>"
            onClicked: palette.choose(Codes.Tool.Polygon, polygon_button)
        }
        ToolButton {
            id: freehand_button
            objectName: "tool_freehand"
            text: "Freehand"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Freehand
            icon_svg: "<path d=\"M4.4 14.6A10 8 0 1 1 7.6 17.4\"/><circle cx=\"5\" cy=\"16\" r=\"2\"/>"
                      + "<path d=\"M5 18c0 1.6 .6 3 2 4\"/>"
            onClicked: palette.choose(Codes.Tool.Freehand, freehand_button)
        }
        ToolButton {
            id: wand_button
            objectName: "tool_wand"
            text: "Wand"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Wand
            icon_svg: "<path d=\"M3 21L16 8L19 11L6 24\"/><path d=\"M13 11L16 14\"/>"
                      + "<path d=\"M5 3v4M3 5h4M18 1v4M16 3h4M21 16v4M19 18h4\"/>"
            onClicked: {
                palette.choose(Codes.Tool.Wand, wand_button)
                // Choosing the wand opens the inspector on its Tool tab.
                palette.app.inspector.inspector_visible = true
                palette.app.inspector.inspector_tab = 0
            }
        }
        ToolButton {
            id: line_button
            objectName: "tool_line"
            text: "Line"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Line
            icon_svg: "<path d=\"M22 2L2 22\"/>"
            onClicked: palette.choose(Codes.Tool.Line, line_button)
        }
        ToolButton {
            id: point_button
            objectName: "tool_point"
            text: "Point"
            enabled: palette.selection_tools_enabled
            checked: palette.tool === Codes.Tool.Point
            icon_svg: "<circle cx=\"12\" cy=\"12\" r=\"3\"/><path d=\"M12 2v5M12 17v5M2 12h5M17 12h5\"/>"
            onClicked: palette.choose(Codes.Tool.Point, point_button)
        }
        ToolButton {
            objectName: "tool_show_info"
            text: "Show Info (Ctrl/⌘ I)"
            enabled: palette.has_image
            icon_svg: "<circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 11v6\"/>"
                      + "<path d=\"M12 7h.01\"/>"
            icon_round_joins: false
            onClicked: palette.app.commands.show_image_info()
        }
    }

    Rectangle {
        anchors.right: parent.right
        width: Theme.line_width
        height: parent.height
        color: Theme.divider
    }
}
