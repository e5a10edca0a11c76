/*
 * Checks where settings are kept and how preferences, recent paths and the startup appearance are
 * read and written there. The folder is worked out from injected environment lookups, and file
 * tests run in a temporary folder of their own. Bad input leads to a default, an empty list or no
 * value, and a failed write must leave the old file whole. FileSizeLimit provokes such failures
 * and has to be confined to a small scope, since it acts on the whole process. The scroll quality
 * test works on the application state alone.
 */
#include "app/core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

namespace app {
namespace {

namespace fs = std::filesystem;

// A private settings folder under the test's temporary directory, removed afterwards.
class SettingsFolder : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X characters, so the pattern has to be a writable array
  // and not a string literal. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    char pattern[] = "/tmp/qv-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "quellvista";
    fs::create_directories(folder_);
  }
  // Gives the owner full access first, because a folder without it could not be emptied. The
  // error_code overloads keep a failed cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(folder_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Replaces the whole file. Binary mode keeps \r\n and invalid bytes as given, and the temporary
  // stream closes at the end of the statement, so the text is on disk before the next read.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  // Returns an empty string for a missing file as well, so it cannot tell a missing file from an
  // empty one.
  std::string read(const std::string& name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root_, folder_;
};

// Writes past a few bytes fail with EFBIG while it lives (permissions would not stop root).
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // The signal must be ignored before the limit is set: by default SIGXFSZ ends the process, and
    // only when it is ignored does the write return an error.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without special rights.
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  // Undoes the steps in reverse: the limit goes back first, so no write can meet the small limit
  // with the default signal action in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(SettingsDirectory, XdgConfigHomeThenHome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> folder;
  };
  // An absolute XDG_CONFIG_HOME wins and gets the folder name directly; HOME gets .config in
  // between. A relative or empty XDG_CONFIG_HOME falls through to HOME, and with neither set there
  // is no folder.
  const Case cases[] = {
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}}, fs::path("/cfg/quellvista")},
      {"HOME", {{"HOME", "/home/u"}}, fs::path("/home/u/.config/quellvista")},
      {"relative XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/h"}},
       fs::path("/h/.config/quellvista")},
      {"empty XDG_CONFIG_HOME is ignored",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}},
       fs::path("/h/.config/quellvista")},
      {"neither", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lookup reads the case's map, so the test neither depends on the real environment nor
    // changes it.
    const auto folder = settings_directory([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(folder, c.folder) << c.name;
  }
}

TEST(PreferencesDirectory, TheVariableMovesOrRemovesIt) {
  const fs::path settings("/s/quellvista");
  DebugEnvironment environment;
  EXPECT_EQ(preferences_directory(settings, environment), settings);
  // The suffix is added to the file name itself, so the preferences get a folder beside the named
  // file and not one inside it.
  environment.memory_preview_preference_path = "/tmp/run/f";
  EXPECT_EQ(preferences_directory(settings, environment), fs::path("/tmp/run/f.app-preferences"));
  // Set but empty differs from unset: there is no folder at all, and with no folder saving fails
  // and reading gives the defaults.
  environment.memory_preview_preference_path = "";
  EXPECT_EQ(preferences_directory(settings, environment), std::nullopt);
}

TEST_F(SettingsFolder, ReadSettingsTextBoundAndEncoding) {
  // 512 bytes is the largest text accepted. One byte more refuses the whole file; it is not cut to
  // size.
  write("512", std::string(512, 'a'));
  write("513", std::string(513, 'a'));
  // The byte E9 is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence,
  // which is cut off here.
  write("latin1", "caf\xE9");
  EXPECT_EQ(read_settings_text(folder_ / "512")->size(), 512u);
  EXPECT_EQ(read_settings_text(folder_ / "513"), std::nullopt);
  EXPECT_EQ(read_settings_text(folder_ / "latin1"), std::nullopt);
  EXPECT_EQ(read_settings_text(folder_ / "missing"), std::nullopt);
  EXPECT_EQ(read_settings_text(folder_), std::nullopt) << "a folder";
  // A plain blocking open of a FIFO with no writer would wait forever, so a reader without a guard
  // would hang the test here.
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_settings_text(folder_ / "fifo"), std::nullopt) << "a FIFO does not block";
}

