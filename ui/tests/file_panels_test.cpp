// The window's file panels, rendered offscreen: the rules of the name field, the save panel's name,
// accept button and replace question, the open panel's filter and start folder, and the panels shown
// and cancelled many times without growing the process's threads or descriptors. Screenshots go into the
// build tree.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <algorithm>
#include <filesystem>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/models/folder_listing.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

TEST(FilePanelRules, TypedNamesResolveAgainstTheShownFolder) {
  const QString home = QDir::homePath();
  const struct {
    const char* typed;
    QString path;
  } cases[] = {
      {"cells.tif", "/data/run/cells.tif"},
      {"  cells.tif ", "/data/run/cells.tif"},
      {"sub/cells.tif", "/data/run/sub/cells.tif"},
      {"../x.tif", "/data/x.tif"},
      {"/tmp/y.png", "/tmp/y.png"},
      {"/tmp//z/../y.png", "/tmp/y.png"},
      {"~", home},
      {"~/a.tif", home + "/a.tif"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typed_panel_path(QStringLiteral("/data/run"), QString::fromUtf8(c.typed)), c.path) << c.typed;
}

TEST(FilePanelRules, ABareNameTakesTheFiltersFirstExtension) {
  const QStringList tiff{"tif", "tiff"};
  const struct {
    const char* name;
    QStringList extensions;
    const char* result;
  } cases[] = {
      {"cells", tiff, "cells.tif"},     {"cells.tiff", tiff, "cells.tiff"},
      {"cells.csv", tiff, "cells.csv"}, {"run.1/cells", tiff, "run.1/cells.tif"},
      {".hidden", tiff, ".hidden.tif"}, {"plate", {"ome.zarr"}, "plate.ome.zarr"},
      {"cells", {}, "cells"},           {"", tiff, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_with_default_extension(QString::fromUtf8(c.name), c.extensions),
              QString::fromUtf8(c.result))
        << c.name;
}

TEST(FilePanelRules, FilterPatternsIgnoreLetterCase) {
  const QStringList images{"*.tif", "zarr.json", "*.zarray"};
  EXPECT_TRUE(panel_name_matches("a.TIF", images));
  EXPECT_TRUE(panel_name_matches("zarr.json", images));
  EXPECT_TRUE(panel_name_matches(".zarray", images));
  EXPECT_FALSE(panel_name_matches("notes.json", images));
  EXPECT_FALSE(panel_name_matches("a.tiff", images));
  EXPECT_TRUE(panel_name_matches("notes.json", {"*"}));
  EXPECT_TRUE(panel_name_matches("notes.json", {}));
}

// A folder with a few entries: sub/ (holding inner.tif), a.tif, b.png, zarr.json and notes.json.
struct ChooserFolder {
  QTemporaryDir dir;
  ChooserFolder() {
    QDir(dir.path()).mkdir("sub");
    for (const char* name : {"a.tif", "b.png", "zarr.json", "notes.json", "sub/inner.tif"}) {
      QFile file(dir.filePath(name));
      (void)file.open(QIODevice::WriteOnly);
      file.write("x");
    }
  }
  QString path(const char* name) const { return dir.filePath(name); }
};

struct FileChooserWindow : testing::Shown {
  FileChooserWindow() : Shown(QSize(1000, 700)) {}
  QQuickItem* in(const char* panel, const char* name) const {
    QQuickItem* found = testing::find_in(item(panel), QString::fromLatin1(name));
    if (!found) ADD_FAILURE() << "no " << name << " in " << panel;
    return found;
  }
  void click(QQuickItem* target) const {
    ASSERT_TRUE(target);
    const QPointF at = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, at.toPoint());
    settle();
  }
  // The names the panel's list shows, in order.
  QStringList listed(const char* panel) const {
    QStringList names;
    QQuickItem* list = in(panel, "file_panel_list");
    if (!list) return names;
    auto* model = list->property("model").value<QAbstractItemModel*>();
    for (int r = 0; model && r < model->rowCount(); ++r)
      names << model->data(model->index(r, 0), FolderListing::NameRole).toString();
    return names;
  }
  void type_name(const char* panel, const QString& text) const {
    QQuickItem* field = in(panel, "file_panel_name");
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    field->setProperty("text", QString());
    for (const QChar ch : text) QTest::keyClick(app->window(), ch.toLatin1());
    settle();
  }
};

TEST(FilePanels, TheSavePanelSavesATypedNameAndAsksBeforeReplacing) {
  ChooserFolder folder;
  FileChooserWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_save_panel_title("Save TIFF — whole dataset");
  w.app->set_save_panel_filter_name("TIFF");
  w.app->set_save_panel_extensions({"tif", "tiff"});
  w.app->set_save_panel_default_name("cells.tif");
  w.app->set_save_panel_folder(folder.dir.path());
  w.app->set_save_panel_visible(true);
  w.settle();
  EXPECT_TRUE(w.app->modal_open());
  QQuickItem* accept = w.in("save_panel", "file_panel_accept");
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->property("text").toString(), "Save");
  EXPECT_TRUE(accept->isEnabled()) << "the default name can be saved as it is, with no row selected";
  EXPECT_EQ(w.in("save_panel", "file_panel_folder")->property("text").toString(), folder.dir.path());
  EXPECT_EQ(w.listed("save_panel"), (QStringList{"sub", "a.tif"}));
  w.screenshot("file_panel_save.png");

  // A new name enables the button at once; entering a folder keeps the typed name.
  w.type_name("save_panel", "fresh");
  EXPECT_TRUE(accept->isEnabled());
  QQuickItem* list = w.in("save_panel", "file_panel_list");
  const QPointF first_row = list->mapToScene(QPointF(40, 12));
  QTest::mouseDClick(w.app->window(), Qt::LeftButton, {}, first_row.toPoint());
  w.settle();
  EXPECT_EQ(w.in("save_panel", "file_panel_folder")->property("text").toString(), folder.path("sub"));
  EXPECT_EQ(w.in("save_panel", "file_panel_name")->property("text").toString(), "fresh");
  log.clear();
  w.click(accept);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "save_panel_result");
  EXPECT_EQ(log[0].args, QVariantList{FolderListing::url_of(folder.path("sub/fresh.tif"))});

  // A typed absolute path onto an existing file asks first; Cancel keeps the panel, Replace answers.
  w.app->set_save_panel_visible(false);
  w.app->set_save_panel_visible(true);
  w.settle();
  log.clear();
  w.type_name("save_panel", folder.path("a.tif"));
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  w.settle();
  EXPECT_TRUE(log.empty()) << "replaced without asking";
  QQuickItem* question = w.in("save_panel", "file_panel_replace");
  ASSERT_TRUE(question);
  EXPECT_TRUE(question->isVisible());
  EXPECT_EQ(w.in("save_panel", "file_panel_replace_text")->property("text").toString(), "Replace “a.tif”?");
  w.screenshot("file_panel_replace.png");
  w.click(w.in("save_panel", "file_panel_replace_cancel"));
  EXPECT_FALSE(question->isVisible());
  EXPECT_TRUE(log.empty());
  w.click(accept);
  w.click(w.in("save_panel", "file_panel_replace_confirm"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, QVariantList{FolderListing::url_of(folder.path("a.tif"))});
}

