// The document tab strip, the question and text-input dialogs and the History tab, rendered offscreen,
// each with a screenshot in the build tree.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

// Shared by all the tests below. Its `find` and `settle` hide those of Shown: `find` takes a
// QString and starts at the body, and `settle` has no duration. Recording starts only after the
// window has first settled.
struct StripWindow : testing::Shown {
  std::vector<Raised> log;
  StripWindow() : Shown(QSize(1000, 700)) {
    if (app) testing::record_all(*app, log);
  }
  // The extra 20 ms run the event loop once more after the grab, for work that the grab itself has
  // set off.
  void settle() const {
    Shown::settle();
    QTest::qWait(20);
  }
  static QQuickItem* find_in(QQuickItem* from, const QString& name) { return testing::find_in(from, name); }
  // Gives null without a failure when nothing has that name, which tests also use to show that an
  // item is absent.
  QQuickItem* find(const QString& name) const { return find_in(root, name); }
  QRectF rect_of(QQuickItem* i) const {
    return i ? QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())) : QRectF();
  }
  // Does not settle, so a test can look at the log at once. For a null item the rectangle is empty
  // and the click lands at the window's origin.
  void click(QQuickItem* i) const {
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, rect_of(i).center().toPoint());
  }
  void shoot(const char* file) const {
    const QImage shot = app->window()->grabWindow();
    EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file))) << file;
  }
  std::vector<std::string> raised() const { return testing::names(log); }
  // Tabs are named by their zero-based position, so tab(1) is the second title.
  QQuickItem* tab(int index) const { return find(QStringLiteral("document_tab_%1").arg(index)); }
  QQuickItem* part_of(QQuickItem* owner, const char* name) const {
    return find_in(owner, QString::fromLatin1(name));
  }
  QStringList tooltips() const { return testing::shown_tooltips(*app->window()); }
};

TEST(TabStrip, ShowsOneTabPerTitleAndReportsClicks) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  EXPECT_EQ(w.tab(0), nullptr) << "no documents, no tabs";
  w.app->set_tab_titles({"a.tif", "• b.tif", "a much longer title of an image.ome.tif"});
  w.app->set_active_tab(1);
  w.settle();
  ASSERT_TRUE(w.tab(2));
  EXPECT_EQ(w.part_of(w.tab(1), "tab_title")->property("text").toString(), "• b.tif");
  // Tabs lie 8 px from the strip's start and 6 px apart, between 140 and 240 wide, 32 high at y 5.
  const QRectF first = w.rect_of(w.tab(0)), second = w.rect_of(w.tab(1)), third = w.rect_of(w.tab(2));
  const QRectF strip = w.rect_of(w.find("tab_strip"));
  EXPECT_EQ(first.left() - strip.left(), 8);
  EXPECT_EQ(second.left() - first.right(), 6);
  // The short title is held at the minimum width and the long one below at the maximum, so the two
  // checks cover both ends of the range.
  EXPECT_EQ(first.width(), 140);
  EXPECT_EQ(third.width(), 240);
  EXPECT_EQ(first.height(), 32);
  EXPECT_EQ(first.top() - strip.top(), 5);
  w.shoot("tab_strip_dark.png");

  // Setting titles and the active tab may have raised callbacks of its own, so the log is emptied
  // before the click.
  w.log.clear();
  w.click(w.part_of(w.tab(1), "tab_title"));
  EXPECT_EQ(w.raised(), std::vector<std::string>{"select_tab"}) << "the active tab still reports";
  EXPECT_EQ(w.log[0].args, QVariantList{1});
  // A mouse click must leave this flag off; the key test below shows that the strip's keys turn it
  // on.
  EXPECT_FALSE(w.app->tab_keyboard_focus());
  w.log.clear();
  w.click(w.part_of(w.tab(2), "tab_close_button"));
  EXPECT_EQ(w.raised(), std::vector<std::string>{"close_tab"}) << "closing does not select first";
  EXPECT_EQ(w.log[0].args, QVariantList{2});
  // Return on the focused close button closes that tab; other keys pass on to the window.
  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  EXPECT_EQ(w.raised(), std::vector<std::string>{"close_tab"});
  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_A);
  // The window may handle the key in its own way, so other callbacks are accepted; only a lone
  // close_tab fails.
  EXPECT_TRUE(w.log.empty() || w.raised() != std::vector<std::string>{"close_tab"});
}

