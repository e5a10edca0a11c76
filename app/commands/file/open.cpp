/*
 * Turns file, folder, drop and panel events into open requests and brings their results back as
 * tabs, questions or status texts. `open_paths` announces the load and posts a task; that task
 * classifies the request and starts a worker, whose finish callback posts `finish_open` back to
 * the UI thread. Outcomes that need an answer go into `pending_opens` in the shared state, and
 * `process_prompt_queue` shows them one at a time. An answer starts another open through the same
 * road. The window's `opens_in_progress` is raised once per started load and lowered once in
 * `finish_open`.
 */
#include "app/commands/file/open.hpp"

#include <fmt/format.h>

#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/commands/analyze/roi_files.hpp"
#include "app/commands/file/zarr_chooser.hpp"
#include "app/commands/view/callbacks.hpp"
#include "app/core/handlers.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/settings.hpp"
#include "app/core/ui_post.hpp"
#include "app/document/questions.hpp"
#include "app/document/tabs.hpp"
#include "ij-io/zarr/ngff/collection.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

std::vector<std::filesystem::path> local_paths(const QStringList& entries) {
  std::vector<std::filesystem::path> paths;
  paths.reserve(std::size_t(entries.size()));
  for (const auto& entry : entries) paths.push_back(local_path(entry));
  return paths;
}

}  // namespace

// Saturates at INT_MAX instead of overflowing. Each call has to be matched by a load that ends in
// `finish_open`, which does the lowering.
void raise_opens_in_progress(ui::AppWindow& window) {
  const int count = window.opens_in_progress();
  window.set_opens_in_progress(count == INT_MAX ? count : count + 1);
}

// Callers raise `opens_in_progress` first, because the `finish_open` that ends this request lowers
// it. The label and the path list are given both to the job and to the finish callback, so they
// are copied into the job before being moved.
void start_open_request(const std::weak_ptr<ui::AppWindow>& window, const OpenContext& context,
                        OpenRequest request, std::string label, SharedPathList paths) {
  OpenJob job;
  job.request = std::move(request);
  job.label = label;
  job.paths = paths;
  // The lookup uses `job.request`, since `request` has already been moved from. When a read for
  // this request is waiting, the worker receives it with the job.
  if (context->open_head_start)
    if (auto read = context->open_head_start->take(job.request)) job.head_start = std::move(*read);
  // The callback holds the context weakly, so a long load does not keep it alive; if it is gone
  // when the posted task runs, the result is dropped. The label and paths are moved on when it
  // runs, so it can report one result.
  job.finish = [window, weak = std::weak_ptr<const AppContext>(context), label = std::move(label),
                paths = std::move(paths)](OpenResult result) mutable {
    // An event loop that no longer runs drops the outcome here, on the worker.
    (void)post_to_ui([window, weak, label = std::move(label), paths = std::move(paths),
                      result = std::move(result)]() mutable {
      if (const auto context = weak.lock()) finish_open(window, context, label, paths, std::move(result));
    });
  };
  start_open_worker(std::move(job));
}

