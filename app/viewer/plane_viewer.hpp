#pragma once
// The plane viewer that exists while a resliced XZ or YZ plane or the plane viewer panel is shown:
// its session (generation counter, the navigation throttle and the two viewer workers with their slots,
// the result slot, the pending position and the record of the shown panes), the building of its requests
// from the window and the document, and the presentation of the workers' results on the UI thread.
//
// Threads: the throttle passes at most one job every 50 ms (the newest) to the workers; the detail worker
// renders the requests at the chosen levels, the preview worker the whole planes of the memory preview.
// Both publish into one result slot under an ordering key and wake the UI, which installs the images only
// while they still show what the user is looking at. Lock order: `AppState`, then the pending position,
// then the shown panes; slot locks are innermost.

#include <QImage>
#include <QList>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/app_context.hpp"
#include "app/viewer/viewer_sampling.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The axis byte of the orthogonal views (no single plane selected).
inline constexpr std::uint8_t all_planes_axis = 255;
/// The least time between two jobs the viewer's throttle passes on.
inline constexpr std::chrono::milliseconds viewer_job_spacing{50};

/// Where the viewer is hosted: the plane viewer panel in place of the canvas (its three orthogonal views, or
/// one chosen plane with its selectors and playback row), or one resliced plane in the main canvas.
enum class PlaneViewerKind : std::uint8_t { Panel = 1, Resliced = 2 };

/// One job of the viewer: the resliced view's visible range in the canvas (first column, first row, column
/// count, row count; none for the orthogonal views), the position, the detail requests per pane, the whole
/// planes of the memory preview (none without one), the generation it was built in, its order key
/// (8n + 12 for the n-th job), whether it is the preview copy, whether it is a final detail result, and the
/// selected axis (255: the orthogonal views).
struct PlaneViewJob {
  struct Preview {
    PaneRequests requests;
    ij::core::SharedStack level_stack;
    std::uint64_t view_revision = 0;
  };
  std::optional<std::array<std::uint64_t, 4>> region;
  PlaneViewSource source;
  PaneRequests detail;
  std::optional<Preview> preview;
  std::uint64_t generation = 0;
  std::uint64_t key = 0;
  std::uint8_t preview_flag = 0;
  std::uint8_t detail_flag = 1;
  std::uint8_t axis = all_planes_axis;
};

/// The preview copy of `job` the throttle sends ahead of it: preview flag set and the key lowered by 4
/// (never below 0).
[[nodiscard]] PlaneViewJob preview_copy(const PlaneViewJob& job);

/// The viewer's position request while it is not shown yet: the document as it was, its (c, z, t) then and
/// the (c, z, t) asked for.
struct PendingViewerPosition {
  DocumentSnapshot snapshot;
  std::array<std::uint64_t, 3> entry_position{};
  std::array<std::uint64_t, 3> requested{};
};

/// The document still is the snapshot's, holds the same stack and stands at the recorded position.
[[nodiscard]] bool viewer_position_matches_entry(const PendingViewerPosition& pending,
                                                 const ImageEntry& entry);

/// "XYZ spacing: …" or the uncalibrated sentence, with the spacings used for the aspect ratios.
struct SampleSpacing {
  double sx = 1, sy = 1, sz = 1;
  std::string text;
};
[[nodiscard]] SampleSpacing spacing_text(const std::optional<ij::core::Calibration>& calibration);

/// The scale factors (x, y, z) of pyramid level `level` against `stack`: (1, 1, 1) at level 0 or without
/// such a level; the size ratios, or the spacing ratios where both calibrations state a positive finite
/// spacing in the same unit.
[[nodiscard]] std::array<double, 3> level_scale_factors(const ij::core::ImageDocument& document,
                                                        const ij::core::Hyperstack& stack,
                                                        std::uint64_t level);

/// The request of pane `axis` at `level` over the visible part `geometry` (plus a 16-pixel margin), or the
/// whole plane; none when the level is missing, the position lies outside it or the visible range is empty.
/// Caller holds the state lock.
[[nodiscard]] std::optional<ViewerPlaneRequest> build_plane_request(const ImageEntry& entry,
                                                                    const PlaneViewSource& source,
                                                                    ViewAxis axis, std::uint64_t level,
                                                                    const PlaneViewGeometry& geometry,
                                                                    bool whole);

/// The automatic pyramid level of pane `axis`: the coarsest level that still gives at least one source
/// sample per device pixel (`scale` device pixels per logical pixel), else 0.
[[nodiscard]] std::uint64_t automatic_plane_level(const ij::core::ImageDocument& document, ViewAxis axis,
                                                  const PlaneViewGeometry& geometry, double scale);

/// A geometry from its six window numbers (height, view height, view width, x, y, width); a list of another
/// length gives the default.
[[nodiscard]] PlaneViewGeometry geometry_from_list(const QList<qreal>& values,
                                                   const PlaneViewGeometry& fallback);
