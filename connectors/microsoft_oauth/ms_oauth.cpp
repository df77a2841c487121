/*
 * Builds the texts a Microsoft sign-in sends and reads the ones it gets back, without any I/O or
 * shared state. The random state and PKCE pair feed the authorize address; the verifier is held
 * back until the code exchange form, where it proves that the same party began the sign-in. The
 * forms and the address share one form encoder, and query_parameter undoes that encoding for the
 * callback. The answer readers take untyped JSON and yield either a usable value or a plain
 * fallback, so callers need not handle parse errors.
 */
#include "connectors/microsoft_oauth/ms_oauth.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_read.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::connectors {

namespace {

constexpr std::uint64_t kDefaultExpiresIn = 3600;
constexpr std::uint64_t kMaxExpiresIn = 86400;

// Takes the lifetime as a JSON integer or as a string of digits. Negative numbers, fractions, null
// and other types give the default instead of failing the whole answer.
std::uint64_t read_expires_in(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n >= 0 ? static_cast<std::uint64_t>(n) : kDefaultExpiresIn;
  }
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    // One leading plus is accepted: "+60" reads as 60, while "+" and "++60" fall back to the
    // default.
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return kDefaultExpiresIn;
    std::uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return kDefaultExpiresIn;
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With n = 1844674407370955161 a digit of 5 still
      // fits and gives the largest 64-bit value, while a 6 would pass it and yields the default.
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return kDefaultExpiresIn;
      n = n * 10 + d;
    }
    return n;
  }
  return kDefaultExpiresIn;
}

}  // namespace

std::expected<std::string, std::string> oauth_random_state() {
  std::uint8_t buf[16];
  // A failed random source is reported to the caller, so no state is ever made from an unfilled
  // buffer.
  if (auto r = core::try_random_fill(buf); !r) return std::unexpected(r.error());
  return core::base64url_encode(buf);
}

std::string pkce_challenge(std::string_view verifier) {
  // The hash covers the verifier's base64url text, not the 32 random bytes behind it, because the
  // server hashes the text it receives.
  const auto digest = core::sha256(core::as_bytes(verifier));
  return core::base64url_encode(digest);
}

std::expected<PkcePair, std::string> pkce_pair() {
  std::uint8_t buf[32];
  if (auto r = core::try_random_fill(buf); !r) return std::unexpected(r.error());
  PkcePair pair;
  pair.verifier = core::base64url_encode(buf);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string form_urlencode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3 / 2);
  for (char ch : value) {
    // Works on bytes, so a multi-byte UTF-8 character becomes several escapes. The unsigned value
    // keeps the table index within 0 to 15: byte 0xC3 gives 12 and 3, written "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The output is empty only before the first pair, since even a pair of empty strings adds "=".
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

std::string form_urldecode(std::string_view value) {
  // Keeping invalid escapes never refuses, so there is always a value.
  return *core::percent_decode(value, {.invalid_escape = core::InvalidEscape::keep, .plus_as_space = true});
}

// Splits at "&" and "=" before decoding, so escaped separators stay inside their value: for
// "/?code=a%26b&state=x" the code is "a&b".
std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::size_t pos = 0;
  // The bound includes the end so that an empty rest is met once and skipped; for "a=1&" the
  // position goes 0, 4, 5 and the loop stops.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(pos, amp - pos);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Without "=" the whole pair is the key and its value is an empty string, which callers can
      // tell from an absent parameter.
      const std::string key = form_urldecode(pair.substr(0, eq));
      if (key == name)
        return eq == std::string_view::npos ? std::string{} : form_urldecode(pair.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return std::nullopt;
}

std::string microsoft_authorize_url(std::string_view client_id, std::string_view redirect_uri,
                                    std::string_view state, std::string_view code_challenge,
                                    std::string_view login_hint,
                                    std::string_view authorize_endpoint) {
  // The "query" response mode puts the result where query_parameter can find it, in the request
  // target, and "S256" has to agree with how pkce_challenge hashes.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"client_id", std::string(client_id)},
      {"response_type", "code"},
      {"redirect_uri", std::string(redirect_uri)},
      {"response_mode", "query"},
      {"scope", std::string(kMicrosoftScope)},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
  };
  const std::string_view hint = core::trim_white_space(login_hint);
  if (!hint.empty()) pairs.emplace_back("login_hint", std::string(hint));
  std::string url(authorize_endpoint);
  // An endpoint that already has a query is extended: one ending in "?a=1" goes on with
  // "&client_id=".
  url += (url.find('?') == std::string::npos) ? '?' : '&';
  url += form_body(pairs);
  return url;
}

