// The on-site HTTPS server: its shared context and connection permits, the shutdown watch every
// server task holds, the byte stream a connection is served on (TLS or plain TCP, so the
// WebSocket side never sees the TLS or HTTP libraries), the services the router calls, the
// request service itself, and the listener with its accept loop and maintenance tick.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/poison_mutex.hpp"
#include "core/runtime.hpp"
#include "receiver/onsite/headers/headers.hpp"
#include "receiver/onsite/server/request.hpp"

namespace pellacrest::receiver {

namespace detail {
struct WatchState;
}

// The receiving side of a server's shutdown signal. Copies share the one signal.
class ShutdownWatch {
 public:
  bool raised() const;
  // Ends when the signal is raised or its sender is gone (at once when it already is); also
  // ends when the waiting task is cancelled.
  core::Task<void> wait() const;

 private:
  friend class ShutdownSignal;
  explicit ShutdownWatch(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState> state_;
};

// The sending side: raised once; dropping it ends every wait too.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(ShutdownSignal&&) noexcept = default;
  ShutdownSignal& operator=(ShutdownSignal&&) noexcept;
  void raise();
  ShutdownWatch watch() const;

 private:
  std::shared_ptr<detail::WatchState> state_;
};

// One connection's bytes, over TLS or plain TCP. Used by one task at a time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `out`; 0 when the stream has ended or failed.
  virtual core::Task<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // All of `data`; false when the stream failed.
  virtual core::Task<bool> write_all(core::ByteView data) = 0;
  // Closes the connection; later reads and writes fail.
  virtual void close() = 0;
};

struct OnsiteServerContext;

// Proof of one admitted connection; dropping it gives the place back.
class ConnectionPermit {
 public:
  ConnectionPermit(std::shared_ptr<OnsiteServerContext> context, std::string ip);
  ConnectionPermit(ConnectionPermit&& other) noexcept;
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ~ConnectionPermit();
  const std::string& ip() const { return ip_; }

 private:
  std::shared_ptr<OnsiteServerContext> context_;
  std::string ip_;
};

// What the WebSocket side is handed once the 101 answer is written.
struct WsHandoff {
  std::shared_ptr<ByteStream> stream;
  std::string leftover;  // bytes already read past the request head
  std::string target;    // path and query as received
  std::string client;    // the client's IP address text
  ShutdownWatch shutdown;
  ConnectionPermit permit;  // the session's own
};

// The on-site server's sockets, timers and sessions run on io threads of its own rather than on
// the program's shared runtime. One thread, as the relay bench chose: every further one adds a
// cross-thread wake to most deliveries and costs more than it serves below 64 busy rooms.
inline constexpr unsigned kOnsiteIoThreads = 1;

// The parts of on-site mode the server calls; on-site start fills them.
struct OnsiteServices {
  std::string id = "onsite";
  // The API dispatcher; runs on the blocking pool.
  std::function<ApiAnswer(const ApiRequest&)> api_route;
  // Takes an upgraded connection over; called on the connection's task, must not block.
  std::function<void(WsHandoff)> ws_upgrade;
  // The once-a-second maintenance.
  std::function<void()> tick;
};

struct OnsiteServerContext {
  explicit OnsiteServerContext(ShutdownWatch watch) : shutdown(std::move(watch)) {}

  core::Runtime* runtime = nullptr;  // its blocking pool serves files and the API
  std::optional<std::filesystem::path> web_root;
  std::optional<std::string> ca_pem;
  std::optional<std::string> ca_fingerprint;
  ShutdownWatch shutdown;
  std::shared_ptr<OnsiteServices> services;
  std::uint64_t max_connections = 512;
  std::uint64_t max_connections_per_address = 64;
  std::uint64_t header_read_timeout_ms = 10000;  // also bounds an idle persistent connection
  std::uint64_t tls_handshake_timeout_ms = 10000;
  std::uint64_t body_read_timeout_ms = 10000;
  core::PoisonMutex<std::map<std::string, std::uint64_t>> per_address;
  std::atomic<std::int64_t> active_connections{0};
  bool tls = true;
};

// allowance: 0 for a new TCP connection, 1 for a WebSocket upgrade.
std::optional<ConnectionPermit> admit_connection(const std::shared_ptr<OnsiteServerContext>& context,
                                                 std::string_view ip, std::uint64_t allowance);

// A POST body as read for the API.
struct BodyRead {
  enum class Outcome { complete, timed_out, failed };
  Outcome outcome = Outcome::complete;
  std::string bytes;        // what was kept, at most the limit
  bool over_limit = false;  // more than the limit arrived (the rest was read and dropped)
};

struct OnsiteRequest {
  std::string method;
  std::string target;  // as received
  HeaderList headers;  // lower-case names, in order
  // Reads the body to its end under the body time-out, keeping at most `limit` bytes.
  std::function<core::Task<BodyRead>(std::size_t limit)> read_body;
};

struct ServiceAnswer {
  HttpAnswer answer;
  bool close = false;  // end the connection after the answer
  bool drop = false;   // end the connection without any answer
  // Set for a 101: the connection hands its stream to ws_upgrade with this permit.
  std::optional<ConnectionPermit> upgrade_permit;
};

// Routes one request; never fails.
core::Task<ServiceAnswer> onsite_http_service(std::shared_ptr<OnsiteServerContext> context, OnsiteRequest request,
                                              std::string client_ip);

// The wire form of an answer's head: status line, headers in order, and content-length from
// the body when the answer has none (never for 1xx, 204 and 304).
std::string answer_head(const HttpAnswer& answer);

// The TLS server configuration: TLS 1.2 and 1.3 with the default suites, no client
// certificates, no ALPN, the server certificate alone.
class OnsiteTlsConfig;
std::expected<std::shared_ptr<OnsiteTlsConfig>, std::string> onsite_tls_config(core::ByteView cert_der,
                                                                             core::ByteView key_pkcs8);

// A bound TCP listener. Errors: "port_in_use:" and the port; "onsite bind <address> failed: "
// and the error; "local_addr failed: " and the error.
class OnsiteListener;
std::expected<std::shared_ptr<OnsiteListener>, std::string> onsite_bind(core::Runtime& runtime, std::string_view address,
                                                                       std::uint16_t port);
std::uint16_t onsite_listener_port(const OnsiteListener& listener);

// The two server tasks; each watch ends when its task has ended.
struct OnsiteServerTasks {
  ShutdownWatch tick_done;
  ShutdownWatch accept_done;
};
// Spawns the maintenance tick, then the accept loop (plain HTTP when tls is null). Both end on
// the context's shutdown watch; the listener closes when the accept loop ends.
OnsiteServerTasks onsite_server_spawn(core::Runtime& runtime, std::shared_ptr<OnsiteListener> listener,
                                      std::shared_ptr<OnsiteTlsConfig> tls,
                                      std::shared_ptr<OnsiteServerContext> context);
// True when the watched task ended within the time-out.
core::Task<bool> wait_for_end(ShutdownWatch done, std::chrono::milliseconds timeout);

}  // namespace pellacrest::receiver
