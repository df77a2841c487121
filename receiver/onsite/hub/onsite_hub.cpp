/*
 * Runs the rooms through which connections exchange JSON messages. A connection is admitted with
 * placeholder limits, then each text passes the rate check, size check and parser before its op is
 * dispatched; apart from join, an op needs a membership. Joining checks the credential, makes
 * space or replaces an older connection of the same device, then answers the joiner and notifies
 * the others. Leaving, dropping, replacing, sweeping and closing all go through one removal
 * function, which keeps the connection, address and room tables in step. Removal destroys the
 * connection record, so callers copy the sink beforehand if they still want to close it.
 */
#include "receiver/onsite/hub/onsite_hub.hpp"

#include <algorithm>
#include <utility>

#include "core/json_read.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

using Json = nlohmann::ordered_json;

namespace {

// Counts the bytes of the whole message, while the blob limit below counts UTF-16 units of one
// member. The difference of 1024 leaves space for the other members around an ASCII blob; a blob
// of multi-byte characters can reach the byte limit first.
constexpr std::size_t kMaxTextBytes = 25600;
constexpr std::uint64_t kMaxBlobUnits = 24576;
constexpr std::size_t kMaxPeersListed = 16;
constexpr std::int64_t kRateWindowMs = 10000;
constexpr std::int64_t kStrikeWindowMs = 60000;
constexpr std::int64_t kSilentEvictMs = 60000;
constexpr std::size_t kMaxErrorMessageChars = 200;

// The replace handler matters: with the library's default, invalid UTF-8 in a string would throw
// while the hub is in the middle of an operation.
HubText dump(const Json& value) {
  return std::make_shared<const std::string>(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The first `limit` scalars of valid UTF-8 text.
std::string cut_scalars(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a scalar, so only first bytes are counted. The cut falls
    // just before the scalar that would exceed the limit, never inside one: "aé" with limit 1
    // gives "a".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

Json error_message(std::string_view code, bool fatal, std::string_view message) {
  Json out = Json::object();
  out["op"] = "error";
  out["code"] = code;
  out["fatal"] = fatal;
  out["message"] = cut_scalars(message, kMaxErrorMessageChars);
  return out;
}

// Keyed by room and device rather than by connection, so a device that reconnects to the same room
// meets its earlier strikes again.
std::string strike_key(const HubMembership& m) { return m.room + "|" + m.device; }

// Gives null for a missing member and for one of another type alike. The pointer leads into
// `message` and is valid only as long as that object is.
const std::string* string_member(const Json& message, const char* name) {
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_one(const Json& value) {
  // The library reports unsigned values as integers too, so the inner test picks the matching
  // type. Both 1 and 1.0 pass; true and "1" do not.
  if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() == 1 : value.get<std::int64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;
}

bool proto_ok(const Json& value) {
  // Unsigned values are tested first because they would also satisfy the integer test below.
  // Unlike the version check, a float such as 1.0 is refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 255;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 255;
  return false;
}

// Admission of a credential to a room by mode and role (join step 6).
bool credential_admits(const WsCredential& cred, std::string_view room, std::string_view device, std::string_view mode,
                       std::string_view role) {
  const bool host = role == "host";
  // A presence room belongs to one device: its 22 characters must equal those after "dv_" in the
  // device id. The size test (3 + 22 = 25) guards the substr, and the role plays no part here.
  if (mode == "presence") {
    return cred.kind == WsCredential::Kind::session && device.size() == 25 && room == "v:" + std::string(device.substr(3));
  }
  switch (cred.kind) {
    case WsCredential::Kind::anon:
      if (mode == "anon") return true;
      // Without a session or receiver credential these kinds can be joined as guest only; the host
      // place is left to the receiver, and for lan to none of the credential kinds.
      if (mode == "account" || mode == "group" || mode == "lan") return !host;
      return false;
    case WsCredential::Kind::session:
      if (host) return false;
      // Belonging to the right kind is not enough for a session: the room itself must be listed in
      // the credential.
      if (mode == "doorbell" || mode == "inbox")
        return std::find(cred.rooms.begin(), cred.rooms.end(), room) != cred.rooms.end();
      return false;
    case WsCredential::Kind::receiver:
      if (mode == "account" || mode == "group") return true;
      if (mode == "lan") return !host;
      if (mode == "doorbell" || mode == "inbox") return host;
      return false;
  }
  return false;
}

// Erasing a connection invalidates the pointer returned for it, so look the id up again after any
// call that may remove that connection.
HubConnection* find(OnsiteHub& hub, const std::string& id) {
  auto it = hub.connections.find(id);
  return it == hub.connections.end() ? nullptr : &it->second;
}

// The live, joined connection a room maps a device to.
HubConnection* member_connection(OnsiteHub& hub, const HubRoom& room, const std::string& device) {
  // Null covers three cases: the device is not in the room, its connection is gone, or that
  // connection has not joined. Callers can therefore read `membership` on a non-null result
  // without testing it.
  auto it = room.by_device.find(device);
  if (it == room.by_device.end()) return nullptr;
  HubConnection* c = find(hub, it->second);
  return c && c->membership ? c : nullptr;
}

bool ping_t_ok(const Json& t) {
  if (t.is_number_integer()) return true;
  if (t.is_number_float()) {
    double v = t.get<double>();
    return v >= 0 && v == static_cast<double>(static_cast<std::int64_t>(v));
  }
  return false;
}

// Both bounds are inclusive and measured in UTF-16 units, so a character outside the basic plane
// counts as two.
bool blob_ok(const Json& message, std::uint64_t min_units, std::uint64_t max_units) {
  const std::string* blob = string_member(message, "blob");
  if (!blob) return false;
  std::uint64_t units = core::utf16_len(*blob);
  return units >= min_units && units <= max_units;
}

bool relay_members_ok(const Json& message) {
  const std::string* to = string_member(message, "to");
  if (!to || (*to != "*" && !is_device_id(*to))) return false;
  if (!blob_ok(message, 1, kMaxBlobUnits)) return false;
  // The optional `rt` list and `self` are checked for shape only; handle_relay does not copy them
  // into the message it forwards.
  if (auto rt = message.find("rt"); rt != message.end()) {
    if (!rt->is_array() || rt->size() > 16) return false;
    for (const Json& entry : *rt)
      if (!entry.is_string() || !core::opt_str_len_40_to_400(entry.get_ref<const std::string&>())) return false;
  }
  return self_field_ok(message);
}

bool pair_ok(const Json& message) {
  const std::string* pair = string_member(message, "pair");
  return pair && is_id22(*pair);
}

// The last part handles whichever op is neither put nor ack, so the caller must have narrowed the
// op to the known slot names first.
bool slot_members_ok(std::string_view op, const Json& message) {
  if (op == "slot.put") {
    const std::string* to = string_member(message, "to");
    if (!to || !(is_prefixed_id(*to, "pf_") || is_prefixed_id(*to, "bz_"))) return false;
    return pair_ok(message) && blob_ok(message, 32, 4096) && self_field_ok(message);
  }
  if (op == "slot.ack") return pair_ok(message);
  // slot.block
  if (!pair_ok(message)) return false;
  if (auto dv = message.find("dv"); dv != message.end())
    if (!dv->is_string() || !is_device_id(dv->get_ref<const std::string&>())) return false;
  if (auto pf = message.find("pf"); pf != message.end())
    if (!pf->is_string() || !is_prefixed_id(pf->get_ref<const std::string&>(), "pf_")) return false;
  return true;
}

void handle_leave(OnsiteHub& hub, const std::string& id) {
  HubConnection* c = find(hub, id);
  // Removal destroys the connection record, so the sink is held here to be closed afterwards. The
  // lookup needs no null test because on_text has just found a membership for this id.
  std::shared_ptr<HubSink> sink = c->sink;
  onsite_hub_remove(hub, id);
  if (sink) sink->close(1000, "leave");
}

void handle_peek(OnsiteHub& hub, const std::string& id, const Json& message) {
  const std::string* room_id = string_member(message, "room");
  if (!room_id || !is_room_id(*room_id)) return onsite_hub_warn(hub, id, "bad_request", "invalid peek");
  // Copied rather than referenced, as the asker's own room and role decide below what it may see.
  // The asked room may differ from the asker's; a room that does not exist gives an empty list,
  // not an error.
  const HubMembership asker = *find(hub, id)->membership;
  Json peers = Json::array();
  if (auto it = hub.rooms.find(*room_id); it != hub.rooms.end()) {
    // Visitors of a doorbell room stay hidden from everyone but that room's hosts.
    const bool doorbell = *room_id->begin() == 'd';
    const bool host_member = asker.room == *room_id && asker.role == "host";
    for (const std::string& device : it->second.members) {
      HubConnection* m = member_connection(hub, it->second, device);
      if (!m) continue;
      if (doorbell && !host_member && m->membership->role != "host") continue;
      peers.push_back(peer_info_json(*m->membership));
    }
  }
  Json out = Json::object();
  out["op"] = "members";
  out["room"] = *room_id;
  out["peers"] = std::move(peers);
  onsite_hub_send(hub, id, out);
}

void handle_relay(OnsiteHub& hub, const std::string& id, const Json& message) {
  // Tested before the general shape check, which would also refuse an oversized blob but report it
  // as bad_request instead of too_large.
  if (const std::string* blob = string_member(message, "blob"); blob && core::utf16_len(*blob) > kMaxBlobUnits)
    return onsite_hub_warn(hub, id, "too_large", "blob too large");
  if (!relay_members_ok(message)) return onsite_hub_warn(hub, id, "bad_request", "invalid relay");
  HubConnection* sender = find(hub, id);
  const HubMembership me = *sender->membership;
  const bool doorbell_guest = me.mode == "doorbell" && me.role != "host";
  if (doorbell_guest) {
    // Counted before the recipient is looked up, so undeliverable attempts use up the allowance
    // too. The first three requests go on, and the fourth and later ones on this connection are
    // refused.
    sender->doorbell_requests += 1;
    if (sender->doorbell_requests >= 4) return onsite_hub_warn(hub, id, "rate_limited", "one request before accept");
  }
  Json out = Json::object();
  out["op"] = "relay";
  out["from"] = me.device;
  out["blob"] = message["blob"];
  // Serialised once; each recipient's sink shares the same text.
  const HubText text = dump(out);
  auto room_it = hub.rooms.find(me.room);
  const std::string& to = message["to"].get_ref<const std::string&>();
  if (to == "*") {
    std::size_t delivered = 0;
    if (room_it != hub.rooms.end()) {
      for (const std::string& device : room_it->second.members) {
        HubConnection* m = member_connection(hub, room_it->second, device);
        // The sender gets no echo of its own broadcast and does not count as delivered, so a
        // member alone in its room is told that no live peer was reached.
        if (!m || m == sender) continue;
        if (doorbell_guest && m->membership->role != "host") continue;
        m->sink->send_text(text);
        ++delivered;
      }
    }
    if (delivered == 0) onsite_hub_warn(hub, id, "undeliverable", "no live peer");
    return;
  }
  // Addressing one's own device id is treated like addressing an absent one.
  HubConnection* target = (to == me.device || room_it == hub.rooms.end()) ? nullptr : member_connection(hub, room_it->second, to);
  if (!target) return onsite_hub_warn(hub, id, "undeliverable", "no live peer");
  if (doorbell_guest && target->membership->role == "guest")
    return onsite_hub_warn(hub, id, "forbidden_op", "guests address hosts only");
  target->sink->send_text(text);
}

}  // namespace

Json peer_info_json(const HubMembership& m) {
  Json out = Json::object();
  out["device"] = m.device;
  out["role"] = m.role;
  out["since"] = m.since;
  return out;
}

// The clock must be set, since it is called without a test. The two checks may be empty: without
// credential_check every valid join ends as unauthorized, and without pause_test none is paused.
OnsiteHub hub_state_new(OnsiteHubConfig config) {
  OnsiteHub hub;
  hub.ice_servers = std::move(config.ice_servers);
  hub.clock = std::move(config.clock);
  hub.join_timeout_ms = config.join_timeout_ms;
  hub.idle_timeout_ms = config.idle_timeout_ms;
  hub.connections_per_address = config.connections_per_address;
  hub.credential_check = std::move(config.credential_check);
  hub.pause_test = std::move(config.pause_test);
  return hub;
}

std::string onsite_hub_admit(OnsiteHub& hub, std::shared_ptr<HubSink> sink, std::string address, std::string target) {
  const std::int64_t now = hub.clock();
  hub.counter += 1;
  std::string id = "c" + std::to_string(hub.counter);
  std::size_t& count_ref = hub.per_address[address];
  // The number of connections open before this one. With a limit of 32, the 32nd sees 31 and
  // stays, while the 33rd sees 32 and is refused below.
  const std::size_t count = count_ref;
  count_ref = count + 1;
  hub.connection_order.push_back(id);
  HubConnection c;
  c.address = std::move(address);
  c.target = std::move(target);
  c.sink = sink;
  c.connected_at = c.last_activity = now;
  // Placeholder until a join sets the limits of its mode and role: 80 messages per 10 seconds.
  c.limits = onsite_hub_limits("anon", "guest");
  hub.connections.emplace(id, std::move(c));
  // The refusal comes after the full insertion because sending and removing both work by id, and
  // removal also takes back the address count raised above.
  if (count >= hub.connections_per_address) {
    onsite_hub_send(hub, id, error_message("rate_limited", true, "too many connections from this address"));
    onsite_hub_remove(hub, id);
    if (sink) sink->close(1008, "rate_limited");
  }
  return id;
}

void onsite_hub_send(OnsiteHub& hub, const std::string& id, const Json& value) {
  // An unknown id or an absent sink is passed over silently, so callers may send to a connection
  // that has just been removed.
  HubConnection* c = find(hub, id);
  if (c && c->sink) c->sink->send_text(dump(value));
}

void onsite_hub_warn(OnsiteHub& hub, const std::string& id, std::string_view code, std::string_view message) {
  onsite_hub_send(hub, id, error_message(code, false, message));
}

// The order matters: the error needs the connection still in the table, removal tells the room,
// and the close comes last through the sink held here. Afterwards the id is unknown, so callers
// must not use pointers to that connection.
void onsite_hub_drop(OnsiteHub& hub, const std::string& id, std::string_view code, std::string_view message) {
  HubConnection* c = find(hub, id);
  std::shared_ptr<HubSink> sink = c ? c->sink : nullptr;
  onsite_hub_send(hub, id, error_message(code, true, message));
  onsite_hub_remove(hub, id);
  if (sink) sink->close(1008, std::string(code));
}

void onsite_hub_remove(OnsiteHub& hub, const std::string& id) {
  auto it = hub.connections.find(id);
  if (it == hub.connections.end()) return;
  // Moved out before the erase, because the address and membership are still needed to update the
  // other tables and to tell the room.
  HubConnection c = std::move(it->second);
  hub.connections.erase(it);
  std::erase(hub.connection_order, id);
  if (auto a = hub.per_address.find(c.address); a != hub.per_address.end()) {
    // The entry goes with the last connection, so the map holds only addresses that have one open.
    if (a->second <= 1) hub.per_address.erase(a);
    else a->second -= 1;
  }
  if (!c.membership) return;
  const HubMembership& leaving = *c.membership;
  auto room_it = hub.rooms.find(leaving.room);
  if (room_it == hub.rooms.end()) return;
  HubRoom& room = room_it->second;
  auto mapped = room.by_device.find(leaving.device);
  // The room may map the device to a different connection; that holder must keep its place, so
  // only the mapped connection clears it.
  if (mapped == room.by_device.end() || mapped->second != id) return;
  room.by_device.erase(mapped);
  std::erase(room.members, leaving.device);
  if (room.members.empty()) {
    // Empty rooms do not linger. The room name used on the next line comes from the local copy of
    // the connection, so it outlives this erase.
    hub.rooms.erase(room_it);
    std::erase(hub.room_order, leaving.room);
    return;
  }
  Json notice = Json::object();
  notice["op"] = "presence";
  notice["event"] = "leave";
  notice["peer"] = peer_info_json(leaving);
  const HubText text = dump(notice);
  // The leaving device is already out of `members`, so only those who remain are considered.
  for (const std::string& device : room.members) {
    HubConnection* m = member_connection(hub, room, device);
    if (m && onsite_hub_visible(*m->membership, leaving)) m->sink->send_text(text);
  }
}

void onsite_hub_ensure_room(OnsiteHub& hub, const std::string& room) {
  // Only a newly created room is appended, which keeps room_order free of duplicates and in step
  // with the map.
  if (hub.rooms.try_emplace(room).second) hub.room_order.push_back(room);
}

bool onsite_hub_visible(const HubMembership& recipient, const HubMembership& subject) {
  // Only doorbell guests are restricted: they learn about hosts but not about each other. Hosts
  // there, and everyone in other kinds, see all members.
  return recipient.mode != "doorbell" || recipient.role == "host" || subject.role == "host";
}

void onsite_hub_disconnect(OnsiteHub& hub, const std::string& id) { onsite_hub_remove(hub, id); }

// Allows a message when fewer than the limit were accepted in the last 10 seconds. Refused
// messages are not added to the window, so they do not lengthen the wait; they become strikes
// instead. False can also mean that the connection has been dropped, so callers must stop at once.
bool onsite_hub_rate_check(OnsiteHub& hub, const std::string& id, std::int64_t now) {
  HubConnection* c = find(hub, id);
  if (!c) return false;
  while (!c->window.empty() && c->window.front() <= now - kRateWindowMs) c->window.pop_front();
  if (c->window.size() < c->limits.msgsPer10s) {
    c->window.push_back(now);
    return true;
  }
  std::vector<std::int64_t> strikes;
  std::string key;
  // A joined connection's strikes live in the hub, an unjoined one's in its own record. They are
  // not merged at the join, so strikes from before it do not count against the membership.
  if (c->membership) {
    key = strike_key(*c->membership);
    if (auto s = hub.strikes.find(key); s != hub.strikes.end()) {
      strikes = std::move(s->second);
      hub.strikes.erase(s);
    }
  } else {
    strikes = std::move(c->own_strikes);
  }
  std::erase_if(strikes, [&](std::int64_t t) { return t <= now - kStrikeWindowMs; });
  // Counts earlier strikes only. Zero or one gives a warning, two or more drops the connection, so
  // the third strike within a minute ends it. With strikes at 1000 and 20000, one at 50000 finds
  // two and drops; at 61000 the first has expired and it only warns.
  const std::size_t n = strikes.size();
  strikes.push_back(now);
  // Stored before the drop below, so a device that rejoins the same room soon after still has its
  // recent strikes and can be dropped at its next excess.
  if (c->membership) hub.strikes[key] = std::move(strikes);
  else c->own_strikes = std::move(strikes);
  if (n <= 1) onsite_hub_warn(hub, id, "rate_limited", "too many messages");
  else onsite_hub_drop(hub, id, "rate_limited", "too many messages");
  return false;
}

// Malformed requests get a warning and may be tried again; a wrong version, a refused credential,
// a pause or a full room ends the connection. Checks that can refuse the joiner come before the
// room is created or an older connection of its device is replaced.
void onsite_hub_join(OnsiteHub& hub, const std::string& id, const Json& message, std::int64_t now) {
  HubConnection* c = find(hub, id);
  if (!c) return;
  if (c->membership) return onsite_hub_warn(hub, id, "already_joined", "already joined");
  auto v = message.find("v");
  // Only a version that is present and not 1 is fatal. A missing one falls through to the
  // bad_request below.
  if (v != message.end() && !is_one(*v)) return onsite_hub_drop(hub, id, "unsupported_version", "protocol version 1 only");
  const std::string* room = string_member(message, "room");
  const std::string* device = string_member(message, "device");
  const std::string* role = string_member(message, "role");
  const std::string* mode = string_member(message, "mode");
  const bool proto_valid = !message.contains("proto") || proto_ok(message["proto"]);
  if (v == message.end() || !room || !device || !role || !mode || !is_room_id(*room) || !is_device_id(*device) ||
      (*role != "host" && *role != "guest") || !is_room_kind(*mode) || !proto_valid)
    return onsite_hub_warn(hub, id, "bad_request", "invalid join");
  // A room id beginning with 'g' requires the mode "group"; naming "lan" with it is refused.
  if (room_kind_of_letter((*room)[0]) != std::string_view(*mode))
    return onsite_hub_warn(hub, id, "bad_request", "mode disagrees with room prefix");

  // The credential is taken from the target stored at admission, but it is evaluated only now,
  // when a room is asked for.
  std::optional<WsCredential> cred = hub.credential_check ? hub.credential_check(c->target) : std::nullopt;
  if (!cred) return onsite_hub_drop(hub, id, "unauthorized", "no credential");
  c->credential = cred;
  if (!credential_admits(*cred, *room, *device, *mode, *role))
    return onsite_hub_drop(hub, id, "unauthorized", "credential does not admit this room");
  // A receiver credential is bound to its own device id, so it cannot join under another one even
  // where the room admits it.
  if (cred->kind == WsCredential::Kind::receiver && *device != cred->device)
    return onsite_hub_drop(hub, id, "unauthorized", "credential belongs to another device");
  if (hub.pause_test && hub.pause_test(*room, cred, *device)) return onsite_hub_drop(hub, id, "paused", "paused");
  // Must precede the capacity test, which reads maxPeers from here. The message window is kept, so
  // messages sent before the join still count towards the new rate.
  c->limits = onsite_hub_limits(*mode, *role);

  if (auto r = hub.rooms.find(*room); r != hub.rooms.end()) {
    HubConnection* holder = member_connection(hub, r->second, *device);
    // A guest may not push out a host by reusing its device id. Other rejoins with the same id,
    // including a host replacing a guest, go on to the replacement below.
    if (holder && holder != c && holder->membership->role == "host" && *role == "guest")
      return onsite_hub_drop(hub, id, "unauthorized", "device id is in use by a host");
    // A device already in the room takes over its own place, so it can reconnect even when the
    // room is full.
    const bool listed = r->second.by_device.contains(*device);
    if (!listed && r->second.members.size() >= c->limits.maxPeers) {
      std::optional<std::string> silent;
      // Only anon rooms make space, by giving up the first member in join order that has been
      // silent for more than 60 seconds. One silent for exactly 60000 ms stays.
      if (*mode == "anon") {
        for (const std::string& member : r->second.members) {
          auto mapped = r->second.by_device.find(member);
          HubConnection* m = mapped == r->second.by_device.end() ? nullptr : find(hub, mapped->second);
          if (m && m->last_activity < now - kSilentEvictMs) {
            // Copied, because dropping that member erases the by_device entry this string lives
            // in.
            silent = mapped->second;
            break;
          }
        }
      }
      if (!silent) return onsite_hub_drop(hub, id, "room_full", "room is full");
      onsite_hub_drop(hub, *silent, "expired", "silent");
    }
  }

  onsite_hub_ensure_room(hub, *room);
  if (auto mapped = hub.rooms[*room].by_device.find(*device); mapped != hub.rooms[*room].by_device.end()) {
    // A copy for the same reason: removal erases the mapping that holds this id.
    const std::string old = mapped->second;
    if (HubConnection* o = find(hub, old)) {
      std::shared_ptr<HubSink> sink = o->sink;
      onsite_hub_send(hub, old, error_message("replaced", true, "joined from another connection"));
      onsite_hub_remove(hub, old);
      if (sink) sink->close(1008, "replaced");
    }
    // If the replaced connection was the only member, its removal erased the room as well, so the
    // room has to be created again.
    onsite_hub_ensure_room(hub, *room);
  }
  // Removals above may have rehashed the map; look the joining connection up again.
  c = find(hub, id);
  c->membership = HubMembership{*room, *device, *role, *mode, now};
  const HubMembership& me = *c->membership;
  HubRoom& joined = hub.rooms[*room];

  // Collected before the joiner is added, and reduced to hosts for a doorbell guest, matching what
  // later presence notices will show it.
  std::vector<HubMembership> peers;
  for (const std::string& member : joined.members) {
    HubConnection* m = member_connection(hub, joined, member);
    if (!m || m == c) continue;
    if (me.mode == "doorbell" && me.role != "host" && m->membership->role != "host") continue;
    peers.push_back(*m->membership);
  }
  // Oldest members first; being stable, the sort keeps join order among those with the same time.
  std::stable_sort(peers.begin(), peers.end(), [](const HubMembership& a, const HubMembership& b) { return a.since < b.since; });

  // The removal above has taken out any earlier entry for this device, so `members` holds each
  // device once.
  joined.members.push_back(me.device);
  joined.by_device[me.device] = id;

  Json out = Json::object();
  out["op"] = "joined";
  out["room"] = me.room;
  out["self"] = me.device;
  out["mode"] = me.mode;
  Json list = Json::array();
  for (std::size_t i = 0; i < peers.size() && i < kMaxPeersListed; ++i) list.push_back(peer_info_json(peers[i]));
  out["peers"] = std::move(list);
  // Sent only when the list was cut. Only doorbell rooms are large enough: a host joining 20
  // others gets 16 entries and a peerCount of 20.
  if (peers.size() > kMaxPeersListed) out["peerCount"] = peers.size();
  Json ice = Json::array();
  // Members of a lan room get an empty server list, not a missing member.
  if (me.mode != "lan")
    for (const Json& server : hub.ice_servers) ice.push_back(server);
  out["iceServers"] = std::move(ice);
  // An announcement to the client; the sweep goes by idle time and does not end rooms at this
  // moment.
  out["expiresAt"] = now + room_kind_expiry_ms(me.mode);
  Json limits = Json::object();
  limits["maxPeers"] = c->limits.maxPeers;
  limits["maxBlobBytes"] = c->limits.maxBlobBytes;
  limits["msgsPer10s"] = c->limits.msgsPer10s;
  out["limits"] = std::move(limits);
  // Sent before the notices below, so the joiner's answer is queued before anyone else hears of it
  // and can reply.
  onsite_hub_send(hub, id, out);

  Json notice = Json::object();
  notice["op"] = "presence";
  notice["event"] = "join";
  notice["peer"] = peer_info_json(me);
  const HubText text = dump(notice);
  for (const std::string& member : joined.members) {
    HubConnection* m = member_connection(hub, joined, member);
    if (!m || m == c) continue;
    if (onsite_hub_visible(*m->membership, me)) m->sink->send_text(text);
  }
}

void onsite_hub_on_text(OnsiteHub& hub, const std::string& id, std::string_view text) {
  HubConnection* c = find(hub, id);
  if (!c) return;
  const std::int64_t now = hub.clock();
  // Set before the rate check, so even a refused message keeps the connection from counting as
  // idle.
  c->last_activity = now;
  // Comes before the size check and the parser, so oversized and malformed messages use up the
  // allowance too.
  if (!onsite_hub_rate_check(hub, id, now)) return;
  if (text.size() > kMaxTextBytes) return onsite_hub_warn(hub, id, "too_large", "message too large");
  auto parsed = core::parse_json_text(text);
  if (!parsed) return onsite_hub_warn(hub, id, "bad_request", "not JSON");
  const Json& message = *parsed;
  if (!message.is_object()) return onsite_hub_warn(hub, id, "bad_request", "not an object");
  const std::string* op = string_member(message, "op");
  // Handled ahead of the list below, because join is the one op that works without a membership.
  if (op && *op == "join") return onsite_hub_join(hub, id, message, now);
  static constexpr std::string_view kKnown[] = {"relay", "ping", "leave", "peek", "slot.put", "slot.list", "slot.ack", "slot.block"};
  // Unknown ops are refused before membership is considered, so an unjoined connection hears
  // not_joined only for an op that exists.
  if (!op || std::find(std::begin(kKnown), std::end(kKnown), *op) == std::end(kKnown))
    return onsite_hub_warn(hub, id, "bad_request", "unknown op");
  if (!find(hub, id)->membership) return onsite_hub_warn(hub, id, "not_joined", "join first");
  if (*op == "leave") return handle_leave(hub, id);
  if (*op == "ping") {
    if (auto t = message.find("t"); t != message.end() && !ping_t_ok(*t))
      return onsite_hub_warn(hub, id, "bad_request", "invalid ping");
    Json pong = Json::object();
    pong["op"] = "pong";
    // The pong carries the hub's own time, not an echo of the `t` that was sent.
    pong["t"] = hub.clock();
    return onsite_hub_send(hub, id, pong);
  }
  if (*op == "peek") return handle_peek(hub, id, message);
  if (*op == "relay") return handle_relay(hub, id, message);
  // No slot operation is carried out. The shape check only decides which error is returned:
  // slot_unavailable for a well-formed request, bad_request otherwise.
  if (*op == "slot.list" || slot_members_ok(*op, message)) return onsite_hub_warn(hub, id, "slot_unavailable", "no slot store");
  onsite_hub_warn(hub, id, "bad_request", "invalid " + *op);
}

// Binary messages count as activity and against the rate just as text does, so repeated ones lead
// to strikes and a drop.
void onsite_hub_on_binary(OnsiteHub& hub, const std::string& id) {
  HubConnection* c = find(hub, id);
  if (!c) return;
  const std::int64_t now = hub.clock();
  c->last_activity = now;
  if (!onsite_hub_rate_check(hub, id, now)) return;
  onsite_hub_warn(hub, id, "bad_request", "binary frames are not supported");
}

void onsite_hub_sweep(OnsiteHub& hub) {
  const std::int64_t now = hub.clock();
  for (auto it = hub.strikes.begin(); it != hub.strikes.end();) {
    std::erase_if(it->second, [&](std::int64_t t) { return t <= now - kStrikeWindowMs; });
    it = it->second.empty() ? hub.strikes.erase(it) : std::next(it);
  }
  // A long gap (a suspended machine) is nobody's silence.
  if (hub.last_sweep && now - *hub.last_sweep > hub.idle_timeout_ms)
    for (auto& [cid, c] : hub.connections)
      if (c.membership) c.last_activity = now;
  // The grace above covers joined members only; unjoined connections are still measured from
  // connected_at, which no activity moves.
  hub.last_sweep = now;
  // A copy, because dropping a connection edits connection_order during the walk. An id removed
  // meanwhile is skipped by the null test below.
  const std::vector<std::string> order = hub.connection_order;
  for (const std::string& id : order) {
    HubConnection* c = find(hub, id);
    if (!c) continue;
    if (c->membership) {
      if (now - c->last_activity >= hub.idle_timeout_ms) onsite_hub_drop(hub, id, "expired", "idle");
    } else if (now - c->connected_at >= hub.join_timeout_ms) {
      onsite_hub_drop(hub, id, "not_joined", "no join received");
    }
  }
}

void onsite_hub_close_all(OnsiteHub& hub, std::uint16_t code, std::string_view reason) {
  // Works on a copy as the sweep does. Members still waiting their turn receive leave notices for
  // those removed before them; the closed connection itself gets no error message, only the code
  // and reason.
  const std::vector<std::string> order = hub.connection_order;
  for (const std::string& id : order) {
    HubConnection* c = find(hub, id);
    if (!c) continue;
    std::shared_ptr<HubSink> sink = c->sink;
    onsite_hub_remove(hub, id);
    if (sink) sink->close(code, std::string(reason));
  }
}

}  // namespace pellacrest::receiver
