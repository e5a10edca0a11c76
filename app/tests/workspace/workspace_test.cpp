#include "app/workspace/workspace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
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
#include "ij-io/zarr/chunk_cache.hpp"
#include "ui/app_window.hpp"
#include "ui/menu/command_table.hpp"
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
};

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
      }
      o.rois = state->roi_list.size();
      o.results_revision = state->results_revision;
    }
    o.pages = opened_pages_.size();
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

  // A fresh small document as the only tab: 24 × 16, three slices, 8-bit, a gradient, a selection.
  void fresh_document() {
    for (QWindow* shown : QGuiApplication::topLevelWindows())
      if (shown != window().window() && shown->isVisible()) shown->hide();
    // A panel window shown by the last control may have taken the keyboard.
    window().window()->requestActivate();
    (void)QTest::qWaitForWindowActive(window().window());
    while (!window().tab_titles().isEmpty()) close_document(window(), context(), 0);
    std::vector<std::uint8_t> samples(24 * 16 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::uint8_t((i * 7) % 251);
    std::vector<ij::core::SharedPlane> planes;
    for (std::size_t z = 0; z < 3; ++z) {
      const std::span<const std::uint8_t> plane(samples.data() + z * 24 * 16, 24 * 16);
      planes.push_back(std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(24, 16, plane)).share());
    }
    auto stack = ij::core::Hyperstack::from_slices(std::move(planes));
    ASSERT_TRUE(stack);
    auto document = ij::core::ImageDocument::from_stack(std::move(*stack), std::nullopt);
    ASSERT_TRUE(document);
    document->name = "small.tif";
    document->selection = ij::core::RoiShape{ij::core::RoiShape::Rect{ij::core::SelRect{4, 3, 10, 8}}};
    add(std::move(*document));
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
        ij::core::ImageDocument edited = entry->document;
        edited.name = "edited.tif";
        replace_entry_image(*entry, std::move(edited), "Invert");
      }
      if (id == "edit.redo" || id == "Redo") window().undo();
    } else if (id == "view.fit") {
      window().zoom_canvas_at(1, 20, 20, 4, 4);
    } else if (id == "view.appearance.system") {
      window().set_appearance(2);
    } else if (id == "image.luts.grays") {
      window().set_lut(QStringLiteral("Fire"));
    } else if (id == "analyze.show_results" || id == "Show Results") {
      window().set_results_visible(false);
    } else if (id == "image.view.xy") {
      window().set_view_mode(1);
    }
    settle();
  }

  // Runs one control on a fresh document; "" when it did its work or is disabled, else why not.
  std::string try_control(std::string_view id, const std::function<bool()>& enabled,
                          const std::function<void()>& use) {
    fresh_document();
    prepare(id);
    if (!enabled()) return {};
    const Observed before = observe();
    settle();
    const Observed idle = observe();
    QSet<QString> noise;
    for (const QString& name : changes(before, idle, {})) noise.insert(name);
    use();
    settle();
    const Observed after = observe();
    const bool worked = !changes(idle, after, noise).isEmpty();
    const QStringList left = dismiss();
    std::string problem;
    if (!worked) problem = "does nothing";
    if (!left.isEmpty())
      problem += (problem.empty() ? "" : "; ") + ("leaves " + left.join(", ").toStdString());
    if (problem.empty() && window().modal_open()) problem = "leaves the window modal";
    return problem;
  }
};

// The entries known not to show their work yet, by id; each that starts to work must leave this list.
const std::set<std::string, std::less<>> expected_dead = {};

// Every menu entry, command-finder row and toolbar item, used on a small document: each does its work
// (some state a user sees changes: a dialog, a tab, the view, a message) or is disabled, and none leaves
// the window modal once its dialog is cancelled. The ones that fail are listed by name.
TEST_F(Controls, EveryMenuEntryPaletteRowAndToolbarItemDoesItsWork) {
  std::vector<std::string> failing;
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
    ui::MenuCommand* command = nullptr;
    record("menu " + id, try_control(
                             id,
                             [&] {
                               command = window().menu_commands().find(ui::row_text(row.id));
                               // The viewport's context menu opens over the 3-D view only.
                               const bool opens = row.parent != "viewport" || window().volume_view_shown();
                               return opens && command && command->reachable();
                             },
                             [&] { command->choose(); }));
  }
  const auto palette = palette_commands();
  for (std::size_t i = 0; i < palette.size(); ++i)
    record("palette " + std::string(palette[i].title), try_control(
                                                           palette[i].title, [] { return true; },
                                                           [&] {
                                                             window().show_command_palette();
                                                             settle();
                                                             window().run_palette_command(int(i));
                                                           }));
  for (int i = 0; i < int(window().toolbar_items().size()); ++i)
    record("toolbar " + window().toolbar_items()[i]->identifier().toStdString(),
           try_control(
               "", [&] { return window().toolbar_items()[i]->enabled(); },
               [&] { window().toolbar_items()[i]->click(); }));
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
      ij::core::ImageDocument edited = entry->document;
      edited.name = "edited.tif";
      replace_entry_image(*entry, std::move(edited), "Invert");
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