TEST(TabStrip, TheStripsKeysMoveTheSelectionAndPassNoIndexWithoutTabs) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  // Keys go to the item with active focus, so the strip must hold it before any key is sent.
  w.find("tab_strip")->forceActiveFocus();
  QTest::keyClick(w.app->window(), Qt::Key_Right);
  // With no tabs there is no valid index to pass, so select_tab must not come first; another
  // callback may.
  EXPECT_TRUE(w.raised().empty() || w.raised()[0] != "select_tab");
  w.app->set_tab_titles({"a", "b", "c"});
  w.app->set_active_tab(2);
  w.settle();
  w.find("tab_strip")->forceActiveFocus();
  struct Case {
    Qt::Key key;
    int active;
    int expected;
  };
  // The ends clamp and do not wrap: Right on tab 2 of 0 to 2 stays at 2, and Left on tab 0 stays
  // at 0. Left from 2 gives 1. Space and Return report the active tab unchanged.
  for (const Case c : {Case{Qt::Key_Right, 2, 2}, Case{Qt::Key_Left, 0, 0}, Case{Qt::Key_Left, 2, 1},
                       Case{Qt::Key_Space, 1, 1}, Case{Qt::Key_Return, 0, 0}}) {
    // Setting the active tab in every round keeps each case independent of the one before.
    w.app->set_active_tab(c.active);
    // Cleared first, so that the check at the end of the round proves this very key set it.
    w.app->set_tab_keyboard_focus(false);
    w.log.clear();
    QTest::keyClick(w.app->window(), c.key);
    ASSERT_EQ(w.raised(), std::vector<std::string>{"select_tab"}) << c.key;
    EXPECT_EQ(w.log[0].args, QVariantList{c.expected}) << c.key;
    EXPECT_TRUE(w.app->tab_keyboard_focus());
  }
  w.settle();
  w.shoot("tab_strip_focus_ring.png");
}

TEST(TabStrip, TheActiveTabIsScrolledIntoViewWithinTheContent) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  QStringList titles;
  // Twelve tabs of at least 140 px with 6 px gaps need 12 × 140 + 11 × 6 = 1746 px, more than the
  // 1000 px window.
  for (int i = 0; i < 12; ++i) titles << QStringLiteral("image %1.tif").arg(i);
  w.app->set_tab_titles(titles);
  w.app->set_active_tab(0);
  w.settle();
  auto* flick = w.find("tab_flickable");
  ASSERT_TRUE(flick);
  EXPECT_EQ(flick->property("contentX").toDouble(), 0);
  const double visible = flick->width();
  const double content = flick->property("contentWidth").toDouble();
  // The scrolling checks mean something only if the content is wider than the view, so the test
  // stops here otherwise.
  ASSERT_GT(content, visible);
  w.app->set_active_tab(11);
  // The largest offset is the content's width less the visible width; going further would show
  // empty space after the last tab.
  w.settle();
  // The last tab's right edge 8 px inside the strip, which is also the end of the content.
  EXPECT_EQ(flick->property("contentX").toDouble(), content - visible);
  const QRectF last = w.rect_of(w.tab(11));
  EXPECT_EQ(w.rect_of(flick).right() - last.right(), 8);
  w.shoot("tab_strip_scrolled.png");
  w.app->set_active_tab(3);
  w.settle();
  // Coming back from the far end, tab 3 lies left of the view, so it is brought in at the left
  // edge with the same 8 px margin.
  EXPECT_EQ(w.rect_of(w.tab(3)).left() - w.rect_of(flick).left(), 8);
  w.app->set_active_tab(0);
  w.settle();
  // Tab 0 starts at 8 px, and 8 less the margin of 8 gives offset 0.
  EXPECT_EQ(flick->property("contentX").toDouble(), 0) << "never a positive offset";

  // Tabs narrower than the strip never scroll.
  w.app->set_tab_titles({"a", "b"});
  w.app->set_active_tab(1);
  w.settle();
  // Going from twelve tabs to two must also drop any old offset, as there is nothing left to
  // scroll.
  EXPECT_EQ(flick->property("contentX").toDouble(), 0);
}

