// WHATWG URL parsing for the special schemes http, https, ws and wss: the one parser behind
// origins, allow-list checks and outbound request URLs, so a check and the request it allows
// never read one text two ways. Input is absolute, or relative to a base URL of those schemes,
// valid UTF-8 and at most kMaxUrlInput bytes; every other scheme is refused. Hosts go through
// UTS #46 (ICU). Also the application/x-www-form-urlencoded pair reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellacrest::core {

// Longer than any request line common servers accept (8 KiB), so no usable URL is refused;
// the bound caps the work and the growth from percent-encoding on untrusted text.
inline constexpr std::size_t kMaxUrlInput = 16 * 1024;

enum class UrlError {
  too_long,            // more than kMaxUrlInput bytes
  invalid_utf8,
  missing_scheme,      // no "scheme:" at the start, and no base URL
  unsupported_scheme,  // a scheme other than http, https, ws, wss
  missing_host,
  invalid_host,        // refused by UTS #46, a forbidden code point, or a bad IPv4 form
  invalid_ipv6,
  invalid_port,        // not digits only, or above 65535
};

// Stable snake_case code, e.g. "invalid_host".
std::string_view url_error_code(UrlError error);
// One English sentence for logs and answers.
std::string_view url_error_message(UrlError error);

class Url {
 public:
  // The serialised URL.
  const std::string& href() const { return href_; }
  // Lower case, without the ":".
  std::string_view scheme() const { return scheme_; }
  // Percent-encoded as serialised; empty when absent.
  std::string_view username() const { return username_; }
  std::string_view password() const { return password_; }
  // Serialised: an ASCII domain, dotted-decimal IPv4, or "[...]" IPv6 in canonical form.
  std::string_view host() const { return host_; }
  // None when absent or equal to the scheme's default (80 for http/ws, 443 for https/wss).
  std::optional<std::uint16_t> port() const { return port_; }
  // Always starts with "/".
  std::string_view path() const { return path_; }
  // Without the "?" or "#"; an empty value ("http://a/?") differs from none ("http://a/").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // scheme "://" host [":" port]
  std::string origin() const;

 private:
  friend struct UrlParser;
  Url() = default;
  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

std::expected<Url, UrlError> parse_url(std::string_view input);
// The input resolved against `base` by the same rules ("/x", "x", "//host/x", "?q", "\\x", dot
// segments); an absolute input stands on its own.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base);

// The pairs of an application/x-www-form-urlencoded text in order: split at "&" (empty parts
// skipped), name and value at the first "=", "+" as a space, "%XX" decoded (other "%" kept),
// invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view input);

}  // namespace pellacrest::core
