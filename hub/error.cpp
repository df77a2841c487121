#include "hub/error.hpp"

#include <array>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "connectors/connector_error.hpp"
#include "core/json_read.hpp"
#include "platform/keystore/master_key.hpp"

namespace pellacrest::hub {

namespace {

struct CaseInfo {
  std::string_view name;
  std::string_view code;
  std::string_view prefix;  // display text before the carried value (whole text when none)
};

constexpr std::array<CaseInfo, 16> cases{{
    {"InvalidConfig", "invalid_config", "invalid hub configuration: "},
    {"Storage", "storage_error", "storage error: "},
    {"Vault", "vault_error", "vault error: "},
    {"Crypto", "crypto_error", "crypto error: "},
    {"Connector", "connector_error", "connector error: "},
    {"Search", "search_error", "search error: "},
    {"Unauthorized", "unauthorized", "authorization denied: "},
    {"NotLeader", "not_leader", "not sync leader (active leader: "},
    {"DuplicateDispatch", "duplicate_dispatch", "duplicate dispatch lock: "},
    {"BlindDrop", "blind_drop_error", "blind drop error: "},
    {"Serialization", "serialization_error", "serialization error: "},
    {"KeyStoreUnavailable", "keystore_unavailable", "keystore_unavailable: "},
    {"StoreNotEncrypted", "store_not_encrypted",
     "store_not_encrypted: the hub database is not encrypted; move it away and start again"},
    {"StoreWrongKey", "store_wrong_key",
     "store_wrong_key: the hub database was encrypted with a different key"},
    {"StoreTampered", "store_tampered", "store_tampered: "},
    {"KeyLost", "key_lost", "key_lost: the master key of the existing hub data is gone"},
}};

const CaseInfo& info(HubErrorKind kind) { return cases[static_cast<std::size_t>(kind)]; }

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", debug_quote(*value)) : std::string("None");
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

HubError::HubError(core::SqliteFailure failure)
    : kind_(HubErrorKind::Storage), sqlite_(std::move(failure)) {}

HubError HubError::invalid_config(std::string text) {
  HubError e(HubErrorKind::InvalidConfig);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::storage(core::SqliteFailure failure) { return HubError(std::move(failure)); }
HubError HubError::vault(std::string text) {
  HubError e(HubErrorKind::Vault);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::crypto(NestedFailure failure) {
  HubError e(HubErrorKind::Crypto);
  e.nested_ = std::move(failure);
  return e;
}
HubError HubError::connector(NestedFailure failure) {
  HubError e(HubErrorKind::Connector);
  e.nested_ = std::move(failure);
  return e;
}
HubError HubError::connector(const connectors::ConnectorError& error) {
  return connector(NestedFailure{error.display(), error.debug(), std::string(error.command_code())});
}
HubError HubError::search(NestedFailure failure) {
  HubError e(HubErrorKind::Search);
  e.nested_ = std::move(failure);
  return e;
}
HubError HubError::unauthorized(std::string text) {
  HubError e(HubErrorKind::Unauthorized);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::not_leader(std::optional<std::string> leader_device_id) {
  HubError e(HubErrorKind::NotLeader);
  e.leader_ = std::move(leader_device_id);
  return e;
}
HubError HubError::duplicate_dispatch(std::string text) {
  HubError e(HubErrorKind::DuplicateDispatch);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::blind_drop(std::string text) {
  HubError e(HubErrorKind::BlindDrop);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::serialization(std::string text) {
  HubError e(HubErrorKind::Serialization);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::serialization(const core::ReadError& error) {
  return serialization(error.text());
}
HubError HubError::keystore_unavailable(std::string text) {
  HubError e(HubErrorKind::KeyStoreUnavailable);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::store_not_encrypted() { return HubError(HubErrorKind::StoreNotEncrypted); }
HubError HubError::store_wrong_key() { return HubError(HubErrorKind::StoreWrongKey); }
HubError HubError::store_tampered(std::string text) {
  HubError e(HubErrorKind::StoreTampered);
  e.text_ = std::move(text);
  return e;
}
HubError HubError::key_lost() { return HubError(HubErrorKind::KeyLost); }

HubError HubError::master_key(const platform::MasterKeyError& error) {
  using platform::MasterKeyErrorKind;
  switch (error.kind) {
    case MasterKeyErrorKind::invalid_config: return invalid_config(error.text);
    case MasterKeyErrorKind::keystore_unavailable: return keystore_unavailable(error.text);
    case MasterKeyErrorKind::key_lost: return key_lost();
    case MasterKeyErrorKind::vault: break;
  }
  return vault(error.text);
}

std::string_view HubError::code() const noexcept { return info(kind_).code; }

std::string HubError::display() const {
  const CaseInfo& c = info(kind_);
  switch (kind_) {
    case HubErrorKind::Storage:
      return fmt::format("{}{}", c.prefix, sqlite_.message);
    case HubErrorKind::Crypto:
    case HubErrorKind::Connector:
    case HubErrorKind::Search:
      return fmt::format("{}{}", c.prefix, nested_.display);
    case HubErrorKind::NotLeader:
      return fmt::format("{}{})", c.prefix, optional_debug(leader_));
    case HubErrorKind::StoreNotEncrypted:
    case HubErrorKind::StoreWrongKey:
    case HubErrorKind::KeyLost:
      return std::string(c.prefix);
    default:
      return fmt::format("{}{}", c.prefix, text_);
  }
}

std::string HubError::debug() const {
  const CaseInfo& c = info(kind_);
  switch (kind_) {
    case HubErrorKind::Storage:
      return fmt::format("{}(SqliteFailure {{ code: {}, message: {} }})", c.name, sqlite_.code,
                         debug_quote(sqlite_.message));
    case HubErrorKind::Crypto:
    case HubErrorKind::Connector:
    case HubErrorKind::Search:
      return fmt::format("{}({})", c.name, nested_.debug);
    case HubErrorKind::NotLeader:
      return fmt::format("{} {{ leader_device_id: {} }}", c.name, optional_debug(leader_));
    case HubErrorKind::StoreNotEncrypted:
    case HubErrorKind::StoreWrongKey:
    case HubErrorKind::KeyLost:
      return std::string(c.name);
    default:
      return fmt::format("{}({})", c.name, debug_quote(text_));
  }
}

bool start_failure_resettable(std::string_view code) {
  static constexpr std::array<std::string_view, 6> resettable{
      "key_lost",           "store_wrong_key", "store_tampered",
      "store_not_encrypted", "storage_error",  "channels_unreadable"};
  for (const auto r : resettable) {
    if (r == code) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const HubError& error) { return out << error.debug(); }

}  // namespace pellacrest::hub
