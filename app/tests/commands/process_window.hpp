#pragma once
// The command window with the Process commands, the processing-scope dialog, Undo and the Display tab
// wired as the workspace wires them (the context's `open_process_scope` hook included), and small
// documents to process.

#include <vector>

#include "app/commands/edit/history.hpp"
#include "app/commands/process/process.hpp"
#include "app/commands/process/scope.hpp"
#include "app/commands/view/display.hpp"
#include "app/core/handlers.hpp"
#include "app/display/present.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app::testing {

/// A W × H 16-bit C × Z × T document; sample i of plane (c, z, t) is `fill(c, z, t, i)`; channel k
/// displays k·100 … (k + 1)·1000.
template <class Fill>
ij::core::ImageDocument u16_document(std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t z,
                                     std::uint64_t t, Fill fill) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t tt = 0; tt < t; ++tt)
    for (std::uint64_t zz = 0; zz < z; ++zz)
      for (std::uint64_t cc = 0; cc < c; ++cc) {
        std::vector<std::uint16_t> v(w * h);
        for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = std::uint16_t(fill(cc, zz, tt, i));
        slots.push_back(
            ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint16_t>(w, h, v)));
      }
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, ij::core::PixelType::U16);
  auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  for (std::uint64_t k = 0; k < c; ++k) {
    document.displays[k].min = double(k * 100);
    document.displays[k].max = double((k + 1) * 1000);
  }
  document.name = "cells";
  return document;
}

/// A one-plane document of `type` (8-bit or float), 2 × 2.
inline ij::core::ImageDocument one_plane(ij::core::PixelType type) {
  ij::core::SharedPlane plane = type == ij::core::PixelType::F32
                                    ? ij::core::testing::shared_plane_of<float>(2, 2, {1, 2, 3, 4})
                                    : ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4});
  auto document = *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(plane), std::nullopt);
  document.name = "one";
  return document;
}

class ProcessWindow : public CommandWindow {
 protected:
  /// Wires the modules through the real hook, or through a recorder of the requests when `record`.
  void wire(bool record = false) {
    if (record)
      context_->open_process_scope = [this](ui::AppWindow&, std::span<const ij::ops::Operation> operations,
                                            std::string_view label) {
        requests_.push_back({{operations.begin(), operations.end()}, std::string(label)});
      };
    else
      context_->open_process_scope = process_scope_hook(context_->state);
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    handles.display_range_timer = std::make_shared<RerenderTimer>();
    for (auto connectors :
         {process_command_rows(), scope_command_rows(), history_command_rows(), display_command_rows()})
      for (const HandlerRow& c : connectors) c.connect(*window_, handles);
  }
  ij::core::ImageDocument active() { return context_->state->lock()->active_entry()->document; }
  std::optional<ProcessingRequest> pending() { return context_->state->lock()->pending_processing; }

  struct Request {
    std::vector<ij::ops::Operation> operations;
    std::string label;
  };
  std::vector<Request> requests_;
};

}  // namespace app::testing
