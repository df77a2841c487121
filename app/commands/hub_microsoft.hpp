// vadu_microsoft_sign_in and vadu_microsoft_reauth: Microsoft sign-in of mail accounts through
// the system browser. The body runs in the command's own task (no body task); the work is the
// hub's (hub/email/ms_reauth.hpp).
#pragma once

#include "app/commands/command_registry.hpp"

namespace pellacrest::app {

core::Task<Answer> vadu_microsoft_sign_in(HubCall call);
core::Task<Answer> vadu_microsoft_reauth(HubCall call);

}  // namespace pellacrest::app
