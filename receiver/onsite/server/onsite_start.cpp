/*
 * Brings the on-site server up, replaces it, takes it down and keeps its organisation data fresh.
 * A start holds the start lock throughout, copies its inputs under the receiver lock, and releases
 * that lock before fetching, stopping the old server and launching the new one. The epoch ties
 * these steps together: taking a server out raises it, and a start that finds another value than
 * it remembered gives up. The handle owns the io threads, so both stopping and dropping it pass
 * them to a different thread to be joined.
 */
#include "receiver/onsite/server/onsite_start.hpp"

#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/random.hpp"
#include "receiver/answers.hpp"
#include "receiver/bridge/ui_bridge.hpp"
#include "receiver/onsite/cert/cert.hpp"
#include "receiver/onsite/firewall/firewall.hpp"
#include "receiver/onsite/headers/headers.hpp"
#include "receiver/onsite/router/router.hpp"
#include "receiver/onsite/server/lan.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/onsite/ws/ws_session.hpp"
#include "receiver/pairing/http/service_http.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/system/system_ops.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;

namespace {

using StartResult = std::expected<std::string, std::string>;

constexpr std::string_view kStartFailed = "onsite_start_failed";

StartResult failed(std::string_view code) { return std::unexpected(std::string(code)); }

// What the start and the hourly refresh read under the receiver lock.
struct OnsiteInputs {
  OrgStepInputs org;
  std::optional<std::string> org_id;
  std::optional<std::string> device_id;
  std::optional<std::string> configured_address;
  std::optional<fs::path> web_root;
  std::optional<fs::path> data_folder;
  fs::path store_dir;
  bool server_running = false;
  // The state's onsite_epoch at the moment of reading; start_locked compares it after its fetch to
  // notice that something changed meanwhile.
  std::uint64_t epoch = 0;
};

// The caller holds the receiver lock. Everything is copied out, so the lock can be released before
// the network steps that use the result.
OnsiteInputs read_inputs(const ReceiverInner& in, std::int64_t now) {
  OnsiteInputs out;
  const DesktopConfig& config = in.store.config;
  // While the store is locked the receiver counts as not business-paired for the organisation
  // step, whatever the configuration says.
  const bool open = in.store.lock_reason == LockReason::none;
  out.org.business_paired = open && config.paired && config.paired->mode == "business";
  if (config.paired) {
    out.org.paired_handle = config.paired->handle;
    out.org_id = config.paired->org;
  }
  // An empty handle is treated as absent, so later steps have one case to test.
  if (out.org.paired_handle && out.org.paired_handle->empty()) out.org.paired_handle.reset();
  out.org.api_base = in.endpoints.api;
  out.org.links = config.onsite.links;
  out.org.cache = receiver_org_cache_read(in.store.data_dir);
  out.org.now = now;
  // Without loaded secrets there is no device id, and a start then ends with "needs_pairing".
  if (in.store.secrets) out.device_id = in.store.secrets->identity.device_id;
  out.configured_address = config.onsite.address;
  out.web_root = in.web_bundle_index;
  out.data_folder = in.data_folder;
  out.store_dir = in.store.data_dir;
  out.server_running = in.onsite_server != nullptr;
  out.epoch = in.onsite_epoch;
  return out;
}

// A missing root gives false, and the error_code overload turns a file system error into false
// instead of an exception.
bool has_index(const std::optional<fs::path>& root) {
  std::error_code ec;
  return root && fs::is_regular_file(*root / "index.html", ec);
}

// Call with the receiver lock held. The epoch rises even when no server was there, so a start
// still under way sees the change. The caller stops the returned server after releasing the lock,
// because stopping waits.
std::shared_ptr<OnsiteServer> take_server(ReceiverInner& in) {
  ++in.onsite_epoch;
  return std::exchange(in.onsite_server, nullptr);
}

// The parts of a new server; the closures hold the receiver weakly, so the server kept in the
// receiver state does not keep the state alive.
OnsiteServiceParts build_parts(const ReceiverHandle& rx, const SharedOrgView& view, const std::string& token,
                               const std::string& device, const std::string& org) {
  // The order below matters: the hub's credential check needs the session registry, and the hub
  // core needs both the hub and the API.
  std::weak_ptr<ReceiverState> weak = rx;
  OnsiteServiceParts parts;
  parts.sessions = std::make_shared<OnsiteSessionRegistry>([] { return core::now_unix_ms(); });

  OnsiteApiOps ops;
  // Returns a copy made under the view's lock, so a request keeps one consistent view while
  // org_view_replace installs another.
  ops.org_view = [view]() -> std::optional<OnsiteOrgView> {
    auto guard = view->lock();
    if (!guard) return std::nullopt;
    return **guard;
  };
  // A receiver that is already gone counts as not paused.
  ops.receiver_paused = [weak] {
    auto rx = weak.lock();
    return rx && rx->paused.load();
  };
  ops.hosts_online = [weak] {
    auto rx = weak.lock();
    if (!rx) return false;
    auto inner = rx->inner.lock();
    return inner && (*inner)->links_up.contains("doorbell:cloud");
  };
  ops.now = [] { return core::now_unix_ms(); };
  ops.random = [](std::size_t n) { return core::random_bytes(n); };
  ops.on_session = onsite_session_notice(rx);
  parts.api = onsite_api_new(std::move(ops));

  OnsiteHubConfig hub;
  hub.clock = [] { return core::now_unix_ms(); };
  hub.join_timeout_ms = 15000;
  hub.idle_timeout_ms = 600000;
  hub.connections_per_address = 32;
  // The inputs carry a bare pointer to the registry; the shared pointer captured beside it keeps
  // the registry alive as long as the check.
  hub.credential_check = [inputs = WsCredentialInputs{token, device, org, parts.sessions.get()},
                          sessions = parts.sessions](std::string_view target) {
    return ws_credential_from_target(target, inputs);
  };
  // While paused, only a credential of the receiver kind gets through; a connection with no
  // credential is held back like the rest.
  hub.pause_test = [weak](std::string_view, const std::optional<WsCredential>& credential, std::string_view) {
    auto rx = weak.lock();
    const bool paused = rx && rx->paused.load();
    return paused && (!credential || credential->kind != WsCredential::Kind::receiver);
  };
  parts.hub = std::make_shared<core::PoisonMutex<OnsiteHub>>(hub_state_new(std::move(hub)));
  parts.hub_core = std::make_shared<LoopbackHubCore>(
      token, parts.hub, [api = parts.api](std::string_view session_id) {
        return onsite_session_room(*api, std::string(session_id));
      });
  return parts;
}

// Steps that fail with a detailed text, reported by code only.
struct Launch {
  std::shared_ptr<OnsiteServerHandle> handle;
};

// Needs device_id and org_id to be set, since both are dereferenced unchecked; start_locked tests
// them first. Error texts are detailed here and reduced to codes by the caller.
std::expected<Launch, std::string> launch(const ReceiverHandle& rx, const OnsiteInputs& inputs, const OrgCache& cache,
                                          const std::string& token, std::uint16_t port) {
  core::Runtime* runtime = rx->runtime;
  if (runtime == nullptr) return std::unexpected(std::string("no runtime"));
  auto view = std::make_shared<core::PoisonMutex<OnsiteOrgView>>(org_view_from_cache(cache));
  OnsiteServiceParts parts = build_parts(rx, view, token, *inputs.device_id, *inputs.org_id);

  std::vector<std::string> lan;
  for (const LanAddress& a : onsite_lan_addresses()) lan.push_back(a.ip);
  const std::vector<std::string> hosts = onsite_host_names();
  const std::int64_t now = core::now_unix_ms();
  // With a data folder the certificates belong to its "onsite" subfolder; without one they are
  // made for this run. Both cover the LAN addresses and host names gathered above.
  auto certs = inputs.data_folder ? ensure_onsite_certificates(*inputs.data_folder / "onsite", lan, hosts, now)
                                  : onsite_ephemeral_certificates(lan, hosts, now);
  if (!certs) return std::unexpected(certs.error());
  auto tls = onsite_tls_config(certs->server_cert, certs->server_key.view());
  if (!tls) return std::unexpected("tls config failed: " + tls.error());
  // Created after the certificate and TLS steps, so a failure there returns before any io threads
  // exist.
  auto io = std::make_unique<core::Runtime>(core::Runtime::Options{kOnsiteIoThreads, 1});
  auto listener = onsite_bind(*io, "0.0.0.0", port);
  if (!listener) return std::unexpected(listener.error());

  auto services = std::make_shared<OnsiteServices>();
  services->api_route = [api = parts.api, sessions = parts.sessions](const ApiRequest& request) {
    return onsite_route(request, *api, *sessions);
  };
  services->ws_upgrade = onsite_ws_upgrade_service(*io, parts.hub);
  // The closure copies the parts, so the hub, registry and API outlive any tick that is still
  // running.
  services->tick = [parts] { onsite_services_tick(parts, core::now_unix_ms()); };

  // The context gets only a watch. The signal itself moves into the handle below, because dropping
  // it would end every wait and shut the new server down.
  ShutdownSignal shutdown;
  auto context = std::make_shared<OnsiteServerContext>(shutdown.watch());
  // The program's runtime, used for blocking work; the sockets and server tasks run on io instead.
  context->runtime = runtime;
  context->web_root = inputs.web_root;
  context->ca_pem = certs->ca_cert_pem;
  context->ca_fingerprint = certs->ca_fingerprint;
  context->services = services;
  context->max_connections = 512;
  context->max_connections_per_address = 64;
  context->header_read_timeout_ms = 10000;
  context->tls = true;
  // Must come before io moves into the handle. The move passes on ownership only, so the runtime
  // the tasks run on stays at the same address.
  OnsiteServerTasks tasks = onsite_server_spawn(*io, *listener, *tls, context);

  auto handle = std::make_shared<OnsiteServerHandle>(parts, services, view, std::move(shutdown),
                                                     std::vector<ShutdownWatch>{tasks.tick_done, tasks.accept_done},
                                                     std::move(io), runtime);
  handle->server_pin = certificate_pin(certs->server_cert);
  handle->ca_regenerated = certs->ca_regenerated;
  // Taken from the bound listener, not from the requested port; the link address is built with
  // this value.
  handle->port = onsite_listener_port(**listener);
  return Launch{std::move(handle)};
}

// The firewall state is only information for the window, so any exception becomes a default state
// and the start goes on.
core::Task<FirewallState> firewall_probe(core::Runtime& runtime) {
  try {
    co_return co_await runtime.run_blocking([] { return onsite_firewall_state(false); });
  } catch (...) {
    co_return FirewallState{};
  }
}

// Runs with the start lock held by onsite_start. The receiver lock is taken only in short blocks
// and never kept across a co_await, so a stop can get in between.
core::Task<StartResult> start_locked(ReceiverHandle rx) {
  auto clients = receiver_http_clients_get(*rx);
  OnsiteInputs inputs;
  {
    auto inner = rx->inner.lock();
    if (!inner) co_return failed(kStartFailed);
    inputs = read_inputs(**inner, core::now_unix_ms());
  }

  OrgStepResult step = co_await onsite_org_step(*clients->pairing, inputs.org);
  // A refreshed cache is written before the later checks, so it is kept even if this start fails
  // or a stop wins. A failed write is ignored.
  if (step.refreshed && step.cache) {
    if (auto inner = rx->inner.lock()) (void)receiver_org_cache_write((*inner)->store.data_dir, *step.cache);
  }
  // An error of the organisation step is reported first, ahead of "needs_pairing" and
  // "web_bundle_missing". Failing at any of these checks leaves a running server untouched.
  if (!step.cache) co_return failed(step.cache.error());
  const OrgCache cache = std::move(*step.cache);
  if (!inputs.org_id || inputs.org_id->empty() || !inputs.device_id || inputs.device_id->empty())
    co_return failed("needs_pairing");
  if (!has_index(inputs.web_root)) co_return failed("web_bundle_missing");

  std::shared_ptr<OnsiteServer> previous;
  std::uint64_t epoch = 0;
  {
    auto inner = rx->inner.lock();
    if (!inner) co_return failed(kStartFailed);
    // A stop came while this start fetched: it wins.
    if ((*inner)->onsite_epoch != inputs.epoch) co_return failed(kStartFailed);
    // Remember the raised epoch, not the one read at the beginning. If that was 4, taking the
    // server makes it 5, and a stop that moves it to 6 makes the test before publishing fail.
    previous = take_server(**inner);
    epoch = (*inner)->onsite_epoch;
  }
  // Awaited before launching, because the old listener may still hold the port the new one binds.
  co_await onsite_server_stop_async(std::move(previous));

  // Each start has a fresh token, shared by the credential check and the hub core, so a token from
  // an earlier server does not match.
  const std::string token = random_bytes_b64(32);
  auto launched = launch(rx, inputs, cache, token, rx->onsite_port.load());
  // The listener's error is "port_in_use:" followed by the port, hence the prefix test; every
  // other launch error becomes the general code.
  if (!launched) co_return failed(launched.error().starts_with("port_in_use") ? "port_in_use" : kStartFailed);
  std::shared_ptr<OnsiteServerHandle> handle = std::move(launched->handle);

  FirewallState firewall = co_await firewall_probe(*rx->runtime);

  const auto addresses = rx->lan_addresses ? rx->lan_addresses() : onsite_list_addresses();
  std::vector<std::string> ips, names;
  for (const LanAddress& a : addresses) {
    ips.push_back(a.ip);
    names.push_back(a.name);
  }
  // Without a picked address there is no link, yet the start still succeeds and returns an empty
  // string.
  const std::optional<std::string> picked = onsite_pick_address(ips, inputs.configured_address);
  std::optional<OnsiteLinkUrls> urls;
  if (picked) {
    std::string vk;
    if (auto it = cache.org.find("vk"); cache.org.is_object() && it != cache.org.end() && it->is_string())
      vk = it->get<std::string>();
    urls = onsite_entry_link_url(*picked, handle->port, cache.handle, vk);
  }

  // Stays false when the lock fails or the epoch moved; the server is then already serving but
  // unknown to the state, so it has to be stopped here.
  bool stored = false;
  if (auto inner = rx->inner.lock()) {
    ReceiverInner& in = **inner;
    if (in.onsite_epoch == epoch) {
      in.onsite_server = handle;
      OnsiteState state;
      state.enabled = true;
      state.running = true;
      state.addresses = ips;
      if (!addresses.empty()) state.addressNames = names;
      state.selected = picked;
      if (urls) {
        state.url = urls->page;
        state.qrUrl = urls->entry;
      }
      state.firewall = firewall;
      // Replaces the whole status, including any earlier error text. The server, status and
      // configuration change under one lock, so no reader sees only some of them.
      in.onsite = std::move(state);
      DesktopConfig config = in.store.config;
      config.onsite.enabled = true;
      (void)receiver_config_write(in.store, std::move(config));
      stored = true;
    }
  }
  if (!stored) {
    // Stopped while starting: this server must not outlive the stop.
    co_await onsite_server_stop_async(handle);
    co_return failed(kStartFailed);
  }

  if (handle->ca_regenerated) {
    receiver_log_event(*rx, "warn", "onsite.ca_regenerated", Json::object());
    std::string text = onsite_status_text(*rx, *handle->ca_regenerated);
    // Set after the status was replaced above, which would otherwise have wiped this text.
    if (auto inner = rx->inner.lock()) (*inner)->onsite.error = std::move(text);
  }
  // Sent once the new state is stored and the receiver lock released.
  receiver_shell(*rx)->push_to_engine(Json{{"type", "onsite"}, {"leg", true}});
  receiver_push_state(*rx);
  co_return urls ? urls->page : std::string();
}

// The io threads cannot be joined from one of their own, nor where waiting could block the
// caller: another thread waits for them, and the program joins that one before it exits.
void end_io_elsewhere(std::unique_ptr<core::Runtime> io) { core::retire_runtime(std::move(io)); }

// Created on first use under the receiver lock, so two early callers get the same mutex. It is an
// async mutex because its holders keep it across awaits. Null when the receiver lock fails.
std::shared_ptr<core::AsyncMutex> start_lock_of(ReceiverState& rx) {
  auto inner = rx.inner.lock();
  if (!inner) return nullptr;
  if (!(*inner)->onsite_start_lock) (*inner)->onsite_start_lock = std::make_shared<core::AsyncMutex>();
  return (*inner)->onsite_start_lock;
}

}  // namespace

