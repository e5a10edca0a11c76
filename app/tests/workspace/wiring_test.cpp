#include "app/workspace/wiring.hpp"

#include <gtest/gtest.h>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/tests/test_application.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// Every callback and function of the window's interface, by name.
constexpr std::string_view window_callbacks[] = {
#define QV_CALLBACK(name, params, args) #name,
#define QV_CHANGE_CALLBACK(name, property) #name,
#define QV_FUNCTION(result, name, params, args) #name,
#include "ui/app_window.def"
};

// The callbacks the window answers itself (its menu tree), so no module registers them.
constexpr std::string_view window_own_callbacks[] = {"menu_entry_activated", "menu_sub_entries"};

// Every callback of the window has exactly one handler row, or is served by the window itself; every row
// names a real callback.
TEST(WiringTable, EveryCallbackOfTheWindowHasExactlyOneRow) {
  const std::set<std::string_view> offered(std::begin(window_callbacks), std::end(window_callbacks));
  std::map<std::string_view, std::vector<std::string>> owners;
  for (const HandlerModule& module : handler_modules()) {
    EXPECT_NE(module.rows, nullptr) << module.module;
    for (const HandlerRow& row : module.rows()) {
      EXPECT_TRUE(offered.contains(row.callback))
          << row.callback << " of " << module.module << " is not a callback of the window";
      EXPECT_NE(row.connect.install, nullptr) << row.callback;
      EXPECT_NE(row.connect.captures, 0) << row.callback << " holds nothing";
      owners[row.callback].emplace_back(module.module);
    }
  }
  for (const std::string_view name : window_own_callbacks) owners[name].emplace_back("the window");
  for (const std::string_view name : offered) {
    const auto found = owners.find(name);
    if (found == owners.end()) {
      ADD_FAILURE() << name << " has no row";
      continue;
    }
    std::string list;
    for (const std::string& owner : found->second) list += " " + owner;
    EXPECT_EQ(found->second.size(), 1u) << name << " is served by" << list;
  }
}

// Each row, installed alone on a fresh window, registers the handler of its own callback and no other.
TEST(WiringTable, EachRowRegistersItsOwnCallback) {
  const std::vector<std::string_view> unanswered = ui::AppWindow::create_values()->unhandled_callbacks();
  EXPECT_GT(unanswered.size(), 180u);
  // The whole window answers its menu tree itself from the start.
  ::app::testing::use_test_application();
  auto whole = ui::AppWindow::create();
  ASSERT_TRUE(whole) << whole.error().toStdString();
  const std::vector<std::string_view> left_by_the_window = (*whole)->unhandled_callbacks();
  EXPECT_EQ(left_by_the_window.size(), unanswered.size() - std::size(window_own_callbacks));
  for (const std::string_view own : window_own_callbacks) {
    EXPECT_EQ(std::ranges::count(unanswered, own), 1) << own;
    EXPECT_EQ(std::ranges::count(left_by_the_window, own), 0) << own << " is the window's own";
  }
  whole->reset();
  ::app::testing::finish_test_events();
  for (const HandlerModule& module : handler_modules()) {
    for (const HandlerRow& row : module.rows()) {
      std::shared_ptr<ui::AppWindow> window = ui::AppWindow::create_values();
      WiringHandles handles;
      handles.window = window;
      handles.context.state = std::make_shared<AppStateCell>();
      row.connect(*window, handles);
      const std::vector<std::string_view> left = window->unhandled_callbacks();
      std::vector<std::string_view> answered;
      for (const std::string_view name : unanswered)
        if (std::ranges::find(left, name) == left.end()) answered.push_back(name);
      EXPECT_EQ(answered, std::vector<std::string_view>{row.callback})
          << module.module << " " << row.callback;
    }
  }
}

// A module is listed once.
TEST(WiringTable, ModulesAreListedOnce) {
  std::set<std::string_view> listed;
  for (const HandlerModule& module : handler_modules())
    EXPECT_TRUE(listed.insert(module.module).second) << module.module << " is listed twice";
}

// What the test rows' handlers saw.
struct Seen {
  int calls = 0;
  int value = 0;
  const AppContext* context = nullptr;
  long context_holders = 0;
  bool timer_held = false;
};
Seen seen;

constexpr HandlerRow test_rows[] = {
    {"close_tab", WiringStep::Files, with_window<&ui::AppWindow::on_close_tab>([](ui::AppWindow&, int index) {
       ++seen.calls;
       seen.value = index;
     })},
    {"select_tab", WiringStep::View,
     with_context<&ui::AppWindow::on_select_tab>([](ui::AppWindow&, const AppContext& c, int index) {
       ++seen.calls;
       seen.value = index;
       seen.context = &c;
     })},
    {"set_lut", WiringStep::View,
     with_context<&ui::AppWindow::on_set_lut>(
         [](ui::AppWindow&, const std::shared_ptr<const AppContext>& c, const QString&) {
           ++seen.calls;
           seen.context_holders = c.use_count();
         })},
    {"plane_value_at", WiringStep::View,
     with_state<&ui::AppWindow::on_plane_value_at, TimerCell{3}>(
         [](ui::AppWindow&, const SharedAppState& state, const QPointer<QTimer>& timer, float x, float) {
           ++seen.calls;
           seen.timer_held = state && timer;
           return QString::number(double(x));
         })},
    {"set_measurement_enabled", WiringStep::Analysis,
     holding<&ui::AppWindow::on_set_measurement_enabled, capture::state, &WiringHandles::cache_sizes>(
         [](const SharedAppState&, const std::shared_ptr<const std::vector<std::uint64_t>>& sizes, int,
            bool) {
           ++seen.calls;
           seen.value = int(sizes->size());
         })},
};
std::span<const HandlerRow> rows_under_test() { return test_rows; }

