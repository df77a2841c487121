/*
 * Carries out the window's operations on the shared ReceiverState and answers each with JSON,
 * either an ok object or an error code. receiver_ui_action picks the handler by name. A handler
 * that edits the store or the pairing state does so in a short scope holding rx.inner, then
 * messages the engine and pushes the new state once that scope has ended. Links come in through an
 * operation or through receiver_handle_link, which parks them until confirm_link runs the same
 * join or pair function.
 */
#include "receiver/bridge/ui_action.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "receiver/answers.hpp"
#include "receiver/bridge/business_link.hpp"
#include "receiver/bridge/error_text.hpp"
#include "receiver/engine.hpp"
#include "receiver/pairing/business/business_calls.hpp"
#include "receiver/pairing/links.hpp"
#include "receiver/pathfit/pathfit.hpp"
#include "receiver/shell/i18n/i18n.hpp"
#include "receiver/snapshot.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/store/passphrase/recovery.hpp"
#include "receiver/system/system_ops.hpp"
#include "receiver/types/json_checks.hpp"
#include "receiver/types/messages.hpp"
#include "receiver/update/update_check.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

// Stands in when pair_business gets no name, a blank one or one over 64 bytes.
constexpr std::string_view kDefaultDeviceName = "Pellacrest Receiver";

