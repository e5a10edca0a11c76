/*
 * Checks how the result of background work reaches the window. A request stamp tells whether a
 * newer request has replaced the one a result belongs to. A completion pairs a check for being
 * current with an apply step, which returns the refresh it wants. It is either run directly or
 * posted to the Qt event loop, and it is dropped if it is stale or if its window or the handlers'
 * bundle is gone by then.
 */
#include "app/core/completion.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickWindow>

#include "app/tests/test_application.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// Taking a stamp reads the counter, while raising one increments it first: from 4 to 5, which
// outdates the stamp that saw 4. A stamp without a counter is never current.
TEST(RequestStamp, CurrentUntilTheCounterMovesOn) {
  const SharedCounter counter = std::make_shared<std::atomic<std::uint64_t>>(4);
  const RequestStamp seen = RequestStamp::of(counter);
  EXPECT_EQ(seen.value, 4u);
  EXPECT_TRUE(seen.current());
  const RequestStamp newer = RequestStamp::raise(counter);
  EXPECT_EQ(newer.value, 5u);
  EXPECT_FALSE(seen.current()) << "a newer request was made";
  EXPECT_TRUE(newer.current());
  EXPECT_FALSE(RequestStamp{}.current()) << "no counter";
}

class Completions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    context_ = std::make_shared<AppContext>();
    context_->state = std::make_shared<AppStateCell>();
    context_->render_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    context_->view_token = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The context refers to the window without owning it, so the fixture's own pointer decides how
    // long the window lives.
    context_->window = window_;
    // A waiting navigation request: a redraw drops it first, which shows that the refresh ran.
    context_->state->lock()->pending_plane_request.emplace();
  }
  void TearDown() override {
    window_.reset();
    context_.reset();
    ::app::testing::finish_test_events();
  }
  // A completion that writes `text` into the status line and asks for `refresh`.
  static Completion status(std::string text, bool current, Refresh refresh, int* applied) {
    return {[current](ui::AppWindow&) { return current; },
            [text = std::move(text), refresh, applied](ui::AppWindow& w) {
              ++*applied;
              w.set_status_message(QString::fromStdString(text));
              return refresh;
            }};
  }
  // The request is set once in SetUp, so after the first redraw this stays true for the rest of
  // the test.
  bool redrawn() { return !context_->state->lock()->pending_plane_request; }

  std::shared_ptr<ui::AppWindow> window_;
  std::shared_ptr<AppContext> context_;
};

TEST_F(Completions, ACurrentResultIsAppliedThenRedrawnOnce) {
  int applied = 0;
  EXPECT_TRUE(run_completion(window_, context_.get(), status("done", true, Refresh::None, &applied)));
  EXPECT_EQ(window_->status_message(), QStringLiteral("done"));
  EXPECT_FALSE(redrawn()) << "no refresh asked";
  EXPECT_TRUE(run_completion(window_, context_.get(), status("again", true, Refresh::Redraw, &applied)));
  EXPECT_TRUE(redrawn());
  EXPECT_EQ(applied, 2);
}

// Both cases return false without calling the apply step: the counter stays at 0, the status line
// stays empty and the waiting request is kept.
TEST_F(Completions, AStaleResultOrAGoneWindowIsDroppedUntouched) {
  int applied = 0;
  EXPECT_FALSE(run_completion(window_, context_.get(), status("stale", false, Refresh::Redraw, &applied)));
  EXPECT_EQ(window_->status_message(), QString());
  std::weak_ptr<ui::AppWindow> gone;
  EXPECT_FALSE(run_completion(gone, context_.get(), status("late", true, Refresh::Redraw, &applied)));
  EXPECT_EQ(applied, 0);
  EXPECT_FALSE(redrawn());
}

TEST_F(Completions, PostedResultsRunOnTheEventLoopWhileTheHandlersBundleLives) {
  int applied = 0;
  // True means only that the completion was queued; whether it is applied is decided when the
  // event loop reaches it.
  EXPECT_TRUE(post_completion(window_, context_, status("posted", true, Refresh::Redraw, &applied)));
  EXPECT_EQ(applied, 0) << "not before the event loop runs it";
  QCoreApplication::processEvents();
  EXPECT_EQ(applied, 1);
  EXPECT_TRUE(redrawn());

  // At teardown the handlers' bundle goes first: a result still waiting is dropped.
  std::weak_ptr<const AppContext> bundle = context_;
  EXPECT_TRUE(post_completion(window_, bundle, status("after teardown", true, Refresh::Redraw, &applied)));
  // Holding the state separately shows that the bundle's end, not the state's, is what drops the
  // waiting result.
  auto keep_state = context_->state;
  context_.reset();
  QCoreApplication::processEvents();
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(window_->status_message(), QStringLiteral("posted"));

  // This form takes no bundle, so it still runs after the context is gone as long as the window
  // lives.
  EXPECT_TRUE(post_completion(window_, status("no refresh", true, Refresh::None, &applied)));
  QCoreApplication::processEvents();
  EXPECT_EQ(applied, 2);
}

// In a process without an application, however the other suites of this program left it.
TEST(PostCompletion, FailsWithoutAnEventLoop) {
  testing::in_fresh_process([] {
    int applied = 0;
    // Without an event loop the failure is reported at once through the return value, and the
    // apply step is not run.
    EXPECT_FALSE(post_completion(std::weak_ptr<ui::AppWindow>{}, Completion{{}, [&](ui::AppWindow&) {
                                                                              ++applied;
                                                                              return Refresh::None;
                                                                            }}));
    EXPECT_EQ(applied, 0);
  });
}

}  // namespace
}  // namespace app
