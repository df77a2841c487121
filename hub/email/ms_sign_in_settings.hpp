// What Microsoft sign-in of mail accounts takes from the build: the application (client) id,
// none in a build without one, and the flow's endpoints and wait. Kept in HubState so tests can
// point the flow at stand-ins.
#pragma once

#include <optional>
#include <string>

#include "connectors/microsoft_oauth/ms_sign_in.hpp"

namespace pellacrest::hub {

struct MsSignInSettings {
  std::optional<std::string> client_id;  // none: both sign-in commands answer "not_configured"
  connectors::MsSignInOptions flow;
};

// The build's client id (PELLACREST_MS_CLIENT_ID) and Microsoft's own endpoints.
MsSignInSettings ms_sign_in_settings_default();

}  // namespace pellacrest::hub
