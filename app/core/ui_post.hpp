#pragma once
// Posting work to the UI event loop: the one road by which workers hand results to the UI thread.

#include <functional>

namespace app {

/// Queues `task` to run on the UI thread's event loop (Qt's application object) and returns true; returns
/// false, dropping the task, when there is no application object or it is shutting down. Tasks posted
/// before the loop starts run once it runs. Any thread.
[[nodiscard]] bool post_to_ui(std::function<void()> task);

/// `post_to_ui` for a task of the UI thread itself (a panel, the next step of a command): an event loop
/// that does not take it is a broken invariant, and the program stops with "event loop running".
void post_to_ui_or_stop(std::function<void()> task);

}  // namespace app
