#pragma once
// The 3-D render worker: one long-lived thread that turns the scene's requests into frames. For each
// request it chooses the pyramid levels to show (coarse first), samples the document into a float grid,
// uploads it to the GPU volume renderer, renders a MIP or surface image and hands every frame, or an error
// text, to the UI thread. The renderer, the sampled volume, the upload with its channel styles and the
// shared frame target are kept across requests and rebuilt only when their inputs change; the generation
// counter lets the worker abandon a request as soon as a newer one supersedes it.

#include <QImage>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/volume/job.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace app {

/// The UI toolkit's GPU device lent to the worker, with the token of its latest set-up (0: none yet).
struct SharedGpuSlot {
  std::mutex mutex;  // guards device and token; taken alone, or inside the application state's lock
  std::optional<zuzora::SharedDevice> device;
  std::uint64_t token = 0;
};

/// A frame that could not be made: the text shown after "3D rendering: ".
struct VolumeFrameError {
  std::string text;
};

/// A frame read back (RGBA8), a frame kept on the GPU, or an error.
using VolumeResultFrame = std::variant<QImage, zuzora::Shared, VolumeFrameError>;

/// What the worker hands to the UI thread for one level of one request.
struct VolumeRenderResult {
  std::vector<ij::core::ChannelDisplay> displays;
  std::string text;  ///< "{mode} · 3D preview · Level {} · {X}×{Y}×{Z}"
  std::optional<ij::core::Calibration> calibration;
  VolumeResultFrame frame;
  std::uint64_t identity = 0, version = 0;
  const void* stack = nullptr;
  std::uint64_t t = 0, c = 0;
  std::uint64_t width = 0, height = 0;
  std::uint64_t epoch = 0, request = 0;
  std::uint64_t level = 0;
  bool composite = false;
  bool interactive = false;
};

/// A request or, when empty, a reset (drop the samples and the upload, keep device and programs).
using VolumeEntry = std::optional<VolumeJob>;

/// Hands a result to the UI thread; false when no event loop takes it (the result is then dropped).
using VolumeResultDelivery = std::function<bool(VolumeRenderResult)>;

/// Whether a frame of a presentation epoch can still be shown: false once the scene has opened a newer epoch
/// (epochs only grow), so a frame of that epoch would be dropped unseen.
using VolumeEpochCurrent = std::function<bool(std::uint64_t epoch)>;

/// Builds the renderer for a device token; the error is its display text.
using VolumeRendererFactory =
    std::function<std::expected<zuzora::VolumeRenderer, std::string>(std::uint64_t device_token)>;

/// Token 0: a renderer on a device of its own. Another token: a renderer on the slot's device when the slot
/// still holds that token, else "Cancelled". Any thread.
[[nodiscard]] std::expected<zuzora::VolumeRenderer, std::string> init_volume_renderer(std::uint64_t token,
                                                                                      SharedGpuSlot& slot);

/// What the worker has done since it started, for the caches' accounting.
struct VolumeWorkerCounts {
  std::uint64_t samplings = 0;        ///< `sample_scene_volume` runs
  std::uint64_t uploads = 0;          ///< successful uploads
  std::uint64_t restyles = 0;         ///< restyle passes over the uploaded channels
  std::uint64_t renderer_builds = 0;  ///< renderer constructions attempted
  std::uint64_t results = 0;          ///< results handed over
};

/// The worker's state between requests. Lives on the worker thread; `run` is its only entry.
class VolumeRenderWorker {
 public:
  VolumeRenderWorker(SharedCounter generation, std::shared_ptr<SharedGpuSlot> gpu,
                     VolumeResultDelivery deliver, bool trace, VolumeRendererFactory factory = {});
  VolumeRenderWorker(VolumeRenderWorker&&) noexcept;
  VolumeRenderWorker& operator=(VolumeRenderWorker&&) noexcept;
  ~VolumeRenderWorker();

  /// Serves one entry of the slot: every level of a request (stale ones dropped silently) or a reset.
  void run(VolumeEntry entry);

  /// From now on, a level whose request's epoch is no longer current is prepared (sampled and uploaded,
  /// for the request that superseded it) but neither cast nor handed over.
  void set_epoch_current(VolumeEpochCurrent current);

  [[nodiscard]] const VolumeWorkerCounts& counts() const noexcept;
  /// The renderer's upload counter, 0 without a renderer.
  [[nodiscard]] std::uint64_t renderer_uploads() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Starts the worker thread on `engine` (named "3-D render") and returns the sender of its slot: posting
/// replaces a waiting entry, dropping the last sender ends the worker even with an entry waiting.
[[nodiscard]] JobSlot<VolumeEntry>::Sender start_volume_render_worker(Engine& engine,
                                                                      VolumeRenderWorker worker);

}  // namespace app
