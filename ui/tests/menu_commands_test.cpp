// The command table walked whole against the menus as the program lists them: every entry's place, title,
// key equivalent and the callback and code it raises, and the enabled and checked states over a table of
// window states; then the repeated Open Recent list and the entries that act on the window itself.
#include "ui/menu/menu_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QKeySequence>
#include <QStringList>
#include <map>
#include <set>
#include <string>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/window_fixture.hpp"

namespace ui {
namespace {

using testing::make_window;
using testing::Raised;

// Every entry in menu order: its path of titles, its keys, and what choosing it raises, or "=" and the
// window property it switches for the entries that write one instead. The clipboard titles show their
// keys as this platform writes them.
constexpr const char* expected_entries = R"(File ▸ Export Movie…||show_export_movie|
File ▸ Open…|Ctrl+O|open_file|
File ▸ New ▸ Image…|Ctrl+N|open_parameter_dialog|15
File ▸ Open Folder…||open_folder|
File ▸ Save As ▸ TIFF — whole dataset…|Ctrl+S|save_as_tiff|
File ▸ Save As ▸ PNG — current plane…||save_as|1
File ▸ Save As ▸ JPEG — current plane, lossy…||save_as|2
File ▸ Save As ▸ JPEG-LS — current plane…||save_as|3
File ▸ Save As ▸ JPEG2000 — current plane, lossless…||save_as|4
File ▸ Save As ▸ Zarr — whole dataset…||save_as|5
File ▸ Save As ▸ OME-Zarr — whole dataset…||save_as|6
File ▸ Save As ▸ DICOM — whole dataset…||save_as|7
File ▸ Save As ▸ MHA — whole dataset…||save_as|8
File ▸ Save As ▸ MHD + RAW — whole dataset…||save_as|9
File ▸ Save As ▸ NIfTI — whole dataset…||save_as|10
File ▸ Export (as displayed) ▸ PNG…||export_displayed_view|0
File ▸ Export (as displayed) ▸ JPEG…||export_displayed_view|1
File ▸ Close|Ctrl+W|close_tab|1
File ▸ Quit|Ctrl+Q|quit_app|
Edit ▸ Preferences…|Ctrl+,|show_preferences|
Edit ▸ Find Command…|Ctrl+Shift+P|show_command_palette|
Edit ▸ Show/Hide Inspector||=|inspector_visible
Edit ▸ Undo|Ctrl+Z|undo|
Edit ▸ Redo|Ctrl+Shift+Z|redo|
Edit ▸ Cut  (Ctrl+X)||run_clipboard_command|1
Edit ▸ Copy  (Ctrl+C)||run_clipboard_command|0
Edit ▸ Paste  (Ctrl+V)||run_clipboard_command|2
Edit ▸ Paste as New Image  (Ctrl+Shift+V)||run_clipboard_command|3
Edit ▸ Clear||run_fill_command|0
Edit ▸ Clear Outside||run_fill_command|1
Edit ▸ Fill|Ctrl+F|run_fill_command|2
Edit ▸ Draw|Ctrl+D|run_fill_command|3
Edit ▸ Selection ▸ Select All|Ctrl+A|select_all|
Edit ▸ Selection ▸ Select None|Ctrl+Shift+A|select_none|
Edit ▸ Selection ▸ Restore Selection|Ctrl+Shift+E|run_selection_command|3
Edit ▸ Selection ▸ Make Inverse||run_selection_command|2
Edit ▸ Selection ▸ Enlarge / Shrink…||run_selection_command|1
Edit ▸ Selection ▸ Make Band…||run_selection_command|0
Edit ▸ Selection ▸ Transform Selection…||run_selection_command|4
Edit ▸ Selection ▸ Create Mask||create_mask|
Edit ▸ Options ▸ Line Width…||open_parameter_dialog|14
Edit ▸ Options ▸ Colors…||open_parameter_dialog|13
Image ▸ View ▸ XY||set_view_mode|0
Image ▸ View ▸ XZ||set_view_mode|1
Image ▸ View ▸ YZ||set_view_mode|2
Image ▸ View ▸ MIP||set_view_mode|4
Image ▸ View ▸ Surface||set_view_mode|5
Image ▸ View ▸ Orthogonal||set_view_mode|3
Image ▸ Type ▸ 8-bit||convert_image_type|0
Image ▸ Type ▸ 16-bit||convert_image_type|1
Image ▸ Type ▸ 32-bit||convert_image_type|2
Image ▸ Adjust ▸ Brightness/Contrast…|Ctrl+Shift+C|toggle_brightness_contrast|
Image ▸ Adjust ▸ Threshold…|Ctrl+Shift+T|toggle_threshold|
Image ▸ Adjust ▸ Canvas Size…||open_parameter_dialog|1
Image ▸ Properties…||show_image_properties|
Image ▸ Show Info…|Ctrl+I|show_image_info|
Image ▸ Rename…||rename_image|
Image ▸ Scale…||open_parameter_dialog|0
Image ▸ Duplicate|Ctrl+Shift+D|duplicate_image|
Image ▸ Crop|Ctrl+Shift+X|crop_image|
Image ▸ Color ▸ Merge Channels (All Open Images)||merge_channels|
Image ▸ Color ▸ Split Channels||split_channels|
Image ▸ Color ▸ RGB Color (flatten view)||run_stack_command|4
Image ▸ Color ▸ RGB Stack (split RGB)||run_stack_command|5
Image ▸ Generate MIP…||generate_mip|
Image ▸ Stacks ▸ Z Project (Max)||run_z_project|0
Image ▸ Stacks ▸ Z Project (Min)||run_z_project|1
Image ▸ Stacks ▸ Z Project (Mean)||run_z_project|2
Image ▸ Stacks ▸ Z Project (Sum)||run_z_project|3
Image ▸ Stacks ▸ Z Project (Std Dev)||run_z_project|4
Image ▸ Stacks ▸ Z Project (Median)||run_z_project|5
Image ▸ Stacks ▸ Make Substack…||open_parameter_dialog|10
Image ▸ Stacks ▸ Reverse||run_stack_command|3
Image ▸ Stacks ▸ Concatenate (All Open Stacks)||run_stack_command|0
Image ▸ Stacks ▸ Make Montage…||open_parameter_dialog|11
Image ▸ Stacks ▸ Reslice XZ (entire stack)||run_stack_command|1
Image ▸ Stacks ▸ Reslice YZ (entire stack)||run_stack_command|2
Image ▸ Stacks ▸ Stack to Images||run_stack_command|6
Image ▸ Stacks ▸ Images to Stack||run_stack_command|7
Image ▸ Stacks ▸ Animation Start/Stop||toggle_animation|
Image ▸ Stacks ▸ Load into Memory||load_into_memory|
Image ▸ Hyperstacks ▸ Stack to Hyperstack…||convert_hyperstack|0
Image ▸ Hyperstacks ▸ Hyperstack to Stack||convert_hyperstack|1
Image ▸ Transform ▸ Flip Horizontally||transform_image|0
Image ▸ Transform ▸ Flip Vertically||transform_image|1
Image ▸ Transform ▸ Rotate 90° Right||transform_image|2
Image ▸ Transform ▸ Rotate 90° Left||transform_image|3
Image ▸ Transform ▸ Rotate…||open_parameter_dialog|2
Image ▸ Transform ▸ Translate…||open_parameter_dialog|3
Image ▸ Lookup Tables ▸ Grays||set_lut|Grays
Image ▸ Lookup Tables ▸ Inverted||set_lut|Inverted
Image ▸ Lookup Tables ▸ Fire||set_lut|Fire
Image ▸ Lookup Tables ▸ Ice||set_lut|Ice
Image ▸ Lookup Tables ▸ Spectrum||set_lut|Spectrum
Image ▸ Lookup Tables ▸ HiLo||set_lut|HiLo
Image ▸ Lookup Tables ▸ Red||set_lut|Red
Image ▸ Lookup Tables ▸ Green||set_lut|Green
Image ▸ Lookup Tables ▸ Blue||set_lut|Blue
Image ▸ Lookup Tables ▸ Cyan||set_lut|Cyan
Image ▸ Lookup Tables ▸ Magenta||set_lut|Magenta
Image ▸ Lookup Tables ▸ Yellow||set_lut|Yellow
Process ▸ Smooth||run_process_operation|0
Process ▸ Sharpen||run_process_operation|1
Process ▸ Find Edges||run_process_operation|2
Process ▸ Filters ▸ Gaussian Blur…||open_process_dialog|3
Process ▸ Filters ▸ Median…||open_process_dialog|4
Process ▸ Filters ▸ Mean…||open_process_dialog|5
Process ▸ Filters ▸ Minimum…||open_process_dialog|6
Process ▸ Filters ▸ Maximum…||open_process_dialog|7
Process ▸ Filters ▸ Variance…||open_process_dialog|8
Process ▸ Filters ▸ Unsharp Mask…||open_parameter_dialog|4
Process ▸ Filters ▸ Convolve…||open_parameter_dialog|5
Process ▸ Math ▸ Add…||open_process_dialog|9
Process ▸ Math ▸ Subtract…||open_process_dialog|10
Process ▸ Math ▸ Multiply…||open_process_dialog|11
Process ▸ Math ▸ Divide…||open_process_dialog|12
Process ▸ Math ▸ Gamma…||open_process_dialog|13
Process ▸ Math ▸ Log||run_process_operation|14
Process ▸ Math ▸ Exp||run_process_operation|15
Process ▸ Math ▸ Square||run_process_operation|17
Process ▸ Math ▸ Square Root||run_process_operation|18
Process ▸ Math ▸ Abs||run_process_operation|19
Process ▸ Math ▸ Reciprocal||run_process_operation|20
Process ▸ Math ▸ Set…||open_process_dialog|21
Process ▸ Math ▸ Min…||open_process_dialog|22
Process ▸ Math ▸ Max…||open_process_dialog|23
Process ▸ Math ▸ AND…||open_process_dialog|24
Process ▸ Math ▸ OR…||open_process_dialog|25
Process ▸ Math ▸ XOR…||open_process_dialog|26
Process ▸ Invert||run_process_operation|16
Process ▸ Subtract Background…||=|subtract_background_visible
Process ▸ Enhance Contrast…||open_parameter_dialog|9
Process ▸ Noise ▸ Add Noise||run_process_operation|27
Process ▸ Noise ▸ Add Specified Noise…||open_parameter_dialog|6
Process ▸ Noise ▸ Salt and Pepper||run_process_operation|28
Process ▸ Noise ▸ Despeckle||run_process_operation|29
Process ▸ Noise ▸ Remove Outliers…||open_parameter_dialog|7
Process ▸ Noise ▸ Remove NaNs…||open_parameter_dialog|8
Process ▸ Image Calculator…||show_image_calculator|
Process ▸ Binary ▸ Convert to Mask||run_binary_operation|0
Process ▸ Binary ▸ Erode||run_binary_operation|1
Process ▸ Binary ▸ Dilate||run_binary_operation|2
Process ▸ Binary ▸ Open||run_binary_operation|3
Process ▸ Binary ▸ Close-||run_binary_operation|4
Process ▸ Binary ▸ Outline||run_binary_operation|5
Process ▸ Binary ▸ Fill Holes||run_binary_operation|6
Process ▸ Binary ▸ Skeletonize||run_binary_operation|7
Process ▸ Binary ▸ Watershed||run_binary_operation|8
View ▸ Single image||set_workspace_layout|0
View ▸ Side by side||set_workspace_layout|1
View ▸ Tiles||set_workspace_layout|2
View ▸ Show/Hide Inspector||=|inspector_visible
View ▸ Fit Image||leave_fit_mode|
View ▸ Actual Pixels||leave_fit_mode|
View ▸ Appearance ▸ System||set_appearance|0
View ▸ Appearance ▸ Light||set_appearance|1
View ▸ Appearance ▸ Dark||set_appearance|2
Analyze ▸ Measure|Ctrl+M|measure|
Analyze ▸ Analyze Particles…||show_analyze_particles|
Analyze ▸ Set Measurements…||show_set_measurements|
Analyze ▸ Set Scale…||show_set_scale|
Analyze ▸ Histogram|Ctrl+H|show_histogram|
Analyze ▸ Show Results||=|results_visible
Analyze ▸ Clear Results||clear_results|
Analyze ▸ Plot Profile (Line)|Ctrl+K|plot_profile|
Analyze ▸ Tools ▸ ROI Manager…||=|rois_visible
Analyze ▸ Tools ▸ Scale Bar…||open_parameter_dialog|12
Analyze ▸ Plot Z-axis Profile||plot_z_profile|
Help ▸ Quellvistar Help|F1|open_help|0
Help ▸ Support Quellvistar||open_help|1
Help ▸ Training…||open_help|2
Help ▸ Privacy Policy||open_help|3
Help ▸ About Quellvistar||show_about|
)";

// Builds the path from the leaf upward, putting each parent's title in front of what is already
// there. For the entry "Image…" the path grows to "New ▸ Image…" and then to "File ▸ New ▸
// Image…", the form of the first field in expected_entries. A top menu has no parent, so its path
// is its title alone.
QString path_of(const MenuCommand* command) {
  QString path = command->title();
  for (const MenuCommand* p = command->parent_command(); p; p = p->parent_command())
    path = p->title() + QStringLiteral(" ▸ ") + path;
  return path;
}

// Every node below `menus`, depth first in menu order.
void walk(const QList<MenuCommand*>& menus, std::vector<MenuCommand*>& out) {
  // A command goes in before its children, so the output keeps the order a reader meets going down
  // the menus. The table test pairs entries with rows by that order alone. Menus and separators
  // are collected too, so callers filter by kind where they want entries only.
  for (MenuCommand* c : menus) {
    out.push_back(c);
    walk(c->entries()->commands(), out);
  }
}
// Starts from the menus of the bar, so the viewport's own menu with Play and Stop is not among
// these nodes and has no rows in expected_entries.
std::vector<MenuCommand*> all_nodes(const AppWindow& w) {
  std::vector<MenuCommand*> out;
  walk(w.menu_commands().menus(), out);
  return out;
}

// What the window's own change handlers raise when an entry writes a property (the view state, the
// toolbar, the panel windows); not the entry's command.
bool from_a_change_handler(const Raised& r) {
  // Names are matched exactly. A handler that the window begins to raise on a property write has
  // to be added here, or the tests that count what a command raises will count it as well.
  static const std::set<std::string> names = {"store_view_state", "view_geometry_changed",
                                              "sync_native_toolbar", "sync_panel_windows"};
  return names.contains(r.name);
}

// Brings an argument into the form of the table's fourth field. A string stays as it is, so
// set_lut gives "Fire", and any other type goes through toInt, so an enum-like code or a small
// integer gives "15".
QString argument_text(const QVariant& v) {
  return v.typeId() == QMetaType::QString ? v.toString() : QString::number(v.toInt());
}

// A window where every entry is enabled: an image of five planes, two documents, the XY view.
void enable_everything(AppWindow& w) {
  // Each setting lifts a different condition. The availability flag opens the entries that need an
  // image, a depth above 1 opens the depth views, and a second tab opens Side by side and Tiles.
  // The width and height matter to Fit Image, which raises nothing while they are zero.
  w.set_inspector_available(true);
  w.set_image_depth(5);
  w.set_image_width(40);
  w.set_image_height(30);
  w.set_tab_titles({QStringLiteral("a"), QStringLiteral("b")});
}

// Walks the live commands and the rows of expected_entries side by side, the n-th entry against
// the n-th row. One window serves the whole walk, so an entry that left the window in a state that
// disables a later one would show as a failed reachable() check at that later row.
TEST(CommandTable, EveryEntryHasItsPlaceTitleKeysAndCallback) {
  auto w = make_window();
  ASSERT_TRUE(w);
  enable_everything(*w);
  // Close passes on the index of the active tab, and the row for it expects close_tab with 1.
  w->set_active_tab(1);
  std::vector<Raised> log;
  testing::record_all(*w, log);

  // The text holds characters outside Latin-1, such as "▸" and "…", so it has to be read as UTF-8.
  // The listing ends in a newline, and skipping empty parts drops the blank piece after it, which
  // would otherwise count as a row.
  QStringList expected = QString::fromUtf8(expected_entries).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  std::size_t row = 0;
  for (MenuCommand* c : all_nodes(*w)) {
    // Menus, separators and the Open Recent list have no row of their own and must not advance the
    // row counter. The recent list is empty in a new window, so it adds no entries to the walk.
    if (c->kind() != int(CommandKind::Entry)) continue;
    // Has to stop the test rather than only record a failure, because the next line indexes the
    // list with this row.
    ASSERT_LT(row, std::size_t(expected.size())) << "an entry more than listed: " << path_of(c).toStdString();
    // Empty parts are kept here, so a row always gives four fields. "Edit ▸ Undo|Ctrl+Z|undo|"
    // splits into the path, "Ctrl+Z", "undo" and an empty string, and that last one equals the
    // joined arguments of a callback that takes none.
    const QStringList fields = expected[qsizetype(row++)].split(QLatin1Char('|'));
    EXPECT_EQ(path_of(c), fields[0]);
    EXPECT_EQ(c->keys(), fields[1]) << fields[0].toStdString();
    EXPECT_TRUE(c->reachable()) << fields[0].toStdString();
    // The property an entry writes starts false (the inspector is hidden first), so choosing it shows.
    const QByteArray property = fields[3].toLatin1();
    // The inspector entries switch the value over, unlike the other property entries, which set
    // theirs to true. Starting from hidden makes the one check for true fit both sorts.
    if (fields[2] == QLatin1String("=")) w->set_inspector_visible(false);
    WindowGroup* group =
        fields[2] == QLatin1String("=") ? testing::group_of(*w, property.constData()) : nullptr;
    // Cleared after the inspector is hidden, so that whatever the hiding raised is not put down to
    // the entry.
    log.clear();
    c->trigger();
    // An entry that writes a property also sets off the window's change handlers. With those taken
    // out, a property entry must leave the log empty and a callback entry must leave exactly one
    // record.
    std::erase_if(log, from_a_change_handler);
    if (fields[2] == QLatin1String("=")) {
      EXPECT_TRUE(log.empty()) << fields[0].toStdString();
      ASSERT_TRUE(group) << fields[0].toStdString() << " names " << property.constData();
      EXPECT_TRUE(group->property(property.constData()).toBool())
          << fields[0].toStdString() << " left " << property.constData() << " false";
      (void)group->setProperty(property.constData(), false);
      // The fourth field of such a row is a property name and not an argument list, so the
      // comparisons below do not apply to it.
      continue;
    }
    // An assertion and not an expectation, since log[0] is read below. A surplus record is only
    // reported, because the first one can still be compared.
    ASSERT_FALSE(log.empty()) << fields[0].toStdString() << " raised nothing";
    EXPECT_EQ(log.size(), 1u) << fields[0].toStdString();
    EXPECT_EQ(QString::fromStdString(log[0].name), fields[2]) << fields[0].toStdString();
    QStringList args;
    for (const QVariant& a : log[0].args) args.push_back(argument_text(a));
    // Several arguments would be joined by commas. The rows as they stand carry one argument at
    // most, for example "1" for save_as as PNG.
    EXPECT_EQ(args.join(QLatin1Char(',')), fields[3]) << fields[0].toStdString();
  }
  // The other half of the check in the loop. That one catches an entry without a row, this one
  // catches rows left over when the walk ends early.
  EXPECT_EQ(row, std::size_t(expected.size())) << "entries missing from the table";
}

// The four clipboard titles show, after two blanks and in parentheses, keys that the window's key handler
// answers with the very code that choosing the entry raises: the keys read back from the title, pressed.
TEST(CommandTable, ClipboardTitlesShowTheKeysThatDoTheSame) {
  auto w = make_window();
  ASSERT_TRUE(w);
  enable_everything(*w);
  std::vector<Raised> log;
  testing::record_all(*w, log);
  const struct {
    const char* id;
    const char* base;
    int code;
  } rows[] = {{"edit.cut", "Cut", 1},
              {"edit.copy", "Copy", 0},
              {"edit.paste", "Paste", 2},
              {"edit.paste_new", "Paste as New Image", 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    MenuCommand* c = w->menu_commands().find(QString::fromLatin1(r.id));
    ASSERT_TRUE(c);
    // The two blanks and the parenthesis belong to the prefix, so "Paste  (" does not match the
    // title that begins "Paste as New Image".
    const QString title = c->title(), prefix = QString::fromLatin1(r.base) + QStringLiteral("  (");
    ASSERT_TRUE(title.startsWith(prefix) && title.endsWith(QLatin1Char(')'))) << title.toStdString();
    EXPECT_TRUE(c->keys().isEmpty());  // the handler answers them, not a menu shortcut
    // For "Cut  (Ctrl+X)" the prefix is "Cut  (", mid() leaves "Ctrl+X)" and chopped(1) takes off
    // the closing parenthesis, leaving "Ctrl+X". It is parsed as native text because the titles
    // show keys the way the platform writes them.
    const QKeySequence keys =
        QKeySequence::fromString(title.mid(prefix.size()).chopped(1), QKeySequence::NativeText);
    // The title must name one key combination and not a sequence of several, as only keys[0] is
    // pressed below.
    ASSERT_EQ(keys.count(), 1) << title.toStdString();
    const QKeyCombination combination = keys[0];
    ASSERT_NE(combination.key(), Qt::Key_unknown) << title.toStdString();
    log.clear();
    // The same command is raised twice into one log, first by the key press and then by the menu
    // entry. The press must also be reported as handled, which the returned true stands for.
    EXPECT_TRUE(w->key_pressed(combination.key(), QString(), int(combination.keyboardModifiers())));
    c->trigger();
    std::erase_if(log, from_a_change_handler);
    // One record from the key and one from the entry. With a key that the handler does not answer
    // only one would be left, and the loop below would compare nothing but the entry with itself.
    ASSERT_EQ(log.size(), 2u) << title.toStdString();
    for (const Raised& raised : log) {
      EXPECT_EQ(raised.name, "run_clipboard_command");
      ASSERT_EQ(raised.args.size(), 1);
      EXPECT_EQ(argument_text(raised.args[0]), QString::number(r.code));
    }
  }
}

// Checks the static rows without a window: unique ids, parents listed ahead of their children, ids
// that extend the parent's id, and fixed totals. Adding or removing a command means changing the
// totals here as well as the rows in expected_entries.
TEST(CommandTable, CountsOfTheTree) {
  std::map<CommandKind, int> kinds;
  int submenus = 0, keyed = 0, luts = 0;
  std::set<std::string_view> ids;
  for (const CommandRow& row : command_rows()) {
    ++kinds[row.kind];
    // insert() reports false in its second member when the id is already in the set, so a
    // duplicate id fails at its second row.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    if (!row.parent.empty()) {
      const CommandRow* parent = find_command_row(row.parent);
      ASSERT_TRUE(parent) << row.id;
      // Compares addresses, which stands for the order in the table as long as the lookup returns
      // a pointer into the same rows that are being walked.
      EXPECT_LT(parent, &row) << "a parent comes before its children";
      // The id spells out the nesting: "analyze.tools.roi_manager" lies in "analyze.tools", which
      // lies in "analyze". The added dot keeps a parent from matching an id that merely starts
      // with the same letters.
      EXPECT_TRUE(row.id.starts_with(std::string(row.parent) + ".")) << row.id;
      // Menus nest two deep at most: a submenu holds no submenu.
      if (row.kind == CommandKind::Menu || row.kind == CommandKind::RecentFiles) {
        ++submenus;
        // The parent of a submenu must itself have no parent, which makes it a top menu. Open
        // Recent counts as a submenu here although its rows come from the window and not from the
        // table.
        EXPECT_TRUE(parent->parent.empty()) << row.id;
      }
    }
    if (!row.keys.empty()) ++keyed;
    if (row.parent == "image.luts") ++luts;
    // Takes back the count made at the top of the loop for the children of the viewport popup, so
    // the totals below speak of the menu bar. The popup itself has no such parent and stays
    // counted. The checks on id, parent and run still cover its children.
    if (row.parent == "viewport") --kinds[row.kind];
    // Holds in both directions: an entry must have something to run, and a menu, separator or list
    // must not.
    EXPECT_EQ(row.run != nullptr, row.kind == CommandKind::Entry) << row.id;
  }
  // Menus of either kind less those with a parent leaves the top menus, File to Help, which are
  // seven.
  EXPECT_EQ(kinds[CommandKind::Menu] + kinds[CommandKind::RecentFiles] - submenus, 7);
  EXPECT_EQ(kinds[CommandKind::Popup], 1);
  EXPECT_EQ(submenus, 20);
  EXPECT_EQ(kinds[CommandKind::Separator], 4);
  // The 161 entries here and the 12 lookup tables make 173, the number of rows in
  // expected_entries.
  EXPECT_EQ(kinds[CommandKind::Entry] - luts, 161);
  EXPECT_EQ(luts, 12);
  // Counts the rows with a real shortcut. The four clipboard entries are not among them, since
  // their keys stand only in the title.
  EXPECT_EQ(keyed, 23);
  ASSERT_EQ(menu_lut_names().size(), 12u);
}

// The entries that cannot be chosen (disabled, or inside a disabled menu) in each window state.
std::set<QString> unreachable(const AppWindow& w) {
  std::set<QString> out;
  for (MenuCommand* c : all_nodes(w))
    if (c->kind() == int(CommandKind::Entry) && !c->reachable()) out.insert(path_of(c));
  return out;
}
// Has no filter by kind, so a mark on a menu or a separator would turn up in the result too and
// fail the comparison.
std::set<QString> checked(const AppWindow& w) {
  std::set<QString> out;
  for (MenuCommand* c : all_nodes(w))
    if (c->checked()) out.insert(path_of(c));
  return out;
}
// The prefix is given with its trailing " ▸ ", so it takes in everything inside that menu at any
// depth and nothing beside it. As the names come from the window, a new entry in such a menu joins
// the expected set without an edit here.
std::set<QString> entries_below(const AppWindow& w, const QString& prefix) {
  std::set<QString> out;
  for (MenuCommand* c : all_nodes(w))
    if (c->kind() == int(CommandKind::Entry) && path_of(c).startsWith(prefix)) out.insert(path_of(c));
  return out;
}

// Takes one window through a series of states and compares the full set of unreachable entries
// each time, so an entry wrongly enabled fails just as one wrongly disabled does. Each state is
// undone before the next, which keeps the conditions apart.
TEST(CommandTable, EnabledStatesFollowTheWindow) {
  auto w = make_window();
  ASSERT_TRUE(w);
  const std::set<QString> depth = {"Image ▸ View ▸ XZ", "Image ▸ View ▸ YZ", "Image ▸ View ▸ MIP",
                                   "Image ▸ View ▸ Surface", "Image ▸ View ▸ Orthogonal"};
  // No image: the entries that need one, and the layouts that need two documents.
  std::set<QString> none = depth;
  // The list is exact for a new window, so all other entries can be chosen without an image. Fit
  // Image is one of them, and choosing it then raises nothing.
  none.insert({"File ▸ Export Movie…", "Image ▸ View ▸ XY", "Image ▸ Generate MIP…", "View ▸ Single image",
               "View ▸ Actual Pixels", "View ▸ Side by side", "View ▸ Tiles"});
  EXPECT_EQ(unreachable(*w), none);

  // One image of one plane: XY but none of the depth views; one document, so no comparison layouts.
  w->set_inspector_available(true);
  // The image depth has not been set yet, so the depth views stay closed although an image is
  // available.
  w->set_tab_titles({QStringLiteral("a")});
  std::set<QString> single = depth;
  single.insert({"View ▸ Side by side", "View ▸ Tiles"});
  EXPECT_EQ(unreachable(*w), single);

  // Five planes and two documents: everything.
  enable_everything(*w);
  EXPECT_EQ(unreachable(*w), std::set<QString>{});
  // In a resliced or 3-D view the plane viewer's depth decides.
  w->set_resliced_view_active(true);
  // The image still has five planes, so the depth views can only close because the plane viewer's
  // depth of 1 is read instead. The value 2 below opens them again, which puts the limit between 1
  // and 2.
  w->set_plane_view_depth(1);
  EXPECT_EQ(unreachable(*w), depth);
  w->set_plane_view_depth(2);
  EXPECT_EQ(unreachable(*w), std::set<QString>{});
  w->set_resliced_view_active(false);

  // A multi-image layout: no Actual Pixels.
  w->set_multi_image_active(true);
  EXPECT_EQ(unreachable(*w), std::set<QString>{"View ▸ Actual Pixels"});
  w->set_multi_image_active(false);

  // The orthogonal plane views: Process and Analyze whole, most of Edit and the editing parts of Image.
  w->set_plane_viewer_active(true);
  // The depth views are not expected to close in this state. The image depth is 5 and the plane
  // viewer's depth is still 2 from above, and both are more than one plane.
  std::set<QString> orthogonal = entries_below(*w, "Process ▸ ");
  for (const QString& p : entries_below(*w, "Analyze ▸ ")) orthogonal.insert(p);
  for (const char* prefix :
       {"File ▸ Export (as displayed) ▸ ", "Edit ▸ Selection ▸ ", "Edit ▸ Options ▸ ", "Image ▸ Type ▸ ",
        "Image ▸ Color ▸ ", "Image ▸ Stacks ▸ ", "Image ▸ Hyperstacks ▸ ", "Image ▸ Transform ▸ "})
    for (const QString& p : entries_below(*w, QString::fromUtf8(prefix))) orthogonal.insert(p);
  orthogonal.insert({"Edit ▸ Find Command…", "Edit ▸ Show/Hide Inspector", "Edit ▸ Undo", "Edit ▸ Redo",
                     "Edit ▸ Cut  (Ctrl+X)", "Edit ▸ Copy  (Ctrl+C)", "Edit ▸ Paste  (Ctrl+V)",
                     "Edit ▸ Paste as New Image  (Ctrl+Shift+V)", "Edit ▸ Clear", "Edit ▸ Clear Outside",
                     "Edit ▸ Fill", "Edit ▸ Draw", "Image ▸ Adjust ▸ Threshold…",
                     "Image ▸ Adjust ▸ Canvas Size…", "Image ▸ Scale…", "Image ▸ Duplicate", "Image ▸ Crop"});
  EXPECT_EQ(unreachable(*w), orthogonal);
  // These two read the expected set, which was just found equal to the window's. They record that
  // the inspector entry stays open under View while its twin under Edit is closed, and that
  // Preferences is left alone.
  EXPECT_FALSE(orthogonal.contains("View ▸ Show/Hide Inspector"));
  EXPECT_FALSE(orthogonal.contains("Edit ▸ Preferences…"));
  // reachable() is false for an entry whether it or a menu around it is disabled. These two lines
  // pin down that the menus themselves are disabled.
  EXPECT_FALSE(w->menu_commands().find("process")->enabled());
  EXPECT_FALSE(w->menu_commands().find("analyze")->enabled());
}

// Compares the whole set of marked commands for each state, so two view modes marked at once would
// fail as surely as a missing mark.
TEST(CommandTable, CheckMarksFollowTheWindow) {
  auto w = make_window();
  ASSERT_TRUE(w);
  enable_everything(*w);
  struct Case {
    const char* name;
    void (*set)(AppWindow&);
    std::set<QString> marks;
  };
  const QString system = QStringLiteral("View ▸ Appearance ▸ System");
  const QString single = QStringLiteral("View ▸ Single image");
  const QString xy = QStringLiteral("Image ▸ View ▸ XY");
  for (const Case& c : {
           Case{"XY", [](AppWindow&) {}, {xy, single, system}},
           Case{"XZ",
                [](AppWindow& w) {
                  // The axis codes 1 and 2 mark XZ and YZ, the same numbers that those entries
                  // pass to set_view_mode. The volume view modes 4 and 5 agree in the same way
                  // with MIP and Surface.
                  w.set_resliced_view_active(true);
                  w.set_resliced_axis(1);
                },
                {"Image ▸ View ▸ XZ", single, system}},
           Case{"YZ",
                [](AppWindow& w) {
                  w.set_resliced_view_active(true);
                  w.set_resliced_axis(2);
                },
                {"Image ▸ View ▸ YZ", single, system}},
           Case{"MIP",
                [](AppWindow& w) {
                  w.set_volume_view_shown(true);
                  w.set_volume_view_mode(4);
                },
                {"Image ▸ View ▸ MIP", single, system}},
           Case{"Surface",
                [](AppWindow& w) {
                  w.set_volume_view_shown(true);
                  w.set_volume_view_mode(5);
                },
                {"Image ▸ View ▸ Surface", single, system}},
           Case{"orthogonal",
                [](AppWindow& w) { w.set_plane_viewer_active(true); },
                {"Image ▸ View ▸ Orthogonal", single, system}},
           Case{"one plane of the plane viewer",
                [](AppWindow& w) {
                  // Once the plane viewer shows a single axis, no view mode is marked at all,
                  // neither Orthogonal nor XY.
                  w.set_plane_viewer_active(true);
                  w.set_plane_view_has_axis(true);
                },
                {single, system}},
           Case{"side by side",
                [](AppWindow& w) {
                  w.set_multi_image_active(true);
                  w.write_workspace_layout(1);
                },
                {xy, "View ▸ Side by side", system}},
           Case{"tiles",
                [](AppWindow& w) {
                  w.set_multi_image_active(true);
                  w.write_workspace_layout(2);
                },
                {xy, "View ▸ Tiles", system}},
           // The single-image mark reads the multi-image flag only, whatever the layout code holds.
           Case{"layout code alone", [](AppWindow& w) { w.write_workspace_layout(2); }, {xy, single, system}},
           Case{"light",
                [](AppWindow& w) { w.write_appearance(1); },
                {xy, single, "View ▸ Appearance ▸ Light"}},
           Case{
               "dark", [](AppWindow& w) { w.write_appearance(2); }, {xy, single, "View ▸ Appearance ▸ Dark"}},
       }) {
    // One window runs through all the cases, so each starts from the plain XY state. The volume
    // view mode is not reset: it stays at 5 after the Surface case, and the later cases show that
    // it gives no mark while the volume view is hidden.
    w->set_resliced_view_active(false);
    w->set_resliced_axis(0);
    w->set_volume_view_shown(false);
    w->set_plane_viewer_active(false);
    w->set_plane_view_has_axis(false);
    w->set_multi_image_active(false);
    w->write_workspace_layout(0);
    w->write_appearance(0);
    c.set(*w);
    EXPECT_EQ(checked(*w), c.marks) << c.name;
  }
  // Only the view modes, the layouts and the appearances carry a mark.
  std::set<std::string_view> checkable;
  // Reads the static rows and not the window, so it also covers checkable entries that no case
  // above happened to mark.
  for (const CommandRow& row : command_rows())
    if (row.checkable) checkable.insert(row.parent);
  EXPECT_EQ(checkable, (std::set<std::string_view>{"image.view", "view", "view.appearance"}));
}

// The rows of this submenu come from the window's list of recent files. The test follows that list
// as it is filled, changed, shortened and emptied, through the command objects and through the
// menu_sub_entries callback.
TEST(CommandTable, OpenRecentFollowsTheRecentFiles) {
  auto w = make_window();
  ASSERT_TRUE(w);
  MenuCommand* recent = w->menu_commands().find(QStringLiteral("file.open_recent"));
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->entries()->count(), 0);
  EXPECT_TRUE(w->menu_sub_entries(recent->entry()).isEmpty());

