/*
 * Carries each save command from its callback to a written file and a status line. A command first
 * takes what it will write, either a document snapshot or finished text, then hands
 * `post_save_panel` a continuation that waits in the shared state until `save_panel_result` takes
 * it out and runs it with the chosen path. Document saves go on to a thread that works on the
 * snapshot alone and posts its result back to `report_save_result`; text saves finish inside the
 * continuation. The state lock is held for short reads and updates and released before a
 * continuation runs or a tab closes. Identity and version, or the results revision, decide whether
 * what was written still matches what is open.
 */
#include "app/commands/file/save.hpp"

#include <fmt/format.h>

#include <QStringList>
#include <charconv>
#include <utility>

#include "app/commands/view/callbacks.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/running_writes.hpp"
#include "app/core/ui_post.hpp"
#include "app/document/tabs.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/paths.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using namespace std::string_view_literals;

// Extensions are written without the leading dot and may have two parts, as in "ome.zarr".
// `save_formats` holds spans into these arrays, so they need static storage, and the first entry
// of each becomes the default file name's extension.
constexpr std::string_view tiff_extensions[] = {"tif"sv, "tiff"sv};
constexpr std::string_view png_extensions[] = {"png"sv};
constexpr std::string_view jpeg_extensions[] = {"jpg"sv, "jpeg"sv};
constexpr std::string_view jpeg_ls_extensions[] = {"jls"sv};
constexpr std::string_view jpeg2000_extensions[] = {"jp2"sv, "j2k"sv, "jpc"sv};
constexpr std::string_view zarr_extensions[] = {"zarr"sv};
constexpr std::string_view ome_zarr_extensions[] = {"ome.zarr"sv};
constexpr std::string_view dicom_extensions[] = {"dcm"sv, "dicom"sv};
constexpr std::string_view mha_extensions[] = {"mha"sv};
constexpr std::string_view mhd_extensions[] = {"mhd"sv};
constexpr std::string_view nifti_extensions[] = {"nii"sv, "nii.gz"sv};

// Indexed by the save code.
constexpr SaveFormatInfo save_formats[] = {
    {"TIFF", tiff_extensions, true},          {"PNG", png_extensions, false},
    {"JPEG", jpeg_extensions, false},         {"JPEG-LS", jpeg_ls_extensions, false},
    {"JPEG2000", jpeg2000_extensions, false}, {"Zarr", zarr_extensions, true},
    {"OME-Zarr", ome_zarr_extensions, true},  {"DICOM", dicom_extensions, true},
    {"MetaImage MHA", mha_extensions, true},  {"MetaImage MHD + RAW", mhd_extensions, true},
    {"NIfTI", nifti_extensions, true},
};

// Every status line of this file passes through here, so raw system error wording is replaced in
// one place, whichever command failed.
void show_save_status(ui::AppWindow& window, const std::string& text) {
  window.set_status_message(to_qstring(ij::io::system_errors_in_words(text)));
}

// Each row ties a callback name and its wiring step to a captureless adapter; the shared bundle is
// supplied by `with_context`, so the adapters hold no state of their own.
constexpr HandlerRow save_row_table[] = {
    {"save_as_tiff", WiringStep::Files,
     with_context<&ui::AppWindow::on_save_as_tiff>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           save_active_document(w, context, 0);
         })},
    {"save_as", WiringStep::Files,
     with_context<&ui::AppWindow::on_save_as>([](ui::AppWindow& w,
                                                 const std::shared_ptr<const AppContext>& context,
                                                 quint8 code) { save_active_document(w, context, code); })},
    {"save_panel_result", WiringStep::Files,
     with_context<&ui::AppWindow::on_save_panel_result>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context, const QString& answer) {
           save_panel_result(w, context, answer);
         })},
    {"save_image_info", WiringStep::Edit,
     with_context<&ui::AppWindow::on_save_image_info>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           save_image_info(w, context);
         })},
    {"save_results_csv", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_save_results_csv>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           save_results_csv(w, context);
         })},
};

}  // namespace

