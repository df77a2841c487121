// A thread that must end on its own (a blocking library call that cannot be cut) is handed over
// here instead of being detached: join_retired_runtimes() (core/runtime.hpp) joins it with the
// retired runtimes before main returns.
#pragma once

#include <thread>

namespace pellacrest::core {

void retire_thread(std::thread thread);

}  // namespace pellacrest::core
