#pragma once
// Completions of background work on the UI thread. Every worker hands its result back as one closure
// posted to the event loop, and every such closure takes the same steps: the weak window handle is
// upgraded (a window that is gone drops the result and every handle with it, without a message); the
// result's staleness test runs (a stale result is dropped, silently unless the test writes the message its
// command gives for that case); the effect changes the state and the window; then the view is refreshed
// once, when the effect asks for it.
//
// Staleness is judged by a request number (`RequestStamp`: the value a shared counter had when the job was
// made; a newer request raised it) or by the document snapshot the job was made from
// (`locate_snapshot_document`). The effect takes the state lock only while it reads or changes documents
// and writes window properties after unlocking.
//
// The refresh is display's redraw (display/redraw.hpp), called from completion.cpp: one of the three
// places where core stands on display (see floating_edit.hpp).

#include <cstdint>
#include <functional>
#include <memory>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// A request number: the value a shared counter held when the job was made. The result is current while
/// the counter still holds it. Any thread.
struct RequestStamp {
  SharedCounter counter;
  std::uint64_t value = 0;

  /// Raises the counter and stamps the raised value: this job is now the newest.
  [[nodiscard]] static RequestStamp raise(const SharedCounter& counter);
  /// Stamps the counter's value now.
  [[nodiscard]] static RequestStamp of(const SharedCounter& counter);
  [[nodiscard]] bool current() const;
};

/// The one refresh that ends a completion.
enum class Refresh : std::uint8_t {
  None,
  Redraw,               ///< `request_redraw` without a histogram
  RedrawWithHistogram,  ///< `request_redraw` with a histogram for the display controls
};

/// One result's way back: its staleness test and its effect, both run on the UI thread.
struct Completion {
  /// False when the result is stale; it is then dropped. A test may write its command's message for that
  /// case. Empty: never stale.
  std::function<bool(ui::AppWindow&)> current;
  /// Applies the result and says which refresh follows.
  std::function<Refresh(ui::AppWindow&)> apply;
};

/// Runs the steps of one completion now: nothing when the window is gone; the test; the effect; then
/// `request_redraw` once when the effect asked for it and `context` is given. Returns whether the effect
/// ran. UI thread.
bool run_completion(const std::weak_ptr<ui::AppWindow>& window, const AppContext* context,
                    Completion completion);

/// Posts `completion` to the UI thread, where it runs as `run_completion` while the window exists; a
/// refresh it asks for needs `context` still alive (the handlers' bundle; gone at teardown, when the
/// result is dropped). Returns false, dropping the completion with its handles, when no event loop takes
/// it. Any thread.
bool post_completion(std::weak_ptr<ui::AppWindow> window, std::weak_ptr<const AppContext> context,
                     Completion completion);

/// `post_completion` for a result that needs no refresh (its effect must answer `Refresh::None`).
bool post_completion(std::weak_ptr<ui::AppWindow> window, Completion completion);

}  // namespace app
