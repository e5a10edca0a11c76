#pragma once
// The small codes that the main window's callbacks and properties carry, each as one unsigned byte.
// Generated from the window's interface table, so the window, the application, the QML and the tests
// share them: C++ names them `ui::Enum::Variant`, QML `Codes.Enum.Variant`.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <cstdint>

namespace ui {
namespace codes {
Q_NAMESPACE
QML_NAMED_ELEMENT(Codes)
// Several enumerations share variant names (`Max`, `Png`): QML reaches them only through their enum.
Q_CLASSINFO("RegisterEnumClassesUnscoped", "false")

#define QV_CODES(name) enum class name : std::uint8_t {
#define QV_CODE(type, name, value) name = value,
#define QV_END_CODES(name) \
  }                        \
  ;                        \
  Q_ENUM_NS(name)
#include "ui/app_window.def"
}  // namespace codes
using namespace codes;
}  // namespace ui
