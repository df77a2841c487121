// Where the organisation service lives: the built-in endpoints the engine and the pairing calls
// use, and the start-up seam that lets tests point a receiver at a loopback service. The
// release value is compiled in; no variable, argument or file changes it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pellacrest::receiver {

struct ServiceEndpoints {
  std::string api;     // https API base ending in "/api"
  std::string relay;   // "wss://..."
  std::string env;     // "prod"
  std::string origin;  // the API base's origin
};

// The origin (scheme, host, port) of an absolute API base; "bad_api_base" otherwise.
std::expected<std::string, std::string_view> api_origin(std::string_view api_base);

// The built-in endpoints with environment "prod".
std::expected<ServiceEndpoints, std::string_view> service_endpoints_default();

// What receiver_start is given about the service.
struct ServiceConfig {
  std::string api_base;
  std::string relay;
  std::string env = "prod";
  std::optional<std::string> web_origin;         // none: the API base's origin
  std::optional<std::filesystem::path> ca_file;  // extra trust for a test service
};

// The build's own service: the compile-time values, no CA file.
ServiceConfig service_config_builtin();

// The endpoints in force for a configuration: the web origin as given, else the API base's,
// else the built-in web origin.
ServiceEndpoints service_endpoints_for(const ServiceConfig& config);

}  // namespace pellacrest::receiver
