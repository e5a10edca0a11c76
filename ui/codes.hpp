#pragma once
// The small codes that the main window's callbacks and properties carry, each as one unsigned byte.
// Generated from the window's interface table, so the window, the application and the tests share them.

#include <cstdint>

namespace ui {

#define QV_CODES(name) enum class name : std::uint8_t {
#define QV_CODE(type, name, value) name = value,
#define QV_END_CODES() \
  }                    \
  ;
#include "ui/app_window.def"

}  // namespace ui
