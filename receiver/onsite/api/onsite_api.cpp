/*
 * Answers phones from the organisation view that the ops supply: the public card, the lookup of a
 * link code and the opening of a link session. State shared between calls is the session table and
 * queues of recent times, which limit failed lookups and new sessions to so many a minute; each
 * table sits behind its own lock, and an operation that cannot take a lock it needs answers an
 * internal error. create_link_session checks the request, the limits and the policy before it
 * builds an answer, and stores the session once that answer passes. Stored sessions serve
 * onsite_session_room until onsite_api_sweep, or a full table, drops those a day old.
 */
#include "receiver/onsite/api/onsite_api.hpp"

#include <algorithm>
#include <utility>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "receiver/onsite/hub/ids.hpp"

namespace pellacrest::receiver {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kMinuteMs = 60000;
constexpr std::size_t kMaxSessions = 20000;
constexpr std::size_t kMaxSessionAddresses = 4096;
constexpr std::size_t kSessionsPerAddressMinute = 30;
constexpr std::size_t kLookupFailuresPerClient = 10;
constexpr std::size_t kLookupFailuresGlobal = 120;
constexpr std::size_t kLookupClientsBeforeSweep = 256;
constexpr std::size_t kMaxBodyBytes = 16384;

// Relies on the oldest time being in front, so it can stop at the first one past the bound. A time
// equal to the bound goes too: with t - kMinuteMs, an entry exactly a minute old no longer counts.
void expire_until(std::deque<std::int64_t>& queue, std::int64_t bound) {
  while (!queue.empty() && queue.front() <= bound) queue.pop_front();
}

ApiOutcome ok(Json body) { return ApiOutcome{200, std::move(body), {}, {}}; }
ApiOutcome fail(int status, std::string code, std::string message = {}) {
  if (message.empty()) message = code;
  return ApiOutcome{status, nullptr, std::move(code), std::move(message)};
}
ApiOutcome internal() { return fail(500, "internal"); }

bool text_at_most(const Json& v, std::size_t bytes) { return v.is_string() && v.get_ref<const std::string&>().size() <= bytes; }

// The shape every card answer must have; a damaged cache fails it.
bool card_checks(const Json& card) {
  if (!card.is_object()) return false;
  // The const operator[] must not meet a missing key, so each member read this way has to be set
  // by public_card beforehand; optional ones go through find or contains.
  const Json& kind = card["kind"];
  if (kind != "business" && kind != "person") return false;
  if (!text_at_most(card["name"], 64)) return false;
  if (!card.contains("avatarUrl")) return false;
  const Json& avatar = card["avatarUrl"];
  if (!avatar.is_null() && !(text_at_most(avatar, 2048) && core::parse_url(avatar.get_ref<const std::string&>())))
    return false;
  if (!card["s"].is_number()) return false;
  if (!text_at_most(card["entry"], 32)) return false;
  if (card["verified"] != "server") return false;
  if (auto t = card.find("template"); t != card.end() && t->is_string()) {
    static constexpr std::string_view kTemplates[] = {"booking", "review", "document", "confirmation", "generic", "room", "custom"};
    if (std::find(std::begin(kTemplates), std::end(kTemplates), t->get_ref<const std::string&>()) == std::end(kTemplates))
      return false;
  }
  if (auto s = card.find("sig"); s != card.end() && s->is_string() && s->get_ref<const std::string&>().size() > 256) return false;
  if (auto p = card.find("pk"); p != card.end() && p->is_string() && p->get_ref<const std::string&>().size() != 1623) return false;
  if (auto v = card.find("vk"); v != card.end() && v->is_string() && v->get_ref<const std::string&>().size() != 87) return false;
  const Json& accepts = card["accepts"];
  if (!accepts.is_object()) return false;
  for (const char* key : {"text", "files", "voice", "audioCalls", "videoCalls", "rooms"})
    if (!accepts.contains(key) || !accepts[key].is_boolean()) return false;
  const Json& receiving = card["receiving"];
  return receiving.is_object() && receiving.contains("now") && receiving["now"].is_boolean();
}

// The pointer leads into view.links, so the view must outlive it and its links must not change
// meanwhile.
const OrgCacheLink* find_link(const OnsiteOrgView& view, std::string_view slug) {
  for (const OrgCacheLink& link : view.links)
    if (link.slug == slug) return &link;
  return nullptr;
}

// Like card_checks, reads through the const operator[], so the caller must have set each member
// named here. The first letter tells the two rooms apart: b for the inbox, d for the doorbell.
bool session_checks(const Json& a) {
  const Json& id = a["sessionId"];
  const Json& token = a["sessionToken"];
  const Json& room = a["room"];
  const Json& doorbell = a["doorbell"];
  if (!id.is_string() || !id.get_ref<const std::string&>().starts_with("ss_")) return false;
  if (!token.is_string() || token.get_ref<const std::string&>().size() < 40 || token.get_ref<const std::string&>().size() > 128)
    return false;
  if (!room.is_string() || !is_room_id(room.get_ref<const std::string&>()) || room.get_ref<const std::string&>()[0] != 'b')
    return false;
  if (!doorbell.is_string() || !is_room_id(doorbell.get_ref<const std::string&>()) ||
      doorbell.get_ref<const std::string&>()[0] != 'd')
    return false;
  return a["hostsOnline"].is_number() && a["limits"].is_object() && a["policy"].is_object() && a["receiving"].is_object() &&
         a["state"] == "knocked";
}

}  // namespace

