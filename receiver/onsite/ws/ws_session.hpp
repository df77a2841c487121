// One WebSocket connection of the on-site server after its 101: the reader hands complete
// messages to the room hub, the writer sends what the hub queues, the keepalive pings. The
// three run on one strand, so the TLS stream is never entered from two threads; the hub's
// sends from other threads only push to a guarded queue and post a wake.
#pragma once

#include <chrono>
#include <functional>

#include "core/runtime.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"
#include "receiver/onsite/server/server.hpp"

namespace pellacrest::receiver {

struct WsSessionLimits {
  std::chrono::milliseconds keepalive{20000};
  std::chrono::milliseconds shutdown_grace{300};
  std::chrono::milliseconds close_wait{5000};
  std::chrono::milliseconds writer_wait{5500};
};

// Runs one upgraded connection to its end; the permit goes with the handoff.
core::Task<void> onsite_ws_session(WsHandoff handoff, SharedOnsiteHub hub, WsSessionLimits limits);

// What fills OnsiteServices::ws_upgrade: each handoff becomes a session on a strand of its own.
std::function<void(WsHandoff)> onsite_ws_upgrade_service(core::Runtime& runtime, SharedOnsiteHub hub,
                                                        WsSessionLimits limits = {});

}  // namespace pellacrest::receiver
