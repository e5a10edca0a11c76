#pragma once
// The main window shown offscreen with the plane viewer panel up in the orthogonal views: a ready, live
// viewer of a 256 × 200 × 64 volume.

#include "ui/tests/shown_window.hpp"

namespace ui::testing {

struct PlaneViewerWindow : Shown {
  PlaneViewerWindow() : Shown({1000, 800}) {
    app->set_plane_viewer_active(true);
    app->set_plane_view_ready(true);
    app->set_plane_view_live(true);
    app->set_plane_view_width(256);
    app->set_plane_view_height(200);
    app->set_plane_view_depth(64);
    settle();
  }
};

}  // namespace ui::testing
