#include "app/workspace/wiring.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

namespace app {
namespace {

// Every callback and function of the window's interface, by name.
constexpr std::string_view window_callbacks[] = {
#define QV_CALLBACK(name, params, args) #name,
#define QV_CHANGE_CALLBACK(name, property) #name,
#define QV_FUNCTION(result, name, params, args) #name,
#include "ui/app_window.def"
};

TEST(WiringTable, EveryRowNamesACallbackOfTheWindowOnce) {
  const std::set<std::string_view> offered(std::begin(window_callbacks), std::end(window_callbacks));
  std::set<std::string_view> seen;
  for (const WiringRow& row : wiring_table()) {
    EXPECT_TRUE(offered.contains(row.callback)) << row.callback << " is not a callback of the window";
    EXPECT_TRUE(seen.insert(row.callback).second) << row.callback << " has two rows";
    EXPECT_FALSE(row.module.empty()) << row.callback;
    EXPECT_NE(row.captures, 0) << row.callback << " holds nothing";
    EXPECT_EQ((row.captures & capture::cell) != 0, !row.cells.empty()) << row.callback;
  }
  // The 183 callbacks of the wiring but the five the window does not offer (`volume_text_changed` is its
  // `playback_stop_notice`, `set_volume_dragging` its `set_turntable_playing`), the answers of this window's
  // own open and save panels and of files dropped on it, the inspector's threshold-overlay check box and the
  // view-resolution choice of the Display tab; and the seven plane-viewer callbacks (the five crosshair
  // handlers, refresh and settle).
  EXPECT_EQ(seen.size(), 183u);
}

TEST(WiringTable, RowsAreInInstallationOrder) {
  WiringStep step = WiringStep::Appearance;
  for (const WiringRow& row : wiring_table()) {
    EXPECT_GE(row.step, step) << row.callback << " is installed before the rows above it";
    step = row.step;
  }
}

// A connector is offered once and belongs to a row that names its module, so no callback is registered
// twice and no handler is installed without its row.
TEST(WiringTable, EveryConnectorServesOneRowOfItsModule) {
  std::set<std::string_view> connected;
  for (const HandlerModule& module : handler_modules()) {
    for (const HandlerConnector& connector : module.connectors()) {
      EXPECT_TRUE(connected.insert(connector.callback).second) << connector.callback << " connected twice";
      EXPECT_NE(connector.connect, nullptr) << connector.callback;
      bool has_row = false;
      for (const WiringRow& row : wiring_table())
        has_row = has_row || (row.callback == connector.callback && row.module == module.module);
      EXPECT_TRUE(has_row) << connector.callback << " of " << module.module << " has no row";
    }
  }
  std::size_t unconnected = 0;
  for (const WiringRow* row : unconnected_rows()) {
    ++unconnected;
    EXPECT_FALSE(connected.contains(row->callback)) << row->callback;
  }
  EXPECT_EQ(unconnected + connected.size(), wiring_table().size());
}

// The seven repeating timers in their start order, each started with a step that comes no earlier than
// the one before, at its interval.
TEST(WiringTable, TimersInStartOrderWithTheirIntervals) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<int, milliseconds>> expected = {{1, milliseconds(80)}, {2, milliseconds(40)},
                                                              {3, milliseconds(100)}, {4, milliseconds(50)},
                                                              {5, milliseconds(8)},  {6, milliseconds(80)},
                                                              {7, milliseconds(40)}};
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