// Points into call instead of copying, so the result is good only while call lives unchanged. Null
// covers both a missing key and a value of another type, so callers refuse both with one test.
const std::string* text_of(const Json& call, std::string_view key) {
  const Json* v = checks::member(call, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A missing key or a non-boolean such as 1 or "true" reads as false; only a JSON true counts as
// yes.
bool flag_of(const Json& call, std::string_view key) {
  const Json* v = checks::member(call, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The failure text is dropped here; the window learns only the code "failed".
Json write_answer(const std::expected<void, std::string>& outcome) {
  return outcome ? receiver_ok() : receiver_error_answer("failed");
}

// Takes outcomes whose error is another type, such as RxCode; for std::string the plain overload
// above is preferred.
template <class E>
Json write_answer(const std::expected<void, E>& outcome) {
  return outcome ? receiver_ok() : receiver_error_answer("failed");
}

// Pushes one message to the engine when it passes the push check.
void push_engine(ReceiverState& rx, Json message) {
  if (engine_push_check(message)) receiver_shell(rx)->push_to_engine(std::move(message));
}

// Splits links between the two link functions: receiver_join_room_link refuses those for which
// this is false, receiver_pair_link those for which it is true.
bool is_room_link(const PairLink& link) { return link.mode == "g" || link.mode == "l"; }

Json get_state(ReceiverState& rx) {
  auto state = receiver_desktop_state(rx);
  if (!state) return receiver_error_answer("internal");
  return desktop_state_serialize(*state);
}

Json set_paused(ReceiverState& rx, bool paused) {
  // The flag is kept outside rx.inner, so pausing does not need that lock. It is stored before the
  // engine and the window are told, so a reader reacting to either finds the new value.
  rx.paused.store(paused);
  push_engine(rx, Json{{"type", "pause"}, {"paused", paused}});
  receiver_push_state(rx);
  return Json{{"ok", true}, {"paused", paused}};
}

Json set_language(ReceiverState& rx, const Json& call) {
  const std::string* language = text_of(call, "language");
  if (language == nullptr || !language_setting_is_valid(*language)) return receiver_error_answer("bad_request");
  // Stays the outcome when the lock below cannot be taken, so the answer is then "failed".
  std::expected<void, std::string> written = std::unexpected(std::string("lock poisoned"));
  if (auto inner = rx.inner.lock()) {
    // The edit is made on a copy, so a refused write does not leave the new language in
    // store.config through this function.
    DesktopConfig config = (*inner)->store.config;
    config.language = *language;
    if (auto w = receiver_config_write((*inner)->store, std::move(config)); w) {
      written = {};
    } else {
      written = std::unexpected(std::string(w.error()));
    }
  }
  // Resolved between two lock scopes, so the lookup does not keep others waiting for rx.inner. It
  // runs even when the write failed, and the state is pushed in both cases.
  auto system = i18n_resolve_locale();
  if (auto inner = rx.inner.lock()) (*inner)->system_languages = std::move(system);
  receiver_push_state(rx);
  return write_answer(written);
}

// An empty path means that no folder is set or that the lock could not be taken; both callers
// treat the two alike.
std::filesystem::path save_folder_of(ReceiverState& rx) {
  if (auto inner = rx.inner.lock()) return (*inner)->store.config.save_folder;
  return {};
}

Json open_folder(ReceiverState& rx, const ReceiverDesktop& desktop) {
  const auto folder = save_folder_of(rx);
  if (folder.empty() || !desktop.reveal) return receiver_error_answer("failed");
  std::error_code ec;
  // The error_code overload keeps a failed creation from throwing. The error is not looked at: the
  // outcome of the reveal decides the answer.
  std::filesystem::create_directories(folder, ec);
  return write_answer(receiver_reveal(*desktop.reveal, folder, false));
}

Json open_received(ReceiverState& rx, const Json& call, const ReceiverDesktop& desktop) {
  const std::string* path = text_of(call, "path");
  if (path == nullptr || path->empty()) return receiver_error_answer("bad_request");
  const auto folder = save_folder_of(rx);
  // The path comes from the window, so it must lie within the save folder before the file manager
  // sees it. Without a save folder nothing can qualify, and the answer is the same
  // "outside_folder".
  if (folder.empty() || !pathfit_is_within(folder, *path)) return receiver_error_answer("outside_folder");
  if (!desktop.reveal) return receiver_error_answer("failed");
  return write_answer(receiver_reveal(*desktop.reveal, *path, true));
}

Json copy_diagnostics(ReceiverState& rx, const ReceiverDesktop& desktop) {
  auto state = receiver_desktop_state(rx);
  if (!state) return receiver_error_answer("internal");
  DiagnosticsContext context;
  if (auto log = receiver_log_get(rx)) context.log_lines = receiver_log_tail(*log, 80);
  // If the lock cannot be taken, these fields keep their defaults and the text is still produced.
  if (auto inner = rx.inner.lock()) {
    context.relay_reachable = (*inner)->online;
    context.open_sessions = static_cast<std::uint32_t>((*inner)->open_sessions.size());
    // The stored time is unsigned, so it is capped before the cast to keep a huge value from
    // turning negative: 2^63 becomes 2^63 - 1, while an ordinary time passes unchanged.
    context.last_update_check_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>((*inner)->store.config.update.last_check_at, INT64_MAX));
  }
  context.runtime = desktop.runtime_name;
  return Json{{"ok", true}, {"text", receiver_diagnostics_text(*state, context, core::now_unix_ms())}};
}

Json dismiss_update(ReceiverState& rx, const Json& call) {
  const std::string* version = text_of(call, "version");
  if (version == nullptr) return receiver_error_answer("bad_request");
  // Tested first so that a poisoned lock answers "internal"; a failed dismissal answers "failed".
  if (rx.inner.is_poisoned()) return receiver_error_answer("internal");
  auto dismissed = receiver_update_dismiss(rx, *version);
  return dismissed ? receiver_ok() : receiver_error_answer("failed");
}

Json open_admin_page(ReceiverState& rx, const ReceiverDesktop& desktop) {
  // Both values are copied out under the lock, so building the address and starting the browser
  // happen without holding it.
  std::optional<std::string> code;
  ServiceEndpoints endpoints;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    const ReceiverInner& in = **inner;
    // The code of the current pairing state wins over the claim code saved in the configuration.
    // With neither, business_admin_url is given nullopt.
    if (in.pairing.code) {
      code = in.pairing.code;
    } else if (in.store.config.paired) {
      code = in.store.config.paired->claim_code;
    }
    endpoints = in.endpoints;
  }
  auto page = business_admin_url(endpoints, code ? std::optional<std::string_view>(*code) : std::nullopt);
  if (!page) return receiver_error_answer(page.error());
  if (!desktop.open_url) return receiver_error_answer("failed");
  return write_answer(desktop.open_url(*page));
}

// Claims the pairing slot under the lock, then spawns the pairing outside it. A successful answer
// therefore means that the pairing has started, not that it has finished; progress reaches the
// window through the pairing state.
Json pair_business(ReceiverState& rx, const Json& call) {
  std::string name;
  if (const std::string* given = text_of(call, "name")) name = std::string(core::trim_white_space(*given));
  // The limit counts bytes, not characters: 33 two-byte letters make 66 bytes, so that name is
  // replaced by the default.
  if (name.empty() || name.size() > 64) name = std::string(kDefaultDeviceName);
  const std::string* handle = text_of(call, "handle");
  BusinessPairingParams params;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    ReceiverInner& in = **inner;
    // The order of these checks decides which code the window gets. Identity consistency can be
    // judged only with secrets at hand, and a running pairing is reported ahead of "locked".
    if (in.store.secrets && !receiver_identity_consistent(in.store)) return receiver_error_answer("bad_identity_key");
    if (in.pairing_cancel || (in.host_pairing && in.host_pairing->has_pending()))
      return receiver_error_answer("pairing_running");
    if (!in.store.secrets) return receiver_error_answer("locked");
    DesktopConfig config = in.store.config;
    // The result of this write is ignored: the pairing gets the name through params as well, so it
    // goes ahead even if the name could not be saved.
    config.device_name = name;
    (void)receiver_config_write(in.store, std::move(config));
    // The token both marks a pairing as running and serves to stop it. It is set in the same lock
    // scope as the checks above, so two calls cannot both get past them.
    in.pairing_cancel = std::make_shared<std::atomic<bool>>(false);
    in.pairing = pairing_state_with_stage("provisioning");
    params.api_base = in.endpoints.api;
    params.env = in.endpoints.env;
    params.handle_text = handle ? *handle : std::string();
    params.device_name = name;
    params.identity = in.store.secrets->identity;
    params.cancel = in.pairing_cancel;
  }
  receiver_push_state(rx);
  // Kept because params is moved from in the next step, and the failure path needs the token to
  // recognise its own pairing.
  auto cancel = params.cancel;
  if (business_pairing_spawn(rx.shared_from_this(), std::move(params))) return receiver_ok();
  // Not started: the state says so instead of waiting in "provisioning" for ever.
  if (auto inner = rx.inner.lock()) {
    // The lock was released in between, so a cancel or a newer pairing may have taken the slot.
    // Only if the token is still this call's own is the state turned into an error.
    if ((*inner)->pairing_cancel == cancel) {
      (*inner)->pairing_cancel.reset();
      PairingState failed = pairing_state_with_stage("error");
      // This is a code; receiver_error_text turns it into readable text before the state is
      // stored.
      failed.error = "provision";
      (*inner)->pairing = receiver_error_text(std::move(failed));
    }
  }
  receiver_push_state(rx);
  return receiver_error_answer("internal");
}

// Ends both kinds of pairing, the business one through its token and the phone one through
// host_pairing_cancel. With nothing running it still resets the state to idle and answers ok.
Json cancel_pairing(ReceiverState& rx) {
  std::vector<HostAction> actions;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    // Moving the pointer out empties the slot, so a new pairing may start at once, while the
    // running one still holds the token and can see that it was set.
    if (auto cancel = std::move((*inner)->pairing_cancel)) cancel->store(true);
    actions = host_pairing_cancel(**inner);
    (*inner)->pairing = pairing_state_idle();
  }
  (void)receiver_push_to_engine(rx, std::move(actions));
  receiver_push_state(rx);
  return receiver_ok();
}

