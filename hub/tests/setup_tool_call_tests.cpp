// The setup tool dispatcher on a real hub (name, secret keys, object arguments, the store gate,
// the lists of taken arguments) and the argument readers the tool bodies share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hub/setup_tools/setup_tool_call.hpp"
#include "hub/setup_tools/setup_tools_catalogue.hpp"
#include "hub/tests/setup_test_support.hpp"

namespace pellacrest::hub {
namespace {

using setup_test::code_of;
using setup_test::Json;

const Json kImap = {{"host", "imap.example.org"}, {"port", 993}, {"security", "tls"}};
const Json kSmtp = {{"host", "smtp.example.org"}, {"port", 587}, {"security", "starttls"}};
const std::string kCertPem = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";

Json test_args(Json imap = kImap) {
  return Json{{"address", "ann@example.org"}, {"imap", std::move(imap)}, {"smtp", kSmtp}};
}

std::string message_of(const Json& answer) { return answer.value("message", std::string()); }

class SetupToolCall : public setup_test::SetupHubTest {};

TEST_F(SetupToolCall, DispatchChecksComeInOrder) {
  Json imap_with_password = kImap;
  imap_with_password["password"] = "hunter2";
  struct Case {
    const char* what;
    std::string tool;
    Json args;
    std::string code;
    std::string message;          // empty: not checked
    std::optional<std::string> field;  // none: no "field" member
  };
  const std::string secret = "no tool takes a password, a key or a token: the person types them in the "
                             "Pellacrest Hub window only";
  const std::vector<Case> cases = {
      {"name in other case", "Hub_status", Json::object(), "unknown_tool", "no setup tool has this name", {}},
      {"secret before the not-taken check", "email_test_settings", test_args(imap_with_password),
       "secret_not_accepted", secret, "password"},
      {"secret inside an array, no field", "email_test_settings",
       Json{{"items", Json::array({Json{{"Client_Secret", 1}}})}}, "secret_not_accepted", secret, {}},
      {"array arguments: the secret first", "proposals_list", Json::array({Json{{"token", 1}}}),
       "secret_not_accepted", secret, "token"},
      {"text arguments", "proposals_list", "x", "invalid_request", "the arguments must be an object", {}},
      {"number arguments", "proposals_list", 7, "invalid_request", "the arguments must be an object", {}},
      {"null is {}", "proposals_list", nullptr, "ok", "", {}},
      {"hub_status takes nothing", "hub_status", Json{{"verbose", true}}, "invalid_request",
       "an argument this tool does not take was given; it takes: no arguments", {}},
      {"proposals_list takes nothing", "proposals_list", Json{{"all", true}}, "invalid_request",
       "an argument this tool does not take was given; it takes: no arguments", {}},
      {"email_test_settings lists its four", "email_test_settings", Json{{"folder", "INBOX"}}, "invalid_request",
       "an argument this tool does not take was given; it takes: address, imap, smtp, extraCaPem", {}},
      {"a value naming a secret passes", "proposal_status", Json{{"proposalId", "password"}}, "unknown_proposal",
       "you have no proposal with this id", {}},
  };
  for (const Case& c : cases) {
    Json answer = call(c.tool, c.args);
    EXPECT_EQ(code_of(answer), c.code) << c.what << ": " << answer.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(answer), c.message) << c.what;
    }
    if (c.field) {
      EXPECT_EQ(answer.value("field", std::string()), *c.field) << c.what;
    } else {
      EXPECT_FALSE(answer.contains("field")) << c.what << ": " << answer.dump();
    }
    EXPECT_FALSE(answer.contains("path")) << c.what;
  }
  EXPECT_TRUE(hub.notifier->proposal_events().empty());
}

TEST_F(SetupToolCall, EveryCatalogueNameIsRoutedAndAPendingResetStopsAllButHubStatus) {
  const Json catalogue = setup_tools_catalogue();
  ASSERT_EQ(catalogue.size(), 9u);
  for (const Json& entry : catalogue) {
    EXPECT_NE(code_of(call(entry["name"], Json::object())), "unknown_tool") << entry["name"];
  }
  state().reset_pending.store(true);
  for (const Json& entry : catalogue) {
    const std::string name = entry["name"];
    Json answer = call(name, Json::object());
    if (name == "hub_status") {
      EXPECT_NE(code_of(answer), "restart_required") << answer.dump();
    } else {
      EXPECT_EQ(code_of(answer), "restart_required") << name;
      EXPECT_EQ(message_of(answer), "the hub's local data is erased at the next start") << name;
    }
  }
  // The order of the checks: a secret or a non-object is refused before the gate.
  EXPECT_EQ(code_of(call("proposals_list", Json{{"apiKey", "k"}})), "secret_not_accepted");
  EXPECT_EQ(code_of(call("proposals_list", "x")), "invalid_request");
}

