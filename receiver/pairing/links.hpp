// Pair and room links: the one-line texts that carry a 32-byte shared secret, who is behind
// the link and optionally a room. Reading the accepted forms, writing the web form, the
// host-pair secret and the signed host-pair link, and the small text and digest helpers.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/keys/identity.hpp"
#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace pellacrest::receiver {

struct PairLink {
  std::uint8_t version = 1;
  std::uint8_t suite = 1;
  std::string mode;          // "n", "a", "g" or "l"; "g" and "l" are the room modes
  core::SecretBytes secret;  // 32 bytes
  std::optional<std::string> room;
  std::string pairId;
  std::string device;
  std::string role = "host";
  std::optional<std::string> entry;
  std::optional<std::uint64_t> generation;
  std::optional<std::string> name;
};

struct HostPairSecret {
  std::string id;            // base64url of 16 random bytes
  core::SecretBytes secret;  // 32 random bytes
};

struct HostPairLink {
  std::string link;
  std::string pairId;
  std::string hostKey;     // base64url of the 65-byte public key, 87 characters
  std::string hostDevice;  // "dv_" + digest22 of the public key
  std::string signature;   // base64url of the P-256 r||s signature
  std::int64_t expiresAtMs = 0;
  std::int64_t issuedAt = 0;   // Unix seconds
  std::int64_t expiresAt = 0;  // Unix seconds
};

// What the host-pair link needs of the receiver identity.
struct HostSigningIdentity {
  // The 65-byte public key, or the identity's own error (for example "bad_identity_key").
  std::function<std::expected<core::Bytes, std::string>()> public_key;
  // Base64url of the identity's P-256 signature over the bytes, or an error.
  std::function<std::expected<std::string, std::string>(core::ByteView)> sign;
};

// The receiver identity's public key and signing; the identity must outlive the result.
HostSigningIdentity host_signing_identity(const StoredIdentity& identity);

// Any text in; nullopt for every refusal (the caller answers "bad_link").
std::optional<PairLink> parse_pairing_link(std::string_view text);
using LinkPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<LinkPairs> link_query_split(std::string_view query);
std::optional<PairLink> link_record_parse(const LinkPairs& pairs);

// The web form base + path + "#" + query; "pairing_secret_length" unless 32 secret bytes.
std::expected<std::string, std::string> build_pairing_link(std::string_view base,
                                                           std::string_view path,
                                                           const PairLink& link);

HostPairSecret host_pair_secret_new();

// Errors: "pairing_secret_length", "link_life_out_of_range", "host_key_not_p256",
// "malformed_host_key", "signing_failed", and the identity's own key errors.
std::expected<HostPairLink, std::string> host_pair_link_build(
    std::string_view base, std::string_view path, std::string_view pair_id,
    core::ByteView secret, const HostSigningIdentity& identity, std::int64_t now_ms,
    std::optional<std::int64_t> life_seconds);

// The 15-line signing text (no final line feed), opening with `host_pair_link_label` and
// digesting the secret behind `host_pair_secret_label`; "malformed_host_key" when the host key text
// is not base64url.
std::expected<std::string, std::string> sign_pairing_link(const PairLink& link,
                                                           std::string_view host_key,
                                                           std::int64_t issued_at,
                                                           std::int64_t expires_at);

// Keeps A-Z a-z 0-9 and ! ' ( ) * - . _ ~; every other byte as %XX (upper-case hex).
std::string link_component_encode(std::string_view text);
// %XX in either case; "+" stays "+"; the result must be UTF-8.
std::optional<std::string> link_component_decode(std::string_view text);
// The links' own base64url reader: only the URL-safe alphabet (so "=" fails), no length that
// leaves one character over; the spare low bits of the last character are ignored.
std::optional<core::Bytes> b64url_decode(std::string_view text);
std::string encode_or_dash(const std::optional<std::string>& text);
std::string digest_b64url(core::ByteView bytes);
std::string digest22(core::ByteView bytes);
std::string device_id_of_key(core::ByteView public_key);
std::string identity_public_key_text(core::ByteView public_key);
// The longest prefix whose UTF-16 length is at most n; a surrogate pair is never split.
std::string_view str_take_chars(std::string_view text, std::size_t n);

}  // namespace pellacrest::receiver
