#pragma once
// The text the main key handler compares: special keys as one character each (Escape U+001B, Backspace
// U+0008, Return U+000A, Delete U+007F, Shift U+0010, Space " ", arrows U+F700 up, U+F701 down, U+F702
// left, U+F703 right), letters typed with Ctrl or Meta as the letter (Qt reports a control character for
// them), anything else as the event's own text.

#include <QString>

namespace ui {

inline constexpr char16_t key_escape = 0x1B, key_backspace = 0x08, key_return = 0x0A, key_delete = 0x7F,
                          key_shift = 0x10, key_up = 0xF700, key_down = 0xF701, key_left = 0xF702,
                          key_right = 0xF703;

/// The handler's text of a key event with Qt key code `key` and text `text`; `command` is set while Ctrl
/// or Meta is held.
[[nodiscard]] QString key_event_text(int key, const QString& text, bool command);

}  // namespace ui
