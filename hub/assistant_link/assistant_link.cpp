/*
 * Runs the assistant link on one AssistantLinkState guarded by one lock: its sessions, call
 * windows, pairing code and listener. Functions ending in `_at` do the work at a given time, and
 * their wrappers read the hub clock, take the lock and call them. A present listener is what marks
 * the link as on: start publishes it after binding the port, and stop takes it out together with
 * everything that depended on it. Store work goes through run_blocking, before or without the link
 * lock.
 */
#include "hub/assistant_link/assistant_link.hpp"

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/io_error_text.hpp"
#include "core/unicode.hpp"
#include "hub/assistant_link/mcp_http_server.hpp"
#include "hub/assistant_link/random_label.hpp"
#include "hub/error_codes.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/store/settings_store.hpp"
#include "platform/autostart/autostart.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Elapsed time from a stamp; a stamp in the future counts as no time at all.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t stamp) { return now > stamp ? now - stamp : 0; }

// Each accept loop has a name of its own in the runtime's table, so two hubs on one runtime
// (or a stop and the next start) never replace each other's loop.
std::atomic<std::uint64_t> g_loop_number{1};

// How long a stop off the runtime waits for the listeners to close.
constexpr std::chrono::seconds kStopWait{3};

Json client_json(const StoredAssistantClient& client) {
  Json out = Json::object();
  out["id"] = client.client_id;
  out["name"] = client.name;
  out["pairedAtMs"] = client.paired_at_ms;
  out["lastUsedAtMs"] = client.last_used_at_ms ? Json(*client.last_used_at_ms) : Json(nullptr);
  return out;
}

}  // namespace

// Takes the lock even when it is poisoned, so one failed holder does not disable the link. Used as
// a temporary, the guard lasts until the end of the full expression, which covers a call made on
// the state it yields.
core::PoisonMutex<AssistantLinkState>::Guard assistant_link_lock(HubState& hub) {
  return hub.assistant_link.lock_ignoring_poison();
}

AssistantLinkLimits assistant_link_limits(HubState& hub) { return assistant_link_lock(hub)->limits; }

// A session idle for exactly kSessionIdleMs is already dropped. One stamped later than `now` has
// an elapsed time of 0 and stays.
void assistant_prune_idle(std::unordered_map<std::string, McpSession>& sessions, std::uint64_t now) {
  std::erase_if(sessions, [now](const auto& entry) { return elapsed(now, entry.second.last_used_at_ms) >= kSessionIdleMs; });
}

// Unpaired sessions are never hit, since an empty client_id equals no string.
void assistant_prune_client(std::unordered_map<std::string, McpSession>& sessions, std::string_view client_id) {
  std::erase_if(sessions, [client_id](const auto& entry) { return entry.second.client_id == client_id; });
}

void assistant_session_insert_at(AssistantLinkState& link, std::string id, std::string_view protocol_version,
                                 std::uint64_t now) {
  // Idle sessions go first, so that a live one is evicted only when the table is still full
  // afterwards.
  assistant_prune_idle(link.sessions, now);
  if (link.sessions.size() >= kSessionLimit) {
    // The least recently used unpaired session goes first; a paired one only when all are.
    auto victim = link.sessions.end();
    // With a paired session last used at 10 and unpaired ones at 50 and 30, the one at 30 goes:
    // being unpaired outranks age, and age decides only between equals. On a tie the first one met
    // stays the victim.
    for (auto it = link.sessions.begin(); it != link.sessions.end(); ++it) {
      if (victim == link.sessions.end()) {
        victim = it;
        continue;
      }
      const bool it_paired = it->second.client_id.has_value();
      const bool victim_paired = victim->second.client_id.has_value();
      if (it_paired != victim_paired) {
        if (!it_paired) victim = it;
      } else if (it->second.last_used_at_ms < victim->second.last_used_at_ms) {
        victim = it;
      }
    }
    // The table holds at least kSessionLimit entries here, so the loop has set `victim` and the
    // iterator is valid to erase.
    link.sessions.erase(victim);
  }
  // A new session starts without a client; assistant_session_bind adds one later.
  link.sessions.insert_or_assign(std::move(id), McpSession{std::string(protocol_version), std::nullopt, now});
}

