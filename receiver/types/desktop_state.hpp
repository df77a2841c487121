// The receiver's state snapshot shown by the receiver window (the "state" UI event and the
// "getState" answer) and the records inside it. Written from their member tables; nothing
// reads these back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"

namespace pellacrest::receiver {

// A default-constructed value is already meaningful: stage "idle" and no other member set. Code
// that ends a pairing can assign PairingState{} to drop leftover codes and links in one step.
struct PairingState {
  std::string stage = "idle";
  std::optional<std::string> receiverId;
  std::optional<std::string> code;
  std::optional<std::string> verify;
  std::optional<std::string> link;
  std::optional<std::string> qr;
  std::optional<std::string> guestDevice;
  std::optional<std::string> guestName;
  // Unset means that there is no expiry to show, which differs from an expiry of 0.
  std::optional<std::uint64_t> expiresAt;
  std::optional<std::string> error;
  static const core::JsonRecord<PairingState>& json_record();
};

struct FirewallState {
  std::string platform = "other";
  std::string rule = "unknown";
  std::optional<std::string> profile;
  // Starts as true while rule starts as "unknown", so code that finds the firewall not covering
  // the receiver must set this to false itself.
  bool covered = true;
  static const core::JsonRecord<FirewallState>& json_record();
};

struct OnsiteState {
  bool enabled = false;
  bool running = false;
  std::optional<std::string> url;
  std::optional<std::string> qrDataUrl;
  std::optional<std::string> qrUrl;
  std::vector<std::string> addresses;
  std::optional<std::vector<std::string>> addressNames;
  std::optional<std::string> selected;
  // Unset means no firewall information at all. A default FirewallState would instead claim the
  // platform "other" and the rule "unknown".
  std::optional<FirewallState> firewall;
  std::optional<std::string> error;
  static const core::JsonRecord<OnsiteState>& json_record();
};

// Neither string has a default text, so whoever creates one must fill in both.
struct AvailableUpdate {
  std::string version;
  std::string url;
  static const core::JsonRecord<AvailableUpdate>& json_record();
};

struct UpdateState {
  bool checking = false;
  // Independent of checking and error: the type allows a known update to stay here while a new
  // check runs or after one has failed.
  std::optional<AvailableUpdate> available;
  std::optional<std::string> dismissed;
  std::optional<std::string> error;
  static const core::JsonRecord<UpdateState>& json_record();
};

struct PrintState {
  bool enabled = false;
  bool silent = false;
  // Unset when no printer is named; an empty string would be a set value and count as a name.
  std::optional<std::string> printer;
  bool busy = false;
  static const core::JsonRecord<PrintState>& json_record();
};

struct PendingLinkState {
  std::string kind;
  std::optional<std::string> name;
  bool replacesBusiness = false;
  static const core::JsonRecord<PendingLinkState>& json_record();
};

struct RoomSummary {
  std::string id;
  std::optional<std::string> name;
  static const core::JsonRecord<RoomSummary>& json_record();
};

// Owns everything it holds, nested records included, by value. A copy is thus a self-contained
// snapshot that later changes to the original do not touch.
struct DesktopState {
  std::uint8_t v = 1;
  std::string version;
  bool paired = false;
  std::optional<std::string> mode;
  std::string deviceName;
  std::optional<std::string> deviceId;
  std::optional<std::string> receiverId;
  std::optional<std::string> org;
  std::optional<std::string> handle;
  bool inboxReady = false;
  std::string saveFolder;
  bool paused = false;
  bool receiving = false;
  PairingState pairing;
  OnsiteState onsite;
  UpdateState update;
  // Entries are kept as raw JSON and have no struct or member table here, so a change to their
  // form is not caught by the compiler. ordered_json keeps the member order of each entry.
  std::vector<nlohmann::ordered_json> received;
  std::optional<PendingLinkState> pendingLink;
  std::vector<RoomSummary> rooms;
  std::optional<std::string> storageWarning;
  bool autostart = false;
  PrintState print;
  bool unsignedBuild = false;
  std::string language;
  std::string languageSetting;
  std::string keyStorage;
  // Where sealed keys are: "secret-service" or "file" (absent in forms that do not say).
  std::optional<std::string> keyStore;
  std::optional<std::string> secretsLocked;
  std::optional<std::string> keys;
  // These three flags are plain bools whose false state is the default, which suits their
  // omit_when_empty mark in the table.
  bool canRetry = false;
  bool canStartOver = false;
  bool passphraseOptin = false;
  static const core::JsonRecord<DesktopState>& json_record();
};

// Also the "update" member of the "checkUpdate" answer.
nlohmann::ordered_json update_state_serialize(const UpdateState& s);
nlohmann::ordered_json desktop_state_serialize(const DesktopState& s);

}  // namespace pellacrest::receiver
