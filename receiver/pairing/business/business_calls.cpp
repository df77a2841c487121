/*
 * Builds the HTTP requests of business pairing as plain values and leaves sending to the caller,
 * so nothing here waits or keeps state between calls. Failures come back as short code strings,
 * with exceptions from JSON building turned into such codes. The register and poll requests carry
 * the identity's public parts, and the poll adds a signature over a text that must match its body.
 * Around them sit pure functions that read a typed handle, bound the identifiers the service
 * returns and derive new pairing states and room lists from old ones.
 */
#include "receiver/pairing/business/business_calls.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "receiver/keys/identity.hpp"
#include "receiver/pairing/links.hpp"
#include "receiver/types/json_checks.hpp"
#include "core/json_write.hpp"
#include "core/secret.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

using ordered_json = nlohmann::ordered_json;

bool handle_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
// Unlike handle_char this leaves out "-", so "-acme" is never a handle while "acme-" is.
bool handle_first_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Shared by both readers: handle_at stops scanning here and handle_valid refuses anything longer.
constexpr std::size_t kMaxHandleLength = 63;

// The handle starting at `pos`, when what follows it ends the text or starts a query or fragment
// (one "/" may come first).
std::optional<std::string> handle_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !handle_first_char(text[pos])) return std::nullopt;
  // A handle of 64 characters is refused, not cut: the run stops at 63 and the 64th character is
  // then no valid ending.
  std::size_t run = 0;
  while (pos + run < text.size() && run < kMaxHandleLength && handle_char(text[pos + run])) ++run;
  // Only the full run can end well, since a shorter `len` leaves a handle character at the front
  // of `rest`. "acme/?x=1" gives "acme"; "acme/x" gives none, because "x" follows the one
  // permitted slash, and so does "acme//".
  for (std::size_t len = run; len >= 1; --len) {
    std::string_view rest = text.substr(pos + len);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '#' || rest.front() == '?') return std::string(text.substr(pos, len));
  }
  return std::nullopt;
}

// Needed on its own because a bare handle never goes through handle_at.
bool handle_valid(std::string_view h) {
  return !h.empty() && h.size() <= kMaxHandleLength && handle_first_char(h.front()) &&
         std::all_of(h.begin(), h.end(), handle_char);
}

// The id is encoded as one component, while `action` is appended as it is and must therefore be a
// plain path word such as "poll".
std::string receivers_path(std::string_view receiver_id, std::string_view action) {
  return "/receivers/" + link_component_encode(receiver_id) + "/" + std::string(action);
}

}  // namespace

std::string api_url_join(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // No slash is inserted, so `path` has to bring its own: "host/v1//" and "/receivers" give
  // "host/v1/receivers".
  return std::string(base) + std::string(path);
}

std::expected<ServiceRequest, std::string_view> business_register(std::string_view api_base,
                                                                  std::string_view device_name,
                                                                  const StoredIdentity& identity) {
  auto public_key = identity_public_key(identity);
  if (!public_key) return std::unexpected(std::string_view("bad_identity_key"));
  std::string body;
  try {
    // An ordered object keeps the insertion order, so the fields are written in the order they are
    // set here.
    ordered_json j = ordered_json::object();
    j["form"] = "desktop";
    j["name"] = std::string(device_name);
    j["sigPk"] = identity_public_key_text(*public_key);
    j["pk"] = identity.sealing.public_key;
    j["s"] = identity.sealing.s;
    body = core::json_write_compact(j);
  } catch (const std::exception&) {
    return std::unexpected(std::string_view("json_failed"));
  }
  return http_json_request("POST", api_url_join(api_base, "/receivers"), std::move(body));
}

// The order and the separators are part of what is signed: changing either makes the signature
// cover a different text.
std::string business_poll_signing_text(std::string_view env, std::string_view receiver_id, std::string_view code) {
  std::string text(registration_sign_label);
  text += env;
  text += '|';
  text += receiver_id;
  text += '|';
  text += code;
  return text;
}

std::expected<ServiceRequest, std::string_view> business_poll(std::string_view api_base,
                                                              const StoredIdentity& identity, std::string_view env,
                                                              std::string_view receiver_id, std::string_view code) {
  // The receiver id and code signed here are the same ones placed in the body below; `env` enters
  // only the signed text and is not a field of the body.
  const std::string text = business_poll_signing_text(env, receiver_id, code);
  auto signature = receiver_sign(identity, core::as_bytes(text));
  if (!signature) {
    // Only this code is renamed; the other signing errors pass through under their own names.
    if (signature.error() == "p256_sign_failed") return std::unexpected(std::string_view("signing_failed"));
    return std::unexpected(signature.error());
  }
  std::string body;
  try {
    ordered_json j = ordered_json::object();
    j["receiverId"] = std::string(receiver_id);
    j["pk"] = identity.sealing.public_key;
    j["signature"] = std::move(*signature);
    j["code"] = std::string(code);
    body = core::json_write_compact(j);
  } catch (const std::exception&) {
    return std::unexpected(std::string_view("json_failed"));
  }
  return http_json_request("POST", api_url_join(api_base, receivers_path(receiver_id, "poll")), std::move(body));
}

