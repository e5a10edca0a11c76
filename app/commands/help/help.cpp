/*
 * Opens the help destinations and shows the About window. open_help_guide sends three topics to
 * open_address, which hands a web or mail address to the platform hook, and treats any other code
 * as the built-in guide: it is decompressed, given the version text, written into a private folder
 * and opened as a local file. HelpGuideState carries the hooks, the folder and the borrow flag
 * from call to call, and its destructor removes the folder. show_about builds its window once and
 * routes that window's help buttons back into open_help_guide, so both ways in share one state.
 */
#include "app/commands/help/help.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QUrl>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/core/handlers.hpp"
#include "app/core/qt_text.hpp"
#include "ij-core/invariant.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/zarr/codecs/codec.hpp"
#include "ui/about_window.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/message_window.hpp"

namespace app {
namespace {

// The web site and contact address that the outside destinations use.
constexpr std::string_view help_site = "https://quellvista.org";
constexpr std::string_view contact_address = "contact@quellvista.org";

constexpr std::string_view guide_file_name = "quellvista-help.html";
constexpr std::string_view version_placeholder = "__QUELLVISTA_VERSION__";
// The expanded guide is refused past this size, so a damaged stream cannot take the memory.
constexpr std::uint64_t max_guide_bytes = std::uint64_t(64) << 20;

// strerror gives text in the locale's encoding, hence the local 8-bit conversion.
QString errno_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The guide as the program carries it: one gzip stream.
std::span<const std::uint8_t> builtin_guide() {
  // Read on the first call and kept for the rest of the run, so the returned span stays valid. If
  // the resource cannot be opened, the array is empty and the span has length zero.
  static const QByteArray bytes = [] {
    QFile file(QStringLiteral(":/quellvista/help/quellvista-help.html.gz"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }();
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())};
}

/// The guide's text with the version filled in, or the decoder's error.
std::expected<std::string, QString> expand_guide(std::span<const std::uint8_t> guide) {
  const auto* factory = ij::io::zarr::CodecRegistry::builtin().bytes_to_bytes("gzip");
  if (!factory) return std::unexpected(QStringLiteral("no gzip decoder is available"));
  auto codec = (*factory)(nlohmann::json::object());
  if (!codec) return std::unexpected(to_qstring(codec.error().text()));
  // The bound passed here works out as 64 × 1,048,576 = 67,108,864 bytes of expanded text.
  auto decoded = (*codec)->decode(guide, max_guide_bytes);
  if (!decoded) return std::unexpected(to_qstring(decoded.error().text()));
  std::string text(decoded->begin(), decoded->end());
  if (!ij::core::is_valid_utf8(text)) return std::unexpected(QStringLiteral("the text is not valid UTF-8"));
  // The search resumes behind the inserted version, so text just put in is not scanned again. With
  // version 0.1.0, a placeholder found at position 100 becomes 5 characters and the next search
  // starts at 105.
  for (std::size_t at = text.find(version_placeholder); at != std::string::npos;
       at = text.find(version_placeholder, at + program_version.size()))
    text.replace(at, version_placeholder.size(), program_version);
  return text;
}

// A private folder in `root`: mode 0700, named with six random letters and digits; a name that exists is
// replaced by a fresh one.
std::expected<std::filesystem::path, QString> make_guide_folder(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path base = root.empty() ? std::filesystem::path(QDir::tempPath().toStdString()) : root;
  // The path is kept between requests and later turned into a file URL, so it must not depend on
  // the current working directory.
  if (base.is_relative()) base = std::filesystem::absolute(base, ec);
  if (ec) return std::unexpected(to_qstring(ec.message()));
  // mkdtemp overwrites the six X characters in this buffer with the name it chose, so it needs a
  // writable string, and afterwards pattern holds the path of the real folder.
  std::string pattern = (base / "quellvista-help-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(errno_text(errno));
  return std::filesystem::path(pattern);
}

// Writes `text` to `path` (created with mode 0600 or truncated; a link there is refused).
std::optional<QString> write_guide(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text(errno);
  std::size_t written = 0;
  // write may take fewer bytes than offered, so each pass continues behind what is already
  // written: if 4,096 of 10,000 bytes were taken, the next call offers the remaining 5,904. A call
  // interrupted by a signal is repeated unchanged.
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may overwrite it. A return of 0 sets no errno, so EIO
      // stands for that case.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return errno_text(error);
    }
    written += std::size_t(n);
  }
  // Some file systems report a failed write only at close, so its result decides success as well.
  if (::close(fd) != 0) return errno_text(errno);
  return std::nullopt;
}

void open_address(std::uint8_t topic, const HelpPlatform& platform) {
  const QString title = help_title(topic);
  const QString address = help_address(topic);
  const QUrl url(address, QUrl::StrictMode);
  std::optional<QString> error;
  // The address must parse strictly and have a scheme before the hook is called. The hook returns
  // a text on failure, so a filled result makes the second condition true; that text is replaced
  // by the fixed sentence. Without a hook nothing is opened and no error is raised.
  if (!url.isValid() || url.scheme().isEmpty())
    error = QStringLiteral("The address is invalid.");
  else if (platform.open_url && platform.open_url(url))
    error = QStringLiteral("No application could open this address.");
  if (!error) return;
  if (platform.show_message)
    platform.show_message(title, QStringLiteral("Could not open ") + title +
                                     QStringLiteral(".\n\nYou can open this address manually:\n") + address +
                                     QStringLiteral("\n\n") + *error);
}

// Holds the state exclusively; a second borrow while one is held is a broken invariant.
class GuideBorrow {
 public:
  explicit GuideBorrow(bool& flag) : flag_(flag) {
    if (flag_) ij::core::invariant_failure("the help guide state was borrowed twice");
    flag_ = true;
  }
  ~GuideBorrow() { release(); }
  void release() {
    // held_ makes release safe to repeat. After an early release another borrow may have set the
    // flag, and this object's destructor must not clear it for that one.
    if (held_) flag_ = false;
    held_ = false;
  }
  GuideBorrow(const GuideBorrow&) = delete;
  GuideBorrow& operator=(const GuideBorrow&) = delete;

