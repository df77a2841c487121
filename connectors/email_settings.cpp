/*
 * Turns an e-mail account's settings and secret, and a token answer, from JSON text into structs,
 * and writes the settings back out. Each json_record() builds a static table that ties JSON member
 * names to fields, and core::read_json_text fills a struct from the table of its type. The secret
 * first goes through private Rep types that mirror its stored layout and is then rebuilt as
 * EmailSecret. Writing uses no table: email_settings_to_json names the members by hand, so a
 * member added or renamed in a settings table has to be changed there too.
 */
#include "connectors/email_settings.hpp"

namespace pellacrest::connectors {

namespace {

// The stored forms of a secret, read strictly and then turned into EmailSecret.
struct SameAsImapRep {};
struct OwnPasswordRep {
  std::string password;
};
// SameAsImapRep comes first, so a default-constructed variant holds it, in line with SmtpSecret's
// default mode of same_as_imap.
struct SmtpSecretRep {
  std::variant<SameAsImapRep, OwnPasswordRep> value;
  static const core::JsonTagged<SmtpSecretRep>& json_record();
};
struct PasswordSecretRep {
  std::string imap_password;
  SmtpSecretRep smtp;
  static const core::JsonRecord<PasswordSecretRep>& json_record();
};
struct OAuthSecretRep {
  EmailOAuthSecret oauth;
  static const core::JsonRecord<OAuthSecretRep>& json_record();
};

// The "mode" member picks the alternative: {"mode":"password","password":"x"} gives an
// OwnPasswordRep holding "x". The table is a function-local static, built on the first call, so
// the returned reference stays valid afterwards.
const core::JsonTagged<SmtpSecretRep>& SmtpSecretRep::json_record() {
  static const auto r = [] {
    // Kept in a named variable because its descriptor is changed before it is moved into the
    // tagged table.
    auto own = core::alternative<OwnPasswordRep>("password", "Password",
                                                 core::required("password", &OwnPasswordRep::password));
    own.desc.refuse_unknown = true;
    // sameAsImap has no members, so whatever else its object holds is ignored.
    return core::tagged<SmtpSecretRep>("SmtpSecret", "mode", &SmtpSecretRep::value,
                                       core::alternative<SameAsImapRep>("sameAsImap", "SameAsImap"), std::move(own));
  }();
  return r;
}

// The "smtp" object is read in turn through SmtpSecretRep's own tagged table.
const core::JsonRecord<PasswordSecretRep>& PasswordSecretRep::json_record() {
  static const auto r = core::record<PasswordSecretRep>("PasswordSecretRep",
                                                        core::defaulted("imapPassword", &PasswordSecretRep::imap_password),
                                                        core::required("smtp", &PasswordSecretRep::smtp))
                            .refuse_unknown();
  return r;
}

const core::JsonRecord<OAuthSecretRep>& OAuthSecretRep::json_record() {
  static const auto r =
      core::record<OAuthSecretRep>("OAuthSecretRep", core::required("oauth", &OAuthSecretRep::oauth)).refuse_unknown();
  return r;
}

}  // namespace

}  // namespace pellacrest::connectors

namespace pellacrest::core {

// Any string is a security value; only the two known texts name a mode.
template <>
struct JsonRead<connectors::EndpointSecurity> {
  // This specialization has to stand before the endpoint tables below, which bind EndpointSecurity
  // fields; one declared after its first use would be ill-formed.
  template <class S>
  static bool read(S& s, connectors::EndpointSecurity& out) {
    std::string text;
    // Only a value that cannot be read as a string fails. A string such as "ssl" succeeds and
    // gives unknown, so code that needs a real mode must test for unknown itself.
    if (!s.read_string(text)) return false;
    out = connectors::endpoint_security_from_text(text);
    return true;
  }
};

}  // namespace pellacrest::core

