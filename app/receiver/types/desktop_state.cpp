/*
 * Turns the desktop state and its nested parts into JSON objects. desktop_state_serialize is the
 * top of the tree and calls the serializers of the parts. ordered_json keeps keys in the order
 * they are assigned, so the order of the lines is the order of the output. A value that is not set
 * follows one of three rules, each with its own helper: the key is left out, written as null, or,
 * for some flags, written only when true.
 */
#include "app/receiver/types/desktop_state.hpp"

namespace pellacrest::app::receiver {

using nlohmann::ordered_json;

namespace {

// Tests whether a value is present, not what it is: an optional holding false, 0 or an empty
// string is still written.
template <class V>
void put_opt(ordered_json& o, const char* name, const std::optional<V>& v) {
  if (v) o[name] = *v;
}

// The key is there in either case, so a reader can rely on finding it. Both branches are made
// ordered_json because the conditional needs one common type.
template <class V>
void put_or_null(ordered_json& o, const char* name, const std::optional<V>& v) {
  o[name] = v ? ordered_json(*v) : ordered_json(nullptr);
}

// False leaves the key out, so a reader has to take its absence as false.
void put_if_true(ordered_json& o, const char* name, bool v) {
  if (v) o[name] = true;
}

}  // namespace

ordered_json pairing_state_serialize(const PairingState& s) {
  ordered_json o = ordered_json::object();
  o["stage"] = s.stage;
  put_opt(o, "receiverId", s.receiverId);
  put_opt(o, "code", s.code);
  put_opt(o, "verify", s.verify);
  put_opt(o, "link", s.link);
  put_opt(o, "qr", s.qr);
  put_opt(o, "guestDevice", s.guestDevice);
  put_opt(o, "guestName", s.guestName);
  put_opt(o, "expiresAt", s.expiresAt);
  put_opt(o, "error", s.error);
  return o;
}

ordered_json firewall_state_serialize(const FirewallState& s) {
  ordered_json o = ordered_json::object();
  o["platform"] = s.platform;
  o["rule"] = s.rule;
  put_opt(o, "profile", s.profile);
  o["covered"] = s.covered;
  return o;
}

ordered_json onsite_state_serialize(const OnsiteState& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  o["running"] = s.running;
  put_opt(o, "url", s.url);
  put_opt(o, "qrDataUrl", s.qrDataUrl);
  put_opt(o, "qrUrl", s.qrUrl);
  // Set to an empty array first, so a state without addresses gives [] and not a missing key.
  o["addresses"] = ordered_json::array();
  for (const auto& a : s.addresses) o["addresses"].push_back(a);
  put_opt(o, "addressNames", s.addressNames);
  put_opt(o, "selected", s.selected);
  // A nested struct goes through its own serializer, and the key is left out when there is none.
  if (s.firewall) o["firewall"] = firewall_state_serialize(*s.firewall);
  put_opt(o, "error", s.error);
  return o;
}

ordered_json available_update_serialize(const AvailableUpdate& s) {
  ordered_json o = ordered_json::object();
  o["version"] = s.version;
  o["url"] = s.url;
  return o;
}

ordered_json update_state_serialize(const UpdateState& s) {
  ordered_json o = ordered_json::object();
  o["checking"] = s.checking;
  if (s.available) o["available"] = available_update_serialize(*s.available);
  put_opt(o, "dismissed", s.dismissed);
  put_opt(o, "error", s.error);
  return o;
}

ordered_json print_state_serialize(const PrintState& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  o["silent"] = s.silent;
  // Null here means that no printer is set, unlike the optional fields above, which disappear.
  put_or_null(o, "printer", s.printer);
  o["busy"] = s.busy;
  return o;
}

ordered_json pending_link_state_serialize(const PendingLinkState& s) {
  ordered_json o = ordered_json::object();
  o["kind"] = s.kind;
  put_opt(o, "name", s.name);
  o["replacesBusiness"] = s.replacesBusiness;
  return o;
}

ordered_json room_summary_serialize(const RoomSummary& s) {
  ordered_json o = ordered_json::object();
  o["id"] = s.id;
  put_opt(o, "name", s.name);
  return o;
}

ordered_json desktop_state_serialize(const DesktopState& s) {
  ordered_json o = ordered_json::object();
  o["v"] = s.v;
  o["version"] = s.version;
  o["paired"] = s.paired;
  // The identity fields from here to handle are null when unset, apart from deviceName, which is
  // written as it is.
  put_or_null(o, "mode", s.mode);
  o["deviceName"] = s.deviceName;
  put_or_null(o, "deviceId", s.deviceId);
  put_or_null(o, "receiverId", s.receiverId);
  put_or_null(o, "org", s.org);
  put_or_null(o, "handle", s.handle);
  o["inboxReady"] = s.inboxReady;
  o["saveFolder"] = s.saveFolder;
  o["paused"] = s.paused;
  o["receiving"] = s.receiving;
  o["pairing"] = pairing_state_serialize(s.pairing);
  o["onsite"] = onsite_state_serialize(s.onsite);
  o["update"] = update_state_serialize(s.update);
  o["received"] = ordered_json::array();
  for (const auto& r : s.received) o["received"].push_back(r);
  // Written out by hand because the value needs its own serializer; the result is still an object
  // or null, as with put_or_null.
  o["pendingLink"] = s.pendingLink ? pending_link_state_serialize(*s.pendingLink) : ordered_json(nullptr);
  o["rooms"] = ordered_json::array();
  for (const auto& r : s.rooms) o["rooms"].push_back(room_summary_serialize(r));
  put_or_null(o, "storageWarning", s.storageWarning);
  o["autostart"] = s.autostart;
  o["print"] = print_state_serialize(s.print);
  o["unsignedBuild"] = s.unsignedBuild;
  o["language"] = s.language;
  o["languageSetting"] = s.languageSetting;
  o["keyStorage"] = s.keyStorage;
  put_or_null(o, "secretsLocked", s.secretsLocked);
  // From here on the keys are left out when unset or false, so an ordinary state ends with
  // secretsLocked.
  put_opt(o, "keys", s.keys);
  put_if_true(o, "canRetry", s.canRetry);
  put_if_true(o, "canStartOver", s.canStartOver);
  put_if_true(o, "passphraseOptin", s.passphraseOptin);
  return o;
}

}  // namespace pellacrest::app::receiver
