// Escape and Return in every dialog of the real window (the one `build_workspace` makes), each dialog
// opened as a user opens it: its menu entry clicked in the menu bar, its key pressed, or the command finder
// typed into. Escape must close it and leave everything as it was (or, where its dialog binds no key, leave
// it open and unchanged); Return must press its default button where it has one (a new or changed
// document, a written file, a stored setting, the dialog that follows) and do nothing where it has none.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ui/app_window.hpp"
#include "ui/tests/item_lookup.hpp"

namespace app {
namespace dialog_keys {
namespace {

namespace core = ij::core;
using ui::testing::find_all;

// An 8-bit stack of `depth` slices, 40 × 40, black with a square of 200 from (10, 10) to (29, 29).
core::ImageDocument square_stack(std::size_t depth, std::string name) {
  std::vector<std::uint8_t> samples(40 * 40, 0);
  for (int y = 10; y < 30; ++y)
    for (int x = 10; x < 30; ++x) samples[std::size_t(y) * 40 + x] = 200;
  return testing::gray8_stack(40, 40, samples, depth, std::move(name));
}

class DialogKeys;

// What Escape or Return does to a dialog.
enum class Does {
  Closes,     // the dialog goes and nothing changes
  Applies,    // the dialog goes (or the next one follows) and `applied` comes to hold
  StaysOpen,  // the key is not the dialog's: it stays open and nothing changes
};

struct DialogCase {
  const char* name;
  // The documents and state the dialog needs, made before it is opened.
  std::function<void(DialogKeys&)> prepare;
  // Opens the dialog as a user does.
  std::function<void(DialogKeys&)> open;
  // Whether the dialog is shown.
  std::function<bool(DialogKeys&)> shown;
  Does escape;
  Does enter;
  // For `Does::Applies`: the effect of the default button.
  std::function<bool(DialogKeys&)> applied = nullptr;
  // Closes a dialog that Return leaves open: a click on its own button.
  const char* dismiss = nullptr;
  // What the dismissal leaves to close (the scope dialog under its preview).
  std::function<void(DialogKeys&)> after_dismiss = nullptr;
};

void PrintTo(const DialogCase& c, std::ostream* out) { *out << c.name; }

// What a dialog could change, compared before and after a key that must change nothing.
struct Seen {
  std::size_t documents = 0;
  std::uint64_t identity = 0, version = 0;
  std::string title;
  std::size_t result_rows = 0, rois = 0;
  std::string first_roi;
  double display_max = 0;
  int line_width = 0;
  std::vector<std::string> files;
  bool operator==(const Seen&) const = default;
};

class DialogKeys : public testing::LiveWindow, public ::testing::WithParamInterface<DialogCase> {
 public:
  // The table's functions drive the window through these.
  using LiveWindow::context;
  using LiveWindow::settle;
  using LiveWindow::wait_for;
  using LiveWindow::window;

  void SetUp() override {
    LiveWindow::SetUp();
    if (HasFatalFailure()) return;
    // The file panels start in the home folder: the test's own.
    const char* home = ::getenv("HOME");
    saved_home_ = home ? std::optional<std::string>(home) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    LiveWindow::TearDown();
  }

