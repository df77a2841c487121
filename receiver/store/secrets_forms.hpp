// The receiver's secrets record (identity, token, inbox, pairing, rooms) and its older form:
// the compact writer, the readers over JSON text or values, the null check that keeps the two
// forms apart, and the validators run before every write and after every read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/store/secret_text.hpp"
#include "core/json_read.hpp"

namespace pellacrest::receiver {

struct HybridSecretDto {
  std::uint8_t s = 1;
  SecretText x25519;  // 32 bytes, base64url
  SecretText mlkem;   // 2400-byte decapsulation key, base64url
  static const core::JsonRecord<HybridSecretDto>& json_record();
};

struct SealingKeysDto {
  std::uint8_t s = 1;
  std::string public_key;  // 1217-byte bundle, base64url
  HybridSecretDto secret;
  static const core::JsonRecord<SealingKeysDto>& json_record();
};

struct StoredIdentity {
  std::string device_id;
  std::string sig_pk_b64u;
  SecretText sig_pkcs8_b64u;
  std::string pf;
  SealingKeysDto sealing;
  static const core::JsonRecord<StoredIdentity>& json_record();
};

struct InboxDto {
  std::string bz;
  std::uint64_t gen = 0;
  SealingKeysDto keys;
  static const core::JsonRecord<InboxDto>& json_record();
};

struct StoredPairSecret {
  std::string pair_id;
  SecretText secret;
  std::optional<std::string> device;
  std::optional<std::string> role;
  std::optional<std::string> guest;
  std::optional<std::string> guest_pk;
  std::optional<std::string> guest_ipk;
  static const core::JsonRecord<StoredPairSecret>& json_record();
};

struct RoomRefDto {
  std::string id;
  std::optional<std::string> name;
  SecretText secret;
  std::uint64_t generation = 0;
  std::optional<std::string> entry;
  static const core::JsonRecord<RoomRefDto>& json_record();
};

struct StoredSecrets {
  std::uint8_t v = 1;
  StoredIdentity identity;
  std::optional<SecretText> device_token;
  std::optional<InboxDto> inbox;
  std::optional<StoredPairSecret> pair;
  std::vector<RoomRefDto> rooms;
  static const core::JsonRecord<StoredSecrets>& json_record();
};

// The form from before the identity and inbox were kept in the file; read, never written.
struct LegacySecretsPayload {
  std::uint8_t v = 0;
  std::optional<SecretText> device_token;
  std::optional<StoredPairSecret> pair;
  std::vector<RoomRefDto> rooms;
  static const core::JsonRecord<LegacySecretsPayload>& json_record();
};

// Compact JSON, members in their fixed order, optional members left out when unset. The text
// holds private keys: callers wipe it when done (SecretText does).
SecretText stored_secrets_serialize(const StoredSecrets& secrets);

std::expected<StoredSecrets, core::ReadError> stored_secrets_from_bytes(std::string_view text);
std::expected<LegacySecretsPayload, core::ReadError> legacy_secrets_from_bytes(std::string_view text);
std::expected<InboxDto, core::ReadError> inbox_dto_from_json(const nlohmann::ordered_json& value);

// False when the text did not parse (nullptr) or holds an explicit null where an optional
// member of either form may stand; a null elsewhere is left to the typed reading.
bool secrets_json_is_reduced(const nlohmann::ordered_json* value);

// The same members, order and omissions as the compact form.
nlohmann::ordered_json room_ref_dto_to_json(const RoomRefDto& room);

// ---- validators: nothing, or one code ----

// "invalid_secrets" unless s is 1 or 2 and equals the secret's, the three texts have their
// exact base64url lengths and the public bundle recomputed from the secret equals publicKey.
std::expected<void, RxCode> sealing_keys_validate(const SealingKeysDto& keys);
// Token, pair and rooms limits; "invalid_secrets".
std::expected<void, RxCode> secrets_parts_validate(const std::optional<SecretText>& device_token,
                                                   const std::optional<StoredPairSecret>& pair,
                                                   const std::vector<RoomRefDto>& rooms);
// All rules in order: "invalid_identity" for an identity breach, else "invalid_secrets".
std::expected<void, RxCode> stored_secrets_validate(const StoredSecrets& secrets);

// Prefix id: the 3-character prefix followed by exactly 22 of A-Z a-z 0-9 "-" "_".
bool id_text_with_prefix(std::string_view text, std::string_view prefix);

// ---- the JSON step of loading ----

struct SecretsFromJson {
  StoredSecrets secrets;
  bool upgraded = false;  // read from the older form: write the file again in the current form
};

// The current form when it reads and validates; else, unless the object names `identity` or
// `inbox`, the older form moved into fresh secrets with a new identity. Failures are
// "invalid_secrets", or the identity generation's own code during an upgrade.
std::expected<SecretsFromJson, RxCode> receiver_secrets_from_json(std::string_view text);

// Version 1, a newly generated identity, no token, inbox, pair or rooms; fails only with the
// identity generation's code.
std::expected<StoredSecrets, RxCode> receiver_secrets_new();

// The JSON bytes of valid secrets: the validator's code, or the serialised text.
std::expected<SecretText, RxCode> secrets_to_json(const StoredSecrets& secrets);

}  // namespace pellacrest::receiver