// Members that are unset are skipped. Only the API sweep uses now; the hub was given its own clock
// in build_parts.
void onsite_services_tick(const OnsiteServiceParts& parts, std::int64_t now) {
  if (parts.hub)
    if (auto hub = parts.hub->lock()) onsite_hub_sweep(**hub);
  if (parts.sessions) parts.sessions->prune();
  if (parts.api) onsite_api_sweep(*parts.api, now);
}

// The hub's lock is released at the end of its if statement, before the legs are forgotten.
void onsite_ws_close_going_away(const OnsiteServiceParts& parts) {
  if (parts.hub)
    if (auto hub = parts.hub->lock()) onsite_hub_close_all(**hub, 1001, "going_away");
  if (parts.hub_core) parts.hub_core->forget_legs();
}

OnsiteServerHandle::OnsiteServerHandle(OnsiteServiceParts parts, std::shared_ptr<OnsiteServices> services,
                                       SharedOrgView org_view, ShutdownSignal shutdown,
                                       std::vector<ShutdownWatch> tasks, std::unique_ptr<core::Runtime> io,
                                       core::Runtime* blocking)
    : parts_(std::move(parts)),
      services_(std::move(services)),
      org_view_(std::move(org_view)),
      shutdown_(std::move(shutdown)),
      tasks_(std::move(tasks)),
      io_(std::move(io)),
      blocking_(blocking) {}

