#pragma once
// Image ▸ Stacks: the Z projections. Generate MIP and Z Project run on command threads of
// commands/document_jobs and open their result in a new tab.

#include <span>

#include "app/core/handlers.hpp"

namespace app {

/// The handler rows of `generate_mip` and `run_z_project`.
[[nodiscard]] std::span<const HandlerRow> stack_command_rows();

}  // namespace app
