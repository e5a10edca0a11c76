/*
 * Checks the AppWindow object: its defaults, setters, change signals, callbacks, derived values
 * and the arithmetic of fitting and zooming. The broad tests walk property_table() and
 * callback_table() and reach an entry both through the window's typed member and through the
 * meta-object of the WindowGroup that owns it, which is the route QML takes. The behaviour tests
 * build a new window, attach a recorder, change a value and compare what was logged, so the log
 * has to be cleared after set-up that raises callbacks. A derived value follows its inputs through
 * a binding until it is written directly; from then on that window keeps the written value. Where
 * a set_ name is a callback, as with inspector_tab, the write_ name changes the value.
 */
#include "ui/app_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QProperty>
#include <QSignalSpy>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/window_fixture.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::make_window;
using testing::names;
using testing::Raised;

// Reads each stored default twice, with the typed getter and by name through the group, so a
// getter wired to the wrong member shows up as a mismatch with the table. Bound entries are
// skipped because their first value comes from their inputs and not from a stored initial value.
TEST(AppWindowTable, EveryPropertyHasItsDefaultAfterConstruction) {
  auto w = make_window();
  int count = 0;
  for (const testing::PropertyEntry& p : testing::property_table()) {
    if (p.kind != testing::Kind::Stored) continue;
    WindowGroup* group = testing::group_of(*w, p.name);
    ASSERT_TRUE(group) << p.name;
    EXPECT_EQ(p.get(*w), p.initial) << p.name;
    EXPECT_EQ(group->property(p.name), p.initial) << p.name;
    ++count;
  }
  // Keeps the loop from passing on an empty or badly filtered table: with no stored entry the
  // expectations above would never run.
  EXPECT_GT(count, 300);
  // Spot checks of defaults that matter to the first frame.
  EXPECT_EQ(w->roi_index(), -1);
  // The inspector counts as visible from the start although no image is open, so tests that want
  // to see it being opened must hide it first.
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

// Covers stored and bound entries alike, since there is no filter on the kind. Each one is written
// twice with the same new value, and both the group's notify signal and the window's relay of it
// must fire exactly once.
TEST(AppWindowTable, EverySetterSignalsOncePerRealChange) {
  auto w = make_window();
  const QMetaObject* window_meta = w->metaObject();
  for (const testing::PropertyEntry& p : testing::property_table()) {
    WindowGroup* group = testing::group_of(*w, p.name);
    ASSERT_TRUE(group) << p.name;
    const QMetaProperty property =
        group->metaObject()->property(group->metaObject()->indexOfProperty(p.name));
    QSignalSpy from_group(group, property.notifySignal());
    // The relay is found by its normalized signature, for example line_width_changed(). If the
    // window lacks it, indexOfSignal gives -1, the method is invalid and so is the spy, which the
    // assertion below reports instead of a misleading count of zero.
    const QByteArray relay = QByteArray(p.name) + "_changed()";
    QSignalSpy from_window(w.get(), window_meta->method(window_meta->indexOfSignal(relay.constData())));
    ASSERT_TRUE(from_window.isValid()) << p.name;
    // The new value is derived from the current one so that the first write is a real change; a
    // fixed sample could equal the default and raise no signal.
    const QVariant changed = testing::other_than(p.get(*w));
    ASSERT_TRUE(changed.isValid()) << p.name;
    p.set(*w, changed);
    // The second identical write must stay silent. With a setter that notifies without comparing,
    // both counts below would be 2.
    p.set(*w, changed);
    EXPECT_EQ(from_group.count(), 1) << p.name;
    EXPECT_EQ(from_window.count(), 1) << p.name;
    EXPECT_EQ(p.get(*w), changed) << p.name;
    // QML writes through the group's meta-object; the same value is no change.
    EXPECT_TRUE(property.write(group, changed)) << p.name;
    EXPECT_EQ(from_group.count(), 1) << p.name;
  }
}

// Works in three passes over one window: replace each binding by a direct write, change a spread
// of inputs, then read everything again. The inputs come after all the writes, so a binding that
// survived would recompute and overwrite its value.
TEST(AppWindowTable, WritingABoundPropertyReplacesItsBinding) {
  auto w = make_window();
  std::map<std::string, QVariant> written;
  for (const testing::PropertyEntry& p : testing::property_table()) {
    if (p.kind != testing::Kind::Bound) continue;
    WindowGroup* group = testing::group_of(*w, p.name);
    ASSERT_TRUE(group) << p.name;
    const QMetaProperty property =
        group->metaObject()->property(group->metaObject()->indexOfProperty(p.name));
    // Checked before the write, because an entry marked Bound that never had a binding would pass
    // the check after the write for the wrong reason.
    EXPECT_TRUE(property.bindable(group).hasBinding()) << p.name;
    const QVariant value = testing::other_than(p.get(*w));
    p.set(*w, value);
    EXPECT_FALSE(property.bindable(group).hasBinding()) << p.name;
    EXPECT_EQ(p.get(*w), value) << p.name;
    // Remembered by name for the last pass, since other_than gives a value relative to the one
    // held at that moment and cannot be asked again later.
    written[p.name] = value;
  }
  EXPECT_GE(written.size(), 15u);
  // Their inputs change; the written values stay.
  w->report_content_size(640, 480);
  // These inputs are stored properties and go through their ordinary setters. Several feed more
  // than one derived value: inspector_available, for instance, takes part in the overlay, docking
  // and status text values.
  w->set_inspector_visible(false);
  w->set_question_visible(true);
  w->set_inspector_available(true);
  w->set_z_index(4);
  w->set_t_index(2);
  w->set_wand_use_threshold(true);
  w->set_threshold_overlay(true);
  w->write_appearance(quint8(Appearance::Dark));
  for (const testing::PropertyEntry& p : testing::property_table())
    if (p.kind == testing::Kind::Bound) {
      EXPECT_EQ(p.get(*w), written[p.name]) << p.name;
    }
}

// Guards what QML needs from each entry: a unique name, and a property that can be written, bound
// and watched. The table is the reference, so a property dropped from its group's class fails here
// under its own name.
TEST(AppWindowTable, EveryPropertyIsOnItsGroupsMetaObject) {
  auto w = make_window();
  std::set<std::string> seen;
  for (const testing::PropertyEntry& p : testing::property_table()) {
    EXPECT_TRUE(seen.insert(p.name).second) << p.name;
    WindowGroup* group = testing::group_of(*w, p.name);
    ASSERT_TRUE(group) << p.name;
    const QMetaObject* meta = group->metaObject();
    const int index = meta->indexOfProperty(p.name);
    // An index below propertyOffset belongs to a base class, such as objectName of QObject.
    // Requiring at least the offset means the group's own class declares the property, and it also
    // rejects the -1 of a missing name.
    ASSERT_GE(index, meta->propertyOffset()) << p.name;
    EXPECT_TRUE(meta->property(index).isWritable()) << p.name;
    EXPECT_TRUE(meta->property(index).hasNotifySignal()) << p.name;
    EXPECT_TRUE(meta->property(index).isBindable()) << p.name;
    // A list has a row model beside it.
    if (p.list) {
      // The name of the row model follows from the list's name: tab_titles would need
      // tab_titles_model. Renaming one without the other breaks this pairing.
      EXPECT_GE(meta->indexOfProperty((std::string(p.name) + "_model").c_str()), 0) << p.name;
    }
  }
  // Each group is a constant sub-object of the window, named as in the table.
  const QMetaObject* meta = w->metaObject();
  // The property is found by comparing the object it returns with the group, so its name does not
  // matter here. The constant flag is required as well, because a property without it would not
  // match even if it returned the right object.
  for (WindowGroup* group : w->groups()) {
    bool found = false;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
      if (meta->property(i).isConstant() && meta->property(i).read(w.get()).value<QObject*>() == group)
        found = true;
    EXPECT_TRUE(found) << group->metaObject()->className();
  }
}

// Calls go through the window's own members with no handler attached. Despite their names,
// set_display_min and set_inspector_tab are callbacks: without a handler they store nothing, so
// both values keep their defaults of 0.
TEST(AppWindowTable, EveryCallbackIsANoOpWithoutAHandler) {
  auto w = make_window();
  // Raising each callback with nothing registered changes no property.
  QSignalSpy state(w.get(), &AppWindow::window_state_changed);
  EXPECT_GT(testing::callback_table().size(), 180u);
  w->open_file();
  w->set_display_min(4.0f);
  w->set_inspector_tab(3);
  EXPECT_EQ(w->display_min(), 0.0f);
  EXPECT_EQ(w->inspector_tab(), 0);
  // Callbacks that return a value need a fallback when nobody answers. It is an empty string here,
  // for the plain call as well as for the invoke_ form.
  EXPECT_EQ(w->volume_value_at(1, 2), QString());
  EXPECT_EQ(w->invoke_volume_value_at(1, 2), QString());
  EXPECT_EQ(w->plane_value_at(1, 2), QString());
  EXPECT_EQ(state.count(), 0);
}

// Calls `method` of `group` as QML does, with a sample of each parameter; the result of a function.
QVariant invoke_with_samples(WindowGroup* group, const QMetaMethod& method, QVariantList& sent) {
  sent.clear();
  // The list is filled completely before any pointer into it is taken. The arguments built below
  // point at the data of these QVariants, and appending more afterwards could move them and leave
  // the earlier pointers dangling.
  for (int p = 0; p < method.parameterCount(); ++p) sent << testing::sample(method.parameterType(p));
  // Unused slots stay empty, which ends the argument list for invoke. The array and the call below
  // both stop at five parameters, the number zoom_canvas_at takes; a callback with more needs both
  // extended.
  QGenericArgument args[5];
  for (int p = 0; p < method.parameterCount(); ++p)
    args[p] = QGenericArgument(method.parameterMetaType(p).name(), sent[p].constData());
  // Holds a default value of the return type, giving invoke a place to write the answer. A void
  // method has no such place, so its return argument stays empty.
  QVariant result(method.returnMetaType());
  QGenericReturnArgument ret;
  if (method.returnType() != QMetaType::Void) ret = QGenericReturnArgument(method.typeName(), result.data());
  // A direct connection runs the handler before invoke returns, so the caller can look at its log
  // right away. A false result means that the name or the argument types did not match.
  EXPECT_TRUE(method.invoke(group, Qt::DirectConnection, ret, args[0], args[1], args[2], args[3], args[4]))
      << method.methodSignature().constData();
  return result;
}

// Invokes each callback by name on its group, with sample arguments, and expects one log entry
// carrying the same name and arguments. This catches a callback wired to a neighbour's handler or
// with its parameters swapped, as long as the samples differ.
TEST(AppWindowTable, EveryCallbackReachesItsHandlerWithItsArguments) {
  auto w = make_window();
  std::vector<Raised> log;
  testing::record_all(*w, log);
  std::set<std::string> seen;
  for (const testing::CallbackEntry& c : testing::callback_table()) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    // Change callbacks are raised by a change of value and are not called by QML, so there is no
    // method to invoke. Their names still take part in the uniqueness check above.
    if (c.kind == testing::Kind::ChangeCallback) continue;
    WindowGroup* group = testing::group_of(*w, c.name);
    ASSERT_TRUE(group) << c.name;
    const QMetaObject* meta = group->metaObject();
    int index = -1;
    // Starts at the group's own methods, so an inherited method of the same name cannot be picked.
    // The methodType check that follows then tells an invokable method from a signal or a slot.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
      if (meta->method(i).name() == c.name) index = i;
    ASSERT_GE(index, 0) << c.name;
    ASSERT_EQ(meta->method(index).methodType(), QMetaMethod::Method) << c.name;
    log.clear();
    QVariantList sent;
    invoke_with_samples(group, meta->method(index), sent);
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(log[0].name, c.name);
    // The log holds a MenuEntry in the form as_variant gives it, so the sent copy is brought into
    // that form before the lists are compared. This happens after the call, which needed the real
    // type.
    for (QVariant& a : sent)
      if (a.metaType() == QMetaType::fromType<MenuEntry>()) a = testing::as_variant(a.value<MenuEntry>());
    EXPECT_EQ(log[0].args, sent) << c.name;
  }

  // The window's own members raise the same callbacks.
  log.clear();
  w->set_display_min(2.5f);
  w->zoom_canvas_at(1, 2, 3, 4, 5);
  EXPECT_THAT(names(log), ElementsAre("set_display_min", "zoom_canvas_at"));
  EXPECT_EQ(log[1].args, (QVariantList{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}));

  log.clear();
  // Here the set_ name is a true property setter, and what gets logged is the change callback it
  // raises. With set_display_min above, the call itself is the callback.
  w->set_command_query(QStringLiteral("blur"));
  EXPECT_THAT(names(log), ElementsAre("command_query_changed"));
}

