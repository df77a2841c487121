/*
 * Builds the request values the HTTP clients send, and reduces what the service returns, a JSON
 * body or an address, to a checked value or a fixed fallback.
 */
#include "receiver/pairing/http/service_request.hpp"

#include <utility>

#include "receiver/update/update_check.hpp"
#include "core/json_read.hpp"
#include "core/url.hpp"

namespace pellacrest::receiver {

ServiceRequest http_get_json(std::string url) {
  // The initialisers follow the field order of ServiceRequest; the empty braces are
  // secret_headers, so reordering the struct breaks both builders.
  return ServiceRequest{"GET", std::move(url), {{"accept", "application/json"}}, {}, std::nullopt};
}

ServiceRequest http_json_request(std::string method, std::string url, std::string body) {
  return ServiceRequest{std::move(method), std::move(url), {{"content-type", "application/json"}}, {},
                        std::move(body)};
}

std::expected<nlohmann::ordered_json, std::string_view> json_parse_or_invalid(std::string_view body) {
  // The reading rules' depth budget: a reply nested beyond it is invalid, not a deep stack.
  auto value = core::parse_json_text(body);
  // The parser's own reason is dropped, so callers see one fixed code.
  if (!value) return std::unexpected(std::string_view("invalid_json"));
  return std::move(*value);
}

std::string service_web_host(const ServiceEndpoints& endpoints) {
  auto url = core::parse_url(endpoints.origin);
  // The host is copied out because the parsed url is local to this call.
  return url ? std::string(url->host()) : std::string();
}

std::string service_url_or_default(std::optional<std::string_view> text, std::string_view fallback,
                                   const ServiceEndpoints& endpoints) {
  return url_resolve(text, fallback, service_web_host(endpoints));
}

}  // namespace pellacrest::receiver