std::string ms_code_exchange_form(std::string_view client_id, std::string_view code,
                                  std::string_view code_verifier, std::string_view redirect_uri) {
  // The verifier must be the one whose challenge went into the authorize address, and the redirect
  // address must be the same text, or the endpoint refuses the code.
  return form_body({{"client_id", std::string(client_id)},
                    {"grant_type", "authorization_code"},
                    {"code", std::string(code)},
                    {"code_verifier", std::string(code_verifier)},
                    {"redirect_uri", std::string(redirect_uri)},
                    {"scope", std::string(kMicrosoftScope)}});
}

std::string ms_refresh_form(std::string_view client_id, std::string_view refresh_token) {
  return form_body({{"client_id", std::string(client_id)},
                    {"grant_type", "refresh_token"},
                    {"refresh_token", std::string(refresh_token)},
                    {"scope", std::string(kMicrosoftScope)}});
}

std::optional<TokenAnswerRead> ms_token_answer_read(std::string_view body, std::int64_t now_unix_ms) {
  auto parsed = core::parse_json_text(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::ordered_json& doc = *parsed;
  // The two optional levels keep two cases apart: an empty outer one means a wrong type, and an
  // empty inner one means absent or null.
  auto text_member = [&](const char* name) -> std::optional<std::optional<std::string>> {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return std::nullopt;  // wrong type: the answer does not read
    return std::optional<std::string>(it->get<std::string>());
  };
  const auto access = text_member("access_token");
  const auto refresh = text_member("refresh_token");
  // A refresh token of the wrong type rejects the whole answer, even beside a good access token;
  // an absent or empty one is merely left out.
  if (!access || !refresh) return std::nullopt;
  if (!*access || (*access)->empty()) return std::nullopt;

  TokenAnswerRead read;
  read.access_token = **access;
  if (*refresh && !(*refresh)->empty()) read.refresh_token = **refresh;
  std::uint64_t expires_in = kDefaultExpiresIn;
  if (auto it = doc.find("expires_in"); it != doc.end()) expires_in = read_expires_in(*it);
  // Capping comes before the conversion to milliseconds, so the product is at most 86,400,000 and
  // cannot overflow.
  expires_in = std::min(expires_in, kMaxExpiresIn);
  // A negative clock value counts as 0, since the cast would turn it into a huge unsigned time.
  // For example, a time of 1,000,000 ms and a lifetime of 3600 s give 4,600,000.
  const std::uint64_t now = now_unix_ms > 0 ? static_cast<std::uint64_t>(now_unix_ms) : 0;
  read.expires_at_ms = now + expires_in * 1000;
  return read;
}

std::optional<TokenAnswerRead> ms_token_answer_read(std::string_view body) {
  return ms_token_answer_read(body, core::now_unix_ms());
}

std::string ms_oauth_error_code(std::string_view body) {
  auto parsed = core::parse_json_text(body);
  if (!parsed || !parsed->is_object()) return "unknown";
  const nlohmann::ordered_json& doc = *parsed;
  auto it = doc.find("error");
  if (it == doc.end() || !it->is_string()) return "unknown";
  std::string out;
  for (char c : it->get_ref<const std::string&>()) {
    // The limit counts kept characters, not those read. Others are dropped and the scan goes on,
    // so "bad request!" becomes "badrequest" and "!!!" ends as "unknown".
    if (out.size() == 80) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_')
      out += c;
  }
  return out.empty() ? std::string("unknown") : out;
}

}  // namespace pellacrest::connectors