  QQuickItem* item(const char* name) {
    std::vector<QQuickItem*> all;
    find_all(window().window()->contentItem(), QString::fromLatin1(name), all);
    return all.empty() ? nullptr : all.back();
  }
  void key(int k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window().window(), Qt::Key(k), modifiers);
    settle();
  }
  void type(const std::string& text) {
    for (const char c : text) QTest::keyClick(window().window(), c);
    settle();
  }
  void click_named(const char* name) {
    QQuickItem* found = nullptr;
    ASSERT_TRUE(wait_for([&] { return (found = item(name)) != nullptr; }, 5000)) << "no " << name;
    click(found);
    settle();
  }
  void menu(const char* id) {
    ASSERT_TRUE(choose_from_menu(QString::fromLatin1(id))) << id;
    settle();
  }
  void open(core::ImageDocument document) {
    add(std::move(document));
    ASSERT_TRUE(wait_for(
        [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
    settle();
  }

  Seen seen() {
    Seen s;
    {
      auto state = context().state->lock();
      s.documents = state->documents.size();
      if (const ImageEntry* entry = state->active_entry()) {
        s.identity = entry->identity;
        s.version = entry->version;
        s.title = entry->document.display_title();
        if (!entry->document.displays.empty()) s.display_max = entry->document.displays[0].max;
      }
      s.result_rows = state->result_table_rows.size();
      s.rois = state->roi_list.size();
      if (!state->roi_list.empty()) s.first_roi = state->roi_list.front().name;
    }
    s.line_width = window().line_width();
    for (const auto& file : std::filesystem::directory_iterator(home_))
      s.files.push_back(file.path().filename().string());
    std::sort(s.files.begin(), s.files.end());
    return s;
  }
  bool file_written(const char* name) { return std::filesystem::exists(home_ / name); }
  // The keys reach the window's own key handler again, without a click.
  void expect_keys_with_window(const std::string& when) {
    const auto focused = [&] { return window().window()->activeFocusItem(); };
    EXPECT_TRUE(
        wait_for([&] { return focused() && focused()->objectName() == QStringLiteral("key_handler"); }, 5000))
        << when << " the keys are with "
        << (focused() ? focused()->objectName().toStdString() : std::string("nothing"));
  }
  std::size_t documents() { return context().state->lock()->documents.size(); }
  std::uint64_t active_version() {
    auto state = context().state->lock();
    const ImageEntry* entry = state->active_entry();
    return entry ? entry->version : 0;
  }

  std::optional<std::string> saved_home_;
  using LiveWindow::home_;
  using LiveWindow::shown_item;
  // What was there before the key under test.
  Seen before_;
};

// The checks the cases share.
void one_image(DialogKeys& t) { t.open(square_stack(1, "square.tif")); }
void two_images(DialogKeys& t) {
  t.open(square_stack(1, "first.tif"));
  t.open(square_stack(1, "second.tif"));
}
void float_image(DialogKeys& t) {
  const std::vector<float> samples(40 * 40, 0.5f);
  auto plane = std::move(*core::PlaneBuffer::copy_of<float>(40, 40, samples)).share();
  auto document =
      *core::ImageDocument::from_stack(core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  document.name = "float.tif";
  t.open(std::move(document));
}
void a_stack(DialogKeys& t) { t.open(square_stack(4, "stack.tif")); }
void nothing(DialogKeys&) {}
std::function<void(DialogKeys&)> from_menu(const char* id) {
  return [id](DialogKeys& t) { t.menu(id); };
}
std::function<void(DialogKeys&)> by_key(int key, Qt::KeyboardModifiers modifiers) {
  return [key, modifiers](DialogKeys& t) { t.key(key, modifiers); };
}
bool params_shown(DialogKeys& t) { return t.window().param_dialog_visible(); }
bool scope_shown(DialogKeys& t) { return t.window().process_scope_visible(); }
bool text_input_shown(DialogKeys& t) { return t.window().text_input_visible(); }
bool question_shown(DialogKeys& t) { return t.window().question_visible(); }
// The processing command went on to its scope dialog, which is cancelled here so the case ends clean.
bool scope_follows(DialogKeys& t) {
  if (!t.window().process_scope_visible()) return false;
  t.key(Qt::Key_Escape);
  return !t.window().process_scope_visible();
}
// The command ran: its scope dialog follows (cancelled here), or the image changed or a new one came.
bool processed(DialogKeys& t) {
  if (t.window().process_scope_visible()) return scope_follows(t);
  const Seen now = t.seen();
  return !t.window().param_dialog_visible() &&
         (now.version != t.before_.version || now.identity != t.before_.identity ||
          now.documents != t.before_.documents);
}
bool new_document(DialogKeys& t) { return t.documents() == t.before_.documents + 1; }
// One image and one region in the ROI Manager, chosen there.
void one_roi(DialogKeys& t) {
  one_image(t);
  t.menu("analyze.tools.roi_manager");
  t.key(Qt::Key_A, Qt::ControlModifier);
  t.click_named("roi_add");
  ASSERT_TRUE(t.wait_for([&] { return t.seen().rois == 1; }, 5000));
}
// A 4 × 4 grey file in the home folder, and a Zarr store of three channels beside it.
void files_to_open(DialogKeys& t) {
  {
    std::ofstream pgm(t.home_ / "grey.pgm", std::ios::binary);
    pgm << "P5\n4 4\n255\n" << std::string(16, char(90));
  }
  // A folder of one name group (one stack) and one of two (a question: which way to open them), of
  // 4 × 4 grey bitmaps.
  std::string bmp = "BM";
  const auto le32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bmp.push_back(char((v >> (8 * b)) & 0xFF));
  };
  le32(54 + 48), le32(0), le32(54);
  le32(40), le32(4), le32(4), le32(1 | (24u << 16)), le32(0), le32(48), le32(2835), le32(2835), le32(0),
      le32(0);
  bmp += std::string(48, char(90));
  for (const char* name : {"a.bmp", "b.bmp", "one/s_1.bmp", "one/s_2.bmp", "groups/470_a.bmp",
                           "groups/470_b.bmp", "groups/555_a.bmp", "groups/555_b.bmp"}) {
    std::filesystem::create_directories((t.home_ / name).parent_path());
    std::ofstream(t.home_ / name, std::ios::binary) << bmp;
  }
  const std::filesystem::path store = t.home_ / "three.zarr";
  std::filesystem::create_directories(store / "0");
  std::ofstream(store / "zarr.json")
      << R"({"zarr_format":3,"node_type":"group","attributes":{"ome":{"version":"0.5","multiscales":[{)"
         R"("axes":[{"name":"c","type":"channel"},{"name":"y","type":"space"},{"name":"x","type":"space"}],)"
         R"("datasets":[{"path":"0","coordinateTransformations":[{"type":"scale","scale":[1,1,1]}]}]}]}}})";
  std::ofstream(store / "0" / "zarr.json")
      << R"({"zarr_format":3,"node_type":"array","shape":[3,6,8],"data_type":"uint16",)"
         R"("chunk_grid":{"name":"regular","configuration":{"chunk_shape":[1,6,8]}},)"
         R"("chunk_key_encoding":{"name":"default"},"fill_value":0,)"
         R"("codecs":[{"name":"bytes","configuration":{"endian":"little"}}]})";
}
// File ▸ Open… by its key, two files of the home folder chosen with Ctrl+clicks on their rows, and Return.
void open_two_files(DialogKeys& t) {
  t.key(Qt::Key_O, Qt::ControlModifier);
  ASSERT_TRUE(t.wait_for([&] { return t.window().open_panel_visible(); }, 5000));
  for (const char* name : {"a.bmp", "b.bmp"}) {
    QQuickItem* row = nullptr;
    const QString text = QStringLiteral("   ") + QString::fromLatin1(name);
    ASSERT_TRUE(t.wait_for(
        [&] {
          row = DialogKeys::shown_item(t.window().window()->contentItem(), [&](QQuickItem* i) {
            return i->property("text").toString() == text && i->parentItem();
          });
          return row != nullptr;
        },
        5000))
        << "no row " << name;
    const QPointF centre = row->mapToScene(QPointF(row->width() / 2, row->height() / 2));
    QTest::mouseClick(t.window().window(), Qt::LeftButton, Qt::ControlModifier, centre.toPoint());
    t.settle();
  }
  t.key(Qt::Key_Return);
}
// File ▸ Open… by its key, the path typed into the panel's name field and Return.
std::function<void(DialogKeys&)> open_typed(const char* name) {
  return [name](DialogKeys& t) {
    t.key(Qt::Key_O, Qt::ControlModifier);
    ASSERT_TRUE(t.wait_for([&] { return t.window().open_panel_visible(); }, 5000));
    t.type((t.home_ / name).string());
    t.key(Qt::Key_Return);
  };
}
// An active unsaved document, so that closing and quitting ask first.
void unsaved_image(DialogKeys& t) {
  one_image(t);
  auto state = t.context().state->lock();
  state->active_entry()->document.unsaved = true;
}

const DialogCase dialog_cases[] = {
    // The parameter dialog: Escape is Cancel, Return its primary button.
    {"NewImage", nothing, by_key(Qt::Key_N, Qt::ControlModifier), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.documents() == 1; }},
    {"CanvasSize", one_image, from_menu("image.adjust.canvas"), params_shown, Does::Closes, Does::Applies,
     processed},
    {"Rotate", one_image, from_menu("image.transform.rotate"), params_shown, Does::Closes, Does::Applies,
     processed},
    {"Translate", one_image, from_menu("image.transform.translate"), params_shown, Does::Closes,
     Does::Applies, processed},
    {"UnsharpMask", one_image, from_menu("process.filters.unsharp"), params_shown, Does::Closes,
     Does::Applies, processed},
    {"Convolve", one_image, from_menu("process.filters.convolve"), params_shown, Does::Closes, Does::Applies,
     processed},
    // Without its two options Enhance Contrast stretches the display range.
    {"EnhanceContrast", one_image, from_menu("process.enhance"), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.seen().display_max != t.before_.display_max; }},
    {"AddSpecifiedNoise", one_image, from_menu("process.noise.specified"), params_shown, Does::Closes,
     Does::Applies, processed},
    {"RemoveOutliers", one_image, from_menu("process.noise.outliers"), params_shown, Does::Closes,
     Does::Applies, processed},
    {"RemoveNaNs", float_image, from_menu("process.noise.nans"), params_shown, Does::Closes, Does::Applies,
     scope_follows},
    {"MakeSubstack", a_stack, from_menu("image.stacks.substack"), params_shown, Does::Closes, Does::Applies,
     new_document},
    {"MakeMontage", a_stack, from_menu("image.stacks.montage"), params_shown, Does::Closes, Does::Applies,
     new_document},
    {"StackToHyperstack", a_stack, from_menu("image.hyperstacks.to_hyperstack"), params_shown, Does::Closes,
     Does::Applies,
     [](DialogKeys& t) { return !t.window().param_dialog_visible() && t.window().param_hint().isEmpty(); }},
    {"ScaleBar", one_image, from_menu("analyze.tools.scale_bar"), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) {
       auto state = t.context().state->lock();
       return state->active_entry()->document.scale_bar.has_value();
     }},
    {"Properties", one_image, from_menu("image.properties"), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return !t.window().param_dialog_visible() && t.window().param_hint().isEmpty(); }},
    // Without a line drawn, Set Scale's primary button reports the distance it lacks and stays.
    {"SetScale", one_image, from_menu("analyze.set_scale"), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.window().param_dialog_visible() && !t.window().param_hint().isEmpty(); },
     "param_cancel"},
    {"LineWidth", one_image, from_menu("edit.options.line_width"), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return !t.window().param_dialog_visible() && t.window().param_hint().isEmpty(); }},
    {"Colors", one_image, from_menu("edit.options.colors"), params_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return !t.window().param_dialog_visible() && t.window().param_hint().isEmpty(); }},

    // The processing scope dialog: Escape cancels, Return applies.
    {"ProcessingScope", one_image, from_menu("process.invert"), scope_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) {
       return t.active_version() != t.before_.version && !t.window().process_scope_visible();
     }},

    // The text-input dialog: Escape is Cancel, Return in its field OK.
    {"ProcessValue", one_image, from_menu("process.math.add"), text_input_shown, Does::Closes, Does::Applies,
     scope_follows},
    {"RenameImage", one_image,
     [](DialogKeys& t) {
       t.menu("image.rename");
       t.type("renamed");
     },
     text_input_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.seen().title != "square.tif"; }},

    // Dialogs whose Escape closes them and whose Return is no key of theirs.
    {"ImageInfo", one_image, by_key(Qt::Key_I, Qt::ControlModifier),
     [](DialogKeys& t) { return t.window().image_info_visible(); }, Does::Closes, Does::StaysOpen, nullptr,
     "image_info_close"},
    {"Preferences", nothing, by_key(Qt::Key_Comma, Qt::ControlModifier),
     [](DialogKeys& t) { return t.window().preferences_visible(); }, Does::Closes, Does::StaysOpen, nullptr,
     "preferences_close"},
    {"TransformSelection",
     [](DialogKeys& t) {
       one_image(t);
       t.key(Qt::Key_A, Qt::ControlModifier);
     },
     from_menu("edit.selection.transform"),
     [](DialogKeys& t) { return t.window().transform_dialog_visible(); }, Does::Closes, Does::StaysOpen,
     nullptr, "transform_cancel"},
    {"EnlargeShrink",
     [](DialogKeys& t) {
       one_image(t);
       t.key(Qt::Key_A, Qt::ControlModifier);
     },
     from_menu("edit.selection.enlarge"), [](DialogKeys& t) { return t.window().transform_dialog_visible(); },
     Does::Closes, Does::StaysOpen, nullptr, "transform_cancel"},

    // The command finder: Escape closes it, Return runs the chosen row.
    {"CommandFinder", one_image,
     [](DialogKeys& t) {
       t.key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
       t.type("invert");
     },
     [](DialogKeys& t) { return t.window().command_palette_visible(); }, Does::Closes, Does::Applies,
     scope_follows},

    // The file panels: Escape cancels, Return in the name field saves or opens.
    {"SavePanel", one_image, by_key(Qt::Key_S, Qt::ControlModifier),
     [](DialogKeys& t) { return t.window().save_panel_visible(); }, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.file_written("square.tif"); }},
    {"ExportPanel", one_image, from_menu("file.export.png"),
     [](DialogKeys& t) { return t.window().save_panel_visible(); }, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.file_written("square.png"); }},

    {"OpenPanel", files_to_open,
     [](DialogKeys& t) {
       t.key(Qt::Key_O, Qt::ControlModifier);
       ASSERT_TRUE(t.wait_for([&] { return t.window().open_panel_visible(); }, 5000));
       t.type((t.home_ / "grey.pgm").string());
     },
     [](DialogKeys& t) { return t.window().open_panel_visible(); }, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.documents() == 1; }},
    {"OpenFolderPanel", files_to_open,
     [](DialogKeys& t) {
       t.menu("file.open_folder");
       ASSERT_TRUE(t.wait_for([&] { return t.window().open_panel_visible(); }, 5000));
       t.type((t.home_ / "one").string());
     },
     [](DialogKeys& t) { return t.window().open_panel_visible(); }, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.documents() == 1; }},
    {"FolderGroupsQuestion", files_to_open,
     [](DialogKeys& t) {
       t.menu("file.open_folder");
       ASSERT_TRUE(t.wait_for([&] { return t.window().open_panel_visible(); }, 5000));
       t.type((t.home_ / "groups").string());
       t.key(Qt::Key_Return);
     },
     question_shown, Does::StaysOpen, Does::StaysOpen, nullptr, "question_cancel_button"},
    // The Zarr channel chooser: Escape is Cancel; Return is no key of its own.
    {"ZarrChannels", files_to_open, open_typed("three.zarr/zarr.json"),
     [](DialogKeys& t) { return t.window().zarr_dialog_visible(); }, Does::Closes, Does::StaysOpen, nullptr,
     "zarr_cancel"},
    // The ROI Manager's "Save…": Return writes the set under the name the panel offers.
    {"RoiSetSavePanel", one_roi, [](DialogKeys& t) { t.click_named("roi_save"); },
     [](DialogKeys& t) { return t.window().save_panel_visible(); }, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.seen().files.size() == t.before_.files.size() + 1; }},
    {"RenameRoi", one_roi,
     [](DialogKeys& t) {
       t.click_named("roi_rename");
       t.type("named");
     },
     text_input_shown, Does::Closes, Does::Applies,
     [](DialogKeys& t) { return t.seen().first_roi != t.before_.first_roi; }},

    // The questions: no key answers them, Escape and Return included; only their buttons do.
    {"CloseUnsavedQuestion", unsaved_image, by_key(Qt::Key_W, Qt::ControlModifier), question_shown,
     Does::StaysOpen, Does::StaysOpen, nullptr, "question_cancel_button"},
    {"QuitQuestion", unsaved_image, by_key(Qt::Key_Q, Qt::ControlModifier), question_shown, Does::StaysOpen,
     Does::StaysOpen, nullptr, "question_cancel_button"},
    {"ClearResultsQuestion",
     [](DialogKeys& t) {
       one_image(t);
       t.key(Qt::Key_M, Qt::ControlModifier);
       ASSERT_TRUE(t.wait_for([&] { return t.seen().result_rows == 1; }));
     },
     from_menu("analyze.clear_results"), question_shown, Does::StaysOpen, Does::StaysOpen, nullptr,
     "question_cancel_button"},
    // Several files chosen in the open panel: as one stack or as separate tabs?
    {"OpenSeveralQuestion", files_to_open, open_two_files, question_shown, Does::StaysOpen, Does::StaysOpen,
     nullptr, "question_cancel_button"},
    {"DeleteRoiQuestion", one_roi, [](DialogKeys& t) { t.click_named("roi_delete"); }, question_shown,
     Does::StaysOpen, Does::StaysOpen, nullptr, "question_cancel_button"},
    {"FillAllPlanesQuestion",
     [](DialogKeys& t) {
       a_stack(t);
       t.key(Qt::Key_A, Qt::ControlModifier);
     },
     by_key(Qt::Key_F, Qt::ControlModifier), question_shown, Does::StaysOpen, Does::StaysOpen, nullptr,
     "question_cancel_button"},

    // The dialogs that bind neither key: only their buttons end them.
    {"SubtractBackground", one_image, from_menu("process.subtract_background"),
     [](DialogKeys& t) { return t.window().subtract_background_visible(); }, Does::StaysOpen, Does::StaysOpen,
     nullptr, "dialog_cancel"},
    {"ImageCalculator", two_images, from_menu("process.calculator"),
     [](DialogKeys& t) { return t.window().calculator_visible(); }, Does::StaysOpen, Does::StaysOpen, nullptr,
     "dialog_cancel"},
    {"AnalyzeParticles", one_image, from_menu("analyze.particles"),
     [](DialogKeys& t) { return t.window().analyze_particles_visible(); }, Does::StaysOpen, Does::StaysOpen,
     nullptr, "particles_cancel"},
    {"SetMeasurements", one_image, from_menu("analyze.set_measurements"),
     [](DialogKeys& t) { return t.window().set_measurements_visible(); }, Does::StaysOpen, Does::StaysOpen,
     nullptr, "set_measurements_ok"},
    {"Histogram", one_image, by_key(Qt::Key_H, Qt::ControlModifier),
     [](DialogKeys& t) { return t.window().plot_visible(); }, Does::StaysOpen, Does::StaysOpen, nullptr,
     "plot_close"},
    {"MeasureAcross", one_roi, [](DialogKeys& t) { t.click_named("roi_measure_across"); },
     [](DialogKeys& t) { return t.window().measure_across_visible(); }, Does::StaysOpen, Does::StaysOpen,
     nullptr, "measure_across_cancel"},
    {"ProcessingPreview", one_image,
     [](DialogKeys& t) {
       if (!t.window().process_scope_visible()) t.menu("process.invert");
       t.click_named("process_scope_preview");
     },
     [](DialogKeys& t) { return t.window().scope_preview_open(); }, Does::StaysOpen, Does::StaysOpen, nullptr,
     "processing_back_to_settings", [](DialogKeys& t) { t.key(Qt::Key_Escape); }},
    {"ExportMovie", a_stack, from_menu("file.export_movie"),
     [](DialogKeys& t) { return t.window().export_movie_visible(); }, Does::StaysOpen, Does::StaysOpen,
     nullptr, "export_movie_stop"},
};