 private:
  bool& flag_;
  bool held_ = true;
};

// open_help only dereferences the shared guide state for the length of the call, while show_about
// passes the shared pointer itself on, because the About window's help handler keeps a copy of it.
constexpr HandlerRow help_row_table[] = {
    {"open_help", WiringStep::Appearance,
     with_cells<&ui::AppWindow::on_open_help, &WiringHandles::help_guide>(
         [](const auto& guide, quint8 topic) { open_help_guide(topic, *guide); })},
    {"show_about", WiringStep::Appearance,
     with_window<&ui::AppWindow::on_show_about, &WiringHandles::help_guide, &WiringHandles::about_window>(
         [](ui::AppWindow& w, const auto& guide, const auto& about) { show_about(w, *about, guide); })},
};

}  // namespace

HelpPlatform system_help_platform() {
  return {
      [](const QUrl& url) -> std::optional<QString> {
        if (QDesktopServices::openUrl(url)) return std::nullopt;
        return QStringLiteral("No application could open it.");
      },
      [](const QString& title, const QString& text) { ui::show_message_window(title, text); },
  };
}

// The guide span is stored without copying its bytes, so a guide passed in must outlive the state.
HelpGuideState::HelpGuideState(HelpPlatform platform, std::filesystem::path temp_root,
                               std::span<const std::uint8_t> guide)
    : platform_(std::move(platform)), temp_root_(std::move(temp_root)), guide_(guide) {}

HelpGuideState::~HelpGuideState() {
  if (!folder_) return;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the program; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(*folder_, ec);
}

QString help_address(std::uint8_t topic) {
  switch (ui::HelpTopic(topic)) {
    case ui::HelpTopic::Support:
      return to_qstring(help_site) + QStringLiteral("/support/");
    case ui::HelpTopic::Training:
      // The subject's spaces are written as %20 because open_address parses the address in strict
      // mode, which rejects a raw space.
      return QStringLiteral("mailto:") + to_qstring(contact_address) +
             QStringLiteral("?subject=Quellvistar%20training%20inquiry");
    case ui::HelpTopic::PrivacyPolicy:
      return to_qstring(help_site) + QStringLiteral("/privacy/");
    // open_help_guide passes only the three topics above to open_address; an empty address would
    // be reported there as invalid.
    default:
      return QString();
  }
}

