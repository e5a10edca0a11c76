#pragma once
// Test helper: the process's numeric locale switched to German, whose decimal separator is a comma, for the
// helper's lifetime, as Qt sets the C locale from LANG or LC_ALL at start-up. A system without that locale
// compiled gets it compiled once into a private folder (localedef, from the `locales` package), which
// LOCPATH then names.

#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ij::core::testing {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    previous_ = std::setlocale(LC_NUMERIC, nullptr);
    if (std::setlocale(LC_NUMERIC, name) == nullptr) {
      compile_private_locale();
      std::setlocale(LC_NUMERIC, name);
    }
    const std::lconv* conventions = std::localeconv();
    active_ = conventions != nullptr && std::string(conventions->decimal_point) == ",";
  }
  ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  /// Whether the comma is now the C library's decimal separator.
  [[nodiscard]] bool active() const noexcept { return active_; }

 private:
  static constexpr const char* name = "de_DE.UTF-8";

  static void compile_private_locale() {
    const auto folder = std::filesystem::temp_directory_path() / ("qv-locale-" + std::to_string(::getuid()));
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    if (!std::filesystem::exists(folder / name / "LC_NUMERIC", ignored)) {
      // localedef exits with 1 on mere warnings; the files it wrote are checked through setlocale.
      const std::string command =
          "localedef -i de_DE -f UTF-8 '" + (folder / name).string() + "' >/dev/null 2>&1";
      [[maybe_unused]] const int status = std::system(command.c_str());
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
  }

  std::string previous_;
  bool active_ = false;
};

}  // namespace ij::core::testing