namespace {

// The open task: the request's paths are collected, a `Path` is classified, and the worker starts.
void open_task(const std::weak_ptr<ui::AppWindow>& window, const OpenContext& context, OpenRequest request,
               std::string label) {
  if (!window.lock()) return;
  // Collected before the next statement, which moves the request into the classification.
  auto paths = std::make_shared<const std::vector<std::filesystem::path>>(open_request_paths(request));
  start_open_request(window, context, classify_open_request(std::move(request)), std::move(label),
                     std::move(paths));
}

// The open panel's answer: one file opens directly, several ask how; a folder opens as a folder.
void open_panel_result(ui::AppWindow& window, const OpenContext& context, const QStringList& entries) {
  // Read before the flag is cleared, so an answer arriving while no panel is shown is ignored. The
  // flag is cleared ahead of the empty check because an answer without paths has to close the
  // panel too.
  const bool shown = window.open_panel_visible();
  window.set_open_panel_visible(false);
  auto paths = local_paths(entries);
  if (paths.empty() || !shown) return;
  // Comes before the branches below, which move the first path away.
  context->state->lock()->remember_panel_answer(paths.front());
  if (window.open_panel_mode() == int(ui::OpenPanelMode::RoiSet)) {
    open_roi_set_file(window, context->state, paths.front());
  } else if (window.open_panel_mode() == int(ui::OpenPanelMode::Folder)) {
    open_paths(window, context, {OpenRequest::Folder{std::move(paths.front())}});
  } else if (paths.size() == 1) {
    // The image panel answers a Zarr store with its folder, which opens as the folder it is.
    std::error_code ec;
    // The `error_code` overload does not throw; a path that cannot be examined counts as no
    // directory and goes on as a file.
    if (std::filesystem::is_directory(paths.front(), ec))
      open_paths(window, context, {OpenRequest::Folder{std::move(paths.front())}});
    else
      open_paths(window, context, {OpenRequest::File{std::move(paths.front())}});
  } else {
    enqueue_prompt(window, context, {OpenQuestion::OpenSeveral{std::move(paths)}});
  }
}

// The DICOM series of the same open that could not be built: how many, the first with its file and reason.
void report_failed_series(ui::AppWindow& window, const std::vector<std::string>& failures) {
  if (failures.empty()) return;
  // Appends to the message already in the window, so it has to run after the documents were added.
  // The file's text is substituted last, which leaves a percent sign in it alone. Three failures
  // end in "3 series not opened: {first} (and 2 more)".
  QString text =
      window.status_message() +
      QStringLiteral(" · %1 series not opened: %2").arg(failures.size()).arg(to_qstring(failures.front()));
  if (failures.size() > 1) text += QStringLiteral(" (and %1 more)").arg(failures.size() - 1);
  window.set_status_message(text);
}

void apply_documents(ui::AppWindow& window, const OpenContext& context, ij::io::OpenOutcome outcome,
                     const SharedPathList& paths) {
  // One overload per kind of outcome. The struct holds references and lives just for the visit. A
  // `Batch` goes back through `apply_open_outcome` for each element, so nested batches are
  // unfolded in order.
  struct Apply {
    ui::AppWindow& window;
    const OpenContext& context;
    const SharedPathList& paths;
    void operator()(ij::io::OpenOutcome::Document& d) const {
      // A count of zero becomes no value, so that the tab is added as one with nothing skipped.
      add_opened_document(window, *context, std::move(d.document),
                          d.skipped > 0 ? std::optional(d.skipped) : std::nullopt);
      report_failed_series(window, d.failures);
    }
    void operator()(ij::io::OpenOutcome::Documents& d) const {
      for (auto& document : d.documents)
        add_opened_document(window, *context, std::move(document), std::nullopt);
      report_failed_series(window, d.failures);
    }
    void operator()(ij::io::OpenOutcome::ZarrChoice& choice) const {
      const std::size_t rows = choice.collection->channel_rows.size();
      {
        // The block releases the state before `process_prompt_queue`, which takes the same lock.
        // The prompt starts with a 1 for each channel row, so all channels are selected at first.
        auto state = context->state->lock();
        state->pending_opens.emplace_back(ChannelPrompt{std::vector<std::uint8_t>(rows, 1),
                                                        std::move(choice.path), choice.collection, paths});
      }
      process_prompt_queue(window, context);
    }
    void operator()(ij::io::OpenOutcome::ChannelGroups& groups) const {
      enqueue_prompt(window, context,
                     {OpenQuestion::FolderGroups{std::move(groups.folder), std::move(groups.prefixes)}});
    }
    void operator()(ij::io::OpenOutcome::Batch& batch) const {
      for (auto& element : batch.outcomes) apply_open_outcome(window, context, std::move(element), paths);
    }
  };
  std::visit(Apply{window, context, paths}, outcome.value);
}

}  // namespace

// The panels are shown by the window's open-panel host while `open_panel_visible` is set, as
// `open_panel_mode` says.
void show_open_panel(ui::AppWindow& window, const SharedAppState& state, int mode) {
  // While a modal is open the request for a panel is dropped, not queued. Folder and mode are set
  // before the visible flag, so they are in place when the panel appears.
  if (window.modal_open()) return;
  window.set_open_panel_folder(to_qstring(state->lock()->panel_start_folder().string()));
  window.set_open_panel_mode(mode);
  window.set_open_panel_visible(true);
}