ServiceRequest business_revoke(std::string_view api_base, std::string_view receiver_id,
                               const SecretText& device_token) {
  ServiceRequest request = http_json_request("POST", api_url_join(api_base, receivers_path(receiver_id, "revoke")), "{}");
  request.headers.emplace_back(std::string(kDeviceHeader), std::string(receiver_id));
  const auto& token = device_token.str();
  // The token travels in `secret_headers`, apart from the ordinary headers, as a shared constant
  // buffer.
  auto secret = std::make_shared<const core::SecretBytes>(
      core::as_bytes(token));
  request.secret_headers.push_back(core::HttpSecretHeader{std::string(kDeviceTokenHeader), "", std::move(secret)});
  return request;
}

std::expected<std::string, std::string_view> business_admin_url(const ServiceEndpoints& endpoints,
                                                                std::optional<std::string_view> claim_code) {
  if (!claim_code || claim_code->empty()) return std::unexpected(std::string_view("no_code"));
  auto origin = api_origin(endpoints.api);
  if (!origin) return std::unexpected(std::string_view("not_available"));
  // Encoding keeps a code containing "&" or "#" from ending the query value early.
  const std::string address = *origin + "/app/receivers/new?code=" + link_component_encode(*claim_code);
  // The finished address is checked against the endpoints once more; an empty result means it was
  // refused.
  std::string checked = service_url_or_default(address, "", endpoints);
  if (checked.empty()) return std::unexpected(std::string_view("not_available"));
  return checked;
}

// Trimming and lower-casing come first, so " ACME " reads as "acme" and the "/b/" search also
// finds "/B/".
std::optional<std::string> business_handle_parse(std::string_view typed) {
  const std::string text = core::to_lower_full(core::trim_white_space(typed));
  std::optional<std::string> candidate;
  // A slash or dot marks an address, since neither can occur in a handle.
  if (text.find_first_of("/.") != std::string::npos) {
    // The start is tried first, which accepts "acme/". For "example.org/b/acme" it fails at the
    // dot, then "/b/" is found at 11 and the handle is read from 14.
    candidate = handle_at(text, 0);
    // Moving on by one character lets matches overlap: in "x/b/b/acme" the first "/b/" yields
    // none, and the second, sharing a slash with it, yields "acme".
    for (std::size_t at = text.find("/b/"); !candidate && at != std::string::npos; at = text.find("/b/", at + 1))
      candidate = handle_at(text, at + 3);
  } else {
    // Bare text is judged whole, so "my shop" is refused and not searched for a handle.
    candidate = text;
  }
  if (!candidate || !handle_valid(*candidate)) return std::nullopt;
  return candidate;
}

// The limit counts bytes, so a non-ASCII character uses up more than one of the 64.
bool business_receiver_id_valid(std::string_view id) {
  return !id.empty() && id.size() <= kMaxReceiverIdLength && !checks::has_control_char(id);
}

bool business_token_valid(std::string_view token) {
  return !token.empty() && token.size() <= kMaxDeviceTokenLength && !checks::has_control_char(token);
}

bool business_org_id_valid(std::string_view bz) {
  // The length is 3 for the prefix plus 22, and testing it first keeps `begin() + 3` inside the
  // text.
  return bz.size() == 25 && bz.starts_with("bz_") && std::all_of(bz.begin() + 3, bz.end(), base64url_char);
}

PairingState pairing_state_with_stage(std::string_view stage) {
  PairingState state;
  state.stage = std::string(stage);
  return state;
}

// `current` is taken by value: callers pass a copy to keep their state, or move it in when they
// overwrite it with the result.
PairingState pairing_state_with_stage(PairingState current, std::string_view stage) {
  current.stage = std::string(stage);
  return current;
}

std::optional<std::string_view> business_paired_guard(std::optional<std::string_view> mode) {
  if (mode == "business") return std::string_view("business_paired");
  return std::nullopt;
}

// The input list is never changed, so a refusal leaves the caller's rooms as they were.
std::expected<std::vector<RoomRefDto>, std::string_view> rooms_add(const std::vector<RoomRefDto>& rooms,
                                                                   RoomRefDto room) {
  std::vector<RoomRefDto> out;
  out.reserve(std::min(rooms.size() + 1, kMaxRooms));
  for (const auto& r : rooms) {
    // Dropping the old entry before counting lets a full list be updated: 32 rooms including this
    // id leave 31, and the new one, now last, makes 32 again.
    if (r.id == room.id) continue;
    if (out.size() == kMaxRooms) return std::unexpected(std::string_view("too_many_rooms"));
    out.push_back(r);
  }
  if (out.size() >= kMaxRooms) return std::unexpected(std::string_view("too_many_rooms"));
  out.push_back(std::move(room));
  return out;
}

std::optional<std::string_view> pairing_error_key(std::string_view code) {
  // Static storage keeps the returned views valid after the call.
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {
      {"handle", "pairing.errorHandle"},
      {"lookup", "pairing.errorLookup"},
      {"bad_link", "pairing.errorInvalidLink"},
      {"business_paired", "error.businessPaired"},
      {"already_paired", "error.alreadyPaired"},
      {"update_network", "update.error"},
      {"update_bad_response", "update.error"},
      {"update_failed", "update.error"},
  };
  for (const auto& [c, key] : kKeys) {
    if (c == code) return key;
  }
  return std::nullopt;
}

// The result points into `text` and must not outlive it. "r1.abc" gives "r1", and ".abc" gives an
// empty view; without a dot, `find` returns npos and `substr` takes everything.
std::string_view text_before_dot(std::string_view text) { return text.substr(0, text.find('.')); }

}  // namespace pellacrest::receiver
