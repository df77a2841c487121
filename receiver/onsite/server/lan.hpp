// The machine's IPv4 addresses on the local network, best first, with the name of the network
// interface each belongs to, and its host name: what phones are told to reach and what the
// server certificate names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::receiver {

// One IPv4 address found on an interface that is up and running.
struct LanCandidate {
  std::string name;  // the interface's name
  std::string ip;    // dotted decimal
  bool loopback = false;
  std::size_t index = 0;  // position among the kept candidates
};

struct LanAddress {
  std::string ip;
  std::string name;
  bool is_virtual = false;
  bool operator==(const LanAddress&) const = default;
};

// 0 for 192.168.x, 1 for 10.x, 2 for 172.16-31.x, 3 for 100.64-127.x, 4 for anything else.
int lan_ip_rank(std::string_view ip);
// Container, VM, tunnel and VPN interfaces (by name).
bool is_virtual_adapter(std::string_view name);
// Wi-Fi and Ethernet interfaces (by name).
bool is_preferred_adapter(std::string_view name);

// Drops loopback and link-local (169.254.x) candidates and repeated addresses (the first
// stays), then sorts: virtual last, then by rank, preferred first, system order.
std::vector<LanAddress> rank_lan_addresses(std::vector<LanCandidate> candidates);
// Every IPv4 address of the interfaces that are up and running, in the system's order.
std::vector<LanCandidate> lan_adapter_addresses();
std::vector<LanAddress> onsite_lan_addresses();

// The machine's host name when it is set and valid UTF-8; else empty.
std::vector<std::string> onsite_host_names();

}  // namespace pellacrest::receiver
