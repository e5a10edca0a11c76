/*
 * Finds commands by typed words and runs the chosen one. The query lives in the window: a change
 * of it filters the fixed table into a list of titles, and running a row filters again with the
 * same query to turn the row's position back into a table index. Table, search texts and matches
 * share one order, so an index means the same command in each of them. A command runs either its
 * own function or the action of a menu row, after a check that the menu would allow it now.
 */
#include "app/commands/edit/palette.hpp"

#include <QStringList>
#include <algorithm>
#include <array>

#include "app/core/handlers.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/menu/command_table.hpp"

namespace app {
namespace {

using PaletteWindow = ui::AppWindow;

// The actions of the commands that no menu entry runs.
void show_plane_view(PaletteWindow& w) { w.show_xz_view(); }
void show_orthogonal_views(PaletteWindow& w) { w.show_orthogonal_view(); }
void open_calibration(PaletteWindow& w) { w.open_parameter_dialog(quint8(ui::ParamDialogKind::Calibration)); }
template <ui::InspectorPage Page>
void show_inspector_tab(PaletteWindow& w) {
  w.set_inspector_visible(true);
  w.set_inspector_tab(int(Page));
}
void add_selection_to_rois(PaletteWindow& w) { w.add_roi(); }
void choose_wand(PaletteWindow& w) {
  w.set_current_tool(int(ui::Tool::Wand));
  w.set_inspector_visible(true);
  w.write_inspector_tab(int(ui::InspectorPage::Tool));
}

// The keywords of "About Quellvistar" name the UI toolkit.
constexpr PaletteCommand palette_rows[] = {
    {"Preferences…", "settings image loading navigation cache memory zarr", "edit.preferences"},
    {"Quellvistar Help", "help guide manual documentation tutorials", "help.guide"},
    {"Support Quellvistar", "support contribution sponsor development", "help.support"},
    {"Training…", "training workshops contact inquiry", "help.training"},
    {"About Quellvistar", "about version qt credits", "help.about"},
    {"Plane View…", "volume xy xz yz plane orientation slices", "", show_plane_view, "image.view.xz"},
    {"Orthogonal Views…", "volume 3d xyz slices crosshair", "", show_orthogonal_views,
     "image.view.orthogonal"},
    {"Side by side", "compare open images linked cursors", "view.side_by_side"},
    {"Tile open images", "compare grid layout", "view.tiles"},
    {"Show Info…", "information metadata dimensions calibration header", "image.info"},
    {"Single image", "tab view", "view.single"},
    {"Open image…", "open file load", "file.open"},
    {"New image…", "new blank canvas", "file.new.image"},
    {"Save image as…", "save tiff", "file.save_as.tiff"},
    {"Image properties…", "calibration pixel size units", "", open_calibration},
    {"Brightness / Contrast", "display intensity range levels", "",
     show_inspector_tab<ui::InspectorPage::Display>},
    {"Threshold", "segment intensity mask", "", show_inspector_tab<ui::InspectorPage::Mask>},
    {"Analyze Particles…", "count cells nuclei objects size circularity", "analyze.particles"},
    {"Measure selection", "area mean intensity statistics", "analyze.measure"},
    {"ROI Manager", "region selection annotations", "", show_inspector_tab<ui::InspectorPage::Rois>},
    {"Add selection to ROI Manager", "save region roi", "", add_selection_to_rois},
    {"Create mask from selection", "selection binary mask", "edit.selection.mask"},
    {"Crop to selection", "trim region", "image.crop"},
    {"Deselect", "select none clear selection", "edit.selection.none"},
    {"Restore selection", "recover previous region", "edit.selection.restore"},
    {"Inverse selection", "outside complement", "edit.selection.inverse"},
    {"Enlarge / shrink selection…", "grow erode radius", "edit.selection.enlarge"},
    {"Make selection band…", "ring outline", "edit.selection.band"},
    {"Transform selection…", "rotate scale move region", "edit.selection.transform"},
    {"Wand tool", "connected tolerance", "", choose_wand},
    {"Select all", "whole image region", "edit.selection.all"},
    {"Gaussian Blur…", "smooth filter sigma gauss", "process.filters.gaussian"},
    {"Median filter…", "denoise radius", "process.filters.median"},
    {"Add value…", "math offset brightness", "process.math.add"},
    {"Multiply…", "math gain factor", "process.math.multiply"},
    {"Invert", "negative", "process.invert"},
    {"Sharpen", "filter edges", "process.sharpen"},
    {"Convolve…", "kernel filter", "process.filters.convolve"},
    {"Resize image…", "scale resample dimensions", "image.scale"},
    {"Scale bar…", "annotation calibration", "analyze.tools.scale_bar"},
    {"Show Results", "measurements table csv", "analyze.show_results"},
    {"Undo", "revert previous change", "edit.undo"},
    {"Redo", "restore change", "edit.redo"},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(std::size(palette_rows) == 43);

// The space characters that separate the words of a query.
constexpr std::array<char32_t, 25> query_spaces = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_query_space(char32_t c) {
  return std::find(query_spaces.begin(), query_spaces.end(), c) != query_spaces.end();
}

// Digits, punctuation and letters of scripts without case are not cased, so for the sigma rule
// they end a word.
bool is_cased(char32_t c) { return QChar::isLower(c) || QChar::isUpper(c) || QChar::isTitleCase(c); }

// Letters' modifiers, marks and the apostrophes and points that may sit inside a word are skipped when the
// final-sigma rule looks for the letters around a sigma.
bool is_case_ignorable(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
      return true;
    default:
      break;
  }
  // These are punctuation characters, which the categories above do not cover, so they have to be
  // listed one by one.
  constexpr char32_t inner[] = {0x27,   0x2E,   0x3A,   0xB7,   0x387,  0x5F4,  0x2018, 0x2019,
                                0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};
  return std::find(std::begin(inner), std::end(inner), c) != std::end(inner);
}

// A capital sigma becomes the final form after a cased letter when no cased letter follows.
bool ends_word(const QList<uint>& text, qsizetype at) {
  // Looks outwards from the sigma in both directions. In "ΟΔΟΣ." the letter before is cased and
  // the point after is skipped, so the text runs out and the sigma is final; the first sigma of
  // "ΣΑΣ" has nothing before it and is not.
  qsizetype before = at - 1;
  while (before >= 0 && is_case_ignorable(text[before])) --before;
  // A sigma standing alone, or after a digit or a space, keeps the ordinary form.
  if (before < 0 || !is_cased(text[before])) return false;
  qsizetype after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after >= text.size() || !is_cased(text[after]);
}

// The lower-cased search text of each command, made once.
const std::vector<QString>& command_texts() {
  // Built on the first call and kept, so later queries only search. Entry i belongs to row i of
  // the table, which the matching relies on. The space between title and keywords keeps a query
  // word from matching across the two, since a query word holds no space.
  static const std::vector<QString> texts = [] {
    std::vector<QString> all;
    all.reserve(std::size(palette_rows));
    for (const PaletteCommand& row : palette_rows)
      all.push_back(full_lower_case(ui::row_text(row.title) + QLatin1Char(' ') + ui::row_text(row.keywords)));
    return all;
  }();
  return texts;
}

// The finder offers no more than the menu does: a command whose menu entry is disabled now does not run.
void perform(ui::AppWindow& window, const PaletteCommand& command) {
  const std::string_view menu_row = command.run ? command.enabled_as : command.menu_row;
  // An empty id skips the check, so such a command runs whatever the state of the menu.
  if (!menu_row.empty() && !menu_row_enabled(window, menu_row))
    return window.set_status_message(palette_command_unavailable(command.title));
  if (command.run) return command.run(window);
  // An id that finds no row, or a row without an action of its own, ends here with nothing done.
  if (const ui::CommandRow* row = ui::find_command_row(command.menu_row); row && row->run) row->run(window);
}

constexpr HandlerRow palette_row_table[] = {
    {"show_command_palette", WiringStep::AnalysisDialogs,
     with_window<&ui::AppWindow::on_show_command_palette>([](ui::AppWindow& w) { show_command_palette(w); })},
    {"command_query_changed", WiringStep::AnalysisDialogs,
     with_window<&ui::AppWindow::on_command_query_changed>(
         [](ui::AppWindow& w) { filter_command_palette(w); })},
    {"run_palette_command", WiringStep::AnalysisDialogs,
     with_window<&ui::AppWindow::on_run_palette_command>(
         [](ui::AppWindow& w, int index) { run_palette_command(w, index); })},
};

}  // namespace

std::span<const PaletteCommand> palette_commands() noexcept { return palette_rows; }

// Walks from the row up through its parents, so an entry inside a disabled submenu counts as
// disabled even when its own test passes. A row without a test does not block. The walk ends at a
// parent id that finds no row, so the parents must not form a ring; an unknown id gives true.
bool menu_row_enabled(const ui::AppWindow& window, std::string_view id) {
  for (const ui::CommandRow* row = ui::find_command_row(id); row; row = ui::find_command_row(row->parent))
    if (row->enabled && !row->enabled(window)) return false;
  return true;
}

QString palette_command_unavailable(std::string_view title) {
  // The ellipsis takes several bytes in UTF-8, so its whole byte length is cut: "Convolve…" gives
  // "Convolve is not available now." A title without one is used as it is.
  if (title.ends_with("…")) title.remove_suffix(std::string_view("…").size());
  return QString::fromUtf8(title.data(), qsizetype(title.size())) + QStringLiteral(" is not available now.");
}

QString full_lower_case(const QString& text) {
  // Works on code points, so a character stored as a surrogate pair is mapped whole.
  const QList<uint> points = text.toUcs4();
  QString lowered;
  lowered.reserve(text.size());
  for (qsizetype i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    if (c < 0x80) {
      // Plain ASCII is shifted by 32 without asking Qt: 'A' (65) becomes 'a' (97), and digits and
      // signs pass through.
      lowered.append(QChar(char16_t(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c)));
    } else if (c == 0x3A3) {
      // Handled apart from Qt's mapping because the result depends on the neighbouring letters,
      // and the call below sees one character at a time. The neighbours are read from the
      // unchanged input, not from the lowered text.
      lowered.append(QChar(char16_t(ends_word(points, i) ? 0x3C2 : 0x3C3)));
    } else {
      // Qt's own mapping takes the multi-character lower cases (U+0130 becomes two characters).
      lowered.append(QString::fromUcs4(&c, 1).toLower());
    }
  }
  return lowered;
}

// Collects characters until a space ends the word: "  Gauss  blur " gives "gauss" and "blur".
std::vector<QString> query_words(const QString& query) {
  std::vector<QString> words;
  QList<uint> word;
  const auto flush = [&] {
    // Two spaces in a row, or one at the start, arrive here with nothing collected; an empty word
    // would add nothing to the match.
    if (word.isEmpty()) return;
    words.push_back(
        full_lower_case(QString::fromUcs4(reinterpret_cast<const char32_t*>(word.constData()), word.size())));
    word.clear();
  };
  for (const uint c : query.toUcs4()) {
    if (is_query_space(c))
      flush();
    else
      word.push_back(c);
  }
  // The last word has no space after it, so it is stored here.
  flush();
  return words;
}

std::vector<std::size_t> match_palette_commands(const QString& query) {
  const std::vector<QString> words = query_words(query);
  const std::vector<QString>& texts = command_texts();
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The order of the words does not matter: "images compare" finds rows 7 and 8, "Side by side"
    // and "Tile open images". With no words the test holds for each row, which gives the full
    // list.
    const bool all =
        std::all_of(words.begin(), words.end(), [&](const QString& word) { return texts[i].contains(word); });
    if (all) matches.push_back(i);
  }
  return matches;
}

void filter_command_palette(ui::AppWindow& window) {
  QStringList titles;
  for (const std::size_t i : match_palette_commands(window.command_query()))
    titles.push_back(ui::row_text(palette_rows[i].title));
  window.set_command_matches(titles);
  // The old row number would point at another command in the new list, so the selection goes back
  // to the top.
  window.set_command_selected(0);
}

void show_command_palette(ui::AppWindow& window) {
  if (window.modal_open()) return;
  // Cleared before the filter runs, because the filter reads the query from the window.
  window.set_command_query(QString());
  filter_command_palette(window);
  window.set_command_palette_visible(true);
}

void run_palette_command(ui::AppWindow& window, int index) {
  // The index counts rows of the filtered list, not of the table, so the matches are worked out
  // again from the query. With "images compare", index 1 is table row 8. The sign is tested before
  // the cast, which would turn -1 into a huge number.
  const std::vector<std::size_t> matches = match_palette_commands(window.command_query());
  // A list without a current row reports -1.
  if (index < 0 || std::size_t(index) >= matches.size()) return;
  window.set_command_palette_visible(false);
  perform(window, palette_rows[matches[std::size_t(index)]]);
}

std::span<const HandlerRow> palette_command_rows() { return palette_row_table; }

}  // namespace app