// The label is taken first because the request is moved into the posted task. The count and the
// "Loading" text are set at once, while the open itself starts from the event loop after this call
// has returned.
void open_paths(ui::AppWindow& window, const OpenContext& context, OpenRequest request) {
  std::string label = open_request_label(request);
  raise_opens_in_progress(window);
  window.set_status_message(QStringLiteral("Loading %1…").arg(to_qstring(label)));
  post_to_ui_or_stop([window = context->window, weak = std::weak_ptr<const AppContext>(context),
                      request = std::move(request), label = std::move(label)]() mutable {
    if (const auto context = weak.lock()) open_task(window, context, std::move(request), std::move(label));
  });
}

namespace {

void erase_all(std::string& text, std::string_view what) {
  // Searches from the start after each removal, so a match formed by joining the two sides goes as
  // well: "ZaZarr: rr: " loses its middle and then the rest. The empty check comes first because
  // an empty pattern is found at 0 for ever and the loop would not end.
  for (std::size_t at; !what.empty() && (at = text.find(what)) != std::string::npos;)
    text.erase(at, what.size());
}

// The Zarr road wraps a reason in its context tag and the paths of the store, the node and the metadata
// file at each level: the tags go, paths inside the opened item are given relative to it (it is named at
// the head of the line), a part named twice in a row once, the internal name of a plane as the plane's
// position, and a JSON parser's report as the line and column where the file stops being JSON.
std::string tidy_zarr_reason(std::string text, std::string_view label) {
  erase_all(text, "Zarr: ");
  if (!label.empty()) {
    // With the label "/d/a.zarr", "/d/a.zarr/0/zarr.json: bad" becomes "0/zarr.json: bad". An
    // empty label is skipped, as it would strip every slash and every ": " from the text.
    erase_all(text, std::string(label) + "/");
    erase_all(text, std::string(label) + ": ");
  }
  // "failed to load Zarr C{c} Z{z} T{t}: ", and the provider's name of the plane after it, as the
  // plane's position "plane C{c+1} Z{z+1} T{t+1}: ".
  const auto number_at = [&text](std::size_t& at) -> std::optional<std::uint64_t> {
    // `at` moves past the digits only on success. Signs, blanks and numbers beyond 64 bits give no
    // value.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc{}) return std::nullopt;
    at = std::size_t(end - text.data());
    return value;
  };
  const auto literal_at = [&text](std::size_t& at, std::string_view word) {
    // A mismatch leaves `at` where it was, so the caller can go on from the same position. A text
    // that ends inside the word simply compares unequal.
    if (text.compare(at, word.size(), word) != 0) return false;
    at += word.size();
    return true;
  };
  // Turns "failed to load Zarr C0 Z4 T2: " into "plane C1 Z5 T3: ". Each step runs only if the one
  // before it matched, so testing `t` at the end covers the whole chain.
  for (std::size_t from = 0, at; (at = text.find("failed to load Zarr C", from)) != std::string::npos;) {
    std::size_t end = at + std::string_view("failed to load Zarr C").size();
    const auto c = number_at(end);
    const bool z_ok = c && literal_at(end, " Z");
    const auto z = z_ok ? number_at(end) : std::nullopt;
    const bool t_ok = z && literal_at(end, " T");
    const auto t = t_ok ? number_at(end) : std::nullopt;
    if (!t || !literal_at(end, ": ")) {
      // Moves one character on, otherwise the search would find the same unmatched place again and
      // never end.
      from = at + 1;
      continue;
    }
    // The provider's own name of the same plane, when it follows.
    if (std::size_t inner = end; literal_at(inner, "Zarr ")) {
      const std::size_t colon = text.find(": ", inner);
      if (colon != std::string::npos && colon - inner < 64 &&
          text.substr(inner, colon - inner).find(" fixed") != std::string::npos)
        end = colon + 2;
    }
    const std::string plane = fmt::format("plane C{} Z{} T{}: ", *c + 1, *z + 1, *t + 1);
    text.replace(at, end - at, plane);
    // Continues behind the inserted text; `at` and `end` refer to the string as it was before the
    // replacement.
    from = at + plane.size();
  }
  // A JSON parser's report: where the file stops being JSON.
  if (const std::size_t at = text.find("[json.exception.parse_error."); at != std::string::npos) {
    const std::size_t line_at = text.find("parse error at line ", at);
    // 20 is the length of "parse error at line ". A missing phrase keeps the cursor at `npos`,
    // which the next line reads as no position known.
    std::size_t cursor = line_at == std::string::npos ? line_at : line_at + 20;
    const auto line = cursor == std::string::npos ? std::nullopt : number_at(cursor);
    const auto column = line && literal_at(cursor, ", column ") ? number_at(cursor) : std::nullopt;
    text.replace(at, std::string::npos,
                 column ? fmt::format("not valid JSON (line {}, column {})", *line, *column)
                        : std::string("not valid JSON"));
  }
  // "zarr.json: zarr.json: …" once.
  std::vector<std::string> parts;
  // Splits at ": " and skips a part equal to the one before it: "zarr.json: zarr.json: bad" gives
  // "zarr.json: bad". The last part is kept even when it repeats, so the reason itself is not
  // lost, and equal parts that are not neighbours both stay.
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(": ", from);
    std::string part = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (parts.empty() || parts.back() != part || at == std::string::npos) parts.push_back(std::move(part));
    if (at == std::string::npos) break;
    from = at + 2;
  }
  text.clear();
  for (std::size_t k = 0; k < parts.size(); ++k) text += (k == 0 ? "" : ": ") + parts[k];
  return text;
}

}  // namespace

