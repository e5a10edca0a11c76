#include "app/workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>

#include "app/commands/edit/palette.hpp"
#include "app/commands/view/callbacks.hpp"
#include "app/core/history.hpp"
#include "app/core/settings.hpp"
#include "app/display/display_workers.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/render_worker.hpp"
#include "app/display/selection_panel.hpp"
#include "app/document/tabs.hpp"
#include "app/shell/toolbar.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "app/tests/test_application.hpp"
#include "app/tests/test_files.hpp"
#include "app/tests/volume/volume_fixture.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "app/workspace/app_main.hpp"
#include "app/workspace/wiring.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ui/app_window.hpp"
#include "ui/menu/command_table.hpp"
#include "ui/menu/toolbar_items.hpp"
#include "ui/tests/shown_window.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

template <class T>
T plausible() {
  if constexpr (std::is_same_v<T, QString>)
    return QStringLiteral("1");
  else if constexpr (std::is_same_v<T, bool>)
    return true;
  else if constexpr (std::is_floating_point_v<T>)
    return T(1.5);
  else
    return T{};
}

// Raises one callback of the window with plausible arguments.
template <class R, class... A>
void raise(ui::AppWindow& window, R (ui::AppWindow::*callback)(A...)) {
  (window.*callback)(plausible<std::decay_t<A>>()...);
}

using testing::write_file;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BuildWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qv-workspace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    ::setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    ::app::testing::use_test_application();
    budget_before_ = ij::io::zarr_cache_budget_bytes();
  }
  void TearDown() override {
    ij::io::set_zarr_cache_budget(budget_before_);
    ::app::testing::finish_test_events();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path folder() const { return home_ / "quellvista"; }

  fs::path home_;
  std::uint64_t budget_before_ = 0;
};