// Sends `k` to the shown dialog and checks what the case says it does.
void press_and_check(DialogKeys& t, const DialogCase& c, int k, Does does) {
  const char* key_name = k == Qt::Key_Escape ? "Escape" : "Return";
  const Seen before = t.before_ = t.seen();
  t.key(k);
  switch (does) {
    case Does::Closes:
      EXPECT_TRUE(t.wait_for([&] { return !c.shown(t); }, 5000)) << key_name << " left it open";
      EXPECT_TRUE(t.seen() == before) << key_name << " changed something";
      EXPECT_FALSE(t.window().modal_open()) << key_name;
      EXPECT_FALSE(t.context().state->lock()->pending_processing.has_value())
          << key_name << " left a request";
      t.expect_keys_with_window(std::string("after ") + key_name);
      break;
    case Does::Applies:
      EXPECT_TRUE(t.wait_for([&] { return c.applied(t); }, 10000))
          << key_name << " did not apply; status: " << t.window().status_message().toStdString()
          << ", hint: " << t.window().param_hint().toStdString();
      // With no dialog left, the window's own keys work again at once.
      if (!t.window().modal_open()) t.expect_keys_with_window(std::string("after ") + key_name);
      break;
    case Does::StaysOpen:
      t.settle();
      EXPECT_TRUE(c.shown(t)) << key_name << " closed it";
      EXPECT_TRUE(t.seen() == before) << key_name << " changed something";
      break;
  }
}

