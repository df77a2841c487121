/*
 * Turns each engine request into one JSON answer and keeps the receiver's state in step with what
 * the engine reports. A request is parsed, then matched on its op; reported events go on to
 * handle_event, which feeds host pairing first, then the shared state, then notifications and the
 * window. ReceiverInner is the shared state, reached through rx.inner.lock(), which gives nothing
 * once poisoned, so such a step is skipped or answered as a failure. State pushes and engine
 * pushes are made after that lock is released, while keep-awake changes are made under it. The
 * boot record is copied out under the lock and turned into JSON separately.
 */
#include "receiver/engine.hpp"

#include "receiver/answers.hpp"
#include "receiver/keys/identity.hpp"
#include "receiver/pathfit/pathfit.hpp"
#include "receiver/runners.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/store/received_log.hpp"
#include "receiver/types/messages.hpp"
#include "core/clock.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

// Serves both the identity's keys and the inbox keys. The secret halves are written out in full
// through str(), so the result must not end up in a log.
Json sealing_keys_json(const SealingKeysDto& keys) {
  return Json{{"s", keys.s},
              {"publicKey", keys.public_key},
              {"secret", Json{{"s", keys.secret.s}, {"x25519", keys.secret.x25519.str()}, {"mlkem", keys.secret.mlkem.str()}}}};
}

bool stage_in(const PairingState& p, std::initializer_list<std::string_view> stages) {
  for (auto s : stages)
    if (p.stage == s) return true;
  return false;
}

