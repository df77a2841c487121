// The pieces of Microsoft sign-in that need no network: the random state and PKCE pair
// (RFC 7636, S256), the authorize address, the token request forms, and the readers of the
// token endpoint's answers. The loopback flow itself is in ms_sign_in.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellacrest::connectors {

inline constexpr std::string_view kMicrosoftAuthorizeUrl =
    "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
inline constexpr std::string_view kMicrosoftTokenUrl =
    "https://login.microsoftonline.com/common/oauth2/v2.0/token";
// offline_access, then IMAP and SMTP access on the mail service's resource.
inline constexpr std::string_view kMicrosoftScope =
    "offline_access https://outlook.office.com/IMAP.AccessAsUser.All "
    "https://outlook.office.com/SMTP.Send";

// 16 random bytes as unpadded base64url (22 characters).
std::expected<std::string, std::string> oauth_random_state();

struct PkcePair {
  std::string verifier;   // 32 random bytes as unpadded base64url (43 characters)
  std::string challenge;  // base64url(SHA-256(verifier)), 43 characters
};
std::expected<PkcePair, std::string> pkce_pair();
// The S256 challenge of a given verifier.
std::string pkce_challenge(std::string_view verifier);

// application/x-www-form-urlencoded (WHATWG): a space becomes "+".
std::string form_urlencode(std::string_view value);
// Joins name=value pairs with "&", each side form-encoded, in the order given.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-decoding with "+" read as a space (invalid escapes are kept as they are).
std::string form_urldecode(std::string_view value);
// The first query parameter `name` of a request target ("/?a=1&b=2"), decoded.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

std::string microsoft_authorize_url(std::string_view client_id, std::string_view redirect_uri,
                                    std::string_view state, std::string_view code_challenge,
                                    std::string_view login_hint,
                                    std::string_view authorize_endpoint = kMicrosoftAuthorizeUrl);

// The form of the authorization-code exchange, members in the order the endpoint expects.
std::string ms_code_exchange_form(std::string_view client_id, std::string_view code,
                                  std::string_view code_verifier, std::string_view redirect_uri);
// The form of a refresh-token request.
std::string ms_refresh_form(std::string_view client_id, std::string_view refresh_token);

struct MicrosoftTokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at_ms = 0;
  bool operator==(const MicrosoftTokens&) const = default;
};

struct TokenAnswerRead {
  std::string access_token;
  std::optional<std::string> refresh_token;  // none when absent or empty
  std::uint64_t expires_at_ms = 0;
};

// Reads a 2xx token answer; none when it is not such a JSON object or has no access token.
// expires_in is capped at 86400 s and taken as 3600 s when missing or unreadable.
std::optional<TokenAnswerRead> ms_token_answer_read(std::string_view body, std::int64_t now_unix_ms);
std::optional<TokenAnswerRead> ms_token_answer_read(std::string_view body);

// The error code of a failed token answer: its "error" text kept to ASCII letters, digits,
// "-", "." and "_", at most 80 of them; "unknown" when nothing is left.
std::string ms_oauth_error_code(std::string_view body);

}  // namespace pellacrest::connectors
