#pragma once
// The Export Movie commands: opening the dialog on the active tab and capturing what the movie will show,
// keeping the dialog's frame range and default size in step with the sweep, validating and starting an
// export (the save panel, then the export job's thread), stopping it, and bringing progress and the
// outcome back into the window through a 100 ms poll. They talk to the dialog only through the window's
// movie properties and callbacks. UI thread only; the job shares with them only its cancel flag, its
// progress and the result slot.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/core/handlers.hpp"
#include "app/movie/export_job.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// What one opening of the dialog captured; replaced by the next opening.
struct MovieExportSetup {
  MovieSourceCapture capture;
  std::optional<CapturedVolumeScene> scene;
  std::string title;
  std::shared_ptr<const DocumentSnapshot> snapshot;
  bool dark_background = true;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MovieProgress> progress = std::make_shared<MovieProgress>();
  std::string kind = "original";  ///< "original", or "3D preview" for a turntable
  std::uint64_t generation = 0;
  bool busy = false;  ///< from the save panel until the export's result is applied
};

/// One per main window, shared by the four handlers and the poll timer. UI thread only.
struct MovieExportState {
  std::weak_ptr<ui::AppWindow> window;
  AppContext context;
  std::shared_ptr<MovieResultSlot> result_slot = std::make_shared<MovieResultSlot>();
  std::optional<MovieExportSetup> setup;
  std::uint64_t generation = 0;

  [[nodiscard]] static std::shared_ptr<MovieExportState> create(std::weak_ptr<ui::AppWindow> window,
                                                                AppContext context);
};

/// The bit rate of every export.
inline constexpr std::uint32_t movie_bitrate = 8'000'000;

/// The default movie size of a frame of `horizontal` × `vertical` pixels of the given physical sizes: the
/// frame's aspect fitted into 1920 × 1080, each side even and within 2 … 4096.
struct MovieSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MovieSize&, const MovieSize&) = default;
};
[[nodiscard]] MovieSize default_movie_size(double physical_width, double physical_height);

void on_show_export_movie(MovieExportState& state, ui::AppWindow& window);
void sync_export_movie_dialog(MovieExportState& state, ui::AppWindow& window);
void on_save_movie(const std::shared_ptr<MovieExportState>& state, ui::AppWindow& window);
void on_stop_movie_export(MovieExportState& state, ui::AppWindow& window);
void poll_movie_export(MovieExportState& state);
void finish_movie_export(MovieExportState& state, ui::AppWindow& window, std::uint64_t generation,
                         MovieResult result);

/// The handler rows of `show_export_movie`, `export_movie_settings_changed`, `save_movie` and
/// `stop_movie_export`, and the tick of timer 3.
[[nodiscard]] std::span<const HandlerRow> movie_export_rows();
[[nodiscard]] std::span<const TimerConnector> movie_export_timers();

}  // namespace app
