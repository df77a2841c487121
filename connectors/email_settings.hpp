// An e-mail account as two JSON documents: the settings (label, sender, IMAP and SMTP
// endpoints, first-sync limits, extra CA text) and the secret (passwords or a Microsoft OAuth
// refresh token). Strict readers: any document they cannot read is the one "malformed" issue.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connectors/connector_error.hpp"
#include "core/json_read.hpp"

namespace pellacrest::connectors {

// JSON "tls" and "starttls"; every other string reads as unknown (and is written "unknown").
enum class EndpointSecurity : std::uint8_t { tls, starttls, unknown };

std::string_view endpoint_security_text(EndpointSecurity security);
EndpointSecurity endpoint_security_from_text(std::string_view text);

struct ImapEndpointSettings {
  std::string host;
  std::uint16_t port = 0;
  EndpointSecurity security = EndpointSecurity::unknown;
  std::string folder = "INBOX";
  std::string username;
  bool operator==(const ImapEndpointSettings&) const = default;
  static const core::JsonRecord<ImapEndpointSettings>& json_record();
};

struct SmtpEndpointSettings {
  std::string host;
  std::uint16_t port = 0;
  EndpointSecurity security = EndpointSecurity::unknown;
  std::string username;
  bool operator==(const SmtpEndpointSettings&) const = default;
  static const core::JsonRecord<SmtpEndpointSettings>& json_record();
};

struct EmailAccountSettings {
  std::string label;
  std::string sender_address;
  ImapEndpointSettings imap;
  SmtpEndpointSettings smtp;
  std::uint32_t first_sync_days = 30;
  std::uint32_t first_sync_max_messages = 500;
  std::optional<std::string> extra_ca_pem;
  bool operator==(const EmailAccountSettings&) const = default;
  static const core::JsonRecord<EmailAccountSettings>& json_record();
};

// The SMTP credential: the IMAP password again, or its own password.
struct SmtpSecret {
  enum class Mode : std::uint8_t { same_as_imap, password };
  Mode mode = Mode::same_as_imap;
  std::string password;  // only for Mode::password
  bool operator==(const SmtpSecret&) const = default;
};

struct EmailOAuthSecret {
  std::string provider;
  std::string refresh_token;
  std::string username;  // login name for both IMAP and SMTP
  bool operator==(const EmailOAuthSecret&) const = default;
  static const core::JsonRecord<EmailOAuthSecret>& json_record();
};

// An account is an OAuth account exactly when oauth is present; then imap_password is empty
// and smtp is same_as_imap.
struct EmailSecret {
  std::string imap_password;
  SmtpSecret smtp;
  std::optional<EmailOAuthSecret> oauth;
  bool operator==(const EmailSecret&) const = default;
};

// The successful token-endpoint answer as read; unknown members are ignored.
struct TokenAnswer {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<nlohmann::ordered_json> expires_in;  // kept as given
  static const core::JsonRecord<TokenAnswer>& json_record();
};

// Either the complete record or settings_malformed_issue(); the reader's own message is
// never kept.
std::expected<EmailAccountSettings, ConfigIssues> email_settings_from_json(std::string_view text);
// {"oauth": {...}} when the object has an "oauth" member, else {"imapPassword", "smtp"}.
std::expected<EmailSecret, ConfigIssues> email_secret_from_json(std::string_view text);
// Failure carries the reader's sentence (the token exchange decides what to show).
std::expected<TokenAnswer, std::string> token_answer_from_json(std::string_view text);

// The settings record in its written member order; "extraCaPem" only when present.
nlohmann::ordered_json email_settings_to_json(const EmailAccountSettings& settings);

}  // namespace pellacrest::connectors
