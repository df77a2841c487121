// What the assistant link's fuzz targets share: one hub on a private in-memory store for the
// process, its link listening on a port of the system's choosing (the Host guard names it), no
// call windows to run out, one paired program's token and one open MCP session.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/mcp_jsonrpc.hpp"
#include "hub/assistant_link/pairing.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub::fuzz {

struct LinkRig {
  core::Runtime runtime{core::Runtime::Options{2, 2}};
  HubStateHandle hub;
  std::uint16_t port = 0;
  std::string token;
  std::string session;

  LinkRig() {
    auto store = hub_store_open_in_memory();
    if (!store) std::abort();
    hub = hub_runtime_build(runtime, "bz_local", "dev-1", DeviceProfile::desktop_ac, *store);
    {
      auto link = assistant_link_lock(*hub);
      link->limits.port = 0;
      link->limits.per_client_per_minute = std::numeric_limits<std::uint64_t>::max();
      link->limits.unpaired_per_minute = std::numeric_limits<std::uint64_t>::max();
    }
    if (!runtime.block_on(assistant_link_start(hub))) std::abort();
    port = assistant_link_port(*hub).value_or(0);
    const nlohmann::ordered_json code = assistant_link_pair_code_new(*hub);
    nlohmann::ordered_json args = {{"code", code.value("code", std::string())}, {"clientName", "Fuzz"}};
    const nlohmann::ordered_json paired = runtime.block_on(assistant_pair(hub, args, std::nullopt));
    token = paired.value("token", std::string());
    session = assistant_session_new(*hub, "2025-06-18").value_or("");
    if (token.empty() || session.empty()) std::abort();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

// Made on first use; lives for the process, as its runtime's threads outlast main.
inline LinkRig& link_rig() {
  static LinkRig* rig = new LinkRig();
  return *rig;
}

}  // namespace pellacrest::hub::fuzz
