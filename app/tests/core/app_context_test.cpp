#include "app/core/app_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/tests/thread_count.hpp"

namespace app {
namespace {

using testing::thread_count;

TEST(CreateModelAndEngine, EmptyStateAndCountersAtZero) {
  Engine engine;
  const auto context = create_model_and_engine({}, engine, {});
  EXPECT_TRUE(context.state->lock()->documents.empty());
  EXPECT_EQ(context.state->lock()->preferences(), Preferences{});
  for (const auto& counter : {context.render_generation, context.tile_overview_generation, context.view_token,
                              context.presented_generation})
    EXPECT_EQ(counter->load(), 0u);
  EXPECT_TRUE(context.window.expired());
  EXPECT_TRUE(engine.started().empty());
}

// Workers start in their fixed order, each over its own slot; teardown (dropping the bundle, then joining)
// ends and joins every one of them and leaves no thread behind.
TEST(CreateModelAndEngine, StartsTheWorkersInOrderAndTeardownJoinsThemAll) {
  const std::size_t threads_before = thread_count();
  std::atomic<int> jobs_run{0};
  std::atomic<int> captures_alive{0};
  struct Capture {
    std::atomic<int>* alive;
    explicit Capture(std::atomic<int>* a) : alive(a) { ++*alive; }
    Capture(const Capture& other) : alive(other.alive) { ++*alive; }
    ~Capture() { --*alive; }
  };
  struct Senders {
    std::vector<JobSlot<int>::Sender> senders;
  };
  auto senders = std::make_shared<Senders>();
  const char* names[] = {"histogram", "plane render",  "retained preview",
                         "prefetch",  "viewport tile", "navigation throttle"};
  DisplayWorkerStarts starts;
  for (std::size_t i = 0; i < display_worker_count; ++i)
    starts[i] = [&, i, senders](Engine& engine, AppContext&) {
      senders->senders.push_back(engine.start_worker<int>(
          names[i], [capture = Capture(&captures_alive), &jobs_run](int) { ++jobs_run; }));
    };
  {
    Engine engine;
    auto context = create_model_and_engine({}, engine, starts);
    EXPECT_EQ(engine.started(), (std::vector<std::string>(std::begin(names), std::end(names))));
    EXPECT_EQ(thread_count(), threads_before + display_worker_count);
    for (const auto& sender : senders->senders) sender.post(1);
    starts = {};  // the starters hold the last sender list
    senders.reset();
    // Teardown order: the bundle goes, then the engine joins.
  }
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(captures_alive.load(), 0) << "each worker dropped its captures";
  EXPECT_LE(jobs_run.load(), static_cast<int>(display_worker_count));
}

}  // namespace
}  // namespace app