std::shared_ptr<OnsiteApi> onsite_api_new(OnsiteApiOps ops) {
  auto api = std::make_shared<OnsiteApi>();
  api->ops = std::move(ops);
  return api;
}

Json accepts_with_defaults(const OnsiteOrgView& view) {
  Json out = {{"text", true}, {"files", true}, {"voice", true}, {"audioCalls", false}, {"videoCalls", false}, {"rooms", true}};
  // A policy value replaces its default whatever its type, and further keys are added. If one of
  // the six ends up not boolean, card_checks refuses the card, while create_link_session counts it
  // as not accepted.
  if (view.policy.accepts.value.is_object())
    for (const auto& [key, value] : view.policy.accepts.value.items()) out[key] = value;
  return out;
}

// Gathers the loose members into one object so the policy reader judges them together; when it
// refuses the object, the defaults replace the whole policy, not just the member at fault.
AvailabilityPolicy availability_policy(const OnsiteOrgView& view) {
  Json p = Json::object();
  p["reach"] = view.policy.reach ? Json(*view.policy.reach) : Json("everyone");
  p["pause"] = view.policy.pause ? *view.policy.pause : Json(nullptr);
  // Hours and hoursMode fall back separately, so the policy's hours can be paired with the card's
  // mode.
  if (view.policy.hours) p["hours"] = *view.policy.hours;
  else if (view.org.hours) p["hours"] = *view.org.hours;
  else p["hours"] = nullptr;
  if (view.policy.hoursMode) p["hoursMode"] = *view.policy.hoursMode;
  else if (view.org.hoursMode) p["hoursMode"] = *view.org.hoursMode;
  else p["hoursMode"] = "soft";
  return normalize_availability_policy(p);
}

// Reading stops at the eighth kept character and what follows is not looked at. "abcd-efgh" gives
// "ABCDEFGH" and "1bcd efgh" gives "LBCDEFGH"; "abcd" alone is too short and gives none.
std::optional<std::string> normalize_link_code(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size() && out.size() < 8) {
    auto d = core::decode_utf8(text.substr(at));
    if (!d) break;
    const char32_t c = d->scalar;
    if (c < 0x80) {
      char a = core::ascii_upper_char(static_cast<char>(c));
      // Advancing before the `continue` matters: otherwise a separator would be read again without
      // end.
      at += d->length;
      if (core::is_white_space(c) || a == '-' || a == '.' || a == '_') continue;
      if (a == '1' || a == 'I') a = 'L';
      out.push_back(a);
    } else {
      at += d->length;
      if (d->valid && core::is_white_space(c)) continue;
      return std::nullopt;  // nothing outside ASCII is in the alphabet
    }
  }
  if (out.size() != 8) return std::nullopt;
  for (char c : out) {
    const bool in = (c >= '2' && c <= '9') || (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z');
    if (!in) return std::nullopt;
  }
  return out;
}