std::optional<std::string> assistant_session_new(HubState& hub, std::string_view protocol_version) {
  auto bytes = random_label_32(link_label::session_id);
  if (!bytes) return std::nullopt;
  std::string id = core::hex_lower(core::ByteView(*bytes));
  const std::uint64_t now = hub_now_ms(hub);
  assistant_session_insert_at(*assistant_link_lock(hub), id, protocol_version, now);
  return id;
}

std::optional<SessionSeen> assistant_session_touch_at(AssistantLinkState& link, std::string_view session_id,
                                                      std::uint64_t now) {
  auto it = link.sessions.find(std::string(session_id));
  if (it == link.sessions.end()) return std::nullopt;
  // An expired session is removed here as well, because pruning otherwise waits for the next
  // insert. Last used at 1000, it is still alive at 3600999 and gone at 3601000.
  if (elapsed(now, it->second.last_used_at_ms) >= kSessionIdleMs) {
    link.sessions.erase(it);
    return std::nullopt;
  }
  it->second.last_used_at_ms = now;
  // Returns copies, so the caller can go on using them after the lock is released and the session
  // has ended.
  return SessionSeen{it->second.client_id, it->second.protocol_version};
}

std::optional<SessionSeen> assistant_session_touch(HubState& hub, std::string_view session_id) {
  // The clock is read before the lock, so another caller may already have stored a later stamp;
  // elapsed() counts that as 0 instead of wrapping around.
  const std::uint64_t now = hub_now_ms(hub);
  return assistant_session_touch_at(*assistant_link_lock(hub), session_id, now);
}

bool assistant_session_end(HubState& hub, std::string_view session_id) {
  return assistant_link_lock(hub)->sessions.erase(std::string(session_id)) > 0;
}

// Replaces any earlier client of the session and leaves its last use unchanged.
bool assistant_session_bind(HubState& hub, std::string_view session_id, std::string_view client_id) {
  auto link = assistant_link_lock(hub);
  auto it = link->sessions.find(std::string(session_id));
  if (it == link->sessions.end()) return false;
  it->second.client_id = std::string(client_id);
  return true;
}

// Sliding window for each key, oldest stamp in front. With limit 2 and calls allowed at 0 and
// 10000, one at 30000 is refused, and one at 60000 passes because the stamp 0 has just left the
// window. A limit of 0 refuses every call.
bool assistant_rate_allow_at(AssistantLinkState& link, std::string_view key, std::uint64_t limit, std::uint64_t now) {
  auto& window = link.rate_windows[std::string(key)];
  while (!window.empty() && elapsed(now, window.front()) >= kRateWindowMs) window.pop_front();
  // A refused call is not counted, so it does not make the wait longer.
  if (window.size() >= limit) return false;
  window.push_back(now);
  return true;
}

bool assistant_rate_allow(HubState& hub, std::string_view key, std::uint64_t limit) {
  const std::uint64_t now = hub_now_ms(hub);
  return assistant_rate_allow_at(*assistant_link_lock(hub), key, limit, now);
}

// A client that was never used is due at once; otherwise the write is due from exactly
// kClientTouchSpacingMs after the last one.
bool assistant_client_touch_due(const StoredAssistantClient& client, std::uint64_t now) {
  return !client.last_used_at_ms || elapsed(now, *client.last_used_at_ms) >= kClientTouchSpacingMs;
}

