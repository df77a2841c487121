/*
 * Builds the content security policy each receiver page is served with, and decides which
 * addresses a window or a link may go to. receiver_page_response picks the policy by the served
 * path and sets it as the header; for the engine page it also writes the same policy into the
 * body, using endpoint origins that url_origin_text has reduced to checked parts. The link check
 * and the same-origin check compare parsed URL parts, not raw text. Only the service domain is
 * kept between calls.
 */
#include "app/shell/receiver_pages.hpp"

#include <fmt/format.h>

#include "app/shell/app_context.hpp"
#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "core/url.hpp"
#include "platform/desktop/origins.hpp"

namespace pellacrest::app {

namespace {

using platform::desktop::asset_origin;
using platform::desktop::command_origin;

// Begins with "; " because it is appended straight after a connect-src list. The print policy
// spells out its own ending, since it lets object-src load from the asset origin.
constexpr std::string_view kPolicyEnd = "; object-src 'none'; base-uri 'none'; form-action 'none'";

// Upper case fails here, so the caller lowers the host first. IPv4 passes as digits and dots; an
// empty label, as in "a..b", does not.
bool is_dns_host(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Checks the characters, not the address grammar; four is the length of the shortest form, "[::]".
bool is_bracketed_ipv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    if (!core::is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || scheme.front() < 'a' || scheme.front() > 'z') return false;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A header value may hold visible ASCII, blanks and tabs only.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string service_web_domain() {
  auto url = core::parse_url(kServiceWebOrigin);
  return url ? std::string(url->host()) : std::string();
}

}  // namespace

std::string webview_csp_app() {
  return fmt::format(
      "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; connect-src {}{}",
      command_origin(), kPolicyEnd);
}

std::string webview_csp_print() {
  const std::string assets = asset_origin();
  return fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src {0}; object-src {0}; "
      "connect-src {0}; base-uri 'none'; form-action 'none'",
      assets);
}

std::optional<std::string> url_origin_text(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url) return std::nullopt;
  const std::string host = core::ascii_lower(url->host());
  if (!is_scheme(url->scheme()) || !(is_dns_host(host) || is_bracketed_ipv6(host))) return std::nullopt;
  if (url->port() && *url->port() == 0) return std::nullopt;
  std::string origin = fmt::format("{}://{}", url->scheme(), host);
  if (url->port()) origin += fmt::format(":{}", *url->port());
  return origin;
}

std::string build_webview_csp(std::string_view api_base, std::string_view relay_url) {
  std::vector<std::string> connect{command_origin()};
  for (std::string_view endpoint : {api_base, relay_url}) {
    auto origin = url_origin_text(endpoint);
    if (!origin || std::find(connect.begin(), connect.end(), *origin) != connect.end()) continue;
    connect.push_back(std::move(*origin));
  }
  std::string list;
  for (const auto& origin : connect) {
    if (!list.empty()) list += ' ';
    list += origin;
  }
  return fmt::format("default-src 'self'; script-src 'self'; connect-src {}{}", list, kPolicyEnd);
}

std::string fill_engine_csp(std::string_view body, std::string_view policy) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = body.find(kEngineCspPlaceholder); at != std::string_view::npos;
       at = body.find(kEngineCspPlaceholder, pos)) {
    // The search resumes behind the placeholder in the body, so inserted policy text is never
    // scanned again. For "x__KESTO_ENGINE_CSP__y", at is 1 and pos becomes 21, which leaves "y"
    // for the final append.
    out.append(body.substr(pos, at - pos)).append(policy);
    pos = at + kEngineCspPlaceholder.size();
  }
  out.append(body.substr(pos));
  return out;
}

std::optional<std::string> receiver_page_csp(std::string_view path) {
  if (path == kReceiverPagePath) return webview_csp_app();
  if (path == kEnginePagePath) return build_webview_csp("", "");
  if (path == kPrintPagePath) return webview_csp_print();
  return std::nullopt;
}

void receiver_page_response(const std::optional<ReceiverEndpoints>& endpoints,
                            platform::desktop::ServedResponse& served) {
  std::string policy;
  auto& response = served.response;
  if (served.path == kReceiverPagePath) {
    policy = webview_csp_app();
  } else if (served.path == kPrintPagePath) {
    policy = webview_csp_print();
  } else if (served.path == kEnginePagePath) {
    policy = endpoints ? build_webview_csp(endpoints->api_base, endpoints->relay_url) : build_webview_csp("", "");
    std::string_view raw(reinterpret_cast<const char*>(response.body.data()), response.body.size());
    // The page is a string of its own, so the body that raw points into can be overwritten on the
    // next line.
    std::string page = fill_engine_csp(core::to_valid_utf8(raw), policy);
    response.body.assign(page.begin(), page.end());
    // The filled body has a different length, so a content-length header set for the old one would
    // no longer match.
    std::erase_if(response.headers, [](const auto& h) { return core::iequals_ascii(h.first, "content-length"); });
  } else {
    return;
  }
  if (!is_header_value(policy)) return;
  // Header names are matched in any letter case, so a differently spelled policy header cannot
  // stay beside the new one.
  std::erase_if(response.headers,
                [](const auto& h) { return core::iequals_ascii(h.first, "content-security-policy"); });
  response.headers["Content-Security-Policy"] = std::move(policy);
}

bool navigation_allowed(std::string_view url, std::optional<std::string_view> base) {
  // Our framework serves its pages under the application scheme only, never on a loopback
  // http(s) host, so the first form is the whole of our own pages.
  if (platform::desktop::is_app_url(url)) return true;
  if (!base) return false;
  auto target = core::parse_url(url);
  auto origin = core::parse_url(*base);
  return target && origin && target->scheme() == origin->scheme() && target->host() == origin->host() &&
         target->port() == origin->port();
}

bool check_external_link(std::string_view text) {
  auto url = core::parse_url(text);
  if (!url || url->scheme() != "https" || !url->username().empty() || !url->password().empty()) return false;
  static const std::string domain = service_web_domain();
  return !domain.empty() && (url->host() == domain || url->host() == "www." + domain);
}

}  // namespace pellacrest::app