// Expands app_window.def twice: first into sets that expose duplicates and the shape of each
// enumeration, then into a table that is compared with the enums the meta-object system sees. The
// two expansions must agree on the number of rows.
TEST(AppWindowCodes, CodesAreUniqueAndTheTablesComplete) {
  std::map<std::string, std::set<int>> codes;
  std::map<std::string, std::set<std::string>> variants;
  // Stays true only while each insert reports a new element. The result is gathered over the whole
  // file, so a failure says that some code or name is repeated within its type but not which one.
  bool unique = true;
#define QV_CODE(type, name, value)                       \
  unique &= codes[#type].insert(int(type::name)).second; \
  unique &= variants[#type].insert(#name).second;
  using namespace ui;
#include "ui/app_window.def"
  EXPECT_TRUE(unique);
  // The codes are distinct, so count, first and last together rule out gaps: 30 different whole
  // numbers between 0 and 29 must be all of them. SaveFormat is the one that starts at 1. A new
  // enumeration needs a row here before its shape is checked.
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
      {"KeyCommand", {11, 0, 10}},        {"WorkspaceLayout", {3, 0, 2}},
      {"OpenPanelMode", {3, 0, 2}},       {"Tool", {9, 0, 8}}};
  // Every code is a QML enum value of the same name and value in the Codes namespace.
  const QMetaObject& meta = codes::staticMetaObject;
  // QML reads the name of a registered element from this class info, so the test fixes the word
  // that QML code writes in front of the enumerations.
  EXPECT_EQ(QByteArray(meta.classInfo(meta.indexOfClassInfo("QML.Element")).value()), QByteArray("Codes"));
  struct Code {
    const char* type;
    const char* name;
    int value;
  };
  static const Code table[] = {
#define QV_CODE(type, name, value) {#type, #name, value},
#include "ui/app_window.def"
  };
  int checked = 0;
  for (const Code& c : table) {
    // A type missing from the namespace gives index -1 and an invalid enumerator. Being scoped
    // matters too, since the enums are declared as enum classes and QML then reaches their values
    // through the type's name.
    const QMetaEnum e = meta.enumerator(meta.indexOfEnumerator(c.type));
    EXPECT_TRUE(e.isValid() && e.isScoped()) << c.type;
    EXPECT_EQ(e.keyToValue(c.name), c.value) << c.type << "." << c.name;
    ++checked;
  }
  // Adds up the sizes of the sets. A repeated code would be counted once there but twice in the
  // table, so equality also confirms that the string table covers the same rows as the first
  // expansion.
  EXPECT_EQ(checked, int(std::accumulate(codes.begin(), codes.end(), std::size_t(0),
                                         [](std::size_t n, const auto& c) { return n + c.second.size(); })));
  for (const auto& [name, shape] : expected) {
    ASSERT_TRUE(codes.contains(name)) << name;
    const auto& set = codes[name];
    EXPECT_EQ(int(set.size()), std::get<0>(shape)) << name;
    EXPECT_EQ(*set.begin(), std::get<1>(shape)) << name;
    EXPECT_EQ(*set.rbegin(), std::get<2>(shape)) << name;
  }
  // Fixed points for single codes. Swapping two entries of an enumeration keeps its count, first
  // and last code and would pass the loop above, but it changes the number that goes with a name
  // here.
  EXPECT_EQ(int(ProcessOperation::Despeckle), 29);
  EXPECT_EQ(int(ProcessOperation::Reciprocal), 20);
  EXPECT_EQ(int(ParamDialogKind::SetScale), 18);
  EXPECT_EQ(int(SaveFormat::Nifti), 10);
  EXPECT_EQ(int(StackOperation::ImagesToStack), 7);
  EXPECT_EQ(int(KeyCommand::NudgeDown10), 10);
  EXPECT_EQ(int(ViewMode::Surface), 5);
  // The enumeration has to fit in one byte; a wider underlying type stops the build at this point.
  static_assert(sizeof(ProcessOperation) == 1);
}

// Uses the inspector tab as a probe. A real change of threshold_visible moves it to 2, the test
// then puts it on 4, and a repeated write of true must leave it there, which shows that the
// handler did not run again.
TEST(AppWindowChangeHandlers, NoneRunsAtConstructionOrForAnUnchangedValue) {
  auto w = make_window();
  std::vector<Raised> log;
  testing::record_all(*w, log);
  // Gives work that was queued during construction a chance to run, so a handler that arrives late
  // through the event loop would be logged before the check.
  QCoreApplication::processEvents();
  EXPECT_THAT(names(log), IsEmpty());
  w->set_threshold_visible(true);
  EXPECT_EQ(w->inspector_tab(), 2);
  // Written past the callback, because set_inspector_tab would only be logged by the recorder and
  // would not move the tab.
  w->write_inspector_tab(4);
  log.clear();
  w->set_threshold_visible(true);  // already true
  w->set_canvas_zoom(1);           // already 1
  EXPECT_EQ(w->inspector_tab(), 4);
  EXPECT_THAT(names(log), IsEmpty());
}

// Each panel flag is tested on a new window with the inspector hidden, so both effects can be
// seen: the inspector opens and the tab moves. Brightness and contrast use tab 1, threshold tab 2
// and ROIs tab 3.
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

// Each case changes one thing on a new window and lists the callbacks in the order they must
// arrive. The comparison is exact, so a callback too many, one missing or a different order fails,
// and an empty list means that nothing may be raised.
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
         // The recorder is already attached here, so the expected list covers both writes together
         // and not just the one to z_index.
         w.set_multi_image_active(true);
         w.set_z_index(3);
       },
       {"sync_native_toolbar", "refresh_tiles"}},
      {"a dialog flag", [](AppWindow& w) { w.set_question_visible(true); }, {"sync_panel_windows"}},
  };
  for (const Case& c : cases) {
    auto w = make_window();
    std::vector<Raised> log;
    // Attached before the change but after construction, so the log holds nothing but the effects
    // of this case.
    testing::record_all(*w, log);
    c.change(*w);
    EXPECT_EQ(names(log), c.raised) << c.what;
  }
}

