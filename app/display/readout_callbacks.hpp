#pragma once
// The window side of the pointer read-out: the three callbacks that ask for it or clear it, and the
// completion that shows a worker's answer on the UI thread when it is still current.

#include <memory>
#include <span>

#include "app/core/handlers.hpp"
#include "app/display/pixel_readout.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// `clear_pointer_readout`: forgets the read-outs of `readout` (`cancel_pixel_readout`) and empties
/// `pointer_readout`. UI thread.
void clear_pointer_readout(ui::AppWindow& window, const PixelReadout& readout);

/// The handler rows of `clear_pointer_readout`, `plane_value_at` and `viewer_pointer_hover`.
[[nodiscard]] std::span<const HandlerRow> pointer_readout_rows();

/// How the worker hands an answer back: posted to the UI thread, where it is shown in `pointer_readout`
/// when the window still exists, the generation has not moved on and the active entry still matches the
/// request. An answer that cannot be posted is dropped. Holds a weak handle to the window only.
[[nodiscard]] ReadoutDeliver ui_readout_deliver(std::weak_ptr<ui::AppWindow> window);

}  // namespace app