QString help_title(std::uint8_t topic) {
  switch (ui::HelpTopic(topic)) {
    case ui::HelpTopic::Support:
      return QStringLiteral("Support Quellvistar");
    case ui::HelpTopic::Training:
      return QStringLiteral("Training");
    case ui::HelpTopic::PrivacyPolicy:
      return QStringLiteral("Privacy Policy");
    default:
      return QStringLiteral("Quellvistar Help");
  }
}

void open_help_guide(std::uint8_t topic, HelpGuideState& state) {
  const ui::HelpTopic kind{topic};
  if (kind == ui::HelpTopic::Support || kind == ui::HelpTopic::Training ||
      kind == ui::HelpTopic::PrivacyPolicy)
    return open_address(topic, state.platform_);

  const QString title = help_title(topic);
  const HelpPlatform& platform = state.platform_;
  // The borrow ends before any message: the message's own event loop may deliver another request.
  GuideBorrow borrow(state.borrowed_);
  // Use this only as the last step of a failing path: it gives up the borrow, so the state must
  // not be changed after it.
  const auto fail = [&](const QString& error) {
    borrow.release();
    if (platform.show_message)
      platform.show_message(title, QStringLiteral("The help guide could not be opened. ") + error);
  };
  // The folder is stored as soon as it exists, before the guide is written, so the destructor
  // removes it even if a later step fails, and the next request reuses it.
  if (!state.folder_) {
    auto folder = make_guide_folder(state.temp_root_);
    if (!folder) return fail(folder.error());
    state.folder_ = std::move(*folder);
  }
  const std::filesystem::path path = *state.folder_ / guide_file_name;
  struct stat seen {};
  // The guide is decoded only when its file cannot be found; later requests go straight to opening
  // it. If the file was deleted from the folder, lstat fails and it is written afresh.
  if (::lstat(path.c_str(), &seen) != 0) {
    auto text = expand_guide(state.guide_.empty() ? builtin_guide() : state.guide_);
    if (!text) return fail(QStringLiteral("The bundled guide could not be decoded: ") + text.error());
    if (auto error = write_guide(path, *text)) return fail(*error);
  }
  // The state is not changed any more from here on, so a request that arrives while the open hook
  // runs can take the borrow.
  borrow.release();
  const QString shown = to_qstring(path.string());
  const std::optional<QString> error =
      platform.open_url ? platform.open_url(QUrl::fromLocalFile(shown)) : std::optional<QString>();
  if (error && platform.show_message)
    platform.show_message(title,
                          QStringLiteral("The help guide could not be opened in your browser.\n\nOpen this "
                                         "file manually:\n") +
                              shown + QStringLiteral("\n\n") + *error);
}

// The constructor and destructor are defined here, where ui::AboutWindow is a complete type,
// because the unique_ptr member must be able to delete it; the header only declares the class.
AboutWindowSlot::AboutWindowSlot() = default;
AboutWindowSlot::~AboutWindowSlot() = default;

void show_about(ui::AppWindow& main, AboutWindowSlot& slot, const std::shared_ptr<HelpGuideState>& guide) {
  const QString title = QStringLiteral("About Quellvistar");
  const auto message = [&](const QString& text) {
    if (guide && guide->platform().show_message) guide->platform().show_message(title, text);
  };
  if (!slot.window) {
    auto created = ui::AboutWindow::create();
    if (!created) return message(created.error());
    // Moving the unique_ptr into the slot below transfers ownership but leaves the object in
    // place, so this pointer, and the close handler that captures it, remain valid.
    ui::AboutWindow* about = created->get();
    about->set_about_version_text(to_qstring(program_version));
    // The handler captures its own shared_ptr, which keeps the guide state alive for as long as
    // the handler exists.
    about->on_open_help_topic([guide](quint8 topic) {
      if (guide) open_help_guide(topic, *guide);
    });
    about->on_close_about_window([about] { about->window()->hide(); });
    main.share_menu_keys(about->window());
    slot.window = std::move(*created);
  }
  // Set on each request and not just at creation, so a kept window follows appearance changes made
  // while it was hidden.
  slot.window->set_appearance(main.appearance());
  QQuickWindow* window = slot.window->window();
  // For a window that is already open, show changes nothing, and raise and requestActivate bring
  // it to the front.
  window->show();
  window->raise();
  window->requestActivate();
  if (!window->isVisible()) message(QStringLiteral("The About window could not be shown."));
}

std::span<const HandlerRow> help_command_rows() { return help_row_table; }

}  // namespace app
