// The desktop state snapshot built fresh under the receiver lock, the UI events the receiver
// emits, the reaction to secrets becoming readable, the store of the business claim the
// organisation service hands over, and the hooks through which the print worker reads the
// receiver's settings and reports its jobs.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

// "receiver lock poisoned" when the lock is poisoned. Stores the language in use as the
// process-wide current language.
std::expected<DesktopState, std::string_view> receiver_desktop_state(ReceiverState& rx);
// The UI language of the snapshot, "en" when it cannot be built.
std::string receiver_ui_language(ReceiverState& rx);
// Snapshot to the shell's state_changed, then the "state" UI event; nothing when it fails.
void receiver_push_state(ReceiverState& rx);
// The "engine" UI event {"event", "kind", "test", "code"?} of a print job.
void receiver_print_event(ReceiverState& rx, std::string_view name, bool test, PrintKind kind,
                          std::optional<std::string_view> code);
// When opened and the secrets are now open: log "keys.opened" and reload the engine. Always
// pushes the state.
void receiver_keys_opened(ReceiverState& rx, bool opened);
// The localised sentence of an on-site status code (its part before ':'), with the port.
std::string onsite_status_text(ReceiverState& rx, std::string_view code);

struct AdminClaim {
  std::string receiver_id;
  std::string token;
  std::string org;
  std::string handle;
  std::string claim_code;
};
// Stores the device token and the business pairing, then reloads the engine. "store" when the
// lock is poisoned or a write fails, "cancelled" when the pairing was cancelled meanwhile.
std::expected<void, std::string_view> receiver_store_admin_handoff(ReceiverState& rx,
                                                                   const std::shared_ptr<std::atomic<bool>>& cancel,
                                                                   const AdminClaim& claim);

// ---- print hooks ----
std::filesystem::path receiver_print_hooks_save_folder(ReceiverState& rx);  // empty when poisoned
std::optional<PrintConfig> receiver_print_hooks_print_settings(ReceiverState& rx);  // none: disabled
void receiver_on_state_changed(ReceiverState& rx);
void receiver_on_print_started(ReceiverState& rx, bool test, PrintKind kind);
void receiver_on_print_done(ReceiverState& rx, bool test, PrintKind kind);
void receiver_on_print_failed(ReceiverState& rx, bool test, PrintKind kind, std::string_view code);
void receiver_on_print_cancelled(ReceiverState& rx, bool test, PrintKind kind);

}  // namespace pellacrest::receiver
