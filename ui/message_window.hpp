#pragma once
// A modal message at error level: a small window of its own with the message and one OK button.

#include <QString>

namespace ui {

/// Shows `text` under `title` in a modal window and returns when the user dismissed it (OK, Return,
/// Escape or the close button). Needs the main window's QML types (registered by `AppWindow::create`).
/// UI thread.
void show_message_window(const QString& title, const QString& text);

}  // namespace ui