TEST_P(DialogKeys, EscapeAndReturnDoWhatTheDialogSays) {
  const DialogCase& c = GetParam();
  c.prepare(*this);
  ASSERT_FALSE(HasFatalFailure());
  c.open(*this);
  ASSERT_TRUE(wait_for([&] { return c.shown(*this); }, 5000)) << "not opened";
  settle();
  press_and_check(*this, c, Qt::Key_Escape, c.escape);
  if (c.shown(*this)) {
    ASSERT_NE(c.dismiss, nullptr);
    click_named(c.dismiss);
    ASSERT_TRUE(wait_for([&] { return !c.shown(*this); }, 5000)) << c.dismiss << " left it open";
    if (c.after_dismiss) c.after_dismiss(*this);
  }
  c.open(*this);
  ASSERT_TRUE(wait_for([&] { return c.shown(*this); }, 5000)) << "not opened again";
  settle();
  press_and_check(*this, c, Qt::Key_Return, c.enter);
  if (c.shown(*this) && c.dismiss) {
    click_named(c.dismiss);
    EXPECT_TRUE(wait_for([&] { return !c.shown(*this); }, 5000)) << c.dismiss << " left it open";
    if (c.after_dismiss) c.after_dismiss(*this);
    expect_keys_with_window(std::string("after ") + c.dismiss);
  }
}

