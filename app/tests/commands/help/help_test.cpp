/*
 * Checks how help topics open, either as a local guide file or as an outside address, and how the
 * About window shares that guide. Most tests build a HelpGuideState over stub callbacks, ask for a
 * topic, then compare the recorded URLs and messages, and the folder on disk, with what is
 * expected. Both records grow for the whole test, so the indexes and counts run on across requests
 * and across states. The last test goes through the connectors instead, to see what their closures
 * keep alive.
 */
#include "app/commands/help/help.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QQuickWindow>
#include <QUrl>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/handlers.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-io/tests/deflate.hpp"
#include "ui/about_window.hpp"
#include "ui/codes.hpp"
#include "ui/style/theme.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::CommandWindow;

// A file that cannot be opened gives an empty string and no error, so a comparison with real text
// fails by itself.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow a symbolic link, so a link would report its own mode and not its target's.
// A path that cannot be examined gives 0, which matches neither 0700 nor 0600.
unsigned mode_of(const fs::path& path) {
  struct stat seen {};
  return ::lstat(path.c_str(), &seen) == 0 ? unsigned(seen.st_mode & 07777) : 0u;
}

// The help state over a stub platform that records what it was asked to open and show.
class HelpGuide : public CommandWindow {
 protected:
  // The callbacks capture the fixture, so a state must not be used after the fixture is gone.
  // Without bytes the state serves the built-in guide; a test that passes its own declares the
  // vector before the state, so the bytes outlive it.
  std::shared_ptr<HelpGuideState> make_state(std::span<const std::uint8_t> guide = {}) {
    HelpPlatform platform;
    // The URL is recorded before the result is returned, so a refused request counts in `opened_`
    // too. `open_error_` is read at each call, which lets a test switch failure on between two
    // requests.
    platform.open_url = [this](const QUrl& url) -> std::optional<QString> {
      opened_.push_back(url);
      return open_error_;
    };
    platform.show_message = [this](const QString& title, const QString& text) {
      messages_.push_back({title, text});
    };
    return std::make_shared<HelpGuideState>(std::move(platform), folder_.path, guide);
  }
  std::vector<QUrl> opened_;
  std::vector<std::pair<QString, QString>> messages_;
  std::optional<QString> open_error_;
};

TEST_F(HelpGuide, WritesTheGuideOnceIntoAPrivateFolderAndRemovesItWithTheState) {
  auto state = make_state();
  open_help_guide(quint8(ui::HelpTopic::Guide), *state);
  ASSERT_TRUE(messages_.empty()) << messages_.front().second.toStdString();
  ASSERT_TRUE(state->folder());
  const fs::path folder = *state->folder();
  EXPECT_EQ(folder.parent_path(), folder_.path);
  const std::string name = folder.filename().string();
  ASSERT_EQ(name.size(), std::string("quellvista-help-").size() + 6) << name;
  EXPECT_TRUE(name.starts_with("quellvista-help-"));
  // The prefix has 16 characters, so this walks the six-character suffix of a 22-character name.
  // The length assertion has to come first, because substr throws when its start lies past the
  // end.
  for (const char c : name.substr(16)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ(mode_of(folder), 0700u);
  const fs::path guide = folder / "quellvista-help.html";
  EXPECT_EQ(mode_of(guide), 0600u);
  const std::string text = read_file(guide);
  EXPECT_NE(text.find("<title>Quellvistar User Guide</title>"), std::string::npos);
  EXPECT_NE(text.find("\"0.1.0\""), std::string::npos);
  // The quoted version must have replaced this marker by the time the guide is written.
  EXPECT_EQ(text.find("__QUELLVISTA_VERSION__"), std::string::npos);
  for (const char* section : {"Your first image", "Supported file formats", "Keyboard &amp; mouse reference",
                              "Support, training &amp; credits"})
    EXPECT_NE(text.find(section), std::string::npos) << section;
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], QUrl::fromLocalFile(QString::fromStdString(guide.string())));

  // The second request only opens the file that is there; a removed file is written again in the same
  // folder; a topic outside the four codes opens the guide too.
  { std::ofstream(guide, std::ios::trunc) << "kept"; }
  open_help_guide(quint8(ui::HelpTopic::Guide), *state);
  EXPECT_EQ(read_file(guide), "kept");
  fs::remove(guide);
  open_help_guide(7, *state);
  EXPECT_EQ(state->folder(), folder);
  EXPECT_EQ(read_file(guide), text);
  EXPECT_EQ(opened_.size(), 3u);
  EXPECT_TRUE(messages_.empty());

  // The test holds the only owner, so the reset destroys the state and the folder has to go with
  // it. The path was copied earlier and stays usable.
  state.reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(HelpGuide, OutsideAddressesAndTheirFailureText) {
  auto state = make_state();
  open_help_guide(quint8(ui::HelpTopic::Support), *state);
  open_help_guide(quint8(ui::HelpTopic::Training), *state);
  open_help_guide(quint8(ui::HelpTopic::PrivacyPolicy), *state);
  ASSERT_EQ(opened_.size(), 3u);
  EXPECT_EQ(opened_[0].toString(), "https://quellvista.org/support/");
  // The default form would show %20 as a space, so the escapes are compared in the fully encoded
  // form.
  EXPECT_EQ(opened_[1].toString(QUrl::FullyEncoded),
            "mailto:contact@quellvista.org?subject=Quellvistar%20training%20inquiry");
  EXPECT_EQ(opened_[2].toString(), "https://quellvista.org/privacy/");
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(state->folder());  // only the guide makes the folder

  open_error_ = QStringLiteral("nothing handles it");
  open_help_guide(quint8(ui::HelpTopic::Support), *state);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, "Support Quellvistar");
  // The reason given by the platform, "nothing handles it", is replaced by a fixed sentence for
  // outside addresses, while a failed guide shows the reason as it came.
  EXPECT_EQ(messages_[0].second,
            "Could not open Support Quellvistar.\n\nYou can open this address manually:\n"
            "https://quellvista.org/support/\n\nNo application could open this address.");
}

