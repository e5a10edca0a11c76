#pragma once
// Test helper: the 3-D view of a tab as the Export Movie dialog captures it, for the turntable tests.

#include <array>
#include <cstdint>
#include <utility>

#include "app/movie/turntable.hpp"
#include "app/volume/scene.hpp"

namespace app::testing {

/// The 3-D view of a tab over `document` as the Export Movie dialog captures it: through the view's own key
/// and job, with the view mode (4 MIP, 5 surface), the camera and the tab's automatic level choice.
inline CapturedVolumeScene captured_scene(ij::core::ImageDocument document,
                                          std::uint32_t mode = view_mode_mip, zuzora::Camera camera = {},
                                          bool auto_level = true) {
  if (!camera.orientation) camera.orientation = std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f};
  ImageEntry entry;
  entry.document = std::move(document);
  entry.auto_resolution = auto_level;
  const VolumeViewState view{camera, mode};
  return CapturedVolumeScene{volume_view_job(entry, volume_view_params(entry, view)), mode, camera};
}

}  // namespace app::testing