  w->set_recent_files({QStringLiteral("/data/a.tif"), QStringLiteral("/data/b.zarr"), QStringLiteral("/c")});
  ASSERT_EQ(recent->entries()->count(), 3);
  // Kept across the next change of the list, to tell a row that was updated from one that was made
  // anew.
  MenuCommand* second = recent->entries()->commands()[1];
  std::vector<QString> opened;
  w->on_open_path_requested([&](const QString& path) { opened.push_back(path); });
  for (MenuCommand* row : recent->entries()->commands()) row->choose();
  EXPECT_EQ(opened, (std::vector<QString>{"/data/a.tif", "/data/b.zarr", "/c"}));
  const QList<MenuEntry> listed = w->menu_sub_entries(recent->entry());
  ASSERT_EQ(listed.size(), 3);
  EXPECT_EQ(listed[2].title, QStringLiteral("/c"));
  EXPECT_TRUE(listed[2].enabled);
  EXPECT_FALSE(listed[2].checkable);

  // A changed row is updated in place; a shorter list drops the rows at its end.
  w->set_recent_files({QStringLiteral("/data/a.tif"), QStringLiteral("/new")});
  ASSERT_EQ(recent->entries()->count(), 2);
  EXPECT_EQ(recent->entries()->commands()[1], second);
  EXPECT_EQ(second->title(), QStringLiteral("/new"));
  opened.clear();
  // Choosing the old row must open the new path, so the path cannot be one remembered from when
  // the row was made. "/data/b.zarr" has become "/new" in the same object.
  second->choose();
  EXPECT_EQ(opened, std::vector<QString>{"/new"});
  w->set_recent_files({});
  EXPECT_EQ(recent->entries()->count(), 0);
}

