/*
 * Connects the window's two projection callbacks to the jobs that compute them: each table row
 * names a callback and its wiring step, and its lambda passes on the window, the shared context
 * and, for Z Project, the method code.
 */
#include "app/commands/stacks.hpp"

#include <memory>

#include "app/commands/document_jobs.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr HandlerRow stack_row_table[] = {
    {"generate_mip", WiringStep::History,
     with_context<&ui::AppWindow::on_generate_mip>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           start_max_projection(w, context);
         })},
    {"run_z_project", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_z_project>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context, quint8 method) {
           start_z_projection(w, context, method);
         })},
};

}  // namespace

std::span<const HandlerRow> stack_command_rows() { return stack_row_table; }

}  // namespace app
