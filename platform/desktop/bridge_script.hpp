// The framework's global API object, injected into every webview at document start:
// command invocation (JSON arguments or a raw body with headers), channels, event listening.
#pragma once

#include <string>

namespace pellacrest::platform::desktop {

// Script text that defines window.__PELLACREST__ once per page.
std::string bridge_script();

}  // namespace pellacrest::platform::desktop