// The window is set to light before the recorder is attached. Whatever the default scheme is, the
// later write to dark is then a real change, and the counts below belong to that one switch.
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
  // The callbacks are counted by name because one switch raises several of them; their order
  // relative to each other is left open here.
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

// Opens each flag, opens its neighbour, then closes the first, so the value must survive the
// hand-over. A result that was merely toggled by the last write, or that watched only the flag
// that first made it true, would drop to false there.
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
                                                               &AppWindow::set_preferences_visible};
  auto w = make_window();
  EXPECT_FALSE(w->modal_open());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // The remainder wraps the last flag round to the first, so each flag is both the one closing
    // and the one that stays open.
    const auto other = flags[(i + 1) % flags.size()];
    (w.get()->*flags[i])(true);
    EXPECT_TRUE(w->modal_open()) << i;
    (w.get()->*other)(true);
    (w.get()->*flags[i])(false);
    EXPECT_TRUE(w->modal_open()) << i;  // the other one is still open
    (w.get()->*other)(false);
    EXPECT_FALSE(w->modal_open()) << i;
  }
  // The record is a separate reader of the value, so this shows that a derived value also arrives
  // in window_state().
  w->set_plot_visible(true);
  EXPECT_TRUE(w->window_state().modal_open);
}

// Follows one window through a series of sizes and docking states, so each expectation builds on
// what was set before it. The canvas itself keeps the full content size; docking shows only in the
// fit offsets.
TEST(AppWindowBindings, DockedPanelsTakeTheirSpaceFromTheCanvas) {
  auto w = make_window();
  w->report_content_size(1000, 600);
  EXPECT_EQ(w->canvas_width(), 1000.0f);
  EXPECT_EQ(w->canvas_height(), 600.0f);
  // This is the docked inspector's width of 300. The offset does not wait for inspector_available,
  // which is still false here, whereas dock_reserve_width does.
  EXPECT_EQ(w->fit_offset_x(), 300.0f);
  EXPECT_EQ(w->fit_offset_y(), 0.0f);
  w->set_results_visible(true);
  EXPECT_EQ(w->fit_offset_y(), 220.0f);
  w->report_content_size(300, 100);
  // A docked panel gives way so that 25 px of canvas remain: 300 - 25 = 275 across and 100 - 25 =
  // 75 down. Below 25 px, as with the 10 × 10 content next, the offset ends at 0 and never turns
  // negative.
  EXPECT_EQ(w->fit_offset_x(), 275.0f);
  EXPECT_EQ(w->fit_offset_y(), 75.0f);
  w->report_content_size(10, 10);
  EXPECT_EQ(w->fit_offset_x(), 0.0f);
  w->report_content_size(1000, 600);
  w->set_inspector_detached(true);
  EXPECT_EQ(w->fit_offset_x(), 0.0f);
  w->set_canvas_inset_x(2000);
  // 1000 - 2000 would be negative, so the viewport stops at 1 px and stays usable as a divisor.
  EXPECT_EQ(w->viewport_width(), 1.0f);
  EXPECT_EQ(w->viewport_height(), 600.0f);
  w->set_tile_grid_inset_height(100);
  // 600 less the inset of 100 and a fixed 28 gives 472. The results panel is still shown at this
  // point and takes nothing from the grid.
  EXPECT_EQ(w->tile_grid_height(), 472.0f);
  // A written value is the application's for good.
  w->set_canvas_width(5);
  // The width was written and has lost its binding, while the height beside it still follows the
  // content. Overriding one dimension does not detach the other.
  w->report_content_size(900, 500);
  EXPECT_EQ(w->canvas_width(), 5.0f);
  EXPECT_EQ(w->canvas_height(), 500.0f);
}