TEST(CommandTable, EntriesThatActOnTheWindow) {
  auto w = make_window();
  ASSERT_TRUE(w);
  enable_everything(*w);
  const MenuCommands& commands = w->menu_commands();
  // Goes through choose(), which respects the enabled state, as the Measure steps at the end of
  // this test show.
  auto choose = [&](const char* id) { commands.find(QString::fromLatin1(id))->choose(); };

  // Show/Hide Inspector twice returns to the first value, from either menu.
  const bool shown = w->inspector_visible();
  choose("view.inspector");
  EXPECT_EQ(w->inspector_visible(), !shown);
  choose("edit.inspector");
  EXPECT_EQ(w->inspector_visible(), shown);
  // Show Results and ROI Manager set their panels shown and leave them so.
  for (int i = 0; i < 2; ++i) {
    choose("analyze.show_results");
    choose("analyze.tools.roi_manager");
    choose("process.subtract_background");
  }
  EXPECT_TRUE(w->results_visible());
  EXPECT_TRUE(w->rois_visible());
  EXPECT_TRUE(w->subtract_background_visible());
  // The dialog is closed, as its Cancel would: no menu opens under it.
  w->set_subtract_background_visible(false);

  // Close takes the active tab when chosen.
  std::vector<int> closed;
  w->on_close_tab([&](int index) { closed.push_back(index); });
  // The index is read at the moment of choosing, first 2 and then 0. Only two tab titles are set,
  // so the 2 also shows that the index is passed on as it is, without being held to the length of
  // that list.
  w->set_active_tab(2);
  choose("file.close");
  w->set_active_tab(0);
  choose("file.close");
  EXPECT_EQ(closed, (std::vector<int>{2, 0}));

  // Actual Pixels leaves the zoom at exactly 1 whatever its handler did.
  w->on_leave_fit_mode([&] { w->set_canvas_zoom(3.5f); });
  // Neither the start of 0.25 nor the handler's 3.5 is 1, so the final value can only come from
  // the entry, which must write it after the handler has run.
  w->set_canvas_zoom(0.25f);
  choose("view.actual_pixels");
  EXPECT_EQ(w->canvas_zoom(), 1.0f);

  // Appearance: after choosing Dark only Dark is checked.
  w->on_set_appearance([&](quint8 a) { w->write_appearance(a); });
  // The entry raises set_appearance with 2, and the handler above writes that value to the window,
  // where the marks take it from.
  choose("view.appearance.dark");
  EXPECT_TRUE(commands.find(QStringLiteral("view.appearance.dark"))->checked());
  EXPECT_FALSE(commands.find(QStringLiteral("view.appearance.system"))->checked());

  // A disabled entry cannot be chosen, neither can one inside a disabled menu.
  int measured = 0;
  w->on_measure([&] { ++measured; });
  w->set_plane_viewer_active(true);
  // Measure is closed here because the whole Analyze menu is disabled while the plane viewer is
  // active. The count stays at 0 and reaches 1 only once the viewer is off again.
  choose("analyze.measure");
  EXPECT_EQ(measured, 0);
  w->set_plane_viewer_active(false);
  choose("analyze.measure");
  EXPECT_EQ(measured, 1);
}