Json host_phone(ReceiverState& rx) {
  const std::int64_t now = core::now_unix_ms();
  HostActions started;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    ReceiverInner& in = **inner;
    if (in.store.secrets && !receiver_identity_consistent(in.store)) return receiver_error_answer("bad_identity_key");
    // Only a business pairing is refused here; a phone pairing already under way is left for start
    // to judge.
    if (in.pairing_cancel) return receiver_error_answer("pairing_running");
    if (!in.store.secrets) return receiver_error_answer("locked");
    const StoredIdentity identity = in.store.secrets->identity;
    started = in.host_pairing->start(in.store, identity, in.endpoints.origin, now);
    // Runs after a failed start too, so the shared pairing state follows host_pairing in both
    // cases before the lock is released.
    pairing_mirror_host(in);
  }
  if (!started) {
    const std::string& code = started.error();
    receiver_log_event(rx, "warn", "pairing.failed", Json{{"code", code}});
    // Two codes reach the window as they are; others are folded into "host_pair_failed", and the
    // log entry above keeps the exact one.
    return receiver_error_answer(code == "business_paired" || code == "already_paired" ? code : "host_pair_failed");
  }
  const auto failure = receiver_push_to_engine(rx, std::move(*started));
  receiver_push_state(rx);
  return failure ? receiver_error_answer("host_pair_failed") : receiver_ok();
}

