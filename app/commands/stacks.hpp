#pragma once
// Image ▸ Stacks: the Z projections. Generate MIP and Z Project run on command threads of
// commands/document_jobs and open their result in a new tab.

#include <span>

#include "app/workspace/wiring.hpp"

namespace app {

/// The connectors of `generate_mip` and `run_z_project`, for the wiring table.
[[nodiscard]] std::span<const HandlerConnector> stack_command_connectors();

}  // namespace app
