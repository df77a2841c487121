// The receiver's three message streams checked by hand over generic JSON: the receiver
// window's calls, the engine's requests and the core's pushes to the engine; with them the
// engine event tables, what an event leaves in the log, the tray's status line and the
// operations a locked receiver still takes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "receiver/types/sidecar.hpp"

namespace pellacrest::receiver {

// A checked call of the receiver window. Only the members of `op` are set; the rest keep
// their defaults. Text bounds count Unicode scalar values.
struct UiCall {
  std::string op;
  std::string name;        // pairBusiness
  std::string handle;      // pairBusiness
  std::string link;        // pairLink, joinRoom
  std::string roomId;      // leaveRoom
  std::string path;        // openReceived
  std::string version;     // dismissUpdate
  std::string language;    // setLanguage
  std::string passphrase;  // secretsUnlock, secretsSetPassphrase
  std::string confirm;     // secretsSetPassphrase
  bool value = false;      // matches, paused, enabled or accept
  // setPrint: each absent when not given; `printer` absent keeps the current printer, holds
  // nullopt to clear the choice, or the printer's name.
  std::optional<bool> printEnabled;
  std::optional<bool> printSilent;
  std::optional<std::optional<std::string>> printer;
  std::optional<std::string> text;     // printTest
  std::optional<std::string> address;  // setOnsiteAddress: nullopt for null
};

// A checked request of the engine.
struct EngineCall {
  std::string op;
  nlohmann::ordered_json inbox;   // saveInbox: passed the inbox check, still to be read as a record
  nlohmann::ordered_json record;  // appendReceived
  ReceivedContextDto ctx;         // dirFor
  std::int64_t at = 0;            // dirFor
  std::string event;              // event
  std::optional<nlohmann::ordered_json> data;  // event
  std::string receiverId;         // saveReceiver
  std::string token;              // saveReceiver
  std::string sessionId;          // onsiteSessionRoom
  std::string text;               // signText
};

// Invalid gives nullopt; the caller answers "bad_request".
std::optional<UiCall> parse_ui_action(const nlohmann::ordered_json& call);
std::optional<EngineCall> engine_request_parse(const nlohmann::ordered_json& request);
bool inbox_dto_check(const nlohmann::ordered_json& inbox);
bool engine_push_check(const nlohmann::ordered_json& push);

bool engine_event_changes_state(std::string_view name);
bool engine_event_for_ui(std::string_view name);
// "info", "error", or nullopt when the event is not logged.
std::optional<std::string_view> engine_event_log_level(std::string_view name);
// The object that goes to the receiver log: "id" replaced by "kind" (its part before the first
// ":"), and no member whose name speaks of a secret, token, key, passphrase, password or
// credential, at any depth.
nlohmann::ordered_json event_log_data(const nlohmann::ordered_json& data);

// Lock mode "set" or "unlock": only getState, setLanguage, secretsUnlock, secretsSetPassphrase.
bool ui_op_allowed_while_locked(std::string_view op, std::optional<std::string_view> lock_mode);
// Key store lost: only getState, setLanguage, keysRetry, keysStartOver, quit, copyDiagnostics.
bool ui_op_allowed_while_keystore_lost(std::string_view op);

struct TraySummary {
  bool paired = false;
  bool inboxReady = false;
  bool paused = false;
  bool receiving = false;
  std::optional<std::string> mode;  // "business", "personal" or none
  bool phonePairingShown = false;   // pairing stage "showing" or "compare"
};

std::string_view tray_status_key(const TraySummary& summary);
// Looks up a localised text by language and key, formatting its one argument "handle".
using LocalisedFormat =
    std::function<std::string(std::string_view language, std::string_view key, std::string_view handle)>;
std::string tray_status_line(std::string_view language, const TraySummary& summary,
                             const std::optional<std::string>& handle, const LocalisedFormat& format);

}  // namespace pellacrest::receiver