OnsiteServerHandle::~OnsiteServerHandle() {
  std::unique_ptr<core::Runtime> io;
  if (auto guard = io_.lock()) io = std::move(**guard);
  // Empty after stop(), which moves the runtime out; there is nothing left to wind down.
  if (!io) return;
  // Dropped without stop(), maybe under a lock that a winding-down task wants: never wait here.
  shutdown();
  end_io_elsewhere(std::move(io));
}

// The signal goes first, so the server tasks can already see it when the hub's connections close.
void OnsiteServerHandle::shutdown() {
  shutdown_.raise();
  onsite_ws_close_going_away(parts_);
}

// The qualifier is needed: inside the class the plain name finds this member. The view is the one
// the API reads, so later requests see the new cache without a restart.
void OnsiteServerHandle::org_view_replace(const OrgCache& cache) { receiver::org_view_replace(org_view_, cache); }

core::Task<void> OnsiteServerHandle::stop(std::chrono::milliseconds wait) {
  shutdown();
  std::vector<ShutdownWatch> tasks;
  // Swapped out so that the lock is not held while waiting, and a second stop() finds no tasks.
  if (auto guard = tasks_.lock()) tasks.swap(**guard);
  // The waits run one after another, so with two tasks and the default 3000 ms this takes at most
  // about 6000 ms.
  for (ShutdownWatch& done : tasks) (void)co_await wait_for_end(done, wait);
  std::unique_ptr<core::Runtime> io;
  if (auto guard = io_.lock()) io = std::move(**guard);
  if (!io) co_return;
  // Tested after the waits, since a thread of io would be joining itself. Without a blocking
  // runtime there is no pool to wait on either.
  if (blocking_ == nullptr || io->running_in_this_thread()) co_return end_io_elsewhere(std::move(io));
  // Runtime::stop lets the sessions end (their grace after the signal), then joins the threads.
  co_await blocking_->run_blocking([&io] { io->stop(); });
}