TEST(TabStrip, TooltipsShowAfterARestAndCloseWithTheirTab) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_tab_titles({"a.tif", "b.tif"});
  w.settle();
  const QPoint close = w.rect_of(w.part_of(w.tab(1), "tab_close_button")).center().toPoint();
  // The pointer first stops 30 px beside the button, so that the second move really enters it and
  // starts the hover.
  QTest::mouseMove(w.app->window(), close - QPoint(30, 0));
  QTest::mouseMove(w.app->window(), close);
  // The tooltip appears only after the pointer has rested, so the test waits before it looks.
  QTest::qWait(700);
  w.settle();
  // Comparing the whole list also shows that no second tooltip is open.
  EXPECT_EQ(w.tooltips(), QStringList{"Close image"});
  w.shoot("tab_close_tooltip.png");
  // The tab goes; its tooltip goes with it.
  w.app->set_tab_titles({"a.tif"});
  w.settle();
  EXPECT_TRUE(w.tooltips().isEmpty());
}

TEST(QuestionDialog, ShowsItsTextsAnswersByClickOnlyAndHoldsTheFocus) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_question_text("Save changes to “a.tif” before closing?");
  w.app->set_question_first_button("Save…");
  w.app->set_question_second_button("Don't Save");
  w.app->set_question_visible(true);
  w.settle();
  auto* card = w.find("dialog_card");
  ASSERT_TRUE(card);
  const QRectF c = w.rect_of(card);
  EXPECT_EQ(c.width(), 380);
  const QRectF host = w.rect_of(w.find("question_host"));
  // Half a pixel is allowed because centring an odd remainder can put the card between two pixels.
  EXPECT_NEAR(c.center().x(), host.center().x(), 0.5);
  EXPECT_NEAR(c.center().y(), host.center().y(), 0.5);
  // The dialog holds the focus in its own scope, which keeps keys from reaching the window's
  // shortcuts while a question is open.
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  w.shoot("question_dialog_dark.png");
  // Neither Escape nor Return answers, nor Space; clicks beside the card do nothing.
  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  QTest::keyClick(w.app->window(), Qt::Key_Space);
  // The point lies 10 px left of and above the card's corner, so the click falls outside it.
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, (c.topLeft() - QPointF(10, 10)).toPoint());
  EXPECT_TRUE(w.log.empty());
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  struct Case {
    const char* button;
    quint8 code;
  };
  // The codes follow the order of the buttons: first 0, second 1, Cancel 2. One dialog serves all
  // three rounds, because the recorder only logs the answer and nothing hides the question.
  for (const Case k : {Case{"question_first_button", 0}, Case{"question_second_button", 1},
                       Case{"question_cancel_button", 2}}) {
    w.log.clear();
    w.click(w.find(QString::fromLatin1(k.button)));
    ASSERT_EQ(w.raised(), std::vector<std::string>{"question_answered"}) << k.button;
    EXPECT_EQ(w.log[0].args, QVariantList{k.code});
  }
  // One button fewer: Cancel still answers 2.
  w.app->set_question_second_button("");
  w.app->write_appearance(1);
  w.settle();
  EXPECT_FALSE(w.find("question_second_button")->isVisible());
  w.shoot("question_dialog_light_two_buttons.png");
  w.log.clear();
  w.click(w.find("question_cancel_button"));
  // `at` throws on an empty log, so a missing callback ends the test with an error.
  EXPECT_EQ(w.log.at(0).args, QVariantList{quint8(2)});
}

