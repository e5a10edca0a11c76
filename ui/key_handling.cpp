/*
 * Translates Qt key events into short comparable texts and runs the window's keyboard commands
 * from them. A press passes a fixed chain of gates: the transform dialog, modal dialogs, the
 * orthogonal plane viewer, Ctrl or Meta commands, and last the plain keys. The first gate that
 * applies decides, and true reports the key as handled. Space has state: its press sets a flag
 * that its release clears.
 */
#include "ui/key_handling.hpp"

#include <Qt>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace ui {

QString key_event_text(int key, const QString& text, bool command) {
  switch (key) {
    case Qt::Key_Escape:
      return QString(QChar(key_escape));
    case Qt::Key_Backspace:
      return QString(QChar(key_backspace));
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return QString(QChar(key_return));
    case Qt::Key_Delete:
      return QString(QChar(key_delete));
    case Qt::Key_Shift:
      return QString(QChar(key_shift));
    case Qt::Key_Space:
      return QStringLiteral(" ");
    case Qt::Key_Up:
      return QString(QChar(key_up));
    case Qt::Key_Down:
      return QString(QChar(key_down));
    case Qt::Key_Left:
      return QString(QChar(key_left));
    case Qt::Key_Right:
      return QString(QChar(key_right));
    default:
      break;
  }
  // Key_A to Key_Z are consecutive, so Ctrl+C gives 'a' + 2 = 'c', in lower case even with Shift
  // held.
  if (command && key >= Qt::Key_A && key <= Qt::Key_Z) return QString(QChar(u'a' + (key - Qt::Key_A)));
  return text;
}

bool AppWindow::key_pressed(int key, const QString& event_text, int modifiers) {
  const bool alt = modifiers & Qt::AltModifier, control = modifiers & Qt::ControlModifier,
             shift = modifiers & Qt::ShiftModifier, meta = modifiers & Qt::MetaModifier;
  const QString text = key_event_text(key, event_text, control || meta);
  const auto is = [&text](auto... options) { return ((text == QString(QChar(options))) || ...); };

  // Escape cancels the selection transform dialog before the refusal of every key under a modal dialog:
  // that dialog is modal itself, so it could never be cancelled from the keyboard otherwise.
  if (transform_dialog_visible() && is(key_escape)) {
    transform_selection_result(false);
    return true;
  }
  if (modal_open()) return false;
  if (plane_viewer_active()) {
    if (!is(key_escape)) return false;
    set_view_mode(quint8(ViewMode::Xy));
    return true;
  }
  // Reached when the transform dialog is shown while modal_open() is false; the key is swallowed
  // so that it cannot edit the image behind the dialog.
  if (transform_dialog_visible()) return true;
  if ((control || meta) && !alt && is(u'z', u'Z')) {
    if (shift) {
      redo();
    } else {
      undo();
    }
    return true;
  }
  if (control && !alt) {
    if (is(u'c', u'C')) {
      run_clipboard_command(quint8(ClipboardOperation::Copy));
      return true;
    }
    if (is(u'x', u'X')) {
      run_clipboard_command(quint8(ClipboardOperation::Cut));
      return true;
    }
    if (is(u'v', u'V')) {
      run_clipboard_command(quint8(shift ? ClipboardOperation::PasteAsNewImage : ClipboardOperation::Paste));
      return true;
    }
  }
  // Any other Ctrl or Meta chord is refused here, so that Ctrl+T, say, does not add an ROI as a
  // plain t does.
  if (control || meta) return false;

  // Plain keys; an arrow's code is 3 + its direction (left, right, up, down), 7 + it with Shift.
  const auto nudge = [&](int direction) { key_command(quint8((shift ? 7 : 3) + direction)); };
  if (is(u' ')) {
    // A held Space repeats its press; the flag limits the signal to the first one, while the
    // repeats still count as handled.
    if (!space_pan_) {
      space_pan_ = true;
      Q_EMIT space_pan_changed();
    }
  } else if (is(key_left)) {
    nudge(0);
  } else if (is(key_right)) {
    nudge(1);
  } else if (is(key_up)) {
    nudge(2);
  } else if (is(key_down)) {
    // Down sends 3 + 3 = 6, or 7 + 3 = 10 with Shift.
    nudge(3);
  } else if (is(u',', u'<')) {
    key_command(quint8(KeyCommand::PreviousSlice));
  } else if (is(u'.', u'>')) {
    key_command(quint8(KeyCommand::NextSlice));
  } else if (is(u'+', u'=')) {
    zoom_step(1.0f);
  } else if (is(u'-')) {
    zoom_step(-1.0f);
  } else if (is(u't')) {
    add_roi();
  } else if (is(key_return)) {
    finish_outline_drawing();
  } else if (is(key_escape)) {
    key_command(quint8(KeyCommand::Commit));
  } else if (is(key_backspace, key_delete)) {
    run_fill_command(quint8(FillOperation::Clear));
  } else {
    return false;
  }
  return true;
}

bool AppWindow::key_released(int key, const QString& event_text) {
  const QString text = key_event_text(key, event_text, false);
  if (text == QString(QChar(key_shift))) {
    Q_EMIT pan_drag_ended();
    return false;
  }
  if (text != QStringLiteral(" ")) return false;
  Q_EMIT pan_drag_ended();
  // The flag is unset if the press was refused, for example under a modal dialog; then only
  // pan_drag_ended goes out.
  if (space_pan_) {
    space_pan_ = false;
    Q_EMIT space_pan_changed();
  }
  return true;
}

}  // namespace ui
