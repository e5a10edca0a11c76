#pragma once
// Image ▸ Stacks and Image ▸ Hyperstacks: the Z projections (Generate MIP and Z Project run on command
// threads of document/document_jobs and open their result in a new tab), the commands that restructure
// stacks (Concatenate, Reslice, Reverse, RGB Color, RGB Stack, Stack to Images, Images to Stack) and the
// hyperstack shapes. The restructuring runs on the UI thread after the state lock is released: the stacks
// are shared snapshots, and every result plane is a view read when first needed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/stack.hpp"

namespace app {

/// A document over `stack` named `title` with the active document's calibration; with `keep_displays` and
/// as many channels as the active document, also its channel displays and composite flag (else the
/// displays computed from the data). Replaces the active image as the undo step "Image edit" or opens a
/// new tab; a replacing document keeps the view (`keep_view_of`). "no image" without an active image; the
/// `StackError` text when the document cannot be built.
[[nodiscard]] std::expected<void, std::string> add_stack_result(ui::AppWindow& window,
                                                                const AppContext& context,
                                                                ij::core::SharedStack stack,
                                                                std::string title, bool replace,
                                                                bool keep_displays);

/// `run_stack_command` (a `ui::StackOperation` code): the plane-view check, then the operation on the active
/// image (or on every open image for Concatenate and Images to Stack), its result as a new tab or in place
/// of the active image; refusals and operation errors in the status line, nothing changed. Unknown codes do
/// nothing.
void run_stack_command(ui::AppWindow& window, const AppContext& context, std::uint8_t code);

/// `convert_hyperstack`: 0 opens the Hyperstack parameter dialog, 1 turns the active image into one plain
/// stack of all its planes; after the plane-view check.
void convert_hyperstack(ui::AppWindow& window, const AppContext& context, std::uint8_t operation);

/// The handler rows of `generate_mip`, `run_z_project`, `run_stack_command` and `convert_hyperstack`.
[[nodiscard]] std::span<const HandlerRow> stack_command_rows();

}  // namespace app