std::span<const HandlerRow> save_command_rows() { return save_row_table; }

std::optional<SaveFormatInfo> save_format_info(std::uint8_t code) {
  // The table has eleven entries, so codes 0 to 10 pass and 11 or more give no format. The same
  // code is later cast to `ij::io::SaveFormat`, so the order of the table must agree with that
  // enum.
  if (code >= std::size(save_formats)) return std::nullopt;
  return save_formats[code];
}

std::string save_panel_title(const SaveFormatInfo& info) {
  return fmt::format("Save {} — {}", info.filter_name,
                     info.whole_dataset ? "whole dataset" : "current plane");
}

std::string file_stem(std::string_view title) {
  const std::size_t dot = title.rfind('.');
  return std::string(dot == std::string_view::npos ? title : title.substr(0, dot));
}

void post_save_panel(const SharedContext& context, SavePanelRequest request, SavePanelContinuation then) {
  // The task holds the window and the state weakly, so a panel still waiting in the event loop
  // does not keep either alive.
  post_to_ui_or_stop([window = context->window, state = std::weak_ptr(context->state),
                      request = std::move(request), then = std::move(then)]() mutable {
    const auto w = window.lock();
    const auto s = state.lock();
    if (!w || !s) return;
    // Stored before the panel becomes visible, so that an answer finds its continuation. There is
    // one slot: a second request replaces a continuation that is still waiting, and the replaced
    // one never runs.
    s->lock()->pending_save_panel = std::move(then);
    QStringList extensions;
    for (const std::string& extension : request.extensions) extensions.push_back(to_qstring(extension));
    w->set_save_panel_title(to_qstring(request.title));
    w->set_save_panel_filter_name(to_qstring(request.filter_name));
    w->set_save_panel_extensions(extensions);
    w->set_save_panel_default_name(to_qstring(request.default_name));
    w->set_save_panel_folder(to_qstring(s->lock()->panel_start_folder().string()));
    // Shown last, once title, filter, default name and folder belong to this request; otherwise
    // the panel could appear with the previous request's values.
    w->set_save_panel_visible(true);
  });
}

void save_panel_result(ui::AppWindow& window, const SharedContext& context, const QString& answer) {
  // Read before the panel is hidden, because the test below needs to know whether this answer
  // belongs to a panel that was really open.
  const bool shown = window.save_panel_visible();
  window.set_save_panel_visible(false);
  SavePanelContinuation then;
  {
    // Taking the continuation empties the slot even when the answer is then dropped, so a
    // cancelled save cannot run on a later answer. It is called after this lock ends, since
    // continuations such as the CSV one lock the state themselves.
    auto state = context->state->lock();
    then = std::exchange(state->pending_save_panel, nullptr);
  }
  if (!shown || answer.isEmpty() || !then) return;
  const std::filesystem::path chosen = local_path(answer);
  // Remembered before the continuation runs, so the choice is kept even if the write then fails.
  context->state->lock()->remember_panel_answer(chosen);
  then(window, context, chosen);
}

void save_active_document(ui::AppWindow& window, const SharedContext& context, std::uint8_t code) {
  std::optional<DocumentSnapshot> snapshot;
  {
    // The snapshot is taken under the lock, but the save starts after it is released; edits made
    // while the panel is open do not reach the file.
    auto state = context->state->lock();
    if (const ImageEntry* entry = state->active_entry()) snapshot = snapshot_document(*entry);
  }
  if (snapshot) save_document_as(window, context, std::move(*snapshot), false, code);
}

