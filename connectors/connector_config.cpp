/*
 * Checks an account's settings and secret and turns a valid pair into the IMAP and SMTP session
 * records. Each check appends issues to a list instead of stopping at the first, and
 * validate_email_account joins the three lists. email_connector_config runs that validation before
 * it builds anything, so the choices it makes afterwards rely on values already checked. Nothing
 * is shared between calls: all state is in the arguments and the lists returned.
 */
#include "connectors/connector_config.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::connectors {

namespace {

// Takes a decoded scalar, not a byte: the letter U+00C5 is stored as C3 85, and its second byte
// would fall in the 0x7F to 0x9F range if bytes were tested.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

template <class Pred>
bool any_scalar(std::string_view text, Pred pred) {
  while (!text.empty()) {
    auto d = core::decode_utf8(text);
    if (pred(d->scalar)) return true;
    // The length is in bytes, so each step lands on the start of the next character.
    text.remove_prefix(d->length);
  }
  return false;
}

bool has_control(std::string_view text) { return any_scalar(text, is_control); }

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Copies both views into strings, so an issue does not depend on the text it was made from.
void push(ConfigIssues& out, std::string_view field, std::string_view code) {
  out.push_back(ConfigIssue{std::string(field), std::string(code)});
}

// Reports at most one issue per host: a blank host is missing, not also invalid.
void check_host(ConfigIssues& out, std::string_view field, std::string_view host) {
  if (core::is_blank(host)) {
    push(out, field, "host_missing");
  } else if (!is_valid_host(host)) {
    push(out, field, "host_invalid");
  }
}

// The two codes are parameters because the OAuth user name is reported under codes of its own. The
// limit of 320 counts bytes, not characters.
void check_username(ConfigIssues& out, std::string_view field, std::string_view username, std::string_view missing,
                    std::string_view invalid) {
  if (core::is_blank(username)) {
    push(out, field, missing);
  } else if (has_control(username) || username.size() > 320) {
    push(out, field, invalid);
  }
}

}  // namespace

MailCredentials MailCredentials::password(std::string username, std::string password) {
  return MailCredentials{Kind::password, std::move(username), std::move(password)};
}

MailCredentials MailCredentials::xoauth2(std::string username, std::string access_token) {
  return MailCredentials{Kind::xoauth2, std::move(username), std::move(access_token)};
}

// Fields not set here keep the defaults of ImapConfig, such as folder "INBOX" and 30 days for the
// first sync; email_connector_config then replaces those that come from the settings.
ImapConfig imap_session_config(std::string channel_account_id, std::string host, std::uint16_t port,
                               MailCredentials credentials, ImapSecurity security) {
  ImapConfig config;
  config.channel_account_id = std::move(channel_account_id);
  config.host = std::move(host);
  config.port = port;
  config.security = security;
  config.credentials = std::move(credentials);
  return config;
}

SmtpConfig smtp_session_config(std::string channel_account_id, std::string host, std::uint16_t port,
                               std::string sender_address, MailCredentials credentials, bool starttls) {
  SmtpConfig config;
  config.channel_account_id = std::move(channel_account_id);
  config.host = std::move(host);
  config.port = port;
  config.sender_address = std::move(sender_address);
  config.credentials = std::move(credentials);
  config.starttls = starttls;
  return config;
}

