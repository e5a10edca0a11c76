#pragma once
// What an open is asked to do, and the prompts the open road queues for the user. An `OpenRequest` is built
// by the open panels, the command line, dropped files, the desktop's open-file events, the recent-files menu,
// the answers of the open questions and the Zarr channel chooser; `open_paths` turns it into a label, and
// the open worker into readers' calls. Prompts (the two open questions and the Zarr channel chooser) wait
// in `AppState::pending_opens` and are shown one at a time. No Qt here: the worker and the state use these.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ij-io/open/routes.hpp"

namespace app {

/// The list of paths an open started with; it travels with the open, its completion and a channel prompt.
using SharedPathList = std::shared_ptr<const std::vector<std::filesystem::path>>;

/// One way of opening, in the variants' fixed order.
struct OpenRequest {
  /// Not yet classified: the open task makes it `Folder` for an existing directory, else `File`.
  struct Path {
    std::filesystem::path path;
  };
  struct File {
    std::filesystem::path path;
  };
  struct FilesAsStack {
    std::vector<std::filesystem::path> paths;
  };
  struct Files {
    std::vector<std::filesystem::path> paths;
  };
  /// A folder's files as one image sequence, file-name groups not split into channels.
  struct FolderAsStack {
    std::filesystem::path folder;
  };
  struct Folder {
    std::filesystem::path folder;
  };
  struct FolderAsChannels {
    std::filesystem::path folder;
  };
  /// The chosen channel rows of a Zarr collection, one flag per row.
  struct ZarrChannels {
    ij::io::SharedZarrCollection collection;
    std::vector<bool> selected;
  };

  std::variant<Path, File, FilesAsStack, Files, FolderAsStack, Folder, FolderAsChannels, ZarrChannels> value;
};

/// The text the status line shows while the open runs: the path's display form (invalid UTF-8 as U+FFFD)
/// for one path, "{n} files as stack", "{n} files", "{path} as channels", "selected Zarr channels".
[[nodiscard]] std::string open_request_label(const OpenRequest& request);

/// Every path of the request in order: one for the single-path variants, the list for the two file-list
/// variants, none for `ZarrChannels`.
[[nodiscard]] std::vector<std::filesystem::path> open_request_paths(const OpenRequest& request);

/// `Path` becomes `Folder` when it names an existing directory, else `File`; other variants unchanged.
[[nodiscard]] OpenRequest classify_open_request(OpenRequest request);

/// Whether a selection of paths holds a dataset (then it opens as `Files` without asking): some path is an
/// existing directory, has the extension "zarr" in any letter case, or is named ".zarray", ".zgroup",
/// ".zattrs", ".zmetadata" or "zarr.json".
[[nodiscard]] bool selection_holds_dataset(const std::vector<std::filesystem::path>& paths);

/// The questions of the open road.
struct OpenQuestion {
  /// "{n} images — how should they open?": "As Stack" or "Separate Tabs".
  struct OpenSeveral {
    std::vector<std::filesystem::path> paths;
  };
  /// "Folder has {n} groups ({names}) — open as:": "Single Stack" or "Channels (Composite)".
  struct FolderGroups {
    std::filesystem::path folder;
    std::vector<std::string> groups;
  };
  std::variant<OpenSeveral, FolderGroups> value;
};

/// The three texts of the question dialog for a question.
struct QuestionTexts {
  std::string text;
  std::string first_button;
  std::string second_button;
};
[[nodiscard]] QuestionTexts question_texts(const OpenQuestion& question);

/// The request an answer gives (0 first button, 1 second); none for cancel (2) or any other code.
[[nodiscard]] std::optional<OpenRequest> answer_request(const OpenQuestion& question, std::uint8_t button);

/// A Zarr collection waiting for the user to choose its channels: one flag per channel row (all 1 when
/// made), the label shown as the dialog's source line and in "Loading {label}…", the collection, and the
/// paths of the open that found it.
struct ChannelPrompt {
  std::vector<std::uint8_t> selected;
  std::string label;
  ij::io::SharedZarrCollection collection;
  SharedPathList paths;
};

/// One waiting prompt.
using PendingPrompt = std::variant<OpenQuestion, ChannelPrompt>;

}  // namespace app