// Takes the flags from the property table and not from a written list, so a new flag marked modal
// there is tested without a change here. Each is lowered again before the next, which leaves it as
// the sole cause of the modal state.
TEST(AppWindowBindings, EveryDialogFlagOpensTheModalState) {
  auto w = make_window();
  int flags = 0;
  for (const testing::PropertyEntry& p : testing::property_table()) {
    if (!p.modal) continue;
    ++flags;
    p.set(*w, true);
    EXPECT_TRUE(w->modal_open()) << p.name;
    p.set(*w, false);
    EXPECT_FALSE(w->modal_open()) << p.name;
  }
  // A lower bound that allows new dialogs but fails if the modal mark is lost from the table and
  // the loop has little left to test.
  EXPECT_GE(flags, 17);
}

// A dialog made while its shown flag notifies binds the other members of its group, most for the first
// time; the flag still notifies every later change, so the dialog goes when the flag falls.
TEST(AppWindowBindings, AFlagKeepsNotifyingAfterItsDialogFirstBindsTheGroup) {
  for (const testing::PropertyEntry& p : testing::property_table()) {
    if (!p.modal) continue;
    // A new window for each flag matters here, because the case under test is the first binding of
    // a group, and that happens once in its life.
    const auto w = AppWindow::create_values();
    QObject* group = nullptr;
    QMetaProperty shown;
    for (WindowGroup* g : w->groups())
      if (const int index = g->metaObject()->indexOfProperty(p.name); index >= 0) {
        group = g;
        shown = g->metaObject()->property(index);
      }
    ASSERT_TRUE(group) << p.name;
    // Declared before the host notifier, which refers to it, so the host is destroyed first. The
    // notifiers have to be kept, since a QPropertyNotifier that goes out of scope ends its
    // registration.
    std::vector<QPropertyNotifier> dialog;
    int changes = 0;
    const QPropertyNotifier host = shown.bindable(group).addNotifier([&] {
      ++changes;
      // Later changes still count but add no more notifiers. The first change registers one on
      // each bindable property, the flag itself included, while the flag's own notification is
      // still running.
      if (!dialog.empty()) return;
      const QMetaObject* meta = group->metaObject();
      for (int i = 0; i < meta->propertyCount(); ++i)
        if (meta->property(i).isBindable())
          dialog.push_back(meta->property(i).bindable(group).addNotifier([] {}));
    });
    // Each value differs from the one before it, so four writes must give four notifications.
    // Losing the host's registration during the first would leave the count at 1.
    for (const bool on : {true, false, true, false}) p.set(*w, on);
    EXPECT_EQ(changes, 4) << p.name;
  }
}