TEST(FilePanels, TheOpenPanelListsWhatTheReadersOpenFromItsStartFolder) {
  ChooserFolder folder;
  FileChooserWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_open_panel_folder(folder.dir.path());
  w.app->set_open_panel_mode(int(OpenPanelMode::Files));
  w.app->set_open_panel_visible(true);
  w.settle();
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_TRUE(w.item("open_file_panel")->isVisible());
  EXPECT_FALSE(w.item("open_folder_panel")->isVisible());
  EXPECT_EQ(w.in("open_file_panel", "file_panel_accept")->property("text").toString(), "Open");
  EXPECT_EQ(w.listed("open_file_panel"), (QStringList{"sub", "a.tif", "b.png", "zarr.json"}));
  w.screenshot("file_panel_open.png");
  // A typed name opens that file.
  w.type_name("open_file_panel", "b.png");
  log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  w.settle();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "open_panel_result");
  EXPECT_EQ(log[0].args, QVariantList{QStringList{FolderListing::url_of(folder.path("b.png"))}});
  w.app->set_open_panel_visible(false);
  w.settle();
  EXPECT_FALSE(w.app->modal_open());

  // The folder chooser answers the folder shown; a missing start folder is the home folder.
  w.app->set_open_panel_folder(folder.path("gone"));
  w.app->set_open_panel_mode(int(OpenPanelMode::Folder));
  w.app->set_open_panel_visible(true);
  w.settle();
  EXPECT_TRUE(w.item("open_folder_panel")->isVisible());
  EXPECT_EQ(w.in("open_folder_panel", "file_panel_folder")->property("text").toString(), QDir::homePath());
  EXPECT_EQ(w.in("open_folder_panel", "file_panel_accept")->property("text").toString(), "Choose");
  log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  w.settle();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, QVariantList{QStringList{}});
}

