/*
 * Finds the IPv4 addresses at which this machine can be reached and puts the likeliest one first.
 * System access and judgement are kept apart: one step reads the interface list and the host name,
 * and the ranking step works purely on the text of addresses and names. Control runs from the
 * adapter listing into the ranking, which filters, sorts and converts the entries. No state
 * survives between calls, and a failing system call gives an empty result rather than an error.
 */
#include "receiver/onsite/server/lan.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <tuple>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

// The dot-separated part after a four-character prefix, as an unsigned 16-bit number.
bool second_part_between(std::string_view ip, std::string_view prefix, unsigned low, unsigned high) {
  if (!ip.starts_with(prefix)) return false;
  const std::string_view rest = ip.substr(prefix.size());
  const std::string_view part = rest.substr(0, rest.find('.'));
  std::uint16_t value = 0;
  const auto r = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size()) return false;
  return value >= low && value <= high;
}

}  // namespace

int lan_ip_rank(std::string_view ip) {
  if (ip.starts_with("192.168.")) return 0;
  if (ip.starts_with("10.")) return 1;
  if (second_part_between(ip, "172.", 16, 31)) return 2;
  if (second_part_between(ip, "100.", 64, 127)) return 3;
  return 4;
}

bool is_virtual_adapter(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  // These match only at the start of the name, which is why "utun" is listed beside "tun"; the
  // second list matches anywhere in it.
  for (std::string_view p : {"docker", "veth", "br-", "virbr", "vboxnet", "vmnet", "utun", "tun", "tap", "wg", "zt"}) {
    if (lower.starts_with(p)) return true;
  }
  for (std::string_view p : {"vethernet", "virtualbox", "hyper-v", "wsl", "docker", "tailscale", "vpn"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

bool is_preferred_adapter(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  // "vethernet" contains "ethernet", so such an adapter passes here too; the ranking stays right
  // because it compares the virtual flag first.
  for (std::string_view p : {"wi-fi", "wifi", "wlan", "ethernet"}) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return lower.starts_with("en") || lower.starts_with("eth");
}

std::vector<LanAddress> rank_lan_addresses(std::vector<LanCandidate> candidates) {
  std::vector<LanCandidate> kept;
  for (auto& c : candidates) {
    if (c.loopback || c.ip.starts_with("169.254.")) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const LanCandidate& k) { return k.ip == c.ip; })) continue;
    c.index = kept.size();
    kept.push_back(std::move(c));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const LanCandidate& a, const LanCandidate& b) {
    const auto key = [](const LanCandidate& c) {
      return std::tuple(is_virtual_adapter(c.name), lan_ip_rank(c.ip), !is_preferred_adapter(c.name), c.index);
    };
    return key(a) < key(b);
  });
  std::vector<LanAddress> out;
  for (auto& c : kept) {
    // Worked out before the name is moved from.
    const bool is_virtual = is_virtual_adapter(c.name);
    out.push_back({std::move(c.ip), std::move(c.name), is_virtual});
  }
  return out;
}

std::vector<LanCandidate> lan_adapter_addresses() {
  std::vector<LanCandidate> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    // Up and with a carrier: an interface that is up but unplugged carries nobody's traffic.
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_RUNNING) == 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({core::to_valid_utf8(it->ifa_name), text, (it->ifa_flags & IFF_LOOPBACK) != 0, 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<LanAddress> onsite_lan_addresses() { return rank_lan_addresses(lan_adapter_addresses()); }

std::vector<std::string> onsite_host_names() {
  // gethostname may leave a truncated name unterminated; the spare last byte stays zero and ends
  // the string.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  const std::string text(name);
  if (text.empty() || !core::is_valid_utf8(text)) return {};
  return {text};
}

}  // namespace pellacrest::receiver
