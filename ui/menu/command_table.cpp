/*
 * Describes the window's menus and the viewport's context menu as one constant table and answers
 * lookups on it. A row joins an id, its parent's id, a kind and a title with plain functions that
 * take the window: one tells whether the command is available, one whether it is checked, and one
 * runs it. Templates turn window methods and fixed codes into such functions. The predicates read
 * window properties, which are listed beside them for whoever has to evaluate them again. Callers
 * get views of static data that does not change at run time.
 */
#include "ui/menu/command_table.hpp"

#include <QKeySequence>
#include <array>
#include <cmath>
#include <type_traits>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/window_groups.hpp"
#include "ui/window_layout.hpp"

namespace ui {
namespace {

using W = AppWindow;
using enum CommandKind;

// ---- Conditions, over the window's properties --------------------------------------------------------
bool image_open(const W& w) { return w.inspector_available(); }
// The three orthogonal plane views are not shown; XY, a single XZ or YZ plane and the 3-D view count.
bool not_orthogonal(const W& w) { return !w.plane_viewer_active(); }
// Condition of the XZ, YZ, MIP, Surface and Orthogonal rows, which look across the planes and so
// need more than one.
bool multiple_planes(const W& w) { return w.has_multiple_planes(); }
// Side by side and Tiles need two images. The count is that of the tabs, so with one tab both rows
// are unavailable, while Single image asks only for an open image.
bool two_images(const W& w) { return w.tab_titles().size() >= 2; }
// Actual Pixels changes the window's one canvas zoom and pan, hence the refusal while several
// images are laid out; an open image is needed because the calculation reads its size.
bool single_layout_and_image(const W& w) { return !w.multi_image_active() && w.inspector_available(); }

// ---- Check states --------------------------------------------------------------------------------------
bool xy_shown(const W& w) {
  // XY has no property of its own: it is what remains when the orthogonal viewer, the resliced
  // view and the volume view are all off. A further view with its own flag has to be added here,
  // or XY would stay checked beside it.
  return !w.plane_viewer_active() && !w.resliced_view_active() && !w.volume_view_shown();
}
// The axis is a separate property and counts only while the resliced view is active. Axis 1 checks
// XZ and axis 2 checks YZ, so the two rows are never checked together.
bool xz_shown(const W& w) { return w.resliced_view_active() && (w.resliced_axis() == 1); }
bool yz_shown(const W& w) { return w.resliced_view_active() && (w.resliced_axis() == 2); }
// The volume view serves both MIP and Surface and tells them apart by its mode, a ViewMode value
// kept as an int, so at most one of the two rows is checked.
bool mip_shown(const W& w) { return w.volume_view_shown() && (w.volume_view_mode() == int(ViewMode::Mip)); }
bool surface_shown(const W& w) {
  return w.volume_view_shown() && (w.volume_view_mode() == int(ViewMode::Surface));
}
// The plane viewer can also be active with an axis; this row is then unchecked, although
// not_orthogonal still gives false.
bool orthogonal_shown(const W& w) { return w.plane_viewer_active() && !w.plane_view_has_axis(); }
bool single_image_shown(const W& w) { return !w.multi_image_active(); }
// The layout is compared only while several images are shown. This and tiles_shown need
// multi_image_active and single_image_shown needs its opposite, so at most one of the three layout
// rows is checked, even if the layout property still says Tiles with a single image on show.
bool side_by_side_shown(const W& w) {
  return w.multi_image_active() && (w.workspace_layout() == int(WorkspaceLayout::SideBySide));
}
bool tiles_shown(const W& w) {
  return w.multi_image_active() && (w.workspace_layout() == int(WorkspaceLayout::Tiles));
}
// A row's check function receives nothing but the window, so the appearance to compare with is a
// template argument. Each appearance thus gets a plain function of its own, whose address fits in
// the constant table.
template <Appearance A>
bool appearance_is(const W& w) {
  return w.appearance() == quint8(A);
}

// The 3-D view's timed animation can start unless it runs or the movie export is shown.
bool can_play(const W& w) { return !w.volume_flag_b() && !w.export_movie_visible(); }
// Not the exact opposite of can_play: while the animation is stopped and the movie export is
// shown, both are false and neither Play nor Stop is available.
bool playing(const W& w) { return w.volume_flag_b(); }

// What the predicates above read; one that reads a property missing here would go stale.
const StateInput command_inputs[] = {
    QV_STATE_INPUT(inspector_available), QV_STATE_INPUT(plane_viewer_active),
    QV_STATE_INPUT(has_multiple_planes), QV_STATE_INPUT(tab_titles),
    QV_STATE_INPUT(multi_image_active),  QV_STATE_INPUT(resliced_view_active),
    QV_STATE_INPUT(resliced_axis),       QV_STATE_INPUT(volume_view_shown),
    QV_STATE_INPUT(volume_view_mode),    QV_STATE_INPUT(plane_view_has_axis),
    QV_STATE_INPUT(workspace_layout),    QV_STATE_INPUT(appearance),
    QV_STATE_INPUT(volume_flag_b),       QV_STATE_INPUT(export_movie_visible),
    QV_STATE_INPUT(modal_open),
};

// ---- Actions -------------------------------------------------------------------------------------------
// A code travels as its byte; a layout as a plain int.
template <class E>
  requires std::is_enum_v<E>
constexpr quint8 argument(E code) {
  // The constraint admits enumerators only. The cast keeps the low 8 bits, so codes passed this
  // way must lie in 0 to 255.
  return quint8(code);
}
// Takes the layouts, which the table casts first, as in int(WorkspaceLayout::Tiles); an uncast
// enumerator would pick the template above and travel as a byte.
constexpr int argument(int value) { return value; }
// Without this overload, true and false would be promoted to int and arrive as 1 and 0. It serves
// the Play and Stop rows, which share one method.
constexpr bool argument(bool value) { return value; }

// Makes a plain function out of a window method without arguments. The method is a template
// argument, so each instance has its own address and the table can stay constant. A result of the
// method is dropped.
template <auto Callback>
void call(W& w) {
  (w.*Callback)();
}
// As call, for a method with one argument fixed at compile time. The value goes through argument()
// first, so the table can name an enumerator while the method receives its byte: set_view_mode
// with V::Xz runs w.set_view_mode(quint8(ViewMode::Xz)). One method can so serve many rows, as
// save_as does for the formats from PNG to NIfTI.
template <auto Callback, auto Code>
void call_with(W& w) {
  (w.*Callback)(argument(Code));
}
// The tab is asked for when the command runs, so Close acts on the tab that is active at that
// moment; a fixed template argument could not express that.
void close_active_tab(W& w) { w.close_tab(w.active_tab()); }
// A Process command asks for its value first when its row of the processing library's table says so.
constexpr bool process_asks_value(ProcessOperation code) {
// The included .def file is a list of QV_PROCESS_OPERATION rows, and these macros reduce a row to
// its fourth field. A row with QV_VALUE(…) there becomes true and a comma, one with QV_NO_VALUE
// becomes false and a comma; the other fields fall away. All three macros have to be defined
// before the include.
#define QV_VALUE(...) true
#define QV_NO_VALUE false
#define QV_PROCESS_OPERATION(name, number, label, argument, operation) argument,
  // The include expands inside the braces, so the array takes its length from the number of rows.
  // The macros are undefined right after it, which leaves their names free for another inclusion
  // of the list with other definitions.
  constexpr bool asks[] = {
#include "ij-ops/process_operations.def"
  };
#undef QV_PROCESS_OPERATION
#undef QV_NO_VALUE
#undef QV_VALUE
  // The enumerator's value is the row index, so ProcessOperation has to count from 0 in the order
  // of the .def rows: code 2 reads the third row. In a constant expression, as in process_command,
  // an index past the last row fails to compile instead of reading beyond the array.
  return asks[std::size_t(code)];
}
// Runs a Process command whose operation is fixed by its table row. Commands with a parameter
// dialog of their own, such as Unsharp Mask or Convolve, call open_parameter_dialog instead.
template <ProcessOperation Code>
void process_command(W& w) {
  // Decided at compile time, so an instance contains just one of the two calls. Whether a dialog
  // opens follows from the .def row, not from the title: the "…" in the table is written by hand
  // and has to be kept in step when a row changes between QV_VALUE and QV_NO_VALUE.
  if constexpr (process_asks_value(Code))
    w.open_process_dialog(argument(Code));
  else
    w.run_process_operation(argument(Code));
}
// Serves two rows, one under Edit and one under View. They differ in their condition: the Edit row
// is unavailable in the orthogonal view, while the View row states none. The new state is derived
// from the current one at each call.
void toggle_inspector(W& w) { w.set_inspector_visible(!w.inspector_visible()); }
// This and the next two functions only switch something on, so running the command again leaves it
// shown, unlike the inspector's toggle.
void show_subtract_background(W& w) { w.set_subtract_background_visible(true); }
void show_results(W& w) { w.set_results_visible(true); }
void show_roi_manager(W& w) { w.set_rois_visible(true); }
void fit_image(W& w) { w.fit_image(); }
// The handler may set a zoom of its own; the entry's promise is exactly one display pixel per image pixel.
// The image point at the viewport's centre stays there, as a zoom about the pointer keeps the point under
// the pointer.
void actual_pixels(W& w) {
  // All state is read before anything is changed: the centre has to be worked out from the old
  // zoom and pan, and the old zoom is gone once the new one is set.
  const double zoom = w.canvas_zoom(), scale = w.alternate_view_zoom();
  // Sizes at zoom 1. Only the height is scaled: 100 rows with a scale of 2.5 occupy 250 pixels.
  // Vertical positions below are therefore in scaled pixels, not image rows; the old and the new
  // pan share that unit, so no conversion is needed.
  const double width = w.image_width(), height = w.image_height() * scale;
  const double view_w = w.viewport_width(), view_h = w.viewport_height();
  // Without a positive finite zoom or with an empty image there is no centre point to keep. A NaN
  // zoom fails zoom > 0, and an infinite one is caught by isfinite.
  const bool keeps_centre = zoom > 0 && width > 0 && height > 0 && std::isfinite(zoom);
  // A point p of the image lies at offset + pan + p × zoom, and this solves for the p in the
  // middle of the view. With a view of 800, zoom 2, pan -600 and the offset taken as 0, it gives
  // (400 + 600) / 2 = 500. A zoom of 0 yields an infinity or NaN here, which the early return
  // below keeps from being used.
  const double centre_x = (view_w / 2 - ui::centred_offset(view_w, width * zoom) - w.pan_x()) / zoom;
  const double centre_y = (view_h / 2 - ui::centred_offset(view_h, height * zoom) - w.pan_y()) / zoom;
  // Fit mode is left before the zoom is set, so that 1.0 is the last zoom written, whatever
  // leaving the mode does to it.
  w.leave_fit_mode();
  w.set_canvas_zoom(1.0f);
  // The zoom is already 1 at this point; only the pan is not written.
  if (!keeps_centre) return;
  // The same equation solved for the pan at zoom 1, with the offset for the new size. In the
  // example above, again with offset 0, it gives 400 - 500 = -100, and point 500 then lies at 500
  // - 100 = 400, the middle.
  w.set_pan_x(float(view_w / 2 - ui::centred_offset(view_w, width) - centre_x));
  w.set_pan_y(float(view_h / 2 - ui::centred_offset(view_h, height) - centre_y));
}

// These names are both the titles of the Lookup Tables rows and the values passed to set_lut, so
// changing one changes what the window is asked for as well as what the menu shows. Rows refer to
// them by position, from 0 for Grays to 11 for Yellow, so their order matters too.
constexpr std::array<std::string_view, 12> lut_names = {"Grays",    "Inverted", "Fire",    "Ice",
                                                        "Spectrum", "HiLo",     "Red",     "Green",
                                                        "Blue",     "Cyan",     "Magenta", "Yellow"};
// Makes the action of one Lookup Tables row. The index must equal the one used for the title in
// the same row: Fire has lut_names[2] as its title and index 2 here. A mismatch would compile but
// ask for another table than the title says. The index has to be below 12.
template <std::size_t I>
void set_lut_row(W& w) {
  w.set_lut(row_text(lut_names[I]));
}

using P = ParamDialogKind;
using S = SaveFormat;
using X = ExportFormat;
using PO = ProcessOperation;
using BO = BinaryOperation;
using V = ViewMode;
using Z = ZProjectMethod;
using SO = StackOperation;

// Fields by position: id, parent id, kind, title, shortcut, condition, check state, checkable,
// action, and keys shown in the title. Fields left off at the end keep CommandRow's defaults. A
// row with a check function also has true after it. Under a menu such as Process the condition
// stands on the menu row alone, so a child row does not reveal it. A child's id extends its
// parent's by a dot and a name, and parents stand before their children. Ids must be unique,
// because the lookup stops at the first match.
constexpr CommandRow command_table_rows[] = {
    // File
    {"file", "", Menu, "File"},
    {"file.export_movie", "file", Entry, "Export Movie…", "", image_open, nullptr, false,
     call<&W::show_export_movie>},
    {"file.open", "file", Entry, "Open…", "Ctrl+O", nullptr, nullptr, false, call<&W::open_file>},
    {"file.new", "file", Menu, "New"},
    {"file.new.image", "file.new", Entry, "Image…", "Ctrl+N", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::NewImage>},
    {"file.open_folder", "file", Entry, "Open Folder…", "", nullptr, nullptr, false, call<&W::open_folder>},
    {"file.open_recent", "file", RecentFiles, "Open Recent"},
    {"file.save_as", "file", Menu, "Save As"},
    {"file.save_as.tiff", "file.save_as", Entry, "TIFF — whole dataset…", "Ctrl+S", nullptr, nullptr, false,
     call<&W::save_as_tiff>},
    {"file.save_as.png", "file.save_as", Entry, "PNG — current plane…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::Png>},
    {"file.save_as.jpeg", "file.save_as", Entry, "JPEG — current plane, lossy…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::Jpeg>},
    {"file.save_as.jpeg_ls", "file.save_as", Entry, "JPEG-LS — current plane…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::JpegLs>},
    {"file.save_as.jpeg2000", "file.save_as", Entry, "JPEG2000 — current plane, lossless…", "", nullptr,
     nullptr, false, call_with<&W::save_as, S::Jpeg2000>},
    {"file.save_as.zarr", "file.save_as", Entry, "Zarr — whole dataset…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::Zarr>},
    {"file.save_as.ome_zarr", "file.save_as", Entry, "OME-Zarr — whole dataset…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::OmeZarr>},
    {"file.save_as.dicom", "file.save_as", Entry, "DICOM — whole dataset…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::Dicom>},
    {"file.save_as.mha", "file.save_as", Entry, "MHA — whole dataset…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::Mha>},
    {"file.save_as.mhd_raw", "file.save_as", Entry, "MHD + RAW — whole dataset…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::MhdRaw>},
    {"file.save_as.nifti", "file.save_as", Entry, "NIfTI — whole dataset…", "", nullptr, nullptr, false,
     call_with<&W::save_as, S::Nifti>},
    {"file.export", "file", Menu, "Export (as displayed)", "", not_orthogonal},
    {"file.export.png", "file.export", Entry, "PNG…", "", nullptr, nullptr, false,
     call_with<&W::export_displayed_view, X::Png>},
    {"file.export.jpeg", "file.export", Entry, "JPEG…", "", nullptr, nullptr, false,
     call_with<&W::export_displayed_view, X::Jpeg>},
    {"file.close", "file", Entry, "Close", "Ctrl+W", nullptr, nullptr, false, close_active_tab},
    {"file.quit", "file", Entry, "Quit", "Ctrl+Q", nullptr, nullptr, false, call<&W::quit_app>},

    // Edit
    {"edit", "", Menu, "Edit"},
    {"edit.preferences", "edit", Entry, "Preferences…", "Ctrl+,", nullptr, nullptr, false,
     call<&W::show_preferences>},
    {"edit.find_command", "edit", Entry, "Find Command…", "Ctrl+Shift+P", not_orthogonal, nullptr, false,
     call<&W::show_command_palette>},
    {"edit.inspector", "edit", Entry, "Show/Hide Inspector", "", not_orthogonal, nullptr, false,
     toggle_inspector},
    {"edit.undo", "edit", Entry, "Undo", "Ctrl+Z", not_orthogonal, nullptr, false, call<&W::undo>},
    {"edit.redo", "edit", Entry, "Redo", "Ctrl+Shift+Z", not_orthogonal, nullptr, false, call<&W::redo>},
    {"edit.separator_1", "edit", Separator},
    // The clipboard keys belong to the window's key handler; the titles only show them, as the platform
    // writes them (the handler reads Control, which is the command key on macOS).
    {"edit.cut", "edit", Entry, "Cut", "", not_orthogonal, nullptr, false,
     call_with<&W::run_clipboard_command, ClipboardOperation::Cut>, "Ctrl+X"},
    {"edit.copy", "edit", Entry, "Copy", "", not_orthogonal, nullptr, false,
     call_with<&W::run_clipboard_command, ClipboardOperation::Copy>, "Ctrl+C"},
    {"edit.paste", "edit", Entry, "Paste", "", not_orthogonal, nullptr, false,
     call_with<&W::run_clipboard_command, ClipboardOperation::Paste>, "Ctrl+V"},
    {"edit.paste_new", "edit", Entry, "Paste as New Image", "", not_orthogonal, nullptr, false,
     call_with<&W::run_clipboard_command, ClipboardOperation::PasteAsNewImage>, "Ctrl+Shift+V"},
    {"edit.separator_2", "edit", Separator},
    {"edit.clear", "edit", Entry, "Clear", "", not_orthogonal, nullptr, false,
     call_with<&W::run_fill_command, FillOperation::Clear>},
    {"edit.clear_outside", "edit", Entry, "Clear Outside", "", not_orthogonal, nullptr, false,
     call_with<&W::run_fill_command, FillOperation::ClearOutside>},
    {"edit.fill", "edit", Entry, "Fill", "Ctrl+F", not_orthogonal, nullptr, false,
     call_with<&W::run_fill_command, FillOperation::Fill>},
    {"edit.draw", "edit", Entry, "Draw", "Ctrl+D", not_orthogonal, nullptr, false,
     call_with<&W::run_fill_command, FillOperation::Draw>},
    {"edit.selection", "edit", Menu, "Selection", "", not_orthogonal},
    {"edit.selection.all", "edit.selection", Entry, "Select All", "Ctrl+A", nullptr, nullptr, false,
     call<&W::select_all>},
    {"edit.selection.none", "edit.selection", Entry, "Select None", "Ctrl+Shift+A", nullptr, nullptr, false,
     call<&W::select_none>},
    {"edit.selection.restore", "edit.selection", Entry, "Restore Selection", "Ctrl+Shift+E", nullptr, nullptr,
     false, call_with<&W::run_selection_command, SelectionOperation::RestoreSelection>},
    {"edit.selection.inverse", "edit.selection", Entry, "Make Inverse", "", nullptr, nullptr, false,
     call_with<&W::run_selection_command, SelectionOperation::MakeInverse>},
    {"edit.selection.enlarge", "edit.selection", Entry, "Enlarge / Shrink…", "", nullptr, nullptr, false,
     call_with<&W::run_selection_command, SelectionOperation::EnlargeShrink>},
    {"edit.selection.band", "edit.selection", Entry, "Make Band…", "", nullptr, nullptr, false,
     call_with<&W::run_selection_command, SelectionOperation::MakeBand>},
    {"edit.selection.transform", "edit.selection", Entry, "Transform Selection…", "", nullptr, nullptr, false,
     call_with<&W::run_selection_command, SelectionOperation::TransformSelection>},
    {"edit.selection.mask", "edit.selection", Entry, "Create Mask", "", nullptr, nullptr, false,
     call<&W::create_mask>},
    {"edit.options", "edit", Menu, "Options", "", not_orthogonal},
    {"edit.options.line_width", "edit.options", Entry, "Line Width…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::LineWidth>},
    {"edit.options.colors", "edit.options", Entry, "Colors…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Colors>},

    // Image
    {"image", "", Menu, "Image"},
    {"image.view", "image", Menu, "View"},
    {"image.view.xy", "image.view", Entry, "XY", "", image_open, xy_shown, true,
     call_with<&W::set_view_mode, V::Xy>},
    {"image.view.xz", "image.view", Entry, "XZ", "", multiple_planes, xz_shown, true,
     call_with<&W::set_view_mode, V::Xz>},
    {"image.view.yz", "image.view", Entry, "YZ", "", multiple_planes, yz_shown, true,
     call_with<&W::set_view_mode, V::Yz>},
    {"image.view.mip", "image.view", Entry, "MIP", "", multiple_planes, mip_shown, true,
     call_with<&W::set_view_mode, V::Mip>},
    {"image.view.surface", "image.view", Entry, "Surface", "", multiple_planes, surface_shown, true,
     call_with<&W::set_view_mode, V::Surface>},
    {"image.view.separator", "image.view", Separator},
    {"image.view.orthogonal", "image.view", Entry, "Orthogonal", "", multiple_planes, orthogonal_shown, true,
     call_with<&W::set_view_mode, V::Orthogonal>},
    {"image.type", "image", Menu, "Type", "", not_orthogonal},
    {"image.type.8bit", "image.type", Entry, "8-bit", "", nullptr, nullptr, false,
     call_with<&W::convert_image_type, TargetType::Bits8>},
    {"image.type.16bit", "image.type", Entry, "16-bit", "", nullptr, nullptr, false,
     call_with<&W::convert_image_type, TargetType::Bits16>},
    {"image.type.32bit", "image.type", Entry, "32-bit", "", nullptr, nullptr, false,
     call_with<&W::convert_image_type, TargetType::Bits32>},
    {"image.adjust", "image", Menu, "Adjust"},
    {"image.adjust.brightness", "image.adjust", Entry, "Brightness/Contrast…", "Ctrl+Shift+C", nullptr,
     nullptr, false, call<&W::toggle_brightness_contrast>},
    {"image.adjust.threshold", "image.adjust", Entry, "Threshold…", "Ctrl+Shift+T", not_orthogonal, nullptr,
     false, call<&W::toggle_threshold>},
    {"image.adjust.canvas", "image.adjust", Entry, "Canvas Size…", "", not_orthogonal, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Canvas>},
    {"image.properties", "image", Entry, "Properties…", "", nullptr, nullptr, false,
     call<&W::show_image_properties>},
    {"image.info", "image", Entry, "Show Info…", "Ctrl+I", nullptr, nullptr, false,
     call<&W::show_image_info>},
    {"image.rename", "image", Entry, "Rename…", "", nullptr, nullptr, false, call<&W::rename_image>},
    {"image.scale", "image", Entry, "Scale…", "", not_orthogonal, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Scale>},
    {"image.duplicate", "image", Entry, "Duplicate", "Ctrl+Shift+D", not_orthogonal, nullptr, false,
     call<&W::duplicate_image>},
    {"image.crop", "image", Entry, "Crop", "Ctrl+Shift+X", not_orthogonal, nullptr, false,
     call<&W::crop_image>},
    {"image.color", "image", Menu, "Color", "", not_orthogonal},
    {"image.color.merge", "image.color", Entry, "Merge Channels (All Open Images)", "", nullptr, nullptr,
     false, call<&W::merge_channels>},
    {"image.color.split", "image.color", Entry, "Split Channels", "", nullptr, nullptr, false,
     call<&W::split_channels>},
    {"image.color.rgb_color", "image.color", Entry, "RGB Color (flatten view)", "", nullptr, nullptr, false,
     call_with<&W::run_stack_command, SO::RgbColor>},
    {"image.color.rgb_stack", "image.color", Entry, "RGB Stack (split RGB)", "", nullptr, nullptr, false,
     call_with<&W::run_stack_command, SO::RgbStack>},
    {"image.mip", "image", Entry, "Generate MIP…", "", image_open, nullptr, false, call<&W::generate_mip>},
    {"image.stacks", "image", Menu, "Stacks", "", not_orthogonal},
    {"image.stacks.z_max", "image.stacks", Entry, "Z Project (Max)", "", nullptr, nullptr, false,
     call_with<&W::run_z_project, Z::Max>},
    {"image.stacks.z_min", "image.stacks", Entry, "Z Project (Min)", "", nullptr, nullptr, false,
     call_with<&W::run_z_project, Z::Min>},
    {"image.stacks.z_mean", "image.stacks", Entry, "Z Project (Mean)", "", nullptr, nullptr, false,
     call_with<&W::run_z_project, Z::Mean>},
    {"image.stacks.z_sum", "image.stacks", Entry, "Z Project (Sum)", "", nullptr, nullptr, false,
     call_with<&W::run_z_project, Z::Sum>},
    {"image.stacks.z_std_dev", "image.stacks", Entry, "Z Project (Std Dev)", "", nullptr, nullptr, false,
     call_with<&W::run_z_project, Z::StdDev>},
    {"image.stacks.z_median", "image.stacks", Entry, "Z Project (Median)", "", nullptr, nullptr, false,
     call_with<&W::run_z_project, Z::Median>},
    {"image.stacks.substack", "image.stacks", Entry, "Make Substack…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Substack>},
    {"image.stacks.reverse", "image.stacks", Entry, "Reverse", "", nullptr, nullptr, false,
     call_with<&W::run_stack_command, SO::Reverse>},
    {"image.stacks.concatenate", "image.stacks", Entry, "Concatenate (All Open Stacks)", "", nullptr, nullptr,
     false, call_with<&W::run_stack_command, SO::Concatenate>},
    {"image.stacks.montage", "image.stacks", Entry, "Make Montage…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Montage>},
    {"image.stacks.reslice_xz", "image.stacks", Entry, "Reslice XZ (entire stack)", "", nullptr, nullptr,
     false, call_with<&W::run_stack_command, SO::ResliceXz>},
    {"image.stacks.reslice_yz", "image.stacks", Entry, "Reslice YZ (entire stack)", "", nullptr, nullptr,
     false, call_with<&W::run_stack_command, SO::ResliceYz>},
    {"image.stacks.to_images", "image.stacks", Entry, "Stack to Images", "", nullptr, nullptr, false,
     call_with<&W::run_stack_command, SO::StackToImages>},
    {"image.stacks.to_stack", "image.stacks", Entry, "Images to Stack", "", nullptr, nullptr, false,
     call_with<&W::run_stack_command, SO::ImagesToStack>},
    {"image.stacks.animation", "image.stacks", Entry, "Animation Start/Stop", "", nullptr, nullptr, false,
     call<&W::toggle_animation>},
    {"image.stacks.load", "image.stacks", Entry, "Load into Memory", "", nullptr, nullptr, false,
     call<&W::load_into_memory>},
    {"image.hyperstacks", "image", Menu, "Hyperstacks", "", not_orthogonal},
    {"image.hyperstacks.to_hyperstack", "image.hyperstacks", Entry, "Stack to Hyperstack…", "", nullptr,
     nullptr, false, call_with<&W::convert_hyperstack, HyperstackOperation::StackToHyperstack>},
    {"image.hyperstacks.to_stack", "image.hyperstacks", Entry, "Hyperstack to Stack", "", nullptr, nullptr,
     false, call_with<&W::convert_hyperstack, HyperstackOperation::HyperstackToStack>},
    {"image.transform", "image", Menu, "Transform", "", not_orthogonal},
    {"image.transform.flip_h", "image.transform", Entry, "Flip Horizontally", "", nullptr, nullptr, false,
     call_with<&W::transform_image, TransformOperation::FlipHorizontally>},
    {"image.transform.flip_v", "image.transform", Entry, "Flip Vertically", "", nullptr, nullptr, false,
     call_with<&W::transform_image, TransformOperation::FlipVertically>},
    {"image.transform.rotate_right", "image.transform", Entry, "Rotate 90° Right", "", nullptr, nullptr,
     false, call_with<&W::transform_image, TransformOperation::Rotate90Right>},
    {"image.transform.rotate_left", "image.transform", Entry, "Rotate 90° Left", "", nullptr, nullptr, false,
     call_with<&W::transform_image, TransformOperation::Rotate90Left>},
    {"image.transform.rotate", "image.transform", Entry, "Rotate…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Rotate>},
    {"image.transform.translate", "image.transform", Entry, "Translate…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Translate>},
    {"image.luts", "image", Menu, "Lookup Tables"},
    {"image.luts.grays", "image.luts", Entry, lut_names[0], "", nullptr, nullptr, false, set_lut_row<0>},
    {"image.luts.inverted", "image.luts", Entry, lut_names[1], "", nullptr, nullptr, false, set_lut_row<1>},
    {"image.luts.fire", "image.luts", Entry, lut_names[2], "", nullptr, nullptr, false, set_lut_row<2>},
    {"image.luts.ice", "image.luts", Entry, lut_names[3], "", nullptr, nullptr, false, set_lut_row<3>},
    {"image.luts.spectrum", "image.luts", Entry, lut_names[4], "", nullptr, nullptr, false, set_lut_row<4>},
    {"image.luts.hilo", "image.luts", Entry, lut_names[5], "", nullptr, nullptr, false, set_lut_row<5>},
    {"image.luts.red", "image.luts", Entry, lut_names[6], "", nullptr, nullptr, false, set_lut_row<6>},
    {"image.luts.green", "image.luts", Entry, lut_names[7], "", nullptr, nullptr, false, set_lut_row<7>},
    {"image.luts.blue", "image.luts", Entry, lut_names[8], "", nullptr, nullptr, false, set_lut_row<8>},
    {"image.luts.cyan", "image.luts", Entry, lut_names[9], "", nullptr, nullptr, false, set_lut_row<9>},
    {"image.luts.magenta", "image.luts", Entry, lut_names[10], "", nullptr, nullptr, false, set_lut_row<10>},
    {"image.luts.yellow", "image.luts", Entry, lut_names[11], "", nullptr, nullptr, false, set_lut_row<11>},

    // Process: a title ending in "…" asks for its value or parameters first.
    {"process", "", Menu, "Process", "", not_orthogonal},
    {"process.smooth", "process", Entry, "Smooth", "", nullptr, nullptr, false, process_command<PO::Smooth>},
    {"process.sharpen", "process", Entry, "Sharpen", "", nullptr, nullptr, false,
     process_command<PO::Sharpen>},
    {"process.find_edges", "process", Entry, "Find Edges", "", nullptr, nullptr, false,
     process_command<PO::FindEdges>},
    {"process.filters", "process", Menu, "Filters"},
    {"process.filters.gaussian", "process.filters", Entry, "Gaussian Blur…", "", nullptr, nullptr, false,
     process_command<PO::GaussianBlur>},
    {"process.filters.median", "process.filters", Entry, "Median…", "", nullptr, nullptr, false,
     process_command<PO::Median>},
    {"process.filters.mean", "process.filters", Entry, "Mean…", "", nullptr, nullptr, false,
     process_command<PO::Mean>},
    {"process.filters.minimum", "process.filters", Entry, "Minimum…", "", nullptr, nullptr, false,
     process_command<PO::Minimum>},
    {"process.filters.maximum", "process.filters", Entry, "Maximum…", "", nullptr, nullptr, false,
     process_command<PO::Maximum>},
    {"process.filters.variance", "process.filters", Entry, "Variance…", "", nullptr, nullptr, false,
     process_command<PO::Variance>},
    {"process.filters.unsharp", "process.filters", Entry, "Unsharp Mask…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Unsharp>},
    {"process.filters.convolve", "process.filters", Entry, "Convolve…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Convolve>},
    {"process.math", "process", Menu, "Math"},
    {"process.math.add", "process.math", Entry, "Add…", "", nullptr, nullptr, false,
     process_command<PO::Add>},
    {"process.math.subtract", "process.math", Entry, "Subtract…", "", nullptr, nullptr, false,
     process_command<PO::Subtract>},
    {"process.math.multiply", "process.math", Entry, "Multiply…", "", nullptr, nullptr, false,
     process_command<PO::Multiply>},
    {"process.math.divide", "process.math", Entry, "Divide…", "", nullptr, nullptr, false,
     process_command<PO::Divide>},
    {"process.math.gamma", "process.math", Entry, "Gamma…", "", nullptr, nullptr, false,
     process_command<PO::Gamma>},
    {"process.math.log", "process.math", Entry, "Log", "", nullptr, nullptr, false, process_command<PO::Log>},
    {"process.math.exp", "process.math", Entry, "Exp", "", nullptr, nullptr, false, process_command<PO::Exp>},
    {"process.math.square", "process.math", Entry, "Square", "", nullptr, nullptr, false,
     process_command<PO::Square>},
    {"process.math.square_root", "process.math", Entry, "Square Root", "", nullptr, nullptr, false,
     process_command<PO::SquareRoot>},
    {"process.math.abs", "process.math", Entry, "Abs", "", nullptr, nullptr, false, process_command<PO::Abs>},
    {"process.math.reciprocal", "process.math", Entry, "Reciprocal", "", nullptr, nullptr, false,
     process_command<PO::Reciprocal>},
    {"process.math.set", "process.math", Entry, "Set…", "", nullptr, nullptr, false,
     process_command<PO::Set>},
    {"process.math.min", "process.math", Entry, "Min…", "", nullptr, nullptr, false,
     process_command<PO::Min>},
    {"process.math.max", "process.math", Entry, "Max…", "", nullptr, nullptr, false,
     process_command<PO::Max>},
    {"process.math.and", "process.math", Entry, "AND…", "", nullptr, nullptr, false,
     process_command<PO::And>},
    {"process.math.or", "process.math", Entry, "OR…", "", nullptr, nullptr, false, process_command<PO::Or>},
    {"process.math.xor", "process.math", Entry, "XOR…", "", nullptr, nullptr, false,
     process_command<PO::Xor>},
    {"process.invert", "process", Entry, "Invert", "", nullptr, nullptr, false, process_command<PO::Invert>},
    {"process.subtract_background", "process", Entry, "Subtract Background…", "", nullptr, nullptr, false,
     show_subtract_background},
    {"process.enhance", "process", Entry, "Enhance Contrast…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Enhance>},
    {"process.noise", "process", Menu, "Noise"},
    {"process.noise.add", "process.noise", Entry, "Add Noise", "", nullptr, nullptr, false,
     process_command<PO::AddNoise>},
    {"process.noise.specified", "process.noise", Entry, "Add Specified Noise…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Noise>},
    {"process.noise.salt_pepper", "process.noise", Entry, "Salt and Pepper", "", nullptr, nullptr, false,
     process_command<PO::SaltAndPepper>},
    {"process.noise.despeckle", "process.noise", Entry, "Despeckle", "", nullptr, nullptr, false,
     process_command<PO::Despeckle>},
    {"process.noise.outliers", "process.noise", Entry, "Remove Outliers…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Outliers>},
    {"process.noise.nans", "process.noise", Entry, "Remove NaNs…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::Nans>},
    {"process.calculator", "process", Entry, "Image Calculator…", "", nullptr, nullptr, false,
     call<&W::show_image_calculator>},
    {"process.binary", "process", Menu, "Binary"},
    {"process.binary.mask", "process.binary", Entry, "Convert to Mask", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::ConvertToMask>},
    {"process.binary.erode", "process.binary", Entry, "Erode", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Erode>},
    {"process.binary.dilate", "process.binary", Entry, "Dilate", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Dilate>},
    {"process.binary.open", "process.binary", Entry, "Open", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Open>},
    {"process.binary.close", "process.binary", Entry, "Close-", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Close>},
    {"process.binary.outline", "process.binary", Entry, "Outline", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Outline>},
    {"process.binary.fill_holes", "process.binary", Entry, "Fill Holes", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::FillHoles>},
    {"process.binary.skeletonize", "process.binary", Entry, "Skeletonize", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Skeletonize>},
    {"process.binary.watershed", "process.binary", Entry, "Watershed", "", nullptr, nullptr, false,
     call_with<&W::run_binary_operation, BO::Watershed>},

    // View
    {"view", "", Menu, "View"},
    {"view.single", "view", Entry, "Single image", "", image_open, single_image_shown, true,
     call_with<&W::set_workspace_layout, int(WorkspaceLayout::SingleImage)>},
    {"view.side_by_side", "view", Entry, "Side by side", "", two_images, side_by_side_shown, true,
     call_with<&W::set_workspace_layout, int(WorkspaceLayout::SideBySide)>},
    {"view.tiles", "view", Entry, "Tiles", "", two_images, tiles_shown, true,
     call_with<&W::set_workspace_layout, int(WorkspaceLayout::Tiles)>},
    {"view.separator", "view", Separator},
    {"view.inspector", "view", Entry, "Show/Hide Inspector", "", nullptr, nullptr, false, toggle_inspector},
    {"view.fit", "view", Entry, "Fit Image", "", nullptr, nullptr, false, fit_image},
    {"view.actual_pixels", "view", Entry, "Actual Pixels", "", single_layout_and_image, nullptr, false,
     actual_pixels},
    {"view.appearance", "view", Menu, "Appearance"},
    {"view.appearance.system", "view.appearance", Entry, "System", "", nullptr,
     appearance_is<Appearance::System>, true, call_with<&W::set_appearance, Appearance::System>},
    {"view.appearance.light", "view.appearance", Entry, "Light", "", nullptr,
     appearance_is<Appearance::Light>, true, call_with<&W::set_appearance, Appearance::Light>},
    {"view.appearance.dark", "view.appearance", Entry, "Dark", "", nullptr, appearance_is<Appearance::Dark>,
     true, call_with<&W::set_appearance, Appearance::Dark>},

    // Analyze
    {"analyze", "", Menu, "Analyze", "", not_orthogonal},
    {"analyze.measure", "analyze", Entry, "Measure", "Ctrl+M", nullptr, nullptr, false, call<&W::measure>},
    {"analyze.particles", "analyze", Entry, "Analyze Particles…", "", nullptr, nullptr, false,
     call<&W::show_analyze_particles>},
    {"analyze.set_measurements", "analyze", Entry, "Set Measurements…", "", nullptr, nullptr, false,
     call<&W::show_set_measurements>},
    {"analyze.set_scale", "analyze", Entry, "Set Scale…", "", nullptr, nullptr, false,
     call<&W::show_set_scale>},
    {"analyze.histogram", "analyze", Entry, "Histogram", "Ctrl+H", nullptr, nullptr, false,
     call<&W::show_histogram>},
    {"analyze.show_results", "analyze", Entry, "Show Results", "", nullptr, nullptr, false, show_results},
    {"analyze.clear_results", "analyze", Entry, "Clear Results", "", nullptr, nullptr, false,
     call<&W::clear_results>},
    {"analyze.plot_profile", "analyze", Entry, "Plot Profile (Line)", "Ctrl+K", nullptr, nullptr, false,
     call<&W::plot_profile>},
    {"analyze.tools", "analyze", Menu, "Tools"},
    {"analyze.tools.roi_manager", "analyze.tools", Entry, "ROI Manager…", "", nullptr, nullptr, false,
     show_roi_manager},
    {"analyze.tools.scale_bar", "analyze.tools", Entry, "Scale Bar…", "", nullptr, nullptr, false,
     call_with<&W::open_parameter_dialog, P::ScaleBar>},
    {"analyze.plot_z_profile", "analyze", Entry, "Plot Z-axis Profile", "", nullptr, nullptr, false,
     call<&W::plot_z_profile>},

    // Help
    {"help", "", Menu, "Help"},
    {"help.guide", "help", Entry, "Quellvistar Help", "F1", nullptr, nullptr, false,
     call_with<&W::open_help, HelpTopic::Guide>},
    {"help.support", "help", Entry, "Support Quellvistar", "", nullptr, nullptr, false,
     call_with<&W::open_help, HelpTopic::Support>},
    {"help.training", "help", Entry, "Training…", "", nullptr, nullptr, false,
     call_with<&W::open_help, HelpTopic::Training>},
    {"help.privacy", "help", Entry, "Privacy Policy", "", nullptr, nullptr, false,
     call_with<&W::open_help, HelpTopic::PrivacyPolicy>},
    {"help.about", "help", Entry, "About Quellvistar", "", nullptr, nullptr, false, call<&W::show_about>},

    // The image viewport's context menu.
    {"viewport", "", Popup, "Viewport"},
    {"viewport.play", "viewport", Entry, "Play", "", can_play, nullptr, false,
     call_with<&W::set_turntable_playing, true>},
    {"viewport.stop", "viewport", Entry, "Stop", "", playing, nullptr, false,
     call_with<&W::set_turntable_playing, false>},
};

}  // namespace

// The span refers to the static table itself, so pointers to its rows stay valid for the whole
// run, and a pointer from find_command_row leads into this same array.
std::span<const CommandRow> command_rows() noexcept { return command_table_rows; }

// Gives the text to show for a row. Cut with the title keys Ctrl+X becomes "Cut  (Ctrl+X)" on
// Windows and Linux, with two spaces, and shows the command key's symbol on macOS. The shortcut
// field is not looked at, so Undo stays "Undo".
QString row_title(const CommandRow& row) {
  if (row.title_keys.empty()) return row_text(row.title);
  // PortableText reads the fixed spelling used in the table whatever the platform or language;
  // NativeText below then writes the same keys in the platform's own way.
  const QKeySequence keys(row_text(row.title_keys), QKeySequence::PortableText);
  return row_text(row.title) + QStringLiteral("  (") + keys.toString(QKeySequence::NativeText) +
         QStringLiteral(")");
}

// Looks a row up by its whole id, case included: "file.open" does not find "file.open_folder". The
// result points into the static table and must not be freed.
const CommandRow* find_command_row(std::string_view id) noexcept {
  for (const CommandRow& row : command_table_rows)
    if (row.id == id) return &row;
  // An unknown id ends here, so callers have to test for null before they use the row.
  return nullptr;
}

// Whoever keeps the result of a condition or check function has to evaluate it again when one of
// these properties changes. The list covers the table as a whole and does not tell which row
// depends on which property.
std::span<const StateInput> command_state_inputs() noexcept { return command_inputs; }

// A view of the array that the table itself uses, so a list built from it agrees with the menu in
// spelling and order; an entry's position is also the index that set_lut_row takes.
std::span<const std::string_view> menu_lut_names() noexcept { return lut_names; }

}  // namespace ui