ApiOutcome public_card(OnsiteApi& api, std::string_view handle, std::optional<std::string_view> slug) {
  std::optional<OnsiteOrgView> view = api.ops.org_view();
  if (!view || view->handle != handle) return fail(404, "not_found");
  const OrgCacheLink* link = nullptr;
  if (slug) {
    link = find_link(*view, *slug);
    if (!link) return fail(404, "not_found");
  }
  const OnsiteOrg& org = view->org;
  Json card = Json::object();
  card["kind"] = "business";
  card["name"] = org.name;
  card["avatarUrl"] = org.avatarUrl ? Json(*org.avatarUrl) : Json(nullptr);
  card["s"] = 1;
  // This entry is for card_checks; the phone does not see it, since the answer's entry is set to
  // "onsite" below.
  card["entry"] = (link && link->label) ? *link->label : org.entry;
  card["accepts"] = accepts_with_defaults(*view);
  const std::int64_t now = api.ops.now();
  card["receiving"] = receiving_status_json(receiving_status(availability_policy(*view), api.ops.receiver_paused(), now));
  card["verified"] = "server";
  card["vk"] = org.vk;
  card["pk"] = org.pk;
  card["gen"] = org.gen;
  card["sig"] = org.sig;
  if (org.hours) card["hours"] = *org.hours;
  if (org.hoursMode) card["hoursMode"] = *org.hoursMode;
  if (link) {
    card["link"] = link->lk;
    if (link->label) card["label"] = *link->label;
    if (link->template_) card["template"] = *link->template_;
    if (link->expectedCount) card["expectedCount"] = *link->expectedCount;
    if (link->expiresAt) card["expiresAt"] = *link->expiresAt;
  }
  if (org.present) card["present"] = *org.present;
  // Checked before anything is copied out, so a damaged cache gives a 500 instead of a malformed
  // card.
  if (!card_checks(card)) return internal();

  // ordered_json keeps insertion order, so copying along this list fixes the order of the answer's
  // members. A card member missing from the list is dropped, which is why expiresAt is added on
  // its own afterwards.
  static constexpr const char* kOrder[] = {"kind", "name", "avatarUrl", "s", "entry", "accepts", "hours", "hoursMode",
                                           "receiving", "template", "label", "expectedCount", "documents", "fields",
                                           "link", "verified", "ipk", "pf", "deviceList", "pk", "gen", "sig", "vk", "bz"};
  Json out = Json::object();
  for (const char* key : kOrder)
    if (card.contains(key)) out[key] = card[key];
  out["entry"] = "onsite";
  if (auto e = card.find("expiresAt"); e != card.end() && e->is_number()) out["expiresAt"] = *e;
  return ok(std::move(out));
}

// Limits guessing by counting failures, per client and overall; a hit is not counted. Both locks
// are held to the end, so checking and recording are one step. Code that needs both must take
// lookup_global first, as here, or two threads could wait on each other, and org_view must not
// call back into this function.
ApiOutcome link_code_lookup(OnsiteApi& api, std::string_view code, const std::string& client) {
  const std::int64_t t = api.ops.now();
  auto global = api.lookup_global.lock();
  if (!global) return internal();
  expire_until(**global, t - kMinuteMs);
  auto windows = api.lookup_windows.lock();
  if (!windows) return internal();
  std::deque<std::int64_t> queue;
  // The client's queue is taken out of the map, so one whose times have expired leaves no empty
  // entry behind after a hit; the returns below put it back while it still holds times.
  if (auto it = (*windows)->find(client); it != (*windows)->end()) {
    queue = std::move(it->second);
    (*windows)->erase(it);
  }
  expire_until(queue, t - kMinuteMs);
  // After ten failures within a minute the next try is refused, even with a right code. The
  // refusal is not recorded, so the wait ends when the old failures pass the minute.
  if (queue.size() >= kLookupFailuresPerClient || (*global)->size() >= kLookupFailuresGlobal) {
    (**windows)[client] = std::move(queue);
    return fail(429, "rate_limited");
  }
  std::optional<OnsiteOrgView> view = api.ops.org_view();
  std::optional<std::string> normal = normalize_link_code(code);
  if (view && normal) {
    for (const OrgCacheLink& link : view->links) {
      // `normal` holds a value here, so a link without a code compares unequal and is passed over.
      if (link.code != normal) continue;
      // An expired link counts as a failed lookup and gives the same 404 as an unknown code.
      if (link.expiresAt && *link.expiresAt <= t) break;
      if (!queue.empty()) (**windows)[client] = std::move(queue);
      return ok(Json{{"handle", view->handle}, {"linkSlug", link.slug}});
    }
  }
  queue.push_back(t);
  (*global)->push_back(t);
  (**windows)[client] = std::move(queue);
  // Past 256 clients, those whose times have all expired are dropped, which keeps the map from
  // growing with past callers. The current client stays, as its queue has just received t.
  if ((*windows)->size() > kLookupClientsBeforeSweep) {
    for (auto it = (*windows)->begin(); it != (*windows)->end();) {
      expire_until(it->second, t - kMinuteMs);
      it = it->second.empty() ? (*windows)->erase(it) : std::next(it);
    }
  }
  return fail(404, "not_found");
}

