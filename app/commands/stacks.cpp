#include "app/commands/stacks.hpp"

#include <memory>

#include "app/commands/document_jobs.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

void connect_generate_mip(ui::AppWindow& window, const WiringHandles& h) {
  window.on_generate_mip([weak = h.window, context = std::make_shared<const AppContext>(h.context)] {
    if (const auto w = weak.lock()) start_max_projection(*w, context);
  });
}

void connect_run_z_project(ui::AppWindow& window, const WiringHandles& h) {
  window.on_run_z_project(
      [weak = h.window, context = std::make_shared<const AppContext>(h.context)](quint8 method) {
        if (const auto w = weak.lock()) start_z_projection(*w, context, method);
      });
}

constexpr HandlerRow stack_connectors[] = {
    {"generate_mip", WiringStep::History, {connect_generate_mip, capture::window | capture::context}},
    {"run_z_project", WiringStep::Edit, {connect_run_z_project, capture::window | capture::context}},
};

}  // namespace

std::span<const HandlerRow> stack_command_rows() { return stack_connectors; }

}  // namespace app
