// The on-site API's state and operations: the organisation's public card, link codes and link
// sessions for phones on the local network, answered from the organisation view only (never
// the online service). Each table has its own lock; the operations run on the blocking pool.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/bytes.hpp"
#include "core/poison_mutex.hpp"
#include "receiver/onsite/api/availability.hpp"
#include "receiver/onsite/api/link_session.hpp"
#include "receiver/onsite/api/org_view.hpp"
#include "receiver/onsite/server/session_registry.hpp"

namespace pellacrest::receiver {

struct OnsiteApiOps {
  std::function<std::optional<OnsiteOrgView>()> org_view;
  std::function<bool()> receiver_paused;
  std::function<bool()> hosts_online;
  std::function<std::int64_t()> now;
  std::function<core::Bytes(std::size_t)> random;
  std::function<void(const LinkSession&)> on_session;  // may be empty
};

struct OnsiteApi {
  OnsiteApiOps ops;
  core::PoisonMutex<std::map<std::string, LinkSession>> sessions;
  core::PoisonMutex<std::unordered_map<std::string, std::deque<std::int64_t>>> session_windows;
  core::PoisonMutex<std::unordered_map<std::string, std::deque<std::int64_t>>> lookup_windows;
  core::PoisonMutex<std::deque<std::int64_t>> lookup_global;
};

std::shared_ptr<OnsiteApi> onsite_api_new(OnsiteApiOps ops);

// What an operation answers: `status` 200 with `body`, or an error status with its code and
// message (the router writes both forms).
struct ApiOutcome {
  int status = 200;
  nlohmann::ordered_json body;
  std::string code;
  std::string message;
};

ApiOutcome public_card(OnsiteApi& api, std::string_view handle, std::optional<std::string_view> slug);
ApiOutcome link_code_lookup(OnsiteApi& api, std::string_view code, const std::string& client);
// Records the new session's token in `registry` once the answer passed its checks.
ApiOutcome create_link_session(OnsiteApi& api, OnsiteSessionRegistry& registry, std::string_view slug,
                               std::string_view body, const std::string& client);

// The six defaults, each of the policy's `accepts` copied over them.
nlohmann::ordered_json accepts_with_defaults(const OnsiteOrgView& view);
// Upper case (ASCII), separators dropped, 1 and I as L, eight characters of the code alphabet.
std::optional<std::string> normalize_link_code(std::string_view text);
// The policy of the view: reach, pause, hours (policy, else card) and hoursMode.
AvailabilityPolicy availability_policy(const OnsiteOrgView& view);

std::optional<std::string> onsite_session_room(OnsiteApi& api, const std::string& session_id);
std::size_t onsite_session_count(OnsiteApi& api);
// Sessions older than a day and address windows older than a minute go.
void onsite_api_sweep(OnsiteApi& api, std::int64_t t);

}  // namespace pellacrest::receiver