// Passes on whether the user found the compared values equal. The engine gets the resulting
// actions after the lock is released.
Json answer_compare(ReceiverState& rx, bool matches) {
  const std::int64_t now = core::now_unix_ms();
  HostActions answered;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    ReceiverInner& in = **inner;
    if (!in.store.secrets) return receiver_error_answer("locked");
    const StoredIdentity identity = in.store.secrets->identity;
    answered = in.host_pairing->answer(in.store, identity, in.endpoints.origin, now, matches);
    pairing_mirror_host(in);
  }
  // Joins two sources of failure, a refused answer and a failed push to the engine, so that both
  // are logged and answered in the same way.
  std::optional<std::string> failure;
  if (!answered) {
    failure = answered.error();
  } else {
    failure = receiver_push_to_engine(rx, std::move(*answered));
  }
  if (failure) receiver_log_event(rx, "warn", "pairing.failed", Json{{"code", *failure}});
  receiver_push_state(rx);
  return failure ? receiver_error_answer("host_pair_failed") : receiver_ok();
}

Json leave_room(ReceiverState& rx, const Json& call) {
  const std::string* room = text_of(call, "roomId");
  if (room == nullptr) return receiver_error_answer("bad_request");
  std::expected<void, RxCode> edited;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    // The predicate keeps the rooms for which it is true, so only the named room goes. An unknown
    // id matches nothing, and the list keeps its rooms.
    edited = receiver_secrets_edit_g((*inner)->store, [&](const RoomRefDto& r) { return r.id != *room; });
  }
  // Sent whether or not the edit could be stored; a failed write shows only in the answer.
  push_engine(rx, Json{{"type", "leaveRoom"}, {"roomId", *room}});
  receiver_push_state(rx);
  return write_answer(edited);
}