// Each adaptor states what its closure holds.
TEST(HandlerAdaptors, CaptureBitsFollowTheAdaptor) {
  EXPECT_EQ(test_rows[0].connect.captures, capture::window);
  EXPECT_EQ(test_rows[1].connect.captures, capture::window | capture::context);
  EXPECT_EQ(test_rows[3].connect.captures, capture::window | capture::state | capture::cell);
  EXPECT_EQ(test_rows[4].connect.captures, capture::state | capture::cell);
}

// A step installs only its own rows; the closures reach the handlers with the window, the bundle (its own
// clone, shared when the body takes the pointer), the state and the cells, and do nothing (or yield the
// empty result) once the window is gone, except a closure that holds no window.
TEST(HandlerAdaptors, ClosuresHoldTheirHandlesAndGoQuietWithTheWindow) {
  seen = {};
  const HandlerModule modules[] = {{"tests/adaptors", rows_under_test, nullptr}};
  std::shared_ptr<ui::AppWindow> window = ui::AppWindow::create_values();
  WiringHandles handles;
  handles.window = window;
  handles.context.state = std::make_shared<AppStateCell>();
  handles.cache_sizes =
      std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1, 2, 3});
  auto timer = std::make_unique<QTimer>();
  handles.timers[3] = timer.get();

  EXPECT_EQ(install_wiring_step(WiringStep::Files, *window, handles, modules), 1u);
  window->select_tab(4);
  EXPECT_EQ(seen.calls, 0) << "select_tab belongs to a later step";
  window->close_tab(7);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.value, 7);

  EXPECT_EQ(install_wiring_step(WiringStep::View, *window, handles, modules), 3u);
  EXPECT_EQ(install_wiring_step(WiringStep::Analysis, *window, handles, modules), 1u);
  window->select_tab(4);
  EXPECT_EQ(seen.value, 4);
  ASSERT_NE(seen.context, nullptr);
  EXPECT_NE(seen.context, &handles.context) << "the closure holds its own clone";
  EXPECT_EQ(seen.context->state, handles.context.state);
  window->set_lut(QStringLiteral("Fire"));
  EXPECT_EQ(seen.context_holders, 1) << "the shared bundle is the closure's alone";
  EXPECT_EQ(window->plane_value_at(2.5F, 0), QStringLiteral("2.5"));
  EXPECT_TRUE(seen.timer_held);
  window->set_measurement_enabled(0, true);
  EXPECT_EQ(seen.value, 3);

  // Closures whose weak window handle no longer upgrades.
  const int calls = seen.calls;
  std::shared_ptr<ui::AppWindow> other = ui::AppWindow::create_values();
  WiringHandles gone = handles;
  gone.window = std::weak_ptr<ui::AppWindow>();
  install_wiring_step(WiringStep::View, *other, gone, modules);
  install_wiring_step(WiringStep::Analysis, *other, gone, modules);
  other->select_tab(1);
  EXPECT_EQ(other->plane_value_at(1, 1), QString()) << "the empty result once the window is gone";
  EXPECT_EQ(seen.calls, calls);
  other->set_measurement_enabled(0, true);
  EXPECT_EQ(seen.calls, calls + 1) << "a closure without a window runs all the same";
}

// The seven repeating timers in their start order, each started with a step that comes no earlier than
// the one before, at its interval.
TEST(WiringTable, TimersInStartOrderWithTheirIntervals) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<int, milliseconds>> expected = {
      {1, milliseconds(80)}, {2, milliseconds(40)}, {3, milliseconds(100)}, {4, milliseconds(50)},
      {5, milliseconds(8)},  {6, milliseconds(80)}, {7, milliseconds(40)}};
  std::vector<std::pair<int, milliseconds>> found;
  WiringStep step = WiringStep::Appearance;
  for (const TimerRow& row : timer_table()) {
    found.emplace_back(row.number, row.interval);
    EXPECT_GE(row.step, step) << "timer " << int(row.number);
    step = row.step;
    EXPECT_FALSE(row.module.empty());
  }
  EXPECT_EQ(found, expected);
  for (const HandlerModule& module : handler_modules()) {
    if (!module.timers) continue;
    for (const TimerConnector& connector : module.timers()) {
      bool has_row = false;
      for (const TimerRow& row : timer_table())
        has_row = has_row || (row.number == connector.number && row.module == module.module);
      EXPECT_TRUE(has_row) << "timer " << int(connector.number) << " of " << module.module;
    }
  }
}

}  // namespace
}  // namespace app
