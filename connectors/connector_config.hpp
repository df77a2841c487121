// Account validation (every broken rule, in one fixed order, as {field, code}) and the session
// records built from a valid account: ImapConfig for the IMAP client, SmtpConfig for submission.
// Pure functions; no issue ever carries a secret or a user name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_error.hpp"
#include "connectors/email_settings.hpp"

namespace pellacrest::connectors {

// The login of one connection: LOGIN / PLAIN / LOGIN with a password, or XOAUTH2 with a token.
struct MailCredentials {
  enum class Kind : std::uint8_t { password, xoauth2 };
  Kind kind = Kind::password;
  std::string username;
  std::string secret;  // the password or the access token; never logged or shown

  static MailCredentials password(std::string username, std::string password);
  static MailCredentials xoauth2(std::string username, std::string access_token);
  bool operator==(const MailCredentials&) const = default;
};

enum class ImapSecurity : std::uint8_t { implicit_tls, starttls };

struct ImapConfig {
  std::string channel_account_id;
  std::string host;
  std::uint16_t port = 0;
  ImapSecurity security = ImapSecurity::implicit_tls;
  MailCredentials credentials;
  std::string folder = "INBOX";
  std::optional<std::string> extra_ca_pem;
  std::uint64_t timeout_ms = 60000;  // each connect, handshake, greeting and command
  std::uint64_t backfill_batch = 50;
  std::uint64_t first_sync_messages = 500;
  std::uint32_t first_sync_days = 30;
  std::vector<std::uint64_t> fetch_retry_waits_ms{2000, 3000};
  bool sent_copy = true;
  bool operator==(const ImapConfig&) const = default;
};

struct SmtpConfig {
  std::string channel_account_id;
  std::string host;
  std::uint16_t port = 0;
  std::string sender_address;
  MailCredentials credentials;
  bool starttls = true;  // false: implicit TLS
  std::optional<std::string> sender_display_name;
  std::optional<std::string> extra_ca_pem;
  std::uint64_t timeout_ms = 30000;
  bool operator==(const SmtpConfig&) const = default;
};

// The e-mail connector of one account.
struct ConnectorConfig {
  ImapConfig imap;
  SmtpConfig smtp;
  bool operator==(const ConnectorConfig&) const = default;
};

ImapConfig imap_session_config(std::string channel_account_id, std::string host, std::uint16_t port,
                               MailCredentials credentials, ImapSecurity security);
SmtpConfig smtp_session_config(std::string channel_account_id, std::string host, std::uint16_t port,
                               std::string sender_address, MailCredentials credentials, bool starttls);

// Form checks on untrimmed text, shared with the setup assistant's argument readers.
bool is_valid_host(std::string_view host);
bool is_valid_email_address(std::string_view address);
bool is_valid_ca_pem(std::string_view pem);  // 1 to 16 well-formed CERTIFICATE blocks

// The Microsoft hosts an OAuth account may use (compared trimmed and ASCII lower-cased).
inline constexpr std::string_view kOAuthImapHost = "outlook.office365.com";
inline constexpr std::string_view kOAuthSmtpHosts[] = {"smtp.office365.com", "smtp-mail.outlook.com"};

ConfigIssues validate_email_account_settings(const EmailAccountSettings& settings);
ConfigIssues validate_email_secret(const EmailSecret& secret);
// Empty for password secrets.
ConfigIssues check_oauth_servers(const EmailAccountSettings& settings, const EmailSecret& secret);
// Settings, secret, then OAuth server issues; success exactly when all three lists are empty.
std::expected<void, ConfigIssues> validate_email_account(const EmailAccountSettings& settings,
                                                         const EmailSecret& secret);
// "channel_account_id_missing" first, then the validation above; refuses on any issue. OAuth
// accounts get XOAUTH2 credentials with the OAuth user name and the token (empty when absent).
std::expected<ConnectorConfig, ConfigIssues> email_connector_config(std::string_view channel_account_id,
                                                                    const EmailAccountSettings& settings,
                                                                    const EmailSecret& secret,
                                                                    std::optional<std::string> access_token);

}  // namespace pellacrest::connectors
