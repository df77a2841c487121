// The process entry: the assistant-bridge mode, the refusal of the browser override
// variables, the context built on its own 8 MiB thread, then the application and its loop.
// Every way out is an exit code: 0, 1 (bridge failed), 2 (refused variable), 101 (fatal).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::core {
class Runtime;
}  // namespace pellacrest::core

namespace pellacrest::app {

inline constexpr int kExitRefused = 2;
inline constexpr int kExitFatal = 101;
// A later copy that could not hand its arguments to the running one.
inline constexpr int kExitNotForwarded = 3;
inline constexpr std::string_view kNotForwardedLine =
    "Pellacrest Receiver: another copy is running on this data folder and could not be reached; "
    "this start was not handed over.";

// "Pellacrest Receiver: {name} is not allowed in a release build." (no line break)
std::string format_webview2_env_refusal(std::string_view variable);

// The first refused variable that is set and not empty, in the fixed order; none otherwise.
// `getenv` is the lookup (std::getenv by default), so tests can pass their own environment.
std::optional<std::string> refused_environment_variable(
    const std::function<const char*(const char*)>& getenv);

// The assistant bridge mode; answers its exit code.
int mcp_stdio_main();

// The setup hook, run once on the main thread when the loop is ready; `args` is the command line.
std::expected<void, std::string> app_setup(platform::desktop::App& app, core::Runtime& runtime,
                                           const std::vector<std::string>& args);

// Runs the whole process and answers its exit code.
int app_main(int argc, char** argv);

}  // namespace pellacrest::app