// Play and Stop raise the same callback, with true and false, and at most one of them is enabled
// in the states tried here. The handler only records the requests, so the test sets the running
// state by hand.
TEST(CommandTable, TheViewportMenuPlaysAndStopsTheAnimation) {
  auto w = make_window();
  ASSERT_TRUE(w);
  MenuCommand* menu = w->menu_commands().viewport_menu();
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->entries()->count(), 2);
  MenuCommand* play = menu->entries()->commands()[0];
  MenuCommand* stop = menu->entries()->commands()[1];
  EXPECT_EQ(play->title(), QStringLiteral("Play"));
  EXPECT_EQ(stop->title(), QStringLiteral("Stop"));
  std::vector<bool> requests;
  w->on_set_turntable_playing([&](bool on) { requests.push_back(on); });
  EXPECT_TRUE(play->enabled());
  EXPECT_FALSE(stop->enabled());
  play->choose();
  // Stands in for the animation having started: from here Play is disabled and Stop enabled.
  w->set_volume_flag_b(true);
  EXPECT_FALSE(play->enabled());
  EXPECT_TRUE(stop->enabled());
  stop->choose();
  play->choose();  // disabled while the animation runs
  w->set_volume_flag_b(false);
  w->set_export_movie_visible(true);
  EXPECT_FALSE(play->enabled()) << "nor while the movie export is shown";
  // Two requests from three choices, because Play was chosen a second time while it was disabled.
  EXPECT_EQ(requests, (std::vector<bool>{true, false}));
  // Not a menu of the bar.
  for (MenuCommand* m : w->menu_commands().menus()) EXPECT_NE(m, menu);
}

