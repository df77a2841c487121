// The one receiver object of the process: a handle whose members every clone shares (clones are
// shared_ptr copies), the inner record behind the receiver lock, the small locks beside it, the
// receiver start, the shell slot, the print queue wiring and the receiver's logging entry points.
//
// Lock order: the receiver lock may be held while the shell slot, the print queue slot (and the
// queue's own lock) and the current-language cell are taken; the notification batch, the log
// slot and the pending log list are taken only with the receiver lock released.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/onsite_seams.hpp"
#include "receiver/print/print_queue.hpp"
#include "receiver/receiver_log.hpp"
#include "receiver/receiver_shell.hpp"
#include "receiver/service_endpoints.hpp"
#include "receiver/sink/sink.hpp"
#include "receiver/store/passphrase/keystore_retry.hpp"
#include "receiver/store/receiver_store.hpp"
#include "receiver/types/desktop_state.hpp"
#include "core/poison_mutex.hpp"
#include "platform/keystore/key_store.hpp"

namespace pellacrest::core {
class Runtime;
class AsyncMutex;
}  // namespace pellacrest::core

namespace pellacrest::receiver {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kEngineLabel = "receiver-engine";
// The system the program and its engine run on, as the boot, the start log and diagnostics name it.
inline constexpr std::string_view kReceiverPlatform = "linux";
// At most this many open engine sessions are tracked for keep-awake.
inline constexpr std::size_t kMaxOpenSessions = 4096;
inline constexpr std::size_t kMaxPendingLogEntries = 200;

struct PendingLink {
  std::string kind;  // "pair" or "room"
  std::string link;
  std::optional<std::string> name;
  bool replaces_business = false;
};

struct ReceiverInner {
  PairingState pairing;
  std::unique_ptr<HostPhonePairing> host_pairing;
  ReceiverStore store;
  OnsiteState onsite;
  ServiceEndpoints endpoints;
  std::optional<std::filesystem::path> ca_file;
  std::string app_version = "0.1.0";
  // Which key store holds the sealing key, for the window's About: "secret-service" or "file".
  std::string key_store_place = "secret-service";
  std::vector<std::string> system_languages;
  std::shared_ptr<OnsiteServer> onsite_server;
  // Held by every on-site start and by switching the mode off, so two starts never overlap;
  // made by the first start.
  std::shared_ptr<core::AsyncMutex> onsite_start_lock;
  // Moves whenever a stop takes the running server out, so a start in flight stores nothing.
  std::uint64_t onsite_epoch = 0;
  std::optional<std::filesystem::path> web_bundle_index;
  UpdateState update;
  std::optional<PendingLink> pending_link;
  std::optional<std::string> handoff_verify;
  std::optional<std::filesystem::path> log_folder;
  std::optional<std::filesystem::path> data_folder;
  std::set<std::string> links_up;
  std::shared_ptr<std::atomic<bool>> pairing_cancel;
  // Ids of the engine's open sessions; keep-awake is on exactly while this is not empty.
  std::set<std::string, std::less<>> open_sessions;
  bool engine_ready = false;
  bool unsigned_build = true;
  bool online = false;
  bool keystore_retrying = false;
};

struct PendingLogEntry {
  std::string level;
  std::string event;
  Json detail;
};

class ReceiverState : public std::enable_shared_from_this<ReceiverState> {
 public:
  explicit ReceiverState(ReceiverInner inner_record);
  ReceiverState(const ReceiverState&) = delete;
  ReceiverState& operator=(const ReceiverState&) = delete;

  core::PoisonMutex<ReceiverInner> inner;  // the receiver lock
  std::atomic<bool> paused{false};
  std::shared_ptr<SinkRegistry> sinks;
  core::PoisonMutex<std::shared_ptr<PrintQueue>> print_queue_slot;
  core::PoisonMutex<NotifyBatch> notify_batch;
  core::PoisonMutex<std::shared_ptr<ReceiverShell>> shell_slot;
  core::PoisonMutex<std::shared_ptr<void>> http_clients;  // built by business pairing
  core::PoisonMutex<std::shared_ptr<void>> pairing_task;  // the running business pairing
  std::atomic<bool> link_seen{false};
  core::PoisonMutex<std::shared_ptr<ReceiverLog>> log_slot;
  core::PoisonMutex<std::vector<PendingLogEntry>> pending_log;
  std::atomic<bool> notifier_started{false};
  std::atomic<bool> online{false};
  // Set by every engine request; the engine watchdog takes it (receiver_engine_alive_take).
  std::atomic<bool> engine_alive{false};
  std::atomic<std::uint16_t> onsite_port{8443};
  // The machine's LAN addresses as on-site start lists them; null: onsite_list_addresses.
  std::function<std::vector<LanAddress>()> lan_addresses;