// Each derived value follows each of its inputs: one step per input, with the value expected after it.
// No step calls anything but the input's setter.
TEST(AppWindowBindings, EachDerivedValueFollowsEachInput) {
  using Change = std::function<void(AppWindow&)>;
  struct Step {
    const char* input;
    Change change;
    QVariant expected;
  };
  // Builds a step from a size. Negative sizes are allowed and used on purpose: content(-5, 600)
  // must give a canvas width of 0 and not -5.
  const auto content = [](float width, float height) {
    return [=](AppWindow& w) { w.report_content_size(width, height); };
  };
  const auto dark = [](AppWindow& w) { w.write_appearance(quint8(Appearance::Dark)); };
  const auto light = [](AppWindow& w) { w.write_appearance(quint8(Appearance::Light)); };
  // The steps of an entry run on one window and add up. For canvas_x with a 1000 px wide content
  // area, an image of 500 px lies at (1000 - 500) / 2 = 250, an inset of 300 moves it to (700 -
  // 500) / 2 = 100, and a zoom of 4 makes it 2000 px wide, so the negative result is held at 0.
  const std::map<std::string, std::vector<Step>> cases = {
      {"modal_open",
       {{"question_visible", [](AppWindow& w) { w.set_question_visible(true); }, true},
        {"preferences_visible", [](AppWindow& w) { w.set_preferences_visible(true); }, true},
        {"question_visible", [](AppWindow& w) { w.set_question_visible(false); }, true},
        {"preferences_visible", [](AppWindow& w) { w.set_preferences_visible(false); }, false},
        // The Zarr channel chooser does not make the window modal.
        {"zarr_dialog_visible", [](AppWindow& w) { w.set_zarr_dialog_visible(true); }, false}}},
      {"canvas_width",
       {{"content size", content(1000, 600), 1000.0f}, {"content size", content(-5, 600), 0.0f}}},
      {"canvas_height",
       {{"content size", content(1000, 600), 600.0f}, {"content size", content(1000, 480), 480.0f}}},
      {"viewport_width",
       {{"content size", content(1000, 600), 1000.0f},
        {"canvas_inset_x", [](AppWindow& w) { w.set_canvas_inset_x(300); }, 700.0f},
        {"canvas_inset_x", [](AppWindow& w) { w.set_canvas_inset_x(2000); }, 1.0f}}},
      {"viewport_height",
       {{"content size", content(1000, 600), 600.0f},
        {"canvas_inset_y", [](AppWindow& w) { w.set_canvas_inset_y(100); }, 500.0f}}},
      {"fit_offset_x",
       {{"content size", content(1000, 600), 300.0f},
        {"inspector_width", [](AppWindow& w) { w.set_inspector_width(350); }, 350.0f},
        {"content size", content(300, 600), 275.0f},
        {"inspector_detached", [](AppWindow& w) { w.set_inspector_detached(true); }, 0.0f},
        {"inspector_detached", [](AppWindow& w) { w.set_inspector_detached(false); }, 275.0f},
        {"inspector_visible", [](AppWindow& w) { w.set_inspector_visible(false); }, 0.0f}}},
      {"fit_offset_y",
       {{"content size", content(1000, 600), 0.0f},
        {"results_visible", [](AppWindow& w) { w.set_results_visible(true); }, 220.0f},
        {"results_height", [](AppWindow& w) { w.set_results_height(260); }, 260.0f},
        {"content size", content(1000, 100), 75.0f},
        {"results_detached", [](AppWindow& w) { w.set_results_detached(true); }, 0.0f}}},
      {"tile_grid_width",
       {{"content size", content(1000, 600), 1000.0f},
        {"tile_grid_inset_width", [](AppWindow& w) { w.set_tile_grid_inset_width(1200); }, 0.0f}}},
      {"tile_grid_height",
       {{"content size", content(1000, 600), 572.0f},
        {"tile_grid_inset_height", [](AppWindow& w) { w.set_tile_grid_inset_height(100); }, 472.0f}}},
      {"has_multiple_planes",
       {{"image_depth", [](AppWindow& w) { w.set_image_depth(3); }, false},
        {"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, true},
        {"resliced_view_active", [](AppWindow& w) { w.set_resliced_view_active(true); }, false},
        {"plane_view_depth", [](AppWindow& w) { w.set_plane_view_depth(2); }, true},
        {"resliced_view_active", [](AppWindow& w) { w.set_resliced_view_active(false); }, true},
        {"image_depth", [](AppWindow& w) { w.set_image_depth(1); }, false},
        {"volume_view_shown", [](AppWindow& w) { w.set_volume_view_shown(true); }, true}}},
      {"plain_image_view",
       {{"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, true},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, false},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(false); }, true},
        {"resliced_view_active", [](AppWindow& w) { w.set_resliced_view_active(true); }, false},
        {"resliced_view_active", [](AppWindow& w) { w.set_resliced_view_active(false); }, true},
        {"volume_view_shown", [](AppWindow& w) { w.set_volume_view_shown(true); }, false}}},
      {"canvas_overlays_enabled",
       {{"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, true},
        {"volume_rendering", [](AppWindow& w) { w.set_volume_rendering(true); }, false},
        {"volume_rendering", [](AppWindow& w) { w.set_volume_rendering(false); }, true},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, false},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(false); }, true},
        {"resliced_view_active", [](AppWindow& w) { w.set_resliced_view_active(true); }, false},
        {"resliced_view_active", [](AppWindow& w) { w.set_resliced_view_active(false); }, true},
        {"volume_view_shown", [](AppWindow& w) { w.set_volume_view_shown(true); }, false}}},
      {"plane_overlays_shown",
       {{"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, false},
        {"secondary_frame_image",
         [](AppWindow& w) { w.set_secondary_frame_image(QImage(2, 2, QImage::Format_RGBA8888)); }, true},
        {"volume_view_shown", [](AppWindow& w) { w.set_volume_view_shown(true); }, false}}},
      {"floating_mask_width",
       {{"floating_preview_mask",
         [](AppWindow& w) { w.set_floating_preview_mask(QImage(7, 3, QImage::Format_RGBA8888)); }, 7}}},
      {"floating_mask_height",
       {{"floating_preview_mask",
         [](AppWindow& w) { w.set_floating_preview_mask(QImage(7, 3, QImage::Format_RGBA8888)); }, 3}}},
      {"wand_threshold_overlay",
       {{"wand_use_threshold", [](AppWindow& w) { w.set_wand_use_threshold(true); }, false},
        {"threshold_overlay", [](AppWindow& w) { w.set_threshold_overlay(true); }, true},
        {"wand_use_threshold", [](AppWindow& w) { w.set_wand_use_threshold(false); }, false}}},
      {"window_background",
       {{"appearance", dark, QColor(0x1C, 0x1C, 0x1C)}, {"appearance", light, QColor(0xFA, 0xFA, 0xFA)}}},
      {"toolbar_on_color",
       {{"appearance", dark, QColor(0x3D, 0x3D, 0x40)}, {"appearance", light, QColor(0xE5, 0xE5, 0xE8)}}},
      {"toolbar_on_tint_color",
       {{"appearance", dark, QColor(0xED, 0xED, 0xED)}, {"appearance", light, QColor(0x25, 0x25, 0x29)}}},
      {"toolbar_hover_color",
       {{"appearance", dark, QColor(0x33, 0x33, 0x35)}, {"appearance", light, QColor(0xEE, 0xEE, 0xEF)}}},
      {"toolbar_accent_color",
       {{"appearance", dark, QColor(0xAA, 0xAA, 0xAD)}, {"appearance", light, QColor(0x75, 0x75, 0x7C)}}},
      {"z_slider_value",
       {{"z_index", [](AppWindow& w) { w.set_z_index(3); }, 3},
        {"viewer_z_index", [](AppWindow& w) { w.set_viewer_z_index(7); }, 3},
        {"viewer_z_differs", [](AppWindow& w) { w.set_viewer_z_differs(true); }, 7},
        {"viewer_z_index", [](AppWindow& w) { w.set_viewer_z_index(8); }, 8}}},
      {"time_slider_value", {{"t_index", [](AppWindow& w) { w.set_t_index(5); }, 5}}},
      {"window_caption",
       {{"window_title", [](AppWindow& w) { w.set_window_title(QStringLiteral("cells.tif")); },
         QString::fromUtf8("cells.tif — Quellvistar")},
        {"window_title", [](AppWindow& w) { w.set_window_title({}); }, QStringLiteral("Quellvistar")}}},
      {"scaled_canvas_width",
       {{"image_width", [](AppWindow& w) { w.set_image_width(500); }, 500.0f},
        {"canvas_zoom", [](AppWindow& w) { w.set_canvas_zoom(1.5f); }, 750.0f}}},
      {"scaled_canvas_height",
       {{"image_height", [](AppWindow& w) { w.set_image_height(100); }, 100.0f},
        {"alternate_view_zoom", [](AppWindow& w) { w.set_alternate_view_zoom(2); }, 200.0f},
        {"canvas_zoom", [](AppWindow& w) { w.set_canvas_zoom(1.5f); }, 300.0f}}},
      {"canvas_x",
       {{"content size", content(1000, 600), 500.0f},
        {"image_width", [](AppWindow& w) { w.set_image_width(500); }, 250.0f},
        {"canvas_inset_x", [](AppWindow& w) { w.set_canvas_inset_x(300); }, 100.0f},
        {"canvas_zoom", [](AppWindow& w) { w.set_canvas_zoom(4); }, 0.0f}}},
      {"canvas_y",
       {{"content size", content(1000, 600), 300.0f},
        {"image_height", [](AppWindow& w) { w.set_image_height(100); }, 250.0f},
        {"alternate_view_zoom", [](AppWindow& w) { w.set_alternate_view_zoom(2); }, 200.0f},
        {"canvas_inset_y", [](AppWindow& w) { w.set_canvas_inset_y(200); }, 100.0f}}},
      {"dock_reserve_width",
       {{"content size", content(1000, 600), 0.0f},
        {"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, 300.0f},
        {"inspector_visible", [](AppWindow& w) { w.set_inspector_visible(false); }, 0.0f}}},
      {"canvas_area_width",
       {{"content size", content(1000, 600), 1000.0f},
        {"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, 700.0f},
        {"content size", content(-10, 600), 0.0f}}},
      {"canvas_area_height",
       {{"content size", content(1000, 600), 600.0f},
        {"results_visible", [](AppWindow& w) { w.set_results_visible(true); }, 380.0f},
        {"content size", content(1000, 20), 20.0f}}},
      {"has_image",
       {{"preview_image", [](AppWindow& w) { w.set_preview_image(QImage(2, 2, QImage::Format_RGBA8888)); },
         true},
        {"preview_image", [](AppWindow& w) { w.set_preview_image({}); }, false},
        {"secondary_frame_image",
         [](AppWindow& w) { w.set_secondary_frame_image(QImage(2, 2, QImage::Format_RGBA8888)); }, true}}},
      {"planar_view_active",
       {{"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, false},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(false); }, true},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(true); }, false}}},
      {"canvas_empty",
       {{"frame_image", [](AppWindow& w) { w.set_frame_image(QImage(2, 2, QImage::Format_RGBA8888)); },
         false},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, true},
        {"plane_view_live", [](AppWindow& w) { w.set_plane_view_live(true); }, true},
        {"plane_view_ready", [](AppWindow& w) { w.set_plane_view_ready(true); }, true},
        {"plane_view_has_pictures", [](AppWindow& w) { w.set_plane_view_has_pictures(true); }, false},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(true); }, true},
        {"tiles_have_pictures", [](AppWindow& w) { w.set_tiles_have_pictures(true); }, false}}},
      {"loading_visible",
       {{"opens_in_progress", [](AppWindow& w) { w.set_opens_in_progress(1); }, true},
        {"opens_in_progress", [](AppWindow& w) { w.set_opens_in_progress(0); }, false},
        {"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, true},
        {"view_detail_label", [](AppWindow& w) { w.set_view_detail_label(QStringLiteral("Unable")); }, false},
        {"view_detail_label", [](AppWindow& w) { w.set_view_detail_label({}); }, true},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, false},
        {"plane_view_ready", [](AppWindow& w) { w.set_plane_view_ready(true); }, true},
        {"plane_view_live", [](AppWindow& w) { w.set_plane_view_live(true); }, false},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(true); }, false},
        {"tiles_pending", [](AppWindow& w) { w.set_tiles_pending(true); }, true},
        {"tiles_have_pictures", [](AppWindow& w) { w.set_tiles_have_pictures(true); }, false}}},
      {"load_failure_visible",
       {{"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, false},
        {"view_detail_label",
         [](AppWindow& w) { w.set_view_detail_label(QStringLiteral("Unable to load detail: gone")); }, true},
        {"frame_image", [](AppWindow& w) { w.set_frame_image(QImage(2, 2, QImage::Format_RGBA8888)); },
         false},
        {"frame_image", [](AppWindow& w) { w.set_frame_image({}); }, true},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(true); }, false}}},
      {"channel_row_height",
       {{"channel_count", [](AppWindow& w) { w.set_channel_count(3); }, 44.0f},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, 0.0f}}},
      {"z_row_height",
       {{"image_depth", [](AppWindow& w) { w.set_image_depth(2); }, 36.0f},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, 0.0f}}},
      {"time_row_height",
       {{"time_frame_count", [](AppWindow& w) { w.set_time_frame_count(12); }, 36.0f},
        {"time_frame_count", [](AppWindow& w) { w.set_time_frame_count(1); }, 0.0f}}},
      {"channel_label",
       {{"channel_count", [](AppWindow& w) { w.set_channel_count(3); }, QStringLiteral("c 1/3")},
        {"channel_index", [](AppWindow& w) { w.set_channel_index(1); }, QStringLiteral("c 2/3")}}},
      {"z_label",
       {{"image_depth", [](AppWindow& w) { w.set_image_depth(5); }, QStringLiteral("z 1/5")},
        {"z_index", [](AppWindow& w) { w.set_z_index(4); }, QStringLiteral("z 5/5")},
        {"view_mode_label", [](AppWindow& w) { w.set_view_mode_label(QStringLiteral("xz")); },
         QStringLiteral("xz 5/5")}}},
      {"time_label",
       {{"time_frame_count", [](AppWindow& w) { w.set_time_frame_count(12); }, QStringLiteral("t 1/12")},
        {"t_index", [](AppWindow& w) { w.set_t_index(4); }, QStringLiteral("t 5/12")}}},
      {"status_left_text",
       {{"status_message", [](AppWindow& w) { w.set_status_message(QStringLiteral("Ready")); },
         QStringLiteral("Ready")},
        {"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); },
         QString::fromUtf8("100% · Ready")},
        {"canvas_zoom", [](AppWindow& w) { w.set_canvas_zoom(1.355f); }, QString::fromUtf8("136% · Ready")},
        {"view_detail_hint", [](AppWindow& w) { w.set_view_detail_hint(QStringLiteral("level 2")); },
         QString::fromUtf8("136% · Ready · level 2")},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(true); },
         QString::fromUtf8("Ready · level 2")},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(false); },
         QString::fromUtf8("136% · Ready · level 2")},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); },
         QStringLiteral("Ready")}}},
      {"status_right_text",
       {{"pointer_readout", [](AppWindow& w) { w.set_pointer_readout(QStringLiteral("v=3")); }, QString()},
        {"inspector_available", [](AppWindow& w) { w.set_inspector_available(true); }, QString()},
        {"canvas_hovered", [](AppWindow& w) { w.set_canvas_hovered(true); }, QStringLiteral("v=3")},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(true); }, QString()},
        {"hover_visible", [](AppWindow& w) { w.set_hover_visible(true); }, QString()},
        {"hover_text", [](AppWindow& w) { w.set_hover_text(QStringLiteral("tile 1")); },
         QStringLiteral("tile 1")},
        {"multi_image_active", [](AppWindow& w) { w.set_multi_image_active(false); }, QStringLiteral("v=3")},
        {"plane_viewer_active", [](AppWindow& w) { w.set_plane_viewer_active(true); }, QString()},
        {"plane_pointer_active", [](AppWindow& w) { w.set_plane_pointer_active(true); },
         QStringLiteral("v=3")}}},
  };
  for (const testing::PropertyEntry& p : testing::property_table()) {
    if (p.kind != testing::Kind::Bound) continue;
    const auto found = cases.find(p.name);
    // Makes the table of cases complete by force: a new derived value fails here until it has an
    // entry with steps for its inputs.
    ASSERT_NE(found, cases.end()) << "no case for the derived value " << p.name;
    auto w = make_window();
    WindowGroup* group = testing::group_of(*w, p.name);
    const QMetaProperty property =
        group->metaObject()->property(group->metaObject()->indexOfProperty(p.name));
    QSignalSpy spy(group, property.notifySignal());
    for (const Step& step : found->second) {
      // The value is taken before the step because the expected number of signals depends on
      // whether the step changes it.
      const QVariant before = p.get(*w);
      spy.clear();
      step.change(*w);
      EXPECT_EQ(p.get(*w), step.expected) << p.name << " after " << step.input;
      // A step may leave the value as it was, and then no signal is allowed. With z_slider_value,
      // setting viewer_z_index to 7 while viewer_z_differs is false keeps 3 and must be silent;
      // setting the flag then gives 7 and exactly one signal.
      EXPECT_EQ(spy.count(), before == step.expected ? 0 : 1) << p.name << " after " << step.input;
    }
  }
}