TEST_F(SettingsFolder, PreferencesFileValues) {
  struct Case {
    const char* text;
    Preferences expected;
  };
  // The expected values are cache size, scroll quality and overview, with defaults 512, 1 and
  // true. A bad value leaves only its own key at the default. Spaces, tabs and \r around keys and
  // values are dropped, a plus sign is accepted and -0 counts as 0, but keys and true or false
  // must match in case. Of two valid lines for one key the last wins.
  const Case cases[] = {
      {"zarr_cache_mib=+1024\n", {1024, 1, true}},
      {"zarr_cache_mib=1000\n", {512, 1, true}},
      {"zarr_cache_mib=-512\n", {512, 1, true}},
      {"zarr_cache_mib=99999999999999999999999\n", {512, 1, true}},
      {"scroll_quality=-1\n", {512, 1, true}},
      {"scroll_quality=3\n", {512, 1, true}},
      {"scroll_quality=+2\r\n", {512, 2, true}},
      {"scroll_quality=-0\n", {512, 0, true}},
      {"scroll_quality=1x\n", {512, 1, true}},
      {"overview_enabled=TRUE\noverview_enabled=FALSE\n", {512, 1, true}},
      {"overview_enabled=false", {512, 1, false}},
      {" zarr_cache_mib = 2048 \n", {2048, 1, true}},
      {"\tscroll_quality\t=\t0\t\n", {512, 0, true}},
      {"Scroll_Quality=0\nno equals sign\n=\n", {512, 1, true}},
      {"scroll_quality=0\nscroll_quality=2\n", {512, 2, true}},
      {"key=a=b\nzarr_cache_mib=8192=\n", {512, 1, true}},
      {"scroll_quality=2\noverview_enabled=false\nzarr_cache_mib=128\n", {128, 2, false}},
  };
  write("zarr-cache-mb.txt", "4096");  // older files are not read while preferences.txt is usable
  // Reading the older files by mistake would turn the overview off and set the cache to 4096,
  // which the first case would already show.
  write("memory-preview-level.txt", "0");
  for (const Case& c : cases) {
    write("preferences.txt", c.text);
    EXPECT_EQ(read_preferences(folder_), c.expected) << c.text;
  }
}

TEST_F(SettingsFolder, OlderFilesWhenPreferencesAreUnusable) {
  struct Case {
    const char* name;
    std::optional<std::string> preferences, zarr, level;
    Preferences expected;
  };
  // The older files count only if preferences.txt is missing, too long or not UTF-8. A readable
  // file without a known key still counts as usable, so the colour=blue case gives the defaults
  // and not 4096. An older level of 0 turns the overview off.
  const Case cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {512, 1, true}},
      {"older files", std::nullopt, " 2048\n", "0\n", {2048, 1, false}},
      {"older values not allowed", std::nullopt, "1000", "1", {512, 1, true}},
      {"preferences of 513 bytes", std::string(513, ' '), "4096", "0", {4096, 1, false}},
      {"preferences not UTF-8", "scroll_quality=0\n\xFF", "128", std::nullopt, {128, 1, true}},
      {"preferences without any known key", "colour=blue\n", "4096", "0", {512, 1, true}},
  };
  for (const Case& c : cases) {
    // Clears the files of the previous case, so that a value left out of a case really means a
    // missing file.
    for (const char* name : {"preferences.txt", "zarr-cache-mb.txt", "memory-preview-level.txt"})
      fs::remove(folder_ / name);
    if (c.preferences) write("preferences.txt", *c.preferences);
    if (c.zarr) write("zarr-cache-mb.txt", *c.zarr);
    if (c.level) write("memory-preview-level.txt", *c.level);
    EXPECT_EQ(read_preferences(folder_), c.expected) << c.name;
  }
  EXPECT_EQ(read_preferences(std::nullopt), Preferences{}) << "no folder";
}

TEST_F(SettingsFolder, SaveAndLoadRoundTrip) {
  // Neither level exists yet, so saving has to create both folders.
  const fs::path nested = folder_ / "a" / "b";
  const Preferences preferences{8192, 0, false};
  ASSERT_TRUE(save_preferences(nested, preferences));
  EXPECT_EQ(read(fs::path("a/b/preferences.txt")),
            "scroll_quality=0\noverview_enabled=false\nzarr_cache_mib=8192\n");
  AppStateCell state;
  // Loading returns the preferences and also stores them in the shared state; both results are
  // checked.
  EXPECT_EQ(load_preferences(nested, state), preferences);
  EXPECT_EQ(state.lock()->preferences(), preferences);
  // Only preferences.txt is left in the folder: no temporary file remains.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(nested)) ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(save_preferences(std::nullopt, preferences)) << "no folder: nothing saved";
}

TEST_F(SettingsFolder, AFailedSaveLeavesTheOldFile) {
  ASSERT_TRUE(save_preferences(folder_, Preferences{1024, 2, true}));
  const std::string before = read("preferences.txt");
  {
    // The new text is longer than 8 bytes, so the write fails partway. The block lifts the limit
    // before the test writes its next file. write_preferences is called directly because it
    // returns the error text, where save_preferences gives only success or failure.
    FileSizeLimit limit;
    const auto written = write_preferences(folder_, Preferences{128, 0, false});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error(), "");
  }
  // A folder that cannot be created is reported on standard error.
  write("plain-file", "x");
  ::testing::internal::CaptureStderr();
  // A folder cannot be made below a regular file, whatever rights the user has, so this fails for
  // root too.
  EXPECT_FALSE(save_preferences(folder_ / "plain-file" / "sub", Preferences{}));
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(message.starts_with("Unable to save application preferences: ")) << message;
  EXPECT_TRUE(message.ends_with("\n"));
  EXPECT_EQ(read("preferences.txt"), before);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
  // The two files are preferences.txt and plain-file.
  EXPECT_EQ(files, 2u) << "the temporary file was removed";
}

