// What the receiver hands to its HTTP clients towards the organisation service, the two request
// builders (GET for JSON, a request with a JSON body), and the check on addresses the service
// hands out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/service_endpoints.hpp"
#include "core/http_client.hpp"

namespace pellacrest::receiver {

// Reply bodies above this are refused before they are read into memory.
inline constexpr std::size_t kServiceMaxResponseBytes = 262144;

struct ServiceRequest {
  std::string method;  // "GET", "POST" or "DELETE"; anything else fails the send
  std::string url;     // absolute
  core::HttpHeaders headers;  // added in order
  // Headers that carry a device token: sent after `headers`, never copied in the clear.
  std::vector<core::HttpSecretHeader> secret_headers;
  std::optional<std::string> body;
};

struct ServiceResponse {
  std::uint16_t status = 0;
  std::string body;  // at most kServiceMaxResponseBytes
};

// The caller only tells success from failure; the kinds are for logs and tests.
enum class ServiceSendError { transport, too_large, bad_method };

// {"GET", url, [("accept", "application/json")], no body}.
ServiceRequest http_get_json(std::string url);
// {method, url, [("content-type", "application/json")], body}.
ServiceRequest http_json_request(std::string method, std::string url, std::string body);

// The parsed body, or "invalid_json".
std::expected<nlohmann::ordered_json, std::string_view> json_parse_or_invalid(std::string_view body);

// The host of the endpoints' web origin: the only host (bare or with "www.") that addresses
// from the service may point at. Empty when the origin does not parse.
std::string service_web_host(const ServiceEndpoints& endpoints);
// The text in its serialised form when, trimmed, it is an absolute https address without user
// name or password on the service's web host (or "www." + it); otherwise `fallback`.
std::string service_url_or_default(std::optional<std::string_view> text, std::string_view fallback,
                                   const ServiceEndpoints& endpoints);

}  // namespace pellacrest::receiver