core::Task<void> assistant_client_touch(HubStateHandle hub, StoredAssistantClient client) {
  const std::uint64_t now = hub_now_ms(*hub);
  if (!assistant_client_touch_due(client, now)) co_return;
  client.last_used_at_ms = now;
  // Captures by reference are valid on the blocking thread because `hub` and `client` are
  // parameters kept in the coroutine's frame, which stays until the awaited call is done.
  auto update = [&hub, &client, now]() { return store_assistant_client_update(*hub->store, client, now); };
  (void)co_await hub->runtime->run_blocking(update);
}

Json assistant_pairing_status_at(const AssistantLinkState& link, std::uint64_t now) {
  Json pairing = Json::object();
  const auto& code = link.pairing_code;
  // A code is already inactive at the very millisecond of expiresAtMs. Without a listener even a
  // fresh code is reported as inactive.
  if (code && !code->used && link.listener && now < code->expires_at_ms) {
    pairing["active"] = true;
    pairing["expiresAtMs"] = code->expires_at_ms;
  } else {
    pairing["active"] = false;
  }
  return pairing;
}

// Also serves as the test for whether the link is on. The value is the port reported by the bind,
// not the configured one.
std::optional<std::uint16_t> assistant_link_port(HubState& hub) {
  auto link = assistant_link_lock(hub);
  if (!link->listener) return std::nullopt;
  return link->listener->port;
}

std::string assistant_link_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

core::Task<HubResult> assistant_link_start(HubStateHandle hub) {
  // Two starts on one fixed port could both bind; only one of them would then listen.
  auto gate = co_await hub->assistant_link_start_gate.lock();
  // Checked under the gate, so a start that waited for another one finds its listener and succeeds
  // without binding again.
  if (assistant_link_port(*hub)) co_return HubResult{};
  const std::uint16_t port = assistant_link_limits(*hub).port;
  auto bound = assistant_link_bind(*hub->runtime, port);
  if (!bound) {
    const char* code = bound.error().address_in_use ? "port_in_use" : "link_unavailable";
    // Keeps a pointer to a string literal, which needs no owner. The code stays in the status
    // until a later start succeeds; a stop does not clear it.
    assistant_link_lock(*hub)->error_code = code;
    co_return std::unexpected(core::app_error_new(
        code, fmt::format("the local assistant connection cannot listen on port {}: {}", port,
                          core::io_error_kind_text(bound.error().error_number))));
  }
  // Taken only after the bind and held to the end, with no co_await in between, so the lock never
  // spans a suspension.
  auto link = assistant_link_lock(*hub);
  if (link->listener) co_return HubResult{};  // `bound` closes its listeners as it goes
  LinkListener listener;
  // Addresses and port are copied out now because `bound` is moved into the accept loop below.
  listener.addresses = bound->addresses;
  listener.port = bound->port;
  listener.task_name = fmt::format("assistant-link#{}", g_loop_number.fetch_add(1, std::memory_order_relaxed));
  // Shared with the accept loop, so a stop can still wait on it after the listener has left the
  // state.
  listener.loop_end = std::make_shared<LinkLoopEnd>();
  // Spawning and publishing happen under one lock. Otherwise a stop could run between them, find
  // no listener and leave a loop running that nobody aborts.
  assistant_link_spawn_accept_loop(*hub->runtime, listener.task_name, std::move(*bound), hub, listener.loop_end);
  link->listener = std::move(listener);
  link->error_code = nullptr;
  co_return HubResult{};
}

void assistant_link_stop(HubState& hub) {
  std::optional<LinkListener> listener;
  {
    auto link = assistant_link_lock(hub);
    listener = std::move(link->listener);
    // Moving from an optional leaves it holding a moved-from value, so without this reset the link
    // would still look switched on.
    link->listener.reset();
    link->pairing_code.reset();
    link->sessions.clear();
    link->rate_windows.clear();
    if (listener && hub.runtime != nullptr) hub.runtime->abort(listener->task_name);
  }
  // A quit or a test waits for the listeners to be closed, so the port is free at once.
  if (listener && hub.runtime != nullptr && !hub.runtime->running_in_this_thread()) {
    // Runs with the link lock released. On a runtime thread the wait is skipped, as it could block
    // the very thread the loop needs to finish. A second stop has no listener and does not wait.
    link_loop_wait_end(*listener->loop_end, kStopWait);
  }
}