// What a user meets when the keys stay with a closed dialog: "." no longer steps to the next plane. After
// each of the parameter dialog, the scope dialog and the text-input dialog is closed with Escape, and a
// question with its Cancel, "." steps at once, without a click into the image.
class ClosedDialogs : public DialogKeys {};

TEST_F(ClosedDialogs, ThePlaneKeysWorkAtOnceAfterADialogCloses) {
  open(square_stack(6, "deep.tif"));
  key(Qt::Key_A, Qt::ControlModifier);
  const auto z = [&] {
    auto state = context().state->lock();
    return state->active_entry()->document.z;
  };
  const std::vector<std::pair<const char*, std::function<void()>>> dialogs = {
      {"Make Substack", [&] { menu("image.stacks.substack"); }},
      {"Invert", [&] { menu("process.invert"); }},
      {"Fill", [&] { key(Qt::Key_F, Qt::ControlModifier); }},
      {"Add", [&] { menu("process.math.add"); }},
  };
  std::uint64_t expected = 0;
  for (const auto& [name, open_dialog] : dialogs) {
    open_dialog();
    ASSERT_TRUE(wait_for([&] { return window().modal_open(); }, 5000)) << name;
    key(Qt::Key_Escape);
    if (window().question_visible()) click_named("question_cancel_button");
    ASSERT_FALSE(window().modal_open()) << name;
    key(Qt::Key_Period);
    EXPECT_EQ(z(), ++expected) << "after " << name;
  }
}

