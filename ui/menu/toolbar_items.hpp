#pragma once
// The workspace toolbar as data: its six items in order, each with its identifier, label, tooltip, icon
// and `ToolbarAction` code, the enabled and on states of each action over the window's properties, and the
// one dispatch of an action. The in-window toolbar strip draws these rows; the toolbar layer of the
// application (app/shell/toolbar.hpp) keeps the same rows for the platform's toolbar. Items whose action is
// also a menu entry run that entry's action from the command table.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

// moc reads the window's table once per run, for the window's own header that includes this one; the
// codes are not needed to read the classes here.
#ifndef Q_MOC_RUN
#include "ui/codes.hpp"
#endif
#include "ui/menu/state_inputs.hpp"

namespace ui {

class AppWindow;

/// One item of the workspace toolbar.
struct ToolbarItemRow {
  std::string_view identifier{};      ///< "quellvista.grid", ...
  std::string_view label{};           ///< the platform toolbar's label and accessible name
  std::string_view tooltip{};         ///< the in-window button's text, shown as its tooltip
  std::string_view symbol{};          ///< the platform's symbol image name
  std::string_view fallback_image{};  ///< the platform's named image where symbols are missing
  ToolbarAction action = ToolbarAction::OpenFile;
  std::string_view command{};      ///< the command-table entry whose action it runs; empty for the toggles
  std::string_view icon{};         ///< outline drawing on a 24-unit grid, as SVG path data
  double stroke_width = 1.8;       ///< of the outline, in grid units
  std::string_view button_name{};  ///< the in-window button's object name
};

/// The six workspace items, in toolbar order.
[[nodiscard]] std::span<const ToolbarItemRow> workspace_toolbar_rows() noexcept;

/// Whether `action` is an on/off item (tile overview, side by side, inspector).
[[nodiscard]] bool is_toggle_action(ToolbarAction action) noexcept;
/// The on state of an item: the inspector is shown; side by side (tile overview) is shown. False for the
/// other actions.
[[nodiscard]] bool toolbar_toggle_state(ToolbarAction action, const AppWindow& window);
/// The enabled state of an item: the two layout toggles need two documents or a multi-image layout being
/// shown (so that it can be left); the others are always enabled.
[[nodiscard]] bool toolbar_item_enabled(ToolbarAction action, const AppWindow& window);
/// Every window property that `toolbar_toggle_state` and `toolbar_item_enabled` read.
[[nodiscard]] std::span<const StateInput> toolbar_state_inputs() noexcept;
/// Runs a workspace item's action; nothing while a modal dialog is open. Side by side asks for the single
/// image while it is shown, else for side by side. The panel actions do nothing on the workspace toolbar.
void run_toolbar_action(AppWindow& window, ToolbarAction action);

/// One workspace item bound to the window: enabled and on states that follow the change signals of the
/// properties they read (`toolbar_state_inputs`), and a click. UI thread only.
class ToolbarItem : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("the window builds its toolbar items")
  Q_PROPERTY(QString identifier READ identifier CONSTANT)
  Q_PROPERTY(QString label READ label CONSTANT)
  Q_PROPERTY(QString tooltip READ tooltip CONSTANT)
  Q_PROPERTY(QString icon READ icon CONSTANT)
  Q_PROPERTY(double stroke_width READ stroke_width CONSTANT)
  Q_PROPERTY(QString button_name READ button_name CONSTANT)
  Q_PROPERTY(int action READ action CONSTANT)
  Q_PROPERTY(bool toggle READ toggle CONSTANT)
  Q_PROPERTY(bool enabled READ enabled NOTIFY enabled_changed)
  Q_PROPERTY(bool on READ on NOTIFY on_changed)

 public:
  ToolbarItem(AppWindow& window, const ToolbarItemRow& row);

  [[nodiscard]] QString identifier() const;
  [[nodiscard]] QString label() const;
  [[nodiscard]] QString tooltip() const;
  [[nodiscard]] QString icon() const;
  [[nodiscard]] double stroke_width() const { return row_.stroke_width; }
  [[nodiscard]] QString button_name() const;
  [[nodiscard]] int action() const { return int(row_.action); }
  [[nodiscard]] bool toggle() const { return is_toggle_action(row_.action); }
  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] bool on() const { return on_; }

  /// The button was clicked: runs the action while the item is enabled.
  Q_INVOKABLE void click();

 Q_SIGNALS:
  void enabled_changed();
  void on_changed();

 private:
  AppWindow& window_;
  const ToolbarItemRow& row_;
  void refresh();

  bool enabled_ = true;
  bool on_ = false;
};

/// The six items of one window.
[[nodiscard]] std::vector<std::unique_ptr<ToolbarItem>> make_toolbar_items(AppWindow& window);

}  // namespace ui