// Only stores the choice; it neither starts nor stops the listeners.
core::Task<HubResult> assistant_link_setting_save(HubStateHandle hub, bool enabled) {
  auto put = [&hub, enabled]() {
    return hub_setting_put(*hub->store, setting_key_assistant_link, StoredLinkSetting{enabled},
                           static_cast<std::uint64_t>(core::now_unix_ms()));
  };
  auto written = co_await hub->runtime->run_blocking(put);
  if (!written) co_return std::unexpected(hub_error_code(written.error(), "storage_error"));
  co_return HubResult{};
}

core::Task<Json> assistant_link_status(HubStateHandle hub) {
  if (auto ready = hub_store_handles(*hub); !ready) co_return core::command_failure_json(ready.error());
  auto list = [&hub]() { return store_assistant_clients_list(*hub->store); };
  auto clients = co_await hub->runtime->run_blocking(list);
  if (!clients) co_return core::command_failure_json(hub_error_code(clients.error(), "storage_error"));
  Json stdio = Json::array();
  // Must come before the lock below, because assistant_stdio_command takes the same lock itself.
  for (auto& part : assistant_stdio_command(*hub)) stdio.push_back(std::move(part));

  const std::uint64_t now = hub_now_ms(*hub);
  Json out = Json::object();
  // Everything that awaits or reads the store is done by now, so what follows is one consistent
  // in-memory snapshot of the link.
  auto link = assistant_link_lock(*hub);
  const bool listening = link->listener.has_value();
  // While the link is off, the configured port stands in, so "url" and "port" are always filled.
  const std::uint16_t port = listening ? link->listener->port : link->limits.port;
  Json pairing = assistant_pairing_status_at(*link, now);
  Json addresses = Json::array();
  if (listening) {
    for (const auto& a : link->listener->addresses) addresses.push_back(a);
  }
  out["ok"] = true;
  out["enabled"] = listening;
  out["listening"] = listening;
  out["url"] = assistant_link_url(port);
  out["port"] = port;
  out["addresses"] = std::move(addresses);
  out["pairing"] = std::move(pairing);
  Json list_json = Json::array();
  for (const auto& c : *clients) list_json.push_back(client_json(c));
  out["clients"] = std::move(list_json);
  out["stdioCommand"] = std::move(stdio);
  if (link->error_code != nullptr) out["errorCode"] = link->error_code;
  co_return out;
}

std::vector<std::string> assistant_stdio_command(HubState& hub) {
  // A program set in the state wins over the running executable. If it is set but empty, the
  // answer is empty too, with no fallback.
  std::optional<std::string> program = assistant_link_lock(hub)->stdio_program;
  if (!program) {
    auto exe = platform::autostart::current_executable();
    if (exe) program = exe->string();
  }
  // The path ends up in JSON, and nlohmann's dump throws by default on text that is not UTF-8.
  if (!program || program->empty() || !core::is_valid_utf8(*program)) return {};
  return {std::move(*program), "mcp-stdio"};
}

std::string assistant_stdio_command_text(HubState& hub) {
  const std::vector<std::string> command = assistant_stdio_command(hub);
  if (command.empty()) return "pellacrest mcp-stdio";
  const std::string& path = command.front();
  // A list of allowed characters, so anything else, such as a space, `$` or a backslash, leads to
  // quoting.
  const bool plain = path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                     std::string::npos;
  if (plain) return path + " mcp-stdio";
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the string, adds an escaped
  // quote and opens it again: /opt/it's/p becomes '/opt/it'\''s/p'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "' mcp-stdio";
}

}  // namespace pellacrest::hub
