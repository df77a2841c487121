// Memory of the on-site API's bounded tables, filled through onsite_route as phones on the
// network would fill them, on a clock the driver moves:
//   - every one of 4,096 addresses' windows at its 30 attempts: requests for an unknown link
//     (they count, and answer 404), then 20,000 link sessions from those addresses (the
//     session table and the registry full);
//   - 256 lookup clients with 10 failed code lookups each, at the global pace the limit
//     allows (120 a minute), so every per-client queue is as long as it can get.
// The peak RSS (VmHWM) is read before the fill, after it, and after a second fill that follows
// a 24-hour sweep (the sweep and the registry's prune as the maintenance tick runs them).
// Targets: the first fill adds at most 32 MiB to the empty tables' peak; the second adds
// nothing: what the sweep after it leaves live is what the first's left (within 64 kB), and its
// peak is at most 1 MiB higher (where the allocator happens to place the same tables again).
//
// Usage: bench_onsite_api_tables
#include <cstdio>
#include <malloc.h>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/random.hpp"
#include "receiver/onsite/api/onsite_api.hpp"
#include "receiver/onsite/router/router.hpp"
#include "receiver/onsite/server/session_registry.hpp"
#include "tests/support/peak_rss.hpp"

namespace {

using namespace pellacrest;
using namespace pellacrest::receiver;

constexpr std::size_t kSessions = 20000;
constexpr std::size_t kAddresses = 4096;
constexpr std::size_t kWindow = 30;
constexpr std::size_t kLookupClients = 256;
constexpr std::size_t kLookupsEach = 10;
constexpr std::int64_t kDay = 86400000;

std::int64_t now_ms = 1767225600000;  // 2026-01-01

OnsiteOrgView fixture_view() {
  OnsiteOrgView view;
  view.handle = "acme";
  view.bz = "bz_acme";
  view.org.name = "Acme";
  view.org.vk = std::string(87, 'V');
  view.org.pk = std::string(1623, 'P');
  view.org.gen = 1;
  view.org.sig = "sig";
  view.org.entry = "Reception";
  OrgCacheLink link;
  link.slug = "front-desk";
  link.lk = "lk_front";
  link.code = "K7Q29XPM";
  view.links.push_back(link);
  return view;
}

std::string address(std::size_t i) { return fmt::format("10.{}.{}.{}", i >> 16 & 0xFF, i >> 8 & 0xFF, i & 0xFF); }

std::string session_body(std::size_t i) {
  nlohmann::ordered_json body;
  std::string room = fmt::format("{:022}", i);
  body["room"] = room;
  body["device"] = "dv_" + std::string(22, 'd');
  body["pk"] = std::string(1623, 'p');
  return body.dump();
}

int post(OnsiteApi& api, OnsiteSessionRegistry& registry, const std::string& slug, std::string body,
         const std::string& client) {
  ApiRequest request;
  request.method = "POST";
  request.path = "/api/links/" + slug + "/sessions";
  request.headers = {{"host", "192.168.1.20:8443"}, {"content-type", "application/json"}};
  request.body = std::move(body);
  request.client = client;
  return onsite_route(request, api, registry).status;
}

int lookup(OnsiteApi& api, OnsiteSessionRegistry& registry, const std::string& code, const std::string& client) {
  ApiRequest request;
  request.method = "GET";
  request.path = "/api/p/c/" + code;
  request.client = client;
  return onsite_route(request, api, registry).status;
}

struct FillCounts {
  std::size_t created = 0;
  std::size_t counted_refusals = 0;
  std::size_t failed_lookups = 0;
  std::size_t other = 0;
};

FillCounts fill(OnsiteApi& api, OnsiteSessionRegistry& registry) {
  FillCounts counts;
  // Every address's window to its limit first (a full session table refuses before the
  // window counts): requests for a link that does not exist still count.
  for (std::size_t a = 0; a < kAddresses; ++a) {
    const std::size_t have = kSessions / kAddresses + (a < kSessions % kAddresses ? 1 : 0);
    for (std::size_t k = have; k < kWindow; ++k) {
      const int status = post(api, registry, "no-such-link", session_body(a), address(a));
      (status == 404 ? counts.counted_refusals : counts.other) += 1;
    }
  }
  // Sessions round the addresses, so each holds 4 or 5 of them.
  for (std::size_t i = 0; i < kSessions; ++i) {
    const int status = post(api, registry, "front-desk", session_body(i), address(i % kAddresses));
    (status == 200 ? counts.created : counts.other) += 1;
  }
  // Failed lookups at the global limit's pace, one every 500 ms, a client's ten in a row, so
  // its queue is never trimmed by a later lookup of its own.
  for (std::size_t n = 0; n < kLookupClients * kLookupsEach; ++n) {
    now_ms += 500;
    const int status = lookup(api, registry, "ZZZZ-ZZZZ", fmt::format("172.16.0.{}", n / kLookupsEach));
    (status == 404 ? counts.failed_lookups : counts.other) += 1;
  }
  return counts;
}

void print_counts(const char* which, const FillCounts& c) {
  std::printf("%s %zu sessions, %zu counted refusals, %zu failed lookups, %zu other answers\n", which, c.created,
              c.counted_refusals, c.failed_lookups, c.other);
}

struct TableSizes {
  std::size_t sessions = 0, registry = 0, addresses = 0, window_times = 0, lookup_clients = 0, lookup_times = 0;
};

TableSizes sizes(OnsiteApi& api, OnsiteSessionRegistry& registry) {
  TableSizes s;
  s.sessions = onsite_session_count(api);
  s.registry = registry.size();
  if (auto w = api.session_windows.lock()) {
    s.addresses = (**w).size();
    for (const auto& [k, q] : **w) s.window_times += q.size();
  }
  if (auto w = api.lookup_windows.lock()) {
    s.lookup_clients = (**w).size();
    for (const auto& [k, q] : **w) s.lookup_times += q.size();
  }
  return s;
}

void print_sizes(const char* when, const TableSizes& s) {
  std::printf("%-22s sessions %zu, registry %zu, addresses %zu (%zu times), lookup clients %zu (%zu times)\n", when,
              s.sessions, s.registry, s.addresses, s.window_times, s.lookup_clients, s.lookup_times);
}

// The maintenance tick's sweep and the registry's prune, a day after everything so far.
void sweep_a_day_later(OnsiteApi& api, OnsiteSessionRegistry& registry) {
  now_ms += kDay + 1;
  onsite_api_sweep(api, now_ms);
  registry.prune();
}

// What malloc has handed out and not had back.
std::size_t live_heap_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace

int main() {
  OnsiteSessionRegistry registry([] { return now_ms; });
  OnsiteApiOps ops;
  const OnsiteOrgView view = fixture_view();
  ops.org_view = [&view] { return std::optional<OnsiteOrgView>(view); };
  ops.receiver_paused = [] { return false; };
  ops.hosts_online = [] { return true; };
  ops.now = [] { return now_ms; };
  ops.random = [](std::size_t n) { return core::random_bytes(n); };
  auto api = onsite_api_new(std::move(ops));

  // The code paths once, so the baseline holds what any running server holds.
  if (post(*api, registry, "front-desk", session_body(0), "192.168.9.9") != 200 ||
      lookup(*api, registry, "k7q2-9xpm", "192.168.9.9") != 200) {
    std::fprintf(stderr, "the fixture view does not serve sessions and lookups\n");
    return 2;
  }
  sweep_a_day_later(*api, registry);
  const long empty_kb = testing::own_peak_rss_kb();

  const FillCounts first = fill(*api, registry);
  const TableSizes full = sizes(*api, registry);
  const long first_kb = testing::own_peak_rss_kb();
  const std::size_t first_live = live_heap_bytes();

  sweep_a_day_later(*api, registry);
  print_sizes("after the 24-h sweep:", sizes(*api, registry));
  const std::size_t first_left = live_heap_bytes();

  const FillCounts second = fill(*api, registry);
  const TableSizes full_again = sizes(*api, registry);
  const long second_kb = testing::own_peak_rss_kb();
  const std::size_t second_live = live_heap_bytes();
  sweep_a_day_later(*api, registry);
  const std::size_t second_left = live_heap_bytes();

  print_counts("first fill:", first);
  print_counts("second fill:", second);
  print_sizes("after the first fill:", full);
  print_sizes("after the second fill:", full_again);
  const long growth_kb = first_kb - empty_kb;
  const long again_kb = second_kb - first_kb;
  const bool full_ok = full.sessions == kSessions && full.registry == kSessions && full.addresses == kAddresses &&
                       full.window_times == kAddresses * kWindow && full.lookup_clients == kLookupClients;
  const bool growth_ok = growth_kb <= 32 * 1024;
  // The allocator may place the second fill a little differently (and the kernel's counters
  // move by up to 64 pages); what a sweep leaves behind must not grow.
  const bool again_ok = again_kb <= 1024 && second_left <= first_left + 64 * 1024;
  std::printf("VmHWM empty %ld kB, after the first fill %ld kB (+%.1f MiB, target <= 32 MiB: %s), after the second "
              "%ld kB (+%ld kB, target <= 1024 kB: %s); tables full: %s\n",
              empty_kb, first_kb, growth_kb / 1024.0, growth_ok ? "met" : "missed", second_kb, again_kb,
              again_ok ? "met" : "missed", full_ok ? "yes" : "no");
  std::printf("live heap after the first fill %.2f MiB, after its sweep %.1f kB; after the second fill %.2f MiB, after "
              "its sweep %.1f kB\n",
              first_live / 1048576.0, first_left / 1024.0, second_live / 1048576.0, second_left / 1024.0);
  return full_ok && growth_ok && again_ok ? 0 : 1;
}