namespace pellacrest::connectors {

// The views point at string literals, so they never dangle.
std::string_view endpoint_security_text(EndpointSecurity security) {
  switch (security) {
    case EndpointSecurity::tls:
      return "tls";
    case EndpointSecurity::starttls:
      return "starttls";
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator added later.
    case EndpointSecurity::unknown:
      break;
  }
  return "unknown";
}

// The match is exact and case-sensitive: "TLS" gives unknown. The original text is not kept, so
// such a value is written back as "unknown", which reads as unknown again.
EndpointSecurity endpoint_security_from_text(std::string_view text) {
  if (text == "tls") return EndpointSecurity::tls;
  if (text == "starttls") return EndpointSecurity::starttls;
  return EndpointSecurity::unknown;
}

const core::JsonRecord<ImapEndpointSettings>& ImapEndpointSettings::json_record() {
  static const auto r = core::record<ImapEndpointSettings>("ImapEndpointSettings",
                                                           core::defaulted("host", &ImapEndpointSettings::host),
                                                           core::required("port", &ImapEndpointSettings::port),
                                                           core::required("security", &ImapEndpointSettings::security),
                                                           core::defaulted("folder", &ImapEndpointSettings::folder),
                                                           core::defaulted("username", &ImapEndpointSettings::username))
                            .refuse_unknown();
  return r;
}

// Unlike the IMAP endpoint there is no "folder" here, and since unknown members are refused, one
// in the "smtp" object makes the whole settings document unreadable.
const core::JsonRecord<SmtpEndpointSettings>& SmtpEndpointSettings::json_record() {
  static const auto r = core::record<SmtpEndpointSettings>("SmtpEndpointSettings",
                                                           core::defaulted("host", &SmtpEndpointSettings::host),
                                                           core::required("port", &SmtpEndpointSettings::port),
                                                           core::required("security", &SmtpEndpointSettings::security),
                                                           core::defaulted("username", &SmtpEndpointSettings::username))
                            .refuse_unknown();
  return r;
}

// "imap" and "smtp" are read through their own tables, so a fault inside either endpoint fails the
// whole account.
const core::JsonRecord<EmailAccountSettings>& EmailAccountSettings::json_record() {
  static const auto r =
      core::record<EmailAccountSettings>(
          "EmailAccountSettings", core::defaulted("label", &EmailAccountSettings::label),
          core::defaulted("senderAddress", &EmailAccountSettings::sender_address),
          core::required("imap", &EmailAccountSettings::imap), core::required("smtp", &EmailAccountSettings::smtp),
          core::defaulted("firstSyncDays", &EmailAccountSettings::first_sync_days),
          core::defaulted("firstSyncMaxMessages", &EmailAccountSettings::first_sync_max_messages),
          core::optional("extraCaPem", &EmailAccountSettings::extra_ca_pem))
          .refuse_unknown();
  return r;
}

// All three members are required: an "oauth" object without "refreshToken" fails the secret as a
// whole.
const core::JsonRecord<EmailOAuthSecret>& EmailOAuthSecret::json_record() {
  static const auto r = core::record<EmailOAuthSecret>("EmailOAuthSecret",
                                                       core::required("provider", &EmailOAuthSecret::provider),
                                                       core::required("refreshToken", &EmailOAuthSecret::refresh_token),
                                                       core::required("username", &EmailOAuthSecret::username))
                            .refuse_unknown();
  return r;
}

// With every member optional, an answer can read successfully and still hold no access token;
// callers have to check for it.
const core::JsonRecord<TokenAnswer>& TokenAnswer::json_record() {
  static const auto r = core::record<TokenAnswer>("TokenAnswer", core::optional("access_token", &TokenAnswer::access_token),
                                                  core::optional("refresh_token", &TokenAnswer::refresh_token),
                                                  core::optional("expires_in", &TokenAnswer::expires_in));
  return r;
}

std::expected<EmailAccountSettings, ConfigIssues> email_settings_from_json(std::string_view text) {
  auto settings = core::read_json_text<EmailAccountSettings>(text);
  if (!settings) return std::unexpected(settings_malformed_issue());
  return std::move(*settings);
}

std::expected<EmailSecret, ConfigIssues> email_secret_from_json(std::string_view text) {
  // The form is chosen by the presence of "oauth"; the chosen form is then read strictly from
  // the text itself, so duplicate and unknown members are refused there.
  auto value = core::parse_json_text(text);
  if (!value) return std::unexpected(settings_malformed_issue());
  // Presence decides, not content: {"oauth":null} takes this branch and never falls back to the
  // password form. Text that is valid JSON but not an object goes on to the password reader.
  if (value->is_object() && value->contains("oauth")) {
    auto rep = core::read_json_text<OAuthSecretRep>(text);
    if (!rep) return std::unexpected(settings_malformed_issue());
    // The password fields are filled with their empty defaults, which keeps the rule EmailSecret
    // states for OAuth accounts. An "imapPassword" beside "oauth" cannot get here, as
    // OAuthSecretRep refuses unknown members.
    return EmailSecret{"", SmtpSecret{}, std::move(rep->oauth)};
  }
  auto rep = core::read_json_text<PasswordSecretRep>(text);
  if (!rep) return std::unexpected(settings_malformed_issue());
  EmailSecret secret;
  secret.imap_password = std::move(rep->imap_password);
  // Only an own password changes the default. For
  // {"imapPassword":"a","smtp":{"mode":"sameAsImap"}} the mode stays same_as_imap with an empty
  // smtp.password, so the SMTP login has to take "a" from imap_password. oauth stays unset, which
  // marks a password account.
  if (auto* own = std::get_if<OwnPasswordRep>(&rep->smtp.value)) {
    secret.smtp = SmtpSecret{SmtpSecret::Mode::password, std::move(own->password)};
  }
  return secret;
}

std::expected<TokenAnswer, std::string> token_answer_from_json(std::string_view text) {
  auto answer = core::read_json_text<TokenAnswer>(text);
  if (!answer) return std::unexpected(answer.error().text());
  return std::move(*answer);
}

// ordered_json keeps insertion order, so the order of these assignments is the member order of the
// output.
nlohmann::ordered_json email_settings_to_json(const EmailAccountSettings& s) {
  nlohmann::ordered_json imap = nlohmann::ordered_json::object();
  imap["host"] = s.imap.host;
  imap["port"] = s.imap.port;
  imap["security"] = endpoint_security_text(s.imap.security);
  imap["folder"] = s.imap.folder;
  imap["username"] = s.imap.username;
  nlohmann::ordered_json smtp = nlohmann::ordered_json::object();
  smtp["host"] = s.smtp.host;
  smtp["port"] = s.smtp.port;
  smtp["security"] = endpoint_security_text(s.smtp.security);
  smtp["username"] = s.smtp.username;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["label"] = s.label;
  out["senderAddress"] = s.sender_address;
  out["imap"] = std::move(imap);
  out["smtp"] = std::move(smtp);
  out["firstSyncDays"] = s.first_sync_days;
  out["firstSyncMaxMessages"] = s.first_sync_max_messages;
  // Without a CA text the member is left out instead of written as null, matching its optional
  // entry in the table; an empty but present string is still written.
  if (s.extra_ca_pem) out["extraCaPem"] = *s.extra_ca_pem;
  return out;
}

}  // namespace pellacrest::connectors