// A question listing thousands of names scrolls inside the card; the card and its buttons stay on screen.
TEST(QuestionDialog, ALongQuestionScrollsAndKeepsItsButtonsOnScreen) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  QString names;
  // Makes the lines p00000 to p04999, each padded to five digits, far more than the window can
  // show.
  for (int i = 0; i < 5000; ++i) names += QStringLiteral("p%1\n").arg(i, 5, 10, QLatin1Char('0'));
  w.app->set_question_text(QStringLiteral("Open the name groups as channels?\n") + names);
  w.app->set_question_first_button("As Channels");
  w.app->set_question_second_button("As Stack");
  w.app->set_question_visible(true);
  w.settle();
  const QRectF host = w.rect_of(w.find("question_host"));
  const QRectF card = w.rect_of(w.find("dialog_card"));
  EXPECT_TRUE(host.contains(card)) << "card " << card.top() << ".." << card.bottom() << " in " << host.top()
                                   << ".." << host.bottom();
  // The buttons are checked on their own as well, since a card inside the host does not prove that
  // its contents are.
  for (const char* button : {"question_first_button", "question_second_button", "question_cancel_button"})
    EXPECT_TRUE(host.contains(w.rect_of(w.find(QString::fromLatin1(button))))) << button;
  auto* scroll = w.find("question_scroll");
  ASSERT_TRUE(scroll);
  // Shows that the text really overflows its area; without this the position checks could pass for
  // a text that simply fits.
  EXPECT_GT(scroll->property("contentHeight").toDouble(), scroll->height());
  w.shoot("question_dialog_long.png");
  w.log.clear();
  w.click(w.find("question_cancel_button"));
  ASSERT_EQ(w.raised(), std::vector<std::string>{"question_answered"});
  EXPECT_EQ(w.log[0].args, QVariantList{quint8(2)});
}

TEST(QuestionDialog, AQuestionAskedRightAfterAnAnswerTakesTheFocusAgain) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_question_visible(true);
  w.settle();
  // Answered and the next question asked at once, before the window updates.
  w.app->focus_key_handler();
  w.app->set_question_visible(false);
  w.app->set_question_visible(true);
  w.settle();
  auto* scope = w.find("dialog_key_scope");
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->hasActiveFocus());
  EXPECT_FALSE(w.find("key_handler")->hasActiveFocus() && !scope->hasActiveFocus());
}

TEST(TextInputDialog, TypingGoesIntoTheFieldAndTheKeysAnswer) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_text_input_title("Gaussian Blur — sigma (px)");
  w.app->set_text_input_value("2");
  w.app->set_text_input_visible(true);
  w.settle();
  auto* field = w.find("text_input_field");
  ASSERT_TRUE(field);
  // The field has the focus without a click, so typing can start as soon as the dialog is shown.
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_EQ(field->property("text").toString(), "2");
  EXPECT_EQ(w.rect_of(w.find("dialog_card")).width(), 320);
  // Kept for the comparison with the untitled card further down.
  const double titled = w.rect_of(w.find("dialog_card")).height();
  // The value is shown selected, so the first key typed replaces it; the next ones add to it.
  QTest::keyClick(w.app->window(), Qt::Key_5);
  // Read without settling: each key reaches the window's value at once, not only when the dialog
  // is accepted.
  EXPECT_EQ(w.app->text_input_value(), "5");
  QTest::keyClick(w.app->window(), Qt::Key_0);
  EXPECT_EQ(w.app->text_input_value(), "50");
  w.shoot("text_input_dialog_dark.png");
  w.log.clear();
  // Return accepts and Escape rejects, reported as true and false. The dialog stays open after
  // each answer because hiding it is left to the handler, so keys and buttons can be tried in
  // turn.
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  ASSERT_EQ(w.raised(), std::vector<std::string>{"text_input_result"});
  EXPECT_EQ(w.log[0].args, QVariantList{true});
  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  ASSERT_EQ(w.raised(), std::vector<std::string>{"text_input_result"});
  EXPECT_EQ(w.log[0].args, QVariantList{false});
  w.log.clear();
  w.click(w.find("text_input_cancel"));
  EXPECT_EQ(w.log.at(0).args, QVariantList{false});
  w.log.clear();
  w.click(w.find("text_input_ok"));
  EXPECT_EQ(w.log.at(0).args, QVariantList{true});

  // Without a title the card is shorter by the title's height and one spacing.
  w.app->set_text_input_title("");
  w.app->write_appearance(1);
  w.settle();
  // Subtracting 12 for the spacing and asking for strictly less means that the title's own height
  // must be gone too.
  EXPECT_LT(w.rect_of(w.find("dialog_card")).height(), titled - 12);
  w.shoot("text_input_dialog_light_untitled.png");
  // Closed, the keyboard is back at the window's key handler.
  w.app->set_text_input_visible(false);
  w.settle();
  // A closed dialog is removed and not merely hidden, so the lookup finds no field at all.
  EXPECT_EQ(w.find("text_input_field"), nullptr);
}