// A Zarr store folder in the image panel is an image: a double click, or a click and Open, answers the
// store itself; an ordinary folder is still stepped into, and the folder chooser still steps into a store.
TEST(FilePanels, TheImagePanelOpensAZarrStoreFolderInsteadOfEnteringIt) {
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("cells.zarr/0");
  QDir(dir.path()).mkdir("plain");
  for (const char* name : {"cells.zarr/.zgroup", "cells.zarr/.zattrs", "plain/a.tif"}) {
    QFile file(QDir(dir.path()).filePath(name));
    (void)file.open(QIODevice::WriteOnly);
    file.write("{}");
  }
  const QString store = QDir(dir.path()).filePath("cells.zarr");
  EXPECT_TRUE(FolderListing::is_image_store(store));
  EXPECT_FALSE(FolderListing::is_image_store(QDir(dir.path()).filePath("plain")));
  EXPECT_FALSE(FolderListing::is_image_store(QDir(dir.path()).filePath("plain/a.tif")));

  FileChooserWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  const auto show = [&](OpenPanelMode mode) {
    w.app->set_open_panel_visible(false);
    w.settle();
    w.app->set_open_panel_folder(dir.path());
    w.app->set_open_panel_mode(int(mode));
    w.app->set_open_panel_visible(true);
    w.settle();
    log.clear();
  };
  // Row r of the list, in scene coordinates.
  const auto row = [&](const char* panel, int r) {
    QQuickItem* list = w.in(panel, "file_panel_list");
    return list ? list->mapToScene(QPointF(40, 12 + r * list->property("contentHeight").toReal() /
                                                        std::max(1, list->property("count").toInt())))
                      .toPoint()
                : QPoint();
  };
  show(OpenPanelMode::Files);
  ASSERT_EQ(w.listed("open_file_panel"), (QStringList{"cells.zarr", "plain"}));
  QTest::mouseDClick(w.app->window(), Qt::LeftButton, {}, row("open_file_panel", 0));
  w.settle();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "open_panel_result");
  EXPECT_EQ(log[0].args, QVariantList{QStringList{FolderListing::url_of(store)}});

  show(OpenPanelMode::Files);
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, row("open_file_panel", 0));
  w.settle();
  w.click(w.in("open_file_panel", "file_panel_accept"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args, QVariantList{QStringList{FolderListing::url_of(store)}});

  show(OpenPanelMode::Files);
  QTest::mouseDClick(w.app->window(), Qt::LeftButton, {}, row("open_file_panel", 1));
  w.settle();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(w.in("open_file_panel", "file_panel_folder")->property("text").toString(),
            QDir(dir.path()).filePath("plain"));

  show(OpenPanelMode::Folder);
  QTest::mouseDClick(w.app->window(), Qt::LeftButton, {}, row("open_folder_panel", 0));
  w.settle();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(w.in("open_folder_panel", "file_panel_folder")->property("text").toString(), store);
}

