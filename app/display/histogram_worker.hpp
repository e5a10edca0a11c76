#pragma once
// The histogram worker: the histogram of the plane on the canvas at full resolution, for the display
// controls, when the canvas was drawn from tiles or a coarser level. The presenter posts the header of the
// result it showed as the job (the newest waiting job wins); the worker checks that the job still fits the
// document shown, reads the document's own plane whole and hands the histogram, or the read error, to the
// UI thread. It keeps its last histogram, so asking again for the same plane reads nothing.
//
// Lock order: the application-state lock only around the currency test, never while reading.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/display/render_worker.hpp"

namespace app {

using SharedHistogram = std::shared_ptr<const ij::core::PlaneHistogram>;
/// A plane's histogram, or the text of the error that prevented it.
using HistogramOutcome = std::variant<SharedHistogram, std::string>;

/// The worker's body, run once per job taken from its slot. Its own thread only.
class PlaneHistogramWorker {
 public:
  /// Hands one outcome to the UI thread; `reused` marks the outcome kept from an earlier job.
  using Deliver = std::function<void(RenderHeader job, HistogramOutcome outcome, bool reused)>;

  PlaneHistogramWorker(SharedAppState state, Deliver deliver)
      : state_(std::move(state)), deliver_(std::move(deliver)) {}
  void operator()(RenderHeader job);

 private:
  struct Last {
    std::weak_ptr<const ij::core::Hyperstack> stack;  // weak: a dropped stack is never taken for a new one
    std::uint64_t c = 0, z = 0, t = 0;
    HistogramOutcome outcome;
  };
  SharedAppState state_;
  Deliver deliver_;
  std::optional<Last> last_;
};

}  // namespace app
