// The status, e-mail and AI setup tools on a real hub: answers with their member order, the
// refusals in their order, and what the proposing tools record.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/runtime/channel_registry.hpp"
#include "hub/setup_tools/setup_email_tools.hpp"
#include "hub/tests/setup_test_support.hpp"

namespace pellacrest::hub {
namespace {

using setup_test::code_of;
using Json = nlohmann::ordered_json;

// Runs the tools against the fixture's hub and compares whole answers where member order matters.
// Accounts are put straight into the registry, so no mail server is needed.
class SetupEmailTools : public setup_test::SetupHubTest {
 protected:
  // A connected account as the registry keeps it.
  void add_account(const std::string& id, const std::string& imap_host, const std::string& username) {
    // Holds only what the tools here read: label and address for the summaries, IMAP host and
    // username for finding a mailbox that is already connected. There is no password and no live
    // connection behind it.
    auto registry = hub_channels_write(state());
    (*registry)[id] = Json{{"label", "Work"},
                           {"senderAddress", "alice@example.org"},
                           {"settings", {{"imap", {{"host", imap_host}, {"username", username}}}}}};
  }

  // Adds both servers to the given arguments, so a table row names only the members it is about. A
  // null value works too, since the first index turns it into an object.
  static Json endpoints(Json args) {
    args["imap"] = Json{{"host", "imap.example.org"}, {"port", 993}, {"security", "tls"}};
    args["smtp"] = Json{{"host", "smtp.example.org"}, {"port", 587}, {"security", "starttls"}};
    return args;
  }
};

TEST_F(SetupEmailTools, FindSettingsTable) {
  // Filled member by member in the expected order, because the dumps are compared and a moved
  // member would fail as a wrong one does.
  Json gmail = Json::object();
  gmail["ok"] = true;
  // Blanks around the address are trimmed but its letter case is kept. The provider is found all
  // the same, so the domain lookup ignores case.
  gmail["address"] = "Alice@GMAIL.Com";
  gmail["provider"] = "gmail";
  gmail["imap"] = Json{{"host", "imap.gmail.com"}, {"port", 993}, {"security", "tls"}};
  gmail["smtp"] = Json{{"host", "smtp.gmail.com"}, {"port", 465}, {"security", "tls"}};
  gmail["usernameForm"] = "address";
  gmail["passwordKind"] = "app_password";
  gmail["canConnect"] = true;
  gmail["microsoftSignIn"] = false;
  // The member is present with null when there is nothing to instruct, so it must not simply be
  // left out.
  gmail["signInInstruction"] = nullptr;
  gmail["source"] = "hub_presets";
  EXPECT_EQ(call("email_find_settings", Json{{"address", "  Alice@GMAIL.Com "}}).dump(), gmail.dump());

  // The domain hotmail.com leads to the provider outlook. For the two flags the fallback is the
  // opposite of the expected value, so a missing member fails the check.
  const Json outlook = call("email_find_settings", Json{{"address", "bob@hotmail.com"}});
  EXPECT_EQ(outlook.value("provider", ""), "outlook");
  EXPECT_EQ(outlook.value("passwordKind", ""), "microsoft");
  EXPECT_EQ(outlook.value("canConnect", true), false);  // this build has no Microsoft application id
  EXPECT_EQ(outlook.value("microsoftSignIn", false), true);
  EXPECT_EQ(outlook.value("signInInstruction", ""),
            "Tell the person to press \"Sign in with Microsoft\" in the account form; the assistant cannot run that "
            "sign-in itself.");

  struct Refusal {
    Json args;
    const char* code;
    const char* message;
  };
  // The last row has a good address and one argument too many. It is refused and not ignored, and
  // the message lists what the tool takes.
  const Refusal refusals[] = {
      {Json{{"address", "carol@unknown.example"}}, "unknown_provider",
       "the Hub knows no settings for this address's provider: ask the person for the server names their provider "
       "publishes, then use email_test_settings"},
      {Json{{"address", "not an address"}}, "invalid_request", "address is not a valid e-mail address"},
      {Json{{"address", "a@gmail.com"}, {"imap", 1}}, "invalid_request",
       "an argument this tool does not take was given; it takes: address"},
  };
  for (const Refusal& r : refusals) {
    const Json answer = call("email_find_settings", r.args);
    EXPECT_EQ(code_of(answer), r.code) << r.args.dump();
    EXPECT_EQ(answer.value("message", ""), r.message) << r.args.dump();
  }
}

TEST_F(SetupEmailTools, ProposeAccountSummaryAndDefaults) {
  // The address has 6 + 30 + 1 + 30 + 8 = 75 characters, which is more than a display name may
  // hold.
  const std::string address = "alice@" + std::string(30, 'd') + "." + std::string(30, 'e') + ".example";
  const Json answer = call("email_propose_account", endpoints(Json{{"address", address}}));
  ASSERT_EQ(code_of(answer), "ok") << answer.dump();
  Json summary = Json::object();
  summary["address"] = address;
  // Without a given name the address is used, cut from 75 to 64 characters. A name given by the
  // caller is not cut: 65 characters are refused in the next test.
  summary["displayName"] = address.substr(0, 64);
  // The username falls back to the full address and the folder to INBOX, as neither was given.
  summary["username"] = address;
  summary["folder"] = "INBOX";
  summary["imap"] = Json{{"host", "imap.example.org"}, {"port", 993}, {"security", "tls"}};
  summary["smtp"] = Json{{"host", "smtp.example.org"}, {"port", 587}, {"security", "starttls"}};
  summary["extraCertificate"] = false;
  summary["provider"] = "other";
  summary["passwordKind"] = "password";
  EXPECT_EQ(answer["summary"].dump(), summary.dump());
  EXPECT_EQ(answer.value("kind", ""), "email_account");

  // The stored args are the settings object, with no secret in them.
  const Json listed = runtime.block_on(setup_proposals_list_all(hub.state)).value();
  // Only one proposal exists so far, so index 0 is the one just made.
  const Json args = listed["proposals"][0]["args"];
  // Folder and username sit inside imap here, while the summary shows them at its top level.
  EXPECT_EQ(args["imap"].dump(),
            Json({{"host", "imap.example.org"}, {"port", 993}, {"security", "tls"}, {"folder", "INBOX"},
                  {"username", address}})
                .dump());
  EXPECT_FALSE(args.contains("extraCaPem"));

  // A known provider names itself; the label given is kept.
  const Json gmx = call("email_propose_account",
                        endpoints(Json{{"address", "d@gmx.net"}, {"displayName", " Home "}, {"folder", "Archive"}}));
  EXPECT_EQ(gmx["summary"].value("provider", ""), "gmx_net");
  // The blanks around the given name are trimmed, and neither it nor the folder is replaced by a
  // default.
  EXPECT_EQ(gmx["summary"].value("displayName", ""), "Home");
  EXPECT_EQ(gmx["summary"].value("folder", ""), "Archive");
}

TEST_F(SetupEmailTools, ProposeAccountRefusals) {
  // The host is written in another letter case than the one endpoints() sends, so the
  // already_connected row passes only if hosts are compared without regard to case.
  add_account("ch_known", "IMAP.Example.ORG", "alice");
  struct Case {
    const char* name;
    Json args;
    const char* code;
  };
  // Apart from the mailbox that is already connected, each row breaks one argument rule. In the
  // first one port stands at the top level, where the tool does not take it.
  const Case cases[] = {
      {"unknown argument", endpoints(Json{{"address", "a@b.example"}, {"port", 1}}), "invalid_request"},
      {"bad address", endpoints(Json{{"address", "a@"}}), "invalid_request"},
      {"microsoft provider", endpoints(Json{{"address", "a@outlook.com"}}), "provider_needs_sign_in"},
      {"missing smtp", Json{{"address", "a@b.example"}, {"imap", endpoints({})["imap"]}}, "invalid_request"},
      {"label too long", endpoints(Json{{"address", "a@b.example"}, {"displayName", std::string(65, 'x')}}),
       "invalid_request"},
      {"same mailbox, other letter case", endpoints(Json{{"address", "a@b.example"}, {"username", "alice"}}),
       "already_connected"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(call("email_propose_account", c.args)), c.code) << c.name;
  // Usernames are compared exactly: "alice" on this host is taken, while "Alice" counts as another
  // mailbox.
  EXPECT_EQ(code_of(call("email_propose_account", endpoints(Json{{"address", "a@b.example"}, {"username", "Alice"}}))),
            "ok");

  // The arguments are well formed, but the settings built from them are not valid because of the
  // double quote. Such a refusal has its own code and names the field in issues.
  const Json quoted = call("email_propose_account", endpoints(Json{{"address", "a@b.example"}, {"folder", "In\"box"}}));
  EXPECT_EQ(code_of(quoted), "settings_invalid");
  EXPECT_EQ(quoted.value("message", ""), "the account settings have problems (see issues)");
  EXPECT_EQ(quoted["issues"].dump(), R"([{"field":"imap.folder","code":"folder_invalid"}])");

  const Json microsoft = call("email_propose_account", endpoints(Json{{"address", "a@live.com"}}));
  EXPECT_EQ(microsoft.value("message", ""),
            "this provider uses Microsoft sign-in: ask the person to press \"Sign in with Microsoft\" in the account "
            "form");
}

TEST_F(SetupEmailTools, DisconnectAndLinePolicy) {
  add_account("ch_known", "imap.example.org", "alice");
  // An account the registry does not know is refused when the proposal is made, not later at its
  // confirmation.
  EXPECT_EQ(code_of(call("email_propose_disconnect", Json{{"channelAccountId", "ch_other"}})), "unknown_channel");
  const Json made = call("email_propose_disconnect", Json{{"channelAccountId", "ch_known"}});
  ASSERT_EQ(code_of(made), "ok") << made.dump();
  // The address and label come from the registry entry, whose senderAddress appears as address.
  // The caller gave only the channel id.
  EXPECT_EQ(made["summary"].dump(),
            Json({{"channelAccountId", "ch_known"}, {"address", "alice@example.org"}, {"label", "Work"}}).dump());

  struct Case {
    Json args;
    const char* code;
  };
  // The text "true" is not taken for a boolean, a missing value has no default, and an extra
  // argument is refused even beside a good one.
  const Case lines[] = {{Json{{"enabled", "true"}}, "invalid_request"},
                        {Json::object(), "invalid_request"},
                        {Json{{"enabled", true}, {"x", 1}}, "invalid_request"}};
  for (const Case& c : lines) EXPECT_EQ(code_of(call("line_propose_policy", c.args)), c.code) << c.args.dump();
  EXPECT_EQ(call("line_propose_policy", Json{{"enabled", "true"}}).value("message", ""),
            "enabled must be true or false");
  const Json line = call("line_propose_policy", Json{{"enabled", true}});
  // Proposing changes nothing yet: lineOnNow is the present state and lineOnAfter what a
  // confirmation would bring.
  EXPECT_EQ(line["summary"].dump(), Json({{"enabled", true}, {"lineOnNow", false}, {"lineOnAfter", true}}).dump());
}

TEST_F(SetupEmailTools, HubStatusMembers) {
  add_account("ch_known", "imap.example.org", "alice");
  (void)create_id(SetupCaller::chat(), Json{{"enabled", true}});
  (void)create_id(SetupCaller::paired("c1", "Prog"), Json{{"enabled", false}});
  const Json status = call("hub_status");
  ASSERT_EQ(code_of(status), "ok") << status.dump();
  // Collecting the keys in their order fixes names, order and number of members at once without
  // fixing their values.
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "startup", "accounts", "ai", "line", "assistantLink",
                                            "pendingProposals"}));
  EXPECT_EQ(status.value("startup", ""), "ready");
  EXPECT_EQ(status.value("pendingProposals", 0), 1);  // only the caller's own
  ASSERT_EQ(status["accounts"].size(), 1u);
  const Json account = status["accounts"][0];
  EXPECT_EQ(account.value("channelAccountId", ""), "ch_known");
  EXPECT_EQ(account.value("address", ""), "alice@example.org");
  // The host of this account matches no known provider, so the preset falls back to other.
  EXPECT_EQ(account.value("providerPreset", ""), "other");
  // Null means that no choice has been stored, which is not the same as false. The line is off in
  // that case.
  EXPECT_EQ(status["line"].dump(), Json({{"lineEnabled", nullptr}, {"lineOn", false}}).dump());
  EXPECT_EQ(status["assistantLink"].dump(), Json({{"enabled", false}, {"listening", false}, {"clients", 0}}).dump());
  std::vector<std::string> ai_keys;
  for (const auto& [key, value] : status["ai"].items()) ai_keys.push_back(key);
  EXPECT_EQ(ai_keys, (std::vector<std::string>{"decision", "generative", "userPreferredLang", "hosts", "issues"}));
  std::vector<std::string> slot_keys;
  for (const auto& [key, value] : status["ai"]["decision"].items()) slot_keys.push_back(key);
  // The slot reports with hasKey whether a key exists and has no member for the key itself.
  EXPECT_EQ(slot_keys, (std::vector<std::string>{"type", "kind", "model", "active", "hasKey"}));

