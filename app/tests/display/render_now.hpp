#pragma once
// Renders a plane job at once on the calling thread, as the plane-render worker would, for the tests of
// what is presented.

#include <memory>
#include <vector>

#include "app/display/render_worker.hpp"

namespace app::testing {

/// Every result the plane-render worker publishes for `job`, in order.
inline std::vector<RenderResult> render_now(const SharedAppState& state, PlaneJob job) {
  std::vector<RenderResult> results;
  auto mailbox = std::make_shared<RenderMailbox>();
  PlaneRenderWorker worker({state,
                            mailbox,
                            [&] {
                              auto [a, b] = mailbox->take_both();
                              if (a) results.push_back(std::move(*a));
                              if (b) results.push_back(std::move(*b));
                              return true;
                            },
                            {}});
  worker(std::move(job));
  return results;
}

}  // namespace app::testing
