// The sockets of the assistant link: binding its loopback listeners and the accept loop with
// its connection tasks. Asio stays inside mcp_http_server.cpp; callers see opaque listeners.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace pellacrest::hub {

struct HubState;

// Set once the accept loop has closed its listeners (or never got to start).
struct LinkLoopEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;  // guarded by mutex
};
// True when the loop ended within `limit`.
bool link_loop_wait_end(LinkLoopEnd& end, std::chrono::milliseconds limit);

struct LinkSockets;

// One or two bound, listening sockets; closed when dropped unused.
struct BoundLink {
  std::unique_ptr<LinkSockets> sockets;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // "127.0.0.1:<port>", then "[::1]:<port>"

  BoundLink();
  BoundLink(BoundLink&&) noexcept;
  BoundLink& operator=(BoundLink&&) noexcept;
  ~BoundLink();
};

struct LinkBindFailure {
  int error_number = 0;  // errno of the failed step
  bool address_in_use = false;
};

// 127.0.0.1 on `port` (0: any), then [::1] on the port bound; an IPv6 failure is ignored.
// Both sockets are close-on-exec, so no program this process starts inherits them.
std::expected<BoundLink, LinkBindFailure> assistant_link_bind(core::Runtime& runtime, std::uint16_t port);

// Starts the accept loop under `name`; it owns the listeners and its connection tasks, and
// marks `end` once its listeners are closed.
void assistant_link_spawn_accept_loop(core::Runtime& runtime, std::string name, BoundLink bound,
                                      std::weak_ptr<HubState> hub, std::shared_ptr<LinkLoopEnd> end);

}  // namespace pellacrest::hub
