/*
 * Derives the permission list and the window grants from the same command table, so a command
 * added there reaches both.
 */
#include "app/commands/permission_tables.hpp"

#include <algorithm>

#include "app/commands/command_table.hpp"

namespace pellacrest::app {

std::vector<Permission> application_permissions() {
  std::vector<Permission> out;
  for (const auto& c : command_table()) {
    out.push_back({"allow-" + kebab_case(c.name), std::string(c.name), true});
    out.push_back({"deny-" + kebab_case(c.name), std::string(c.name), false});
  }
  // The loop adds allow and deny in pairs; sorting puts the allow entries first.
  std::sort(out.begin(), out.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return out;
}

platform::desktop::AccessTable resolved_grants() {
  platform::desktop::AccessTable table;
  for (const auto& c : command_table()) table.grants.emplace(std::string(c.name), std::string(c.caller));
  // These two are not rows of the command table, so they are added by hand.
  table.grants.emplace("plugin:event|listen", std::string(kHubLabel));
  table.grants.emplace("plugin:event|unlisten", std::string(kHubLabel));
  return table;
}

}  // namespace pellacrest::app