TEST(SetupToolArgs, SecretKeysAreFoundByTheirLettersAndDigits) {
  for (const char* key : {"api_key", "Client-Secret", "imapPassword", "refreshToken", "x-api-key", "PWD", "otp",
                          "Authorization", "private_key_pem", "pass_word"}) {
    EXPECT_EQ(tool_args_find_secret_field(Json{{key, 1}}), std::optional<std::string>(key)) << key;
  }
  for (const char* key : {"keyboard", "monkey", "passphrase", "address", "host"}) {
    EXPECT_EQ(tool_args_find_secret_field(Json{{key, "password"}}), std::nullopt) << key;
  }
  // Depth first and in order; arrays add nothing to the path.
  const Json nested = {{"smtp", {{"host", "h"}}},
                       {"items", Json::array({Json{{"ok", 1}}, Json{{"inner", {{"Client_Secret", 1}}}}})},
                       {"token", 1}};
  EXPECT_EQ(tool_args_find_secret_field(nested), std::optional<std::string>("items.inner.Client_Secret"));
  EXPECT_EQ(tool_args_find_secret_field(Json::array({1, "token", Json::array({Json{{"key", 1}}})})),
            std::optional<std::string>("key"));
  EXPECT_EQ(tool_args_find_secret_field(Json("password")), std::nullopt);
}

TEST(SetupToolArgs, TheRefusalNamesOnlyTheEightWellKnownFields) {
  for (const char* field : {"password", "imapPassword", "smtpPassword", "apiKey", "api_key", "key", "token", "secret"}) {
    const Json args = {{"outer", {{field, 1}}}};
    const auto path = tool_args_find_secret_field(args);
    ASSERT_TRUE(path) << field;
    const core::AppError error = tool_args_secret_refusal(*path);
    EXPECT_STREQ(error.code, "secret_not_accepted");
    ASSERT_TRUE(error.extra) << field;
    EXPECT_EQ(*error.extra, (Json{{"field", field}}));
  }
  for (const char* path : {"refreshToken", "Password", "outer.Client_Secret", "api-key"}) {
    EXPECT_FALSE(tool_args_secret_refusal(path).extra) << path;
  }
}

TEST(SetupToolArgs, EndpointReader) {
  struct Case {
    Json imap;
    std::string message;  // empty: accepted
  };
  auto with = [](const char* name, Json value) {
    Json e = kImap;
    e[name] = std::move(value);
    return e;
  };
  Json no_port = kImap;
  no_port.erase("port");
  const std::string port_message = "imap.port must be 1..65535";
  const std::string security_message = R"(imap.security must be "tls" or "starttls")";
  const std::vector<Case> cases = {
      {kImap, ""},
      {with("port", 1), ""},
      {with("port", 65535), ""},
      {with("port", 0), port_message},
      {with("port", 65536), port_message},
      {with("port", -1), port_message},
      {with("port", 993.0), port_message},
      {with("port", "993"), port_message},
      {no_port, port_message},
      {with("security", "TLS"), security_message},
      {with("security", nullptr), security_message},
      {with("host", "   "), "host is required"},
      {with("host", 7), "host must be a string"},
      {with("host", std::string(254, 'a')), "host must be at most 253 printable characters"},
      {with("host", "bad_host!"), "imap.host is not a valid host name"},
      {with("user", "ann"), "an argument this tool does not take was given; it takes: host, port, security"},
      {"imap.example.org", "imap is required: { host, port, security }"},
  };
  for (const Case& c : cases) {
    auto read = tool_args_endpoint(Json{{"imap", c.imap}}, "imap");
    if (c.message.empty()) {
      EXPECT_TRUE(read) << c.imap.dump() << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read) << c.imap.dump();
      EXPECT_STREQ(read.error().code, "invalid_request");
      EXPECT_EQ(read.error().message, c.message) << c.imap.dump();
    }
  }
  auto starttls = tool_args_endpoint(Json{{"smtp", {{"host", " smtp.example.org "}, {"port", 587}, {"security", "starttls"}}}},
                                     "smtp");
  ASSERT_TRUE(starttls);
  EXPECT_EQ(*starttls, (ProbeEndpoint{"smtp.example.org", 587, true}));
  EXPECT_EQ(tool_args_endpoint(Json::object(), "smtp").error().message, "smtp is required: { host, port, security }");
}

