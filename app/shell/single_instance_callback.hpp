// What the running copy does with the folder and arguments a later copy forwarded: links go
// to the deep-link facility (which raises its new-url event), and the program's window comes
// to the front.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

// Runs on the main thread. `args` has the later copy's program path first; the working folder
// is not used.
void single_instance_callback(platform::desktop::App& app, std::vector<std::string> args,
                              std::string working_folder);

}  // namespace pellacrest::app
