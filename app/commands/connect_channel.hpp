// vadu_connect_channel: this build connects no channel through it; e-mail accounts go through
// vadu_connect_email. The answer is made in the command's own task, with no body task.
#pragma once

#include <optional>
#include <string>

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

// The "not_supported" answer for the requested kind (absent, "email_imap" or any other).
Json connect_channel_answer(const std::optional<std::string>& kind);

// Reads kind, label, settings and credentialsRef (the harness refuses mistyped ones); only
// kind is used.
core::Task<Answer> vadu_connect_channel(HubCall call);

}  // namespace pellacrest::app