void save_document_as(ui::AppWindow&, const SharedContext& context, DocumentSnapshot snapshot,
                      bool close_after, std::uint8_t code) {
  const std::optional<SaveFormatInfo> info = save_format_info(code);
  if (!info) return;
  SavePanelRequest request;
  request.title = save_panel_title(*info);
  request.filter_name = std::string(info->filter_name);
  for (const std::string_view extension : info->extensions) request.extensions.emplace_back(extension);
  // Built before the snapshot is moved into the continuation below. A document titled "cells.tif"
  // is offered as "cells.png" for code 1 and as "cells.ome.zarr" for code 6.
  request.default_name =
      fmt::format("{}.{}", file_stem(snapshot.document.display_title()), info->extensions[0]);
  post_save_panel(
      context, std::move(request),
      [snapshot = std::move(snapshot), close_after, code](ui::AppWindow& window, const SharedContext& context,
                                                          const std::filesystem::path& path) {
        start_save_worker(window, context, snapshot, path, ij::io::SaveFormat(code), close_after);
      });
}

void start_save_worker(ui::AppWindow& window, const SharedContext& context, DocumentSnapshot snapshot,
                       std::filesystem::path destination, ij::io::SaveFormat format, bool close_after) {
  show_save_status(window, fmt::format("Saving {}…", destination.string()));
  // Counted as running until its outcome is posted, so that a quit waits for it.
  auto writing = std::make_shared<RunningWrites::Handle>(running_writes().begin(destination.string()));
  // The thread gets its own snapshot and only weak references to the window and the bundle, so it
  // needs no state lock while writing and a long save does not keep the window open.
  spawn_command_thread("save", [window = context->window, weak = std::weak_ptr(context),
                                snapshot = std::move(snapshot), destination = std::move(destination), format,
                                close_after, writing = std::move(writing)]() mutable {
    // Must come before the result is built, which moves the snapshot away.
    auto outcome = ij::io::save_volume(destination, snapshot.document, format);
    auto result = std::make_shared<SaveResult>(
        SaveResult{std::move(snapshot), destination.string(), std::move(outcome), close_after});
    // No event loop to take it: the result is dropped.
    (void)post_completion(window, Completion{{}, [weak, result](ui::AppWindow& w) {
                                               if (const auto context = weak.lock())
                                                 report_save_result(w, *context, std::move(*result));
                                               // No refresh is requested because
                                               // `report_save_result` updates the tabs, the title
                                               // and the status line itself.
                                               return Refresh::None;
                                             }});
    // Ends the running count here, after the post, instead of whenever the thread's closure
    // happens to be destroyed.
    writing.reset();
  });
}

void report_save_result(ui::AppWindow& window, const AppContext& context, SaveResult result) {
  // A failed save leaves the entry untouched and its tab open, even when closing was asked for.
  if (!result.outcome) {
    show_save_status(window, fmt::format("Save failed: {}", result.outcome.error().text()));
    return;
  }
  const ij::io::SaveOutcome& outcome = *result.outcome;
  // Without a TIFF the entry keeps its path and unsaved mark, and `close_after` is ignored. A JPEG
  // of one plane reads "Saved a.jpg (current plane; lossy; unsaved status kept; …)".
  if (!outcome.wrote_tiff) {
    show_save_status(window,
                     fmt::format("Saved {} ({}; {}unsaved status kept; TIFF also saves display settings)",
                                 result.path, outcome.single_plane ? "current plane" : "whole dataset",
                                 outcome.wrote_jpeg ? "lossy; " : ""));
    return;
  }
  SnapshotState where = SnapshotState::Closed;
  std::optional<std::string> active_title;
  {
    auto state = context.state->lock();
    // The index is valid only under this lock, so the entry is updated in the same block. A
    // changed or closed document is left alone.
    const SnapshotLocation location = locate_snapshot_document(state->documents, result.snapshot);
    where = location.state;
    if (where == SnapshotState::Unchanged) {
      ImageEntry& entry = state->documents[location.index];
      entry.document.path = std::filesystem::path(result.path);
      entry.document.name.reset();
      mark_document_saved(entry);
    }
    // Read after the path update so that it reflects the new path if the saved document is active;
    // the active tab may also be a different one.
    if (const ImageEntry* active = state->active_entry()) active_title = active->document.display_title();
  }
  sync_tabs_to_window(window, context.state);
  if (active_title) window.set_window_title(to_qstring(*active_title));
  const std::string_view note = where == SnapshotState::Unchanged ? ""sv
                                : where == SnapshotState::Changed
                                    ? " — saved the earlier version; newer changes remain open"sv
                                    : " — source image is closed"sv;
  show_save_status(window, fmt::format("Saved {}{}", result.path, note));
  if (where != SnapshotState::Unchanged || !result.close_after) return;
  // The tab is found again by identity, and closed only while it is still the version written.
  std::optional<std::uint64_t> index;
  {
    // The earlier index is not reused: the lock was released in between, so tabs may have moved.
    // Without a match nothing is closed.
    auto state = context.state->lock();
    for (std::size_t i = 0; i < state->documents.size(); ++i)
      if (state->documents[i].identity == result.snapshot.identity &&
          state->documents[i].version == result.snapshot.version)
        index = i;
  }
  if (index) close_document(window, context, *index);
}

