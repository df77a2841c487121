#include "app/commands/command_failure.hpp"

#include <limits>
#include <utility>

#include "connectors/connector_error.hpp"
#include "core/clock.hpp"
#include "hub/error.hpp"

namespace pellacrest::app {

using hub::HubErrorKind;

core::AppError command_failure_with_details(core::AppError failure, nlohmann::ordered_json extra) {
  failure.extra = std::move(extra);
  return failure;
}

namespace {

// Codes are static texts; map the connector's code back onto the table's constants.
const char* connector_code_constant(std::string_view code) {
  static constexpr const char* codes[] = {"connector_config", "auth_failed",   "rate_limited",
                                          "window_expired",   "upstream_http", "protocol_error",
                                          "transport_error",  "connector_error"};
  for (const char* c : codes)
    if (code == c) return c;
  return "connector_error";
}

}  // namespace

core::AppError hub_error_code(const hub::HubError& error, const char* fallback) {
  const char* code = fallback;
  switch (error.kind()) {
    case HubErrorKind::InvalidConfig: code = "invalid_config"; break;
    case HubErrorKind::Storage: code = "storage_error"; break;
    case HubErrorKind::Connector: code = connector_code_constant(error.nested().code); break;
    case HubErrorKind::Search: code = "search_failed"; break;
    case HubErrorKind::Unauthorized: code = "unauthorized"; break;
    case HubErrorKind::NotLeader: code = "not_leader"; break;
    case HubErrorKind::DuplicateDispatch: code = "duplicate_dispatch"; break;
    case HubErrorKind::KeyStoreUnavailable: code = "keystore_unavailable"; break;
    case HubErrorKind::StoreNotEncrypted: code = "store_not_encrypted"; break;
    case HubErrorKind::StoreWrongKey: code = "store_wrong_key"; break;
    case HubErrorKind::StoreTampered: code = "store_tampered"; break;
    case HubErrorKind::Vault:
    case HubErrorKind::Crypto:
    case HubErrorKind::BlindDrop:
    case HubErrorKind::Serialization:
    case HubErrorKind::KeyLost: break;
  }
  return core::app_error_new(code, error.display());
}

const char* connector_error_code(const connectors::ConnectorError& error) {
  return connector_code_constant(error.command_code());
}

core::AppError not_supported_error(std::string_view subject) {
  std::string message(subject);
  message += " is not supported by this desktop build";
  return core::app_error_new("not_supported", message);
}

std::string receiver_unavailable_error() { return "unavailable"; }

std::expected<std::string, std::string> json_required_string(const nlohmann::ordered_json& args,
                                                             std::string_view name) {
  if (args.is_object()) {
    auto it = args.find(name);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("invalid_request: " + std::string(name) + ": required string");
}

std::int64_t args_now_ms(const nlohmann::ordered_json& args) {
  if (args.is_object()) {
    auto it = args.find("now_ms");
    if (it != args.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return std::int64_t(it->get<std::uint64_t>());
    }
  }
  return core::now_unix_ms();
}

}  // namespace pellacrest::app
