/*
 * Carries a business pairing from the typed handle to a stored device claim, as one coroutine that
 * publishes each stage to the receiver state. It resolves the handle to an organisation id,
 * registers the receiver, then polls until the code is claimed, refused, timed out or cancelled. A
 * claim is checked and stored before the "handoff" stage is shown. The surrounding task clears the
 * secrets of its identity copy, turns most exceptions into a failed outcome and does the logging.
 * Releasing a paired receiver at the service is a separate call that touches none of this state.
 */
#include "receiver/pairing/business/business_pairing.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "receiver/bridge/error_text.hpp"
#include "receiver/pairing/business/business_calls.hpp"
#include "receiver/pairing/links.hpp"
#include "receiver/snapshot.hpp"

namespace pellacrest::receiver {

namespace {

// A cancelled run is kept apart from a failed one because it is not logged.
enum class End { succeeded, failed, cancelled };

struct Outcome {
  End end = End::failed;
  std::string stage = "error";  // the final stage of a failure
};

Outcome failed(std::string_view stage) { return Outcome{End::failed, std::string(stage)}; }

bool status_ok(std::uint16_t status) { return status >= 200 && status <= 299; }

// A sum past the maximum stays there. Wrapping would make a very long pairing deadline negative
// and end the polling after its first round.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// The organisation id of a business card: "bz_" + 22 characters of the SHA-256 of its key.
core::Task<std::optional<std::string>> lookup(ServiceHttpClient& client, std::string api_base,
                                              std::string handle) {
  // Every way this lookup can fail, from transport to a malformed card, returns none, which the
  // caller shows as "lookup".
  std::string url = api_url_join(api_base, "/p/b/" + link_component_encode(handle));
  auto card = co_await receiver_http_send_json(client, std::move(url));
  if (!card || !card->is_object()) co_return std::nullopt;
  const auto kind = card->find("kind");
  const auto vk = card->find("vk");
  // The end test must come first, as the iterator may not be dereferenced when the field is
  // absent.
  if (kind == card->end() || !kind->is_string() || *kind != "business") co_return std::nullopt;
  if (vk == card->end() || !vk->is_string()) co_return std::nullopt;
  // The digest is taken over the decoded key bytes, not their text. An empty key is refused, since
  // all such cards would share one organisation id.
  const auto key = b64url_decode(vk->get_ref<const std::string&>());
  if (!key || key->empty()) co_return std::nullopt;
  co_return "bz_" + digest22(*key);
}

struct Registration {
  std::string receiver_id;
  std::string code;
  // Passed on to the pairing state only; the polling deadline is computed from the local clock.
  std::uint64_t expires_at = 0;
};

core::Task<std::optional<Registration>> register_receiver(ServiceHttpClient& client, const BusinessPairingParams& p) {
  auto request = business_register(p.api_base, p.device_name, p.identity);
  if (!request) co_return std::nullopt;
  auto reply = co_await client.send(std::move(*request));
  if (!reply || !status_ok(reply->status)) co_return std::nullopt;
  auto json = json_parse_or_invalid(reply->body);
  if (!json || !json->is_object()) co_return std::nullopt;
  const auto id = json->find("receiverId");
  const auto code = json->find("code");
  const auto expires = json->find("expiresAt");
  // A negative, fractional or quoted `expiresAt` is refused, so the conversion to an unsigned
  // 64-bit value below cannot change it.
  if (id == json->end() || !id->is_string() || code == json->end() || !code->is_string() ||
      expires == json->end() || !expires->is_number_unsigned())
    co_return std::nullopt;
  Registration r{id->get<std::string>(), code->get<std::string>(), expires->get<std::uint64_t>()};
  // The id goes into paths and headers later on.
  if (!business_receiver_id_valid(r.receiver_id)) co_return std::nullopt;
  co_return r;
}

// `again` means the attempt brought no usable answer, `pending` that the service answered without
// a token. The polling loop treats both alike: it sleeps and retries.
enum class PollKind { again, pending, expired, claimed };
struct PollAnswer {
  PollKind kind = PollKind::again;
  std::string token;
  std::optional<std::string> bz;
};

core::Task<PollAnswer> poll_once(ServiceHttpClient& client, const BusinessPairingParams& p, const Registration& r) {
  auto request = business_poll(p.api_base, p.identity, p.env, r.receiver_id, r.code);
  // A default PollAnswer is `again`, so a failed signature, a lost reply or a 500 costs one
  // interval and does not end the pairing.
  if (!request) co_return PollAnswer{};
  auto reply = co_await client.send(std::move(*request));
  if (!reply) co_return PollAnswer{};
  // These two statuses are final: the loop stops at once and shows "expired".
  if (reply->status == 403 || reply->status == 404) co_return PollAnswer{PollKind::expired, {}, {}};
  if (!status_ok(reply->status)) co_return PollAnswer{};
  // Tested before parsing, because an empty body is not valid JSON and would otherwise count as
  // `again`.
  if (reply->status == 202 || reply->status == 204 || reply->body.empty())
    co_return PollAnswer{PollKind::pending, {}, {}};
  auto json = json_parse_or_invalid(reply->body);
  if (!json) co_return PollAnswer{};
  if (!json->is_object()) co_return PollAnswer{PollKind::pending, {}, {}};
  const auto token = json->find("token");
  if (token == json->end() || !token->is_string()) co_return PollAnswer{PollKind::pending, {}, {}};
  // An empty token string still counts as claimed here; run_pairing refuses it before anything is
  // stored.
  PollAnswer answer{PollKind::claimed, token->get<std::string>(), std::nullopt};
  if (const auto bz = json->find("bz"); bz != json->end() && bz->is_string()) answer.bz = bz->get<std::string>();
  co_return answer;
}

// The references must stay valid across every suspension; business_pairing_task ensures this by
// holding the objects in its own frame while it awaits.
core::Task<Outcome> run_pairing(ReceiverState& rx, const ReceiverHttpClients& clients,
                                const BusinessPairingParams& p) {
  pairing_state_update(rx, pairing_state_with_stage("provisioning"));

  const auto handle = business_handle_parse(p.handle_text);
  if (!handle) {
    // Failures before registration start from a fresh state, so only the stage and error are set.
    PairingState state = pairing_state_with_stage("error");
    state.error = "handle";
    pairing_state_update(rx, std::move(state));
    co_return failed("error");
  }

  const auto org_id = co_await lookup(*clients.pairing, p.api_base, *handle);
  if (!org_id) {
    PairingState state = pairing_state_with_stage("error");
    state.error = "lookup";
    pairing_state_update(rx, std::move(state));
    co_return failed("error");
  }

  const auto registration = co_await register_receiver(*clients.pairing, p);
  if (!registration) {
    PairingState state = pairing_state_with_stage("error");
    state.error = "provision";
    pairing_state_update(rx, std::move(state));
    co_return failed("error");
  }

  PairingState current = pairing_state_with_stage("code");
  current.receiverId = registration->receiver_id;
  current.code = registration->code;
  current.expiresAt = registration->expires_at;
  pairing_state_update(rx, current);
  // The deadline runs from the moment the code is shown, so time spent on lookup and registration
  // does not count.
  const std::int64_t deadline = saturating_add(clients.clock(), clients.pairing_deadline_ms);
  current = pairing_state_with_stage(std::move(current), "polling");
  pairing_state_update(rx, current);

  PollAnswer claimed;
  while (true) {
    // The flag is read before each poll, so a cancel during a sleep takes effect only once that
    // sleep ends.
    if (p.cancel && p.cancel->load()) break;
    auto answer = co_await poll_once(*clients.pairing, p, *registration);
    if (answer.kind == PollKind::expired) {
      // A copy of `current` keeps the receiver id and code next to the new stage.
      pairing_state_update(rx, pairing_state_with_stage(current, "expired"));
      co_return failed("expired");
    }
    if (answer.kind == PollKind::claimed) {
      claimed = std::move(answer);
      break;
    }
    co_await clients.sleeper(clients.poll_interval_ms);
    // Checking after the sleep guarantees one poll unless cancelled first. With instant replies, a
    // 2000 ms interval and a 5000 ms deadline, polls run at 0, 2000 and 4000, and the loop ends at
    // 6000.
    if (clients.clock() >= deadline) break;
  }
  // Cancel and timeout both arrive here with the default kind, so the flag is read again to tell
  // them apart. A cancelled run publishes no stage of its own.
  if (claimed.kind != PollKind::claimed) {
    if (p.cancel && p.cancel->load()) co_return Outcome{End::cancelled, "cancelled"};
    pairing_state_update(rx, pairing_state_with_stage(current, "expired"));
    co_return failed("expired");
  }

  // What the service handed over goes into headers, the store and the engine's boot: values
  // that could break them end the pairing like an empty token, with nothing stored.
  const std::string_view id_part = text_before_dot(claimed.token);
  // The id in front of the token's first dot wins over the registered one: "r1.abc" gives "r1",
  // ".abc" falls back to the registration. Likewise the service's `bz` replaces the id from the
  // lookup. The token is copied, not moved, because `id_part` points into it.
  AdminClaim claim{id_part.empty() ? registration->receiver_id : std::string(id_part), claimed.token,
                   claimed.bz ? *claimed.bz : *org_id, *handle, registration->code};
  if (!business_token_valid(claimed.token) || (claimed.bz && !business_org_id_valid(*claimed.bz)) ||
      !business_receiver_id_valid(claim.receiver_id)) {
    pairing_state_update(rx, pairing_state_with_stage(current, "expired"));
    co_return failed("expired");
  }

  current = pairing_state_with_stage(std::move(current), "claimed");
  current.receiverId = registration->receiver_id;
  pairing_state_update(rx, current);

  // Storing comes before the "handoff" stage, so that stage is shown only for a claim already
  // stored. The cancel flag goes along because the loop no longer reads it after a claim.
  if (auto stored = receiver_store_admin_handoff(rx, p.cancel, claim); !stored) {
    PairingState state = pairing_state_with_stage(current, "error");
    state.error = std::string(stored.error());
    pairing_state_update(rx, std::move(state));
    co_return failed("error");
  }
  current = pairing_state_with_stage(std::move(current), "handoff");
  // From here on the state shows the claim's id, which can differ from the registered one shown
  // until now.
  current.receiverId = claim.receiver_id;
  pairing_state_update(rx, std::move(current));
  co_return Outcome{End::succeeded, "handoff"};
}

// Leaves no key material of the identity copy behind, also when the task is aborted.
class IdentityWipe {
 public:
  // Keeps a reference, so the identity must outlive this object; a coroutine parameter does, being
  // destroyed after the locals.
  explicit IdentityWipe(StoredIdentity& identity) : identity_(identity) {}
  // A copy would empty the identity as soon as it was destroyed, while the pairing still needs it
  // to sign.
  IdentityWipe(const IdentityWipe&) = delete;
  IdentityWipe& operator=(const IdentityWipe&) = delete;
  ~IdentityWipe() {
    identity_.sig_pkcs8_b64u = SecretText();
    identity_.sealing.secret.x25519 = SecretText();
    identity_.sealing.secret.mlkem = SecretText();
  }

