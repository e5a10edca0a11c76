/*
 * Turns open requests and open questions into what the rest of the program needs: a label, a list
 * of paths, dialog texts, or the request that an answer stands for. The functions share no state
 * and dispatch on the alternative held in `value`. `question_texts` and `answer_request` belong
 * together, since the button order of the one fixes the button numbers of the other.
 * `classify_open_request` and `selection_holds_dataset` ask the file system, so their results hold
 * for the moment of the call.
 */
#include "app/core/open_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "ij-core/utf8.hpp"

namespace app {
namespace {

// For showing only: a name with invalid UTF-8 is altered here, so the text must not be turned back
// into a path.
std::string display_form(const std::filesystem::path& path) { return ij::core::utf8_lossy(path.string()); }

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Folds A to Z by hand, so the result does not depend on the locale. The sizes are compared first
// because this form of `std::equal` reads as many characters from `b` as `a` has.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string open_request_label(const OpenRequest& request) {
  struct Label {
    std::string operator()(const OpenRequest::Path& r) const { return display_form(r.path); }
    std::string operator()(const OpenRequest::File& r) const { return display_form(r.path); }
    std::string operator()(const OpenRequest::FilesAsStack& r) const {
      return fmt::format("{} files as stack", r.paths.size());
    }
    std::string operator()(const OpenRequest::Files& r) const {
      return fmt::format("{} files", r.paths.size());
    }
    std::string operator()(const OpenRequest::FolderAsStack& r) const { return display_form(r.folder); }
    std::string operator()(const OpenRequest::Folder& r) const { return display_form(r.folder); }
    std::string operator()(const OpenRequest::FolderAsChannels& r) const {
      return fmt::format("{} as channels", display_form(r.folder));
    }
    std::string operator()(const OpenRequest::ZarrChannels&) const { return "selected Zarr channels"; }
  };
  // The visitor has one overload per alternative, so a new kind of request does not compile until
  // it gets a label here.
  return std::visit(Label{}, request.value);
}

std::vector<std::filesystem::path> open_request_paths(const OpenRequest& request) {
  struct Paths {
    std::vector<std::filesystem::path> operator()(const OpenRequest::Path& r) const { return {r.path}; }
    std::vector<std::filesystem::path> operator()(const OpenRequest::File& r) const { return {r.path}; }
    std::vector<std::filesystem::path> operator()(const OpenRequest::FilesAsStack& r) const {
      return r.paths;
    }
    std::vector<std::filesystem::path> operator()(const OpenRequest::Files& r) const { return r.paths; }
    std::vector<std::filesystem::path> operator()(const OpenRequest::FolderAsStack& r) const {
      return {r.folder};
    }
    std::vector<std::filesystem::path> operator()(const OpenRequest::Folder& r) const { return {r.folder}; }
    std::vector<std::filesystem::path> operator()(const OpenRequest::FolderAsChannels& r) const {
      return {r.folder};
    }
    std::vector<std::filesystem::path> operator()(const OpenRequest::ZarrChannels&) const { return {}; }
  };
  return std::visit(Paths{}, request.value);
}

OpenRequest classify_open_request(OpenRequest request) {
  if (auto* path = std::get_if<OpenRequest::Path>(&request.value)) {
    std::error_code ec;
    // The `error_code` form does not throw: a path that is missing or cannot be examined becomes a
    // `File`. Links are followed, so a link to a directory becomes a `Folder`. The path is moved
    // only after the test, which leaves it intact for the next line.
    if (std::filesystem::is_directory(path->path, ec)) return {OpenRequest::Folder{std::move(path->path)}};
    return {OpenRequest::File{std::move(path->path)}};
  }
  return request;
}

bool selection_holds_dataset(const std::vector<std::filesystem::path>& paths) {
  static constexpr std::array<std::string_view, 5> metadata_names = {".zarray", ".zgroup", ".zattrs",
                                                                     ".zmetadata", "zarr.json"};
  return std::ranges::any_of(paths, [](const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    const std::string name = path.filename().string();
    // These names are compared exactly, unlike the extension below, so letter case matters here.
    if (std::ranges::find(metadata_names, name) != metadata_names.end()) return true;
    // The extension as the text after the last dot of a name that does not start with it.
    const auto dot = name.rfind('.');
    // "a.ZARR" gives "ZARR" and matches, "a.zarr.zip" gives "zip" and does not, and ".zarr" has
    // its dot at 0 and so counts as having no extension.
    return dot != std::string::npos && dot > 0 &&
           ascii_iequals(std::string_view(name).substr(dot + 1), "zarr");
  });
}

QuestionTexts question_texts(const OpenQuestion& question) {
  struct Texts {
    QuestionTexts operator()(const OpenQuestion::OpenSeveral& q) const {
      return {fmt::format("{} images — how should they open?", q.paths.size()), "As Stack", "Separate Tabs"};
    }
    QuestionTexts operator()(const OpenQuestion::FolderGroups& q) const {
      return {fmt::format("Folder has {} groups ({}) — open as:", q.groups.size(), joined(q.groups)),
              "Single Stack", "Channels (Composite)"};
    }
  };
  return std::visit(Texts{}, question.value);
}

std::optional<OpenRequest> answer_request(const OpenQuestion& question, std::uint8_t button) {
  // With other codes gone, the code below can take anything but 0 as the second button.
  if (button > 1) return std::nullopt;
  if (const auto* several = std::get_if<OpenQuestion::OpenSeveral>(&question.value)) {
    if (button == 0) return OpenRequest{OpenRequest::FilesAsStack{several->paths}};
    return OpenRequest{OpenRequest::Files{several->paths}};
  }
  // This cannot throw while `OpenQuestion` has two alternatives, as the other one has returned
  // above; a third would need its own branch before this line.
  const auto& groups = std::get<OpenQuestion::FolderGroups>(question.value);
  if (button == 0) return OpenRequest{OpenRequest::FolderAsStack{groups.folder}};
  return OpenRequest{OpenRequest::FolderAsChannels{groups.folder}};
}

}  // namespace app
