#include "app/shell/panel_windows.hpp"

#include <QQuickWindow>
#include <QThread>
#include <iostream>
#include <optional>

#include "app/core/handlers.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/ui_post.hpp"
#include "app/shell/toolbar.hpp"
#include "ui/app_window.hpp"
#include "ui/inspector_window.hpp"
#include "ui/results_window.hpp"
#include "ui/window_groups.hpp"

namespace app {
namespace {

using ui::Mirrored;

// The values edited in the inspector window, taken before any of them is written back.
struct EditedPanelValues {
#define QV_MIRRORED(type, name, setter) std::optional<type> name;
#include "ui/inspector_window.def"
};

// The platform toolbar of a panel window. The window system offers none in a window's title bar here,
// so nothing is installed and the window keeps its header row with the dock button.
void install_panel_toolbar(const std::weak_ptr<ui::InspectorWindow>& panel,
                           const std::weak_ptr<ui::AppWindow>& window,
                           const std::shared_ptr<NativeToolbarController>& controller) {
  auto p = panel.lock();
  if (!p || !window.lock() || !controller->active) return;
  controller->installed.reset();
  p->set_native_toolbar_shown(controller->installed.has_value());
}

// The dock, hide and close handlers copy back what was typed in the window first, also while a modal
// dialog is open: the docked inspector then shows it, where a later pass would have overwritten it.
void copy_back_and_dock(const std::weak_ptr<ui::AppWindow>& weak_window,
                        const std::weak_ptr<ui::InspectorWindow>& weak_panel,
                        const std::weak_ptr<PanelWindows>& panels) {
  auto w = weak_window.lock();
  auto p = weak_panel.lock();
  if (!w || !p) return;
  sync_panel_state_to_workspace(*p, *w);
  dock_inspector_panel(*w, panels);
}

void register_inspector_handlers(ui::InspectorWindow& panel, const std::weak_ptr<ui::AppWindow>& weak_window,
                                 const std::weak_ptr<ui::InspectorWindow>& weak_panel,
                                 const std::weak_ptr<PanelWindows>& panels) {
  // Edits: written into the main window unless a modal dialog is open there; its change runs the pass.
#define QV_MIRRORED(type, name, setter)                \
  panel.on_##name##_edited([weak_window](type value) { \
    auto w = weak_window.lock();                       \
    if (!w || w->modal_open()) return;                 \
    w->setter(value);                                  \
  });
#include "ui/inspector_window.def"

  // Commands: dropped while a modal dialog is open; otherwise the window's edits first, then the main
  // window's callback of the same name, then the pass, so that the result shows in the window at once.
#define QV_COMMAND(name, params, args)                       \
  panel.on_##name([weak_window, weak_panel, panels] params { \
    auto w = weak_window.lock();                             \
    auto p = weak_panel.lock();                              \
    if (!w || !p || w->modal_open()) return;                 \
    sync_panel_state_to_workspace(*p, *w);                   \
    w->name args;                                            \
    refresh_panel_windows(*w, panels);                       \
  });
#include "ui/inspector_window.def"

  panel.on_dock_inspector(
      [weak_window, weak_panel, panels] { copy_back_and_dock(weak_window, weak_panel, panels); });
  panel.on_close_requested(
      [weak_window, weak_panel, panels] { copy_back_and_dock(weak_window, weak_panel, panels); });
  panel.on_hide_inspector([weak_window, weak_panel, panels] {
    auto w = weak_window.lock();
    auto p = weak_panel.lock();
    if (!w || !p) return;
    sync_panel_state_to_workspace(*p, *w);
    w->set_inspector_visible(false);
    sync_panels(*w, panels);
  });
}

// The results window's copies of the main window's results, modal flag and appearance.
void copy_results_to_window(const ui::AppWindow& window, ui::ResultsWindow& results) {
  results.set_results(window.results_columns(), window.results_rows());
  results.set_modal_open(window.modal_open());
  results.set_appearance(window.appearance());
}

// A toolbar command of the results window: dropped while a modal dialog is open in the main window,
// otherwise the main window's callback, then the pass.
template <void (ui::AppWindow::*command)()>
std::function<void()> forward_results_command(const std::weak_ptr<ui::AppWindow>& weak_window,
                                              const std::weak_ptr<PanelWindows>& panels) {
  return [weak_window, panels] {
    auto w = weak_window.lock();
    if (!w || w->modal_open()) return;
    ((*w).*command)();
    refresh_panel_windows(*w, panels);
  };
}