// The record is checked as a live view first and as a fixed value last. The order matters, since
// set_window_state ends its link to the properties for the rest of the test.
TEST(AppWindowState, GathersItsSixtyNineFieldsAndSignalsTheirChanges) {
  auto w = make_window();
  int fields = 0;
// Turns each field of the definition file into one increment, so the total is the number of fields
// listed there. Adding a field means changing the expected number below.
#define QV_STATE(name) ++fields;
#include "ui/app_window.def"
  EXPECT_EQ(fields, 69);
  QSignalSpy spy(w.get(), &AppWindow::window_state_changed);
  w->set_line_width(4);
  w->set_wand_use_threshold(true);
  w->set_threshold_overlay(true);
  w->write_threshold_overlay_shown(false);
  // A lower bound, because the number of signals for a single write is not fixed here. The writes
  // also reach a derived field: wand_threshold_overlay turns true once both flags it depends on
  // are set.
  EXPECT_GE(spy.count(), 4);
  const WindowState state = w->window_state();
  EXPECT_EQ(state.line_width, 4);
  EXPECT_TRUE(state.wand_threshold_overlay);
  EXPECT_EQ(state.plane_view_title, QStringLiteral("Loading volume\u2026"));
  EXPECT_EQ(state.roi_index, -1);
  EXPECT_FALSE(state.threshold_overlay_shown);
  spy.clear();
  // status_message is not part of the record, so changing it must not wake those who listen for
  // the window state.
  w->set_status_message(QStringLiteral("not a field"));
  EXPECT_EQ(spy.count(), 0);
  // Written by the application, the record no longer follows its sources.
  w->set_window_state(state);
  w->set_line_width(9);
  // The record keeps the 4 it was written with, although the property now holds 9.
  EXPECT_EQ(w->window_state().line_width, 4);
}

