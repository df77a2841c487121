// On-site mode's start, stop and restore: the organisation step, the shared services (session
// registry, API, room hub, hub core), the certificates and listener, the two server tasks, and
// the status the window and the engine are told. Starts run one at a time; a stop never waits
// for a start's network.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/api/onsite_api.hpp"
#include "receiver/onsite/api/org_refresh.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite/hubcore/hub_core.hpp"
#include "receiver/onsite/server/server.hpp"
#include "receiver/onsite/server/session_registry.hpp"
#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

inline constexpr std::chrono::milliseconds kOnsiteTaskWait{3000};

// What the running server's tasks and connections share.
struct OnsiteServiceParts {
  SharedOnsiteHub hub;
  std::shared_ptr<OnsiteSessionRegistry> sessions;
  std::shared_ptr<OnsiteApi> api;
  std::shared_ptr<LoopbackHubCore> hub_core;
};

// One maintenance pass: the hub's sweep, the registry's pruning and the API's sweep.
void onsite_services_tick(const OnsiteServiceParts& parts, std::int64_t now);

// Closes every hub connection with 1001 "going_away", then forgets the legs.
void onsite_ws_close_going_away(const OnsiteServiceParts& parts);

class OnsiteServerHandle final : public OnsiteServer {
 public:
  // `io` runs the server's sockets, timers and sessions and ends with the handle; `blocking` is
  // the program's runtime, whose pool waits for `io` to wind down.
  OnsiteServerHandle(OnsiteServiceParts parts, std::shared_ptr<OnsiteServices> services, SharedOrgView org_view,
                     ShutdownSignal shutdown, std::vector<ShutdownWatch> tasks, std::unique_ptr<core::Runtime> io,
                     core::Runtime* blocking);
  ~OnsiteServerHandle() override;

  std::shared_ptr<HubCore> hub_core() override { return parts_.hub_core; }
  // Raises the shutdown signal and closes the hub's connections.
  void shutdown() override;
  void org_view_replace(const OrgCache& cache) override;
  // shutdown(), then waits for each server task at most `wait`; a task still running is left
  // to end by itself. Then the server's io threads are stopped once their sessions have ended.
  core::Task<void> stop(std::chrono::milliseconds wait = kOnsiteTaskWait);

  const OnsiteServiceParts& parts() const { return parts_; }
  std::string server_pin;
  std::string leg_prefix = "engine-leg:";
  std::optional<std::string> ca_regenerated;
  std::uint16_t port = 0;

 private:
  OnsiteServiceParts parts_;
  std::shared_ptr<OnsiteServices> services_;
  SharedOrgView org_view_;
  ShutdownSignal shutdown_;
  core::PoisonMutex<std::vector<ShutdownWatch>> tasks_;
  core::PoisonMutex<std::unique_ptr<core::Runtime>> io_;
  core::Runtime* blocking_ = nullptr;
};

// Closes the legs of a server taken out of the state, then stops it (awaiting its tasks when it
// is one of ours).
core::Task<void> onsite_server_stop_async(std::shared_ptr<OnsiteServer> server);

// The start: the link address (empty when none could be chosen) or one failure code:
// "needs_pairing", "needs_cache", "stale_cache", "web_bundle_missing", "port_in_use" or
// "onsite_start_failed".
core::Task<std::expected<std::string, std::string>> onsite_start(ReceiverHandle rx);

// Runs `body` holding the start lock, so it never overlaps a start (the window's switch off).
core::Task<void> onsite_with_start_lock(ReceiverHandle rx, std::function<core::Task<void>()> body);

// One pass of the hourly refresh: nothing while on-site mode is off or the receiver is not
// business-paired; a new cache is written and handed to the running server.
core::Task<void> org_refresh_pass(ReceiverHandle rx);
// An hour's sleep, then a pass, for ever.
core::Task<void> org_refresh_loop(ReceiverHandle rx);

}  // namespace pellacrest::receiver
