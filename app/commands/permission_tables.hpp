// The application's permission list ("allow-"/"deny-" plus each command in kebab case) and
// the resolved grants: for each command key, the one window label whose own pages may call it.
// The framework checks every call against the grants before the invoke handler runs.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

struct Permission {
  std::string identifier;  // "allow-vadu-draft-send"
  std::string command;     // "vadu_draft_send"
  bool allow = true;
};

// 120 permissions, sorted by identifier; no scopes, no default set.
std::vector<Permission> application_permissions();

// 62 keys: the 60 commands and the event facility's listen and unlisten (hub only).
platform::desktop::AccessTable resolved_grants();

}  // namespace pellacrest::app
