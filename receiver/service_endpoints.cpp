/*
 * Builds the service endpoints from the build's values or a given config, deriving the web origin
 * from the API base where none is set.
 */
#include "receiver/service_endpoints.hpp"

#include "receiver/service_build_values.hpp"
#include "core/url.hpp"

namespace pellacrest::receiver {

std::expected<std::string, std::string_view> api_origin(std::string_view api_base) {
  auto url = core::parse_url(api_base);
  if (!url || url->host().empty()) return std::unexpected(std::string_view("bad_api_base"));
  return url->origin();
}

// Fails if the built-in API base has no host, whereas service_endpoints_for falls back.
std::expected<ServiceEndpoints, std::string_view> service_endpoints_default() {
  auto origin = api_origin(build::kServiceApiBase);
  if (!origin) return std::unexpected(origin.error());
  return ServiceEndpoints{std::string(build::kServiceApiBase), std::string(build::kServiceRelayUrl), "prod",
                          std::move(*origin)};
}

// Leaves the web origin unset, so service_endpoints_for derives it.
ServiceConfig service_config_builtin() {
  return ServiceConfig{std::string(build::kServiceApiBase), std::string(build::kServiceRelayUrl), "prod",
                       std::nullopt, std::nullopt};
}

ServiceEndpoints service_endpoints_for(const ServiceConfig& config) {
  std::string origin;
  // A configured origin wins unchecked; the build's own origin serves only when the API base
  // yields none, so this cannot answer an error.
  if (config.web_origin) {
    origin = *config.web_origin;
  } else if (auto derived = api_origin(config.api_base)) {
    origin = std::move(*derived);
  } else {
    origin = std::string(build::kServiceWebOrigin);
  }
  return ServiceEndpoints{config.api_base, config.relay, config.env, std::move(origin)};
}

}  // namespace pellacrest::receiver
