// HubError: the one failure value of the hub (store, sealing, master key, vault, runtime,
// orchestrator). Each case has a stable snake_case code, an English display text that may be
// shown to the person, and a diagnostic (debug) form for logs and test output.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/sqlite.hpp"

namespace pellacrest::core {
struct ReadError;
}
namespace pellacrest::connectors {
struct ConnectorError;
}
namespace pellacrest::platform {
struct MasterKeyError;
}

namespace pellacrest::hub {

// A failure of another subsystem (connectors, search, hybrid sealing) carried inside a HubError,
// already in that subsystem's two text forms so the hub does not depend on its error type's layout.
struct NestedFailure {
  std::string display;
  std::string debug;
  // The subsystem's own answer code when it has one (a connector error's command code).
  std::string code = {};
};

// The cases in their fixed order; the number is the case number.
enum class HubErrorKind : std::uint8_t {
  InvalidConfig,
  Storage,
  Vault,
  Crypto,
  Connector,
  Search,
  Unauthorized,
  NotLeader,
  DuplicateDispatch,
  BlindDrop,
  Serialization,
  KeyStoreUnavailable,
  StoreNotEncrypted,
  StoreWrongKey,
  StoreTampered,
  KeyLost,
};

class HubError {
 public:
  // Implicit so the store and the vault pass the SQLite wrapper's failures on as Storage.
  HubError(core::SqliteFailure failure);

  static HubError invalid_config(std::string text);
  static HubError storage(core::SqliteFailure failure);
  static HubError vault(std::string text);
  static HubError crypto(NestedFailure failure);
  static HubError connector(NestedFailure failure);
  static HubError connector(const connectors::ConnectorError& error);
  static HubError search(NestedFailure failure);
  static HubError unauthorized(std::string text);
  static HubError not_leader(std::optional<std::string> leader_device_id);
  static HubError duplicate_dispatch(std::string text);
  static HubError blind_drop(std::string text);
  // text: the JSON reader's or writer's failure sentence.
  static HubError serialization(std::string text);
  static HubError serialization(const core::ReadError& error);
  static HubError keystore_unavailable(std::string text);
  static HubError store_not_encrypted();
  static HubError store_wrong_key();
  static HubError store_tampered(std::string text);
  static HubError key_lost();
  // The master key custody's failure as the hub reports it: the case of the same name.
  static HubError master_key(const platform::MasterKeyError& error);

  HubErrorKind kind() const noexcept { return kind_; }
  // Fixed per case, never depends on the carried value.
  std::string_view code() const noexcept;
  // The text that may be shown, e.g. "vault error: aead encryption failed".
  std::string display() const;
  // Diagnostic form, e.g. Vault("aead encryption failed"), NotLeader { leader_device_id: None }.
  std::string debug() const;

  // The carried text of the text cases (and the JSON sentence of Serialization); empty otherwise.
  const std::string& text() const noexcept { return text_; }
  const std::optional<std::string>& leader_device_id() const noexcept { return leader_; }
  const core::SqliteFailure& sqlite() const noexcept { return sqlite_; }
  const NestedFailure& nested() const noexcept { return nested_; }

 private:
  explicit HubError(HubErrorKind kind) : kind_(kind) {}

  HubErrorKind kind_;
  std::string text_;
  std::optional<std::string> leader_;
  core::SqliteFailure sqlite_;
  NestedFailure nested_;
};

// The text as a double-quoted literal with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

// Start-failure codes that a reset of the local hub data can clear ("key_lost",
// "store_wrong_key", "store_tampered", "store_not_encrypted", "storage_error",
// "channels_unreadable"); the hub start marks those failures resettable.
bool start_failure_resettable(std::string_view code);

// Prints the debug form (used by test output).
std::ostream& operator<<(std::ostream& out, const HubError& error);

}  // namespace pellacrest::hub
