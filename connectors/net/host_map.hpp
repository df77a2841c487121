// A host-to-address map that only tests set: accounts that must name a provider's real hosts
// reach loopback servers instead. Connecting looks the host up here first; TLS still checks the
// certificate against the name asked for. Empty in every normal run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::connectors {

// Host names are compared ASCII case-insensitively; a later entry for a host replaces one.
void mail_host_map_set(std::string_view host, std::string_view address);
void mail_host_map_clear();
std::optional<std::string> mail_host_map_lookup(std::string_view host);

}  // namespace pellacrest::connectors
