#include "app/core/command_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace app {

void spawn_command_thread(std::string_view name, std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Unable to start the %.*s thread: %s\n", static_cast<int>(name.size()), name.data(),
                 error.what());
    std::abort();
  }
}

}  // namespace app
