// The one error type of the mail connectors, with its display and debug texts and the code the
// command layer answers for it; also the settings issue record and its text form.
// Producers keep the texts fixed: callers classify failures by variant, provider and message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config_issue.hpp"

namespace pellacrest::connectors {

namespace connector_errors {
struct InvalidConfig {
  std::string text;
  bool operator==(const InvalidConfig&) const = default;
};
struct AuthFailed {
  std::string provider;
  bool operator==(const AuthFailed&) const = default;
};
struct RateLimited {
  std::string provider;
  std::optional<std::uint64_t> retry_after_secs;
  bool operator==(const RateLimited&) const = default;
};
struct WindowExpired {
  std::string provider;
  std::string reason;
  bool operator==(const WindowExpired&) const = default;
};
struct UpstreamHttp {
  std::string provider;
  std::uint16_t status = 0;
  bool operator==(const UpstreamHttp&) const = default;
};
struct Protocol {
  std::string provider;
  std::string message;
  bool operator==(const Protocol&) const = default;
};
struct Transport {
  std::string text;
  bool operator==(const Transport&) const = default;
};
// The text of a JSON reading or writing error.
struct Serialization {
  std::string text;
  bool operator==(const Serialization&) const = default;
};
// The text of an e-mail parser error.
struct EmailParse {
  std::string text;
  bool operator==(const EmailParse&) const = default;
};
}  // namespace connector_errors

// The variant order is part of the interface (index() is the variant's number).
struct ConnectorError {
  using Value = std::variant<connector_errors::InvalidConfig, connector_errors::AuthFailed,
                             connector_errors::RateLimited, connector_errors::WindowExpired,
                             connector_errors::UpstreamHttp, connector_errors::Protocol,
                             connector_errors::Transport, connector_errors::Serialization,
                             connector_errors::EmailParse>;
  Value value;

  static ConnectorError invalid_config(std::string text);
  static ConnectorError auth_failed(std::string provider);
  static ConnectorError rate_limited(std::string provider, std::optional<std::uint64_t> retry_after_secs);
  static ConnectorError window_expired(std::string provider, std::string reason);
  static ConnectorError upstream_http(std::string provider, std::uint16_t status);
  static ConnectorError protocol(std::string provider, std::string message);
  static ConnectorError transport(std::string text);
  static ConnectorError serialization(std::string text);
  static ConnectorError email_parse(std::string text);

  std::size_t index() const { return value.index(); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // "network/transport error: ..." and the other texts of the table.
  std::string display() const;
  // The variant name and its named fields, e.g. Protocol { provider: "imap", message: "x" }.
  std::string debug() const;
  // connector_config, auth_failed, rate_limited, window_expired, upstream_http,
  // protocol_error, transport_error, or connector_error for the last two variants.
  std::string_view command_code() const;

  bool operator==(const ConnectorError&) const = default;
};

// A missing IMAP folder, as SELECT/EXAMINE answer it.
ConnectorError folder_not_found_error();
// True exactly for Protocol { provider "imap", message "folder_not_found" }.
bool connector_error_is_folder_not_found(const ConnectorError& error);

// One broken settings rule (member path and code); the field is absent only for the single
// "malformed" issue of a document that cannot be read.
using ConfigIssue = core::ConfigIssue;
using ConfigIssues = std::vector<ConfigIssue>;

// The one-issue list {no field, "malformed"} answered for any unreadable document.
ConfigIssues settings_malformed_issue();
// "invalid e-mail account settings:" then " field=code" (or " code") per issue, in order.
std::string config_issues_text(std::span<const ConfigIssue> issues);

}  // namespace pellacrest::connectors
