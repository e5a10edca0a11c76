/*
 * Moves one callable into a detached thread and turns a failed start into an invariant failure.
 */
#include "app/core/command_thread.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "ij-core/invariant.hpp"

namespace app {

void spawn_command_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    // Covers the start only: an exception that escapes the body on its own thread ends the process
    // through std::terminate.
    ij::core::invariant_failure(fmt::format("Unable to start the {} thread: {}", name, error.what()));
  }
}

}  // namespace app