TEST_F(HelpGuide, ABrowserThatDoesNotStartNamesTheFile) {
  auto state = make_state();
  open_error_ = QStringLiteral("no browser");
  open_help_guide(quint8(ui::HelpTopic::Guide), *state);
  ASSERT_EQ(messages_.size(), 1u);
  // The guide was written before the browser was asked for, so the folder is set and the message
  // can name a real file.
  const QString path = QString::fromStdString((*state->folder() / "quellvista-help.html").string());
  EXPECT_EQ(messages_[0].first, "Quellvistar Help");
  EXPECT_EQ(messages_[0].second,
            "The help guide could not be opened in your browser.\n\nOpen this file "
            "manually:\n" +
                path + "\n\nno browser");
}

// A damaged or non-UTF-8 guide, or a folder that cannot be made, is reported; a folder that was made stays
// in use for the next request.
TEST_F(HelpGuide, FailuresAreReportedAndTheNextRequestTriesAgain) {
  const std::vector<std::uint8_t> damaged = {0x1f, 0x8b, 0x08, 0x00, 0xde, 0xad, 0xbe, 0xef};
  auto state = make_state(damaged);
  open_help_guide(quint8(ui::HelpTopic::Guide), *state);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].first, "Quellvistar Help");
  // Only the start is compared, because the decoder's own reason follows the colon.
  EXPECT_TRUE(messages_[0].second.startsWith(
      "The help guide could not be opened. The bundled guide could not be decoded: "))
      << messages_[0].second.toStdString();
  // The folder is made before the guide is decoded, so it exists here although no guide file was
  // left in it.
  ASSERT_TRUE(state->folder());
  EXPECT_FALSE(fs::exists(*state->folder() / "quellvista-help.html"));
  EXPECT_TRUE(opened_.empty());

  // This stream unpacks without error, but 0xff and 0xfe can never occur in UTF-8, so the failure
  // comes from the text check and not from decompression.
  const std::vector<std::uint8_t> not_text = ij::io::testing::deflate_stream(
      std::string_view("<html>\xff\xfe</html>"), ij::io::testing::Wrapping::Gzip);
  auto second = make_state(not_text);
  open_help_guide(quint8(ui::HelpTopic::Guide), *second);
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(
      messages_[1].second,
      "The help guide could not be opened. The bundled guide could not be decoded: the text is not valid "
      "UTF-8");

  HelpPlatform platform;
  platform.show_message = [this](const QString& title, const QString& text) {
    messages_.push_back({title, text});
  };
  // The parent folder does not exist, so making the private folder fails before any address is
  // opened; that is why `open_url` can stay unset.
  HelpGuideState nowhere(std::move(platform), folder_.path / "missing");
  open_help_guide(quint8(ui::HelpTopic::Guide), nowhere);
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[2].second, "The help guide could not be opened. No such file or directory");
  EXPECT_FALSE(nowhere.folder());
}