void register_results_handlers(ui::ResultsWindow& results, const std::weak_ptr<ui::AppWindow>& weak_window,
                               const std::weak_ptr<PanelWindows>& panels) {
  results.on_measure(forward_results_command<&ui::AppWindow::measure>(weak_window, panels));
  results.on_save_results_csv(forward_results_command<&ui::AppWindow::save_results_csv>(weak_window, panels));
  results.on_clear_results(forward_results_command<&ui::AppWindow::clear_results>(weak_window, panels));
  const auto dock = [weak_window, panels] {
    if (auto w = weak_window.lock()) dock_results_panel(*w, panels);
  };
  results.on_dock_results(dock);
  results.on_close_requested(dock);
  results.on_hide_results([weak_window, panels] {
    auto w = weak_window.lock();
    if (!w) return;
    w->set_results_visible(false);
    sync_panels(*w, panels);
  });
}

constexpr HandlerRow panel_row_table[] = {
    {"sync_panel_windows", WiringStep::Scope,
     with_window<&ui::AppWindow::on_sync_panel_windows, &WiringHandles::panel_windows>(
         [](ui::AppWindow& w, const auto& panels) { sync_panels(w, panels); })},
    {"toggle_inspector_window", WiringStep::Scope,
     // The pop-out upgrades the window itself: it keeps the handle for the panel it builds.
     with_cells<&ui::AppWindow::on_toggle_inspector_window, &WiringHandles::window,
                &WiringHandles::panel_windows>([](const auto& weak, const auto& panels) {
       if (panels) pop_out_inspector(weak, panels);
     })},
    {"toggle_results_window", WiringStep::Scope,
     // The pop-out upgrades the window itself: it keeps the handle for the panel it builds.
     with_cells<&ui::AppWindow::on_toggle_results_window, &WiringHandles::window,
                &WiringHandles::panel_windows>([](const auto& weak, const auto& panels) {
       if (panels) pop_out_results(weak, panels);
     })},
};

}  // namespace

std::expected<std::shared_ptr<ui::InspectorWindow>, std::string> create_inspector_window(
    const std::shared_ptr<ui::AppWindow>& window, const std::weak_ptr<PanelWindows>& panels) {
  auto created = ui::InspectorWindow::create();
  if (!created) return std::unexpected(created.error().toStdString());
  std::shared_ptr<ui::InspectorWindow> panel = std::move(*created);
  // The main window's current state, before any handler exists.
  panel->set_window_state(window->window_state());
  sync_workspace_state_to_panel(*window, *panel);
  panel->set_appearance(window->appearance());
  register_inspector_handlers(*panel, window, panel, panels);
  window->share_menu_keys(panel->window());
  return panel;
}