// Accepts null, as on a first start. The pointer is taken by value so the server lives until the
// stop ends. Only our own handle has a stop that can be awaited; another kind is signalled and not
// waited for.
core::Task<void> onsite_server_stop_async(std::shared_ptr<OnsiteServer> server) {
  if (!server) co_return;
  if (auto hub = server->hub_core()) hub->close_all_legs();
  if (auto* ours = dynamic_cast<OnsiteServerHandle*>(server.get())) {
    co_await ours->stop();
  } else {
    server->shutdown();
  }
}

core::Task<std::expected<std::string, std::string>> onsite_start(ReceiverHandle rx) {
  auto gate = start_lock_of(*rx);
  if (!gate) co_return failed(kStartFailed);
  // The guard lives in this coroutine's frame, so the lock is held until start_locked has
  // finished.
  auto held = co_await gate->lock();
  co_return co_await start_locked(std::move(rx));
}

core::Task<void> onsite_with_start_lock(ReceiverHandle rx, std::function<core::Task<void>()> body) {
  auto gate = start_lock_of(*rx);
  // Unlike a start, the body still runs when no lock can be had, so switching off is not refused.
  if (!gate) {
    co_await body();
    co_return;
  }
  auto held = co_await gate->lock();
  co_await body();
}

// The start lock is not taken, so the server may stop or be replaced during the fetch. The state
// is therefore looked at again afterwards: the cache is written in any case, and whichever server
// is there then receives it.
core::Task<void> org_refresh_pass(ReceiverHandle rx) {
  auto clients = receiver_http_clients_get(*rx);
  OnsiteInputs inputs;
  {
    auto inner = rx->inner.lock();
    if (!inner || !(*inner)->onsite_server) co_return;
    inputs = read_inputs(**inner, core::now_unix_ms());
  }
  OrgStepResult step = co_await onsite_org_step(*clients->pairing, inputs.org);
  if (!step.refreshed || !step.cache) co_return;
  auto inner = rx->inner.lock();
  if (!inner) co_return;
  (void)receiver_org_cache_write((*inner)->store.data_dir, *step.cache);
  if ((*inner)->onsite_server) (*inner)->onsite_server->org_view_replace(*step.cache);
}

core::Task<void> org_refresh_loop(ReceiverHandle rx) {
  for (;;) {
    // Sleeping first is enough, because a start does its own organisation step.
    co_await core::sleep_for(std::chrono::milliseconds(kOrgRefreshAgeMs));
    co_await org_refresh_pass(rx);
  }
}

}  // namespace pellacrest::receiver