// A missing, non-string or blank address clears the preference, and onsite_pick_address is then
// called without one.
Json set_onsite_address(ReceiverState& rx, const Json& call) {
  std::optional<std::string> address;
  if (const std::string* given = text_of(call, "address")) {
    std::string trimmed(core::trim_white_space(*given));
    if (!trimmed.empty()) address = std::move(trimmed);
  }
  if (auto inner = rx.inner.lock()) {
    ReceiverInner& in = **inner;
    DesktopConfig config = in.store.config;
    config.onsite.address = address;
    (void)receiver_config_write(in.store, std::move(config));
    // The addresses found at start stand for the machine's until on-site mode lists them anew.
    in.onsite.selected = onsite_pick_address(in.onsite.addresses, address);
    // Links exist only while on-site mode runs. They are rebuilt for the new address without
    // restarting the server, which needs the cached organisation data, a selected address and the
    // server itself; if one is lacking, the links are cleared so that no old address stays on
    // show.
    if (in.onsite.running) {
      auto cache = receiver_org_cache_read(in.store.data_dir);
      if (cache && in.onsite.selected && in.onsite_server) {
        std::string key;
        if (const std::string* vk = text_of(cache->org, "vk")) key = *vk;
        auto urls = onsite_entry_link_url(*in.onsite.selected, rx.onsite_port.load(), cache->handle, key);
        in.onsite.url = urls.page;
        in.onsite.qrUrl = urls.entry;
      } else {
        in.onsite.url.reset();
        in.onsite.qrUrl.reset();
      }
      // Dropped in both cases, as it was set before the address changed.
      in.onsite.qrDataUrl.reset();
    }
  }
  receiver_push_state(rx);
  return receiver_ok();
}

Json confirm_link(ReceiverState& rx, const Json& call) {
  const bool accept = flag_of(call, "accept");
  std::optional<PendingLink> pending;
  // Taking the link out under the lock makes a confirmation count once: a second call finds
  // nothing and answers ok. The lock must be gone before the join or pair function runs, since
  // both take it themselves.
  if (auto inner = rx.inner.lock()) pending = std::exchange((*inner)->pending_link, std::nullopt);
  Json answer = receiver_ok();
  // Declining needs no further work, because the link has already been removed.
  if (accept && pending)
    answer = pending->kind == "room" ? receiver_join_room_link(rx, pending->link) : receiver_pair_link(rx, pending->link);
  receiver_push_state(rx);
  return answer;
}

Json keys_retry(ReceiverState& rx) {
  std::expected<void, RxCode> checked;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    checked = receiver_secrets_check((*inner)->store);
  }
  // Told of success and failure alike, after the lock is released.
  receiver_keys_opened(rx, checked.has_value());
  // Only "bad_state" is an error to the window. A check that fails for another reason still
  // answers ok, so ok does not mean that the keys are open.
  if (!checked && checked.error() == "bad_state") return receiver_error_answer("bad_state");
  return receiver_ok();
}

Json keys_start_over(ReceiverState& rx) {
  std::expected<void, RxCode> started;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    ReceiverInner& in = **inner;
    started = receiver_keys_start_over(in.store);
    // Pairing, pending link and link list belong to the keys just given up, so they are reset in
    // the same lock scope as the new start. If it failed, they stay as they were.
    if (started) {
      in.keystore_retrying = false;
      in.pairing = pairing_state_idle();
      in.pending_link.reset();
      in.links_up.clear();
    }
  }
  if (!started) return receiver_error_answer(started.error() == "bad_state" ? "bad_state" : "failed");
  receiver_log_event(rx, "warn", "keys.started_over", Json::object());
  receiver_keys_opened(rx, true);
  return receiver_ok();
}

}  // namespace