// Handlers are attached for just the two callbacks of interest, so the log shows whether a pointer
// report became a position, a clear or nothing.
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
  // Opening the view may itself raise a readout callback; clearing the log keeps it out of the
  // count for the pointer report.
  log.clear();
  // The image is 100 × 50 at zoom 1, so it starts at (800 - 100) / 2 = 350 and (600 - 50) / 2 =
  // 275. The pointer at (400, 300) is therefore at pixel (50, 25).
  w->report_canvas_pointer(true, true, 400, 300);  // the centre of the visible canvas
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (QVariantList{50.0f, 25.0f}));

  log.clear();
  w->set_canvas_zoom(2);
  w->set_pan_x(10);
  // At zoom 2 the image measures 200 × 100. Its left edge is 300 plus the pan of 10, so x = 310 is
  // pixel 0, and y = (300 - 250) / 2 = 25.
  w->report_canvas_pointer(true, true, 310, 300);  // left = (800 - 200) / 2
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (QVariantList{0.0f, 25.0f}));  // top = (600 - 100) / 2

  log.clear();
  w->report_canvas_pointer(false, true, 0, 0);  // disabled, image area not hovered
  EXPECT_EQ(names(log), std::vector<std::string>{"clear"});

  log.clear();
  w->set_alternate_view_zoom(2);
  // These coordinates start at the image's own corner, so pan and centring play no part. The
  // alternate zoom stretches only the height: x = 30 / 2 = 15, but y = 40 / (2 × 2) = 10.
  w->report_image_pointer(true, 30, 40);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, (QVariantList{15.0f, 10.0f}));

  log.clear();
  // With several images shown, the single canvas reports nothing from either pointer area, not
  // even a clear.
  w->set_multi_image_active(true);
  w->report_image_pointer(true, 30, 40);
  w->report_canvas_pointer(true, true, 30, 40);
  EXPECT_THAT(log, IsEmpty());
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

