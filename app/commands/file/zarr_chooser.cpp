/*
 * Keeps the channel dialog in step with the pending channel prompt held in the shared state.
 * show_channel_prompt fills the window and stores the prompt; the two selection functions change
 * its ticks under the state lock, rebuild the rows from it and push them to the window after the
 * lock is released; take_channel_prompt ends the exchange by moving the prompt out. The stored
 * prompt is the record and the window's rows are a copy, so no tick is read back from the window.
 */
#include "app/commands/file/zarr_chooser.hpp"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>
#include <utility>

#include "app/core/qt_text.hpp"
#include "ij-io/zarr/ngff/collection.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

QVariantMap row(const ij::io::ZarrChannelRow& channel, bool selected) {
  return {{QStringLiteral("name"), to_qstring(channel.channel_label)},
          {QStringLiteral("detail"), to_qstring(channel.image_label)},
          {QStringLiteral("selected"), selected}};
}

QVariantList rows(const ChannelPrompt& prompt) {
  QVariantList list;
  const auto& channels = prompt.collection->channel_rows;
  // The shorter list sets the number of rows, so neither index runs past its end: 3 channels with
  // 2 tick entries give 2 rows.
  const std::size_t count = std::min(channels.size(), prompt.selected.size());
  for (std::size_t i = 0; i < count; ++i) list.push_back(row(channels[i], prompt.selected[i] != 0));
  return list;
}

int selected_count(const ChannelPrompt& prompt) {
  return int(std::ranges::count_if(prompt.selected, [](std::uint8_t on) { return on != 0; }));
}

}  // namespace

void show_channel_prompt(ui::AppWindow& window, const SharedAppState& state, ChannelPrompt prompt) {
  const QVariantList channels = rows(prompt);
  window.set_zarr_channels(channels);
  window.set_zarr_dialog_title(to_qstring(prompt.label));
  // This is the number of rows, not of ticks, so the prompt is expected to arrive with all its
  // channels ticked.
  window.set_zarr_selected_count(int(channels.size()));
  state->lock()->pending_channel_prompt = std::move(prompt);
  window.set_zarr_dialog_visible(true);
}

std::optional<ChannelPrompt> take_channel_prompt(ui::AppWindow& window, const SharedAppState& state,
                                                 bool open) {
  std::optional<ChannelPrompt> prompt;
  {
    // The tick check and the exchange share one lock, so the selection cannot change between them.
    auto guard = state->lock();
    auto& pending = guard->pending_channel_prompt;
    if (open && pending && selected_count(*pending) == 0) return std::nullopt;
    prompt = std::exchange(pending, std::nullopt);
  }
  window.set_zarr_dialog_visible(false);
  window.set_zarr_channels({});
  window.set_zarr_selected_count(0);
  return prompt;
}

void select_all_zarr_channels(ui::AppWindow& window, const SharedAppState& state, bool all) {
  QVariantList channels;
  int count = 0;
  {
    auto guard = state->lock();
    auto& pending = guard->pending_channel_prompt;
    if (!pending) return;
    std::ranges::fill(pending->selected, all ? 1 : 0);
    channels = rows(*pending);
    count = all ? int(pending->selected.size()) : 0;
  }
  window.set_zarr_channels(channels);
  window.set_zarr_selected_count(count);
}

void set_zarr_channel_selected(ui::AppWindow& window, const SharedAppState& state, int index, bool on) {
  QVariantList channels;
  int count = 0;
  {
    auto guard = state->lock();
    auto& pending = guard->pending_channel_prompt;
    if (!pending || index < 0 || std::size_t(index) >= pending->selected.size()) return;
    pending->selected[std::size_t(index)] = on ? 1 : 0;
    channels = rows(*pending);
    count = selected_count(*pending);
  }
  window.set_zarr_channels(channels);
  window.set_zarr_selected_count(count);
}

}  // namespace app