TEST(SetupToolArgs, TextAddressAndPemReaders) {
  // 64 + "@" + 189 = 254 characters: the longest address the reader and the check both take.
  const std::string domain = std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(57, 'f') + ".org";
  const std::string longest = std::string(64, 'l') + "@" + domain;
  ASSERT_EQ(longest.size(), 254u);
  EXPECT_EQ(tool_args_address(Json{{"address", longest}}).value_or("?"), longest);
  EXPECT_EQ(tool_args_address(Json{{"address", "x" + longest}}).error().message,
            "address must be at most 254 printable characters");
  EXPECT_EQ(tool_args_address(Json{{"address", " ann@example.org\t"}}).value_or("?"), "ann@example.org");
  EXPECT_EQ(tool_args_address(Json{{"address", "ann.example.org"}}).error().message,
            "address is not a valid e-mail address");
  EXPECT_EQ(tool_args_address(Json::object()).error().message, "address is required");

  struct Text {
    Json value;
    std::optional<std::string> read;  // none: refused
    std::string message;
  };
  const std::string too_long = "label must be at most 4 printable characters";
  const std::vector<Text> texts = {
      {nullptr, std::nullopt, ""},
      {" \u3000 ", std::nullopt, ""},
      {" ab\u00e9\u00e9 ", "ab\u00e9\u00e9", ""},  // four scalars in six bytes
      {"abcde", std::nullopt, too_long},
      {"a\u0007b", std::nullopt, too_long},
      {"a\u0085b", std::nullopt, too_long},
      {true, std::nullopt, "label must be a string"},
  };
  for (const Text& t : texts) {
    auto read = tool_args_optional_text(Json{{"label", t.value}}, "label", 4);
    if (!t.message.empty()) {
      ASSERT_FALSE(read) << t.value.dump();
      EXPECT_EQ(read.error().message, t.message) << t.value.dump();
      EXPECT_STREQ(read.error().code, "invalid_request");
    } else {
      ASSERT_TRUE(read) << t.value.dump();
      EXPECT_EQ(*read, t.read) << t.value.dump();
    }
  }

  const std::string pem_message = "extraCaPem must be one or more PEM CERTIFICATE blocks (never a private key)";
  EXPECT_EQ(tool_args_extra_ca_pem(Json::object()).value(), std::nullopt);
  EXPECT_EQ(tool_args_extra_ca_pem(Json{{"extraCaPem", "  \n"}}).value(), std::nullopt);
  EXPECT_EQ(tool_args_extra_ca_pem(Json{{"extraCaPem", "\n" + kCertPem}}).value(), "\n" + kCertPem);
  EXPECT_EQ(tool_args_extra_ca_pem(Json{{"extraCaPem", "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n"}})
                .error()
                .message,
            pem_message);
  EXPECT_EQ(tool_args_extra_ca_pem(Json{{"extraCaPem", 1}}).error().message, pem_message);
}

TEST_F(SetupToolCall, EmailTestPlanTakesTheProbeOverrides) {
  auto plan = setup_email_test_plan(state(), test_args());
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->imap, (ProbeEndpoint{"imap.example.org", 993, false}));
  EXPECT_EQ(plan->smtp, (ProbeEndpoint{"smtp.example.org", 587, true}));
  EXPECT_EQ(plan->extra_ca_pem, std::nullopt);
  EXPECT_EQ(plan->step_timeout, std::chrono::milliseconds(10000));

  // The overrides are start-up settings: set here before any call, as start-up would.
  state().probe_overrides.pem = kCertPem;
  const std::pair<std::uint64_t, std::int64_t> clamps[] = {{100, 500}, {2000, 2000}, {60000, 15000}};
  for (auto [given, used] : clamps) {
    state().probe_overrides.step_ms = given;
    Json args = test_args();
    args["extraCaPem"] = "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\n";
    auto with = setup_email_test_plan(state(), args);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->step_timeout, std::chrono::milliseconds(used)) << given;
    EXPECT_EQ(with->extra_ca_pem, kCertPem);
  }
  // The readers run in order: the address before the servers.
  Json bad = test_args(Json{{"host", "h"}});
  bad["address"] = "nope";
  EXPECT_EQ(setup_email_test_plan(state(), bad).error().message, "address is not a valid e-mail address");
}

}  // namespace
}  // namespace pellacrest::hub