// Help ▸ About opens a window of its own: Return leaves it, Escape closes it, and the main window has the
// keys again.
TEST_F(ClosedDialogs, TheAboutWindowClosesOnEscape) {
  menu("help.about");
  QQuickWindow* about = nullptr;
  ASSERT_TRUE(wait_for(
      [&] {
        for (QWindow* shown : QGuiApplication::topLevelWindows())
          if (auto* quick = qobject_cast<QQuickWindow*>(shown);
              quick && quick != window().window() && quick->isVisible() &&
              ui::testing::find_in(quick->contentItem(), QStringLiteral("about_key_scope")))
            about = quick;
        return about != nullptr;
      },
      5000));
  about->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(about));
  QTest::keyClick(about, Qt::Key_Return);
  settle();
  EXPECT_TRUE(about->isVisible()) << "Return closed it";
  QTest::keyClick(about, Qt::Key_Escape);
  EXPECT_TRUE(wait_for([&] { return !about->isVisible(); }, 5000)) << "Escape left it open";
}

// Saving over a file asks first, inside the save panel: Escape takes the question back and leaves the file
// and the panel as they were, with the name field ready for Return, which asks again; Return on the
// question replaces the file.
TEST_F(ClosedDialogs, TheReplaceQuestionOfTheSavePanelFollowsEscapeAndReturn) {
  one_image(*this);
  const std::filesystem::path target = home_ / "square.tif";
  std::ofstream(target, std::ios::binary) << "old";
  const auto asking = [&] { return item("file_panel_replace_confirm") != nullptr; };
  key(Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(wait_for([&] { return window().save_panel_visible(); }, 5000));
  key(Qt::Key_Return);
  ASSERT_TRUE(wait_for(asking, 5000)) << "no question before replacing";
  key(Qt::Key_Escape);
  EXPECT_FALSE(asking());
  EXPECT_TRUE(window().save_panel_visible()) << "Escape on the question closed the panel";
  EXPECT_EQ(std::filesystem::file_size(target), 3u);
  key(Qt::Key_Return);
  ASSERT_TRUE(wait_for(asking, 5000)) << "Return in the panel did not ask again";
  key(Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] { return !window().save_panel_visible(); }, 5000));
  EXPECT_TRUE(wait_for([&] { return std::filesystem::file_size(target) > 3u; }, 10000)) << "not replaced";
  expect_keys_with_window("after the save");
}

