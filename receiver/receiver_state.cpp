/*
 * Builds the receiver's shared state, starts it, and gives other code access to its parts.
 * receiver_start opens the key source, loads the store, has receiver_state_new assemble the state,
 * then logs what it found and starts the sweep of the save folder. The inner record, the print
 * queue, the shell and the log sit behind separate locks. Log and shell calls are made after the
 * inner lock is released, since receiver_log_event takes it itself.
 */
#include "receiver/receiver_state.hpp"

#include "receiver/onsite/hubcore/host_pairing.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "receiver/print/command_backend.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/sink/sweep.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/store/passphrase/keystore_retry.hpp"

namespace pellacrest::receiver {

namespace {

// Hooks hold the handle weakly: the queue lives inside the handle, and a strong hold would
// keep both alive for ever.
PrintHooks receiver_print_hooks(const ReceiverHandle& rx) {
  std::weak_ptr<ReceiverState> weak = rx;
  PrintHooks hooks;
  hooks.save_folder = [weak]() -> std::optional<std::filesystem::path> {
    auto rx = weak.lock();
    // Once the receiver is gone this hook answers with an empty path, while the settings hook
    // answers with none.
    if (!rx) return std::filesystem::path();
    return receiver_print_hooks_save_folder(*rx);
  };
  hooks.settings = [weak]() -> std::optional<PrintConfig> {
    auto rx = weak.lock();
    if (!rx) return std::nullopt;
    return receiver_print_hooks_print_settings(*rx);
  };
  hooks.queue_state_changed = [weak](std::size_t, bool) {
    if (auto rx = weak.lock()) receiver_on_state_changed(*rx);
  };
  hooks.started = [weak](bool test, PrintKind kind) {
    if (auto rx = weak.lock()) receiver_on_print_started(*rx, test, kind);
  };
  hooks.done = [weak](bool test, PrintKind kind) {
    if (auto rx = weak.lock()) receiver_on_print_done(*rx, test, kind);
  };
  hooks.failed = [weak](bool test, PrintKind kind, std::string_view code) {
    if (auto rx = weak.lock()) receiver_on_print_failed(*rx, test, kind, code);
  };
  hooks.cancelled = [weak](bool test, PrintKind kind) {
    if (auto rx = weak.lock()) receiver_on_print_cancelled(*rx, test, kind);
  };
  return hooks;
}

std::shared_ptr<PrintBackend> default_print_runner(const std::filesystem::path& data_dir) {
  return std::make_shared<CommandPrintBackend>(PrintCommandForm::lp, data_dir);
}

// Holds a strong handle, unlike the print hooks, so the receiver lives at least as long as its
// retry host.
class RetryHost final : public KeystoreRetryHost {
 public:
  explicit RetryHost(ReceiverHandle rx) : rx_(std::move(rx)) {}
  bool with_receiver(const std::function<void(ReceiverStore&, bool&)>& fn) override {
    auto inner = rx_->inner.lock();
    if (!inner) return false;
    // fn runs with the inner lock held. log_keys_locked takes that same lock through
    // receiver_log_event, so it belongs outside fn.
    fn((*inner)->store, (*inner)->keystore_retrying);
    return true;
  }
  void push_state() override { receiver_push_state(*rx_); }
  void keys_opened() override { receiver_keys_opened(*rx_, true); }
  void log_keys_locked() override { receiver_log_event(*rx_, "error", "keys.locked", Json::object()); }

