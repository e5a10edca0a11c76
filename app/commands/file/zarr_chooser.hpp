#pragma once
// The Zarr channel chooser: the prompt of a Zarr collection with several channels is shown as one row per
// channel, all ticked; the user's ticks are kept in the pending prompt and written back into the rows and
// the count; Open or Cancel takes the prompt out of it (the open commands then start the worker for the
// ticked channels or drop it). UI thread.

#include <optional>

#include "app/core/app_state.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// Shows `prompt` in the chooser: the rows (name, detail, selected), the source line and the count, and
/// stores it as the pending channel prompt, replacing an older one.
void show_channel_prompt(ui::AppWindow& window, const SharedAppState& state, ChannelPrompt prompt);

/// The chooser's side of its Open (true) or Cancel (false): Open with nothing ticked takes nothing (the
/// dialog stays); otherwise the dialog is hidden and emptied and the pending prompt, if any, is taken.
[[nodiscard]] std::optional<ChannelPrompt> take_channel_prompt(ui::AppWindow& window,
                                                               const SharedAppState& state, bool open);

/// "Select all" (true) or "Select none" (false) of the pending prompt.
void select_all_zarr_channels(ui::AppWindow& window, const SharedAppState& state, bool all);

/// Ticks or unticks one row of the pending prompt; an index outside the rows is ignored.
void set_zarr_channel_selected(ui::AppWindow& window, const SharedAppState& state, int index, bool on);

}  // namespace app
