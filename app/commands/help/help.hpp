#pragma once
// The help destinations and the About window. The Help menu, the command finder and the About window's
// buttons reach the four destinations through `open_help_guide`: the built-in guide, written once per run
// into a private temporary folder and opened in the browser, and three outside addresses handed to the
// system. The About window is built on the first request, kept, and shown again on later ones. UI thread.

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

class QUrl;

namespace ui {
class AboutWindow;
class AppWindow;
}  // namespace ui

namespace app {

struct HandlerRow;

/// The version text that the guide and the About window show.
inline constexpr std::string_view program_version = "0.1.0";

/// What the help code asks of the platform; tests replace both.
struct HelpPlatform {
  /// Opens `url` with the system's handler (a browser, a mail program); the error text, or none when it
  /// opened.
  std::function<std::optional<QString>(const QUrl& url)> open_url;
  /// A modal message at error level with one OK button; returns when it is dismissed.
  std::function<void(const QString& title, const QString& text)> show_message;
};

/// The platform's own: `QDesktopServices::openUrl` and a modal message window.
[[nodiscard]] HelpPlatform system_help_platform();

/// The help state shared by every handler that opens help: the platform hooks and the guide's private
/// temporary folder, made on the first opening of the guide and removed with everything in it when the
/// state goes (with the window's handlers, at exit).
class HelpGuideState {
 public:
  /// `temp_root` is where the folder is made (the user's temporary directory when empty); `guide` is the
  /// gzip-compressed guide (the built-in one when empty).
  explicit HelpGuideState(HelpPlatform platform, std::filesystem::path temp_root = {},
                          std::span<const std::uint8_t> guide = {});
  ~HelpGuideState();
  HelpGuideState(const HelpGuideState&) = delete;
  HelpGuideState& operator=(const HelpGuideState&) = delete;

  /// The guide's folder once made.
  [[nodiscard]] const std::optional<std::filesystem::path>& folder() const { return folder_; }
  [[nodiscard]] const HelpPlatform& platform() const { return platform_; }

 private:
  friend void open_help_guide(std::uint8_t topic, HelpGuideState& state);
  HelpPlatform platform_;
  std::filesystem::path temp_root_;
  std::span<const std::uint8_t> guide_;
  std::optional<std::filesystem::path> folder_;
  bool borrowed_ = false;
};

/// The address of help topic 1 (support page), 2 (training enquiry) or 3 (privacy page).
[[nodiscard]] QString help_address(std::uint8_t topic);

/// The title that messages about `topic` carry ("Quellvistar Help" for the guide).
[[nodiscard]] QString help_title(std::uint8_t topic);

/// Opens help `topic`: 1, 2 and 3 their addresses; every other code the built-in guide, which is written
/// (version filled in, mode 0600) into the state's folder (mode 0700, "quellvista-help-" and six random
/// letters or digits) unless it is there already, and opened from there. Failures are shown as messages.
void open_help_guide(std::uint8_t topic, HelpGuideState& state);

/// The About window, empty until the first request; shared with the handler of `show_about`.
struct AboutWindowSlot {
  AboutWindowSlot();
  ~AboutWindowSlot();
  std::unique_ptr<ui::AboutWindow> window;
};

/// Shows the About window: builds it on the first request (version text, its help buttons served by
/// `guide`, Close hiding it, the menu bar's keys serving it), then copies the main window's appearance into
/// it and shows it. A failure to build it is shown as a message titled "About Quellvistar" and nothing is
/// kept.
void show_about(ui::AppWindow& main, AboutWindowSlot& slot, const std::shared_ptr<HelpGuideState>& guide);

/// The handler rows of `open_help` and `show_about`.
[[nodiscard]] std::span<const HandlerRow> help_command_rows();

}  // namespace app