// Builds the status line with the label named once, at its head. A leading "{label}: " in the
// error is cut, provided something follows it: label "a.tif" with "a.tif: bad header" gives "Could
// not open a.tif: bad header". The Zarr clean-up runs only on texts that carry the "Zarr: " tag.
std::string open_failure_text(std::string_view label, std::string_view error) {
  std::string_view reason = error;
  if (reason.size() > label.size() + 2 && reason.starts_with(label) && reason.substr(label.size(), 2) == ": ")
    reason.remove_prefix(label.size() + 2);
  std::string text = ij::io::system_errors_in_words(reason);
  if (text.find("Zarr: ") != std::string::npos) text = tidy_zarr_reason(std::move(text), label);
  // A folder's reason names the folder again ("no supported images found in {folder} (…)").
  const std::string again = " in " + std::string(label);
  // The label has to end at a blank or at the end of the text, so "/data" is not replaced inside
  // "/database". "no supported images found in /data (3 files)" becomes "no supported images found
  // in it (3 files)". Only the first occurrence is looked at.
  if (const std::size_t at = text.find(again);
      !label.empty() && at != std::string::npos &&
      (at + again.size() == text.size() || text[at + again.size()] == ' '))
    text.replace(at, again.size(), " in it");
  return "Could not open " + std::string(label) + ": " + text;
}

// Runs on the UI thread for failures and successes alike. The count is lowered, with a floor of 0,
// before the outcome is applied, because applying it can start another open that raises the count
// again.
void finish_open(const std::weak_ptr<ui::AppWindow>& weak, const OpenContext& context,
                 const std::string& label, const SharedPathList& paths, OpenResult result) {
  const auto window = weak.lock();
  if (!window) return;
  const int count = window->opens_in_progress();
  window->set_opens_in_progress(count < 2 ? 0 : count - 1);
  if (!result) {
    window->set_status_message(to_qstring(open_failure_text(label, result.error().text())));
    return;
  }
  apply_open_outcome(*window, context, std::move(*result), paths);
}

void apply_open_outcome(ui::AppWindow& window, const OpenContext& context, ij::io::OpenOutcome outcome,
                        const SharedPathList& paths) {
  apply_documents(window, context, std::move(outcome), paths);
}

void add_opened_document(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                         std::optional<std::uint64_t> skipped) {
  // The recent list is updated before the document is moved into its tab, since its path is read
  // here. A document without a path leaves the list as it is.
  if (document.path) {
    QStringList recent;
    for (const auto& entry : recent_paths_model(remember_recent_path(settings_directory(), *document.path)))
      recent << to_qstring(entry);
    window.set_recent_files(recent);
  }
  add_document(window, context, std::move(document), skipped, false);
}

