// A host-to-address map that only tests set: accounts that must name a provider's real hosts
// reach loopback servers instead. Connecting looks the host up here first, and the route's CA
// is trusted for that host when the account gives none (provider accounts may not carry one);
// TLS still checks the certificate against the name asked for. Empty in every normal run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::connectors {

struct MailHostRoute {
  std::string address;     // what connect() resolves instead of the host
  std::uint16_t port = 0;  // 0: the port asked for
  std::string ca_pem;      // extra trusted roots for the host; empty: none
};

// Host names are compared ASCII case-insensitively; a later route for a host replaces one.
void mail_host_map_set(std::string_view host, MailHostRoute route);
void mail_host_map_clear();
std::optional<MailHostRoute> mail_host_map_lookup(std::string_view host);

}  // namespace pellacrest::connectors