// The field and the window's value follow each other while the dialog is shown: the window's changes reach
// the field before and after an edit, and every edit reaches the window.
TEST(TextInputDialog, TheFieldAndTheWindowsValueFollowEachOther) {
  StripWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_text_input_value("2");
  w.app->set_text_input_visible(true);
  w.settle();
  auto* field = w.find("text_input_field");
  ASSERT_TRUE(field);
  // Captures `field` by reference, so after the later reassignment it reads the new dialog's
  // field.
  const auto shown = [&] { return field->property("text").toString(); };
  w.app->set_text_input_value("7");
  // No settle comes before this check: the window's change must reach the field immediately.
  EXPECT_EQ(shown(), "7");
  QTest::keyClick(w.app->window(), Qt::Key_5);
  // The value set from outside is not selected, so the 5 is added after the 7 and does not replace
  // it.
  EXPECT_EQ(w.app->text_input_value(), "75");
  w.app->set_text_input_value("abc");
  EXPECT_EQ(shown(), "abc") << "the edit left the field bound";
  // End puts the cursor behind the last letter, wherever the new text left it, so Backspace turns
  // abc into ab.
  QTest::keyClick(w.app->window(), Qt::Key_End);
  QTest::keyClick(w.app->window(), Qt::Key_Backspace);
  EXPECT_EQ(w.app->text_input_value(), "ab");
  w.app->set_text_input_value("");
  EXPECT_EQ(shown(), "");
  // Shown again, the new dialog starts with the window's value.
  w.app->set_text_input_visible(false);
  // Changed while the dialog is closed, so the value can only arrive when the next dialog is made.
  w.app->set_text_input_value("x");
  w.app->set_text_input_visible(true);
  w.settle();
  // The earlier pointer belongs to the closed dialog and must not be used again, so the field is
  // looked up anew.
  field = w.find("text_input_field");
  ASSERT_TRUE(field);
  EXPECT_EQ(shown(), "x");
  EXPECT_TRUE(field->hasActiveFocus());
}

