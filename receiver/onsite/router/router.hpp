// The on-site API dispatcher: matches "/api/..." routes, checks the Origin of state-changing
// requests and writes each operation's outcome as the API's JSON answer.
#pragma once

#include "receiver/onsite/api/onsite_api.hpp"
#include "receiver/onsite/headers/headers.hpp"
#include "receiver/onsite/server/request.hpp"
#include "receiver/onsite/server/session_registry.hpp"

namespace pellacrest::receiver {

ApiAnswer onsite_route(const ApiRequest& request, OnsiteApi& api, OnsiteSessionRegistry& registry);

}  // namespace pellacrest::receiver
