#pragma once
// The small callbacks of the main window that the workspace serves itself: the appearance, the
// preferences (scroll quality, overview, Zarr cache size), Set Measurements' switches, renaming, image
// properties, Actual Pixels, storing the view and the Display panel's visibility. Each handler is a plain
// function over the window and the handles its closure holds, so it is tested without the wiring.
// UI thread.

#include <QStringList>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/debug_environment.hpp"
#include "app/core/handlers.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The path of a file panel's or a drop's entry: a local file URL as its file, any other text as it is.
[[nodiscard]] std::filesystem::path local_path(const QString& entry);

/// The handler rows of the callbacks above.
[[nodiscard]] std::span<const HandlerRow> workspace_callback_rows();

/// The Zarr cache choice of the Preferences dialog: the labels, the byte sizes behind them and the chosen
/// position.
struct ZarrCacheChoice {
  std::vector<std::string> labels;
  std::vector<std::uint64_t> sizes;
  int index = 0;
};

/// The six presets (128 MiB, 512 MiB, 1 GiB, 2 GiB, 4 GiB, 8 GiB) and the position of `budget_bytes` among
/// them; a budget that is none of them is appended as "Custom · {:.1} MiB" and chosen.
[[nodiscard]] ZarrCacheChoice zarr_cache_choice(std::uint64_t budget_bytes);

/// Writes the choice into `zarr_cache_choices` and `zarr_cache_index`.
void apply_zarr_cache_choice(ui::AppWindow& window, const ZarrCacheChoice& choice);

/// `set_appearance`: the window follows the system (0), light (1) or dark (2), and the choice is written to
/// `appearance.txt` in the settings folder (without a folder nothing is written); a folder or file that
/// cannot be written prints "Unable to save appearance preference: {error}" on standard error, and the
/// window keeps the choice. Other codes change nothing.
void set_appearance(ui::AppWindow& window, const std::optional<std::filesystem::path>& settings,
                    std::uint8_t appearance);

/// `set_scroll_quality`: 0, 1 or 2 is stored in the state and every open entry and shown; another value
/// snaps the choice back. A change is saved and, unless playback runs, the current plane is re-rendered.
void set_scroll_quality(ui::AppWindow& window, const AppContext& context,
                        const std::optional<std::filesystem::path>& preferences, int choice);

/// `set_keep_overview`: stores the overview preference and shows it; when it changed, saves the
/// preferences, drops the retained overview of every open image and draws the current plane again.
void set_keep_overview(ui::AppWindow& window, const AppContext& context,
                       const std::optional<std::filesystem::path>& preferences, bool on);

/// `set_zarr_cache_size`: the chunk cache takes the size at `index` of `sizes` and the choice shows it; a
/// size that is one of the presets is also stored and saved. An index outside the list changes nothing.
void set_zarr_cache_size(ui::AppWindow& window, const SharedAppState& state,
                         const std::vector<std::uint64_t>& sizes,
                         const std::optional<std::filesystem::path>& preferences, int index);

/// `set_measurement_enabled`: items 0-9 are area … shape in storage order, 10 stack position, 11 limit to
/// threshold, 12-18 modal … area fraction; an item below 0 counts as 0, one above 18 is ignored.
void set_measurement_enabled(MeasurementSettings& settings, int item, bool on);

/// `rename_image`: with an active image, the text-input dialog "Rename image" with the image's title.
void rename_image(ui::AppWindow& window, const SharedAppState& state);

/// `show_preferences`: shows the Preferences dialog unless a modal dialog is open.
void show_preferences(ui::AppWindow& window);

/// `store_view_state`: the canvas zoom and pan become the active image's view, except in the 3-D view, and
/// the overlays are drawn again for that zoom; a plane drawn whole that the zoom shows coarser than its
/// pixels is drawn again in full.
void store_view_state(ui::AppWindow& window, const AppContext& context);

/// `toggle_brightness_contrast`: shows the Display panel (the inspector on its Display tab) unless it is
/// shown, then hides it with the inspector; showing it redraws with a histogram.
void toggle_brightness_contrast(ui::AppWindow& window, const AppContext& context);

}  // namespace app
