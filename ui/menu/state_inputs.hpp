#pragma once
// The window properties that a table of commands reads for its enabled and checked states, as links to
// their change signals. The states follow these signals rather than property bindings: Qt 6.4 loses later
// notifications of a property whose notifiers were walked while a binding re-registered its inputs, and a
// window of menu states re-evaluated at every change would do exactly that to every binding of the body.

#include <QObject>
#include <functional>
#include <span>

namespace ui {

class AppWindow;

/// Connects `refresh` to the change signal of one window property, for as long as `context` lives.
using StateInput = QMetaObject::Connection (*)(const AppWindow& window, const QObject* context,
                                               std::function<void()> refresh);

/// Connects `refresh` to every input of `inputs`, for as long as `context` lives.
inline void follow_state_inputs(const AppWindow& window, std::span<const StateInput> inputs,
                                const QObject* context, const std::function<void()>& refresh) {
  for (const StateInput input : inputs) input(window, context, refresh);
}

}  // namespace ui

/// The `StateInput` of the window property `name` (checked by the compiler against the window's table).
/// Needs ui/window_groups.hpp.
#define QV_STATE_INPUT(name)                                                                               \
  +[](const ::ui::AppWindow& w, const QObject* context, std::function<void()> refresh) {                   \
    return QObject::connect(&::ui::detail::owner::name::of(w), &::ui::detail::owner::name::name##_changed, \
                            context, std::move(refresh));                                                  \
  }
