// The receiver's HTTP clients towards the organisation service: one client per use with its own
// whole-request time-out, sends run on the runtime's blocking pool, no redirects, reply bodies
// capped at 262144 bytes; the clock and sleeper the pairing loop waits with; the service-address
// check for addresses the service hands out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receiver/pairing/http/service_request.hpp"
#include "receiver/receiver_state.hpp"
#include "core/runtime.hpp"

namespace pellacrest::receiver {

inline constexpr std::int64_t kPairingClientTimeoutMs = 15000;
inline constexpr std::int64_t kRevokeClientTimeoutMs = 8000;
inline constexpr std::int64_t kUpdateClientTimeoutMs = 10000;
inline constexpr std::int64_t kPairingPollIntervalMs = 2000;
inline constexpr std::int64_t kPairingDeadlineMs = 900000;

class ServiceHttpClient {
 public:
  virtual ~ServiceHttpClient() = default;
  // Safe from several tasks at once.
  virtual core::Task<std::expected<ServiceResponse, ServiceSendError>> send(ServiceRequest request) = 0;
};

// Milliseconds since 1970 (core::now_unix_ms by default).
using Clock = std::function<std::int64_t()>;
// Waits that long on the current task's executor; throws when the task is aborted.
using Sleeper = std::function<core::Task<void>(std::int64_t ms)>;

struct ReceiverHttpClients {
  std::shared_ptr<ServiceHttpClient> pairing;  // 15000 ms: lookup, register, poll, on-site JSON
  std::shared_ptr<ServiceHttpClient> second;   // 8000 ms: the unpair revoke
  std::shared_ptr<ServiceHttpClient> update;   // 10000 ms: the update check
  Clock clock;
  Sleeper sleeper;
  std::int64_t poll_interval_ms = kPairingPollIntervalMs;
  std::int64_t pairing_deadline_ms = kPairingDeadlineMs;
};

// A client over libcurl with that whole-request time-out, the optional CA file of the service
// configuration, and sends on `runtime`'s blocking pool (inline when null);
// "http_client_unavailable" when libcurl cannot give one.
std::expected<std::shared_ptr<ServiceHttpClient>, std::string_view> receiver_http_client_build(
    std::int64_t timeout_ms, core::Runtime* runtime, std::optional<std::filesystem::path> ca_file);
// The stand-by: every send fails at once as a transport failure.
std::shared_ptr<ServiceHttpClient> service_http_client_standby();
// receiver_http_client_build, or the stand-by when it fails.
std::shared_ptr<ServiceHttpClient> receiver_http_client_new(std::int64_t timeout_ms, core::Runtime* runtime,
                                                            std::optional<std::filesystem::path> ca_file);

// The three clients (15000, 8000, 10000 ms), the system clock and the runtime's timer.
ReceiverHttpClients receiver_http_clients(core::Runtime* runtime, std::optional<std::filesystem::path> ca_file);

// The receiver's shared set, built on first use from its runtime and the CA file of its service
// configuration. Takes the receiver lock briefly; never call it with that lock held.
std::shared_ptr<const ReceiverHttpClients> receiver_http_clients_get(ReceiverState& rx);
// Puts a set in the slot in place of the built one (tests: fake clients, clock and sleeper).
void receiver_http_clients_install(ReceiverState& rx, std::shared_ptr<const ReceiverHttpClients> clients);

// GET of a JSON document: "network" on a send failure, "status <n>" outside 200..299,
// "invalid_json" for a body that is not JSON.
core::Task<std::expected<nlohmann::ordered_json, std::string>> receiver_http_send_json(ServiceHttpClient& client,
                                                                                     std::string url);

}  // namespace pellacrest::receiver
