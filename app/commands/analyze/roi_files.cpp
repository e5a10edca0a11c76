/*
 * Moves ROI records between disk and the ROI Manager's list. Both commands open a panel first, and
 * the chosen path comes back later to `open_roi_set_file` or `save_roi_set_file`. Disk work runs
 * without the state lock, which is taken only to copy, extend or compare the list.
 * `roi_list_saved` is the copy that tells whether the list has unsaved edits, and it changes only
 * through `mark_rois_saved`.
 */
#include "app/commands/analyze/roi_files.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <cctype>
#include <expected>
#include <utility>

#include "app/commands/file/open.hpp"
#include "app/commands/file/save.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/roi_overlay.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/roi/roi.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

// A path such as "cell.ROI" matches as well. The lambda takes `unsigned char` because
// `std::tolower` is undefined for negative values, which a plain `char` can hold for non-ASCII
// bytes.
bool has_roi_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char ch) { return char(std::tolower(ch)); });
  return extension == ".roi";
}

// A single record is wrapped in a set of one, so the caller appends and counts both kinds of file
// the same way. Each failure returns the error of the step that failed.
std::expected<ij::io::RoiSet, ij::io::IoError> read_roi_file_or_set(const std::filesystem::path& path) {
  if (has_roi_extension(path)) {
    auto file = ij::io::SharedFile::open(path);
    if (!file) return std::unexpected(std::move(file).error());
    auto bytes = file->read_bounded(max_roi_file_bytes, "ROI");
    if (!bytes) return std::unexpected(std::move(bytes).error());
    auto record = ij::io::read_roi(std::as_bytes(std::span(*bytes)), path.filename().string());
    if (!record) return std::unexpected(std::move(record).error());
    ij::io::RoiSet one;
    one.records.push_back(std::move(*record));
    return one;
  }
  ij::io::RoiSetLimits limits = ij::io::default_roi_set_limits();
  return ij::io::read_roi_set(path, limits);
}

// The table has static storage, so the span from `roi_file_rows` stays valid for the whole run.
constexpr HandlerRow roi_file_row_table[] = {
    {"open_roi_set", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_open_roi_set>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           open_roi_set(w, context->state);
         })},
    {"save_roi_set", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_save_roi_set>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           save_roi_set(w, context);
         })},
};

}  // namespace

// The four-iterator `std::equal` also compares lengths, so a list that has merely grown past
// `written` does not count as saved. `written` may view `state.roi_list` itself, as it does after
// opening into an empty list.
void mark_rois_saved(AppState& state, std::span<const ij::io::RoiRecord> written) {
  if (!std::equal(state.roi_list.begin(), state.roi_list.end(), written.begin(), written.end())) return;
  state.roi_list_saved.assign(written.begin(), written.end());
}

void open_roi_set(ui::AppWindow& window, const SharedAppState& state) {
  show_open_panel(window, state, int(ui::OpenPanelMode::RoiSet));
}

void open_roi_set_file(ui::AppWindow& window, const SharedAppState& state,
                       const std::filesystem::path& path) {
  auto read = read_roi_file_or_set(path);
  if (!read) {
    // The reason names no file: the status line names it, once.
    window.set_status_message(to_qstring(fmt::format("Could not open ROIs: {}: {}", path.string(),
                                                     ij::io::system_errors_in_words(read.error().text()))));
    return;
  }
  const std::size_t count = read->records.size();
  {
    auto locked = state->lock();
    // Must be read before the append. Three records opened into an empty list count as saved;
    // opened after two existing ones they make five, and the saved copy stays as it was.
    const bool was_empty = locked->roi_list.empty();
    for (ij::io::RoiRecord& record : read->records) locked->roi_list.push_back(std::move(record));
    if (was_empty) mark_rois_saved(*locked, locked->roi_list);
  }
  refresh_roi_overlay(window, state);
  window.set_rois_visible(true);
  const std::string skipped =
      read->skipped > 0 ? fmt::format(" ({} unsupported skipped)", read->skipped) : std::string();
  window.set_status_message(to_qstring(fmt::format("Opened {} ROIs{}", count, skipped)));
}

void save_roi_set(ui::AppWindow&, const SharedContext& context) {
  // The lock lasts only for this statement, so later edits to the list do not reach the copy being
  // saved.
  std::vector<ij::io::RoiRecord> records = context->state->lock()->roi_list;
  if (records.empty()) return;
  const ij::io::RoiSavePanel panel = ij::io::roi_save_panel(records);
  post_save_panel(context, {"", panel.filter_label, panel.extensions, panel.file_name},
                  [records = std::move(records)](ui::AppWindow& w, const SharedContext& c,
                                                 const std::filesystem::path& path) {
                    save_roi_set_file(w, c->state, records, path);
                  });
}

void save_roi_set_file(ui::AppWindow& window, const SharedAppState& state,
                       const std::vector<ij::io::RoiRecord>& records, const std::filesystem::path& path) {
  if (auto saved = ij::io::save_roi_set(path, records); !saved) {
    window.set_status_message(
        to_qstring(fmt::format("Save failed: {}", ij::io::system_errors_in_words(saved.error().text()))));
    return;
  }
  // Reached only after a successful write. If a ROI was added or renamed while the panel was open,
  // the comparison fails and the list still counts as unsaved.
  mark_rois_saved(*state->lock(), records);
  window.set_status_message(to_qstring(fmt::format("Saved {} ROIs to {}", records.size(), path.string())));
}

std::span<const HandlerRow> roi_file_rows() { return roi_file_row_table; }

}  // namespace app