[[nodiscard]] QList<qreal> geometry_to_list(const PlaneViewGeometry& geometry);
/// A view geometry as requests use it: the view sizes at least 1 logical pixel (a non-finite one is 1), the
/// start fractions within 0 … 1 (non-finite: 0) and the extents within 0 … 1 (non-finite: 1, the whole
/// plane), so that a pane not laid out yet, or a size the UI got wrong, still asks for its section.
[[nodiscard]] PlaneViewGeometry usable_view_geometry(const PlaneViewGeometry& geometry) noexcept;

class PlaneViewerSession;
using SharedPlaneViewer = std::shared_ptr<PlaneViewerSession>;

/// Creates the viewer for the active entry (which must have Z ≥ 2) with `axis` (1 XZ, 2 YZ, 255 all three)
/// and hosts it as `kind`: writes the sizes and the centred crosshair, starts the throttle and the two
/// workers, requests the first panes and shows the view. Fails with "Image dimensions exceed the plane
/// viewer limit." when a dimension exceeds 2,147,483,647. UI thread.
[[nodiscard]] std::expected<SharedPlaneViewer, std::string> create_plane_viewer(
    const std::shared_ptr<ui::AppWindow>& window, const AppContext& context, std::uint8_t axis,
    PlaneViewerKind kind);

/// Ends the viewer: the generation moves on, the waiting jobs are dropped, the workers and the throttle end,
/// the view flags are cleared. Called when the controller lets go of it. UI thread.
void drop_plane_viewer(PlaneViewerSession& viewer);

/// Builds and posts a job for the current crosshair, channel, frame and visible parts, or nothing when
/// nothing changed. Reports a closed source or one without depth in the viewer's status. UI thread.
void request_plane_views(PlaneViewerSession& viewer);

/// Forgets the last request, so that the next `request_plane_views` sends one even when nothing changed.
void forget_last_plane_request(PlaneViewerSession& viewer);

/// The 50 ms tick: requests again while the window exists, else stops the viewer.
void plane_viewer_tick(PlaneViewerSession& viewer);

/// The selected plane: 255 in the orthogonal views (or without a window), else 0, 1 or 2.
[[nodiscard]] std::uint8_t selected_plane_axis(const PlaneViewerSession& viewer);

/// The viewer's kind and the identity of its source document.
[[nodiscard]] PlaneViewerKind plane_viewer_kind(const PlaneViewerSession& viewer) noexcept;
[[nodiscard]] std::uint64_t plane_viewer_source(const PlaneViewerSession& viewer) noexcept;
/// The window the viewer writes to, or null once it is gone.
[[nodiscard]] std::shared_ptr<ui::AppWindow> plane_viewer_window(const PlaneViewerSession& viewer);

/// Writes the resliced view's canvas geometry for `axis` (1 XZ, 2 YZ; nothing for 0): the axis, the vertical
/// stretch, the slider's label and range, the sizes and the slider position. UI thread.
void apply_resliced_geometry(ui::AppWindow& window, const PlaneViewSource& source, std::uint8_t axis);

/// The crosshair handlers behind the plane view's callbacks. Each does nothing once the window is gone.
/// `plane_view_changed`: the channel, frame and slice controls become the viewer's requested position.
void plane_position_changed(PlaneViewerSession& viewer);
/// `plane_view_set_plane`: the selected plane, clamped to 0 … 2.
void select_plane_axis(PlaneViewerSession& viewer, int value);
/// `plane_view_set_position`: the position along the selected plane's axis, clamped to 1 … its size.
void set_plane_position(PlaneViewerSession& viewer, int position);
/// `plane_view_step`: the position along the selected plane's axis moved by `delta` (saturating).
void step_plane_position(PlaneViewerSession& viewer, int delta);
/// `plane_view_drag`: the crosshair moved to fractions (fx, fy) of pane `view` (0 XY, 1 XZ, other YZ).
void drag_crosshair(PlaneViewerSession& viewer, int view, float fx, float fy);
/// 1 … n for a fraction f of a size n ≥ 1 (f clamped to [0, 1], NaN as 0): floor(n·f) + 1, at most n.
[[nodiscard]] int position_from_fraction(int n, float f) noexcept;

/// `settle_plane_views`: the viewer stops asking for new panes and adopts what it shows, so an unchanged
/// view requests nothing. UI thread.
void settle_plane_views(PlaneViewerSession& viewer);

/// The document, position and pane position under fractions (fx, fy) of pane `view` as the panes show them
/// now; none when nothing is shown there. UI thread.
/// `sampled` is the read-out from the samples the pane shows when it keeps them (no file is read for it).
struct PanePointer {
  std::shared_ptr<const DocumentSnapshot> snapshot;
  std::uint64_t c = 0, z = 0, t = 0;
  float x = 0, y = 0;
  std::optional<std::string> sampled;
};
[[nodiscard]] std::optional<PanePointer> pane_pointer(const PlaneViewerSession& viewer, int view, float fx,
                                                      float fy);
/// The point (`x`, `y`) of the resliced view in section pixels (XZ: x, z; YZ: y, z) of the viewer's
/// selected axis as a volume position; none when no panes are shown, the viewer shows the orthogonal views,
/// the resliced pane was not drawn, or the point lies outside the section.
[[nodiscard]] std::optional<PanePointer> resliced_pointer(const PlaneViewerSession& viewer, float x, float y);

}  // namespace app
