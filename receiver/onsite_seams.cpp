#include "receiver/onsite_seams.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace pellacrest::receiver {

void IdleHostPairing::load(ReceiverStore& store) {
  if (!store.secrets || !store.secrets->pair) return;
  const auto& pair = *store.secrets->pair;
  if (pair.role != std::optional<std::string>("host") || pair.guest.has_value() || store.config.paired) return;
  // The outcome is not reported: a failed save leaves the secrets as they were.
  (void)receiver_secrets_edit(store, [](StoredSecrets& s) { s.pair.reset(); });
}

namespace {

int address_rank(std::uint32_t host_order) {
  const std::uint8_t a = host_order >> 24, b = (host_order >> 16) & 0xff;
  if (a == 192 && b == 168) return 0;
  if (a == 10) return 1;
  if (a == 172 && b >= 16 && b <= 31) return 2;
  if (a == 169 && b == 254) return 4;
  return 3;
}

}  // namespace

std::vector<LanAddress> onsite_lan_addresses() {
  struct Ranked {
    int rank;
    LanAddress address;
  };
  std::vector<Ranked> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    found.push_back({address_rank(ntohl(in->sin_addr.s_addr)), LanAddress{text, it->ifa_name}});
  }
  ::freeifaddrs(list);
  std::stable_sort(found.begin(), found.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  std::vector<LanAddress> out;
  for (auto& r : found)
    if (std::none_of(out.begin(), out.end(), [&](const LanAddress& a) { return a.address == r.address.address; }))
      out.push_back(std::move(r.address));
  return out;
}

}  // namespace pellacrest::receiver