// Null when the member is absent or not a string. The pointer refers into `data`, so it is valid
// only while `data` lives unchanged.
const std::string* text_member(const Json& data, const char* name) {
  auto it = data.find(name);
  if (it == data.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Keep-awake follows the set of open engine sessions: on when it becomes non-empty, off when it
// becomes empty. Called under the receiver lock so that on and off reach the shell in order.
void session_joined(ReceiverState& rx, ReceiverInner& in, std::string_view id) {
  // A repeated join changes nothing. A session past the cap is not remembered, so its later close
  // finds no entry and cannot switch keep-awake off for the others.
  if (in.open_sessions.contains(id) || in.open_sessions.size() >= kMaxOpenSessions) return;
  // Read before the insert, since afterwards the set is never empty. Joining a, then b, switches
  // on once, at a; closing a, then b, switches off once, at b.
  const bool was_empty = in.open_sessions.empty();
  in.open_sessions.emplace(id);
  if (was_empty) receiver_shell(rx)->set_keep_awake(true);
}

void session_closed(ReceiverState& rx, ReceiverInner& in, std::string_view id) {
  auto it = in.open_sessions.find(id);
  // An unknown or already closed id must stop here; otherwise a stray close on an empty set would
  // send another off to the shell.
  if (it == in.open_sessions.end()) return;
  in.open_sessions.erase(it);
  if (in.open_sessions.empty()) receiver_shell(rx)->set_keep_awake(false);
}

// A lost or reloaded engine holds no session any more.
void sessions_drop(ReceiverState& rx) {
  if (auto inner = rx.inner.lock()) {
    (*inner)->open_sessions.clear();
    receiver_shell(rx)->set_keep_awake(false);
  }
}

// The numbered steps run in order, and the receiver lock is taken afresh in steps 2 and 3 instead
// of being held throughout. The answer is ok even when host pairing fails; that failure only
// reaches the log.
Json handle_event(ReceiverState& rx, const std::string& name, const Json& data) {
  // 1. log
  if (auto level = engine_event_log_level(name)) receiver_log_event(rx, *level, name, event_log_data(data));

  // 2. host-phone pairing
  const bool host_event = name == "engine.started" || name == "hostpair.compare" || name == "hostpair.dropped" ||
                          name == "hostpair.bound" || name == "hostpair.expired";
  if (host_event) {
    const std::int64_t now = core::now_unix_ms();
    // Two layers: an empty optional means host pairing was not run (poisoned lock, secrets not
    // loaded, or an inconsistent identity) and nothing follows; an error inside means it ran and
    // failed.
    std::optional<std::expected<std::vector<HostAction>, std::string>> outcome;
    if (auto inner = rx.inner.lock()) {
      auto& in = **inner;
      if (in.store.secrets && receiver_identity_consistent(in.store)) {
        // A copy, because in.store is handed to the same call and the identity should not depend
        // on what happens to it there.
        const StoredIdentity identity = in.store.secrets->identity;
        outcome = name == "engine.started"
                      ? in.host_pairing->resume(in.store, identity, in.endpoints.origin, now)
                      : in.host_pairing->on_event(in.store, identity, in.endpoints.origin, now, name, data);
        // Runs under the same lock and also after a failed outcome, so the shown pairing follows
        // whatever stage host pairing has reached.
        pairing_mirror_host(in);
      }
    }
    if (outcome) {
      if (!*outcome) {
        receiver_log_event(rx, "warn", "hostpair.error", Json{{"event", name}});
      } else {
        receiver_push_to_engine(rx, std::move(**outcome));
      }
    }
  }

  // 3. state
  if (auto inner = rx.inner.lock()) {
    auto& in = **inner;
    if (name == "engine.ready" || name == "doorbell.joined") {
      in.engine_ready = true;
    } else if (name == "link.up" || name == "link.down") {
      const std::string* id = text_member(data, "id");
      if (id != nullptr && !id->empty()) {
        if (name == "link.up") {
          in.links_up.insert(*id);
          rx.link_seen.exchange(true);
        } else {
          in.links_up.erase(*id);
        }
        // Derived from the set after each change instead of from the event itself: with
        // "doorbell:cloud" and one other link up, losing the other leaves online true, and only
        // losing "doorbell:cloud" makes it false.
        in.online = in.links_up.contains("doorbell:cloud");
        rx.online.exchange(in.online);
      }
    } else if (name == "handoff.received") {
      in.handoff_verify.reset();
      // Only a pairing in one of these two stages is finished by the event; one that is idle or
      // expired keeps its stage.
      if (stage_in(in.pairing, {"handoff", "claimed"})) in.pairing.stage = "done";
    } else if (name == "handoff.waiting") {
      const std::string* verify = text_member(data, "verify");
      // An event without a verify text clears the earlier one, so an old value is not shown for a
      // new handoff.
      in.handoff_verify = verify ? std::optional<std::string>(*verify) : std::nullopt;
      in.pairing.stage = "handoff";
      in.pairing.verify = in.handoff_verify;
    } else if (name == "handoff.timeout") {
      in.pairing.stage = "expired";
      in.pairing.error = "handoff_timeout";
    } else if (name == "session.room.joined" || name == "session.closed") {
      if (const std::string* session = text_member(data, "sessionId"); session && !session->empty()) {
        if (name == "session.room.joined") {
          session_joined(rx, in, *session);
        } else {
          session_closed(rx, in, *session);
        }
      }
    }
  }

  // 4. a completed transfer is announced at once
  if (name == "transfer.completed") {
    if (const std::string* xfer = text_member(data, "xfer")) {
      std::optional<NotifyEntry> entry;
      // The batch lock ends with this statement, so the notification below is sent without holding
      // it.
      if (auto batch = rx.notify_batch.lock()) entry = receiver_notify_take(**batch, *xfer);
      if (entry) receiver_notify_files(rx, *entry);
    }
  }

  // 5. knock
  if (name == "knock.received") {
    const std::string language = receiver_ui_language(rx);
    receiver_shell(rx)->notify(i18n_text(language, "notify.knock.title"), i18n_text(language, "notify.knock.body"));
  }

  // 6. window
  const bool for_ui = engine_event_for_ui(name);
  if (for_ui) {
    Json ui = Json{{"event", name}};
    // The members of `data` are laid beside the name, not nested: {"id": "x"} gives {"event":
    // name, "id": "x"}.
    for (const auto& [k, v] : data.items()) ui[k] = v;
    receiver_shell(rx)->emit_ui_event("engine", std::move(ui));
  }
  // 7. state
  if (for_ui || engine_event_changes_state(name)) receiver_push_state(rx);
  return receiver_ok();
}

}  // namespace

// Holds the lock for the whole copy, so identity, pairing, endpoints and rooms come from the same
// moment. The record owns its strings, with the token and pair secret in plain form.
std::expected<std::optional<EngineBoot>, std::string_view> receiver_engine_boot_data(ReceiverState& rx) {
  auto inner = rx.inner.lock();
  if (!inner) return std::unexpected(std::string_view("receiver lock poisoned"));
  const ReceiverInner& in = **inner;
  const ReceiverStore& store = in.store;
  if (!store.secrets) return std::optional<EngineBoot>();
  const StoredSecrets& secrets = *store.secrets;
  const auto& paired = store.config.paired;

  EngineBoot boot;
  // All of token, receiver id and org must be present; until then business stays empty and is sent
  // as null. The claim code may be missing. The mode has one value, so at most one of business and
  // personal is filled.
  if (paired && paired->mode == "business" && secrets.device_token && paired->receiver_id && paired->org)
    boot.business = EngineBusinessBoot{*paired->receiver_id, secrets.device_token->str(), *paired->org, paired->claim_code};
  if (paired && paired->mode == "personal" && secrets.pair) {
    const auto& p = *secrets.pair;
    boot.personal = EnginePersonalBoot{p.pair_id, p.secret.str(), p.device, p.role.value_or("guest"), p.guest,
                                       p.guest_pk,  p.guest_ipk};
  }
  boot.device_id = secrets.identity.device_id;
  boot.sig_pk = secrets.identity.sig_pk_b64u;
  boot.pf = secrets.identity.pf;
  boot.sealing = secrets.identity.sealing;
  boot.name = store.config.device_name;
  boot.api_base = in.endpoints.api;
  boot.relay_url = in.endpoints.relay;
  boot.inbox = secrets.inbox;
  boot.rooms = secrets.rooms;
  boot.onsite = in.onsite_server != nullptr;
  return std::optional<EngineBoot>(std::move(boot));
}

Json engine_boot_to_json(const EngineBoot& boot) {
  Json j = Json::object();
  j["v"] = 1;
  j["deviceId"] = boot.device_id;
  j["sigPk"] = boot.sig_pk;
  j["pf"] = boot.pf;
  j["platform"] = kReceiverPlatform;
  j["sealing"] = sealing_keys_json(boot.sealing);
  j["env"] = "live";
  j["apiBase"] = boot.api_base;
  j["relayUrl"] = boot.relay_url;
  j["name"] = boot.name;
  if (boot.business) {
    Json b = {{"receiverId", boot.business->receiver_id}, {"token", boot.business->token}, {"org", boot.business->org}};
    core::put_opt(b, "claimCode", boot.business->claim_code);
    j["business"] = std::move(b);
  } else {
    j["business"] = nullptr;
  }
  if (boot.personal) {
    const auto& p = *boot.personal;
    Json o = {{"pairId", p.pair_id}, {"secret", p.secret}};
    core::put_opt(o, "device", p.device);
    o["role"] = p.role;
    core::put_opt(o, "guest", p.guest);
    core::put_opt(o, "guestPk", p.guest_pk);
    core::put_opt(o, "guestIpk", p.guest_ipk);
    j["personal"] = std::move(o);
  } else {
    j["personal"] = nullptr;
  }
  if (boot.inbox) {
    j["inbox"] = Json{{"bz", boot.inbox->bz}, {"gen", boot.inbox->gen}, {"keys", sealing_keys_json(boot.inbox->keys)}};
  } else {
    j["inbox"] = nullptr;
  }
  // Created before the loop so that no rooms gives [], whereas a missing inbox gives null.
  j["rooms"] = Json::array();
  for (const auto& room : boot.rooms) j["rooms"].push_back(room_ref_dto_to_json(room));
  j["onsite"] = boot.onsite;
  j["limits"] = Json{{"maxBytes", kEngineMaxBytes}, {"maxFiles", kEngineMaxFiles}};
  return j;
}

Json receiver_engine_request(ReceiverState& rx, const Json& request) {
  // Set before parsing, so even a malformed request counts as a sign of life.
  rx.engine_alive.store(true);
  auto call = engine_request_parse(request);
  if (!call) return receiver_error_answer("bad_request");
  const std::string& op = call->op;

  if (op == "saveInbox") {
    auto inbox = inbox_dto_from_json(call->inbox);
    if (!inbox) return receiver_error_answer("bad_request");
    // Starts as a failure, so a poisoned lock, which skips the block below, is answered as failed.
    // The next two operations do the same.
    std::expected<void, std::string_view> outcome = std::unexpected(std::string_view("failed"));
    if (auto inner = rx.inner.lock()) {
      auto& in = **inner;
      outcome = receiver_secrets_edit_b(in.store, std::move(*inbox));
      // Only a stored inbox finishes the pairing. The handoff.received event makes the same move,
      // and whichever comes second finds "done" and changes nothing.
      if (outcome && stage_in(in.pairing, {"handoff", "claimed"})) in.pairing.stage = "done";
    }
    receiver_push_state(rx);
    return receiver_ok_or_failed(outcome);
  }
  if (op == "saveReceiver") {
    if (call->receiverId.empty() || call->token.empty()) return receiver_error_answer("bad_request");
    std::expected<void, std::string_view> outcome = std::unexpected(std::string_view("failed"));
    if (auto inner = rx.inner.lock()) {
      auto& store = (*inner)->store;
      outcome = receiver_secrets_edit_a(store, call->token);
      // The receiver id is written only after the token was stored, so a failed token edit leaves
      // the configuration untouched.
      if (outcome) {
        DesktopConfig config = store.config;
        if (config.paired) config.paired->receiver_id = call->receiverId;
        outcome = receiver_config_write(store, std::move(config));
      }
    }
    receiver_push_state(rx);
    return receiver_ok_or_failed(outcome);
  }
  if (op == "appendReceived") {
    std::expected<void, std::string_view> outcome = std::unexpected(std::string_view("failed"));
    if (auto inner = rx.inner.lock())
      outcome = received_log_append((*inner)->store.config.save_folder, call->record, core::now_unix_ms());
    receiver_push_state(rx);
    return receiver_ok_or_failed(outcome);
  }
  if (op == "dirFor") {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    auto& store = (*inner)->store;
    ReceivedContextDto ctx = call->ctx;
    // A label of nothing but white space counts as missing, so "  " with a link is replaced by the
    // org cache's label for that link. The answer carries the label that was used for the folder,
    // not the one sent.
    const bool no_label = !ctx.label || core::trim_white_space(*ctx.label).empty();
    if (no_label && ctx.link) ctx.label = org_cache_link_label(store.data_dir, *ctx.link);
    const auto dir = receiver_dir_for(store.config.save_folder, ctx, call->at);
    Json answer = {{"dir", dir.string()}};
    answer["label"] = ctx.label ? Json(*ctx.label) : Json(nullptr);
    return answer;
  }
  if (op == "freeSpace") {
    std::string folder;
    bool poisoned = true;
    if (auto inner = rx.inner.lock()) {
      // Copied out so that the free space is measured without holding the receiver lock.
      folder = (*inner)->store.config.save_folder;
      poisoned = false;
    }
    // A poisoned lock gives no folder to measure; the current directory would be a wrong answer.
    auto free = poisoned ? std::nullopt : folder_free_bytes(folder);
    return Json{{"free", free ? Json(*free) : Json(nullptr)}};
  }
  if (op == "onsiteSessionRoom") {
    // The shared pointer keeps the hub alive after the lock is released, even if the on-site
    // server is dropped meanwhile. No server and no room for the session both answer null.
    std::shared_ptr<HubCore> hub;
    if (auto inner = rx.inner.lock())
      if ((*inner)->onsite_server) hub = (*inner)->onsite_server->hub_core();
    std::optional<std::string> room = hub ? hub->session_room(call->sessionId) : std::nullopt;
    return room ? Json(*room) : Json(nullptr);
  }
  if (op == "signText") {
    // The limit counts bytes, not characters: 256 passes, 257 is refused, and 128 two-byte
    // characters just fit.
    if (call->text.empty() || call->text.size() > 256) return receiver_error_answer("bad_request");
    // Held until the return, because the identity is used in place from the store while signing.
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    const auto& store = (*inner)->store;
    if (!store.secrets) return receiver_error_answer("locked");
    auto signature = receiver_sign_engine_text(store.secrets->identity, call->text);
    if (!signature) return receiver_error_answer(signature.error() == "sign_refused" ? "bad_request" : "sign_failed");
    return Json(*signature);
  }
  // Missing data becomes an empty object, so the member lookups and the copy for the window need
  // no special case.
  if (op == "event") return handle_event(rx, call->event, call->data.value_or(Json::object()));
  return receiver_error_answer("bad_request");
}

std::optional<std::string> receiver_push_to_engine(ReceiverState& rx, std::vector<HostAction> actions) {
  std::optional<std::string> failure;
  auto shell = receiver_shell(rx);
  for (auto& action : actions) {
    Json push;
    switch (action.kind) {
      case HostAction::Kind::failure:
        // A failure does not stop the loop: failure "a", a pair, failure "b" still pushes the pair
        // and returns "a". The continue goes to the next action, past the push check.
        if (!failure) failure = action.code;
        continue;
      case HostAction::Kind::pair:
        push = Json{{"type", "hostPair"}, {"pairId", action.pair_id}, {"secret", action.secret}};
        break;
      case HostAction::Kind::answer:
        push = Json{{"type", "hostAnswer"}, {"accept", action.accept}};
        core::put_opt(push, "device", action.device);
        break;
      case HostAction::Kind::stop:
        push = Json{{"type", "hostStop"}};
        break;
    }
    // A push the check turns down is left out and does not count as a failure in the returned
    // code.
    if (engine_push_check(push)) shell->push_to_engine(std::move(push));
  }
  return failure;
}

// Takes the hub under the lock and closes the legs after releasing it. The on-site server itself
// stays in place; without one this does nothing.
void receiver_close_engine_legs(ReceiverState& rx) {
  std::shared_ptr<HubCore> hub;
  if (auto inner = rx.inner.lock())
    if ((*inner)->onsite_server) hub = (*inner)->onsite_server->hub_core();
  if (hub) hub->close_all_legs();
}

// Ends what the engine had open: its sinks, the hub legs and its sessions. Unlike
// receiver_engine_gone it leaves the set of links alone, logs nothing and pushes no state.
void receiver_engine_reset(ReceiverState& rx) {
  sink_abort_owned_by(*rx.sinks, kEngineLabel);
  receiver_close_engine_legs(rx);
  sessions_drop(rx);
}

void receiver_engine_gone(ReceiverState& rx, std::uint32_t count) {
  sink_abort_owned_by(*rx.sinks, kEngineLabel);
  receiver_close_engine_legs(rx);
  if (auto inner = rx.inner.lock()) {
    (*inner)->links_up.clear();
    (*inner)->online = false;
  }
  // Must stay outside the block above, since it takes the receiver lock itself. It comes before
  // the state push, so the window is told after the sessions are cleared.
  sessions_drop(rx);
  receiver_log_event(rx, "warn", "engine.gone", Json{{"count", count}});
  receiver_push_state(rx);
}

// The caller must hold the receiver lock. While pairing_cancel is set, in.pairing is left alone.
void pairing_mirror_host(ReceiverInner& in) {
  if (in.pairing_cancel) return;
  const PairingState host = in.host_pairing->pairing();
  // An idle host pairing with nothing pending must not overwrite another pairing: with in.pairing
  // at "handoff" and the host at "idle", "handoff" stays. With something pending, even an idle
  // state is copied.
  if (in.host_pairing->has_pending() || host.stage != "idle") in.pairing = host;
}

}  // namespace pellacrest::receiver