TEST_F(SettingsFolder, RecentPathsDeduplicatedNewestFirstAndCappedAtTen) {
  EXPECT_TRUE(read_recent_paths(folder_).empty());
  // Adds 0 to 10, eleven paths, so 0 drops out and the list runs from 10 down to 1. Adding 5 again
  // moves it to the front and leaves the length at ten.
  for (int i = 0; i < 11; ++i) remember_recent_path(folder_, "/data/" + std::to_string(i) + ".tif");
  auto paths = remember_recent_path(folder_, "/data//5.tif");  // the same file, written differently
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths.front(), fs::path("/data//5.tif"));
  EXPECT_EQ(paths.back(), fs::path("/data/1.tif")) << "the eleventh file pushed the first out";
  // Paths compare by their parts, so a doubled slash makes no difference: this count finds the
  // entry written as /data//5.tif. The spelling itself is checked in the file text below.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), fs::path("/data/5.tif")), 1);
  EXPECT_EQ(read_recent_paths(folder_), paths);
  EXPECT_TRUE(read("recent.txt").starts_with("/data//5.tif\n/data/10.tif\n"));
}

TEST_F(SettingsFolder, RecentFileReadingAndUnstorablePaths) {
  write("recent.txt", "/a b.tif\r\n\n /c.tif\n/d.tif");
  // The \r is dropped and the empty line skipped, but the leading space stays, since it can belong
  // to a file name. The last line counts without a line break.
  EXPECT_EQ(read_recent_paths(folder_), (std::vector<fs::path>{"/a b.tif", " /c.tif", "/d.tif"}));
  write("recent.txt", "/a.tif\n\xFF\n");
  EXPECT_TRUE(read_recent_paths(folder_).empty()) << "not UTF-8";

  write("recent.txt", "/a.tif\n");
  // A line break would split one path into two entries, and an invalid byte would make the whole
  // list unreadable next time. Both paths are refused and the stored list comes back unchanged.
  EXPECT_EQ(remember_recent_path(folder_, "/two\nlines.tif"), (std::vector<fs::path>{"/a.tif"}));
  EXPECT_EQ(remember_recent_path(folder_, "/bad\xFF.tif"), (std::vector<fs::path>{"/a.tif"}));
  EXPECT_EQ(read("recent.txt"), "/a.tif\n");
  // The list for display may differ from the stored paths: an invalid byte becomes U+FFFD, while
  // valid UTF-8 passes through.
  EXPECT_EQ(recent_paths_model({"/x/\xC3\xA9.tif", "/y\xFF.tif"}),
            (std::vector<std::string>{"/x/\xC3\xA9.tif", "/y\xEF\xBF\xBD.tif"}));
}

TEST_F(SettingsFolder, AFailedRecentWriteKeepsTheOldListSilently) {
  write("recent.txt", "/a.tif\n");
  ::testing::internal::CaptureStderr();
  std::vector<fs::path> paths;
  {
    // Two entries take 14 bytes, more than the 8 allowed, so the write fails.
    FileSizeLimit limit;
    paths = remember_recent_path(folder_, "/b.tif");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The caller still gets the new path in front although the file keeps the old list.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/b.tif", "/a.tif"}));
  EXPECT_EQ(read("recent.txt"), "/a.tif\n");
}

TEST(ChooseScrollQuality, StoresValidChoicesAndReportsChanges) {
  AppState state;
  auto doc = *ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(
          std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U8, 2, 2)).share()),
      std::nullopt);
  state.documents.push_back(ImageEntry::create(doc, 1));

  // No change is reported only if both the state and the open entry already hold the value.
  auto same = choose_scroll_quality(state, 1);
  EXPECT_FALSE(same.changed) << "the value already set";
  EXPECT_EQ(same.scroll_quality, 1);

  const auto refused = choose_scroll_quality(state, 3);
  EXPECT_FALSE(refused.changed);
  EXPECT_EQ(refused.scroll_quality, 1) << "the dialog snaps back";
  EXPECT_FALSE(choose_scroll_quality(state, -1).changed);

  const auto chosen = choose_scroll_quality(state, 2);
  EXPECT_TRUE(chosen.changed);
  EXPECT_EQ(chosen.preferences, (Preferences{512, 2, true}));
  // The choice is copied to the open image as well as into the preferences.
  EXPECT_EQ(state.documents[0].scroll_quality, 2u);

  state.documents[0].scroll_quality = 0;  // an entry out of step with the state counts as a change
  EXPECT_TRUE(choose_scroll_quality(state, 2).changed);
}

TEST_F(SettingsFolder, StartupAppearance) {
  DebugEnvironment environment;
  EXPECT_EQ(startup_appearance(folder_, environment), Appearance::System) << "no file";
  write("appearance.txt", "light\n");
  EXPECT_EQ(startup_appearance(folder_, environment), Appearance::Light);
  environment.theme_override = "  dark\t";
  EXPECT_EQ(startup_appearance(folder_, environment), Appearance::Dark);
  // An override that is not recognised gives System; it does not fall back to the light stored in
  // the file.
  environment.theme_override = "Dark";
  EXPECT_EQ(startup_appearance(folder_, environment), Appearance::System);
}

}  // namespace
}  // namespace app