 private:
  ReceiverHandle rx_;
};

}  // namespace

std::shared_ptr<ReceiverShell> noop_shell() {
  // Created at the first call, and only once even if several threads arrive together.
  static const std::shared_ptr<ReceiverShell> shell = std::make_shared<NoopShell>();
  return shell;
}

// The print queue is still null after construction. Its hooks need shared_from_this, which works
// only once a shared_ptr owns the state, so receiver_state_new adds the queue afterwards.
ReceiverState::ReceiverState(ReceiverInner inner_record)
    : inner(std::move(inner_record)),
      sinks(sink_registry_new()),
      print_queue_slot(nullptr),
      notify_batch(NotifyBatch{2000, {}}),
      shell_slot(noop_shell()),
      http_clients(nullptr),
      pairing_task(nullptr),
      log_slot(nullptr),
      pending_log() {}

ReceiverHandle receiver_state_new(ReceiverStore store, std::optional<std::filesystem::path> web_bundle_index,
                                  const ServiceConfig& service, ReceiverSeams seams) {
  ReceiverInner inner;
  inner.endpoints = service_endpoints_for(service);
  inner.ca_file = service.ca_file;

  const auto addresses = seams.lan_addresses ? seams.lan_addresses() : onsite_lan_addresses();
  std::vector<std::string> names;
  for (const auto& a : addresses) {
    inner.onsite.addresses.push_back(a.ip);
    names.push_back(a.name);
  }
  if (!addresses.empty()) inner.onsite.addressNames = std::move(names);
  const auto& wanted = store.config.onsite.address;
  // The configured address is used only if it is among those found now. Otherwise the first one
  // found is selected, and with none found nothing is. The stored configuration is not changed.
  if (wanted && std::find(inner.onsite.addresses.begin(), inner.onsite.addresses.end(), *wanted) !=
                    inner.onsite.addresses.end()) {
    inner.onsite.selected = *wanted;
  } else if (!inner.onsite.addresses.empty()) {
    inner.onsite.selected = inner.onsite.addresses.front();
  }
  inner.onsite.enabled = store.config.onsite.enabled;

  inner.host_pairing = seams.host_pairing ? std::move(seams.host_pairing) : std::make_unique<HostPairController>(600000);
  inner.host_pairing->load(store);

  inner.pairing = PairingState{};
  inner.system_languages = seams.system_languages ? seams.system_languages() : i18n_resolve_locale();
  // Copied here because the store is moved away on the next lines. The address choice and the
  // pairing load above read the store too, so they must also stay ahead of that move.
  const std::filesystem::path data_dir = store.data_dir;
  inner.store = std::move(store);
  inner.web_bundle_index = std::move(web_bundle_index);

  auto rx = std::make_shared<ReceiverState>(std::move(inner));
  rx->lan_addresses = std::move(seams.lan_addresses);
  {
    // The hooks of this first queue have no receiver behind them. receiver_wire_callbacks replaces
    // the queue before the handle is returned.
    PrintHooks placeholder;
    placeholder.save_folder = [] { return std::optional<std::filesystem::path>(std::filesystem::path()); };
    placeholder.settings = [] { return std::optional<PrintConfig>(PrintConfig{}); };
    auto slot = rx->print_queue_slot.lock();
    if (slot) **slot = PrintQueue::create(std::move(placeholder), default_print_runner(data_dir));
  }
  receiver_wire_callbacks(*rx, default_print_runner(data_dir));
  return rx;
}

ReceiverHandle receiver_start(ReceiverStartParams params) {
  // If the key source cannot be opened, the store is loaded with a null one and the start goes on.
  auto key_source = receiver_master_key_open(params.data_dir, std::move(params.key_store));
  ReceiverStore store = receiver_store_load(params.data_dir, params.default_save_folder,
                                            key_source ? std::move(*key_source) : nullptr);
  auto rx = receiver_state_new(std::move(store), std::move(params.web_bundle_index), params.service,
                               std::move(params.seams));
  rx->runtime = params.runtime;
  rx->spawn_background = std::move(params.spawn_background);
  receiver_set_version(*rx, params.app_version);

  std::optional<std::string> reason_name;
  std::optional<std::string> save_folder;
  bool identity_bad = false;
  LockReason reason = LockReason::none;
  if (auto inner = rx->inner.lock()) {
    auto& in = **inner;
    in.data_folder = params.data_dir;
    in.key_store_place = params.key_store_place;
    reason = in.store.lock_reason;
    // Only these two reasons are marked for retrying; set and unlock are logged below as a needed
    // passphrase.
    in.keystore_retrying = reason == LockReason::keystore || reason == LockReason::io_error;
    if (auto name = receiver_lock_reason_name(reason)) reason_name = std::string(*name);
    // Stays unset for a locked store, so no sweep is started then.
    if (reason == LockReason::none) save_folder = in.store.config.save_folder;
  }

  // The values above were copied out so that the inner lock is free by now. Until
  // receiver_log_flush sets a folder, entries like this one wait in pending_log.
  receiver_log_event(*rx, "info", "app.start",
                     Json{{"version", params.app_version}, {"platform", kReceiverPlatform}});

  if (auto inner = rx->inner.lock()) {
    if ((*inner)->store.secrets && !receiver_identity_consistent((*inner)->store)) identity_bad = true;
  }
  if (identity_bad) receiver_log_event(*rx, "warn", "identity.inconsistent", Json::object());
  if (reason == LockReason::set || reason == LockReason::unlock) {
    receiver_log_event(*rx, "info", "secrets.passphrase_needed", Json::object());
  } else if (reason != LockReason::none) {
    receiver_log_event(*rx, "error", "keys.locked", Json::object());
  }
  if (save_folder && !save_folder->empty()) {
    try {
      // The thread gets its own copy of the path and no handle, so it does not keep the receiver
      // alive. The destructor of a jthread waits for its thread to finish.
      rx->stale_sweep = std::jthread([folder = std::filesystem::path(*save_folder)] { sink_sweep_stale_files(folder); });
    } catch (const std::system_error&) {
      // No thread to spare: the next start sweeps.
    }
  }
  return rx;
}

void receiver_set_version(ReceiverState& rx, std::string version) {
  if (auto inner = rx.inner.lock()) (*inner)->app_version = std::move(version);
}

void receiver_set_shell(ReceiverState& rx, std::shared_ptr<ReceiverShell> shell) {
  std::shared_ptr<ReceiverShell> previous;
  if (auto slot = rx.shell_slot.lock()) {
    previous = std::move(**slot);
    **slot = std::move(shell);
  }
  // The previous shell (or the refused new one) is released here, outside the slot's lock.
}

// A null shell in the slot, or a slot that cannot be locked, reads as the no-op shell, so callers
// need no null check. The returned pointer keeps the shell alive even if the slot changes
// meanwhile.
std::shared_ptr<ReceiverShell> receiver_shell(ReceiverState& rx) {
  auto slot = rx.shell_slot.lock();
  if (!slot || !**slot) return noop_shell();
  return **slot;
}

// Needs a state that a shared_ptr already owns, because the hooks are made from shared_from_this.
// The old queue moves into a variable declared outside the if, so this reference to it is dropped
// after the slot's lock is released.
void receiver_wire_callbacks(ReceiverState& rx, std::shared_ptr<PrintBackend> print_runner) {
  auto queue = PrintQueue::create(receiver_print_hooks(rx.shared_from_this()), std::move(print_runner));
  std::shared_ptr<PrintQueue> previous;
  if (auto slot = rx.print_queue_slot.lock()) {
    previous = std::move(**slot);
    **slot = std::move(queue);
  }
}

// The pointer is copied while the temporary guard still holds the lock, which ends with the
// statement.
std::shared_ptr<PrintQueue> receiver_print_queue(ReceiverState& rx) { return *rx.print_queue_slot.lock_ignoring_poison(); }

void receiver_allow_save_folder(ReceiverState& rx) {
  std::string folder;
  // The folder is copied under the inner lock, which is released before the shell is called.
  if (auto inner = rx.inner.lock()) folder = (*inner)->store.config.save_folder;
  receiver_shell(rx)->allow_folder(std::move(folder));
}

// Does nothing when no spawn_background was given at the start.
void receiver_spawn_task(ReceiverState& rx) {
  if (rx.spawn_background) rx.spawn_background(rx.shared_from_this());
}

bool receiver_secrets_locked(ReceiverState& rx) {
  auto inner = rx.inner.lock();
  return inner && (*inner)->store.lock_reason != LockReason::none;
}

// Falls back to the built-in service when the inner lock yields nothing.
EndpointPair receiver_endpoints(ReceiverState& rx) {
  if (auto inner = rx.inner.lock()) return {(*inner)->endpoints.api, (*inner)->endpoints.relay};
  const ServiceConfig builtin = service_config_builtin();
  return {builtin.api_base, builtin.relay};
}

// Reads and clears the flag in one step, so a second call gives false unless the flag was set
// again in between.
bool receiver_engine_alive_take(ReceiverState& rx) { return rx.engine_alive.exchange(false); }

std::shared_ptr<KeystoreRetryHost> receiver_keystore_retry_host(ReceiverState& rx) {
  return std::make_shared<RetryHost>(rx.shared_from_this());
}

std::jthread receiver_keystore_retry_start(ReceiverState& rx) {
  // Not a recursion: this picks the overload that takes a retry host.
  return receiver_keystore_retry_start(receiver_keystore_retry_host(rx));
}

// ---- logging entry points ----

std::shared_ptr<ReceiverLog> receiver_log_get(ReceiverState& rx) {
  std::optional<std::filesystem::path> folder;
  if (auto inner = rx.inner.lock()) folder = (*inner)->log_folder;
  if (!folder) return nullptr;
  auto slot = rx.log_slot.lock();
  if (!slot) return nullptr;
  // Callers with the same folder share one log object, which is what lets its write_lock order
  // their writes. A changed folder gets a new object.
  if (**slot && (**slot)->folder == *folder) return **slot;
  **slot = std::make_shared<ReceiverLog>(*folder);
  return **slot;
}

void receiver_log_event(ReceiverState& rx, std::string_view level, std::string_view event, const Json& detail) {
  if (auto log = receiver_log_get(rx)) {
    receiver_log_append(*log, level, event, detail);
    return;
  }
  auto pending = rx.pending_log.lock();
  if (!pending) return;
  // When the limit is reached new entries are dropped and the earliest are kept.
  if ((*pending)->size() < kMaxPendingLogEntries)
    (*pending)->push_back(PendingLogEntry{std::string(level), std::string(event), detail});
}

void receiver_log_flush(ReceiverState& rx, const std::filesystem::path& folder) {
  // Set before the waiting entries are taken, because receiver_log_get below needs the folder to
  // make the log.
  if (auto inner = rx.inner.lock()) (*inner)->log_folder = folder;
  std::vector<PendingLogEntry> taken;
  // Swapped out so that the pending lock is not held during the file writes. The entries are then
  // written in the order they came.
  if (auto pending = rx.pending_log.lock()) taken.swap(**pending);
  auto log = receiver_log_get(rx);
  if (!log) return;
  for (const auto& e : taken) receiver_log_append(*log, e.level, e.event, e.detail);
}

}  // namespace pellacrest::receiver
