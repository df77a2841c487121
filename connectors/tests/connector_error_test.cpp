/*
 * Fixes the texts, command codes and variant order of ConnectorError, and the text made from a
 * list of configuration issues. The tests are independent, share no state and compare exact
 * strings, so a change of wording, spacing or escaping shows up here.
 */
#include "connectors/connector_error.hpp"

#include <gtest/gtest.h>

namespace pellacrest::connectors {
namespace {

TEST(ConnectorErrorTest, DisplayTextAndCommandCodePerVariant) {
  struct Case {
    ConnectorError error;
    const char* display;
    const char* code;
  };
  // The rows must stand in the order of the error's variants, because the loop below compares each
  // row's position with index(). A new variant needs its row at the matching place.
  const Case cases[] = {
      {ConnectorError::invalid_config("extra CA certificate is not valid PEM"),
       "invalid connector configuration: extra CA certificate is not valid PEM", "connector_config"},
      {ConnectorError::auth_failed("smtp"), "authentication failed for smtp", "auth_failed"},
      {ConnectorError::rate_limited("smtp", 30), "rate limited by smtp (retry after 30s)", "rate_limited"},
      {ConnectorError::window_expired("imap", "uidvalidity changed"),
       "service window expired for imap: uidvalidity changed", "window_expired"},
      {ConnectorError::upstream_http("microsoft", 503), "upstream microsoft returned HTTP 503", "upstream_http"},
      {ConnectorError::protocol("imap", "folder_not_found"), "protocol error (imap): folder_not_found",
       "protocol_error"},
      {ConnectorError::transport("imap connect timed out"), "network/transport error: imap connect timed out",
       "transport_error"},
      {ConnectorError::serialization("missing field `port`"), "serialization error: missing field `port`",
       "connector_error"},
      {ConnectorError::email_parse("empty message"), "email parse error: empty message", "connector_error"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Codes are not unique: the serialization and e-mail parse errors share "connector_error", so
    // a code alone does not identify the variant.
    EXPECT_EQ(c.error.command_code(), c.code) << c.display;
    // Expects 0 for invalid_config up to 8 for email_parse. EXPECT_EQ evaluates its arguments
    // once, so the increment is counted once per row.
    EXPECT_EQ(c.error.index(), index++) << "variant order: " << c.display;
  }
}

TEST(ConnectorErrorTest, DebugFormNamesTheVariantAndItsFields) {
  // Quotes gain a backslash and the newline turns into \x0a, which keeps the debug form on one
  // line. The doubled backslashes are C++ escaping.
  EXPECT_EQ(ConnectorError::protocol("imap", "say \"x\"\n").debug(),
            "Protocol { provider: \"imap\", message: \"say \\\"x\\\"\\x0a\" }");
  // An absent retry time prints as None, and the single-value variant below has no field name.
  EXPECT_EQ(ConnectorError::rate_limited("smtp", std::nullopt).debug(),
            "RateLimited { provider: \"smtp\", retry_after_secs: None }");
  EXPECT_EQ(ConnectorError::transport("x").debug(), "Transport(\"x\")");
}

TEST(ConnectorErrorTest, FolderNotFoundIsRecognisedOnlyForImapProtocol) {
  EXPECT_TRUE(connector_error_is_folder_not_found(folder_not_found_error()));
  EXPECT_EQ(folder_not_found_error().display(), "protocol error (imap): folder_not_found");
  // Provider and message must both match exactly: another provider, a trailing space, upper case
  // or another variant with the same message all fail.
  EXPECT_FALSE(connector_error_is_folder_not_found(ConnectorError::protocol("smtp", "folder_not_found")));
  EXPECT_FALSE(connector_error_is_folder_not_found(ConnectorError::protocol("imap", "folder_not_found ")));
  EXPECT_FALSE(connector_error_is_folder_not_found(ConnectorError::protocol("IMAP", "folder_not_found")));
  EXPECT_FALSE(connector_error_is_folder_not_found(ConnectorError::transport("folder_not_found")));
}

TEST(ConnectorErrorTest, IssueListText) {
  ConfigIssues issues{{std::string("label"), "label_missing"}, {std::string("imap.port"), "port_invalid"}};
  EXPECT_EQ(config_issues_text(issues), "invalid e-mail account settings: label=label_missing imap.port=port_invalid");
  // An issue without a field prints its code alone, with no "field=" in front; the last check
  // confirms that the field is absent.
  EXPECT_EQ(config_issues_text(settings_malformed_issue()), "invalid e-mail account settings: malformed");
  ASSERT_EQ(settings_malformed_issue().size(), 1u);
  EXPECT_FALSE(settings_malformed_issue()[0].field.has_value());
}

}  // namespace
}  // namespace pellacrest::connectors