  // A hub whose store never opened answers its start-up code and nothing else.
  HubStartParams params{"bz_x", "dev-x", {}};
  // The hub is started with an error in place of a working store. The error's code becomes the
  // startup value, and the answer is still ok, so a caller can learn why the hub does not work.
  auto failed = hub_runtime_start_in_memory(runtime, params, core::app_error_new("store_tampered", "broken"));
  // Calls the tool directly, because call() would go to the fixture's healthy hub.
  const Json early = runtime.block_on(setup_tool_call(failed, SetupCaller::chat(), "hub_status", Json::object()));
  EXPECT_EQ(early.dump(), Json({{"ok", true}, {"startup", "store_tampered"}, {"accounts", Json::array()}}).dump());
}

TEST_F(SetupEmailTools, AiProposeTable) {
  // One slot of each sort: a local server with an address and a model, and a provider that needs
  // the person's own key and is given without a model.
  const Json local_byok = Json::parse(
      R"({"decision":{"type":"orvane_local","base_url":"http://127.0.0.1:9/","model":"m"},)"
      R"("generative":{"type":"byok","kind":"deep_l"},"user_preferred_lang":"en"})");
  const Json made = call("ai_propose_settings", local_byok);
  ASSERT_EQ(code_of(made), "ok") << made.dump();
  const Json summary = made["summary"];
  // The kind is shown as null where the type has none, and the base_url is not repeated in the
  // slot. A key is optional for this type, while byok below requires one.
  EXPECT_EQ(summary["decision"].dump(),
            Json({{"type", "orvane_local"}, {"kind", nullptr}, {"model", "m"}, {"keyNeed", "optional"}}).dump());
  EXPECT_EQ(summary["generative"].value("keyNeed", ""), "required");
  EXPECT_EQ(summary["generative"].value("kind", ""), "deep_l");
  EXPECT_TRUE(summary["hosts"].is_array());
  EXPECT_FALSE(summary["hosts"].empty());
  EXPECT_EQ(summary.value("userPreferredLang", ""), "en");

  // The same args again, reordered: the first proposal.
  Json reordered = Json::object();
  reordered["user_preferred_lang"] = "en";
  reordered["generative"] = local_byok["generative"];
  reordered["decision"] = local_byok["decision"];
  const Json again = call("ai_propose_settings", reordered);
  // The JSON type keeps the members as given, so the two argument objects have different dumps.
  // Matching them must therefore not depend on member order.
  EXPECT_EQ(again.value("alreadyPending", false), true);
  // The fallbacks differ, so two missing ids would not pass as equal.
  EXPECT_EQ(again.value("proposalId", ""), made.value("proposalId", "?"));

  const Json off = call("ai_propose_settings",
                        Json::parse(R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},)"
                                    R"("user_preferred_lang":"de"})"));
  EXPECT_EQ(off["summary"]["decision"].value("keyNeed", ""), "none");
  EXPECT_EQ(off["summary"]["generative"].value("keyNeed", ""), "none");
  // With both slots disabled there is no host to name, but the member stays as an empty array.
  EXPECT_EQ(off["summary"]["hosts"].dump(), "[]");

  // This argument is not one the tool takes. The configuration is missing as well, yet the answer
  // is invalid_request, so argument names are checked before the configuration.
  const Json context = call("ai_propose_settings", Json{{"reply_translation_context", "x"}});
  EXPECT_EQ(code_of(context), "invalid_request");
  // Here the name is accepted and the value is wrong, which gives the configuration code together
  // with issues.
  const Json invalid = call("ai_propose_settings", Json{{"decision", {{"type", "nonsense"}}}});
  EXPECT_EQ(code_of(invalid), "ai_config_invalid");
  EXPECT_EQ(invalid.value("message", ""), "the AI configuration is incomplete or not allowed (see issues)");
  // These must be ASSERTs: indexing element 0 of an empty constant array would be undefined
  // behaviour.
  ASSERT_TRUE(invalid["issues"].is_array());
  ASSERT_FALSE(invalid["issues"].empty());
  EXPECT_TRUE(invalid["issues"][0]["field"].is_string());
}

}  // namespace
}  // namespace pellacrest::hub