// Accepts up to 253 bytes, either a dotted name or an address literal with colons, the latter with
// or without square brackets.
bool is_valid_host(std::string_view host) {
  if (host.size() >= 254) return false;
  std::string_view inner = host;
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) inner = host.substr(1, host.size() - 2);
  // One colon is enough to select the literal form, which is judged by its characters alone: "::1"
  // and "[::1]" pass, while "host:993" fails at the 'h'.
  if (inner.find(':') != std::string_view::npos) {
    return std::all_of(inner.begin(), inner.end(), [](char c) { return core::is_hex_digit(c) || c == '.' || c == ':'; });
  }
  if (bracketed) return false;
  std::size_t pos = 0;
  // Walks the labels between dots. An empty label is refused, which rules out an empty host,
  // "a..b" and the trailing dot of "a."; in the last case pos equals the size, which substr still
  // accepts.
  while (true) {
    std::size_t dot = inner.find('.', pos);
    std::string_view label = inner.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

bool is_valid_email_address(std::string_view address) {
  if (address.size() >= 255) return false;
  // Runs over the whole address, so white space and control characters are refused in the local
  // part too, which has no other character check.
  if (any_scalar(address, [](char32_t c) { return core::is_white_space(c) || is_control(c); })) return false;
  std::size_t at = address.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (local.empty() || local.size() > 64) return false;
  // The address is split at the first '@', so a second one would end up in the domain. Refusing
  // colons keeps is_valid_host from taking its literal branch.
  if (domain.find('@') != std::string_view::npos || domain.find(':') != std::string_view::npos) return false;
  // is_valid_host accepts a single label, so this is what refuses "user@localhost".
  if (domain.find('.') == std::string_view::npos) return false;
  return is_valid_host(domain);
}

bool is_valid_ca_pem(std::string_view pem) {
  if (pem.size() > 65536 || core::is_blank(pem)) return false;
  if (any_scalar(pem, [](char32_t c) { return is_control(c) && c != U'\t' && c != U'\n' && c != U'\r'; })) {
    return false;
  }
  bool inside = false;
  std::string collected;
  std::size_t blocks = 0;
  std::size_t pos = 0;
  // Using <= gives text that ends in a newline one last empty line. For "a\n" the lines start at 0
  // and 2, then pos becomes 3 and the loop ends.
  while (pos <= pem.size()) {
    std::size_t end = pem.find('\n', pos);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = core::trim_white_space(pem.substr(pos, end - pos));
    pos = end + 1;
    if (!inside) {
      if (line == "-----BEGIN CERTIFICATE-----") {
        inside = true;
        collected.clear();
      } else if (line.starts_with("-----")) {
        return false;
      }
      continue;
    }
    if (line == "-----END CERTIFICATE-----") {
      std::string_view body = collected;
      // Base64 comes in groups of four, counted over the joined lines of the block, so the width
      // of a single line does not matter.
      if (body.size() % 4 != 0) return false;
      std::size_t pad = 0;
      while (!body.empty() && body.back() == '=') {
        body.remove_suffix(1);
        ++pad;
      }
      // Padding may stand only at the very end: "QUI=" passes, "====" leaves an empty body, and
      // "QQ==QUI=" still holds a '=' after its last one is removed.
      if (body.empty() || pad > 2 || body.find('=') != std::string_view::npos) return false;
      ++blocks;
      inside = false;
      continue;
    }
    // A second BEGIN line inside a block fails here, since '-' is not in the alphabet. An empty
    // line passes and adds nothing.
    bool ok = std::all_of(line.begin(), line.end(), [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; });
    if (!ok) return false;
    collected += line;
  }
  // A block still open at the end of the text fails the whole check, even after complete ones.
  return !inside && blocks >= 1 && blocks <= 16;
}

ConfigIssues validate_email_account_settings(const EmailAccountSettings& s) {
  ConfigIssues out;
  if (core::is_blank(s.label)) {
    push(out, "label", "label_missing");
  } else {
    std::string_view trimmed = core::trim_white_space(s.label);
    // The label limit counts characters after trimming, unlike the byte limits elsewhere: 64
    // two-byte letters pass although they take 128 bytes.
    if (core::scalar_count(trimmed) > 64 || has_control(trimmed)) push(out, "label", "label_invalid");
  }
  if (core::is_blank(s.sender_address)) {
    push(out, "senderAddress", "sender_address_missing");
  } else if (!is_valid_email_address(s.sender_address)) {
    push(out, "senderAddress", "sender_address_invalid");
  }
  check_host(out, "imap.host", s.imap.host);
  if (s.imap.port == 0) push(out, "imap.port", "port_invalid");
  if (s.imap.security == EndpointSecurity::unknown) push(out, "imap.security", "security_invalid");
  const std::string& folder = s.imap.folder;
  // A blank folder shares the code of a malformed one. Quote and backslash are refused because
  // both are special inside an IMAP quoted string.
  if (core::is_blank(folder) || folder.size() > 255 || has_control(folder) ||
      folder.find_first_of("\"\\") != std::string::npos) {
    push(out, "imap.folder", "folder_invalid");
  }
  check_username(out, "imap.username", s.imap.username, "username_missing", "username_invalid");
  check_host(out, "smtp.host", s.smtp.host);
  if (s.smtp.port == 0) push(out, "smtp.port", "port_invalid");
  if (s.smtp.security == EndpointSecurity::unknown) push(out, "smtp.security", "security_invalid");
  check_username(out, "smtp.username", s.smtp.username, "username_missing", "username_invalid");
  if (s.first_sync_days < 1 || s.first_sync_days > 365) push(out, "firstSyncDays", "first_sync_days_invalid");
  if (s.first_sync_max_messages < 1 || s.first_sync_max_messages > 500) {
    push(out, "firstSyncMaxMessages", "first_sync_max_messages_invalid");
  }
  // An absent certificate text is fine, but a present blank one is an issue, because
  // is_valid_ca_pem refuses blank text.
  if (s.extra_ca_pem && !is_valid_ca_pem(*s.extra_ca_pem)) push(out, "extraCaPem", "extra_ca_invalid");
  return out;
}

ConfigIssues validate_email_secret(const EmailSecret& secret) {
  ConfigIssues out;
  // The presence of the OAuth part decides which rules apply; when it is there, the password
  // fields are not looked at.
  if (!secret.oauth) {
    if (core::is_blank(secret.imap_password)) push(out, "imapPassword", "password_missing");
    // A separate SMTP password is required only in password mode. With same_as_imap the IMAP
    // password is used for both, and the check above covers it.
    if (secret.smtp.mode == SmtpSecret::Mode::password && core::is_blank(secret.smtp.password)) {
      push(out, "smtp.password", "smtp_password_missing");
    }
    return out;
  }
  const EmailOAuthSecret& oauth = *secret.oauth;
  if (oauth.provider != "microsoft") push(out, "oauth.provider", "oauth_provider_invalid");
  if (core::is_blank(oauth.refresh_token)) push(out, "oauth.refreshToken", "oauth_refresh_token_missing");
  check_username(out, "oauth.username", oauth.username, "oauth_username_missing", "oauth_username_invalid");
  return out;
}

ConfigIssues check_oauth_servers(const EmailAccountSettings& s, const EmailSecret& secret) {
  ConfigIssues out;
  if (!secret.oauth) return out;
  constexpr std::string_view kNotAllowed = "oauth_server_not_allowed";
  // The host is trimmed before comparing, so the right host with a space in front gets
  // host_invalid from the settings check but no second issue here.
  if (core::ascii_lower(core::trim_white_space(s.imap.host)) != kOAuthImapHost) push(out, "imap.host", kNotAllowed);
  if (s.imap.port != 993) push(out, "imap.port", kNotAllowed);
  if (s.imap.security != EndpointSecurity::tls) push(out, "imap.security", kNotAllowed);
  std::string smtp_host = core::ascii_lower(core::trim_white_space(s.smtp.host));
  if (std::find(std::begin(kOAuthSmtpHosts), std::end(kOAuthSmtpHosts), smtp_host) == std::end(kOAuthSmtpHosts)) {
    push(out, "smtp.host", kNotAllowed);
  }
  if (s.smtp.port != 587) push(out, "smtp.port", kNotAllowed);
  if (s.smtp.security != EndpointSecurity::starttls) push(out, "smtp.security", kNotAllowed);
  // Blank text is left to the settings check, which already reports it as extra_ca_invalid.
  if (s.extra_ca_pem && !core::is_blank(*s.extra_ca_pem)) push(out, "extraCaPem", "oauth_extra_ca_not_allowed");
  return out;
}

std::expected<void, ConfigIssues> validate_email_account(const EmailAccountSettings& settings,
                                                         const EmailSecret& secret) {
  ConfigIssues all = validate_email_account_settings(settings);
  ConfigIssues secret_issues = validate_email_secret(secret);
  // Runs even when the settings have issues, so one field can be listed twice: IMAP port 0 on an
  // OAuth account gives port_invalid and later oauth_server_not_allowed.
  ConfigIssues server_issues = check_oauth_servers(settings, secret);
  all.insert(all.end(), secret_issues.begin(), secret_issues.end());
  all.insert(all.end(), server_issues.begin(), server_issues.end());
  if (all.empty()) return {};
  return std::unexpected(std::move(all));
}

std::expected<ConnectorConfig, ConfigIssues> email_connector_config(std::string_view channel_account_id,
                                                                    const EmailAccountSettings& settings,
                                                                    const EmailSecret& secret,
                                                                    std::optional<std::string> access_token) {
  ConfigIssues issues;
  if (core::is_blank(channel_account_id)) push(issues, "channelAccountId", "channel_account_id_missing");
  if (auto valid = validate_email_account(settings, secret); !valid) {
    issues.insert(issues.end(), valid.error().begin(), valid.error().end());
  }
  // Must come before the building below: an unknown security value stops here, whereas the two
  // security choices further down would turn it into STARTTLS for IMAP and implicit TLS for SMTP.
  if (!issues.empty()) return std::unexpected(std::move(issues));

  MailCredentials imap_credentials;
  MailCredentials smtp_credentials;
  if (secret.oauth) {
    std::string token = access_token.value_or("");
    // The token is copied for IMAP first and moved only into the SMTP login; swapping the two
    // would leave IMAP with a moved-from string.
    imap_credentials = MailCredentials::xoauth2(secret.oauth->username, token);
    smtp_credentials = MailCredentials::xoauth2(secret.oauth->username, std::move(token));
  } else {
    imap_credentials = MailCredentials::password(settings.imap.username, secret.imap_password);
    smtp_credentials = MailCredentials::password(
        settings.smtp.username,
        secret.smtp.mode == SmtpSecret::Mode::same_as_imap ? secret.imap_password : secret.smtp.password);
  }

  ConnectorConfig config{
      imap_session_config(std::string(channel_account_id), std::string(core::trim_white_space(settings.imap.host)),
                          settings.imap.port, std::move(imap_credentials),
                          settings.imap.security == EndpointSecurity::tls ? ImapSecurity::implicit_tls
                                                                          : ImapSecurity::starttls),
      smtp_session_config(std::string(channel_account_id), std::string(core::trim_white_space(settings.smtp.host)),
                          settings.smtp.port, settings.sender_address, std::move(smtp_credentials),
                          settings.smtp.security == EndpointSecurity::starttls)};
  // Replaces the defaults that imap_session_config left in place. An OAuth account has no extra
  // certificates at this point, since validation refuses both blank and filled text for it.
  config.imap.folder = settings.imap.folder;
  config.imap.first_sync_days = settings.first_sync_days;
  config.imap.first_sync_messages = settings.first_sync_max_messages;
  config.imap.extra_ca_pem = settings.extra_ca_pem;
  config.smtp.extra_ca_pem = settings.extra_ca_pem;
  return config;
}

}  // namespace pellacrest::connectors