// A pending edit is newer than the main window's value unless the main window changed the property since
// the window last saw it; then the later change wins. An edit that a modal dialog kept from the main window
// stays while the dialog does.
void sync_workspace_state_to_panel(const ui::AppWindow& window, ui::InspectorWindow& inspector) {
  const bool modal = window.modal_open();
#define QV_MIRRORED(type, name, setter)                                                                      \
  if (!(inspector.is_edit_pending(Mirrored::name) ? ui::detail::same(window.name(), inspector.name##_seen()) \
                                                  : modal && inspector.is_edited(Mirrored::name)))           \
    inspector.write_##name(window.name());
#include "ui/inspector_window.def"
}

void sync_panel_state_to_workspace(const ui::InspectorWindow& inspector, ui::AppWindow& window) {
  EditedPanelValues edited;
#define QV_MIRRORED(type, name, setter) \
  if (inspector.is_edited(Mirrored::name)) edited.name = inspector.name();
#include "ui/inspector_window.def"
#define QV_MIRRORED(type, name, setter) \
  if (edited.name) window.setter(*edited.name);
#include "ui/inspector_window.def"
}

std::expected<std::shared_ptr<ui::ResultsWindow>, std::string> create_results_window(
    const std::shared_ptr<ui::AppWindow>& window, const std::weak_ptr<PanelWindows>& panels) {
  auto created = ui::ResultsWindow::create();
  if (!created) return std::unexpected(created.error().toStdString());
  std::shared_ptr<ui::ResultsWindow> results = std::move(*created);
  copy_results_to_window(*window, *results);
  register_results_handlers(*results, window, panels);
  window->share_menu_keys(results->window());
  return results;
}

std::expected<void, std::string> sync_panel_window(PanelWindows& panels, ui::AppWindow& window) {
  if (const std::shared_ptr<ui::ResultsWindow> results = panels.results_window) {
    copy_results_to_window(window, *results);
    const bool wanted = window.results_detached() && window.results_visible();
    if (wanted != panels.results_shown) {
      const std::expected<void, QString> done = wanted ? results->show() : results->hide();
      if (!done) return std::unexpected(done.error().toStdString());
      panels.results_shown = wanted;
    }
  }
  if (const std::shared_ptr<ui::InspectorWindow> panel = panels.inspector_window) {
    panel->set_window_state(window.window_state());
    sync_workspace_state_to_panel(window, *panel);
    panel->set_appearance(window.appearance());
    const bool wanted =
        window.inspector_detached() && window.inspector_visible() && window.inspector_available();
    if (wanted != panels.inspector_shown) {
      const std::expected<void, QString> done = wanted ? panel->show() : panel->hide();
      if (!done) return std::unexpected(done.error().toStdString());
      panels.inspector_shown = wanted;
    }
  }
  return {};
}

void report_panel_window_error(ui::AppWindow& window, const std::expected<void, std::string>& result) {
  if (result) return;
  const std::string text = "The panel window could not be shown. " + result.error();
  std::cerr << "Panel window: The panel window could not be shown.\n\n" << result.error() << '\n';
  window.set_status_message(to_qstring(text));
}

void pop_out_inspector(const std::weak_ptr<ui::AppWindow>& weak,
                       const std::shared_ptr<PanelWindows>& shared) {
  auto w = weak.lock();
  if (!w || w->modal_open() || !w->inspector_available()) return;
  PanelWindows& panels = *shared;
  if (!panels.inspector_window) {
    auto created = create_inspector_window(w, shared);
    if (!created) {
      report_panel_window_error(*w, std::unexpected(created.error()));
      return;
    }
    auto controller = std::make_shared<NativeToolbarController>();
    std::weak_ptr<ui::InspectorWindow> panel = *created;
    if (!post_to_ui([panel, weak, controller] { install_panel_toolbar(panel, weak, controller); }))
      std::cerr << "Unable to install native panel toolbar: no event loop runs\n";
    if (panels.inspector_toolbar) release_native_toolbar(*panels.inspector_toolbar);
    panels.inspector_toolbar = std::move(controller);
    panels.inspector_window = std::move(*created);
  }
  w->set_inspector_visible(true);
  w->set_inspector_detached(true);
  const std::expected<void, std::string> synced = sync_panel_window(panels, *w);
  if (!synced) {
    w->set_inspector_detached(false);
    report_panel_window_error(*w, synced);
  }
}

void pop_out_results(const std::weak_ptr<ui::AppWindow>& weak, const std::shared_ptr<PanelWindows>& shared) {
  auto w = weak.lock();
  if (!w || w->modal_open()) return;
  PanelWindows& panels = *shared;
  if (!panels.results_window) {
    auto created = create_results_window(w, shared);
    if (!created) {
      report_panel_window_error(*w, std::unexpected(created.error()));
      return;
    }
    panels.results_window = std::move(*created);
  }
  w->set_results_visible(true);
  w->set_results_detached(true);
  const std::expected<void, std::string> synced = sync_panel_window(panels, *w);
  if (!synced) {
    w->set_results_detached(false);
    report_panel_window_error(*w, synced);
  }
}

void sync_panels(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels) {
  if (const std::shared_ptr<PanelWindows> held = panels.lock())
    report_panel_window_error(window, sync_panel_window(*held, window));
}

void dock_results_panel(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels) {
  window.set_results_detached(false);
  window.set_results_visible(true);
  sync_panels(window, panels);
  window.focus_key_handler();
  bring_window_to_front(window.window());
}

void dock_inspector_panel(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels) {
  window.set_inspector_detached(false);
  window.set_inspector_visible(true);
  sync_panels(window, panels);
  window.focus_key_handler();
  bring_window_to_front(window.window());
}

void refresh_panel_windows(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels) {
  sync_panels(window, panels);
  if (window.modal_open()) bring_window_to_front(window.window());
}

void bring_window_to_front(QWindow* window) {
  if (!window) return;
  const auto raise = [window] {
    if (!window->isVisible() || (window->windowStates() & Qt::WindowMinimized)) return;
    window->raise();
    window->requestActivate();
  };
  if (QThread::currentThread() == window->thread())
    raise();
  else
    QMetaObject::invokeMethod(window, raise, Qt::BlockingQueuedConnection);
}

std::span<const HandlerRow> panel_window_rows() { return panel_row_table; }

}  // namespace app