void enqueue_prompt(ui::AppWindow& window, const OpenContext& context, OpenQuestion question) {
  // The temporary lock ends with this statement, which the next call needs because it locks the
  // state itself. With a modal open the question stays queued for a later pass.
  context->state->lock()->pending_opens.emplace_back(std::move(question));
  process_prompt_queue(window, context);
}

// Takes prompts in the order they were queued and returns after showing one. The loop goes round
// again only when a selection opened without a question. Both the modal flag and
// `pending_channel_prompt` hold the queue back, so two prompts do not overlap.
void process_prompt_queue(ui::AppWindow& window, const OpenContext& context) {
  for (;;) {
    if (window.modal_open()) return;
    std::optional<PendingPrompt> prompt;
    {
      auto state = context->state->lock();
      if (state->pending_channel_prompt || state->pending_opens.empty()) return;
      // Taken out under the lock and shown after it is released, since the functions that show it
      // receive the state themselves.
      prompt = std::move(state->pending_opens.front());
      state->pending_opens.pop_front();
    }
    if (auto* channels = std::get_if<ChannelPrompt>(&*prompt)) {
      show_channel_prompt(window, context->state, std::move(*channels));
      return;
    }
    auto& question = std::get<OpenQuestion>(*prompt);
    // Several paths that `selection_holds_dataset` accepts need no question and are opened
    // together as `Files`.
    if (auto* several = std::get_if<OpenQuestion::OpenSeveral>(&question.value);
        several && !several->paths.empty() && selection_holds_dataset(several->paths)) {
      open_paths(window, context, {OpenRequest::Files{std::move(several->paths)}});
      continue;
    }
    Question shown;
    // The dialog gets a copy of the question, because the original moves into the answer callback,
    // which needs it to build the request for the pressed button.
    std::visit([&shown](const auto& open) { shown.value = open; }, question.value);
    ask_question(window, context->state, std::move(shown),
                 [asked = std::move(question)](ui::AppWindow& window, const OpenContext& context,
                                               std::uint8_t button) {
                   if (auto request = answer_request(asked, button)) {
                     open_paths(window, context, std::move(*request));
                   } else if (std::holds_alternative<OpenQuestion::FolderGroups>(asked.value)) {
                     // The folder's open ended in this question; cancelled, nothing is loading any more.
                     window.set_status_message(QStringLiteral("Folder open canceled"));
                   }
                 });
    return;
  }
}

void zarr_channels_result(ui::AppWindow& window, const OpenContext& context, bool open) {
  // The prompt is taken out of the state for both answers, so a cancel clears it too. An answer
  // with no prompt waiting does nothing.
  std::optional<ChannelPrompt> prompt = take_channel_prompt(window, context->state, open);
  if (!prompt) return;
  if (!open) {
    window.set_status_message(QStringLiteral("Zarr open canceled"));
    return;
  }
  // This road calls `start_open_request` directly and bypasses `open_paths`, so it raises the
  // count and sets the message itself. The open that led to the question was already counted down
  // in `finish_open`.
  raise_opens_in_progress(window);
  window.set_status_message(QStringLiteral("Loading %1…").arg(to_qstring(prompt->label)));
  std::vector<bool> selected;
  selected.reserve(prompt->selected.size());
  for (const std::uint8_t on : prompt->selected) selected.push_back(on != 0);
  start_open_request(context->window, context,
                     {OpenRequest::ZarrChannels{std::move(prompt->collection), std::move(selected)}},
                     std::move(prompt->label), std::move(prompt->paths));
}

void open_system_files(ui::AppWindow& window, const OpenContext& context,
                       std::vector<std::filesystem::path> paths) {
  // A lone path is sent as `Path`, which the open task classifies. From a longer list the empty
  // entries are dropped first, and a single survivor opens as `File`: an empty path plus "/a.tif"
  // opens "/a.tif" without a question.
  if (paths.size() == 1) {
    open_paths(window, context, {OpenRequest::Path{std::move(paths.front())}});
    return;
  }
  std::erase_if(paths, [](const std::filesystem::path& path) { return path.empty(); });
  if (paths.empty()) return;
  if (paths.size() == 1) {
    open_paths(window, context, {OpenRequest::File{std::move(paths.front())}});
    return;
  }
  enqueue_prompt(window, context, {OpenQuestion::OpenSeveral{std::move(paths)}});
}

