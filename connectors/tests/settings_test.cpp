/*
 * Follows an email account from its stored JSON to the settings of its IMAP and SMTP sessions.
 * Reading comes first and answers a document of the wrong shape with one general issue; validation
 * then judges the values and lists an issue per broken rule; email_connector_config validates and
 * builds both sessions. A value can therefore read well and still fail later, as port 0 does. The
 * validation tests start from valid records and change what a case needs, then compare the full
 * list of issues, so both an extra issue and a different order fail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "connectors/connector_config.hpp"
#include "connectors/email_settings.hpp"

namespace pellacrest::connectors {
namespace {

// Port and security of both servers are what the reader insists on. The other members may be left
// out and take defaults.
constexpr const char* kMinimal =
    R"({"imap": {"port": 993, "security": "tls"}, "smtp": {"port": 587, "security": "starttls"}})";

// The extra text goes in just before the closing brace, so it has to bring its own leading comma.
std::string with_members(const std::string& extra) {
  return R"({"imap": {"port": 993, "security": "tls"}, "smtp": {"port": 587, "security": "starttls"})" + extra + "}";
}

// The whole list is compared, so a result that names a further issue next to the general one does
// not count as malformed.
bool malformed(const std::expected<EmailAccountSettings, ConfigIssues>& r) {
  return !r.has_value() && r.error() == settings_malformed_issue();
}
bool malformed(const std::expected<EmailSecret, ConfigIssues>& r) {
  return !r.has_value() && r.error() == settings_malformed_issue();
}

TEST(SettingsReadTest, MinimalDocumentTakesTheDefaults) {
  auto s = email_settings_from_json(kMinimal);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->label, "");
  EXPECT_EQ(s->sender_address, "");
  // An empty host is accepted at this stage. Reading fills gaps without judging them, and
  // validation later reports host_missing.
  EXPECT_EQ(s->imap.host, "");
  EXPECT_EQ(s->imap.port, 993);
  EXPECT_EQ(s->imap.security, EndpointSecurity::tls);
  EXPECT_EQ(s->imap.folder, "INBOX");
  EXPECT_EQ(s->imap.username, "");
  EXPECT_EQ(s->smtp.security, EndpointSecurity::starttls);
  EXPECT_EQ(s->first_sync_days, 30u);
  EXPECT_EQ(s->first_sync_max_messages, 500u);
  EXPECT_FALSE(s->extra_ca_pem.has_value());
}

TEST(SettingsReadTest, RefusedDocumentsAreTheOneMalformedIssue) {
  // These cover text that is no object or has something after it, missing required members, wrong
  // types, unknown members and duplicates. Numbers have to be written as integers, so 993.0 is
  // refused, and they have to fit their field: 70000 is beyond a 16-bit port, and 4294967296 is
  // one too many for 32 bits.
  const std::string cases[] = {
      "",
      "[]",
      "nope",
      std::string(kMinimal) + " x",
      R"({"imap": {"port": 993, "security": "tls"}})",
      R"({"imap": {"security": "tls"}, "smtp": {"port": 587, "security": "starttls"}})",
      R"({"imap": {"port": 70000, "security": "tls"}, "smtp": {"port": 587, "security": "starttls"}})",
      R"({"imap": {"port": -1, "security": "tls"}, "smtp": {"port": 587, "security": "starttls"}})",
      R"({"imap": {"port": 993.0, "security": "tls"}, "smtp": {"port": 587, "security": "starttls"}})",
      R"({"imap": {"port": 993, "security": 1}, "smtp": {"port": 587, "security": "starttls"}})",
      R"({"imap": {"port": 993, "security": "tls", "colour": "red"}, "smtp": {"port": 587, "security": "starttls"}})",
      with_members(R"(, "colour": "red")"),
      with_members(R"(, "label": "a", "label": "b")"),
      with_members(R"(, "firstSyncDays": 4294967296)"),
      with_members(R"(, "firstSyncDays": "30")"),
      with_members(R"(, "extraCaPem": 5)"),
  };
  for (const auto& text : cases) EXPECT_TRUE(malformed(email_settings_from_json(text))) << text;
}

TEST(SettingsReadTest, LenientValuesReadAndUnknownSecurityWritesAsUnknown) {
  // Security text is matched exactly, without trimming or ignoring case, so both " tls" and "SSL"
  // become unknown instead of failing the read. A null certificate text counts the same as an
  // absent one.
  auto s = email_settings_from_json(
      R"({"imap": {"port": 0, "security": "SSL", "host": "", "folder": "Archive/2024"},
          "smtp": {"port": 587, "security": " tls"}, "firstSyncDays": 0, "extraCaPem": null})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->imap.port, 0);
  EXPECT_EQ(s->imap.security, EndpointSecurity::unknown);
  EXPECT_EQ(s->smtp.security, EndpointSecurity::unknown);
  EXPECT_EQ(s->imap.folder, "Archive/2024");
  EXPECT_FALSE(s->extra_ca_pem.has_value());
  auto written = email_settings_to_json(*s);
  // The comparison is made on text, so the order of members is fixed as well. The defaults are
  // written out in full, but extraCaPem is left out when it is not set.
  EXPECT_EQ(written.dump(),
            R"({"label":"","senderAddress":"","imap":{"host":"","port":0,"security":"unknown","folder":"Archive/2024",)"
            R"("username":""},"smtp":{"host":"","port":587,"security":"unknown","username":""},"firstSyncDays":0,)"
            R"("firstSyncMaxMessages":500})");
  // The written form reads back to the same record (apart from the unknown text itself).
  auto again = email_settings_from_json(written.dump());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *s);
}

TEST(SecretReadTest, Forms) {
  // A missing imapPassword reads as an empty string here; it is validation that reports
  // password_missing for it. A default SmtpSecret stands for the sameAsImap mode.
  auto only_smtp = email_secret_from_json(R"({"smtp": {"mode": "sameAsImap"}})");
  ASSERT_TRUE(only_smtp.has_value());
  EXPECT_EQ(*only_smtp, (EmailSecret{"", SmtpSecret{}, std::nullopt}));

  // The password comes before the mode in this text, so the reader cannot decide what to do with
  // it until it has seen the whole smtp object. In sameAsImap mode it is dropped.
  auto same_with_password =
      email_secret_from_json(R"({"imapPassword": "pw", "smtp": {"password": "ignored", "mode": "sameAsImap"}})");
  ASSERT_TRUE(same_with_password.has_value());
  EXPECT_EQ(*same_with_password, (EmailSecret{"pw", SmtpSecret{}, std::nullopt}));

  auto own = email_secret_from_json(R"({"imapPassword": "pw", "smtp": {"password": "sp", "mode": "password"}})");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->smtp, (SmtpSecret{SmtpSecret::Mode::password, "sp"}));

  auto oauth = email_secret_from_json(
      R"({"oauth": {"provider": "microsoft", "refreshToken": "rt", "username": "a@b.example"}})");
  ASSERT_TRUE(oauth.has_value());
  EXPECT_EQ(*oauth, (EmailSecret{"", SmtpSecret{}, EmailOAuthSecret{"microsoft", "rt", "a@b.example"}}));
}

TEST(SecretReadTest, RefusedSecretsAreTheOneMalformedIssue) {
  // A secret takes one of two shapes. The password shape needs smtp with a known mode, and mode
  // "password" needs its own password. The oauth shape needs its three members and stands alone:
  // even an empty imapPassword beside it is refused. The mode is compared with case, and text
  // after the document is an error.
  const char* cases[] = {
      R"({"imapPassword": "pw"})",
      R"({"imapPassword": "pw", "smtp": {"mode": "password"}})",
      R"({"imapPassword": "pw", "smtp": {"mode": "password", "password": "x", "extra": 1}})",
      R"({"imapPassword": "pw", "smtp": {"mode": "SameAsImap"}})",
      R"({"imapPassword": "pw", "smtp": {}})",
      R"({"imapPassword": "pw", "smtp": {"mode": "sameAsImap"}, "other": 1})",
      R"({"imapPassword": "a", "imapPassword": "b", "smtp": {"mode": "sameAsImap"}})",
      R"({"oauth": {"provider": "microsoft", "refreshToken": "rt"}})",
      R"({"oauth": null})",
      R"({"oauth": {"provider": "microsoft", "refreshToken": "rt", "username": "u"}, "imapPassword": ""})",
      R"({"oauth": {"provider": "microsoft", "refreshToken": "rt", "username": "u", "username": "v"}})",
      R"({"smtp": {"mode": "sameAsImap"}} {})",
      R"("text")",
  };
  for (const char* text : cases) EXPECT_TRUE(malformed(email_secret_from_json(text))) << text;
}

TEST(TokenAnswerReadTest, KeepsExpiresInAsGivenAndIgnoresOtherMembers) {
  auto a = token_answer_from_json(
      R"({"token_type": "Bearer", "access_token": "at", "refresh_token": null, "expires_in": "3599", "scope": "x"})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->access_token, "at");
  EXPECT_FALSE(a->refresh_token.has_value());
  ASSERT_TRUE(a->expires_in.has_value());
  // The lifetime stays the JSON value it was, here a string, so a conversion to the number 3599
  // would fail this comparison. Turning it into a time is left to a later step.
  EXPECT_EQ(*a->expires_in, nlohmann::ordered_json("3599"));
  EXPECT_FALSE(token_answer_from_json(R"({"access_token": 5})").has_value());
}

// ---- validation ----

EmailAccountSettings valid_settings() {
  // These values pass the settings rules. The first sync limits and the certificate text are not
  // set, so their defaults have to be valid as well.
  EmailAccountSettings s;
  s.label = "Work";
  s.sender_address = "alice@example.com";
  s.imap = {"imap.example.com", 993, EndpointSecurity::tls, "INBOX", "alice"};
  s.smtp = {"smtp.example.com", 587, EndpointSecurity::starttls, "alice"};
  return s;
}

EmailSecret password_secret() { return EmailSecret{"pw", SmtpSecret{}, std::nullopt}; }

// Ports and security already fit the OAuth rules, 993 with TLS and 587 with STARTTLS, so changing
// the two hosts is enough.
EmailAccountSettings valid_oauth_settings() {
  EmailAccountSettings s = valid_settings();
  s.imap.host = "outlook.office365.com";
  s.smtp.host = "smtp.office365.com";
  return s;
}

// The user name differs from the "alice" in the settings on purpose of comparison: a session test
// can then tell which of the two was used.
EmailSecret oauth_secret() { return EmailSecret{"", SmtpSecret{}, EmailOAuthSecret{"microsoft", "rt", "alice@corp.example"}}; }

ConfigIssue issue(const char* field, const char* code) { return ConfigIssue{std::string(field), code}; }

// The default body is four base64 characters, which is three bytes and far too short for a
// certificate. The cases that use it still pass, so the rule covers the framing and the base64
// form, not what the block contains.
std::string cert_block(const std::string& body = "QUJD") {
  return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
}

TEST(ValidationTest, SettingsRules) {
  struct Case {
    const char* name;
    // Runs on a fresh copy of valid_settings, so a case lists just its own difference and cannot
    // affect the next one.
    std::function<void(EmailAccountSettings&)> change;
    ConfigIssues issues;
  };
  const std::string label64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xC3\xA9";  // 64 characters, 128 bytes
    return s;
  }();
  // Three labels of 63, one of 61 and three dots make 189 + 61 + 3 = 253 bytes. With one more
  // character the last label has 62, still within the limit of 63 for a label, so that case tests
  // the total length alone.
  const std::string host253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  // A blank value and a bad value have separate codes for most text fields: spaces give
  // label_missing, while a control character gives label_invalid. The folder is an exception, and
  // a blank one is folder_invalid. Surrounding spaces are not trimmed away but make a sender
  // address or host invalid.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, {}},
      {"label of 64 characters", [&](auto& s) { s.label = label64; }, {}},
      {"label of 65 characters", [&](auto& s) { s.label = label64 + "x"; }, {issue("label", "label_invalid")}},
      {"label of spaces", [](auto& s) { s.label = "   "; }, {issue("label", "label_missing")}},
      {"label with a control", [](auto& s) { s.label = "a\x01" "b"; }, {issue("label", "label_invalid")}},
      {"label with C1 control", [](auto& s) { s.label = "a\xC2\x85" "b"; }, {issue("label", "label_invalid")}},
      {"sender with leading space", [](auto& s) { s.sender_address = " alice@example.com"; },
       {issue("senderAddress", "sender_address_invalid")}},
      {"sender blank", [](auto& s) { s.sender_address = "\t"; }, {issue("senderAddress", "sender_address_missing")}},
      {"sender with two @", [](auto& s) { s.sender_address = "a@b@example.com"; },
       {issue("senderAddress", "sender_address_invalid")}},
      {"sender without dot in domain", [](auto& s) { s.sender_address = "a@localhost"; },
       {issue("senderAddress", "sender_address_invalid")}},
      {"sender local part of 65 bytes", [](auto& s) { s.sender_address = std::string(65, 'a') + "@example.com"; },
       {issue("senderAddress", "sender_address_invalid")}},
      {"sender local part of 64 bytes", [](auto& s) { s.sender_address = std::string(64, 'a') + "@example.com"; },
       {}},
      {"IPv6 hosts", [](auto& s) {
         // An IPv6 address may stand with or without brackets. Brackets around a name are refused,
         // as the case "bracketed name" shows.
         s.imap.host = "[::1]";
         s.smtp.host = "2001:db8::1";
       },
       {}},
      {"IPv4 host", [](auto& s) { s.imap.host = "127.0.0.1"; }, {}},
      {"single label host", [](auto& s) { s.imap.host = "mail"; }, {}},
      {"bracketed name", [](auto& s) { s.imap.host = "[mail.example.com]"; }, {issue("imap.host", "host_invalid")}},
      {"double dot", [](auto& s) { s.imap.host = "mail..example.com"; }, {issue("imap.host", "host_invalid")}},
      {"label starting with hyphen", [](auto& s) { s.imap.host = "-mail.example.com"; },
       {issue("imap.host", "host_invalid")}},
      {"trailing dot", [](auto& s) { s.imap.host = "mail.example.com."; }, {issue("imap.host", "host_invalid")}},
      {"host with port", [](auto& s) { s.imap.host = "mail.example.com:993"; }, {issue("imap.host", "host_invalid")}},
      {"host of 253 bytes", [&](auto& s) { s.imap.host = host253; }, {}},
      {"host of 254 bytes", [&](auto& s) { s.imap.host = host253 + "d"; }, {issue("imap.host", "host_invalid")}},
      {"host with surrounding space", [](auto& s) { s.smtp.host = " smtp.example.com"; },
       {issue("smtp.host", "host_invalid")}},
      {"hosts blank", [](auto& s) {
         // A single space is treated like an empty string, so both hosts are reported as missing
         // and not as invalid.
         s.imap.host = " ";
         s.smtp.host = "";
       },
       {issue("imap.host", "host_missing"), issue("smtp.host", "host_missing")}},
      {"folder with slash", [](auto& s) { s.imap.folder = "Archive/2024"; }, {}},
      {"folder with quote", [](auto& s) { s.imap.folder = "A\"B"; }, {issue("imap.folder", "folder_invalid")}},
      {"folder with backslash", [](auto& s) { s.imap.folder = "A\\B"; }, {issue("imap.folder", "folder_invalid")}},
      {"folder blank", [](auto& s) { s.imap.folder = " "; }, {issue("imap.folder", "folder_invalid")}},
      {"folder of 256 bytes", [](auto& s) { s.imap.folder = std::string(256, 'f'); },
       {issue("imap.folder", "folder_invalid")}},
      {"user names", [](auto& s) {
         s.imap.username = "";
         s.smtp.username = std::string(321, 'u');
       },
       {issue("imap.username", "username_missing"), issue("smtp.username", "username_invalid")}},
      {"first sync bounds pass", [](auto& s) {
         // Both upper bounds are inclusive; 366 days and 501 messages are the first values
         // refused.
         s.first_sync_days = 365;
         s.first_sync_max_messages = 500;
       },
       {}},
      {"first sync bounds fail", [](auto& s) {
         s.first_sync_days = 0;
         s.first_sync_max_messages = 501;
       },
       {issue("firstSyncDays", "first_sync_days_invalid"),
        issue("firstSyncMaxMessages", "first_sync_max_messages_invalid")}},
      {"366 days", [](auto& s) { s.first_sync_days = 366; }, {issue("firstSyncDays", "first_sync_days_invalid")}},
      {"PEM with explanation", [](auto& s) { s.extra_ca_pem = "My CA\n" + cert_block("QUJDRA==") + "end\n"; }, {}},
      {"PEM of 16 blocks", [](auto& s) {
         // Sixteen blocks are the most that pass, and the next case adds one more to the same
         // text.
         std::string pem;
         for (int i = 0; i < 16; ++i) pem += cert_block();
         s.extra_ca_pem = pem;
       },
       {}},
      {"PEM of 17 blocks", [](auto& s) {
         std::string pem;
         for (int i = 0; i < 17; ++i) pem += cert_block();
         s.extra_ca_pem = pem;
       },
       {issue("extraCaPem", "extra_ca_invalid")}},
      {"PEM without END", [](auto& s) { s.extra_ca_pem = "-----BEGIN CERTIFICATE-----\nQUJD\n"; },
       {issue("extraCaPem", "extra_ca_invalid")}},
      {"PEM with dashes between blocks", [](auto& s) { s.extra_ca_pem = cert_block() + "----- x\n" + cert_block(); },
       {issue("extraCaPem", "extra_ca_invalid")}},
      {"PEM with bad padding", [](auto& s) { s.extra_ca_pem = cert_block("QUJ=RA=="); },
       {issue("extraCaPem", "extra_ca_invalid")}},
      {"PEM empty body", [](auto& s) { s.extra_ca_pem = cert_block("===="); }, {issue("extraCaPem", "extra_ca_invalid")}},
      {"PEM blank", [](auto& s) { s.extra_ca_pem = " "; }, {issue("extraCaPem", "extra_ca_invalid")}},
      {"every settings rule at once", [](auto& s) {
         // A default record has no usable port or security, which yields four of the issues. The
         // first sync limits default to values in range, so they have to be set to 0 to fail. A
         // field appears once in the list, and the list runs from the label through IMAP and SMTP
         // to the certificate text.
         s = EmailAccountSettings{};
         s.imap.folder = "";
         s.first_sync_days = 0;
         s.first_sync_max_messages = 0;
         s.extra_ca_pem = "x\x01";
       },
       {issue("label", "label_missing"), issue("senderAddress", "sender_address_missing"),
        issue("imap.host", "host_missing"), issue("imap.port", "port_invalid"),
        issue("imap.security", "security_invalid"), issue("imap.folder", "folder_invalid"),
        issue("imap.username", "username_missing"), issue("smtp.host", "host_missing"),
        issue("smtp.port", "port_invalid"), issue("smtp.security", "security_invalid"),
        issue("smtp.username", "username_missing"), issue("firstSyncDays", "first_sync_days_invalid"),
        issue("firstSyncMaxMessages", "first_sync_max_messages_invalid"), issue("extraCaPem", "extra_ca_invalid")}},
  };
  for (const auto& c : cases) {
    EmailAccountSettings s = valid_settings();
    c.change(s);
    EXPECT_EQ(validate_email_account_settings(s), c.issues) << c.name;
  }
}

TEST(ValidationTest, SecretAndOAuthServerRules) {
  struct Case {
    const char* name;
    EmailAccountSettings settings;
    EmailSecret secret;
    ConfigIssues issues;
  };
  // Port 143 with STARTTLS is fine for an ordinary account. The case that uses this record expects
  // nothing but the two OAuth server issues, so the general rules have to accept it.
  EmailAccountSettings oauth_imap143 = valid_oauth_settings();
  oauth_imap143.imap.port = 143;
  oauth_imap143.imap.security = EndpointSecurity::starttls;
  EmailAccountSettings oauth_upper = valid_oauth_settings();
  // Host names are compared without regard to case for OAuth, and smtp-mail.outlook.com is
  // accepted as a second SMTP host.
  oauth_upper.imap.host = "OUTLOOK.Office365.COM";
  oauth_upper.smtp.host = "smtp-mail.outlook.com";
  // The user names in the settings stay required although an OAuth session signs in with the name
  // from the secret.
  EmailAccountSettings oauth_no_users = valid_oauth_settings();
  oauth_no_users.imap.username = "";
  oauth_no_users.smtp.username = "";
  EmailAccountSettings oauth_all_wrong = valid_settings();
  oauth_all_wrong.imap.port = 143;
  oauth_all_wrong.imap.security = EndpointSecurity::starttls;
  oauth_all_wrong.smtp.port = 465;
  oauth_all_wrong.smtp.security = EndpointSecurity::tls;
  // The block itself is well formed, so the issue expected for it comes from OAuth refusing an
  // extra certificate at all. The blank text below is malformed instead and gives extra_ca_invalid
  // without the OAuth issue.
  oauth_all_wrong.extra_ca_pem = cert_block();
  EmailAccountSettings oauth_blank_ca = valid_oauth_settings();
  oauth_blank_ca.extra_ca_pem = " ";

  // Without an SMTP password of its own, an account with an empty IMAP password gets one issue; in
  // mode "password" the SMTP side is reported separately. The provider is compared with case, so
  // "Microsoft" is invalid.
  const std::vector<Case> cases = {
      {"password account", valid_settings(), password_secret(), {}},
      {"empty IMAP password, same as IMAP", valid_settings(), EmailSecret{"", SmtpSecret{}, std::nullopt},
       {issue("imapPassword", "password_missing")}},
      {"both passwords blank", valid_settings(),
       EmailSecret{" ", SmtpSecret{SmtpSecret::Mode::password, ""}, std::nullopt},
       {issue("imapPassword", "password_missing"), issue("smtp.password", "smtp_password_missing")}},
      {"OAuth account", valid_oauth_settings(), oauth_secret(), {}},
      {"OAuth with upper-case hosts", oauth_upper, oauth_secret(), {}},
      {"OAuth on IMAP 143 STARTTLS", oauth_imap143, oauth_secret(),
       {issue("imap.port", "oauth_server_not_allowed"), issue("imap.security", "oauth_server_not_allowed")}},
      {"OAuth with empty user names", oauth_no_users, oauth_secret(),
       {issue("imap.username", "username_missing"), issue("smtp.username", "username_missing")}},
      {"OAuth secret fields", valid_oauth_settings(),
       EmailSecret{"", SmtpSecret{}, EmailOAuthSecret{"Microsoft", " ", "a\nb"}},
       {issue("oauth.provider", "oauth_provider_invalid"), issue("oauth.refreshToken", "oauth_refresh_token_missing"),
        issue("oauth.username", "oauth_username_invalid")}},
      {"OAuth blank user", valid_oauth_settings(), EmailSecret{"", SmtpSecret{}, EmailOAuthSecret{"microsoft", "rt", ""}},
       {issue("oauth.username", "oauth_username_missing")}},
      {"OAuth with blank CA text", oauth_blank_ca, oauth_secret(), {issue("extraCaPem", "extra_ca_invalid")}},
      {"OAuth on every wrong server", oauth_all_wrong, oauth_secret(),
       {issue("imap.host", "oauth_server_not_allowed"), issue("imap.port", "oauth_server_not_allowed"),
        issue("imap.security", "oauth_server_not_allowed"), issue("smtp.host", "oauth_server_not_allowed"),
        issue("smtp.port", "oauth_server_not_allowed"), issue("smtp.security", "oauth_server_not_allowed"),
        issue("extraCaPem", "oauth_extra_ca_not_allowed")}},
  };
  for (const auto& c : cases) {
    auto result = validate_email_account(c.settings, c.secret);
    if (c.issues.empty()) {
      // The message after the stream operator is evaluated only on failure, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << config_issues_text(result.error());
    } else {
      // This has to be an ASSERT, because the next line reads error(), which is not allowed on a
      // result that holds a value.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.issues) << c.name << ": " << config_issues_text(result.error());
    }
  }
}

TEST(ValidationTest, IssuesKeepSettingsSecretServerOrderAndNoSecrets) {
  // One record breaks rules at four stages, to show their order: the account id, the settings, the
  // secret, and last the OAuth servers. The hosts come from valid_settings and are not Microsoft
  // ones, so they add issues without being changed here.
  EmailAccountSettings s = valid_settings();
  s.label = "";
  s.imap.port = 143;
  EmailSecret secret{"", SmtpSecret{}, EmailOAuthSecret{"microsoft", "", "alice@corp.example"}};
  auto result = email_connector_config(" ", s, secret, std::nullopt);
  ASSERT_FALSE(result.has_value());
  ConfigIssues expected = {issue("channelAccountId", "channel_account_id_missing"), issue("label", "label_missing"),
                           issue("oauth.refreshToken", "oauth_refresh_token_missing"),
                           issue("imap.host", "oauth_server_not_allowed"), issue("imap.port", "oauth_server_not_allowed"),
                           issue("smtp.host", "oauth_server_not_allowed")};
  EXPECT_EQ(result.error(), expected);
  const std::string text = config_issues_text(result.error());
  // The name "alice" is part of the sender address, both user names and the OAuth user, so one
  // search shows that the text repeats none of these values.
  EXPECT_EQ(text.find("alice"), std::string::npos);
}

TEST(ConnectorConfigTest, PasswordAccountSessions) {
  // The values differ from the defaults, 7 instead of 30 days and 42 instead of 500 messages, so a
  // field that is not carried over shows up.
  EmailAccountSettings s = valid_settings();
  s.imap.folder = "Archive/2024";
  s.first_sync_days = 7;
  s.first_sync_max_messages = 42;
  s.extra_ca_pem = cert_block();
  s.smtp.username = "alice-smtp";
  // A password account has no use for an access token, so the one passed here must not reach the
  // credentials.
  auto same = email_connector_config("acct-1", s, password_secret(), std::string("ignored"));
  ASSERT_TRUE(same.has_value());
  const ImapConfig& imap = same->imap;
  EXPECT_EQ(imap.channel_account_id, "acct-1");
  EXPECT_EQ(imap.host, "imap.example.com");
  EXPECT_EQ(imap.port, 993);
  EXPECT_EQ(imap.security, ImapSecurity::implicit_tls);
  EXPECT_EQ(imap.credentials, MailCredentials::password("alice", "pw"));
  EXPECT_EQ(imap.folder, "Archive/2024");
  EXPECT_EQ(imap.first_sync_days, 7u);
  EXPECT_EQ(imap.first_sync_messages, 42u);
  EXPECT_EQ(imap.extra_ca_pem, s.extra_ca_pem);
  // The timeouts, the batch size and the retry waits have no counterpart in the account settings.
  // They are fixed values of the builder, in milliseconds where the name ends in ms.
  EXPECT_EQ(imap.timeout_ms, 60000u);
  EXPECT_EQ(imap.backfill_batch, 50u);
  EXPECT_EQ(imap.fetch_retry_waits_ms, (std::vector<std::uint64_t>{2000, 3000}));
  EXPECT_TRUE(imap.sent_copy);
  const SmtpConfig& smtp = same->smtp;
  EXPECT_EQ(smtp.host, "smtp.example.com");
  EXPECT_EQ(smtp.sender_address, "alice@example.com");
  // In sameAsImap mode only the password is shared. The user name still comes from the SMTP
  // settings.
  EXPECT_EQ(smtp.credentials, MailCredentials::password("alice-smtp", "pw"));
  EXPECT_TRUE(smtp.starttls);
  EXPECT_FALSE(smtp.sender_display_name.has_value());
  EXPECT_EQ(smtp.extra_ca_pem, s.extra_ca_pem);
  EXPECT_EQ(smtp.timeout_ms, 30000u);

  auto own = email_connector_config("acct-1", valid_settings(),
                                    EmailSecret{"pw", SmtpSecret{SmtpSecret::Mode::password, "sp"}, std::nullopt},
                                    std::nullopt);
  ASSERT_TRUE(own.has_value());
  // With a password of its own the SMTP session uses "sp", while the user name is again taken from
  // the settings.
  EXPECT_EQ(own->smtp.credentials, MailCredentials::password("alice", "sp"));
}

TEST(ConnectorConfigTest, OAuthAccountSessionsUseTheTokenAndTheOAuthUser) {
  auto with_token = email_connector_config("acct-2", valid_oauth_settings(), oauth_secret(), std::string("at"));
  ASSERT_TRUE(with_token.has_value());
  EXPECT_EQ(with_token->imap.credentials, MailCredentials::xoauth2("alice@corp.example", "at"));
  EXPECT_EQ(with_token->smtp.credentials, MailCredentials::xoauth2("alice@corp.example", "at"));
  // A missing token does not fail the build; the credentials then hold an empty token. A caller
  // cannot take success as proof that the sessions are ready to sign in.
  auto without = email_connector_config("acct-2", valid_oauth_settings(), oauth_secret(), std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->imap.credentials, MailCredentials::xoauth2("alice@corp.example", ""));
}

}  // namespace
}  // namespace pellacrest::connectors