// Choosing Fit Image raises one of three callbacks or none, depending on the window's state. Each
// case sets up one state and compares the full list of names raised.
TEST(CommandTable, FitImageTakesTheFirstBranchThatApplies) {
  auto w = make_window();
  ASSERT_TRUE(w);
  std::vector<Raised> log;
  testing::record_all(*w, log);
  const MenuCommand* fit = w->menu_commands().find(QStringLiteral("view.fit"));
  struct Case {
    const char* name;
    void (*set)(AppWindow&);
    std::vector<std::string> raised;
  };
  for (const Case& c : {
           Case{"no image", [](AppWindow&) {}, {}},
           Case{"multi-image layout",
                [](AppWindow& w) { w.set_multi_image_active(true); },
                {"reset_comparison_area"}},
           Case{"3-D view",
                [](AppWindow& w) {
                  // The image size is set here as well, so the conditions of the plain image case
                  // hold too. Only volume_view_action may be raised, which shows that the 3-D view
                  // is asked about first.
                  w.set_volume_view_shown(true);
                  w.set_image_width(10);
                  w.set_image_height(10);
                },
                {"volume_view_action"}},
           Case{"an image",
                [](AppWindow& w) {
                  w.set_image_width(10);
                  w.set_image_height(10);
                },
                {"leave_fit_mode"}},
       }) {
    // Clears every condition that a case may have set, the image size included. With zero width
    // and height the first case has nothing to fit and expects an empty list.
    w->set_multi_image_active(false);
    w->set_volume_view_shown(false);
    w->set_image_width(0);
    w->set_image_height(0);
    c.set(*w);
    // Cleared after the case is set up, so that the changes made by the setup are not counted as
    // raised by the entry.
    log.clear();
    const_cast<MenuCommand*>(fit)->trigger();
    std::vector<std::string> raised;
    for (const Raised& r : log)
      if (!from_a_change_handler(r)) raised.push_back(r.name);
    EXPECT_EQ(raised, c.raised) << c.name;
  }
}

