#pragma once
// A command that takes longer than a UI frame runs on a thread of its own, started for that one command
// and never joined: it computes, then posts its result to the UI thread. It holds the context bundle only
// weakly, so a command still running at teardown keeps no worker slot open.

#include <functional>
#include <string_view>

namespace app {

/// Starts `body` on a new detached thread. A thread that cannot be started ends the program with
/// "Unable to start the {name} thread: {reason}". Any thread.
void spawn_command_thread(std::string_view name, std::function<void()> body);

}  // namespace app
