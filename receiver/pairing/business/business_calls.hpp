// The organisation service's calls for business pairing, built but not sent: register, the
// signed poll, the revoke of unpair, the console page for a claim code; the handle reader, the
// checks on the identifiers the service hands out, the error-code to message-key table and the
// small pairing-state helpers.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/pairing/http/service_request.hpp"
#include "receiver/service_endpoints.hpp"
#include "receiver/store/secrets_forms.hpp"
#include "receiver/types/desktop_state.hpp"

namespace pellacrest::receiver {

inline constexpr std::size_t kMaxRooms = 32;
inline constexpr std::size_t kMaxReceiverIdLength = 64;
inline constexpr std::size_t kMaxDeviceTokenLength = 512;
inline constexpr std::string_view kDeviceHeader = "x-pellacrest-device";
inline constexpr std::string_view kDeviceTokenHeader = "x-pellacrest-device-token";

// `base` without its trailing "/"s, then `path`.
std::string api_url_join(std::string_view base, std::string_view path);

// POST <api>/receivers with {"form":"desktop","name","sigPk","pk","s"}.
// "bad_identity_key" or "json_failed".
std::expected<ServiceRequest, std::string_view> business_register(std::string_view api_base,
                                                                  std::string_view device_name,
                                                                  const StoredIdentity& identity);

// registration_sign_label + env + "|" + receiver id + "|" + claim code, no line feed.
std::string business_poll_signing_text(std::string_view env, std::string_view receiver_id, std::string_view code);

// POST <api>/receivers/<encoded id>/poll with {"receiverId","pk","signature","code"}.
// "signing_failed", "corrupt_identity_pkcs8", "invalid_identity_keypair" or "json_failed".
std::expected<ServiceRequest, std::string_view> business_poll(std::string_view api_base,
                                                              const StoredIdentity& identity, std::string_view env,
                                                              std::string_view receiver_id, std::string_view code);

// POST <api>/receivers/<encoded id>/revoke, body "{}", the id as it is in x-pellacrest-device and
// the token in x-pellacrest-device-token. Check the values first (business_receiver_id_valid,
// business_token_valid): a control character would break the header.
ServiceRequest business_revoke(std::string_view api_base, std::string_view receiver_id,
                               const SecretText& device_token);

// The API base's origin + "/app/receivers/new?code=" + the encoded code. "no_code" for a missing
// or empty code; "not_available" when the base has no origin or the address is not an https
// address on the endpoints' web host.
std::expected<std::string, std::string_view> business_admin_url(const ServiceEndpoints& endpoints,
                                                                std::optional<std::string_view> claim_code);

// The organisation handle in a typed handle or address (".../b/<handle>"), lower-cased; none
// when there is none.
std::optional<std::string> business_handle_parse(std::string_view text);

// Identifiers the service hands out end up in headers, paths and the engine's boot: a receiver
// id of 1..64 and a token of 1..512 characters without control characters; an organisation id
// "bz_" + 22 base64url characters.
bool business_receiver_id_valid(std::string_view id);
bool business_token_valid(std::string_view token);
bool business_org_id_valid(std::string_view bz);

// A new pairing state with that stage and nothing else.
PairingState pairing_state_with_stage(std::string_view stage);
// A copy of `current` with the stage replaced.
PairingState pairing_state_with_stage(PairingState current, std::string_view stage);

// "business_paired" when the configured mode is "business"; checked before personal pairing.
std::optional<std::string_view> business_paired_guard(std::optional<std::string_view> mode);

// The rooms without any of the new room's id, then the new room; "too_many_rooms" when
// kMaxRooms would remain before it is appended.
std::expected<std::vector<RoomRefDto>, std::string_view> rooms_add(const std::vector<RoomRefDto>& rooms,
                                                                   RoomRefDto room);

// The message key of a pairing or update error code; none for any other code.
std::optional<std::string_view> pairing_error_key(std::string_view code);

// The part before the first "."; the whole text when there is none.
std::string_view text_before_dot(std::string_view text);

}  // namespace pellacrest::receiver
