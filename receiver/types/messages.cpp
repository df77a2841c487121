/*
 * Reads JSON calls from the window and the engine into UiCall or EngineCall values and answers
 * with nothing when a call breaks a rule. parse_ui_action finds the op in the table kUiOps and
 * runs the check stored beside it, which also fills the fields; engine_request_parse does the same
 * with a chain of comparisons, and engine_push_check only judges. The remaining functions sort
 * event names by fixed lists, prepare event data for the log, limit the ops allowed while keys are
 * locked or lost, and choose the tray text. No state is kept between calls.
 */
#include "receiver/types/messages.hpp"

#include <array>
#include <utility>

#include "receiver/types/json_checks.hpp"
#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

using nlohmann::ordered_json;
using checks::member;

namespace {

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_id_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_id_char(c)) return false;
  return true;
}

bool is_room_id(std::string_view s) { return checks::is_prefixed_b64url22(s, "rm_"); }

// Folds "absent" and "not text" into nullptr, so callers that must tell them apart look at
// member() first. The pointer refers to the string inside the JSON and is valid only as long as
// that is.
const std::string* string_of(const ordered_json* v) {
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Both bounds are inclusive and count Unicode scalars, not UTF-16 units as the manifest checks do.
// An emoji such as U+1F600 counts as one here and as two there.
bool scalars_in(const std::string& s, std::size_t lo, std::size_t hi) {
  std::size_t n = core::scalar_count(s);
  return n >= lo && n <= hi;
}

// Required text of lo..hi scalars, copied into `out`.
bool text_in(const ordered_json& o, std::string_view key, std::size_t lo, std::size_t hi,
             std::string& out) {
  // out is written only after both tests pass, so a failed call leaves it as it was.
  const std::string* s = string_of(member(o, key));
  if (s == nullptr || !scalars_in(*s, lo, hi)) return false;
  out = *s;
  return true;
}

// Absent, or text of lo..hi scalars.
bool opt_text_in(const ordered_json& o, std::string_view key, std::size_t lo, std::size_t hi,
                 std::optional<std::string>* out = nullptr) {
  const ordered_json* v = member(o, key);
  // Absence succeeds and leaves out alone, so the caller sees it still unset. A JSON null is
  // present, is not text and therefore fails.
  if (v == nullptr) return true;
  const std::string* s = string_of(v);
  if (s == nullptr || !scalars_in(*s, lo, hi)) return false;
  if (out != nullptr) *out = *s;
  return true;
}

bool boolean(const ordered_json& o, std::string_view key, bool& out) {
  const ordered_json* v = member(o, key);
  // Strict about the kind: 0, 1 and "true" are refused, and so is a missing member.
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool opt_boolean(const ordered_json& o, std::string_view key, std::optional<bool>& out) {
  const ordered_json* v = member(o, key);
  // Leaves out unset, which lets the caller tell "not mentioned" from an explicit false.
  if (v == nullptr) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// A missing member, a fraction and 0 all give false; negative integers pass.
bool integer_not_zero(const ordered_json& o, std::string_view key) {
  auto n = checks::integer(member(o, key));
  return n && *n != 0;
}

using UiCheck = bool (*)(const ordered_json&, UiCall&);

// Accepts the call without looking at it, so extra members do no harm to ops that need none.
bool no_members(const ordered_json&, UiCall&) { return true; }

// Keep the array size equal to the number of entries. With fewer entries the rest would be empty
// views, and setLanguage would then accept an empty text.
constexpr std::array<std::string_view, 16> kLanguages = {
    "auto", "en", "ar", "de", "es", "fr", "he", "it", "ja", "ko", "nl", "pl", "pt-BR", "ro", "tr", "zh"};

// Maps an op to the check that reads its members. The lambdas capture nothing and so convert to
// plain function pointers. Adding an op means adding a row; names must be unique, because the
// search stops at the first match. Several ops share the field u.value, which has to be read
// together with u.op.
const std::pair<std::string_view, UiCheck> kUiOps[] = {
    {"getState", no_members},
    {"pairBusiness",
     [](const ordered_json& c, UiCall& u) {
       // If the name fits and the handle does not, u is left half filled. That is harmless because
       // parse_ui_action discards it when a check fails.
       return text_in(c, "name", 1, 64, u.name) && text_in(c, "handle", 1, 64, u.handle);
     }},
    {"cancelPairing", no_members},
    {"pairLink", [](const ordered_json& c, UiCall& u) { return text_in(c, "link", 1, 4096, u.link); }},
    {"hostPhone", no_members},
    {"answerCompare", [](const ordered_json& c, UiCall& u) { return boolean(c, "matches", u.value); }},
    {"joinRoom", [](const ordered_json& c, UiCall& u) { return text_in(c, "link", 1, 4096, u.link); }},
    {"leaveRoom",
     [](const ordered_json& c, UiCall& u) {
       const std::string* s = string_of(member(c, "roomId"));
       if (s == nullptr || !is_room_id(*s)) return false;
       u.roomId = *s;
       return true;
     }},
    {"unpair", no_members},
    {"chooseFolder", no_members},
    {"openFolder", no_members},
    {"openHub", no_members},
    {"openReceived", [](const ordered_json& c, UiCall& u) { return text_in(c, "path", 1, 2048, u.path); }},
    {"setPaused", [](const ordered_json& c, UiCall& u) { return boolean(c, "paused", u.value); }},
    {"setOnsite", [](const ordered_json& c, UiCall& u) { return boolean(c, "enabled", u.value); }},
    {"setAutostart", [](const ordered_json& c, UiCall& u) { return boolean(c, "enabled", u.value); }},
    {"setPrint",
     [](const ordered_json& c, UiCall& u) {
       // Both flags may be missing, so one call can change a single setting and leave the others
       // alone.
       if (!opt_boolean(c, "enabled", u.printEnabled) || !opt_boolean(c, "silent", u.printSilent))
         return false;
       const ordered_json* p = member(c, "printer");
       if (p == nullptr) return true;
       if (p->is_null()) {
         // The printer has three states: absent leaves the outer optional unset, null sets it with
         // nothing inside, and a name sets both. Plain assignment of std::nullopt would clear the
         // outer level and turn "no printer" into "not mentioned", so emplace is needed.
         u.printer.emplace(std::nullopt);
         return true;
       }
       const std::string* s = string_of(p);
       if (s == nullptr || !scalars_in(*s, 1, 256)) return false;
       u.printer.emplace(*s);
       return true;
     }},
    {"printers", no_members},
    {"printTest", [](const ordered_json& c, UiCall& u) { return opt_text_in(c, "text", 1, 4096, &u.text); }},
    {"checkUpdate", no_members},
    {"copyDiagnostics", no_members},
    {"keysRetry", no_members},
    {"keysStartOver", no_members},
    {"quit", no_members},
    {"setOnsiteAddress",
     [](const ordered_json& c, UiCall& u) {
       const ordered_json* a = member(c, "address");
       // Unlike the printer, the address must be present. Null is accepted and leaves u.address
       // unset, while an empty text is accepted and sets it.
       if (a == nullptr) return false;
       if (a->is_null()) return true;
       const std::string* s = string_of(a);
       if (s == nullptr || !scalars_in(*s, 0, 64)) return false;
       u.address = *s;
       return true;
     }},
    {"confirmLink", [](const ordered_json& c, UiCall& u) { return boolean(c, "accept", u.value); }},
    {"openAdminPage", no_members},
    {"dismissUpdate",
     [](const ordered_json& c, UiCall& u) { return text_in(c, "version", 1, 32, u.version); }},
    {"setLanguage",
     [](const ordered_json& c, UiCall& u) {
       const std::string* s = string_of(member(c, "language"));
       if (s == nullptr) return false;
       // The match is exact and includes case, so "pt-BR" passes and "pt-br" does not.
       for (auto l : kLanguages)
         if (*s == l) {
           u.language = *s;
           return true;
         }
       return false;
     }},
    {"secretsUnlock",
     [](const ordered_json& c, UiCall& u) { return text_in(c, "passphrase", 1, 256, u.passphrase); }},
    {"secretsSetPassphrase",
     [](const ordered_json& c, UiCall& u) {
       // Both texts need 8 to 256 scalars. The lower bound of 8 holds for setting a passphrase;
       // secretsUnlock takes one from a single scalar up.
       return text_in(c, "passphrase", 8, 256, u.passphrase) && text_in(c, "confirm", 8, 256, u.confirm);
     }},
};

// Only judges the context. Turning it into a value is left to received_context_from_json, which
// engine_request_parse calls afterwards.
bool context_check(const ordered_json& ctx) {
  if (!ctx.is_object()) return false;
  for (std::string_view key : {"sessionId", "reqId", "link", "entry"})
    if (!opt_text_in(ctx, key, 0, 64)) return false;
  if (!opt_text_in(ctx, "label", 0, 80)) return false;
  if (const ordered_json* room = member(ctx, "room")) {
    // text_in needs somewhere to copy to; here only its verdict counts. The room itself may be
    // missing, but one that is given needs both id and name.
    std::string ignored;
    if (!room->is_object() || !text_in(*room, "id", 0, 64, ignored) ||
        !text_in(*room, "name", 0, 64, ignored))
      return false;
  }
  if (const ordered_json* sender = member(ctx, "sender")) {
    if (!sender->is_object()) return false;
    for (std::string_view key : {"pf", "dv", "name"})
      if (!opt_text_in(*sender, key, 0, 64)) return false;
    if (!opt_text_in(*sender, "form", 0, 32)) return false;
    std::optional<bool> proven;
    if (!opt_boolean(*sender, "proven", proven)) return false;
  }
  return true;
}

bool names_contain(std::initializer_list<std::string_view> table, std::string_view name) {
  for (auto n : table)
    if (n == name) return true;
  return false;
}

// Looks for the words anywhere in the name, so "publicKey" and "accessToken" match, and so does
// "monkey". It may drop a harmless member, which costs a log detail; keep that in mind when naming
// data that should appear in the log.
bool names_a_secret(std::string_view name) {
  for (std::string_view w : {"secret", "token", "key", "passphrase", "password", "credential"})
    if (core::icontains_ascii(name, w)) return true;
  return false;
}

// Containers this deep are written as a marker: JSON read by the reading rules never gets
// there, and the walk, the copy and the log writer all recurse once per level.
constexpr int kLogDataDepth = 127;
constexpr std::string_view kTooDeep = "[too deep]";

// Returns a filtered copy and leaves the input alone. depth is the level of v itself. For {"a":
// {"token": "x", "n": 1}} the result is {"a": {"n": 1}}.
ordered_json without_secrets(const ordered_json& v, int depth) {
  // Applies to containers only, so plain values at this depth are still copied. It must come
  // before the recursion below, as it is what bounds it.
  if ((v.is_object() || v.is_array()) && depth >= kLogDataDepth) return kTooDeep;
  if (v.is_object()) {
    ordered_json o = ordered_json::object();
    // A member with a matching name is dropped along with everything beneath it, without a
    // placeholder.
    for (const auto& [k, x] : v.items())
      if (!names_a_secret(k)) o[k] = without_secrets(x, depth + 1);
    return o;
  }
  if (v.is_array()) {
    ordered_json a = ordered_json::array();
    for (const auto& x : v) a.push_back(without_secrets(x, depth + 1));
    return a;
  }
  return v;
}

}  // namespace

// Gives nothing for a missing op, an unknown op and members that break the rules alike, so the
// caller learns only that the call was refused.
std::optional<UiCall> parse_ui_action(const ordered_json& call) {
  const std::string* op = string_of(member(call, "op"));
  if (op == nullptr) return std::nullopt;
  for (const auto& [name, check] : kUiOps) {
    if (name != *op) continue;
    // Created fresh for the matching row, so fields that this op does not use keep their defaults.
    UiCall u;
    u.op = *op;
    if (!check(call, u)) return std::nullopt;
    return u;
  }
  return std::nullopt;
}

// Checks the form of the inbox and its keys without converting anything. gen may be any 64-bit
// integer, 0 included, whereas both "s" members must not be 0.
bool inbox_dto_check(const ordered_json& inbox) {
  if (!inbox.is_object()) return false;
  const std::string* bz = string_of(member(inbox, "bz"));
  if (bz == nullptr || !checks::is_prefixed_b64url22(*bz, "bz_")) return false;
  if (!checks::integer(member(inbox, "gen"))) return false;
  const ordered_json* keys = member(inbox, "keys");
  if (keys == nullptr || !keys->is_object()) return false;
  std::string ignored;
  if (!text_in(*keys, "publicKey", 1, 2048, ignored) || !integer_not_zero(*keys, "s")) return false;
  const ordered_json* secret = member(*keys, "secret");
  if (secret == nullptr || !secret->is_object() || !integer_not_zero(*secret, "s")) return false;
  const std::string* x = string_of(member(*secret, "x25519"));
  const std::string* m = string_of(member(*secret, "mlkem"));
  return x != nullptr && is_id_text(*x) && m != nullptr && is_id_text(*m);
}

// Fills just the fields that belong to the op and leaves the rest at their defaults, so a reader
// must look at e.op first. Unknown ops fall through to the end and are refused.
std::optional<EngineCall> engine_request_parse(const ordered_json& req) {
  const std::string* op = string_of(member(req, "op"));
  if (op == nullptr) return std::nullopt;
  EngineCall e;
  e.op = *op;
  if (*op == "saveInbox") {
    const ordered_json* inbox = member(req, "inbox");
    if (inbox == nullptr || !inbox_dto_check(*inbox)) return std::nullopt;
    // Copies the whole object, including members that inbox_dto_check does not look at, so the
    // call no longer depends on req.
    e.inbox = *inbox;
    return e;
  }
  if (*op == "appendReceived") {
    const ordered_json* record = member(req, "record");
    if (record == nullptr || !record->is_object()) return std::nullopt;
    e.record = *record;
    return e;
  }
  if (*op == "dirFor") {
    const ordered_json* ctx = member(req, "ctx");
    auto at = checks::integer(member(req, "at"));
    if (ctx == nullptr || !context_check(*ctx) || !at) return std::nullopt;
    // The limits were tested above, yet the conversion can refuse as well, so its result needs its
    // own test.
    auto read = received_context_from_json(*ctx);
    if (!read) return std::nullopt;
    e.ctx = std::move(*read);
    e.at = *at;
    return e;
  }
  if (*op == "freeSpace") return e;
  if (*op == "event") {
    if (!text_in(req, "event", 1, 64, e.event)) return std::nullopt;
    // data may be left out, but when given it must be an object; null is refused.
    if (const ordered_json* data = member(req, "data")) {
      if (!data->is_object()) return std::nullopt;
      e.data = *data;
    }
    return e;
  }
  if (*op == "saveReceiver") {
    if (!text_in(req, "receiverId", 1, 64, e.receiverId) || !text_in(req, "token", 1, 512, e.token))
      return std::nullopt;
    // The length limits above would still let line breaks through, so control characters are
    // tested separately.
    if (checks::has_control_char(e.receiverId) || checks::has_control_char(e.token)) return std::nullopt;
    return e;
  }
  if (*op == "onsiteSessionRoom") {
    if (!text_in(req, "sessionId", 1, 64, e.sessionId)) return std::nullopt;
    return e;
  }
  if (*op == "signText") {
    if (!text_in(req, "text", 1, 256, e.text)) return std::nullopt;
    return e;
  }
  return std::nullopt;
}

// A yes-or-no check that hands back no values; b and ignored only give the readers a place to
// write. An unknown type is refused, so a new push needs a branch here first.
bool engine_push_check(const ordered_json& push) {
  const std::string* type = string_of(member(push, "type"));
  if (type == nullptr) return false;
  const std::string& t = *type;
  bool b = false;
  if (t == "pause") return boolean(push, "paused", b);
  if (t == "joinRoom") {
    const ordered_json* room = member(push, "room");
    if (room == nullptr || !room->is_object()) return false;
    const std::string* id = string_of(member(*room, "id"));
    const std::string* secret = string_of(member(*room, "secret"));
    // id, secret and generation are required, and generation may be 0 as long as it is an integer
    // token. name and entry may be missing or empty, but not of another kind.
    return id != nullptr && is_room_id(*id) && secret != nullptr && is_id_text(*secret) &&
           checks::integer(member(*room, "generation")) && opt_text_in(*room, "name", 0, 64) &&
           opt_text_in(*room, "entry", 0, 64);
  }
  if (t == "leaveRoom") {
    const std::string* id = string_of(member(push, "roomId"));
    return id != nullptr && is_room_id(*id);
  }
  if (t == "onsite") return boolean(push, "leg", b);
  // These pushes carry nothing that needs checking, so the type alone is enough.
  if (t == "reboot" || t == "hostStop") return true;
  if (t == "hostPair") {
    std::string ignored;
    const std::string* secret = string_of(member(push, "secret"));
    return text_in(push, "pairId", 8, 64, ignored) && secret != nullptr && is_id_text(*secret);
  }
  if (t == "hostAnswer") return boolean(push, "accept", b) && opt_text_in(push, "device", 0, 64);
  return false;
}

// Matches whole names with case, not prefixes. The names listed here and those in
// engine_event_for_ui do not overlap.
bool engine_event_changes_state(std::string_view name) {
  return names_contain({"link.up", "link.down", "receiving.paused", "handoff.received",
                        "handoff.waiting", "handoff.timeout", "hostpair.compare",
                        "hostpair.dropped", "hostpair.bound", "hostpair.expired"},
                       name);
}

bool engine_event_for_ui(std::string_view name) {
  return names_contain({"knock.received", "session.closed", "transfer.completed",
                        "session.established", "session.accepted", "session.taken",
                        "transfer.offer", "transfer.declined", "transfer.failed", "text.received",
                        "card.received", "room.joined", "room.left", "pair.joined", "relay.error",
                        "onsite.doorbell.error", "engine.ready", "engine.fatal"},
                       name);
}

// An empty result means that the event is not on the log list, which is different from a low
// level.
std::optional<std::string_view> engine_event_log_level(std::string_view name) {
  if (!names_contain({"engine.booted", "engine.started", "engine.fatal", "engine.crashed",
                      "sink.refused", "relay.error", "onsite.doorbell.error", "room.error",
                      "link.up", "link.down", "handoff.waiting", "handoff.received",
                      "handoff.timeout", "session.accepted", "session.taken", "session.error",
                      "session.closed", "transfer.offer", "transfer.declined",
                      "transfer.completed", "transfer.failed", "receiving.paused"},
                     name))
    return std::nullopt;
  // The level comes from words inside the name: "transfer.failed" and "sink.refused" give "error",
  // "transfer.declined" gives "info". A new name on the list gets its level the same way. The
  // returned views refer to literals and stay valid.
  for (std::string_view w : {"fatal", "crashed", "error", "failed", "refused"})
    if (name.find(w) != std::string_view::npos) return "error";
  return "info";
}

ordered_json event_log_data(const ordered_json& data) {
  // Data that is not an object yields this empty object rather than a failure, so logging can go
  // on.
  ordered_json out = ordered_json::object();
  if (!data.is_object()) return out;
  // The copied values start at depth 1, since data itself is level 0. The "id" member is left out
  // here and handled below.
  for (const auto& [k, v] : data.items())
    if (k != "id" && !names_a_secret(k)) out[k] = without_secrets(v, 1);
  if (const std::string* id = string_of(member(data, "id"))) {
    auto colon = id->find(':');
    // Keeps only the part of the id before the first colon: "card:17" becomes "card", and an id
    // without a colon is used whole. Set after the loop, it replaces a "kind" member that data may
    // have had.
    out["kind"] = colon == std::string::npos ? *id : id->substr(0, colon);
  }
  return out;
}

// Without a lock mode, or with one other than "set" and "unlock", every op is allowed. Otherwise
// the ops are those needed to show the state, choose the language and deal with the passphrase.
bool ui_op_allowed_while_locked(std::string_view op, std::optional<std::string_view> lock_mode) {
  if (!lock_mode || (*lock_mode != "set" && *lock_mode != "unlock")) return true;
  return names_contain({"getState", "setLanguage", "secretsUnlock", "secretsSetPassphrase"}, op);
}

// Takes no mode, so the caller has to establish first that the key store is lost.
bool ui_op_allowed_while_keystore_lost(std::string_view op) {
  return names_contain({"getState", "setLanguage", "keysRetry", "keysStartOver", "quit",
                        "copyDiagnostics"},
                       op);
}

// The order of the tests is the priority. Not being paired beats the rest, then paused, then a
// business inbox that is not ready, and only then receiving. A paired, paused receiver shows
// "paused" even while receiving is set.
std::string_view tray_status_key(const TraySummary& s) {
  if (!s.paired) return s.phonePairingShown ? "pairingPhone" : "unpaired";
  if (s.paused) return "paused";
  // A missing mode counts as not business, so such a receiver skips the inbox test and shows
  // "receivingPersonal" when receiving.
  bool business = s.mode && *s.mode == "business";
  if (business && !s.inboxReady) return "waitingHandoff";
  if (s.receiving) return business ? "receivingBusiness" : "receivingPersonal";
  return "offline";
}

std::string tray_status_line(std::string_view language, const TraySummary& summary,
                             const std::optional<std::string>& handle, const LocalisedFormat& format) {
  // Builds the text key from the status, for example "statusline.paused".
  std::string key = "statusline." + std::string(tray_status_key(summary));
  // Without a handle the format function gets an empty view. The views passed here refer to the
  // caller's strings, so format should copy what it wants to keep beyond the call.
  return format(language, key, handle ? std::string_view(*handle) : std::string_view());
}

}  // namespace pellacrest::receiver
