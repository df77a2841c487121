/*
 * Copies receiver state into one DesktopState while `rx.inner` is locked, and passes that copy to
 * the shell and the UI once the lock is released. The print callbacks and the key and pairing
 * functions follow the same pattern: short locked scopes for reading or writing the store, then
 * shell calls outside them. Keep that split when adding code, since a shell call made under the
 * lock could wait on work that needs the same lock. When the lock cannot be had, texts fall back
 * to English and the snapshot is not pushed.
 */
#include "receiver/snapshot.hpp"

#include "receiver/answers.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/store/received_log.hpp"
#include "core/clock.hpp"

namespace pellacrest::receiver {

namespace {

// Reads the inner state directly, so the caller must hold the receiver lock. The configured
// language may be "auto", which is why the system languages are passed along.
std::string language_of(const ReceiverInner& in) {
  return i18n_pick_table(in.store.config.language, in.system_languages);
}

}  // namespace

std::expected<DesktopState, std::string_view> receiver_desktop_state(ReceiverState& rx) {
  auto locked = rx.inner.lock();
  if (!locked) return std::unexpected(std::string_view("receiver lock poisoned"));
  // The references below point into the locked state and are valid only while `locked` lives;
  // whatever leaves this function has to be copied into the snapshot.
  const ReceiverInner& in = **locked;
  const ReceiverStore& store = in.store;
  const DesktopConfig& config = store.config;
  const bool paused = rx.paused.load();
  // Both conditions count: secrets may be present while a lock reason is still set, and then they
  // are not treated as open.
  const bool open = store.lock_reason == LockReason::none && store.secrets.has_value();

  DesktopState s;
  s.v = 1;
  s.version = in.app_version;
  s.paired = config.paired.has_value();
  if (config.paired) {
    s.mode = config.paired->mode;
    s.receiverId = config.paired->receiver_id;
    s.org = config.paired->org;
    s.handle = config.paired->handle;
  }
  s.deviceName = config.device_name;
  // Device id, inbox and rooms depend on the secrets being loaded, not on `open`, so they are
  // filled in even while a lock reason is set.
  if (store.secrets) s.deviceId = store.secrets->identity.device_id;
  s.inboxReady = store.secrets && store.secrets->inbox.has_value();
  s.saveFolder = config.save_folder;
  s.paused = paused;
  // Having a link up is not enough: a pause or any lock reason turns this false.
  s.receiving = !paused && !in.links_up.empty() && store.lock_reason == LockReason::none;
  s.pairing = in.pairing;
  s.onsite = in.onsite;
  s.update = in.update;
  s.received = received_log_recent(config.save_folder, core::now_unix_ms());
  if (in.pending_link)
    s.pendingLink = PendingLinkState{in.pending_link->kind, in.pending_link->name, in.pending_link->replaces_business};
  if (store.secrets)
    for (const auto& room : store.secrets->rooms) s.rooms.push_back(RoomSummary{room.id, room.name});
  s.language = language_of(in);
  // This must come after the language is chosen and makes building a snapshot more than a read:
  // each call resets the current locale.
  i18n_set_current_locale(s.language);
  if (store.storage_warning) s.storageWarning = i18n_text(s.language, "about.storageWarning");
  s.autostart = config.autostart;
  // The last value, busy, starts as false and stays so when there is no print queue.
  s.print = PrintState{config.print.enabled, config.print.silent, config.print.printer, false};
  // Runs with the receiver lock still held.
  if (auto queue = receiver_print_queue(rx)) s.print.busy = queue->print_queue_busy();
  s.unsignedBuild = in.unsigned_build;
  s.languageSetting = config.language;
  s.keyStore = in.key_store_place;
  switch (store.mode) {
    case KeyStorageMode::file: s.keyStorage = "file"; break;
    case KeyStorageMode::passphrase: s.keyStorage = "passphrase"; break;
    default: s.keyStorage = "sealed"; break;
  }
  // Reasons the user answers with a passphrase go to `secretsLocked`; the key store and file
  // troubles go to `keys`, with flags for the ways out. A key store that does not answer allows
  // both retrying and starting over, an I/O error only retrying, and lost or unreadable keys only
  // starting over. A new reason needs its own case, or the UI shows nothing for it.
  switch (store.lock_reason) {
    case LockReason::set: s.secretsLocked = "set"; break;
    case LockReason::unlock: s.secretsLocked = "unlock"; break;
    case LockReason::keystore:
      s.keys = in.keystore_retrying ? "retrying" : "unavailable";
      s.canRetry = s.canStartOver = true;
      break;
    case LockReason::io_error:
      s.keys = in.keystore_retrying ? "retrying" : "io_error";
      s.canRetry = true;
      break;
    case LockReason::keystore_lost:
      s.keys = "lost";
      s.canStartOver = true;
      break;
    case LockReason::unreadable:
      s.keys = "unreadable";
      s.canStartOver = true;
      break;
    case LockReason::none: break;
  }
  // Offered only while the secrets are open and kept in file mode, so not for sealed or passphrase
  // storage.
  s.passphraseOptin = open && store.mode == KeyStorageMode::file;
  return s;
}

std::string receiver_ui_language(ReceiverState& rx) {
  auto state = receiver_desktop_state(rx);
  return state ? state->language : std::string("en");
}

void receiver_push_state(ReceiverState& rx) {
  auto state = receiver_desktop_state(rx);
  if (!state) return;
  auto shell = receiver_shell(rx);
  // The shell gets the typed state before serialisation is tried, so if that throws, only the UI
  // event is lost.
  shell->state_changed(*state);
  Json data;
  try {
    data = desktop_state_serialize(*state);
  } catch (...) {
    return;
  }
  shell->emit_ui_event("state", std::move(data));
}

void receiver_print_event(ReceiverState& rx, std::string_view name, bool test, PrintKind kind,
                          std::optional<std::string_view> code) {
  Json data = {{"event", name}, {"kind", print_kind_name(kind)}, {"test", test}};
  // Without a code the key is absent rather than null.
  if (code) data["code"] = *code;
  receiver_shell(rx)->emit_ui_event("engine", std::move(data));
}

void receiver_keys_opened(ReceiverState& rx, bool opened) {
  if (opened) {
    bool now_open = false;
    // The guard lives only for this statement, so the lock is free again before logging and
    // reloading. A poisoned lock leaves `now_open` false and the engine is not reloaded.
    if (auto inner = rx.inner.lock()) now_open = (*inner)->store.lock_reason == LockReason::none;
    if (now_open) {
      receiver_log_event(rx, "info", "keys.opened", Json::object());
      receiver_shell(rx)->reload_engine();
    }
  }
  receiver_push_state(rx);
}

std::string onsite_status_text(ReceiverState& rx, std::string_view code) {
  std::string language = "en";
  std::uint16_t port = 8443;
  // Language and port fall back together, to "en" and 8443, when the lock is poisoned.
  if (auto inner = rx.inner.lock()) {
    language = language_of(**inner);
    port = rx.onsite_port.load();
  }
  // With no ':' find gives npos and substr keeps the whole code; "a:b" gives "a".
  const std::string_view head = code.substr(0, code.find(':'));
  return i18n_format(language, onsite_status_key(head), {{"port", std::to_string(port)}});
}

std::expected<void, std::string_view> receiver_store_admin_handoff(ReceiverState& rx,
                                                                   const std::shared_ptr<std::atomic<bool>>& cancel,
                                                                   const AdminClaim& claim) {
  {
    auto inner = rx.inner.lock();
    if (!inner) return std::unexpected(std::string_view("store"));
    // Checked after the lock is obtained, so a cancellation that arrives while waiting still
    // counts. A null `cancel` means the handoff cannot be cancelled.
    if (cancel && cancel->load()) return std::unexpected(std::string_view("cancelled"));
    auto& store = (*inner)->store;
    // The token goes first: if this write fails the config is not touched, so a pairing is not
    // recorded without its token.
    if (!receiver_secrets_edit(store, [&](StoredSecrets& s) { s.device_token = SecretText(claim.token); }))
      return std::unexpected(std::string_view("store"));
    DesktopConfig config = store.config;
    // Filled by position, so it depends on the field order of PairedConfig. The claim's strings
    // become set optionals even when empty.
    config.paired = PairedConfig{"business", claim.receiver_id, claim.org, claim.handle, claim.claim_code};
    if (!receiver_config_write(store, std::move(config))) return std::unexpected(std::string_view("store"));
  }
  // Outside the block above, so the engine reloads after both writes and with the lock released.
  receiver_shell(rx)->reload_engine();
  return {};
}

std::filesystem::path receiver_print_hooks_save_folder(ReceiverState& rx) {
  auto inner = rx.inner.lock();
  if (!inner) return {};
  return std::filesystem::path((*inner)->store.config.save_folder);
}

// Returns a copy, so the print worker can use it after the lock is gone and does not see later
// changes.
std::optional<PrintConfig> receiver_print_hooks_print_settings(ReceiverState& rx) {
  auto inner = rx.inner.lock();
  if (!inner) return std::nullopt;
  return (*inner)->store.config.print;
}

void receiver_on_state_changed(ReceiverState& rx) { receiver_push_state(rx); }

void receiver_on_print_started(ReceiverState& rx, bool test, PrintKind kind) {
  receiver_print_event(rx, "print.started", test, kind, std::nullopt);
}

void receiver_on_print_done(ReceiverState& rx, bool test, PrintKind kind) {
  receiver_log_event(rx, "info", "print.done", Json{{"kind", print_kind_name(kind)}});
  receiver_print_event(rx, "print.done", test, kind, std::nullopt);
}

// Logs first, then tells the UI, then notifies the user. `test` reaches only the UI event, so a
// failed test print is logged and notified like a real one.
void receiver_on_print_failed(ReceiverState& rx, bool test, PrintKind kind, std::string_view code) {
  receiver_log_event(rx, "error", "print.failed", Json{{"kind", print_kind_name(kind)}, {"code", code}});
  receiver_print_event(rx, "print.failed", test, kind, code);
  std::string language = "en";
  if (auto inner = rx.inner.lock()) language = language_of(**inner);
  // The body is the kind's name and the raw code, joined as "kind: code"; only the title is
  // translated.
  std::string body = std::string(print_kind_name(kind)) + ": " + std::string(code);
  receiver_shell(rx)->notify(i18n_text(language, "notify.print.failed"), std::move(body));
}

void receiver_on_print_cancelled(ReceiverState& rx, bool test, PrintKind kind) {
  receiver_log_event(rx, "info", "print.cancelled", Json::object());
  receiver_print_event(rx, "print.cancelled", test, kind, std::nullopt);
}

}  // namespace pellacrest::receiver