// After a click on a row the list has the keys, as a panel's file browser does: Down and Up move the choice
// (the name field follows a file), Return opens the chosen file or enters the chosen folder, Escape cancels.
TEST(FilePanels, AfterAClickTheArrowsMoveTheChoiceAndReturnAnswers) {
  ChooserFolder folder;
  FileChooserWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  const auto show = [&] {
    w.app->set_open_panel_visible(false);
    w.settle();
    w.app->set_open_panel_folder(folder.dir.path());
    w.app->set_open_panel_mode(int(OpenPanelMode::Files));
    w.app->set_open_panel_visible(true);
    w.settle();
    log.clear();
  };
  const auto key = [&](Qt::Key k) {
    QTest::keyClick(w.app->window(), k);
    w.settle();
  };
  const auto name = [&] { return w.in("open_file_panel", "file_panel_name")->property("text").toString(); };
  show();
  ASSERT_EQ(w.listed("open_file_panel"), (QStringList{"sub", "a.tif", "b.png", "zarr.json"}));
  QQuickItem* list = w.in("open_file_panel", "file_panel_list");
  ASSERT_TRUE(list);
  const qreal row_height = list->property("contentHeight").toReal() / 4;
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {},
                    list->mapToScene(QPointF(40, row_height * 1.5)).toPoint());
  w.settle();
  EXPECT_EQ(name(), "a.tif");
  key(Qt::Key_Down);
  EXPECT_EQ(name(), "b.png");
  EXPECT_EQ(list->property("currentIndex").toInt(), 2);
  key(Qt::Key_Down);
  key(Qt::Key_Down);  // past the last row: stays there
  EXPECT_EQ(name(), "zarr.json");
  EXPECT_TRUE(log.empty());
  key(Qt::Key_Up);
  key(Qt::Key_Return);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "open_panel_result");
  EXPECT_EQ(log[0].args, QVariantList{QStringList{FolderListing::url_of(folder.path("b.png"))}});

  show();
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {},
                    list->mapToScene(QPointF(40, row_height * 1.5)).toPoint());
  w.settle();
  key(Qt::Key_Up);
  EXPECT_EQ(list->property("currentIndex").toInt(), 0);
  key(Qt::Key_Return);
  EXPECT_TRUE(log.empty()) << "a folder row is entered, not answered";
  EXPECT_EQ(w.in("open_file_panel", "file_panel_folder")->property("text").toString(), folder.path("sub"));
  EXPECT_EQ(w.listed("open_file_panel"), QStringList{"inner.tif"});
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {},
                    list->mapToScene(QPointF(40, row_height / 2)).toPoint());
  w.settle();
  key(Qt::Key_Escape);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "open_panel_result");
  EXPECT_EQ(log[0].args, QVariantList{QStringList{}});
}

int entries_in(const char* folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(FilePanels, ShowingAndCancellingThePanelsHoldsNoThreadsOrDescriptors) {
  ChooserFolder folder;
  FileChooserWindow w;
  ASSERT_TRUE(w.root);
  // The application cancels by clearing the flag, as the commands do on an empty answer.
  w.app->on_open_panel_result([&](const QStringList&) { w.app->set_open_panel_visible(false); });
  w.app->on_save_panel_result([&](const QString&) { w.app->set_save_panel_visible(false); });
  auto use_each = [&] {
    for (int mode : {int(OpenPanelMode::Files), int(OpenPanelMode::Folder), int(OpenPanelMode::RoiSet)}) {
      w.app->set_open_panel_folder(folder.dir.path());
      w.app->set_open_panel_mode(mode);
      w.app->set_open_panel_visible(true);
      w.settle(1);
      QTest::keyClick(w.app->window(), Qt::Key_Escape);
      ASSERT_FALSE(w.app->open_panel_visible());
    }
    w.app->set_save_panel_folder(folder.dir.path());
    w.app->set_save_panel_visible(true);
    w.settle(1);
    QTest::keyClick(w.app->window(), Qt::Key_Escape);
    ASSERT_FALSE(w.app->save_panel_visible());
  };
  use_each();  // the first use may start what the window keeps for good (fonts, the scene graph)
  // Idle workers of Qt's global pool (one per core at most, each with its event descriptor) are not held by
  // the panels; they are joined before each count so that the count does not grow with the machine's cores.
  QThreadPool::globalInstance()->waitForDone();
  const int threads = entries_in("/proc/self/task");
  const int descriptors = entries_in("/proc/self/fd");
  for (int i = 0; i < 20; ++i) use_each();
  // A listing's worker ends after its panel has gone, on a busy machine later than the last Escape: wait for
  // the counts to come back (a thread or descriptor that is held never does, and the wait runs out).
  auto back_to_start = [&] {
    QThreadPool::globalInstance()->waitForDone();
    return entries_in("/proc/self/task") <= threads && entries_in("/proc/self/fd") <= descriptors;
  };
  for (int wait = 0; wait < 400 && !back_to_start(); ++wait) QTest::qWait(50);
  EXPECT_LE(entries_in("/proc/self/task"), threads);
  EXPECT_LE(entries_in("/proc/self/fd"), descriptors);
}

}  // namespace
}  // namespace ui