// Names are matched exactly, one after another. A new operation needs a branch here and an entry
// in the bridge's list of forwarded names, or it never gets this far.
Json receiver_ui_action(ReceiverState& rx, std::string_view op, const Json& call, const ReceiverDesktop& desktop) {
  if (op == "getState") return get_state(rx);
  if (op == "setPaused") return set_paused(rx, flag_of(call, "paused"));
  if (op == "setLanguage") return set_language(rx, call);
  if (op == "openFolder") return open_folder(rx, desktop);
  if (op == "openReceived") return open_received(rx, call, desktop);
  if (op == "copyDiagnostics") return copy_diagnostics(rx, desktop);
  if (op == "dismissUpdate") return dismiss_update(rx, call);
  if (op == "openAdminPage") return open_admin_page(rx, desktop);
  if (op == "pairBusiness") return pair_business(rx, call);
  if (op == "cancelPairing") return cancel_pairing(rx);
  if (op == "pairLink" || op == "joinRoom") {
    const std::string* link = text_of(call, "link");
    if (link == nullptr) return receiver_error_answer("bad_request");
    return op == "pairLink" ? receiver_pair_link(rx, *link) : receiver_join_room_link(rx, *link);
  }
  if (op == "hostPhone") return host_phone(rx);
  if (op == "answerCompare") {
    const Json* matches = checks::member(call, "matches");
    // Anything but a JSON true counts as "does not match", so a malformed call cannot confirm a
    // comparison.
    return answer_compare(rx, matches != nullptr && matches->is_boolean() && matches->get<bool>());
  }
  if (op == "leaveRoom") return leave_room(rx, call);
  if (op == "setOnsiteAddress") return set_onsite_address(rx, call);
  if (op == "confirmLink") return confirm_link(rx, call);
  if (op == "keysRetry") return keys_retry(rx);
  if (op == "keysStartOver") return keys_start_over(rx);
  return receiver_error_answer("bad_request");
}

std::vector<HostAction> host_pairing_cancel(ReceiverInner& in) {
  auto cancelled = in.host_pairing->cancel(in.store);
  // An empty list lets cancel_pairing and unpair carry on when there was nothing to cancel or the
  // cancel failed.
  if (!cancelled) return {};
  return std::move(*cancelled);
}

Json receiver_join_room_link(ReceiverState& rx, std::string_view text) {
  auto link = parse_pairing_link(text);
  // A readable link is still refused if it is of the pair kind or names no room.
  if (!link || !is_room_link(*link) || !link->room) return receiver_error_answer("bad_link");
  RoomRefDto room;
  room.id = *link->room;
  room.name = link->name;
  room.secret = SecretText(core::base64url_encode(link->secret.view()));
  // A link without a generation counts as the first one.
  room.generation = link->generation.value_or(1);
  room.entry = link->entry;
  std::expected<void, RxCode> stored;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    ReceiverStore& store = (*inner)->store;
    // Works on a copy of the list, which starts empty when no secrets are loaded. A refusal leaves
    // the stored rooms untouched.
    auto rooms = rooms_add(store.secrets ? store.secrets->rooms : std::vector<RoomRefDto>{}, room);
    if (!rooms) return receiver_error_answer("rooms_full");
    stored = receiver_secrets_edit_e(store, std::move(*rooms));
  }
  // The engine is told only of a room that was stored, so it does not join one that would be
  // missing after a restart.
  if (stored) push_engine(rx, Json{{"type", "joinRoom"}, {"room", room_ref_dto_to_json(room)}});
  receiver_push_state(rx);
  return write_answer(stored);
}

Json receiver_pair_link(ReceiverState& rx, std::string_view text) {
  auto link = parse_pairing_link(text);
  if (!link || is_room_link(*link)) return receiver_error_answer("bad_link");
  std::expected<void, RxCode> written;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    ReceiverStore& store = (*inner)->store;
    const auto& paired = store.config.paired;
    // The guard sees the mode of the present pairing, or nullopt without one, and its code goes to
    // the window as it is. It runs before the first write, so a refusal changes nothing.
    if (auto refused = business_paired_guard(paired ? std::optional<std::string_view>(paired->mode) : std::nullopt))
      return receiver_error_answer(*refused);
    StoredPairSecret pair;
    pair.pair_id = link->pairId;
    pair.secret = SecretText(core::base64url_encode(link->secret.view()));
    if (!link->device.empty()) pair.device = link->device;
    pair.role = link->role;
    written = receiver_secrets_set_pair_record(store, std::move(pair));
    // The secret goes first and the configuration follows only if it was stored, so the
    // configuration does not announce a personal pairing whose secret could not be saved.
    if (written) {
      DesktopConfig config = store.config;
      config.paired = PairedConfig{"personal", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
      written = receiver_config_write(store, std::move(config));
    }
  }
  // Reloaded only when both writes succeeded.
  if (written) receiver_shell(rx)->reload_engine();
  receiver_push_state(rx);
  return write_answer(written);
}