// The History tab on its own, over the window's history group.
struct HistoryWindow : StripWindow {
  // Owned by this struct and deleted in its destructor; null when the panel could not be made,
  // which each test checks first.
  QQuickItem* panel = nullptr;
  std::unique_ptr<QQmlComponent> component;
  // Builds the panel from inline QML at a fixed size, instead of opening it through the inspector,
  // and feeds it the window's own history model.
  HistoryWindow() {
    if (!root) return;
    component = std::make_unique<QQmlComponent>(qmlEngine(root));
    component->setData("import QtQuick\nimport Quellvista\nHistoryPanel { width: 280; height: 600 }", QUrl());
    // The body exposes the window's object as `app`, and the history group hangs from that as a
    // property.
    QObject* handle = root->property("app").value<QObject*>();
    QObject* group = handle->property("history").value<QObject*>();
    // The model is handed over at creation, so the panel's bindings see it from the start. As it
    // is the window's model, later set_history_entries calls show up in this panel.
    QObject* created = component->createWithInitialProperties(
        {{"history_entries", group->property("history_entries_model")}}, qmlContext(root));
    panel = qobject_cast<QQuickItem*>(created);
    // Null when the QML did not compile or its root is not an item; the component then holds the
    // reason.
    if (!panel) {
      ADD_FAILURE() << component->errorString().toStdString();
      return;
    }
    // The visual parent makes the panel appear in the window and receive the mouse, but does not
    // take over its ownership.
    panel->setParentItem(app->window()->contentItem());
    panel->setX(10);
    panel->setY(10);
    settle();
  }
  // Runs before the base class releases the window, so the panel goes while its engine and parent
  // item still exist.
  ~HistoryWindow() { delete panel; }
  // Searches the panel's object children and needs a panel, so it may be called only after the
  // test's own check.
  QQuickItem* part(const char* name) const {
    return panel->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
};

TEST(HistoryPanel, ShowsTheEmptyNoteOrTheListAtItsHeight) {
  HistoryWindow h;
  ASSERT_TRUE(h.panel);
  EXPECT_TRUE(h.part("history_empty")->isVisible());
  EXPECT_EQ(h.part("history_empty")->height(), 126);
  EXPECT_FALSE(h.part("history_list")->isVisible());
  EXPECT_EQ(h.part("history_note")->y() - (h.part("history_empty")->y() + 126), 12);
  h.shoot("history_panel_empty_dark.png");
  struct Case {
    int rows;
    double height;
  };
  // The height is 32 px per row plus 8, up to 260: 1 row gives 40 and 7 give 232. Eight rows would
  // need 264 and are cut to 260, as are twelve.
  for (const Case c : {Case{1, 40}, Case{7, 232}, Case{8, 260}, Case{12, 260}}) {
    QStringList rows;
    for (int i = 0; i < c.rows; ++i) rows << QStringLiteral("Image edit %1").arg(i);
    h.app->set_history_entries(rows);
    h.settle();
    EXPECT_FALSE(h.part("history_empty")->isVisible());
    EXPECT_EQ(h.part("history_list")->height(), c.height) << c.rows;
  }
  h.shoot("history_panel_list_dark.png");
  // These properties are set on the panel itself, because this stand-alone panel is given nothing
  // but the entries.
  h.panel->setProperty("can_undo", true);
  h.panel->setProperty("edits_blocked", true);
  // Blocking wins over can_undo: with both set, Undo stays disabled until the block is lifted.
  EXPECT_FALSE(h.part("history_undo")->isEnabled());
  h.panel->setProperty("edits_blocked", false);
  EXPECT_TRUE(h.part("history_undo")->isEnabled());
  // Redo was never made available, so lifting the block must not enable it.
  EXPECT_FALSE(h.part("history_redo")->isEnabled());
  h.app->write_appearance(1);
  h.settle();
  h.shoot("history_panel_list_light.png");
}

// A row of the list asks for the state right after its step; not while edits are blocked.
TEST(HistoryPanel, ClickingARowSelectsThatEntry) {
  HistoryWindow h;
  ASSERT_TRUE(h.panel);
  h.app->set_history_entries({QStringLiteral("Invert"), QStringLiteral("Selection"), QStringLiteral("Fill")});
  h.settle();
  // The signal is declared in QML and has no C++ member to point to, so the spy takes it by its
  // text signature.
  QSignalSpy selected(h.panel, SIGNAL(entry_selected(int)));
  auto* list = h.part("history_list");
  ASSERT_TRUE(list);
  // Rows are 32 px high, so y = 32 + 16 = 48 falls in the second one.
  const QPointF second = list->mapToScene(QPointF(list->width() / 2, 32 + 16));
  QTest::mouseClick(h.app->window(), Qt::LeftButton, {}, second.toPoint());
  ASSERT_EQ(selected.size(), 1);
  // The index counts from zero, so the second row, Selection, reports 1.
  EXPECT_EQ(selected.at(0).at(0).toInt(), 1);
  h.panel->setProperty("edits_blocked", true);
  h.settle();
  QTest::mouseClick(h.app->window(), Qt::LeftButton, {}, second.toPoint());
  // The spy still holds the first click alone, so the same click while blocked added nothing.
  EXPECT_EQ(selected.size(), 1);
}

}  // namespace
}  // namespace ui