std::function<void(std::vector<std::filesystem::path>)> make_open_file_handler(
    std::weak_ptr<ui::AppWindow> window, const AppContext& context) {
  // The context is copied once, when the handler is made, and the closure owns that copy; the
  // loads it starts refer to it weakly. The window is held weakly, so a call after it has closed
  // does nothing.
  return [window = std::move(window),
          context = std::make_shared<const AppContext>(context)](std::vector<std::filesystem::path> paths) {
    if (const auto w = window.lock()) open_system_files(*w, context, std::move(paths));
  };
}

namespace {

void show_panel(ui::AppWindow& w, const OpenContext& context, ui::OpenPanelMode mode) {
  show_open_panel(w, context->state, int(mode));
}

// Ties the window's signals to the functions above. A drop is ignored while a modal is open, and
// an empty requested path is ignored as well.
constexpr HandlerRow open_row_table[] = {
    {"open_file", WiringStep::Files,
     with_context<&ui::AppWindow::on_open_file>(
         [](ui::AppWindow& w, const OpenContext& c) { show_panel(w, c, ui::OpenPanelMode::Files); })},
    {"open_folder", WiringStep::Files,
     with_context<&ui::AppWindow::on_open_folder>(
         [](ui::AppWindow& w, const OpenContext& c) { show_panel(w, c, ui::OpenPanelMode::Folder); })},
    {"open_path_requested", WiringStep::Files,
     with_context<&ui::AppWindow::on_open_path_requested>(
         [](ui::AppWindow& w, const OpenContext& c, const QString& path) {
           if (path.isEmpty()) return;
           open_paths(w, c, {OpenRequest::Path{std::filesystem::path(path.toStdString())}});
         })},
    {"open_panel_result", WiringStep::Files,
     with_context<&ui::AppWindow::on_open_panel_result>(
         [](ui::AppWindow& w, const OpenContext& c, const QStringList& paths) {
           open_panel_result(w, c, paths);
         })},
    {"open_dropped_files", WiringStep::Files,
     with_context<&ui::AppWindow::on_open_dropped_files>(
         [](ui::AppWindow& w, const OpenContext& c, const QStringList& paths) {
           if (!w.modal_open()) open_system_files(w, c, local_paths(paths));
         })},
    {"zarr_channels_result", WiringStep::ZarrChooser,
     with_context<&ui::AppWindow::on_zarr_channels_result>(
         [](ui::AppWindow& w, const OpenContext& c, bool open) { zarr_channels_result(w, c, open); })},
    {"select_all_zarr_channels", WiringStep::ZarrChooser,
     with_context<&ui::AppWindow::on_select_all_zarr_channels>(
         [](ui::AppWindow& w, const OpenContext& c, bool all) {
           select_all_zarr_channels(w, c->state, all);
         })},
    {"set_zarr_channel_selected", WiringStep::ZarrChooser,
     with_context<&ui::AppWindow::on_set_zarr_channel_selected>(
         [](ui::AppWindow& w, const OpenContext& c, int index, bool on) {
           set_zarr_channel_selected(w, c->state, index, on);
         })},
};

// Picks up prompts that could not be shown when they were queued, for example behind a modal. The
// copied context points to the same shared state, so it sees the same queue, and a tick with
// nothing waiting returns at once.
std::function<void()> open_request_tick(const WiringHandles& h) {
  return [weak = h.window, c = std::make_shared<const AppContext>(h.context)] {
    if (const auto w = weak.lock()) process_prompt_queue(*w, c);
  };
}

constexpr TimerConnector open_timers[] = {{1, open_request_tick}};

}  // namespace

std::span<const HandlerRow> open_command_rows() { return open_row_table; }

std::span<const TimerConnector> open_command_timers() { return open_timers; }

}  // namespace app