// Covers the callbacks through which a menu is listed and chosen as plain MenuEntry values,
// without touching the command objects: the bar, the contents of a menu, and the activation of one
// entry.
TEST(CommandTable, TheMenuTreeCallbacksListAndChooseTheEntries) {
  auto w = make_window();
  ASSERT_TRUE(w);
  const QList<MenuEntry> menus = w->menu_bar_entries();
  QStringList titles;
  std::vector<qsizetype> sizes;
  for (const MenuEntry& m : menus) {
    titles.push_back(m.title);
    sizes.push_back(w->menu_sub_entries(m).size());
    EXPECT_TRUE(m.has_sub_entries);
  }
  EXPECT_EQ(titles, (QStringList{"File", "Edit", "Image", "Process", "View", "Analyze", "Help"}));
  // The sizes count all direct children, submenus and separators included. Edit has 13 entries and
  // 2 submenus, and 2 separators bring it to 17. File has 5 entries and 4 submenus, one of them
  // Open Recent, which counts even while it is empty.
  EXPECT_EQ(sizes, (std::vector<qsizetype>{9, 17, 15, 11, 8, 10, 5}));
  const QList<MenuEntry> file = w->menu_sub_entries(menus[0]);
  EXPECT_EQ(file[1].title, QStringLiteral("Open…"));
  EXPECT_EQ(file[1].shortcut, QStringLiteral("Ctrl+O"));
  EXPECT_FALSE(file[0].enabled);  // Export Movie… without an image
  int opened = 0;
  w->on_open_file([&] { ++opened; });
  // The entry handed back is the copy received from the listing, and it must lead to the same
  // callback as choosing Open… in the menu.
  w->menu_entry_activated(file[1]);
  EXPECT_EQ(opened, 1);
  // An entry whose id matches no command gives an empty list and not a failure.
  MenuEntry unknown;
  unknown.id = QStringLiteral("nothing");
  EXPECT_TRUE(w->menu_sub_entries(unknown).isEmpty());
}

}  // namespace
}  // namespace ui