  // Constant after start.
  core::Runtime* runtime = nullptr;
  // Starts the receiver's long-running background work, detached (the hourly refresh).
  std::function<void(std::shared_ptr<ReceiverState>)> spawn_background;
  // The start's stale part-file sweep; joined when the receiver goes, so it never outlives the
  // statics it reads at process exit.
  std::jthread stale_sweep;
  // Sends the batched file notes while some wait (the last one started, ended or not); last,
  // so it is stopped and joined before anything it reads goes.
  std::jthread notifier;
};

using ReceiverHandle = std::shared_ptr<ReceiverState>;

struct ReceiverSeams {
  // The machine's LAN addresses; null: onsite_lan_addresses.
  std::function<std::vector<LanAddress>()> lan_addresses;
  // Null: HostPairController with its 600000 ms display window.
  std::unique_ptr<HostPhonePairing> host_pairing;
  // The system's preferred UI languages; null: i18n_resolve_locale.
  std::function<std::vector<std::string>()> system_languages;
};

ReceiverHandle receiver_state_new(ReceiverStore store, std::optional<std::filesystem::path> web_bundle_index,
                                  const ServiceConfig& service, ReceiverSeams seams = {});

struct ReceiverStartParams {
  std::filesystem::path data_dir;
  std::string default_save_folder;
  std::optional<std::filesystem::path> web_bundle_index;
  std::string app_version;
  core::Runtime* runtime = nullptr;
  ServiceConfig service = service_config_builtin();
  // The OS key store for the receiver's master key; null: the Secret Service.
  std::unique_ptr<platform::KeyStore> key_store;
  // Names that key store for the window: "secret-service" or "file" (the program's file store).
  std::string key_store_place = "secret-service";
  ReceiverSeams seams;
  // What receiver_spawn_task starts (detached, on the runtime): the hourly organisation
  // refresh in the program; none in tests.
  std::function<void(ReceiverHandle)> spawn_background;
};

// Loads the store, builds the state, logs what it found and sweeps stale part files. Never fails.
ReceiverHandle receiver_start(ReceiverStartParams params);

void receiver_set_version(ReceiverState& rx, std::string version);
void receiver_set_shell(ReceiverState& rx, std::shared_ptr<ReceiverShell> shell);
std::shared_ptr<ReceiverShell> receiver_shell(ReceiverState& rx);
// A new print queue with the receiver's hooks and this print runner, in the print queue slot.
void receiver_wire_callbacks(ReceiverState& rx, std::shared_ptr<PrintBackend> print_runner);
std::shared_ptr<PrintQueue> receiver_print_queue(ReceiverState& rx);
void receiver_allow_save_folder(ReceiverState& rx);
void receiver_spawn_task(ReceiverState& rx);
bool receiver_secrets_locked(ReceiverState& rx);
struct EndpointPair {
  std::string api;
  std::string relay;
};
EndpointPair receiver_endpoints(ReceiverState& rx);
// Reads and clears the engine-alive flag.
bool receiver_engine_alive_take(ReceiverState& rx);
// This receiver as the key-store retry's host.
std::shared_ptr<KeystoreRetryHost> receiver_keystore_retry_host(ReceiverState& rx);
// Starts the key-store retry (3 s apart, 10 attempts) with this receiver as its host; the
// thread, empty when nothing needs retrying, is the caller's to stop before the shell goes.
std::jthread receiver_keystore_retry_start(ReceiverState& rx);

// ---- logging entry points (never with the receiver lock held) ----
void receiver_log_event(ReceiverState& rx, std::string_view level, std::string_view event, const Json& detail);
std::shared_ptr<ReceiverLog> receiver_log_get(ReceiverState& rx);
void receiver_log_flush(ReceiverState& rx, const std::filesystem::path& folder);

}  // namespace pellacrest::receiver