TEST_F(HelpGuide, AboutWindowIsBuiltOnceFollowsTheAppearanceAndSharesTheGuide) {
  auto state = make_state();
  AboutWindowSlot slot;
  ui::AppWindow& main = *window_;
  show_about(main, slot, state);
  ASSERT_TRUE(slot.window) << (messages_.empty() ? "" : messages_.front().second.toStdString());
  // Kept to compare identity later: a second request must leave the same object in the slot, which
  // also keeps the `window` pointer below valid.
  ui::AboutWindow* first = slot.window.get();
  QQuickWindow* window = first->window();
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->title(), "About Quellvistar");
  EXPECT_EQ(first->about_version_text(), "0.1.0");
  EXPECT_GE(window->minimumWidth(), 480);
  EXPECT_EQ(window->width(), 520);

  // Close hides it; the next request shows the same window, dark after the main window went dark.
  first->close_about_window();
  EXPECT_FALSE(window->isVisible());
  main.write_appearance(quint8(ui::Appearance::Dark));
  show_about(main, slot, state);
  EXPECT_EQ(slot.window.get(), first);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(first->appearance(), int(ui::Appearance::Dark));
  EXPECT_EQ(window->color(), QColor(0x35, 0x35, 0x35));
  // The About window is still open this time, so `show_about` has to refresh the colours of a
  // visible window as well as of a hidden one.
  main.write_appearance(quint8(ui::Appearance::Light));
  show_about(main, slot, state);
  EXPECT_EQ(window->color(), QColor(0xFF, 0xFF, 0xFF));

  // Its help buttons reach the same guide folder as the Help menu.
  open_help_guide(quint8(ui::HelpTopic::Guide), *state);
  first->open_help_topic(quint8(ui::HelpTopic::Guide));
  first->open_help_topic(quint8(ui::HelpTopic::PrivacyPolicy));
  ASSERT_EQ(opened_.size(), 3u);
  // Equal URLs prove a shared state, since a second state would have made its own folder with
  // another suffix.
  EXPECT_EQ(opened_[0], opened_[1]);
  EXPECT_EQ(opened_[2].toString(), "https://quellvista.org/privacy/");
  EXPECT_TRUE(window->isVisible());  // the window stays open
  EXPECT_TRUE(messages_.empty());
}

// The wiring's closures: `open_help` and `show_about` share one guide state and one About window.
TEST_F(HelpGuide, ConnectorsShareTheGuideAndTheAboutWindow) {
  WiringHandles handles;
  handles.window = window_;
  handles.help_guide = make_state();
  handles.about_window = std::make_shared<AboutWindowSlot>();
  for (const HandlerRow& connector : help_command_rows()) connector.connect(*window_, handles);
  // A weak pointer, so that the test itself does not keep the state alive.
  const std::weak_ptr<HelpGuideState> guide = handles.help_guide;
  const std::shared_ptr<AboutWindowSlot> about = handles.about_window;
  // Dropping the handles leaves the state to whatever the connected closures hold; if they had
  // captured only a reference to the handles, the calls below would find nothing.
  handles = WiringHandles{};

  window_->open_help(quint8(ui::HelpTopic::Guide));
  window_->show_about();
  window_->show_about();
  ASSERT_TRUE(about->window);
  about->window->open_help_topic(quint8(ui::HelpTopic::Guide));
  ASSERT_EQ(opened_.size(), 2u);
  EXPECT_EQ(opened_[0], opened_[1]);
  ASSERT_FALSE(guide.expired());
  const fs::path folder = *guide.lock()->folder();
  EXPECT_TRUE(fs::exists(folder));
}

}  // namespace
}  // namespace app