// Every callback of the window is raised once on a workspace without an image: nothing crashes, no
// refusal is shown for lack of an image, and the handlers that save settings wrote them. Then the window
// goes: every closure is dropped with it, the read-out worker ends and the state is released.
TEST_F(BuildWorkspace, EveryCallbackOnAnEmptyWorkspaceThenTeardown) {
  write_file(folder() / "preferences.txt", "scroll_quality=2\noverview_enabled=false\nzarr_cache_mib=1024\n");
  Engine engine;
  // Help opens nothing outside the test: the pages it is asked for and its messages are kept.
  auto opened = std::make_shared<std::vector<QUrl>>();
  auto messages = std::make_shared<std::vector<QString>>();
  HelpPlatform help{[opened](const QUrl& url) -> std::optional<QString> {
                      opened->push_back(url);
                      return std::nullopt;
                    },
                    [messages](const QString&, const QString& text) { messages->push_back(text); }};
  auto built = build_workspace(engine, app_display_worker_starts(), std::move(help));
  ASSERT_TRUE(built) << built.error();
  ui::AppWindow& window = *built->window;
  EXPECT_EQ(built->window.use_count(), 1) << "no closure holds the window";
  // The display workers in their order, then the copy worker, the pointer read-out worker of the view
  // registrar, the rotation-preview worker of the parameter dialog, the 3-D render worker, the
  // resident-preview build worker and the selection and wand worker.
  EXPECT_EQ(engine.started(),
            (std::vector<std::string>{"histogram", "plane render", "retained preview", "plane prefetch",
                                      "viewport tiles", "navigation throttle", "copy", "pointer read-out",
                                      "rotation preview", "3-D render", "resident preview", "selection"}));
  EXPECT_EQ(window.scroll_quality_choice(), 2);
  EXPECT_FALSE(window.keep_overview());
  if (!debug_environment().zarr_cache_override) {
    EXPECT_EQ(ij::io::zarr_cache_budget_bytes(), 1024ull << 20) << "the budget from the preferences";
    EXPECT_EQ(window.zarr_cache_index(), 2);
  }
  EXPECT_EQ(window.zarr_cache_choices().mid(0, 6),
            (QStringList{"128 MiB", "512 MiB", "1 GiB", "2 GiB", "4 GiB", "8 GiB"}));

  // The ROIs tab's Open… shows the open panel, which is cancelled at once (as its answer would come) so
  // that the dialogs raised after it can open.
  QString open_status;
#define QV_CALLBACK(name, params, args)                \
  raise(window, &ui::AppWindow::name);                 \
  if (std::string_view(#name) == "open_roi_set") {     \
    EXPECT_TRUE(window.open_panel_visible()) << #name; \
    window.open_panel_result({});                      \
  }                                                    \
  if (std::string_view(#name) == "open_path_requested") open_status = window.status_message();
#define QV_FUNCTION(result, name, params, args) raise(window, &ui::AppWindow::name);
#include "ui/app_window.def"
  window.set_command_query(QStringLiteral("blur"));
  QCoreApplication::processEvents();

  // `open_path_requested("1")` opens the path "1", which does not exist. Later the open's failure, or one
  // of the refusals of the image commands that need an image, is the last word of the status line.
  EXPECT_TRUE(open_status == QStringLiteral("Loading 1…") ||
              open_status.startsWith(QStringLiteral("Could not open 1: ")))
      << open_status.toStdString();
  const QString status = window.status_message();
  EXPECT_TRUE(status == QStringLiteral("Loading 1…") ||
              status.startsWith(QStringLiteral("Could not open 1: ")) ||
              status == QStringLiteral("no image") || status == QStringLiteral("Split Channels: no image") ||
              status == QStringLiteral("Merge Channels: Merge Channels needs at least two open images"))
      << status.toStdString();
  EXPECT_EQ(window.pointer_readout(), QString());
  EXPECT_FALSE(window.text_input_visible()) << "nothing to rename";
  EXPECT_TRUE(window.preferences_visible());
  EXPECT_EQ(read_file(folder() / "appearance.txt"), "system") << "set_appearance(0)";
  EXPECT_EQ(read_file(folder() / "preferences.txt"),
            "scroll_quality=0\noverview_enabled=true\nzarr_cache_mib=128\n")
      << "scroll quality 0, overview on and the first cache size were chosen and saved";
  EXPECT_EQ(ij::io::zarr_cache_budget_bytes(), 128ull << 20);
  {
    auto state = built->context.state->lock();
    EXPECT_EQ(state->preferences(), (Preferences{128, 0, true}));
    EXPECT_TRUE(state->measurement_settings.area) << "item 0 switched on again";
  }

  // `open_help(0)` opened the guide, written into its private folder, which goes with the window.
  ASSERT_EQ(opened->size(), 1u);
  const fs::path guide = opened->front().toLocalFile().toStdString();
  EXPECT_EQ(guide.filename(), "quellvista-help.html");
  EXPECT_TRUE(fs::exists(guide));
  EXPECT_TRUE(messages->empty());

  std::weak_ptr<AppStateCell> state = built->context.state;
  std::weak_ptr<ui::AppWindow> watch = built->window;
  built->context = {};
  built->window.reset();
  engine.join();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(state.expired()) << "no closure, worker or cell kept the state";
  EXPECT_FALSE(fs::exists(guide.parent_path())) << "the guide's folder is removed at exit";
}

// The built window answers every callback and function of its table: none raised by a control falls on
// an empty slot.
TEST_F(BuildWorkspace, EveryCallbackOfTheBuiltWindowHasItsHandler) {
  Engine engine;
  auto built = build_workspace(engine, {});
  ASSERT_TRUE(built) << built.error();
  std::string unanswered;
  for (const std::string_view name : built->window->unhandled_callbacks())
    unanswered += " " + std::string(name);
  EXPECT_EQ(unanswered, "");
  built->context = {};
  built->window.reset();
  engine.join();
}

// A module's timer starts with its step, ticks on the event loop through a weak handle and goes with the
// window; a timer whose module is not in the list does not start.
std::shared_ptr<int> timer_ticks;
std::function<void()> count_ticks(const WiringHandles&) {
  return [weak = std::weak_ptr<int>(timer_ticks)] {
    if (const auto ticks = weak.lock()) ++*ticks;
  };
}
constexpr TimerConnector test_timers[] = {{2, count_ticks}};
std::span<const HandlerRow> no_rows() { return {}; }
std::span<const TimerConnector> playback_timers() { return test_timers; }

TEST_F(BuildWorkspace, TimersStartWithTheirStepAndGoWithTheWindow) {
  timer_ticks = std::make_shared<int>(0);
  const HandlerModule modules[] = {{"display/playback", no_rows, playback_timers}};
  auto created = ui::AppWindow::create();
  ASSERT_TRUE(created);
  std::shared_ptr<ui::AppWindow> window = std::move(*created);
  WiringHandles handles;
  EXPECT_EQ(start_wiring_timers(WiringStep::ZarrChooser, *window, handles, modules), 0u)
      << "timer 1's module";
  EXPECT_EQ(start_wiring_timers(WiringStep::Playback, *window, handles, modules), 1u);
  ASSERT_TRUE(handles.timers[2]);
  EXPECT_EQ(handles.timers[2]->interval(), 40);
  EXPECT_TRUE(handles.timers[2]->isActive());
  QElapsedTimer waited;
  waited.start();
  while (*timer_ticks < 2 && waited.elapsed() < 20000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_GE(*timer_ticks, 2);
  window.reset();
  EXPECT_FALSE(handles.timers[2]) << "the timer went with the window";
  timer_ticks.reset();
}

// The topmost shown, enabled button below `item` whose text is one of `texts` (later items lie above
// earlier ones); null for none.
QQuickItem* button_reading(QQuickItem* item, const QStringList& texts) {
  QQuickItem* found = nullptr;
  if (!item || !item->isVisible()) return nullptr;
  if (item->inherits("QQuickAbstractButton") && item->isEnabled() &&
      texts.contains(item->property("text").toString()))
    found = item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* deeper = button_reading(child, texts)) found = deeper;
  return found;
}

// The button that ends the dialog on show without doing its work: Cancel or Close, else the button of a
// dialog that has only one way out.
QQuickItem* closing_button(QQuickItem* item) {
  if (QQuickItem* found = button_reading(item, {QStringLiteral("Cancel"), QStringLiteral("Close")}))
    return found;
  return button_reading(item, {QStringLiteral("OK"), QStringLiteral("Back to settings")});
}

// Every dialog flag of the window, raised on the workspace, shows a dialog that takes the
// keys, and that dialog's own Cancel or Close ends it: the flag and `modal_open` fall again. A flag that no
// dialog reads, or that nothing clears, fails here.
TEST_F(BuildWorkspace, EveryDialogFlagShowsADialogThatClosesItself) {
  Engine engine;
  auto built = build_workspace(engine, {});
  ASSERT_TRUE(built) << built.error();
  ui::AppWindow& window = *built->window;
  QQuickWindow* shown = window.window();
  ASSERT_NE(shown, nullptr);
  shown->resize(1200, 800);
  shown->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
  const auto settle = [&] {
    QTest::qWait(40);
    shown->grabWindow();
  };
  struct Flag {
    const char* name;
    bool (ui::AppWindow::*get)() const;
    void (ui::AppWindow::*set)(const bool&);
  };
  const Flag flags[] = {
#define QV_MODAL(name, value) {#name, &ui::AppWindow::name, &ui::AppWindow::set_##name},
#include "ui/app_window.def"
  };
  QQuickItem* keys = nullptr;
  for (const Flag& flag : flags) {
    SCOPED_TRACE(flag.name);
    (window.*flag.set)(true);
    settle();
    EXPECT_TRUE(window.modal_open());
    QQuickItem* focused = shown->activeFocusItem();
    EXPECT_NE(focused, nullptr);
    if (!keys) keys = shown->contentItem()->findChild<QQuickItem*>(QStringLiteral("key_handler"));
    EXPECT_NE(focused, keys) << "no dialog took the keys";
    QQuickItem* button = closing_button(shown->contentItem());
    EXPECT_NE(button, nullptr) << "no dialog shows a Cancel or Close";
    if (!button) {
      (window.*flag.set)(false);
      settle();
      continue;
    }
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(shown, Qt::LeftButton, {}, centre.toPoint());
    settle();
    std::string open_flags;
    for (const Flag& other : flags)
      if ((window.*other.get)()) open_flags += std::string(other.name) + " ";
    EXPECT_FALSE((window.*flag.get)())
        << "its dialog did not close with " << button->objectName().toStdString() << "; open: " << open_flags;
    EXPECT_FALSE(window.modal_open());
    (window.*flag.set)(false);
    settle();
  }
  built->context = {};
  built->window.reset();
  engine.join();
}

// The menu bar reaches the connected open commands: File ▸ Open… and Open Folder… show their panels, an
// Open Recent row opens its path; the menu dump lists the seven menus with their node counts.
TEST_F(BuildWorkspace, TheFileMenuOpensFilesAndTheDumpListsTheMenus) {
  Engine engine;
  auto built = build_workspace(engine, {});
  ASSERT_TRUE(built) << built.error();
  ui::AppWindow& window = *built->window;
  const ui::MenuCommands& menu = window.menu_commands();

  menu.find(QStringLiteral("file.open"))->choose();
  EXPECT_TRUE(window.open_panel_visible());
  EXPECT_EQ(window.open_panel_mode(), int(ui::OpenPanelMode::Files));
  window.open_panel_result({});
  EXPECT_FALSE(window.open_panel_visible());
  menu.find(QStringLiteral("file.open_folder"))->choose();
  EXPECT_TRUE(window.open_panel_visible());
  EXPECT_EQ(window.open_panel_mode(), int(ui::OpenPanelMode::Folder));
  window.open_panel_result({});

  const fs::path missing = home_ / "missing.tif";
  window.set_recent_files({QString::fromStdString(missing.string())});
  menu.find(QStringLiteral("file.open_recent.0"))->choose();
  QCoreApplication::processEvents();
  const QString status = window.status_message();
  EXPECT_TRUE(status.contains(QStringLiteral("missing.tif"))) << status.toStdString();

  EXPECT_EQ(main_menu_dump_text(false, 0, main_menu_summary(&window)),
            "[menu] active=false policy=0\n[menu] File (9 items)\n[menu] Edit (17 items)\n"
            "[menu] Image (15 items)\n[menu] Process (11 items)\n[menu] View (8 items)\n"
            "[menu] Analyze (10 items)\n[menu] Help (5 items)\n");
  EXPECT_EQ(main_menu_summary(nullptr), std::nullopt);
  built->context = {};
  built->window.reset();
  engine.join();
}

TEST(ZarrCacheChoice, PresetsAndACustomBudget) {
  const auto preset = zarr_cache_choice(1ull << 30);
  EXPECT_EQ(preset.labels,
            (std::vector<std::string>{"128 MiB", "512 MiB", "1 GiB", "2 GiB", "4 GiB", "8 GiB"}));
  EXPECT_EQ(preset.index, 2);
  const auto custom = zarr_cache_choice(300ull << 20);
  ASSERT_EQ(custom.labels.size(), 7u);
  EXPECT_EQ(custom.labels[6], "Custom · 300.0 MiB");
  EXPECT_EQ(custom.sizes[6], 300ull << 20);
  EXPECT_EQ(custom.index, 6);
}

TEST(SetMeasurementEnabled, ItemsFollowTheDialogsNumbering) {
  struct Case {
    int item;
    bool MeasurementSettings::*flag;
  };
  for (const Case& c :
       {Case{0, &MeasurementSettings::area}, Case{-3, &MeasurementSettings::area},
        Case{9, &MeasurementSettings::shape}, Case{10, &MeasurementSettings::stack_position},
        Case{11, &MeasurementSettings::limit_to_threshold}, Case{12, &MeasurementSettings::modal},
        Case{18, &MeasurementSettings::area_fraction}}) {
    MeasurementSettings settings;
    const bool before = settings.*c.flag;
    set_measurement_enabled(settings, c.item, !before);
    EXPECT_EQ(settings.*c.flag, !before) << c.item;
    set_measurement_enabled(settings, c.item, before);
    EXPECT_EQ(settings, MeasurementSettings{}) << c.item << " touched another flag";
  }
  MeasurementSettings settings;
  set_measurement_enabled(settings, 19, false);
  EXPECT_EQ(settings, MeasurementSettings{}) << "above 18 is ignored";
}

// Choosing another scroll quality saves it and re-renders a plane drawn from tiles at once; the same choice
// again does neither; during playback the choice is saved but not rendered.
TEST_F(BuildWorkspace, ScrollQualityChangeReRendersTheView) {
  auto created = ui::AppWindow::create();
  ASSERT_TRUE(created);
  std::shared_ptr<ui::AppWindow> window = std::move(*created);
  window->set_canvas_width(800);
  window->set_canvas_height(600);
  Engine engine;
  AppContext context = create_model_and_engine(window, engine, {});
  std::vector<PlaneJob> posted;
  context.post_plane_render = [&](PlaneJob job) { posted.push_back(std::move(job)); };
  {
    auto state = context.state->lock();
    state->documents.push_back(ImageEntry::create(testing::synthetic_pyramid_document(3000, 2000, 3), 1));
  }
  const std::optional<fs::path> location = folder();
  set_scroll_quality(*window, context, location, 0);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].scroll_quality, 0u) << "the job reads the new quality";
  EXPECT_EQ(read_file(folder() / "preferences.txt"),
            "scroll_quality=0\noverview_enabled=true\nzarr_cache_mib=512\n");
  set_scroll_quality(*window, context, location, 0);
  EXPECT_EQ(posted.size(), 1u);
  set_scroll_quality(*window, context, location, 3);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(window->scroll_quality_choice(), 0) << "a refused value snaps back";
  window->set_playing(true);
  set_scroll_quality(*window, context, location, 2);
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(read_file(folder() / "preferences.txt"),
            "scroll_quality=2\noverview_enabled=true\nzarr_cache_mib=512\n");
}

TEST_F(BuildWorkspace, AppearanceChoiceIsWrittenAndReadBack) {
  auto created = ui::AppWindow::create();
  ASSERT_TRUE(created);
  ui::AppWindow& window = **created;
  set_appearance(window, folder(), 2);
  EXPECT_EQ(window.appearance(), 2);
  EXPECT_EQ(read_file(folder() / "appearance.txt"), "dark") << "the four letters and nothing else";
  EXPECT_EQ(startup_appearance(folder(), DebugEnvironment{}), Appearance::Dark);
  set_appearance(window, folder(), 7);
  EXPECT_EQ(window.appearance(), 2) << "an unknown code changes nothing";
  set_appearance(window, std::nullopt, 1);
  EXPECT_EQ(window.appearance(), 1);
  EXPECT_EQ(read_file(folder() / "appearance.txt"), "dark") << "no settings folder: nothing written";
  // A settings folder that cannot be made (a file holds its name): the error is said, the choice kept.
  { std::ofstream(folder() / "blocked") << "x"; }
  ::testing::internal::CaptureStderr();
  set_appearance(window, folder() / "blocked" / "quellvista", 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("Unable to save appearance preference: ")) << said;
  EXPECT_TRUE(said.ends_with("\n")) << said;
  EXPECT_EQ(window.appearance(), 0);
}

// ---- Every control on the real window ---------------------------------------------------------------

// What a user can see of the program: every stored window property, the documents (count, active one
// and its version), the ROI list and results, the help pages and messages, and the shown windows.
struct Observed {
  QVariantMap properties;
  std::size_t documents = 0;
  std::uint64_t active_identity = 0;
  std::uint64_t active_version = 0;
  std::size_t rois = 0;
  std::uint64_t results_revision = 0;
  std::size_t pages = 0;
  std::size_t messages = 0;
  int windows_shown = 0;
  // The active image: its size, planes (channels × slices × frames), pixel type, the bytes of its first
  // plane and a hash of every plane's bytes; the last help page asked for.
  std::uint64_t width = 0, height = 0, channels = 0, planes = 0;
  std::string pixel_type;
  std::vector<std::byte> first_plane;
  std::uint64_t pixel_hash = 0;
  QString last_page;
};

// ---- What each control is for ------------------------------------------------------------------------

// A control's work, seen on the window and state just before it and once its work came in.
struct Outcome {
  const Observed& before;
  const Observed& after;
};
// "" when the check holds, else what the control did instead.
using Check = std::function<std::string(const Outcome&)>;

// The effect a control's command gives: checks on what it showed, the report it leaves on the status line
// and, for a dialog whose result is checked too, how the user completes it and checks on what that did.
struct Effect {
  std::vector<Check> checks;
  // Empty: the status line shows the image summary only. A refusal is the command's own text.
  QString says;
  std::function<void(ui::AppWindow&)> complete;
  std::vector<Check> completed;
};

Effect operator+(Effect a, Effect b) {
  for (Check& c : b.checks) a.checks.push_back(std::move(c));
  if (!b.says.isEmpty()) a.says = b.says;
  if (b.complete) a.complete = std::move(b.complete);
  for (Check& c : b.completed) a.completed.push_back(std::move(c));
  return a;
}

QString text_of(const QVariant& v) {
  if (v.typeId() == QMetaType::UChar) return QString::number(v.toInt());
  if (v.typeId() == QMetaType::QStringList) return v.toStringList().join(QStringLiteral(" | "));
  return v.toString();
}
QString value_of(const Observed& o, const char* name) {
  return text_of(o.properties.value(QLatin1String(name)));
}
std::string quoted(const QString& text) { return "\"" + text.toStdString() + "\""; }

// What a command said about the image: the text after the summary's separator, or a message of its own
// (the summary alone, "W×H · type …", says nothing).
QString report_of(const QString& status) {
  if (const qsizetype at = status.indexOf(QStringLiteral("    ")); at >= 0) return status.mid(at + 4);
  static const QRegularExpression summary(QStringLiteral("^\\d+×\\d+ · "));
  return summary.match(status).hasMatch() ? QString() : status;
}

const std::vector<const char*>& modal_flags() {
  static const std::vector<const char*> names = {
#define QV_MODAL(name, init) #name,
#include "ui/app_window.def"
  };
  return names;
}

Effect check(Check c) {
  Effect e;
  e.checks.push_back(std::move(c));
  return e;
}
Effect text_is(const char* name, const QString& expected) {
  return check([=](const Outcome& o) -> std::string {
    const QString seen = value_of(o.after, name);
    return seen == expected ? "" : std::string(name) + " is " + quoted(seen) + ", not " + quoted(expected);
  });
}
Effect number_is(const char* name, double expected) {
  return check([=](const Outcome& o) -> std::string {
    const double seen = o.after.properties.value(QLatin1String(name)).toDouble();
    return seen == expected
               ? ""
               : std::string(name) + " is " + std::to_string(seen) + ", not " + std::to_string(expected);
  });
}
Effect flag_is(const char* name, bool expected) {
  return check([=](const Outcome& o) -> std::string {
    return o.after.properties.value(QLatin1String(name)).toBool() == expected
               ? ""
               : std::string(name) + (expected ? " is not set" : " is still set");
  });
}
Effect differs(const char* name) {
  return check([=](const Outcome& o) -> std::string {
    return value_of(o.before, name) != value_of(o.after, name) ? "" : std::string(name) + " did not change";
  });
}
// No dialog is open besides `except`.
Effect no_other_dialog(const char* except = "") {
  return check([=](const Outcome& o) -> std::string {
    std::string open;
    for (const char* flag : modal_flags())
      if (std::string_view(flag) != except && o.after.properties.value(QLatin1String(flag)).toBool())
        open += (open.empty() ? "" : ", ") + std::string(flag);
    return open.empty() ? "" : "opened " + open;
  });
}
// The dialog of `flag` opened, and no other.
Effect shows(const char* flag) {
  return check([=](const Outcome& o) -> std::string {
           if (o.before.properties.value(QLatin1String(flag)).toBool())
             return std::string(flag) + " was set before";
           return o.after.properties.value(QLatin1String(flag)).toBool() ? ""
                                                                         : std::string(flag) + " is not set";
         }) +
         no_other_dialog(flag);
}
Effect parameter_dialog(ui::ParamDialogKind kind) {
  return shows("param_dialog_visible") + number_is("param_dialog_kind", int(kind));
}
Effect value_dialog(const QString& title) {
  return shows("text_input_visible") + text_is("text_input_title", title);
}
// The processing-scope dialog of the command `label`, for the small document.
Effect scope(const QString& label) {
  return shows("process_scope_visible") + text_is("scope_title", label + QStringLiteral(" · small.tif"));
}
Effect selection_dialog(ui::SelectionOperation mode) {
  return shows("transform_dialog_visible") + number_is("transform_dialog_mode", int(mode));
}
Effect save_panel(const QString& title, const QString& extensions) {
  return shows("save_panel_visible") + text_is("save_panel_title", title) +
         text_is("save_panel_extensions", extensions);
}
Effect open_panel(ui::OpenPanelMode mode) {
  return shows("open_panel_visible") + number_is("open_panel_mode", int(mode));
}
Effect question(const QString& text) { return shows("question_visible") + text_is("question_text", text); }
Effect says(const QString& text) {
  Effect e;
  e.says = text;
  return e;
}
Effect image_unchanged() {
  return check([](const Outcome& o) -> std::string {
    const bool same =
        o.before.documents == o.after.documents && o.before.active_identity == o.after.active_identity &&
        o.before.active_version == o.after.active_version && o.before.pixel_hash == o.after.pixel_hash;
    return same ? "" : "changed the image";
  });
}
// A refusal its command gives in this state: exactly its text, and nothing else changes.
Effect refuses(const QString& text) { return says(text) + image_unchanged() + no_other_dialog(); }
// The active image is `width` × `height` with `planes` planes of `type`.
Effect image_is(std::uint64_t width, std::uint64_t height, std::uint64_t planes, const std::string& type) {
  return check([=](const Outcome& o) -> std::string {
    if (o.after.width == width && o.after.height == height && o.after.planes == planes &&
        o.after.pixel_type == type)
      return "";
    return "the image is " + std::to_string(o.after.width) + "×" + std::to_string(o.after.height) + " with " +
           std::to_string(o.after.planes) + " " + o.after.pixel_type + " planes, not " +
           std::to_string(width) + "×" + std::to_string(height) + " with " + std::to_string(planes) + " " +
           type;
  });
}
// `count` new tabs, the active one titled `title` and of that size.
Effect new_image(const QString& title, std::uint64_t width, std::uint64_t height, std::uint64_t planes,
                 const std::string& type = "8-bit", std::size_t count = 1) {
  return check([=](const Outcome& o) -> std::string {
           if (o.after.documents != o.before.documents + count)
             return std::to_string(o.after.documents - o.before.documents) + " new tabs, not " +
                    std::to_string(count);
           const QStringList tabs = o.after.properties.value(QStringLiteral("tab_titles")).toStringList();
           const QString active = tabs.value(o.after.properties.value(QStringLiteral("active_tab")).toInt());
           return active.endsWith(title) ? ""
                                         : "the active tab is " + quoted(active) + ", not " + quoted(title);
         }) +
         image_is(width, height, planes, type);
}
// The same image, its pixels changed.
Effect pixels_change() {
  return check([](const Outcome& o) -> std::string {
    if (o.after.documents != o.before.documents || o.after.active_identity != o.before.active_identity)
      return "the active image is another";
    return o.after.pixel_hash != o.before.pixel_hash ? "" : "the pixels did not change";
  });
}
// The first plane of the same 8-bit image, now `width` × `height`, takes each pixel (x, y) from the old
// plane's pixel `from(x, y)`.
Effect pixels_moved(
    std::uint64_t width, std::uint64_t height,
    std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t, std::uint64_t)> from) {
  return check([=](const Outcome& o) -> std::string {
    if (o.after.width != width || o.after.height != height || o.after.first_plane.size() != width * height)
      return "the plane is " + std::to_string(o.after.width) + "×" + std::to_string(o.after.height);
    for (std::uint64_t y = 0; y < height; ++y)
      for (std::uint64_t x = 0; x < width; ++x) {
        const auto [sx, sy] = from(x, y);
        if (o.after.first_plane[y * width + x] != o.before.first_plane.at(sy * o.before.width + sx))
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is not the old (" +
                 std::to_string(sx) + ", " + std::to_string(sy) + ")";
      }
    return "";
  });
}
// Completing the processing-scope dialog with Apply, then `result` on the image it made.
Effect applied(Effect result) {
  Effect e;
  e.complete = [](ui::AppWindow& w) { w.process_scope_result(true); };
  e.completed = std::move(result.checks);
  return e;
}
// Completing the question the control asked with its button `button`, then `result`.
Effect answered(int button, Effect result) {
  Effect e;
  e.complete = [button](ui::AppWindow& w) { w.question_answered(button); };
  e.completed = std::move(result.checks);
  return e;
}
// The first plane of the same image holds, at each pixel, `expected(x, y)`: a value, `kept` for the old
// pixel or `any` (8-bit).
constexpr int kept = -1, any = -2;
Effect painted(std::function<int(std::uint64_t, std::uint64_t)> expected) {
  return check([=](const Outcome& o) -> std::string {
    if (o.after.active_identity != o.before.active_identity ||
        o.after.first_plane.size() != o.before.first_plane.size())
      return "the active image is another";
    for (std::uint64_t y = 0; y < o.after.height; ++y)
      for (std::uint64_t x = 0; x < o.after.width; ++x) {
        const std::size_t at = y * o.after.width + x;
        const int seen = int(o.after.first_plane[at]), old = int(o.before.first_plane[at]);
        const int want = expected(x, y) == kept ? old : expected(x, y);
        if (want != any && seen != want)
          return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") is " + std::to_string(seen) +
                 ", not " + std::to_string(want) + (want == old ? " as before" : "");
      }
    return "";
  });
}
// The count of foreground (255) pixels of the first plane goes up (`grows`) or down.
Effect foreground(bool grows) {
  return check([=](const Outcome& o) -> std::string {
    const auto count = [](const Observed& x) {
      return std::count(x.first_plane.begin(), x.first_plane.end(), std::byte{255});
    };
    const auto before = count(o.before), after = count(o.after);
    return (grows ? after > before : after < before)
               ? ""
               : "the mask's " + std::to_string(before) + " foreground pixels became " +
                     std::to_string(after);
  });
}
Effect help_page(const QString& part) {
  return check([=](const Outcome& o) -> std::string {
    if (o.after.pages != o.before.pages + 1) return "no help page opened";
    return o.after.last_page.contains(part) ? "" : "opened " + quoted(o.after.last_page);
  });
}
Effect window_shown() {
  return check([](const Outcome& o) -> std::string {
    return o.after.windows_shown > o.before.windows_shown ? "" : "no window shown";
  });
}
Effect result_row() {
  return check([](const Outcome& o) -> std::string {
           const auto rows = [](const Observed& x) {
             return x.properties.value(QStringLiteral("results_rows")).toList().size();
           };
           return rows(o.after) == rows(o.before) + 1
                      ? ""
                      : std::to_string(rows(o.after) - rows(o.before)) + " new rows";
         }) +
         flag_is("results_visible", true);
}
Effect roi_added() {
  return check([](const Outcome& o) -> std::string {
    return o.after.rois == o.before.rois + 1 ? "" : std::to_string(o.after.rois) + " saved regions";
  });
}
Effect selection_is(const char* x, const char* y, const char* w, const char* h) {
  return flag_is("has_selection", true) + text_is("selection_x_text", QLatin1String(x)) +
         text_is("selection_y_text", QLatin1String(y)) + text_is("selection_width_text", QLatin1String(w)) +
         text_is("selection_height_text", QLatin1String(h));
}
Effect layout_is(ui::WorkspaceLayout layout) {
  return flag_is("multi_image_active", layout != ui::WorkspaceLayout::SingleImage) +
         (layout == ui::WorkspaceLayout::SingleImage ? Effect{} : number_is("workspace_layout", int(layout)));
}
Effect inspector_on(ui::InspectorPage page) {
  return flag_is("inspector_visible", true) + number_is("inspector_tab", int(page));
}
// A single section across the image's depth along `axis` (1 XZ, 2 YZ): the resliced plane in the canvas
// or the plane viewer on that axis.
Effect section_shown(int axis) {
  return check([=](const Outcome& o) -> std::string {
    const auto is = [&](const char* name) { return o.after.properties.value(QLatin1String(name)); };
    const bool resliced = is("resliced_view_active").toBool() && is("resliced_axis").toInt() == axis;
    const bool viewer = is("plane_viewer_active").toBool() && is("plane_view_has_axis").toBool() &&
                        is("plane_view_axis").toInt() == axis;
    return resliced || viewer ? "" : "no section along axis " + std::to_string(axis) + " is shown";
  });
}

class Controls : public testing::LiveWindow {
 protected:
  Observed observe() {
    Observed o;
    ui::AppWindow& w = window();
#define QV_OBSERVED(name) o.properties.insert(QStringLiteral(#name), QVariant::fromValue(w.name()));
#define QV_PROPERTY(type, name, init) QV_OBSERVED(name)
#define QV_PROPERTY_WRITE(type, name, init) QV_OBSERVED(name)
#define QV_LIST(type, name, init) QV_OBSERVED(name)
#define QV_TABLE(type, name, init, columns) QV_OBSERVED(name)
#include "ui/app_window.def"
#undef QV_OBSERVED
    {
      auto state = context().state->lock();
      o.documents = state->documents.size();
      if (const ImageEntry* entry = state->active_entry()) {
        o.active_identity = entry->identity;
        o.active_version = entry->version;
        const ij::core::Hyperstack& stack = *entry->document.stack;
        o.width = stack.width();
        o.height = stack.height();
        o.channels = stack.channels();
        o.planes = stack.plane_count();
        o.pixel_type = std::string(ij::core::display_name(stack.pixel_type()));
        o.pixel_hash = 14695981039346656037ull;
        for (std::uint64_t i = 0; i < o.planes; ++i) {
          auto plane = stack.plane_at(i);
          if (!plane) continue;
          const std::span<const std::byte> bytes = (*plane)->bytes();
          if (i == 0) o.first_plane.assign(bytes.begin(), bytes.end());
          for (const std::byte b : bytes) o.pixel_hash = (o.pixel_hash ^ std::uint64_t(b)) * 1099511628211ull;
        }
      }
      o.rois = state->roi_list.size();
      o.results_revision = state->results_revision;
    }
    o.pages = opened_pages_.size();
    if (!opened_pages_.empty()) o.last_page = opened_pages_.back().toString(QUrl::FullyEncoded);
    o.messages = help_messages_.size();
    for (QWindow* shown : QGuiApplication::topLevelWindows()) o.windows_shown += shown->isVisible() ? 1 : 0;
    return o;
  }
  // The names of what differs between two observations, leaving out the properties in `noise`.
  static QStringList changes(const Observed& a, const Observed& b, const QSet<QString>& noise) {
    QStringList changed;
    for (auto it = a.properties.begin(); it != a.properties.end(); ++it)
      if (!noise.contains(it.key()) && b.properties.value(it.key()) != it.value()) changed << it.key();
    if (a.documents != b.documents || a.active_identity != b.active_identity ||
        a.active_version != b.active_version)
      changed << "documents";
    if (a.rois != b.rois) changed << "rois";
    if (a.results_revision != b.results_revision) changed << "results";
    if (a.pages != b.pages || a.messages != b.messages) changed << "help";
    if (a.windows_shown != b.windows_shown) changed << "windows";
    return changed;
  }

  // The small document: 24 × 16, three slices, 8-bit, a gradient, a selection.
  static ij::core::ImageDocument small_document(std::string name) {
    std::vector<std::uint8_t> samples(24 * 16 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t((i * 7) % 251);
    std::vector<ij::core::SharedPlane> planes;
    for (std::size_t z = 0; z < 3; ++z) {
      const std::span<const std::uint8_t> plane(samples.data() + z * 24 * 16, 24 * 16);
      planes.push_back(std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(24, 16, plane)).share());
    }
    auto document = ij::core::ImageDocument::from_stack(*ij::core::Hyperstack::from_slices(std::move(planes)),
                                                        std::nullopt);
    document->name = std::move(name);
    document->selection = ij::core::RoiShape{ij::core::RoiShape::Rect{ij::core::SelRect{4, 3, 10, 8}}};
    return std::move(*document);
  }

  // `document` after an edit of its pixels, as a command leaves it: every sample of its 8-bit planes 0.
  static ij::core::ImageDocument edited_pixels(ij::core::ImageDocument document) {
    const ij::core::Hyperstack& stack = *document.stack;
    std::vector<ij::core::SharedPlane> planes;
    for (std::uint64_t i = 0; i < stack.plane_count(); ++i)
      planes.push_back(std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(
                                     stack.width(), stack.height(),
                                     std::vector<std::uint8_t>(stack.width() * stack.height(), 0)))
                           .share());
    document.stack = *ij::core::Hyperstack::from_slices(std::move(planes));
    return document;
  }

  // A fresh small document as the only tab.
  void fresh_document() {
    for (QWindow* shown : QGuiApplication::topLevelWindows())
      if (shown != window().window() && shown->isVisible()) shown->hide();
    // A panel window shown by the last control may have taken the keyboard.
    window().window()->requestActivate();
    (void)QTest::qWaitForWindowActive(window().window());
    while (!window().tab_titles().isEmpty()) close_document(window(), context(), 0);
    add(small_document("small.tif"));
    ASSERT_TRUE(wait_for(
        [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
    settle();
  }

  // Closes whatever the control left open the way a user would (Escape, then Cancel of a question);
  // answers the dialogs still shown by name, and clears them so that the next control starts clean.
  QStringList dismiss() {
    QStringList left;
    for (int round = 0; round < 3 && window().modal_open(); ++round) {
      QTest::keyClick(window().window(), Qt::Key_Escape);
      settle();
      if (window().question_visible()) window().question_answered(2);
      if (window().open_panel_visible()) window().open_panel_result({});
      if (window().save_panel_visible()) window().save_panel_result({});
      settle();
    }
    // The dialogs that do not answer Escape close with their own Cancel or Close, pressed as a user would.
    for (int round = 0; round < 3 && window().modal_open(); ++round) {
      QQuickItem* button = closing_button(window().window()->contentItem());
      if (!button) break;
      const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
      QTest::mouseClick(window().window(), Qt::LeftButton, {}, centre.toPoint());
      settle();
    }
    // The dialogs whose Cancel or Close is a button of their own, not Escape: as their buttons do.
    if (window().process_scope_visible()) window().process_scope_result(false);
    if (window().analyze_particles_visible()) window().cancel_analyze_particles();
    if (window().export_movie_visible()) window().stop_movie_export();
    if (window().plot_visible()) window().set_plot_visible(false);
    if (window().set_measurements_visible()) window().set_set_measurements_visible(false);
    settle();
#define QV_MODAL(name, init)       \
  if (window().name()) {           \
    left << QStringLiteral(#name); \
    window().set_##name(false);    \
  }
#include "ui/app_window.def"
    settle();
    return left;
  }

  // Gives a control something to do where the fresh document leaves it nothing: an undo step for Undo,
  // a redo step for Redo, a view other than the one it asks for.
  void prepare(std::string_view id) {
    if (id == "edit.undo" || id == "edit.redo" || id == "Undo" || id == "Redo") {
      {
        auto state = context().state->lock();
        ImageEntry* entry = state->active_entry();
        replace_entry_image(*entry, edited_pixels(entry->document), "Invert");
      }
      if (id == "edit.redo" || id == "Redo") window().undo();
    } else if (id == "view.appearance.system") {
      window().set_appearance(2);
    } else if (id == "image.luts.grays") {
      window().set_lut(QStringLiteral("Fire"));
    } else if (id == "analyze.show_results" || id == "Show Results") {
      window().set_results_visible(false);
    } else if (id == "image.view.xy") {
      window().set_view_mode(1);
    } else if (id == "view.side_by_side" || id == "view.tiles" || id == "image.color.merge" ||
               id == "image.stacks.concatenate" || id == "quellvista.grid" ||
               id == "quellvista.side-by-side") {
      // The commands over every open image, and the layouts of several, want a second one.
      add(small_document("second.tif"));
    } else if (id == "view.single") {
      add(small_document("second.tif"));
      settle();
      window().set_workspace_layout(int(ui::WorkspaceLayout::SideBySide));
    } else if (id == "view.fit") {
      fitted_zoom_ = window().canvas_zoom();
      window().zoom_canvas_at(1, 20, 20, 4, 4);
    } else if (id == "edit.paste" || id == "edit.paste_new") {
      window().run_clipboard_command(quint8(ui::ClipboardOperation::Copy));
    } else if (id == "edit.selection.restore") {
      window().select_none();
    } else if (id == "analyze.plot_profile") {
      {
        auto state = context().state->lock();
        state->active_entry()->document.selection =
            ij::core::RoiShape{ij::core::RoiShape::Line{2, 2, 20, 12}};
      }
      window().refresh_overlay();
    } else if (id == "analyze.clear_results") {
      window().measure();
      (void)wait_for([&] { return !window().results_rows().isEmpty(); });
    } else if (id.starts_with("process.binary.") && id != "process.binary.mask") {
      // A mask without a selection: a 12 × 8 block with a one-pixel hole and a one-pixel spur.
      std::vector<std::uint8_t> samples(24 * 16, 0);
      for (std::size_t y = 4; y < 12; ++y)
        for (std::size_t x = 6; x < 18; ++x) samples[y * 24 + x] = 255;
      samples[7 * 24 + 11] = 0;
      samples[7 * 24 + 18] = 255;
      std::vector<ij::core::SharedPlane> planes;
      for (int z = 0; z < 3; ++z)
        planes.push_back(std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(24, 16, samples)).share());
      auto stack = ij::core::Hyperstack::from_slices(std::move(planes));
      {
        auto state = context().state->lock();
        ImageEntry* entry = state->active_entry();
        ij::core::ImageDocument mask = entry->document;
        mask.stack = std::move(*stack);
        mask.selection.reset();
        replace_entry_image(*entry, std::move(mask), "Mask");
      }
      sync_active_document_to_window(window(), context());
    } else if (id == "image.hyperstacks.to_stack") {
      // A hyperstack of two channels and three slices, for the command to lay out as one stack.
      const ij::core::ImageDocument small = small_document("small.tif");
      std::vector<ij::core::PlaneSlot> slots;
      for (int i = 0; i < 6; ++i) slots.push_back(ij::core::PlaneSlot::memory(*small.stack->plane_at(i % 3)));
      auto document = ij::core::ImageDocument::from_stack(
          *ij::core::Hyperstack::create(std::move(slots), {24, 16, 2, 3, 1}, ij::core::PixelType::U8),
          std::nullopt);
      document->name = "small.tif";
      {
        auto state = context().state->lock();
        replace_entry_image(*state->active_entry(), std::move(*document), "Hyperstack");
      }
      sync_active_document_to_window(window(), context());
    } else if (id == "viewport.play" || id == "viewport.stop") {
      window().set_view_mode(quint8(ui::ViewMode::Mip));
      (void)wait_for([&] { return window().volume_view_shown(); });
      if (id == "viewport.stop") window().set_turntable_playing(true);
    }
    settle();
  }

  // What of `effect` the outcome does not show; "" when all of it.
  static std::string unmet(const Effect& effect, const std::vector<Check>& checks, const Outcome& outcome) {
    std::string missed;
    const auto add = [&](const std::string& what) {
      if (!what.empty()) missed += (missed.empty() ? "" : "; ") + what;
    };
    for (const Check& c : checks) add(c(outcome));
    if (&checks == &effect.checks) {
      const QString report = report_of(value_of(outcome.after, "status_message"));
      if (report != effect.says)
        add(report.isEmpty()
                ? "says nothing, not " + quoted(effect.says)
                : "says " + quoted(report) + (effect.says.isEmpty() ? "" : ", not " + quoted(effect.says)));
    }
    return missed;
  }

  // Runs one control on a fresh document; "" when it did its work or is disabled, else why not. With an
  // `effect`, its work is the one the effect names and a disabled control fails; that work may come from a
  // worker and is waited for (the guard only ends a wait for what never comes).
  std::string try_control(std::string_view id, const std::function<bool()>& enabled,
                          const std::function<void()>& use, const Effect* wanted = nullptr) {
    fresh_document();
    prepare(id);
    if (!enabled()) return wanted ? "disabled" : "";
    const Effect effect = wanted ? *wanted : Effect{};
    const Observed before = observe();
    settle();
    const Observed idle = observe();
    QSet<QString> noise;
    for (const QString& name : changes(before, idle, {})) noise.insert(name);
    use();
    settle();
    Observed after = observe();
    std::string missed = wanted ? unmet(effect, effect.checks, {idle, after}) : "";
    if (!missed.empty())
      (void)wait_for(
          [&] {
            after = observe();
            missed = unmet(effect, effect.checks, {idle, after});
            return missed.empty();
          },
          3000);
    const bool worked = !changes(idle, after, noise).isEmpty();
    std::string problem;
    if (!missed.empty()) problem = missed;
    if (effect.complete && missed.empty()) {
      effect.complete(window());
      Observed done;
      (void)wait_for(
          [&] {
            done = observe();
            missed = unmet(effect, effect.completed, {idle, done});
            return missed.empty();
          },
          5000);
      if (!missed.empty()) problem = "once completed: " + missed;
    }
    const QStringList left = dismiss();
    if (!worked) problem += (problem.empty() ? "" : "; ") + std::string("does nothing");
    if (!left.isEmpty())
      problem += (problem.empty() ? "" : "; ") + ("leaves " + left.join(", ").toStdString());
    if (problem.empty() && window().modal_open()) problem = "leaves the window modal";
    return problem;
  }

  float fitted_zoom_ = 0;
};

// The entries known not to show their work yet, by id; each that starts to work must leave this list.
const std::set<std::string, std::less<>> expected_dead = {};

// Every menu entry, command-finder row and toolbar item, used on a small document (with a second image,
// a view, a clipboard or a line where its command wants one): each does the work its command gives (the
// dialog it opens, with its kind or title; the image it changes or makes; the view, layout, setting,
// selection, results row or page; or, where its command refuses in that state, exactly that refusal),
// says nothing else on the status line, and none leaves the window modal once its dialog is cancelled.
// Every control has its effect in the table (finder rows and toolbar items that run a menu entry share
// that entry's), and every effect of the table belongs to a control. The ones that fail are listed by name.
TEST_F(Controls, EveryMenuEntryPaletteRowAndToolbarItemDoesItsWork) {
  using K = ui::ParamDialogKind;
  using SO = ui::SelectionOperation;
  const auto S = [](const char* text) { return QString::fromUtf8(text); };
  constexpr std::uint64_t W = 24, H = 16;
  const auto flip_h = [](std::uint64_t x, std::uint64_t y) { return std::pair{W - 1 - x, y}; };
  const auto flip_v = [](std::uint64_t x, std::uint64_t y) { return std::pair{x, H - 1 - y}; };
  const auto clockwise = [](std::uint64_t x, std::uint64_t y) { return std::pair{y, H - 1 - x}; };
  const auto anticlockwise = [](std::uint64_t x, std::uint64_t y) { return std::pair{W - 1 - y, x}; };
  const Effect fitted = check([this](const Outcome& o) -> std::string {
    const float zoom = o.after.properties.value(QStringLiteral("canvas_zoom")).toFloat();
    return zoom == fitted_zoom_
               ? ""
               : "the zoom is " + std::to_string(zoom) + ", not the fitted " + std::to_string(fitted_zoom_);
  });
  const Effect plane_viewer = flag_is("plane_viewer_active", true) + flag_is("plane_view_has_axis", false);
  // The selection 10 × 8 at (4, 3); the background colour is black (0), the foreground white (255), and
  // the gradient holds neither 255 nor, but at the first pixel, 0.
  const auto inside = [](std::uint64_t x, std::uint64_t y) { return x >= 4 && x < 14 && y >= 3 && y < 11; };
  const Effect process_all = question(S("Process all 3 images?"));
  // Completing the save panel with a new file of `extension`: the file (or store) is written in its format.
  int saves = 0;
  const auto written = [&](const char* extension, std::function<bool(const fs::path&)> is_format) {
    auto path = std::make_shared<fs::path>();
    Effect e;
    e.complete = [this, path, extension, &saves](ui::AppWindow& w) {
      *path = home_ / ("saved-" + std::to_string(++saves) + "." + extension);
      w.save_panel_result(QUrl::fromLocalFile(QString::fromStdString(path->string())).toString());
    };
    e.completed.push_back([path, is_format](const Outcome& o) -> std::string {
      if (!is_format(*path)) return "no file of its format at " + path->string();
      // The file is in place before the save's report comes back; waiting for it keeps that report from
      // landing on the next control's fresh document.
      const QString report = report_of(value_of(o.after, "status_message"));
      const bool reported =
          report.startsWith(QStringLiteral("Saved ")) || report.startsWith(QStringLiteral("Exported "));
      return reported ? "" : "no report of the written file yet";
    });
    return e;
  };
  const auto begins = [](std::string magic, std::size_t at = 0) {
    return [magic, at](const fs::path& path) {
      const std::string head = read_file(path);
      return head.size() >= at + magic.size() && head.compare(at, magic.size(), magic) == 0;
    };
  };
  const auto store = [](const fs::path& path) {
    return fs::exists(path / "zarr.json") || fs::exists(path / ".zgroup") || fs::exists(path / ".zarray");
  };
  const auto tiff = [](const fs::path& path) {
    const std::string head = read_file(path);
    return head.starts_with(std::string("II*\0", 4)) || head.starts_with(std::string("MM\0*", 4));
  };
  const auto jpeg = begins("\xFF\xD8\xFF");
  // Answered "current image only": only the first plane, the current one, is painted.
  const Effect clear =
      process_all +
      answered(0, painted([&](std::uint64_t x, std::uint64_t y) { return inside(x, y) ? 0 : kept; }));
  const Effect clear_outside =
      process_all +
      answered(0, painted([&](std::uint64_t x, std::uint64_t y) { return inside(x, y) ? kept : 0; }));
  const Effect fill =
      process_all +
      answered(0, painted([&](std::uint64_t x, std::uint64_t y) { return inside(x, y) ? 255 : kept; }));
  // The outline lies on the selection's edge: the middle of its left side is white, the inside away from
  // the edge and everything outside it stay.
  const Effect draw =
      process_all + answered(0, painted([&](std::uint64_t x, std::uint64_t y) {
                               if (x == 4 && y >= 5 && y < 9) return 255;
                               const bool near_edge = x >= 3 && x < 15 && y >= 2 && y < 12;
                               return near_edge && !(x >= 6 && x < 12 && y >= 5 && y < 9) ? any : kept;
                             }));

  std::map<std::string, Effect, std::less<>> effects = {
      // File
      {"menu file.export_movie", shows("export_movie_visible")},
      {"menu file.open", open_panel(ui::OpenPanelMode::Files)},
      {"menu file.new.image", parameter_dialog(K::NewImage)},
      {"menu file.open_folder", open_panel(ui::OpenPanelMode::Folder)},
      {"menu file.save_as.tiff",
       save_panel(S("Save TIFF — whole dataset"), S("tif | tiff")) + written("tif", tiff)},
      {"menu file.save_as.png",
       save_panel(S("Save PNG — current plane"), S("png")) + written("png", begins("\x89PNG"))},
      {"menu file.save_as.jpeg",
       save_panel(S("Save JPEG — current plane"), S("jpg | jpeg")) + written("jpg", jpeg)},
      {"menu file.save_as.jpeg_ls",
       save_panel(S("Save JPEG-LS — current plane"), S("jls")) + written("jls", begins("\xFF\xD8\xFF\xF7"))},
      {"menu file.save_as.jpeg2000", save_panel(S("Save JPEG2000 — current plane"), S("jp2 | j2k | jpc")) +
                                         written("jp2", begins(std::string("\0\0\0\x0CjP  ", 8)))},
      {"menu file.save_as.zarr",
       save_panel(S("Save Zarr — whole dataset"), S("zarr")) + written("zarr", store)},
      {"menu file.save_as.ome_zarr",
       save_panel(S("Save OME-Zarr — whole dataset"), S("ome.zarr")) + written("ome.zarr", store)},
      {"menu file.save_as.dicom",
       save_panel(S("Save DICOM — whole dataset"), S("dcm | dicom")) + written("dcm", begins("DICM", 128))},
      {"menu file.save_as.mha",
       save_panel(S("Save MetaImage MHA — whole dataset"), S("mha")) + written("mha", begins("ObjectType"))},
      {"menu file.save_as.mhd_raw", save_panel(S("Save MetaImage MHD + RAW — whole dataset"), S("mhd")) +
                                        written("mhd", begins("ObjectType"))},
      {"menu file.save_as.nifti", save_panel(S("Save NIfTI — whole dataset"), S("nii | nii.gz")) +
                                      written("nii", begins(std::string("\x5C\x01\0\0", 4)))},
      {"menu file.export.png", shows("save_panel_visible") + text_is("save_panel_extensions", S("png")) +
                                   written("png", begins("\x89PNG"))},
      {"menu file.export.jpeg",
       shows("save_panel_visible") + text_is("save_panel_extensions", S("jpg")) + written("jpg", jpeg)},
      {"menu file.close", question(S("Save changes to “small.tif” before closing?"))},
      // Edit
      {"menu edit.preferences", shows("preferences_visible")},
      {"menu edit.find_command", shows("command_palette_visible")},
      {"menu edit.inspector", differs("inspector_visible")},
      {"menu edit.undo",
       pixels_change() + text_is("tab_titles", S("• small.tif")) + flag_is("history_can_redo", true)},
      {"menu edit.redo",
       pixels_change() + text_is("tab_titles", S("• small.tif")) + flag_is("history_can_redo", false)},
      {"menu edit.cut", pixels_change() + says(S("Cut 10×8"))},
      {"menu edit.copy", image_unchanged() + says(S("Copied 10×8"))},
      {"menu edit.paste", flag_is("pasted_pixels_floating", true) +
                              says(S("drag the pasted region to move it; click outside to commit"))},
      {"menu edit.paste_new", new_image(S("Clipboard"), 10, 8, 1)},
      {"menu edit.clear", clear},
      {"menu edit.clear_outside", clear_outside},
      {"menu edit.fill", fill},
      {"menu edit.draw", draw},
      {"menu edit.selection.all", selection_is("0", "0", "24", "16")},
      {"menu edit.selection.none", flag_is("has_selection", false)},
      {"menu edit.selection.restore", selection_is("4", "3", "10", "8")},
      {"menu edit.selection.inverse",
       selection_is("0", "0", "24", "16") + text_is("selection_kind_name", S("Combined selection")) +
           says(S("Selection updated. Change settings and click again to update."))},
      {"menu edit.selection.enlarge", selection_dialog(SO::EnlargeShrink)},
      {"menu edit.selection.band", selection_dialog(SO::MakeBand)},
      {"menu edit.selection.transform", selection_dialog(SO::TransformSelection)},
      {"menu edit.selection.mask", new_image(S("Mask"), W, H, 1)},
      {"menu edit.options.line_width", parameter_dialog(K::LineWidth)},
      {"menu edit.options.colors", parameter_dialog(K::Colors)},
      // Image
      {"menu image.view.xy", flag_is("resliced_view_active", false) + flag_is("plane_viewer_active", false) +
                                 flag_is("volume_view_shown", false) + number_is("image_height", 16)},
      {"menu image.view.xz", section_shown(1)},
      {"menu image.view.yz", section_shown(2)},
      {"menu image.view.mip",
       flag_is("volume_view_shown", true) + number_is("volume_view_mode", int(ui::ViewMode::Mip))},
      {"menu image.view.surface",
       flag_is("volume_view_shown", true) + number_is("volume_view_mode", int(ui::ViewMode::Surface))},
      {"menu image.view.orthogonal", plane_viewer},
      {"menu image.type.8bit", scope(S("Convert")) + applied(image_is(W, H, 3, "8-bit"))},
      {"menu image.type.16bit", scope(S("Convert")) + applied(image_is(W, H, 3, "16-bit"))},
      {"menu image.type.32bit", scope(S("Convert")) + applied(image_is(W, H, 3, "32-bit float"))},
      {"menu image.adjust.brightness",
       flag_is("brightness_contrast_visible", true) + inspector_on(ui::InspectorPage::Display)},
      {"menu image.adjust.threshold",
       flag_is("threshold_visible", true) + inspector_on(ui::InspectorPage::Mask)},
      {"menu image.adjust.canvas", parameter_dialog(K::Canvas)},
      {"menu image.properties", parameter_dialog(K::Calibration)},
      {"menu image.info", shows("image_info_visible")},
      {"menu image.rename", value_dialog(S("Rename image")) + text_is("text_input_value", S("small.tif"))},
      {"menu image.scale", parameter_dialog(K::Scale)},
      {"menu image.duplicate", new_image(S("small.tif-1"), W, H, 1)},
      {"menu image.crop", scope(S("Crop")) + applied(image_is(10, 8, 3, "8-bit"))},
      {"menu image.color.merge", new_image(S("Composite"), W, H, 6) + number_is("channel_count", 2)},
      {"menu image.color.split", refuses(S("Split Channels: Split Channels needs a multi-channel image"))},
      {"menu image.color.rgb_color", new_image(S("small.tif (RGB)"), W, H, 3, "RGB")},
      {"menu image.color.rgb_stack", refuses(S("RGB Stack needs an RGB image"))},
      {"menu image.mip", new_image(S("MIP — small.tif"), W, H, 1)},
      {"menu image.stacks.z_max", new_image(S("MIP — small.tif"), W, H, 1)},
      {"menu image.stacks.z_min", new_image(S("MIN_small.tif"), W, H, 1)},
      {"menu image.stacks.z_mean", new_image(S("AVG_small.tif"), W, H, 1)},
      {"menu image.stacks.z_sum", new_image(S("SUM_small.tif"), W, H, 1, "32-bit float")},
      {"menu image.stacks.z_std_dev", new_image(S("STD_small.tif"), W, H, 1, "32-bit float")},
      {"menu image.stacks.z_median", new_image(S("MED_small.tif"), W, H, 1)},
      {"menu image.stacks.substack", parameter_dialog(K::Substack)},
      {"menu image.stacks.reverse", pixels_change() + image_is(W, H, 3, "8-bit")},
      {"menu image.stacks.concatenate", new_image(S("Concatenated"), W, H, 6)},
      {"menu image.stacks.montage", parameter_dialog(K::Montage)},
      {"menu image.stacks.reslice_xz", new_image(S("Reslice XZ of small.tif"), W, 3, H)},
      {"menu image.stacks.reslice_yz", new_image(S("Reslice YZ of small.tif"), H, 3, W)},
      {"menu image.stacks.to_images", new_image(S("small.tif-0003"), W, H, 1, "8-bit", 3)},
      {"menu image.stacks.to_stack",
       refuses(S("Images to Stack needs at least two single-plane 24×16 8-bit images"))},
      {"menu image.stacks.animation", flag_is("playing", true)},
      {"menu image.stacks.load", image_unchanged() + says(S("already in memory"))},
      {"menu image.hyperstacks.to_hyperstack", parameter_dialog(K::Hyperstack)},
      {"menu image.hyperstacks.to_stack",
       image_is(W, H, 6, "8-bit") + check([](const Outcome& o) -> std::string {
         return o.before.channels == 2 && o.after.channels == 1
                    ? ""
                    : std::to_string(o.after.channels) + " channels";
       })},
      {"menu image.transform.flip_h", scope(S("Transform")) + applied(pixels_moved(W, H, flip_h))},
      {"menu image.transform.flip_v", scope(S("Transform")) + applied(pixels_moved(W, H, flip_v))},
      {"menu image.transform.rotate_right", scope(S("Transform")) + applied(pixels_moved(H, W, clockwise))},
      {"menu image.transform.rotate_left",
       scope(S("Transform")) + applied(pixels_moved(H, W, anticlockwise))},
      {"menu image.transform.rotate", parameter_dialog(K::Rotate)},
      {"menu image.transform.translate", parameter_dialog(K::Translate)},
      // Process
      {"menu process.smooth", scope(S("Smooth")) + applied(pixels_change())},
      {"menu process.sharpen", scope(S("Sharpen")) + applied(pixels_change())},
      {"menu process.find_edges", scope(S("Find Edges")) + applied(pixels_change())},
      {"menu process.filters.gaussian", value_dialog(S("Gaussian Blur — sigma (px)"))},
      {"menu process.filters.median", value_dialog(S("Median — radius (px)"))},
      {"menu process.filters.mean", value_dialog(S("Mean — radius (px)"))},
      {"menu process.filters.minimum", value_dialog(S("Minimum — radius (px)"))},
      {"menu process.filters.maximum", value_dialog(S("Maximum — radius (px)"))},
      {"menu process.filters.variance", value_dialog(S("Variance — radius (px)"))},
      {"menu process.filters.unsharp", parameter_dialog(K::Unsharp)},
      {"menu process.filters.convolve", parameter_dialog(K::Convolve)},
      {"menu process.math.add", value_dialog(S("Add — value"))},
      {"menu process.math.subtract", value_dialog(S("Subtract — value"))},
      {"menu process.math.multiply", value_dialog(S("Multiply — factor"))},
      {"menu process.math.divide", value_dialog(S("Divide — divisor"))},
      {"menu process.math.gamma", value_dialog(S("Gamma — exponent"))},
      {"menu process.math.log", scope(S("Log")) + applied(pixels_change())},
      {"menu process.math.exp", scope(S("Exp"))},
      {"menu process.math.square", scope(S("Square")) + applied(pixels_change())},
      {"menu process.math.square_root", scope(S("Square Root")) + applied(pixels_change())},
      {"menu process.math.abs", scope(S("Abs"))},
      {"menu process.math.reciprocal", refuses(S("Reciprocal needs a 32-bit image (Image ▸ Type ▸ 32-bit)"))},
      {"menu process.math.set", value_dialog(S("Set — value"))},
      {"menu process.math.min", value_dialog(S("Min — values below become"))},
      {"menu process.math.max", value_dialog(S("Max — values above become"))},
      {"menu process.math.and", value_dialog(S("AND — value"))},
      {"menu process.math.or", value_dialog(S("OR — value"))},
      {"menu process.math.xor", value_dialog(S("XOR — value"))},
      {"menu process.invert", scope(S("Invert")) + applied(pixels_change())},
      {"menu process.subtract_background", shows("subtract_background_visible")},
      {"menu process.enhance", parameter_dialog(K::Enhance)},
      {"menu process.noise.add", scope(S("Add Noise"))},
      {"menu process.noise.specified", parameter_dialog(K::Noise)},
      {"menu process.noise.salt_pepper", scope(S("Salt and Pepper"))},
      {"menu process.noise.despeckle", scope(S("Despeckle")) + applied(pixels_change())},
      {"menu process.noise.outliers", parameter_dialog(K::Outliers)},
      {"menu process.noise.nans", parameter_dialog(K::Nans)},
      {"menu process.calculator", shows("calculator_visible")},
      {"menu process.binary.mask", scope(S("Convert to Mask")) + applied(pixels_change())},
      // On the mask: Open takes the spur away, Close and Fill Holes fill the hole.
      {"menu process.binary.erode", scope(S("Binary")) + applied(foreground(false))},
      {"menu process.binary.dilate", scope(S("Binary")) + applied(foreground(true))},
      {"menu process.binary.open", scope(S("Binary")) + applied(foreground(false))},
      {"menu process.binary.close", scope(S("Binary")) + applied(foreground(true))},
      {"menu process.binary.outline", scope(S("Binary")) + applied(foreground(false))},
      {"menu process.binary.fill_holes", scope(S("Binary")) + applied(foreground(true))},
      {"menu process.binary.skeletonize", scope(S("Binary")) + applied(foreground(false))},
      {"menu process.binary.watershed", scope(S("Binary"))},
      // View
      {"menu view.single", layout_is(ui::WorkspaceLayout::SingleImage)},
      {"menu view.side_by_side", layout_is(ui::WorkspaceLayout::SideBySide)},
      {"menu view.tiles", layout_is(ui::WorkspaceLayout::Tiles)},
      {"menu view.inspector", differs("inspector_visible")},
      {"menu view.fit", fitted},
      {"menu view.actual_pixels", number_is("canvas_zoom", 1)},
      {"menu view.appearance.system", number_is("appearance", int(ui::Appearance::System))},
      {"menu view.appearance.light", number_is("appearance", int(ui::Appearance::Light))},
      {"menu view.appearance.dark", number_is("appearance", int(ui::Appearance::Dark))},
      // Analyze
      {"menu analyze.measure", result_row()},
      {"menu analyze.particles", shows("analyze_particles_visible")},
      {"menu analyze.set_measurements", shows("set_measurements_visible")},
      {"menu analyze.set_scale", parameter_dialog(K::SetScale)},
      {"menu analyze.histogram",
       shows("plot_visible") + text_is("plot_caption", S("Histogram — small.tif (selection)"))},
      {"menu analyze.show_results", flag_is("results_visible", true)},
      {"menu analyze.clear_results", question(S("Clear unsaved results? Cancel to save the table first."))},
      {"menu analyze.plot_profile",
       shows("plot_visible") + text_is("plot_caption", S("Profile — small.tif"))},
      {"menu analyze.tools.roi_manager", flag_is("rois_visible", true)},
      {"menu analyze.tools.scale_bar", parameter_dialog(K::ScaleBar)},
      {"menu analyze.plot_z_profile",
       shows("plot_visible") + text_is("plot_caption", S("Z-axis profile — small.tif"))},
      // Help
      {"menu help.guide", help_page(S("/quellvista-help.html"))},
      {"menu help.support", help_page(S("/support/"))},
      {"menu help.training", help_page(S("subject=Quellvistar%20training%20inquiry"))},
      {"menu help.privacy", help_page(S("/privacy/"))},
      {"menu help.about", window_shown()},
      // The 3-D view's context menu
      {"menu viewport.play", flag_is("volume_flag_b", true)},
      {"menu viewport.stop", flag_is("volume_flag_b", false)},
      // The finder's rows that run no menu entry
      {"palette Plane View…", section_shown(1)},
      {"palette Orthogonal Views…", plane_viewer},
      {"palette Image properties…", parameter_dialog(K::Calibration)},
      {"palette Brightness / Contrast", inspector_on(ui::InspectorPage::Display)},
      {"palette Threshold", inspector_on(ui::InspectorPage::Mask) + flag_is("threshold_visible", true)},
      {"palette ROI Manager", inspector_on(ui::InspectorPage::Rois)},
      {"palette Add selection to ROI Manager", roi_added()},
      {"palette Wand tool",
       number_is("current_tool", int(ui::Tool::Wand)) + inspector_on(ui::InspectorPage::Tool)},
      // The toolbar's layout toggles
      {"toolbar quellvista.grid", layout_is(ui::WorkspaceLayout::Tiles)},
      {"toolbar quellvista.side-by-side", layout_is(ui::WorkspaceLayout::SideBySide)},
  };
  // Each lookup table by its entry's name.
  for (const ui::CommandRow& row : ui::command_rows())
    if (row.parent == "image.luts")
      effects.emplace("menu " + std::string(row.id), text_is("lut_name", ui::row_text(row.title)));
  std::set<std::string, std::less<>> used;
  std::vector<std::string> failing;
  // The effect of the control `name`, or of the menu entry `menu_row` whose action it runs.
  const auto effect_of = [&](const std::string& name, std::string_view menu_row) -> const Effect* {
    const std::string key = menu_row.empty() ? name : "menu " + std::string(menu_row);
    const auto found = effects.find(key);
    if (found == effects.end()) {
      failing.push_back(name + ": no effect in the table");
      return nullptr;
    }
    used.insert(key);
    return &found->second;
  };
  auto record = [&](const std::string& name, const std::string& problem) {
    const bool expected = expected_dead.contains(name);
    if (!problem.empty() && !expected) failing.push_back(name + ": " + problem);
    if (problem.empty() && expected) failing.push_back(name + ": works now; drop it from the expected list");
  };
  for (const ui::CommandRow& row : ui::command_rows()) {
    if (row.kind != ui::CommandKind::Entry) continue;
    const std::string id(row.id);
    // Quitting ends the process's event loop: its answers have their own tests.
    if (id == "file.quit") continue;
    const Effect* effect = effect_of("menu " + id, "");
    if (!effect) continue;
    ui::MenuCommand* command = nullptr;
    record("menu " + id, try_control(
                             id,
                             [&] {
                               command = window().menu_commands().find(ui::row_text(row.id));
                               // The viewport's context menu opens over the 3-D view only.
                               const bool opens = row.parent != "viewport" || window().volume_view_shown();
                               return opens && command && command->reachable();
                             },
                             [&] { command->choose(); }, effect));
  }
  const auto palette = palette_commands();
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const std::string name = "palette " + std::string(palette[i].title);
    const Effect* effect = effect_of(name, palette[i].menu_row);
    if (!effect) continue;
    record(name,
           try_control(
               palette[i].menu_row.empty() ? palette[i].title : palette[i].menu_row, [] { return true; },
               [&] {
                 window().show_command_palette();
                 settle();
                 window().run_palette_command(int(i));
               },
               effect));
  }
  for (int i = 0; i < int(window().toolbar_items().size()); ++i) {
    const std::string identifier = window().toolbar_items()[i]->identifier().toStdString();
    std::string_view command;
    for (const ui::ToolbarItemRow& row : ui::workspace_toolbar_rows())
      if (row.identifier == identifier) command = row.command;
    const Effect* effect = effect_of("toolbar " + identifier, command);
    if (!effect) continue;
    record("toolbar " + identifier, try_control(
                                        command.empty() ? std::string_view(identifier) : command,
                                        [&] { return window().toolbar_items()[i]->enabled(); },
                                        [&] { window().toolbar_items()[i]->click(); }, effect));
  }
  for (const auto& [key, effect] : effects)
    if (!used.contains(key)) failing.push_back(key + ": in the table, but no control has it");
  std::string list;
  for (const std::string& f : failing) list += "\n  " + f;
  EXPECT_TRUE(failing.empty()) << failing.size() << " controls:" << list;
  // The window still answers keys afterwards: zoom out (the fitted small image is at the largest zoom).
  fresh_document();
  const float zoom = window().canvas_zoom();
  QTest::keyClick(window().window(), '-');
  settle();
  EXPECT_FALSE(window().modal_open());
  EXPECT_LT(window().canvas_zoom(), zoom) << "the - key after every control";
}

// ---- The tool palette's and the inspector's buttons ----------------------------------------------------

// A control a click works: a toolkit button (push button, check box, list row) or one of the program's
// own (tool buttons, inspector tabs), which declare `clicked()` too. A mouse area's click carries its event.
bool clickable(const QQuickItem* item) { return item->metaObject()->indexOfSignal("clicked()") >= 0; }

// The shown clickable controls below `item`, in tree order, without looking inside one.
void shown_clickables(QQuickItem* item, std::vector<QQuickItem*>& out) {
  if (!item || !item->isVisible()) return;
  if (clickable(item)) {
    out.push_back(item);
    return;
  }
  for (QQuickItem* child : item->childItems()) shown_clickables(child, out);
}

// A control's name: its object name, numbered after the first when several share it (the rows of a list).
std::vector<std::pair<std::string, QQuickItem*>> named_clickables(QQuickItem* root) {
  std::vector<QQuickItem*> found;
  shown_clickables(root, found);
  std::vector<std::pair<std::string, QQuickItem*>> named;
  std::map<std::string, int> seen;
  for (QQuickItem* item : found) {
    std::string name = item->objectName().toStdString();
    if (name.empty()) name = "(no name: \"" + item->property("text").toString().toStdString() + "\")";
    if (const int n = seen[name]++; n > 0) name += "#" + std::to_string(n + 1);
    named.emplace_back(std::move(name), item);
  }
  return named;
}

// The topmost shown item under the scene point `at` that takes a left click, below `item` (later children
// lie above earlier ones).
QQuickItem* top_item_at(QQuickItem* item, QPointF at) {
  if (!item->isVisible()) return nullptr;
  const QList<QQuickItem*> children = item->childItems();
  for (auto child = children.rbegin(); child != children.rend(); ++child)
    if (QQuickItem* found = top_item_at(*child, at)) return found;
  const bool takes = (item->acceptedMouseButtons() & Qt::LeftButton) && item->isEnabled();
  return takes && item->mapRectToScene(item->boundingRect()).contains(at) ? item : nullptr;
}

// An item's object names from the root down, for a failure message.
std::string item_path(const QQuickItem* item) {
  std::string path;
  for (; item; item = item->parentItem())
    if (!item->objectName().isEmpty())
      path = item->objectName().toStdString() + (path.empty() ? "" : "/") + path;
  return path.empty() ? "nothing named" : path;
}

class PanelControls : public Controls {
 protected:
  // The roots a user clicks in: the tool palette, the docked inspector and the detached inspector's
  // window (its buttons named with "detached " before them).
  std::vector<std::pair<std::string, QQuickItem*>> panel_buttons() {
    std::vector<std::pair<std::string, QQuickItem*>> all;
    QQuickItem* content = window().window()->contentItem();
    for (const char* root : {"tool_palette", "inspector_dock"})
      if (QQuickItem* item = ui::testing::find_in(content, QString::fromLatin1(root)))
        for (auto& named : named_clickables(item)) all.push_back(std::move(named));
    for (QWindow* shown : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(shown);
      if (!quick || quick == window().window() || !quick->isVisible()) continue;
      if (QQuickItem* item =
              ui::testing::find_in(quick->contentItem(), QStringLiteral("inspector_window_column")))
        for (auto& [name, button] : named_clickables(item)) all.emplace_back("detached " + name, button);
    }
    return all;
  }
  QQuickItem* panel_button(const std::string& name) {
    for (auto& [found, item] : panel_buttons())
      if (found == name) return item;
    return nullptr;
  }

  // Brings `item` into the inspector's page area when it lies in a scrolled page; true when its centre is
  // then inside every clipping ancestor, so a click there reaches it.
  bool scroll_into_view(QQuickItem* item) {
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem()) {
      if (!p->inherits("QQuickFlickable")) continue;
      QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
      if (!content) continue;
      const QRectF in_content = item->mapRectToItem(content, item->boundingRect());
      const qreal top = p->property("contentY").toReal();
      const qreal visible = p->height();
      const qreal most = std::max(0.0, p->property("contentHeight").toReal() - visible);
      if (in_content.top() < top || in_content.bottom() > top + visible)
        p->setProperty("contentY", std::clamp(in_content.center().y() - visible / 2, 0.0, most));
    }
    settle();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    for (QQuickItem* p = item->parentItem(); p; p = p->parentItem())
      if (p->clip() && !p->mapRectToScene(p->boundingRect()).contains(centre)) return false;
    return item->window()->contentItem()->boundingRect().contains(centre);
  }

  // Gives a button something to do where the scene leaves it nothing: another tab or tool than the one it
  // picks, a zoom other than the fitted one, a range other than the one it sets.
  void prepare_click(std::string name) {
    if (name.starts_with("detached ")) name.erase(0, 9);
    ui::AppWindow& w = window();
    if (name.starts_with("inspector_tab_")) {
      w.write_inspector_tab((std::stoi(name.substr(14)) + 1) % 5);
    } else if (name == "tool_fit_image") {
      w.zoom_canvas_at(1, 20, 20, 4, 4);
    } else if (name.starts_with("tool_")) {
      w.set_current_tool(name == "tool_pan" ? int(ui::Tool::Select) : int(ui::Tool::Pan));
    } else if (name == "reset_button" || name == "apply_button") {
      w.set_display_min(20);
      w.set_display_max(180);
    } else if (name == "set_range_button") {
      w.set_display_min_text(QStringLiteral("30"));
    } else if (name == "update_selection_button") {
      w.set_selection_x_text(QStringLiteral("5"));
    } else if (name == "threshold_set_range") {
      w.set_threshold_lower_text(QStringLiteral("40"));
    }
    settle();
  }

  // One button of a scene, clicked as a user would on a fresh document; "" when it did its work, else
  // why not. `enabled` tells whether it could be clicked at all.
  std::string try_click(const std::function<void()>& scene, const std::string& name, bool& enabled) {
    QQuickItem* button = nullptr;
    bool reached = false;
    std::optional<QSignalSpy> clicks;
    std::string where;
    QPoint at;
    std::string problem = try_control(
        name,
        [&] {
          scene();
          prepare_click(name);
          button = panel_button(name);
          enabled = button && button->isEnabled();
          if (!enabled) return false;
          // A page still filling in (a histogram, a message row) moves the button: it is clicked once it
          // stays where it is.
          QPoint last(-1, -1);
          for (int round = 0; round < 20 && last != centre_of(button); ++round) {
            last = centre_of(button);
            reached = scroll_into_view(button);
          }
          if (!reached) return false;
          // The pointer rests on the button first, so that what hovering changes is not taken for its work.
          QTest::mouseMove(button->window(), centre_of(button));
          settle();
          return true;
        },
        [&] {
          clicks.emplace(button, SIGNAL(clicked()));
          // A result that came in while the window was observed may have moved the page: the layouts run in
          // the polish pass of a frame, so one is drawn before the button's place is read.
          // A page made again while the window was observed leaves the button found before it off the
          // screen: a click that reached nothing is given again, as a user would, to the button of that
          // name now shown.
          for (int attempt = 0; attempt < 3 && clicks->count() == 0; ++attempt) {
            if (attempt > 0) {
              settle();
              QQuickItem* shown = panel_button(name);
              if (!shown || !shown->isEnabled()) break;
              if (shown != button) {
                button = shown;
                clicks.emplace(button, SIGNAL(clicked()));
              }
              scroll_into_view(button);
            }
            (void)button->window()->grabWindow();
            at = centre_of(button);
            QTest::mouseClick(button->window(), Qt::LeftButton, {}, at);
            where = std::to_string(at.x()) + ", " + std::to_string(at.y());
          }
        });
    if (!button) return "not shown";
    if (enabled && !reached) return "out of reach";
    if (clicks && clicks->count() != 1)
      problem += (problem.empty() ? "" : "; ") + std::to_string(clicks->count()) + " clicks reached it at " +
                 where +
                 " (under the pointer: " + item_path(top_item_at(button->window()->contentItem(), at)) + ")";
    return problem;
  }
  static QPoint centre_of(QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
};

// The palette's and the inspector's buttons are shown for an image in the states that show them: each tab,
// the tools with settings of their own, a threshold, saved regions, undo steps, the plane viewer.
struct PanelScene {
  const char* name;
  std::function<void()> setup;
};

// The buttons that are disabled in every state a user reaches on one image, each for a reason its control
// gives (none today).
const std::set<std::string, std::less<>> never_enabled = {};

// The rows whose click returns to where the image already is, so that nothing may change: the newest of
// the two History rows (its step is the image as shown; undone steps leave the list), docked or detached.
const std::set<std::string, std::less<>> already_there = {"history_row#2"};

// Every button of the tool palette and of the inspector (each tab, its header and the threshold row),
// clicked on a small document in each state that shows it: each does its work (a state a user sees
// changes: a dialog, a tab, the view, a message) or is disabled, and none leaves the window modal once its
// dialog is cancelled. Every button is enabled in some state, else it is listed; the failing are listed
// by name.
TEST_F(PanelControls, EveryToolPaletteAndInspectorButtonDoesItsWork) {
  const auto tab = [this](int k) {
    window().set_inspector_visible(true);
    window().set_inspector_detached(false);
    // As its tab button asks for it: the Mask tab prepares the threshold preview.
    window().set_inspector_tab(k);
  };
  // The inspector popped out on tab `k` with its header button, as a user does; the window shows it. (The
  // last control's window was hidden behind the program's back, so the inspector is docked first.)
  const auto detached = [this, &tab](int k) {
    tab(k);
    window().sync_panel_windows();
    window().toggle_inspector_window();
    ASSERT_TRUE(wait_for([&] {
      for (QWindow* shown : QGuiApplication::topLevelWindows())
        if (auto* quick = qobject_cast<QQuickWindow*>(shown);
            quick && quick != window().window() && quick->isExposed() &&
            ui::testing::find_in(quick->contentItem(), QStringLiteral("inspector_window_column")))
          return true;
      return false;
    }));
  };
  // At least two saved regions (the list is the run's, kept from one document to the next), the first
  // one current.
  const auto two_regions = [this] {
    while (window().roi_names().size() < 2) window().add_roi();
    window().set_roi_index(0);
  };
  // An undo step, as an edit of the image leaves it.
  const auto invert = [this] {
    {
      auto state = context().state->lock();
      ImageEntry* entry = state->active_entry();
      replace_entry_image(*entry, edited_pixels(entry->document), "Invert");
    }
    sync_history_panel(window(), context().state);
    ASSERT_TRUE(window().history_can_undo());
  };
  const PanelScene scenes[] = {
      {"Tool, Select", [&] { tab(0); }},
      {"Tool, Wand",
       [&] {
         tab(0);
         window().set_current_tool(int(ui::Tool::Wand));
       }},
      {"Tool, Line",
       [&] {
         tab(0);
         window().set_current_tool(int(ui::Tool::Line));
       }},
      {"Tool, orthogonal views",
       [&] {
         tab(0);
         window().set_view_mode(3);
         ASSERT_TRUE(wait_for([&] { return window().plane_viewer_active(); }));
       }},
      {"Tool with a session preset",
       [&] {
         tab(0);
         // Gaussian Blur's value, then its scope dialog, where the preset is saved and the dialog cancelled.
         window().open_process_dialog(3);
         window().text_input_result(true);
         ASSERT_TRUE(window().process_scope_visible());
         window().set_preset_name(QStringLiteral("soft"));
         window().save_processing_preset();
         window().process_scope_result(false);
         ASSERT_FALSE(window().modal_open());
       }},
      {"Display", [&] { tab(1); }},
      {"Mask", [&] { tab(2); }},
      {"Mask with a threshold",
       [&] {
         tab(2);
         window().auto_threshold();
         ASSERT_TRUE(wait_for([&] { return window().threshold_overlay(); }));
       }},
      {"Tool with a threshold",
       [&] {
         tab(0);
         window().auto_threshold();
         window().set_current_tool(int(ui::Tool::Wand));
         ASSERT_TRUE(wait_for([&] { return window().threshold_overlay(); }));
       }},
      {"ROIs", [&] { tab(3); }},
      {"ROIs with regions",
       [&] {
         tab(3);
         two_regions();
       }},
      {"History", [&] { tab(4); }},
      {"History with two edits",
       [&] {
         tab(4);
         invert();
         invert();
       }},
      {"History after an undo",
       [&] {
         tab(4);
         invert();
         window().undo();
         ASSERT_TRUE(wait_for([&] { return window().history_can_redo(); }));
       }},
      {"Detached, Tool", [&] { detached(0); }},
      {"Detached, Display", [&] { detached(1); }},
      {"Detached, Mask", [&] { detached(2); }},
      {"Detached, Tool with a threshold",
       [&] {
         detached(0);
         window().auto_threshold();
         window().set_current_tool(int(ui::Tool::Wand));
         ASSERT_TRUE(wait_for([&] { return window().threshold_overlay(); }));
       }},
      {"Detached, Mask with a threshold",
       [&] {
         detached(2);
         window().auto_threshold();
         ASSERT_TRUE(wait_for([&] { return window().threshold_overlay(); }));
       }},
      {"Detached, ROIs with regions",
       [&] {
         two_regions();
         detached(3);
       }},
      {"Detached, History with two edits",
       [&] {
         invert();
         invert();
         detached(4);
       }},
      {"Detached, History after an undo",
       [&] {
         invert();
         window().undo();
         ASSERT_TRUE(wait_for([&] { return window().history_can_redo(); }));
         detached(4);
       }},
  };
  std::vector<std::string> failing;
  std::map<std::string, std::string> disabled_in;  // the buttons not yet seen enabled, and where
  std::set<std::string> worked;
  bool keys_checked = false;
  for (const PanelScene& scene : scenes) {
    const auto setup = [&] {
      scene.setup();
      settle();
    };
    fresh_document();
    // After the docked inspector's buttons the window still answers keys: zoom out (the fitted small image
    // is at the largest zoom). Checked before the detached window shows: under the offscreen platform the
    // main window does not become active again once that window was shown.
    if (!keys_checked && std::string_view(scene.name).starts_with("Detached")) {
      keys_checked = true;
      EXPECT_FALSE(window().modal_open());
      const float zoom = window().canvas_zoom();
      QTest::keyClick(window().window(), '-');
      settle();
      EXPECT_LT(window().canvas_zoom(), zoom) << "the - key after every button; the keys went to "
                                              << item_path(window().window()->activeFocusItem());
      fresh_document();
    }
    setup();
    std::vector<std::string> names;
    for (const auto& [name, item] : panel_buttons()) names.push_back(name);
    for (const std::string& name : names) {
      if (worked.contains(name)) continue;
      bool enabled = false;
      const std::string problem = try_click(setup, name, enabled);
      if (!enabled) {
        disabled_in.try_emplace(name, scene.name);
        continue;
      }
      worked.insert(name);
      disabled_in.erase(name);
      if (already_there.contains(name.starts_with("detached ") ? name.substr(9) : name)) {
        if (problem != "does nothing")
          failing.push_back(std::string(scene.name) + ": " + name + ": " +
                            (problem.empty() ? "changes what it should leave" : problem));
        continue;
      }
      if (!problem.empty()) failing.push_back(std::string(scene.name) + ": " + name + ": " + problem);
    }
  }
  for (const auto& [name, scene] : disabled_in)
    if (!never_enabled.contains(name))
      failing.push_back(name + ": never enabled (first seen in " + scene + ")");
  for (const std::string& name : never_enabled)
    if (worked.contains(name)) failing.push_back(name + ": enabled now; drop it from the list");
  std::string list;
  for (const std::string& f : failing) list += "\n  " + f;
  EXPECT_TRUE(failing.empty()) << failing.size() << " buttons:" << list;
  std::string tried;
  for (const std::string& name : worked) tried += " " + name;
  // The buttons every tab shows, and one of each page, were all reached.
  for (const char* name : {"tool_pan",
                           "tool_show_info",
                           "inspector_pop_out_button",
                           "inspector_tab_4",
                           "add_roi_button",
                           "return_to_xy_button",
                           "auto_button",
                           "threshold_create_mask",
                           "threshold_close",
                           "roi_rename",
                           "history_redo",
                           "threshold_edit_button",
                           "roi_row#2",
                           "history_row",
                           "history_row#2",
                           "use_preset_button",
                           "detached inspector_dock_button",
                           "detached roi_add",
                           "detached auto_button",
                           "detached threshold_create_mask",
                           "detached history_undo",
                           "detached roi_row#2"})
    EXPECT_TRUE(worked.contains(name)) << name << " was not clicked; clicked:" << tried;
  EXPECT_TRUE(keys_checked);
  fresh_document();
  EXPECT_FALSE(window().modal_open());
}

// ---- The 3-D view as a user drives it ------------------------------------------------------------------

class VolumeView : public testing::LiveWindow {
 protected:
  void enter(const char* mode) {
    add(testing::blob_document(24, 20, 16));
    settle();
    ASSERT_TRUE(choose_from_menu(QString::fromLatin1(mode)));
    ASSERT_TRUE(wait_for([&] { return window().volume_view_shown(); }));
  }
};

// In the 3-D view the animation is the turntable: Image ▸ Stacks ▸ Animation Start/Stop starts it and
// stops it again, and the view's own Play and Stop follow.
TEST_F(VolumeView, AnimationStartStopPlaysAndStopsTheTurntable) {
  enter("image.view.mip");
  const ui::MenuCommands& menu = window().menu_commands();
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.stacks.animation")));
  EXPECT_TRUE(wait_for([&] { return window().volume_flag_b(); }, 5000)) << "started";
  EXPECT_TRUE(menu.find(QStringLiteral("viewport.stop"))->enabled());
  EXPECT_FALSE(menu.find(QStringLiteral("viewport.play"))->enabled());
  ASSERT_TRUE(choose_from_menu(QStringLiteral("image.stacks.animation")));
  EXPECT_TRUE(wait_for([&] { return !window().volume_flag_b(); }, 5000)) << "stopped";
  EXPECT_TRUE(menu.find(QStringLiteral("viewport.play"))->enabled());
  EXPECT_FALSE(window().playing());
}

// Raising the surface cutoff (the Display minimum) in the Surface view shows the new range on the status
// line, though no plane is drawn there.
TEST_F(VolumeView, TheStatusLineFollowsTheSurfaceCutoff) {
  enter("image.view.surface");
  ASSERT_TRUE(window().status_message().contains(QStringLiteral("display 0–4000")))
      << window().status_message().toStdString();
  QQuickItem* content = window().window()->contentItem();
  QQuickItem* tab = ui::testing::find_in(content, QStringLiteral("inspector_tab_1"));
  ASSERT_TRUE(tab);
  click(tab);
  ASSERT_TRUE(wait_for([&] { return ui::testing::find_in(content, QStringLiteral("minimum_row")); }));
  QQuickItem* field = ui::testing::find_in(ui::testing::find_in(content, QStringLiteral("minimum_row")),
                                           QStringLiteral("range_field"));
  ASSERT_TRUE(field);
  click(field);
  QTest::keySequence(window().window(), QKeySequence::SelectAll);
  for (const char digit : std::string_view("1000")) QTest::keyClick(window().window(), digit);
  QTest::keyClick(window().window(), Qt::Key_Return);
  EXPECT_TRUE(
      wait_for([&] { return window().status_message().contains(QStringLiteral("display 1000–4000")); }, 5000))
      << window().status_message().toStdString();
}

}  // namespace
}  // namespace app
