/*
 * Runs one phone pairing at a time for the desktop, from a link on show to a stored guest.
 * Starting builds a link, saves the secret and shows the link; incoming events then move the state
 * to compare, answer records the person's yes or no, and a matching bound event completes the
 * pairing. The methods carry out no hub work themselves but return HostAction values in the order
 * they are meant to happen. The pending pairing and the confirmed device live in memory, while the
 * pair record goes through the store, so each step that changes both writes the store first
 * wherever a failure must leave the pairing as it was.
 */
#include "receiver/onsite/hubcore/host_pairing.hpp"

#include <limits>
#include <utility>

#include "core/encoding.hpp"
#include "receiver/pairing/links.hpp"
#include "receiver/store/receiver_store.hpp"

namespace pellacrest::receiver {

namespace {

HostAction pair_action(std::string pair_id, std::string secret) {
  HostAction a;
  a.kind = HostAction::Kind::pair;
  a.pair_id = std::move(pair_id);
  a.secret = std::move(secret);
  return a;
}

// A default HostAction is the stop order, so changing the defaults of that type changes what this
// returns.
HostAction stop_action() { return HostAction{}; }

HostAction failure_action(std::string code) {
  HostAction a;
  a.kind = HostAction::Kind::failure;
  a.code = std::move(code);
  return a;
}

// Adds with a ceiling, because signed overflow is undefined in C++. The test subtracts b from the
// maximum instead of adding first: with b = 600000 and a = max - 599999, a is above max - b and
// the maximum comes back. A negative b skips the test.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The first `n` characters of a text member; none when missing, not a text or empty.
std::optional<std::string> member_prefix(const nlohmann::ordered_json& data, const char* key, std::size_t n) {
  if (!data.is_object()) return std::nullopt;
  auto it = data.find(key);
  // get_ref throws on a member of another type, so the text check has to come before it.
  if (it == data.end() || !it->is_string()) return std::nullopt;
  std::string text(str_take_chars(it->get_ref<const std::string&>(), n));
  if (text.empty()) return std::nullopt;
  return text;
}

PairingState stage_only(std::string stage) {
  PairingState s;
  s.stage = std::move(stage);
  return s;
}

}  // namespace

std::optional<std::string> ReceiverPairingStore::paired_mode() const {
  if (!store_.config.paired) return std::nullopt;
  return store_.config.paired->mode;
}

// Hands out a copy, so on_event can edit the record freely; nothing changes in the store until
// save_pair gets it back.
std::optional<StoredPairSecret> ReceiverPairingStore::pair_secret() const {
  if (store_.lock_reason != LockReason::none || !store_.secrets) return std::nullopt;
  return store_.secrets->pair;
}

// Clearing edits just the pair field and leaves the other secrets in place.
std::expected<void, std::string> ReceiverPairingStore::save_pair(std::optional<StoredPairSecret> pair) {
  std::expected<void, RxCode> saved;
  if (pair) {
    saved = receiver_secrets_set_pair_record(store_, std::move(*pair));
  } else {
    saved = receiver_secrets_edit(store_, [](StoredSecrets& s) { s.pair.reset(); });
  }
  if (!saved) return std::unexpected(std::string(saved.error()));
  return {};
}

std::expected<void, std::string> ReceiverPairingStore::set_personal() {
  // The change is made on a copy that is handed to the write, so a failed write is reported
  // without this method having edited the live configuration.
  DesktopConfig config = store_.config;
  config.paired = PairedConfig{"personal", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto written = receiver_config_write(store_, std::move(config));
  if (!written) return std::unexpected(std::string(written.error()));
  return {};
}

// Needs pending_ to be up to date, since the link is copied from it. The expiry is that of the
// display, not of the link: with the default window of 600000, now_ms 1000000 gives 1600000, while
// the link itself is built for 900 seconds.
PairingState HostPairController::showing(std::int64_t now_ms) const {
  PairingState s = stage_only("showing");
  if (pending_) s.link = pending_->link;
  // A sum below zero is raised to 0 before the cast, as a negative value would wrap to a huge
  // unsigned time.
  s.expiresAt = static_cast<std::uint64_t>(std::max<std::int64_t>(0, saturating_add(now_ms, window_ms_)));
  return s;
}

void HostPairController::load(ReceiverStore& store) {
  ReceiverPairingStore pairing(store);
  auto pair = pairing.pair_secret();
  // Only an unfinished host record is dropped: role "host", no guest and no paired mode. Its link
  // was held in pending_, which does not outlive the process. A record without a role is kept,
  // since an empty optional differs from "host".
  if (!pair || pair->role != std::optional<std::string>("host") || pair->guest || pairing.paired_mode()) return;
  // A failed save leaves the secrets as they were.
  (void)pairing.save_pair(std::nullopt);
}

// Shared by start and by the restart after a "no". An existing paired mode refuses the call before
// anything is touched; a pairing still pending is cancelled first, so its stop action precedes the
// new pair action in the result.
HostActions HostPairController::start_with(ReceiverPairingStore& store, const StoredIdentity& identity,
                                           std::string_view web_origin, std::int64_t now_ms, std::string pair_id,
                                           core::SecretBytes secret) {
  if (auto mode = store.paired_mode())
    return std::unexpected(std::string(*mode == "business" ? "business_paired" : "already_paired"));
  std::vector<HostAction> actions;
  if (pending_) {
    auto cancelled = cancel_pending(store);
    if (!cancelled) return cancelled;
    actions = std::move(*cancelled);
  }
  auto link = host_pair_link_build(web_origin, kHostPairPath, pair_id, secret.view(), host_signing_identity(identity),
                                   now_ms, kHostPairLinkSeconds);
  if (!link) return std::unexpected(link.error());
  // Encoded once, so the stored record and the pair action carry the same text; it must happen
  // before the secret is moved into pending_.
  const std::string secret_text = core::base64url_encode(secret.view());
  StoredPairSecret stored;
  stored.pair_id = pair_id;
  stored.secret = SecretText(secret_text);
  stored.device = link->hostDevice;
  stored.role = "host";
  // Saved before pending_ and state_ are set, so a failed save puts no link on show that has no
  // stored secret behind it.
  if (auto saved = store.save_pair(std::move(stored)); !saved) return std::unexpected(saved.error());
  // The pair id is copied here because the action below still needs it, while the secret is moved.
  pending_ = HostPairPending{link->link, pair_id, std::move(secret), link->expiresAtMs};
  // A yes given to an earlier pairing must not count for this one.
  confirmed_device_.reset();
  state_ = showing(now_ms);
  actions.push_back(pair_action(std::move(pair_id), secret_text));
  return actions;
}

// With nothing pending this just resets the shown state, for example after "done", and asks for no
// stop.
HostActions HostPairController::cancel_pending(ReceiverPairingStore& store) {
  if (!pending_) {
    state_ = PairingState{};
    return std::vector<HostAction>{};
  }
  // Once a paired mode is set, the stored record belongs to a finished pairing and must survive
  // the cancel. A failed clear returns before the resets below, so the pairing stays pending and
  // cancel can be tried again.
  if (!store.paired_mode())
    if (auto cleared = store.save_pair(std::nullopt); !cleared) return std::unexpected(cleared.error());
  pending_.reset();
  confirmed_device_.reset();
  state_ = PairingState{};
  return std::vector<HostAction>{stop_action()};
}

HostActions HostPairController::start(ReceiverStore& store, const StoredIdentity& identity, std::string_view web_origin,
                                      std::int64_t now_ms) {
  ReceiverPairingStore pairing(store);
  HostPairSecret fresh = host_pair_secret_new();
  return start_with(pairing, identity, web_origin, now_ms, std::move(fresh.id), std::move(fresh.secret));
}

HostActions HostPairController::cancel(ReceiverStore& store) {
  ReceiverPairingStore pairing(store);
  return cancel_pending(pairing);
}

// Requires pending_ to be set; both callers check that first. The link is rebuilt from the same
// pair id and secret, so the stored record stays valid and no save is needed.
std::expected<void, std::string> HostPairController::refresh_link(const StoredIdentity& identity,
                                                                  std::string_view web_origin, std::int64_t now_ms) {
  // The link is renewed in its last minute or later: one that expires at 1000000 is kept while
  // now_ms is below 940000.
  if (now_ms < std::max<std::int64_t>(0, pending_->link_expires_at - 60000)) return {};
  auto link = host_pair_link_build(web_origin, kHostPairPath, pending_->pair_id, pending_->secret.view(),
                                   host_signing_identity(identity), now_ms, kHostPairLinkSeconds);
  if (!link) return std::unexpected(link.error());
  pending_->link = link->link;
  pending_->link_expires_at = link->expiresAtMs;
  return {};
}

// Asks again for the pairing that is already pending, without a new secret or a store write.
// Nothing happens unless a host record is stored, no mode is paired and pending_ is set.
HostActions HostPairController::resume(ReceiverStore& store, const StoredIdentity& identity,
                                       std::string_view web_origin, std::int64_t now_ms) {
  ReceiverPairingStore pairing(store);
  auto stored = pairing.pair_secret();
  if (!stored || stored->role != std::optional<std::string>("host")) return std::vector<HostAction>{};
  if (pairing.paired_mode() || !pending_) return std::vector<HostAction>{};
  if (auto refreshed = refresh_link(identity, web_origin, now_ms); !refreshed) return std::unexpected(refreshed.error());
  state_ = showing(now_ms);
  return std::vector<HostAction>{pair_action(stored->pair_id, std::string(stored->secret.view()))};
}

HostActions HostPairController::answer(ReceiverStore& store, const StoredIdentity& identity,
                                       std::string_view web_origin, std::int64_t now_ms, bool matches) {
  // Used only when the answer is no; a yes, or a call outside the compare stage, discards it.
  HostPairSecret fresh = host_pair_secret_new();
  if (state_.stage != "compare" || !pending_) return std::vector<HostAction>{};
  std::vector<HostAction> actions;
  HostAction answered;
  answered.kind = HostAction::Kind::answer;
  answered.accept = matches;
  if (state_.guestDevice && !state_.guestDevice->empty()) answered.device = state_.guestDevice;
  actions.push_back(std::move(answered));
  // A yes finishes nothing yet: pending_ and the compare stage stay, and on_event waits for
  // "hostpair.bound".
  if (matches) {
    // "bound" counts only after this yes, and only for the device that was compared.
    confirmed_device_ = state_.guestDevice.value_or(std::string());
    return actions;
  }
  ReceiverPairingStore pairing(store);
  // Cleared before start_with, which would otherwise cancel the old pairing again and add a second
  // stop.
  pending_.reset();
  confirmed_device_.reset();
  actions.push_back(stop_action());
  // A failed clear is reported as an action and the restart is still tried, so the answer and stop
  // actions already collected reach the caller.
  if (auto cleared = pairing.save_pair(std::nullopt); !cleared) actions.push_back(failure_action(cleared.error()));
  auto restarted = start_with(pairing, identity, web_origin, now_ms, std::move(fresh.id), std::move(fresh.secret));
  if (!restarted) {
    actions.push_back(failure_action(restarted.error()));
  } else {
    for (auto& a : *restarted) actions.push_back(std::move(a));
  }
  return actions;
}

HostActions HostPairController::on_event(ReceiverStore& store, const StoredIdentity& identity,
                                         std::string_view web_origin, std::int64_t now_ms, std::string_view event,
                                         const nlohmann::ordered_json& data) {
  // Events that arrive after a cancel, an expiry or a finished pairing find nothing pending and
  // are ignored.
  if (!pending_) return std::vector<HostAction>{};
  ReceiverPairingStore pairing(store);
  if (event == "hostpair.compare") {
    PairingState s = stage_only("compare");
    s.verify = member_prefix(data, "code", 16).value_or(std::string());
    s.guestDevice = member_prefix(data, "device", 64);
    s.guestName = member_prefix(data, "name", 64);
    state_ = std::move(s);
    // A new compare needs its own yes, even when the same device asks again.
    confirmed_device_.reset();
  } else if (event == "hostpair.dropped") {
    if (auto refreshed = refresh_link(identity, web_origin, now_ms); !refreshed)
      return std::unexpected(refreshed.error());
    // Taken out first because showing builds a fresh state without a guest; it is put back
    // afterwards.
    auto device = state_.guestDevice;
    state_ = showing(now_ms);
    state_.guestDevice = std::move(device);
  } else if (event == "hostpair.bound") {
    // A bound event without a preceding yes in this compare changes nothing.
    if (state_.stage != "compare" || !confirmed_device_) return std::vector<HostAction>{};
    const std::string device = member_prefix(data, "device", 64).value_or(std::string());
    if (!confirmed_device_->empty() && device != *confirmed_device_) return std::vector<HostAction>{};
    auto stored = pairing.pair_secret();
    if (!stored || device.empty()) return std::vector<HostAction>{};
    stored->guest = device;
    stored->guest_pk = member_prefix(data, "pk", 2048);
    stored->guest_ipk = member_prefix(data, "ipk", 256);
    // The guest is saved before the mode is set, so the mode never says paired ahead of the
    // record. If either write fails, pending_ and the confirmation remain, and a repeated event
    // runs the same steps again.
    if (auto saved = pairing.save_pair(std::move(*stored)); !saved) return std::unexpected(saved.error());
    if (auto personal = pairing.set_personal(); !personal) return std::unexpected(personal.error());
    pending_.reset();
    confirmed_device_.reset();
    state_ = stage_only("done");
  } else if (event == "hostpair.expired") {
    // Clearing comes first, so a failed write keeps the pairing pending instead of leaving a
    // stored secret that nothing in memory refers to.
    if (auto cleared = pairing.save_pair(std::nullopt); !cleared) return std::unexpected(cleared.error());
    pending_.reset();
    confirmed_device_.reset();
    state_ = stage_only("phoneExpired");
  }
  return std::vector<HostAction>{};
}

}  // namespace pellacrest::receiver