std::expected<void, ij::io::IoError> write_text_atomically(const std::filesystem::path& destination,
                                                           std::string_view text) {
  // The text is handed over as its exact bytes, with no terminator added and no line endings
  // converted.
  return ij::io::write_bytes_atomically(destination, std::as_bytes(std::span(text.data(), text.size())));
}

void save_image_info(ui::AppWindow& window, const SharedContext& context) {
  if (!window.image_info_visible()) return;
  // The text is captured now, so the file holds what the dialog showed when the command started,
  // even if the dialog changes or closes before the panel answers.
  post_save_panel(context, {"", "Text", {"txt"}, "ImageInfo.txt"},
                  [text = window.image_info_text().toStdString()](ui::AppWindow& w, const SharedContext&,
                                                                  const std::filesystem::path& path) {
                    std::string error;
                    // A wrong extension skips the write altogether, so the chosen path is not
                    // touched. Both kinds of failure fill `error`, and an empty string means the
                    // text was written.
                    if (ij::io::lowercase_extension(path) != "txt") {
                      error = "Choose a .txt file for the report.";
                    } else if (auto written = write_text_atomically(path, text); !written) {
                      error = written.error().text();
                    }
                    show_save_status(w, error.empty()
                                            ? fmt::format("Saved {}", path.string())
                                            : fmt::format("Could not save image information: {}", error));
                  });
}

std::string results_csv_text(const AppState& state) {
  return results_csv_text(state.result_column_codes, state.result_table_rows);
}

void save_results_csv(ui::AppWindow&, const SharedContext& context) {
  std::string text;
  std::uint64_t revision = 0;
  {
    // Text and revision are read under one lock so that they describe the same table.
    auto state = context->state->lock();
    text = results_csv_text(*state);
    revision = state->results_revision;
  }
  post_save_panel(context, {"", "CSV", {"csv"}, "Results.csv"},
                  [text = std::move(text), revision](ui::AppWindow& w, const SharedContext& context,
                                                     const std::filesystem::path& path) {
                    if (auto written = write_text_atomically(path, text); !written) {
                      show_save_status(w, fmt::format("Save failed: {}", written.error().text()));
                      return;
                    }
                    {
                      auto state = context->state->lock();
                      // If revision 7 was written but the table has reached 8 while the panel was
                      // open, the saved revision stays as it was and the newer rows still count as
                      // unsaved.
                      if (state->results_revision == revision) state->results_saved_revision = revision;
                    }
                    show_save_status(w, fmt::format("Saved {}", path.string()));
                  });
}

void install_save_answers(AppContext& context) {
  // Uses code 0 because only a TIFF save reaches the step that closes the tab; with another format
  // the close request would have no effect.
  context.save_and_close = [](ui::AppWindow& window, const SharedContext& shared,
                              const DocumentSnapshot& snapshot) {
    save_document_as(window, shared, snapshot, true, 0);
  };
}

}  // namespace app
