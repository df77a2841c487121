/*
 * Turns hub and connector failures into the codes that callers answer with. hub_error_code picks
 * the code by the error's case and joins it to the display text; a connector failure goes through
 * one more step, a lookup in a fixed table. connector_error_code uses the same lookup, so both
 * answer with the same constants, and connector_code_constants hands out that table.
 */
#include "hub/error_codes.hpp"

#include <span>
#include <string_view>

#include "connectors/connector_error.hpp"
#include "hub/error_code_table.hpp"
#include "hub/error.hpp"

namespace pellacrest::hub {

namespace {

constexpr const char* kConnectorCodes[] = {"connector_config", "auth_failed",   "rate_limited",
                                           "window_expired",   "upstream_http", "protocol_error",
                                           "transport_error",  "connector_error"};

// Codes are static texts; map the connector's code back onto the table's constants.
const char* connector_code_constant(std::string_view code) {
  // Answers the table's own pointer, never the argument's, because the view may look into an error
  // that is gone before the code is read.
  for (const char* c : kConnectorCodes)
    if (code == c) return c;
  // An empty or unlisted code ends here, so a new connector code must join the table to come
  // through.
  return "connector_error";
}

}  // namespace

std::span<const char* const> connector_code_constants() { return kConnectorCodes; }

core::AppError hub_error_code(const HubError& error, const char* fallback) {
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
    // These cases keep the caller's fallback: a Vault error with "sync_failed" answers
    // "sync_failed".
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

}  // namespace pellacrest::hub