void receiver_handle_link(ReceiverState& rx, std::string text) {
  auto link = parse_pairing_link(text);
  if (!link) return;
  const bool room = is_room_link(*link);
  if (room && !link->room) return;
  if (auto inner = rx.inner.lock()) {
    PendingLink pending;
    pending.kind = room ? "room" : "pair";
    // Cut to at most 64 characters, since the name comes from the link and is meant for display.
    if (link->name) pending.name = text_char_slice(*link->name, 0, 64);
    const auto& paired = (*inner)->store.config.paired;
    // Tells the window that accepting would touch a business pairing. Room links leave the pairing
    // alone, so they do not set it.
    pending.replaces_business = !room && paired && paired->mode == "business";
    // The original text is kept, not the parsed link; confirm_link hands it on to be parsed and
    // checked again. A newer link replaces one still waiting.
    pending.link = std::move(text);
    (*inner)->pending_link = std::move(pending);
  }
  receiver_push_state(rx);
}

Json receiver_secrets_unlock(ReceiverState& rx, std::string_view passphrase) {
  std::expected<void, RxCode> unlocked;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    unlocked = passphrase_unlock((*inner)->store, passphrase);
  }
  if (!unlocked) {
    receiver_push_state(rx);
    if (unlocked.error() == "bad_state") return receiver_error_answer("bad_state");
    // Failures other than "bad_state" get the same answer as a wrong passphrase.
    return receiver_secrets_answer("secrets.wrong");
  }
  receiver_log_event(rx, "info", "secrets.unlocked", Json{{"kind", "passphrase"}});
  receiver_shell(rx)->reload_engine();
  receiver_push_state(rx);
  return receiver_ok();
}

Json receiver_set_passphrase(ReceiverState& rx, std::string_view passphrase, std::string_view confirm) {
  bool first = false;
  bool optin = false;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    const ReceiverStore& store = (*inner)->store;
    // Two situations allow a new passphrase: the store is locked because one must be set first, or
    // it is open with its keys in file mode and the user adds one.
    first = store.lock_reason == LockReason::set;
    optin = store.lock_reason == LockReason::none && store.secrets && store.mode == KeyStorageMode::file;
  }
  if (!first && !optin) return receiver_error_answer("bad_state");
  // Compared before the store is asked, so a typing slip costs no work on the keys.
  if (passphrase != confirm) return receiver_error_answer("mismatch");
  std::expected<void, RxCode> set;
  {
    auto inner = rx.inner.lock();
    if (!inner) return receiver_error_answer("internal");
    // The lock was released after the first look, so the store judges its state anew; a change in
    // between comes back as an error code and is mapped below.
    set = receiver_store_set_passphrase((*inner)->store, passphrase, confirm);
  }
  if (set) {
    // Only the first passphrase unlocks the secrets, so only then does the engine reload. Adding
    // one to an open store leaves the engine running.
    if (first) {
      receiver_log_event(rx, "info", "secrets.unlocked", Json{{"kind", "passphrase"}});
      receiver_shell(rx)->reload_engine();
    } else {
      receiver_log_event(rx, "info", "secrets.passphrase_enabled", Json::object());
    }
    receiver_push_state(rx);
    return receiver_ok();
  }
  receiver_push_state(rx);
  const RxCode code = set.error();
  if (code == "passphrase_mismatch") return receiver_error_answer("mismatch");
  if (code == "bad_state") return receiver_error_answer("bad_state");
  if (code == "passphrase_too_short") return receiver_secrets_answer("secrets.tooShort");
  return receiver_secrets_answer("secrets.wrong");
}

}  // namespace pellacrest::receiver
