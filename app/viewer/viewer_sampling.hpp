#pragma once
// Sections of a volume for the plane viewer's panes: the sampler cuts the visible rectangle of the XY, XZ
// or YZ section of one channel and frame into a plane of at most 2048 × 2048 samples of the stack's own
// type (nearest samples, values copied unchanged), reading the cheapest way the stack offers (a plane in
// memory, region reads in 512-sample blocks, the stack's section source, or whole planes); the pane
// builder maps the samples through the channel's LUT (or adds the active channels up), keeps one image per
// pane across jobs and re-renders only panes whose request changed. `ShownViewerPanes` records what the
// three panes show now.
//
// Everything here runs on the viewer workers; stacks are shared read-only and the generation counter is
// read without a lock at every check, so a stale job stops within one output row or one region read.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/display/render.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/channel_display.hpp"
#include "ij-core/sel_rect.hpp"
#include "ij-core/stack.hpp"

namespace app {

/// The axis of a pane; the codes are those of `ij::core::SliceAxis`. Pane 0 is XY, 1 XZ, 2 YZ.
using ViewAxis = ij::core::SliceAxis;

/// The largest side of a sample plane or pane image.
inline constexpr std::uint64_t max_pane_side = 2048;
/// The side of the source blocks that region reads are grouped into.
inline constexpr std::uint64_t pane_read_block = 512;

/// Six floats, in this order. As a view geometry (written by the UI per pane) `x`, `y`, `width`, `height`
/// are the visible part of the pane's plane as fractions of its full size and `view_width`,
/// `view_height` the pane's displayed size in logical pixels; as a placement (written with an image) the
/// part of the full plane the image covers, the two view fields 0.
struct PlaneViewGeometry {
  float height = 1.0F;
  float view_height = 0.0F;
  float view_width = 0.0F;
  float x = 0.0F;
  float y = 0.0F;
  float width = 1.0F;
  friend bool operator==(const PlaneViewGeometry&, const PlaneViewGeometry&) = default;
};

/// The placement of an image that covers the whole plane.
inline constexpr PlaneViewGeometry whole_plane_placement{};
/// A view geometry before the UI wrote one: the whole plane in a 512 × 512 pane.
inline constexpr PlaneViewGeometry default_view_geometry{1.0F, 512.0F, 512.0F, 0.0F, 0.0F, 1.0F};

/// The position of one request: the document's displays, calibration, stack and composite flag, with the
/// channel, slice, frame, column and row (0-based).
struct PlaneViewSource {
  std::vector<ij::core::ChannelDisplay> displays;
  std::optional<ij::core::Calibration> calibration;
  ij::core::SharedStack stack;
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint64_t x = 0, y = 0;
  bool composite = false;
};

/// One pane's request: its source at the chosen level, the visible rectangle in the section's coordinates
/// (XY: x, y; XZ: x, z; YZ: y, z), where it lies in the full plane, and the level index (0 = full size).
struct ViewerPlaneRequest {
  PlaneViewSource source;
  ij::core::SelRect rect;
  PlaneViewGeometry placement;
  std::uint64_t level = 0;
};

/// The three requests of a job, in pane order XY, XZ, YZ; an absent one leaves its pane out.
using PaneRequests = std::array<std::optional<ViewerPlaneRequest>, 3>;

/// The position of pane `axis`: z for XY, y for XZ, x for YZ.
[[nodiscard]] std::uint64_t pane_position(const PlaneViewSource& source, ViewAxis axis) noexcept;

/// Same length and, record by record, equal display range (NaN equals NaN), LUT name, LUT entries and
/// active flag.
[[nodiscard]] bool channel_displays_equal(const std::vector<ij::core::ChannelDisplay>& a,
                                          const std::vector<ij::core::ChannelDisplay>& b) noexcept;
/// Both absent, or equal unit text, pixel width, pixel height and z spacing (NaN equals NaN).
[[nodiscard]] bool calibrations_equal(const std::optional<ij::core::Calibration>& a,
                                      const std::optional<ij::core::Calibration>& b) noexcept;
/// The same stack instance, channel and frame, composite flag and equal displays: a pane image made for one
/// can be kept for the other when its rectangle and position also agree.
[[nodiscard]] bool same_plane_volume(const PlaneViewSource& a, const PlaneViewSource& b) noexcept;

/// Maps output indices 0 … m − 1 onto source offsets 0 … n − 1 (m = min(n, 2048); nearest sample under
/// each output centre) and groups consecutive outputs whose sources fall into one block of `block` samples.
class NearestIndexRuns {
 public:
  /// One run: outputs [out_start, out_end) read source offsets src_first … src_last.
  struct Run {
    std::uint64_t out_start = 0, out_end = 0, src_first = 0, src_last = 0;
    friend bool operator==(const Run&, const Run&) = default;
  };
  /// Runs over a source of `n` ≥ 1 samples with `block` ≥ 1.
  NearestIndexRuns(std::uint64_t n, std::uint64_t block) noexcept;
  /// The output length m.
  [[nodiscard]] std::uint64_t size() const noexcept { return m_; }
  /// The source offset of output `i` (< m).
  [[nodiscard]] std::uint64_t source(std::uint64_t i) const noexcept;
  /// The next run, or none when exhausted.
  [[nodiscard]] std::optional<Run> next() noexcept;

