#include "ui/app_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSignalSpy>
#include <map>
#include <set>
#include <tuple>

#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::names;
using testing::Raised;

std::shared_ptr<AppWindow> make_window() {
  auto window = AppWindow::create();
  if (!window) ADD_FAILURE() << window.error().toStdString();
  return window ? *window : nullptr;
}

TEST(AppWindowTable, EveryPropertyHasItsDefaultAfterConstruction) {
  auto w = make_window();
  int count = 0;
#define QV_PROPERTY(type, name, init)                                          \
  {                                                                            \
    const type expected = init;                                                \
    EXPECT_TRUE(w->name() == expected) << #name;                               \
    EXPECT_TRUE(w->property(#name) == QVariant::fromValue(expected)) << #name; \
    ++count;                                                                   \
  }
#define QV_PROPERTY_WRITE(type, name, init) QV_PROPERTY(type, name, init)
#include "ui/app_window.def"
  EXPECT_GT(count, 300);
  // Spot checks of defaults that matter to the first frame.
  EXPECT_EQ(w->roi_index(), -1);
  EXPECT_TRUE(w->inspector_visible());
  EXPECT_EQ(w->inspector_tab(), 0);
  EXPECT_EQ(w->workspace_layout(), 1);
  EXPECT_EQ(w->question_first_button(), QStringLiteral("As Stack"));
  EXPECT_EQ(w->question_second_button(), QStringLiteral("Separate Tabs"));
  EXPECT_EQ(w->memory_preview_choices(), QStringList{QStringLiteral("Off")});
  EXPECT_EQ(w->view_mode_label(), QStringLiteral("z"));
  EXPECT_EQ(w->volume_param_4(), 1.0f);
  EXPECT_EQ(w->volume_param_9(), 1.0f);
  EXPECT_EQ(w->volume_param_5(), 0.0f);
}

TEST(AppWindowTable, EverySetterSignalsOncePerRealChange) {
  auto w = make_window();
#define QV_CHECK_SETTER(type, name, setter)              \
  {                                                      \
    QSignalSpy spy(w.get(), &AppWindow::name##_changed); \
    const type changed = testing::other_than(w->name()); \
    w->setter(changed);                                  \
    w->setter(changed);                                  \
    EXPECT_EQ(spy.count(), 1) << #name;                  \
    EXPECT_TRUE(w->name() == changed) << #name;          \
  }
#define QV_PROPERTY(type, name, init) QV_CHECK_SETTER(type, name, set_##name)
#define QV_PROPERTY_WRITE(type, name, init) QV_CHECK_SETTER(type, name, write_##name)
#define QV_BOUND(type, name, init) QV_CHECK_SETTER(type, name, set_##name)
#include "ui/app_window.def"
}

TEST(AppWindowTable, WritingABoundPropertyReplacesItsBinding) {
  auto w = make_window();
#define QV_BOUND(type, name, init)                       \
  {                                                      \
    const type written = testing::other_than(w->name()); \
    w->set_##name(written);                              \
    w->update_##name(testing::other_than(written));      \
    EXPECT_TRUE(w->name() == written) << #name;          \
  }
#include "ui/app_window.def"
}

TEST(AppWindowTable, EveryPropertyIsOnTheMetaObject) {
  auto w = make_window();
  const QMetaObject* meta = w->metaObject();
#define QV_PROPERTY(type, name, init)                              \
  {                                                                \
    const int index = meta->indexOfProperty(#name);                \
    ASSERT_GE(index, 0) << #name;                                  \
    EXPECT_TRUE(meta->property(index).isWritable()) << #name;      \
    EXPECT_TRUE(meta->property(index).hasNotifySignal()) << #name; \
  }
#define QV_PROPERTY_WRITE(type, name, init) QV_PROPERTY(type, name, init)
#define QV_BOUND(type, name, init) QV_PROPERTY(type, name, init)
#include "ui/app_window.def"
}

template <class... A>
void raise_with_samples(AppWindow& w, void (AppWindow::*signal)(A...), const char* name,
                        std::vector<Raised>& log) {
  log.clear();
  (w.*signal)(testing::sample<std::remove_cvref_t<A>>()...);
  ASSERT_EQ(log.size(), 1u) << name;
  EXPECT_EQ(log[0].name, name);
  const QVariantList expected{testing::as_variant(testing::sample<std::remove_cvref_t<A>>())...};
  EXPECT_EQ(log[0].args, expected) << name;
  EXPECT_EQ(QMetaMethod::fromSignal(signal).name(), QByteArray(name));
}

TEST(AppWindowTable, EveryCallbackIsANoOpWithoutAHandler) {
  auto w = make_window();
  // Raising each callback with nothing registered changes no property.
  QSignalSpy state(w.get(), &AppWindow::window_state_changed);
  int count = 0;
#define QV_CALLBACK(name, params) ++count;
#define QV_CHANGE_CALLBACK(name, property) ++count;
#define QV_FUNCTION(result, name, params, args) ++count;
#include "ui/app_window.def"
  EXPECT_EQ(count, 183);
  w->open_file();
  w->set_display_min(4.0f);
  w->set_inspector_tab(3);
  EXPECT_EQ(w->display_min(), 0.0f);
  EXPECT_EQ(w->inspector_tab(), 0);
  EXPECT_EQ(w->volume_value_at(1, 2), QString());
  EXPECT_EQ(w->invoke_volume_value_at(1, 2), QString());
  EXPECT_EQ(w->plane_value_at(1, 2), QString());
  EXPECT_EQ(state.count(), 0);
}

TEST(AppWindowTable, EveryCallbackReachesItsHandlerWithItsArguments) {
  auto w = make_window();
  std::vector<Raised> log;
  testing::record_all(*w, log);
#define QV_CALLBACK(name, params) raise_with_samples(*w, &AppWindow::name, #name, log);
#include "ui/app_window.def"

  log.clear();
  w->set_command_query(QStringLiteral("blur"));
  EXPECT_THAT(names(log), ElementsAre("command_query_changed"));
}

TEST(AppWindowTable, FunctionsYieldTheirHandlersResults) {
  auto w = make_window();
  w->on_volume_value_at([](float x, float y) { return QStringLiteral("%1,%2").arg(x).arg(y); });
  w->on_plane_value_at([](float x, float) { return QString::number(x); });
  EXPECT_EQ(w->invoke_volume_value_at(1.5f, 2), QStringLiteral("1.5,2"));
  EXPECT_EQ(w->plane_value_at(3, 0), QStringLiteral("3"));
  // The window answers the menu callbacks from its tree, which is empty until the menus exist.
  EXPECT_THAT(w->menu_bar_entries(), IsEmpty());
}

TEST(AppWindowTable, ARunningHandlerCannotBeReplacedFromInsideIt) {
  auto w = make_window();
  int first = 0, second = 0;
  w->on_open_file([&] {
    ++first;
    w->on_open_file([&] { ++second; });
  });
  w->open_file();
  w->open_file();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  // Outside the handler, registration replaces it.
  w->on_open_file([&] { ++second; });
  w->open_file();
  EXPECT_EQ(second, 1);
}

TEST(AppWindowCodes, CodesAreUniqueAndTheTablesComplete) {
  std::map<std::string, std::set<int>> codes;
  std::map<std::string, std::set<std::string>> variants;
  bool unique = true;
#define QV_CODE(type, name, value)                       \
  unique &= codes[#type].insert(int(type::name)).second; \
  unique &= variants[#type].insert(#name).second;
  using namespace ui;
#include "ui/app_window.def"
  EXPECT_TRUE(unique);
  const std::map<std::string, std::tuple<int, int, int>> expected = {
      // enumeration: count, first code, last code
      {"ProcessOperation", {30, 0, 29}},  {"ParamDialogKind", {19, 0, 18}},
      {"SaveFormat", {10, 1, 10}},        {"ExportFormat", {2, 0, 1}},
      {"ClipboardOperation", {4, 0, 3}},  {"FillOperation", {4, 0, 3}},
      {"SelectionOperation", {5, 0, 4}},  {"StackOperation", {8, 0, 7}},
      {"ZProjectMethod", {6, 0, 5}},      {"BinaryOperation", {9, 0, 8}},
      {"TargetType", {3, 0, 2}},          {"TransformOperation", {4, 0, 3}},
      {"HyperstackOperation", {2, 0, 1}}, {"ViewMode", {6, 0, 5}},
      {"Appearance", {3, 0, 2}},          {"HelpTopic", {4, 0, 3}},
      {"KeyCommand", {11, 0, 10}}};
  ASSERT_EQ(codes.size(), expected.size());
  for (const auto& [name, shape] : expected) {
    const auto& set = codes[name];
    EXPECT_EQ(int(set.size()), std::get<0>(shape)) << name;
    EXPECT_EQ(*set.begin(), std::get<1>(shape)) << name;
    EXPECT_EQ(*set.rbegin(), std::get<2>(shape)) << name;
  }
  EXPECT_EQ(int(ProcessOperation::Despeckle), 29);
  EXPECT_EQ(int(ProcessOperation::Reciprocal), 20);
  EXPECT_EQ(int(ParamDialogKind::SetScale), 18);
  EXPECT_EQ(int(SaveFormat::Nifti), 10);
  EXPECT_EQ(int(StackOperation::ImagesToStack), 7);
  EXPECT_EQ(int(KeyCommand::NudgeDown10), 10);
  EXPECT_EQ(int(ViewMode::Surface), 5);
  static_assert(sizeof(ProcessOperation) == 1);
}

TEST(AppWindowChangeHandlers, NoneRunsAtConstructionOrForAnUnchangedValue) {
  auto w = make_window();
  std::vector<Raised> log;
  testing::record_all(*w, log);
  QCoreApplication::processEvents();
  EXPECT_THAT(names(log), IsEmpty());
  w->set_threshold_visible(true);
  EXPECT_EQ(w->inspector_tab(), 2);
  w->write_inspector_tab(4);
  log.clear();
  w->set_threshold_visible(true);  // already true
  w->set_canvas_zoom(1);           // already 1
  EXPECT_EQ(w->inspector_tab(), 4);
  EXPECT_THAT(names(log), IsEmpty());
}

TEST(AppWindowChangeHandlers, PanelRequestsOpenTheInspectorOnTheirTab) {
  struct Case {
    void (AppWindow::*set)(const bool&);
    int tab;
  };
  for (const Case& c : {Case{&AppWindow::set_brightness_contrast_visible, 1},
                        Case{&AppWindow::set_threshold_visible, 2}, Case{&AppWindow::set_rois_visible, 3}}) {
    auto w = make_window();
    w->set_inspector_visible(false);
    (w.get()->*c.set)(true);
    EXPECT_TRUE(w->inspector_visible());
    EXPECT_EQ(w->inspector_tab(), c.tab);
    // Hiding the panel leaves the inspector open; showing it again selects the tab again.
    w->write_inspector_tab(0);
    (w.get()->*c.set)(false);
    EXPECT_TRUE(w->inspector_visible());
    EXPECT_EQ(w->inspector_tab(), 0);
    (w.get()->*c.set)(true);
    EXPECT_EQ(w->inspector_tab(), c.tab);
  }
}

TEST(AppWindowChangeHandlers, WatchedValuesRaiseTheirCallbacks) {
  struct Case {
    const char* what;
    std::function<void(AppWindow&)> change;
    std::vector<std::string> raised;
  };
  const std::vector<Case> cases = {
      // Both are fields of the window state, whose change asks for the panel windows first.
      {"current_tool",
       [](AppWindow& w) { w.set_current_tool(3); },
       {"sync_panel_windows", "refresh_overlay"}},
      {"selection_mode",
       [](AppWindow& w) { w.set_selection_mode(2); },
       {"sync_panel_windows", "refresh_overlay"}},
      {"canvas_zoom", [](AppWindow& w) { w.set_canvas_zoom(2); }, {"store_view_state"}},
      {"alternate_view_zoom",
       [](AppWindow& w) { w.set_alternate_view_zoom(2); },
       {"store_view_state", "view_geometry_changed"}},
      {"canvas_inset_y",
       [](AppWindow& w) { w.set_canvas_inset_y(12); },
       {"store_view_state", "view_geometry_changed"}},
      {"calibrated_comparison",
       [](AppWindow& w) { w.set_calibrated_comparison(true); },
       {"refresh_comparison"}},
      {"sync_tile_views", [](AppWindow& w) { w.set_sync_tile_views(true); }, {"refresh_comparison"}},
      {"command_query",
       [](AppWindow& w) { w.set_command_query(QStringLiteral("a")); },
       {"command_query_changed"}},
      {"workspace_layout", [](AppWindow& w) { w.write_workspace_layout(2); }, {"sync_native_toolbar"}},
      {"tab_titles", [](AppWindow& w) { w.set_tab_titles({QStringLiteral("a")}); }, {"sync_native_toolbar"}},
      {"results_columns", [](AppWindow& w) { w.set_results_columns({1}); }, {"sync_panel_windows"}},
      {"channel_index", [](AppWindow& w) { w.set_channel_index(1); }, {}},  // no image: no report
      {"plane_viewer_active",
       [](AppWindow& w) { w.set_plane_viewer_active(true); },
       {"sync_panel_windows", "clear_pointer_readout"}},
      {"z_index in multi-image view",
       [](AppWindow& w) {
         w.set_multi_image_active(true);
         w.set_z_index(3);
       },
       {"sync_native_toolbar", "refresh_tiles"}},
      {"a dialog flag", [](AppWindow& w) { w.set_question_visible(true); }, {"sync_panel_windows"}},
  };
  for (const Case& c : cases) {
    auto w = make_window();
    std::vector<Raised> log;
    testing::record_all(*w, log);
    c.change(*w);
    EXPECT_EQ(names(log), c.raised) << c.what;
  }
}

TEST(AppWindowChangeHandlers, AppearanceRecoloursTheWindowAndTellsTheToolbar) {
  auto w = make_window();
  w->write_appearance(quint8(Appearance::Light));
  std::vector<Raised> log;
  testing::record_all(*w, log);
  w->write_appearance(quint8(Appearance::Dark));
  EXPECT_EQ(w->window_background(), QColor(0x1C, 0x1C, 0x1C));
  EXPECT_EQ(w->toolbar_on_color(), QColor(0x3D, 0x3D, 0x40));
  EXPECT_EQ(w->toolbar_on_tint_color(), QColor(0xED, 0xED, 0xED));
  EXPECT_EQ(w->toolbar_hover_color(), QColor(0x33, 0x33, 0x35));
  EXPECT_EQ(w->toolbar_accent_color(), QColor(0xAA, 0xAA, 0xAD));
  const auto raised = names(log);
  EXPECT_EQ(std::count(raised.begin(), raised.end(), "native_toolbar_action"), 2);  // background, appearance
  EXPECT_EQ(std::count(raised.begin(), raised.end(), "sync_native_toolbar"), 4);    // four colours
  w->write_appearance(quint8(Appearance::Light));
  EXPECT_EQ(w->window_background(), QColor(0xFA, 0xFA, 0xFA));
  EXPECT_EQ(w->toolbar_on_color(), QColor(0xE5, 0xE5, 0xE8));
  EXPECT_EQ(w->toolbar_on_tint_color(), QColor(0x25, 0x25, 0x29));
  EXPECT_EQ(w->toolbar_hover_color(), QColor(0xEE, 0xEE, 0xEF));
  EXPECT_EQ(w->toolbar_accent_color(), QColor(0x75, 0x75, 0x7C));
  // The appearance global follows the window's choice.
  EXPECT_EQ(w->appearance_global()->appearance(), int(Appearance::Light));
}

TEST(AppWindowBindings, ModalOpenIsTheOrOfTheDialogFlags) {
  const std::vector<void (AppWindow::*)(const bool&)> flags = {&AppWindow::set_transform_dialog_visible,
                                                               &AppWindow::set_text_input_visible,
                                                               &AppWindow::set_analyze_particles_visible,
                                                               &AppWindow::set_command_palette_visible,
                                                               &AppWindow::set_question_visible,
                                                               &AppWindow::set_subtract_background_visible,
                                                               &AppWindow::set_calculator_visible,
                                                               &AppWindow::set_param_dialog_visible,
                                                               &AppWindow::set_set_measurements_visible,
                                                               &AppWindow::set_process_scope_visible,
                                                               &AppWindow::set_measure_across_visible,
                                                               &AppWindow::set_export_movie_visible,
                                                               &AppWindow::set_scope_preview_open,
                                                               &AppWindow::set_image_info_visible,
                                                               &AppWindow::set_plot_visible,
                                                               &AppWindow::set_preferences_visible,
                                                               &AppWindow::set_zarr_dialog_visible};
  auto w = make_window();
  EXPECT_FALSE(w->modal_open());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const auto other = flags[(i + 1) % flags.size()];
    (w.get()->*flags[i])(true);
    EXPECT_TRUE(w->modal_open()) << i;
    (w.get()->*other)(true);
    (w.get()->*flags[i])(false);
    EXPECT_TRUE(w->modal_open()) << i;  // the other one is still open
    (w.get()->*other)(false);
    EXPECT_FALSE(w->modal_open()) << i;
  }
  w->set_plot_visible(true);
  EXPECT_TRUE(w->window_state().modal_open);
}

TEST(AppWindowBindings, DockedPanelsTakeTheirSpaceFromTheCanvas) {
  auto w = make_window();
  w->report_content_size(1000, 600);
  EXPECT_EQ(w->canvas_width(), 1000.0f);
  EXPECT_EQ(w->canvas_height(), 600.0f);
  EXPECT_EQ(w->fit_offset_x(), 300.0f);
  EXPECT_EQ(w->fit_offset_y(), 0.0f);
  w->set_results_visible(true);
  EXPECT_EQ(w->fit_offset_y(), 220.0f);
  w->report_content_size(300, 100);
  EXPECT_EQ(w->fit_offset_x(), 275.0f);
  EXPECT_EQ(w->fit_offset_y(), 75.0f);
  w->report_content_size(10, 10);
  EXPECT_EQ(w->fit_offset_x(), 0.0f);
  w->report_content_size(1000, 600);
  w->set_inspector_detached(true);
  EXPECT_EQ(w->fit_offset_x(), 0.0f);
  w->set_canvas_inset_x(2000);
  EXPECT_EQ(w->viewport_width(), 1.0f);
  EXPECT_EQ(w->viewport_height(), 600.0f);
  w->set_tile_grid_inset_height(100);
  EXPECT_EQ(w->tile_grid_height(), 472.0f);
  // A written value is the application's for good.
  w->set_canvas_width(5);
  w->report_content_size(900, 500);
  EXPECT_EQ(w->canvas_width(), 5.0f);
  EXPECT_EQ(w->canvas_height(), 500.0f);
}

TEST(AppWindowState, GathersItsSixtyEightFieldsAndSignalsTheirChanges) {
  auto w = make_window();
  int fields = 0;
#define QV_STATE(name) ++fields;
#include "ui/app_window.def"
  EXPECT_EQ(fields, 68);
  QSignalSpy spy(w.get(), &AppWindow::window_state_changed);
  w->set_line_width(4);
  w->set_wand_use_threshold(true);
  w->set_threshold_overlay(true);
  EXPECT_GE(spy.count(), 3);
  const WindowState state = w->window_state();
  EXPECT_EQ(state.line_width, 4);
  EXPECT_TRUE(state.wand_threshold_overlay);
  EXPECT_EQ(state.plane_view_title, QStringLiteral("Loading volume\u2026"));
  EXPECT_EQ(state.roi_index, -1);
  spy.clear();
  w->set_status_message(QStringLiteral("not a field"));
  EXPECT_EQ(spy.count(), 0);
  // Written by the application, the record no longer follows its sources.
  w->set_window_state(state);
  w->set_line_width(9);
  EXPECT_EQ(w->window_state().line_width, 4);
}

TEST(AppWindowViewPosition, ReportsImageCoordinatesFromThePointerAreas) {
  auto w = make_window();
  std::vector<Raised> log;
  w->on_viewer_pointer_hover([&](float x, float y) { log.push_back({"hover", {x, y}}); });
  w->on_clear_pointer_readout([&] { log.push_back({"clear", {}}); });
  w->report_content_size(1000, 600);
  w->set_canvas_inset_x(200);  // visible canvas 800 × 600
  w->set_image_width(100);
  w->set_image_height(50);

  // No image shown: nothing, even over the canvas.
  w->report_canvas_pointer(true, true, 400, 300);
  EXPECT_THAT(log, IsEmpty());

  w->set_inspector_available(true);
  log.clear();
  w->report_canvas_pointer(true, true, 400, 300);  // the centre of the visible canvas
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (QVariantList{50.0f, 25.0f}));

  log.clear();
  w->set_canvas_zoom(2);
  w->set_pan_x(10);
  w->report_canvas_pointer(true, true, 310, 300);  // left = (800 - 200) / 2
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (QVariantList{0.0f, 25.0f}));  // top = (600 - 100) / 2

  log.clear();
  w->report_canvas_pointer(false, true, 0, 0);  // disabled, image area not hovered
  EXPECT_EQ(names(log), std::vector<std::string>{"clear"});

  log.clear();
  w->set_alternate_view_zoom(2);
  w->report_image_pointer(true, 30, 40);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (QVariantList{15.0f, 10.0f}));

  log.clear();
  w->set_multi_image_active(true);
  w->report_image_pointer(true, 30, 40);
  w->report_canvas_pointer(true, true, 30, 40);
  EXPECT_THAT(log, IsEmpty());
}

}  // namespace
}  // namespace ui
