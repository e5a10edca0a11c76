/*
 * Keeps the worker threads in one list until they are joined, and makes the shared state and
 * counters before any starter can copy the bundle.
 */
#include "app/core/app_context.hpp"

#include <fmt/format.h>

#include <system_error>

#include "ij-core/invariant.hpp"

namespace app {

void Engine::start_thread(std::string_view name, std::function<void()> body) {
  try {
    threads_.emplace_back(std::move(body));
  } catch (const std::system_error& error) {
    ij::core::invariant_failure(fmt::format("Unable to start the {} worker: {}", name, error.what()));
  }
  // Reached only once the thread exists; `join` leaves the names, so `started()` still lists them
  // afterwards.
  names_.emplace_back(name);
}

void Engine::join() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
  // Lets the destructor's `join` follow an explicit one with nothing left to wait for.
  threads_.clear();
}

// Six empty functions: with this default the loop in `create_model_and_engine` starts nothing.
DisplayWorkerStarts display_worker_starts() { return {}; }

AppContext create_model_and_engine(std::weak_ptr<ui::AppWindow> window, Engine& engine,
                                   const DisplayWorkerStarts& starts) {
  AppContext context;
  context.state = std::make_shared<AppStateCell>();
  context.render_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.tile_overview_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.copy_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.window = std::move(window);
  context.view_token = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.presented_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.cells = std::make_shared<WindowCells>();
  // Array order matters: a bundle copied by one starter lacks the senders that later starters
  // store.
  for (const auto& start : starts)
    if (start) start(engine, context);
  return context;
}

}  // namespace app
