#pragma once
// The window, state and event loop that the command tests drive: a real `ui::AppWindow` (offscreen), a
// context bundle with or without display workers, tabs added straight into the state, waits on the event
// loop for what command threads post, and a temporary folder.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickWindow>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/display/display_workers.hpp"
#include "app/tests/commands/open_fixture.hpp"
#include "app/tests/test_application.hpp"
#include "ij-core/doc.hpp"
#include "ui/app_window.hpp"

namespace app::testing {

class CommandWindow : public ::testing::Test {
 protected:
  /// `with_display_workers` starts the render workers, so that the canvas is drawn.
  void start(bool with_display_workers) {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    context_ = std::make_shared<AppContext>(create_model_and_engine(
        window_, engine_, with_display_workers ? app_display_worker_starts() : DisplayWorkerStarts{}));
  }
  void SetUp() override { start(false); }
  void TearDown() override {
    // The panels' popups animate; their animations end before the window and the application go, so
    // that none is left with the thread's animation timer for the next application object.
    if (window_) window_->set_save_panel_visible(false);
    QElapsedTimer settling;
    settling.start();
    while (settling.elapsed() < 400) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    window_.reset();
    context_.reset();
    engine_.join();
    ::app::testing::finish_test_events();
  }

  /// Installs the handlers of `connectors` on the window, as the wiring table does.
  void connect_handlers(std::span<const HandlerRow> connectors) {
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    for (const HandlerRow& connector : connectors) connector.connect(*window_, handles);
  }
  /// Adds a tab for `document` and makes it the active one; returns its identity.
  std::uint64_t add_tab(ij::core::ImageDocument document) {
    auto state = context_->state->lock();
    state->documents.push_back(ImageEntry::create(std::move(document), 1));
    state->active_index = state->documents.size() - 1;
    return state->documents.back().identity;
  }
  /// Runs the event loop until `done` holds or 20 s passed; returns `done()`.
  static bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }
  /// Runs the event loop until the status line starts with `prefix`; returns the status.
  std::string wait_for_status(const QString& prefix) const {
    wait_until([&] { return window_->status_message().startsWith(prefix); });
    return window_->status_message().toStdString();
  }
  /// Lets the posted tasks run (the save panel appears).
  static void run_posted() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }

  Engine engine_;
  std::shared_ptr<ui::AppWindow> window_;
  std::shared_ptr<AppContext> context_;
  TempFolder folder_;
};

}  // namespace app::testing