// The order of checks decides what a refusal costs: a malformed request is turned away before the
// address window is touched, while a later refusal, such as an unknown slug, has already used one
// of the address's thirty tries a minute.
ApiOutcome create_link_session(OnsiteApi& api, OnsiteSessionRegistry& registry, std::string_view slug, std::string_view body,
                               const std::string& client) {
  if (body.size() > kMaxBodyBytes) return fail(400, "bad_request");
  auto parsed = core::parse_json_text(body);
  if (!parsed || !parsed->is_object()) return fail(400, "bad_request");
  const Json& request = *parsed;
  // The pointers lead into `parsed`, which must stay alive and unchanged while room, device and pk
  // are in use.
  auto text_member = [&](const char* name) -> const std::string* {
    auto it = request.find(name);
    return it != request.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* room = text_member("room");
  const std::string* device = text_member("device");
  const std::string* pk = text_member("pk");
  // A room that is not 22 base64url characters could never be joined: refuse it here.
  if (!room || !is_id22(*room) || !device || !is_device_id(*device) || !pk || core::scalar_count(*pk) != 1623)
    return fail(400, "bad_request");
  if (auto entry = request.find("entry"); entry != request.end())
    if (!entry->is_string() || core::scalar_count(entry->get_ref<const std::string&>()) > 32) return fail(400, "bad_request");

  const std::int64_t t = api.ops.now();
  {
    // The block ends the lock on the sessions before the address windows are locked, so this
    // function holds one table at a time. Old sessions are cleared out only when the table is
    // full; if that frees nothing, the request is refused.
    auto sessions = api.sessions.lock();
    if (!sessions) return internal();
    if ((*sessions)->size() >= kMaxSessions)
      std::erase_if(**sessions, [&](const auto& s) { return s.second.createdAt <= t - kDayMs; });
    if ((*sessions)->size() >= kMaxSessions) return fail(429, "rate_limited");
  }
  {
    auto windows = api.session_windows.lock();
    if (!windows) return internal();
    // Only an address new to a full table gets here; a known one adds no entry. Expired windows
    // are swept first, and the newcomer is refused if no place comes free.
    if ((*windows)->size() >= kMaxSessionAddresses && !(*windows)->contains(client)) {
      for (auto it = (*windows)->begin(); it != (*windows)->end();) {
        expire_until(it->second, t - kMinuteMs);
        it = it->second.empty() ? (*windows)->erase(it) : std::next(it);
      }
      if ((*windows)->size() >= kMaxSessionAddresses) return fail(429, "rate_limited");
    }
    // Creates the queue for a new address. The reference points into the map, so it must not be
    // used once the lock is released.
    std::deque<std::int64_t>& queue = (**windows)[client];
    expire_until(queue, t - kMinuteMs);
    if (queue.size() >= kSessionsPerAddressMinute) return fail(429, "rate_limited");
    queue.push_back(t);
  }

  std::optional<OnsiteOrgView> view = api.ops.org_view();
  if (!view) return fail(404, "not_found");
  const OrgCacheLink* link = nullptr;
  // The handle itself as slug means the organisation's own page, and `link` stays null; any other
  // slug has to name a link.
  if (slug != view->handle) {
    link = find_link(*view, slug);
    if (!link) return fail(404, "not_found");
  }
  if (link && link->expiresAt && *link->expiresAt <= t) return fail(404, "not_found");
  if (api.ops.receiver_paused()) return fail(403, "paused");
  const AvailabilityPolicy policy = availability_policy(*view);
  // Reach "accepted" is answered like "nobody", with the 404 an unknown slug gets, so the phone
  // cannot tell them apart.
  if (policy.reach == "nobody" || policy.reach == "accepted") return fail(404, "not_found");
  const AvailabilityVerdict verdict = availability_verdict(policy, t);
  if (!verdict.open) {
    if (verdict.reason == "paused") return fail(403, "paused");
    // With soft hours nothing returns here: the session opens although the verdict is closed, and
    // `receiving` in the answer tells the phone it is outside the hours.
    if (verdict.reason == "outside_hours" && policy.hoursMode == "hard") return fail(403, "not_receiving");
    if (verdict.reason == "closed") return fail(404, "not_found");
  }
  const Json accepts = accepts_with_defaults(*view);
  // One of files, text or voice is enough; calls or rooms alone are not.
  if (accepts["files"] != true && accepts["text"] != true && accepts["voice"] != true) return fail(403, "not_accepting");

  LinkSession session;
  // The doorbell follows from the organisation's bz and is shared by its sessions, while the inbox
  // room is built from the id the phone sent.
  session.doorbell = doorbell_room_id(view->bz);
  session.room = "b:" + *room;
  // 16 bytes are 128 bits, and at 6 bits a character they take 22 characters, so the cut keeps all
  // of them.
  std::string id_part = core::base64url_encode(api.ops.random(16));
  session.sessionId = "ss_" + id_part.substr(0, 22);
  // The token starts with the session id: 3 + 22 characters, a dot and 43 for 32 unpadded bytes
  // make 69, inside the 40 to 128 that session_checks wants.
  session.sessionToken = session.sessionId + "." + core::base64url_encode(api.ops.random(32));
  session.createdAt = t;

  Json answer = Json::object();
  answer["sessionId"] = session.sessionId;
  answer["sessionToken"] = session.sessionToken;
  answer["room"] = session.room;
  answer["doorbell"] = session.doorbell;
  answer["hostsOnline"] = api.ops.hosts_online() ? 1 : 0;
  const RoomLimits limits = onsite_hub_limits("inbox", "guest");
  answer["limits"] = Json{{"maxPeers", limits.maxPeers}, {"maxBlobBytes", limits.maxBlobBytes}, {"msgsPer10s", limits.msgsPer10s}};
  answer["policy"] = Json{{"accepts", accepts}};
  // A paused receiver has been refused above, so false is passed for its pause.
  answer["receiving"] = receiving_status_json(receiving_status(policy, false, t));
  answer["state"] = "knocked";
  // Checked before anything is kept, so a refused answer leaves no session behind.
  if (!session_checks(answer)) return internal();
  {
    auto sessions = api.sessions.lock();
    if (!sessions) return internal();
    (**sessions)[session.sessionId] = session;
  }
  // Called after the session is stored and with the table's lock released, so the callback may
  // look the session up through onsite_session_room.
  if (api.ops.on_session) api.ops.on_session(session);
  registry.record(session.sessionToken, session.sessionId, {session.doorbell, session.room});
  return ok(std::move(answer));
}

// Returns a copy, since a reference into the map would be used after the lock is gone. None covers
// an unknown id as well as a lock that cannot be taken.
std::optional<std::string> onsite_session_room(OnsiteApi& api, const std::string& session_id) {
  auto sessions = api.sessions.lock();
  if (!sessions) return std::nullopt;
  auto it = (*sessions)->find(session_id);
  if (it == (*sessions)->end()) return std::nullopt;
  return it->second.room;
}

// 0 can also mean that the lock could not be taken.
std::size_t onsite_session_count(OnsiteApi& api) {
  auto sessions = api.sessions.lock();
  return sessions ? (*sessions)->size() : 0;
}

// Locks one table after the other, not both together. The lookup windows are not touched here;
// link_code_lookup trims those itself.
void onsite_api_sweep(OnsiteApi& api, std::int64_t t) {
  if (auto sessions = api.sessions.lock())
    std::erase_if(**sessions, [&](const auto& s) { return s.second.createdAt <= t - kDayMs; });
  if (auto windows = api.session_windows.lock()) {
    for (auto it = (*windows)->begin(); it != (*windows)->end();) {
      expire_until(it->second, t - kMinuteMs);
      it = it->second.empty() ? (*windows)->erase(it) : std::next(it);
    }
  }
}

}  // namespace pellacrest::receiver