 private:
  std::uint64_t n_, m_, q_ = 0, b_;
};

/// The job was overtaken by a newer one.
struct SamplingCancelled {};
/// A sample plane, a cancellation, or an error text shown to the user.
using SampleOutcome = std::variant<ij::core::PlaneBuffer, SamplingCancelled, std::string>;

/// "Volume position or viewport is outside the source dimensions."
[[nodiscard]] std::string volume_viewport_error();
/// "Inconsistent volume pixel types."
[[nodiscard]] std::string volume_pixel_type_error();

/// The samples of the rectangle `rect` of section `axis` through `position` of channel c, frame t: a plane
/// of min(rect.h, 2048) rows × min(rect.w, 2048) columns of the stack's type, each the nearest source
/// sample. Cancelled as soon as `generation` no longer holds `job_generation`. Errors: the viewport text
/// for a channel, frame, position or rectangle outside the stack; the pixel-type text for a plane of
/// another type; a read's own message. Any thread.
[[nodiscard]] SampleOutcome convert_volume_samples(const ij::core::Hyperstack& stack, std::uint64_t c,
                                                   std::uint64_t t, ViewAxis axis, std::uint64_t position,
                                                   const ij::core::SelRect& rect,
                                                   const std::atomic<std::uint64_t>& generation,
                                                   std::uint64_t job_generation);

/// One pane's cache, owned by a viewer worker and kept across jobs.
struct ViewerPlaneCache {
  std::optional<ViewerPlaneRequest> key;
  std::optional<ij::core::SelRect> rect;
  std::uint64_t position = 0;
  RgbaImage image;                ///< no pixels while nothing is cached
  ij::core::SharedPlane samples;  ///< the samples `image` was drawn from, when kept (see `ViewerPlanes`)
};
using PaneCaches = std::array<ViewerPlaneCache, 3>;

/// What `render_viewer_planes` gives: stale (a newer job exists), three pane images (width 0 for a pane
/// without a request) or a failure text.
struct ViewerPlanesStale {};
struct ViewerPlanes {
  std::array<RgbaImage, 3> images;
  /// Per drawn pane of one channel at full size, the samples its image shows and the rectangle of the
  /// section they cover, so that the pointer read-out answers from them; none for composite panes and
  /// coarser levels.
  std::array<ij::core::SharedPlane, 3> samples;
  std::array<ij::core::SelRect, 3> sample_rects;
};
struct ViewerPlanesFailed {
  std::string text;
};
using ViewerPlanesOutcome = std::variant<ViewerPlanesStale, ViewerPlanes, ViewerPlanesFailed>;

/// Renders the requested panes in order XY, XZ, YZ, reusing a pane's cached image when its key matches
/// (`same_plane_volume`) and its rectangle and position are unchanged. A single channel goes through its
/// LUT and range; a composite request on a stack of several channels adds the active channels up (each
/// component saturating at 255). Every pixel has alpha 255. The displays must hold one record per channel.
/// Viewer worker threads.
[[nodiscard]] ViewerPlanesOutcome render_viewer_planes(PaneCaches& caches, const PaneRequests& requests,
                                                       const std::atomic<std::uint64_t>& generation,
                                                       std::uint64_t job_generation);

/// What the three panes show now: per pane the position it was drawn at (none: not drawn under this
/// record), the request drawn (its rectangle left out), the document and the view axis (1 XZ or 2 YZ for a
/// resliced view, none for the orthogonal views).
struct ShownViewerPanes {
  std::array<std::optional<std::uint64_t>, 3> positions;
  PlaneViewSource request;
  std::shared_ptr<const DocumentSnapshot> snapshot;
  std::optional<std::uint8_t> axis;
  /// Per pane, the samples behind the image shown and the section rectangle they cover (`ViewerPlanes`).
  std::array<ij::core::SharedPlane, 3> samples;
  std::array<ij::core::SelRect, 3> sample_rects;
};

/// Equal axes (both absent or equal), `same_plane_volume` and equal calibrations.
[[nodiscard]] bool shown_panes_match(const ShownViewerPanes& record, const PlaneViewSource& request,
                                     std::optional<std::uint8_t> axis) noexcept;
/// The record after drawing `request`: the previous positions when the previous record matches, with each
/// pane drawn now at the request's position.
[[nodiscard]] ShownViewerPanes record_shown_panes(const std::optional<ShownViewerPanes>& previous,
                                                  const PlaneViewSource& request,
                                                  std::optional<std::uint8_t> axis,
                                                  std::shared_ptr<const DocumentSnapshot> snapshot,
                                                  const std::array<bool, 3>& drawn,
                                                  const ViewerPlanes* planes = nullptr);

/// The read-out of section point (`u`, `v`) of pane `pane` (section coordinates at full size: XY x, y; XZ
/// x, z; YZ y, z) from the samples the pane shows: "x= y= z=  value=" with the volume position, or none
/// when the pane keeps no samples or the point lies outside them. Never reads a file.
[[nodiscard]] std::optional<std::string> shown_sample_readout(const ShownViewerPanes& record,
                                                              std::size_t pane, std::uint64_t u,
                                                              std::uint64_t v);

}  // namespace app