// Image ▸ Rename… titles the tab with the typed name and leaves the image's saved state as it was: the title
// is no part of what a save keeps (a saved image is named after its file), so an opened image stays without
// the mark and Quit asks nothing, while a new image keeps its mark and Quit asks about it.
class RenameImage : public DialogKeys {};

TEST_F(RenameImage, TheTabTakesTheNameAndKeepsItsSavedState) {
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "new");
    auto document = square_stack(1, "");
    document.name.reset();
    if (opened) document.path = home_ / "square.tif";
    open(std::move(document));
    const QString mark = opened ? QString() : QStringLiteral("• ");
    ASSERT_EQ(window().tab_titles().last(), mark + (opened ? "square.tif" : "Untitled"));
    menu("image.rename");
    ASSERT_TRUE(window().text_input_visible());
    key(Qt::Key_A, Qt::ControlModifier);
    type("cells");
    key(Qt::Key_Return);
    ASSERT_FALSE(window().text_input_visible());
    EXPECT_EQ(window().tab_titles().last(), mark + "cells");
    window().set_question_text({});
    key(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(window().question_visible(), !opened);
    EXPECT_EQ(
        window().question_text(),
        opened ? QString() : QStringLiteral("Unsaved: 1 image(s). Cancel to save, or quit without saving?"));
    if (!opened) click_named("question_cancel_button");
    EXPECT_FALSE(window().question_visible());
    EXPECT_EQ(window().tab_titles().last(), mark + "cells") << "a cancelled quit keeps the tab as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDialog, DialogKeys, ::testing::ValuesIn(dialog_cases),
                         [](const ::testing::TestParamInfo<DialogCase>& info) { return info.param.name; });

}  // namespace
}  // namespace dialog_keys
}  // namespace app