 private:
  StoredIdentity& identity_;
};

}  // namespace

void pairing_state_update(ReceiverState& rx, PairingState state) {
  state = receiver_error_text(std::move(state));
  // The guard ends with this statement, so the push below runs without it. If the lock cannot be
  // had, the new state is dropped but the push still happens.
  if (auto inner = rx.inner.lock()) (*inner)->pairing = std::move(state);
  receiver_push_state(rx);
}

core::Task<void> business_pairing_task(ReceiverHandle rx, BusinessPairingParams params) {
  IdentityWipe wipe(params.identity);
  const auto clients = receiver_http_clients_get(*rx);
  Outcome outcome;
  try {
    outcome = co_await run_pairing(*rx, *clients, params);
  } catch (const boost::system::system_error& e) {
    // An abort leaves at once: the cancel flag, the log and the final push below are skipped, and
    // only the destructors run.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    outcome = failed("error");
  } catch (const std::exception&) {
    outcome = failed("error");
  }

  if (auto inner = rx->inner.lock()) {
    // The flag is cleared only if it is still this run's; one set by a later pairing stays in
    // place.
    if ((*inner)->pairing_cancel == params.cancel) (*inner)->pairing_cancel.reset();
  }
  if (outcome.end == End::succeeded) {
    receiver_log_event(*rx, "info", "pairing.claimed", Json::object());
  } else if (outcome.end == End::failed) {
    receiver_log_event(*rx, "warn", "pairing.failed", Json{{"stage", outcome.stage}});
  }
  receiver_push_state(*rx);
}

// None means there was nothing to release, false that the release did not succeed, true that it
// did. The arguments are taken by value so the coroutine owns them while it waits.
core::Task<std::optional<bool>> business_server_release(std::shared_ptr<const ReceiverHttpClients> clients,
                                                        std::string api_base, std::optional<std::string> mode,
                                                        std::optional<std::string> receiver_id,
                                                        std::optional<SecretText> device_token) {
  if (mode != "business" || !receiver_id || !device_token) co_return std::nullopt;
  // A stored value that would break the request's headers is not sent.
  if (!business_receiver_id_valid(*receiver_id) || !business_token_valid(device_token->view())) co_return false;
  auto request = business_revoke(api_base, *receiver_id, *device_token);
  auto reply = co_await clients->second->send(std::move(request));
  if (!reply) co_return false;
  // 401 and 404 count as released, since a service that no longer accepts the token or knows the
  // receiver has nothing left to revoke. A 500 gives false.
  co_return status_ok(reply->status) || reply->status == 401 || reply->status == 404;
}

}  // namespace pellacrest::receiver
