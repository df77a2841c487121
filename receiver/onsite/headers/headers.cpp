/*
 * Builds the on-site server's answers and the security headers that go with them.
 * security_headers_for turns a request's host into a connect source once it passes the checks, and
 * onsite_security_headers writes the policy around it. The resulting list is handed to the plain,
 * JSON and empty answers, which all end in assemble_answer, where status and headers are checked.
 * The api_ functions return an ApiAnswer instead, which carries neither the security headers nor
 * that check.
 */
#include "receiver/onsite/headers/headers.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "receiver/service_build_values.hpp"

namespace pellacrest::receiver {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tests the form only, one to five digits; the number is not compared with 65535.
bool passes_port_test(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), is_digit);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

HeaderList security_headers_for(std::optional<std::string_view> host, bool tls) {
  std::vector<std::string> extra;
  if (host && tls && is_well_formed_host(*host)) {
    const auto colon = host->find(':');
    const std::string_view name = host->substr(0, colon);
    const bool port_ok = colon == std::string_view::npos || passes_port_test(host->substr(colon + 1));
    // A bracketed IPv6 host passes is_well_formed_host but fails here on "[", so it adds no
    // source.
    const bool name_ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return is_ascii_alnum(c) || c == '-' || c == '.';
    });
    if (name_ok && port_ok) extra.push_back("wss://" + std::string(*host));
  }
  return onsite_security_headers(extra);
}

HeaderList onsite_security_headers(const std::vector<std::string>& extra_connect_sources) {
  std::vector<std::string> connect{"'self'"};
  // Skips sources already listed, keeping the order of first appearance. The text goes in as
  // given, so callers must pass only checked sources.
  auto add = [&](std::string_view s) {
    if (std::find(connect.begin(), connect.end(), s) == connect.end()) connect.emplace_back(s);
  };
  for (const auto& s : extra_connect_sources) add(s);
  add(build::kPaymentCheckoutOrigin);
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "media-src 'self' blob: mediastream:",
      "font-src 'self'",
      "worker-src 'self' blob:",
      "connect-src " + join(connect, " "),
      "frame-src " + std::string(build::kPaymentCheckoutOrigin) + " " + std::string(build::kVideoEmbedOrigin),
      "manifest-src 'self'",
      "base-uri 'none'",
      "form-action 'self'",
      "frame-ancestors 'none'",
  };
  return {{"Content-Security-Policy", join(directives, "; ")},
          {"Referrer-Policy", "no-referrer"},
          {"Permissions-Policy", "camera=(self), microphone=(self), geolocation=()"},
          {"Cross-Origin-Opener-Policy", "same-origin"}};
}

// The limit of 255 covers the port as well. An empty host, an empty port as in "box:" and a second
// colon outside brackets are all refused.
bool is_well_formed_host(std::string_view host) {
  if (host.size() > 255) return false;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // Only the characters between the brackets are tested, not whether they form an address; a
    // zone suffix with "%" fails.
    const std::string_view inside = host.substr(1, close - 1);
    if (inside.empty() ||
        !std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == '.' || c == ':'; }))
      return false;
    const std::string_view after = host.substr(close + 1);
    return after.empty() || (after.front() == ':' && passes_port_test(after.substr(1)));
  }
  const auto colon = host.find(':');
  if (colon != std::string_view::npos && !passes_port_test(host.substr(colon + 1))) return false;
  const std::string_view name = host.substr(0, colon);
  if (name.empty()) return false;
  std::size_t start = 0;
  // Goes label by label; an empty label fails, so "a..b" and a trailing dot as in "box." are
  // refused.
  for (;;) {
    const auto dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() ||
        !std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_valid_header_name(std::string_view name) {
  // With letters and digits, these are the characters HTTP allows in a token.
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

// Refusing control characters other than tab keeps CR and LF out, so a value cannot begin a new
// header line. An empty value passes.
bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test against 0x20;
    // the cast lets them through.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

// Compact text with non-ASCII characters left as they are. The replace handler puts U+FFFD in
// place of invalid UTF-8, where the default handler would throw.
std::string onsite_json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HttpAnswer plain_answer(int status, const HeaderList& security, std::string_view text) {
  return assemble_answer(status, {{"content-type", "text/plain; charset=utf-8"}}, security, std::string(text));
}

HttpAnswer json_answer(bool head, const HeaderList& security, const nlohmann::ordered_json& value,
                       std::string_view cache_control) {
  std::string text = onsite_json_text(value);
  HeaderList own = {{"content-type", "application/json; charset=utf-8"},
                    {"content-length", std::to_string(text.size())},
                    {"cache-control", std::string(cache_control)}};
  // Cleared only after content-length was taken, so a HEAD answer states the length that GET would
  // send.
  if (head) text.clear();
  return assemble_answer(200, own, security, std::move(text));
}

HttpAnswer empty_close_answer(int status, const HeaderList& security) {
  return assemble_answer(status, {{"connection", "close"}, {"content-length", "0"}}, security, {});
}

// The length is taken before the body is dropped for HEAD. The method is compared exactly, so it
// must arrive in upper case.
ApiAnswer api_json_answer(std::string_view method, int status, const nlohmann::ordered_json& value) {
  std::string text = onsite_json_text(value);
  ApiAnswer out{status,
                {{"content-type", "application/json; charset=utf-8"},
                 {"content-length", std::to_string(text.size())},
                 {"cache-control", "no-store"}},
                {}};
  if (method != "HEAD") out.body = std::move(text);
  return out;
}

ApiAnswer api_error_answer(std::string_view method, int status, std::string_view code,
                           std::optional<std::string_view> message) {
  // Cut at 200 characters (code points), never inside one.
  std::string_view text = message.value_or(code);
  std::size_t chars = 0, cut = 0;
  while (cut < text.size() && chars < 200) {
    // Each round takes one byte and the continuation bytes (10xxxxxx) after it. For 300 two-byte
    // characters the loop stops with chars at 200 and cut at 400.
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    ++chars;
  }
  nlohmann::ordered_json error;
  error["code"] = std::string(code);
  error["message"] = std::string(text.substr(0, cut));
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  return api_json_answer(method, status, body);
}

// A status outside 100 to 999 becomes 500, and a header that fails its check is dropped without
// notice. Security headers come first; a name present in both lists is sent twice, not replaced.
HttpAnswer assemble_answer(int status, const HeaderList& own, const HeaderList& security, std::string body) {
  HttpAnswer out;
  out.status = status >= 100 && status <= 999 ? status : 500;
  for (const HeaderList* list : {&security, &own}) {
    for (const auto& [name, value] : *list) {
      if (is_valid_header_name(name) && is_valid_header_value(value)) out.headers.emplace_back(name, value);
    }
  }
  out.body = std::move(body);
  return out;
}

// Hashes all the bytes given, not just the public key, so a renewed certificate has a new pin even
// when its key stays the same.
std::string certificate_pin(core::ByteView der) { return "sha256/" + core::base64_encode(core::sha256(der)); }

}  // namespace pellacrest::receiver
