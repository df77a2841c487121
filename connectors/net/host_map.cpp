/*
 * Keeps a process-wide table from host name to route behind one mutex; setting and looking up both
 * trim and lower-case the name first, so " Mail.Test" and "mail.test" share one entry.
 */
#include "connectors/net/host_map.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "core/ascii.hpp"

namespace pellacrest::connectors {
namespace {

struct HostMap {
  std::mutex mutex;
  std::map<std::string, MailHostRoute, std::less<>> entries;  // guarded by mutex
};

HostMap& host_map() {
  static HostMap map;
  return map;
}

}  // namespace

void mail_host_map_set(std::string_view host, MailHostRoute route) {
  auto& map = host_map();
  std::lock_guard lock(map.mutex);
  map.entries.insert_or_assign(core::ascii_lower(core::ascii_trim(host)), std::move(route));
}

void mail_host_map_clear() {
  auto& map = host_map();
  std::lock_guard lock(map.mutex);
  map.entries.clear();
}

std::optional<MailHostRoute> mail_host_map_lookup(std::string_view host) {
  auto& map = host_map();
  std::lock_guard lock(map.mutex);
  if (map.entries.empty()) return std::nullopt;
  auto it = map.entries.find(core::ascii_lower(core::ascii_trim(host)));
  if (it == map.entries.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later set or clear cannot change what the caller
  // holds.
  return it->second;
}

}  // namespace pellacrest::connectors
