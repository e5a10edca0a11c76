#pragma once
// The image document: one open image as the rest of the system sees it, its shared stack plus everything
// that belongs to viewing and measuring it. A document is a value: commands copy it, change the copy and
// hand the copy back; the stack (and the pyramid and source record) inside are shared, never copied.
//
// Invariants kept by every function here and expected of every caller that edits the public fields:
// `displays` has exactly C entries (C of `stack`), and c < C, z < Z, t < T.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/calibration.hpp"
#include "ij-core/channel_display.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/overlay.hpp"
#include "ij-core/roi.hpp"
#include "ij-core/source_info.hpp"
#include "ij-core/stack.hpp"
#include "ij-core/threshold_range.hpp"

namespace ij::core {

/// One resolution level of a multiscale dataset.
struct ZarrPyramidLevel {
  std::string level_path;                  ///< the level's path inside the dataset
  std::optional<Calibration> calibration;  ///< the level's own pixel size, when the dataset states it
  SharedStack stack;
};

/// The resolution levels a document carries, highest resolution first; the first is the document's own
/// stack. Filled by the multiscale readers, shared immutably.
struct ZarrPyramid {
  std::filesystem::path path;  ///< the dataset's path
  std::vector<ZarrPyramidLevel> levels;
};

/// What `ImageDocument::current_channel_display_range` answers.
struct ChannelDisplayRange {
  std::optional<ThresholdRange> threshold;
  double min = 0.0;
  double max = 0.0;
  friend constexpr bool operator==(const ChannelDisplayRange&, const ChannelDisplayRange&) = default;
};

/// One open image. Fields in their canonical order; see the invariants at the top of this file.
struct ImageDocument {
  std::optional<ThresholdRange> threshold;
  std::vector<ChannelDisplay> displays;                   ///< one per channel, in channel order
  std::optional<std::vector<std::string>> channel_names;  ///< one per channel, when the file names them
  std::optional<std::filesystem::path> path;              ///< the file or folder the document belongs to
  std::optional<std::string> name;                        ///< overrides the file name in the title
  std::optional<Calibration> calibration;                 ///< absent: uncalibrated pixels
  std::optional<ScaleBar> scale_bar;
  std::optional<RoiShape> selection;
  SharedStack stack;
  std::uint64_t c = 0, z = 0, t = 0;              ///< current channel, slice, frame
  std::shared_ptr<const ZarrPyramid> pyramid;     ///< null when the dataset has no lower resolutions
  std::shared_ptr<const SourceInfo> source_info;  ///< null unless read from a volume format
  std::uint64_t level = 0;                        ///< resolution level chosen by hand (0-based)
  bool composite = false;                         ///< at creation: true exactly when C > 1
  bool unsaved = false;
  /// What the reader could not use of the file, in words ("channels, slices and frames not read: the file
  /// ends inside its OME-XML"), for the status line; empty for a file read whole and for new images.
  std::vector<std::string> read_notes;

  /// A document over `stack` (non-null) with the given displays and every other field at its default.
  /// Fails with `DisplayCount` when the display count is not the stack's C.
  [[nodiscard]] static std::expected<ImageDocument, StackError> create(
      SharedStack stack, std::optional<std::filesystem::path> path, std::vector<ChannelDisplay> displays);
  /// Which of the first planes that `from_stack` measured stay in the plane cache.
  enum class FirstPlanes : std::uint8_t {
    kept,        ///< every channel's: a composite shows them all
    first_kept,  ///< channel 0's alone: a file of many channels shown one at a time need not hold the
                 ///< others, which are let go as soon as they are measured
  };
  /// `create` with `ChannelDisplay::for_channel` of every channel in order; the first error is the result.
  /// Reads the first plane of every channel.
  [[nodiscard]] static std::expected<ImageDocument, StackError> from_stack(
      SharedStack stack, std::optional<std::filesystem::path> path, FirstPlanes kept = FirstPlanes::kept);

  /// The name when present (even empty), else the last component of the path when it is a normal file or
  /// folder name (invalid UTF-8 replaced by U+FFFD), else "Untitled".
  [[nodiscard]] std::string display_title() const;
  /// The plane at the current (c, z, t); `plane_at_czt` errors.
  [[nodiscard]] std::expected<SharedPlane, StackError> current_plane() const;
  /// The threshold as stored and the display range of the current channel.
  [[nodiscard]] ChannelDisplayRange current_channel_display_range() const;
  /// With exactly as many entries as `displays`: each display takes a copy of entry i's lut and active flag
  /// (keeping its own range) and `composite` becomes the given flag. Otherwise nothing changes.
  void copy_channel_luts(std::span<const ChannelDisplay> from, bool composite_flag);
};

}  // namespace ij::core