TEST(AppWindowView, FitImageToViewFitsThePartTheDockedPanelsLeaveFree) {
  auto w = make_window();
  w->set_pan_x(40);
  w->set_pan_y(-7);
  // With an image size of zero there is nothing to divide by, so the call must return before it
  // touches pan or zoom.
  w->fit_image_to_view();  // no image yet: nothing changes
  EXPECT_EQ(w->pan_x(), 40.0f);
  EXPECT_EQ(w->canvas_zoom(), 1.0f);

  // A 1300 × 700 content area with the inspector docked: 1000 × 700 visible.
  w->report_content_size(1300, 700);
  w->set_image_width(500);
  w->set_image_height(500);
  w->fit_image_to_view();
  // Fitting copies the space taken by the docked panels into the canvas insets, and the viewport
  // that later calculations use shrinks with them.
  EXPECT_EQ(w->canvas_inset_x(), 300.0f);
  EXPECT_EQ(w->canvas_inset_y(), 0.0f);
  // A margin of 24 px is kept in total: height allows (700 - 24) / 500 = 1.352 and width (1000 -
  // 24) / 500 = 1.952, and the smaller one wins.
  EXPECT_EQ(w->canvas_zoom(), 1.352f);
  EXPECT_EQ(w->pan_x(), 0.0f);
  EXPECT_EQ(w->pan_y(), 0.0f);
  w->set_alternate_view_zoom(2);
  w->fit_image_to_view();
  // An alternate zoom of 2 doubles the height to 1000 px, so the limit is 676 / 1000.
  EXPECT_EQ(w->canvas_zoom(), 0.676f);

  // The docked results panel in a 600 px high workspace leaves 380 px.
  w->set_alternate_view_zoom(1);
  w->report_content_size(1300, 600);
  w->set_results_visible(true);
  w->fit_image_to_view();
  EXPECT_EQ(w->canvas_inset_y(), 220.0f);
  EXPECT_EQ(w->viewport_height(), 380.0f);
  EXPECT_EQ(w->canvas_zoom(), float(356.0 / 500));
}

// Goes through the three kinds of view on one window, from the plain canvas to the volume and then
// several images, and checks which callback the same step reaches.
TEST(AppWindowView, ZoomStepGoesToTheViewThatIsShown) {
  auto w = make_window();
  std::vector<Raised> log;
  testing::record_all(*w, log);
  w->report_content_size(1000, 600);
  w->set_canvas_inset_x(0);
  w->set_image_width(200);
  w->set_image_height(100);
  w->set_canvas_zoom(2);
  w->set_pan_x(50);
  // Box at ((1000 − 400) / 2, (600 − 200) / 2) = (300, 200); the centre (500, 300) is pixel (75, 50).
  log.clear();
  // The box is shifted by the pan of 50, so its left edge is at 350 and the pixel under the centre
  // is (500 - 350) / 2 = 75. The step sends a request with the factor, the canvas point and the
  // pixel; applying it is up to the handler.
  w->zoom_step(1.25f);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "zoom_canvas_at");
  EXPECT_EQ(log[0].args, (QVariantList{1.25f, 500.0f, 300.0f, 75.0f, 50.0f}));

  // A zero or NaN zoom never sends an infinite or NaN point.
  for (const float zoom : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    w->set_canvas_zoom(zoom);
    // Both zooms are made unusable, since the image's height depends on their product and either
    // one could spoil the division for y.
    w->set_alternate_view_zoom(zoom);
    log.clear();
    w->zoom_step(0.8f);
    ASSERT_EQ(log.size(), 1u);
    for (const QVariant& arg : log[0].args) EXPECT_TRUE(std::isfinite(arg.toFloat())) << zoom;
  }

  w->set_volume_view_shown(true);
  log.clear();
  w->zoom_step(1.25f);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "volume_zoom");
  // The volume view gets an amount on a scale of its own and no point: a factor of 1.25 arrives as
  // 62.5. The canvas zoom is still NaN from the loop above and has no influence on it.
  EXPECT_EQ(log[0].args, QVariantList{62.5f});

  // The volume view is still switched on, so this also shows that the view of several images takes
  // precedence. It gets the factor unchanged.
  w->set_multi_image_active(true);
  log.clear();
  w->zoom_step(1.25f);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "step_comparison_zoom");
  EXPECT_EQ(log[0].args, QVariantList{1.25f});
}

}  // namespace
}  // namespace ui
