#pragma once
// The six view modes of the main window and their switch: the XY plane, one resliced XZ or YZ plane, the
// three orthogonal views with a shared crosshair, and the two 3-D modes (handed to the 3-D view's hook).
// One `ViewModeController` per window keeps the current plane viewer and, per document, the crosshair and
// plane it was last shown with, so that a document shown resliced or orthogonal comes back that way after
// a tab switch. Everything here runs on the UI thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "app/core/app_context.hpp"
#include "app/display/pixel_readout.hpp"
#include "app/viewer/plane_viewer.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;
struct TimerConnector;

class ViewModeController;

/// The window's view-mode switch from the bundle's cells: null before it starts, after it went, or in a
/// bundle without cells. UI thread.
[[nodiscard]] std::shared_ptr<ViewModeController> plane_view_of(const AppContext& context);

/// Puts `controller` in the bundle's cells and fills the display code's hooks over it (`refresh_volume_view`,
/// `set_view_mode`, `plane_view_step`, `plane_view_set_position`); they hold it weakly. At start-up.
void install_plane_view(WindowCells& cells, const std::shared_ptr<ViewModeController>& controller);

/// The crosshair (1-based) and plane a document was last shown with: axis 1 XZ, 2 YZ, 255 the orthogonal
/// views, 0 when the XY plane was selected in the viewer; `panel` when one plane was shown in the plane
/// viewer panel (Plane View) rather than resliced in the canvas.
struct PlaneViewMemo {
  std::int32_t cross_x = 1;
  std::int32_t cross_y = 1;
  std::uint8_t axis = all_planes_axis;
  bool panel = false;
  friend bool operator==(const PlaneViewMemo&, const PlaneViewMemo&) = default;
};

/// The window's view-mode switch with its plane viewer and memos. UI thread only.
class ViewModeController {
 public:
  ViewModeController(std::weak_ptr<ui::AppWindow> window, AppContext context,
                     std::optional<PixelReadout> readout);
  ViewModeController(const ViewModeController&) = delete;
  ViewModeController& operator=(const ViewModeController&) = delete;
  ~ViewModeController();

  /// `set_view_mode`: switches the active document to mode 0 XY, 1 XZ, 2 YZ, 3 orthogonal, 4 MIP or
  /// 5 surface. Nothing while a dialog is open or without an active document.
  void set_view_mode(std::uint8_t mode);
  /// `show_xz_view` (the command finder's "Plane View…"): the plane viewer panel with one plane, XZ, at
  /// the document's crosshair, its selectors and its playback row. Leaving, like entering, keeps the
  /// crosshair as the other plane views do. Nothing while a dialog is open or without an active document.
  void show_plane_view();
  /// `refresh_volume_view`: shows, keeps or removes the plane viewer to match the active document and its
  /// memo; closed documents lose their memos.
  void refresh_volume_view();
  /// `refresh_plane_views`: asks the viewer for its panes again even when nothing changed.
  void refresh_plane_views();
  /// `settle_plane_views`: the viewer adopts what its panes show.
  void settle_plane_views();
  /// `plane_view_pointer`: the pixel read-out under fractions (fx, fy) of pane `view` of the orthogonal
  /// views; cleared outside [0, 1) or while the views are not live.
  void plane_pointer_readout(int view, float fx, float fy);
  /// `volume_value_at`: the read-out at section pixel (x, y) of the resliced XZ or YZ view; empty while no
  /// resliced view is shown or outside the section.
  [[nodiscard]] QString volume_value_at(float x, float y);
  /// `plane_view_pointer_exited`: cancels the read-out and empties `pointer_readout`.
  void clear_pixel_readout();
  /// The 50 ms refresh tick of the viewer.
  void tick();

  /// The current viewer, or null.
  [[nodiscard]] PlaneViewerSession* viewer() const noexcept { return viewer_.get(); }
  /// The memo of a document, if any.
  [[nodiscard]] std::optional<PlaneViewMemo> memo(std::uint64_t identity) const;

 private:
  void remember_plane_viewer();
  void drop_viewer();
  void show_xy_flags(float aspect);
  // The plane views of the active document `identity` with `axis` (255: all three) hosted as `kind`.
  // `mode` is the view mode asked for, passed on when it ends a 3-D view.
  void show_plane_views(ui::AppWindow& window, std::uint64_t identity, std::uint8_t mode, std::uint8_t axis,
                        PlaneViewerKind kind);
  // Ends a 3-D view for plane view `mode`, the read-out and the waiting plane jobs; commits a floating paste.
  void leave_volume_view(ui::AppWindow& window, std::uint8_t mode);

  std::weak_ptr<ui::AppWindow> window_;
  AppContext context_;
  std::optional<PixelReadout> readout_;
  SharedPlaneViewer viewer_;
  std::unordered_map<std::uint64_t, PlaneViewMemo> memos_;
};

/// "The 3-D view is not available in this build."
[[nodiscard]] QString volume_view_unavailable_text();

/// The handler rows of the plane view's callbacks.
[[nodiscard]] std::span<const HandlerRow> plane_view_rows();
/// The tick of timer 4, the viewer's 50 ms refresh.
[[nodiscard]] std::span<const TimerConnector> plane_view_timers();

}  // namespace app
