// The setup proposal and chat commands through the real dispatcher on an opened hub: the store
// gate of each, argument errors, rejecting and listing, the chat's snapshot and reset, and a
// scripted chat turn that tests and proposes a Dovecot/aiosmtpd account, whose settings the
// list shows before the person confirms.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ai/tests/recorded_requests.hpp"
#include "app/tests/hub_command_rig.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "tests/support/dovecot_smtp_suite.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using testing::failure_json;
using testing::Json;
using testing::OpenedHubRig;

// The gate test loops over this list, so a new setup command is covered only once it is added
// here. Its payload is chosen by the ending of the name.
constexpr const char* kCommands[] = {"vadu_setup_proposals_list", "vadu_setup_proposal_confirm",
                                     "vadu_setup_proposal_reject", "vadu_setup_chat_get",
                                     "vadu_setup_chat_send", "vadu_setup_chat_reset"};

// Creates a line_policy proposal directly in the hub, without a chat turn, and waits for the
// coroutine to finish. On failure it returns an empty string, so a caller should check the id
// before using it.
std::string new_proposal(OpenedHubRig& rig, Json args) {
  auto made = rig.runtime.block_on(hub::setup_proposal_create(rig.state, hub::SetupCaller::chat(), "line_policy",
                                                              std::move(args), Json{{"lineOn", true}}, std::nullopt));
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(made) << made.error().message;
  return made ? made->value("proposalId", std::string()) : std::string();
}

TEST(SetupCommands, EveryCommandPassesTheStoreGate) {
  OpenedHubRig rig;
  // Marks the hub as waiting for its data to be erased, which every command here must answer with
  // a refusal.
  rig.state->reset_pending.store(true);
  for (const char* command : kCommands) {
    const std::string_view name = command;
    // Gives each command the arguments it requires. With an empty object, "id is required" could
    // hide whether the gate was reached.
    const Json payload = name.ends_with("_reject") || name.ends_with("_confirm") ? Json{{"id", "sp_x"}}
                         : name.ends_with("_send") ? Json{{"text", "hello"}}
                                                   : Json::object();
    // The refusal is an ordinary answer with ok false, not a rejected call, so ok() is the right
    // helper.
    EXPECT_EQ(rig.ok(command, payload),
              failure_json("restart_required", "the hub's local data is erased at the next start"))
        << command;
  }
}

TEST(SetupCommands, ArgumentsOfAnotherTypeRunNoBody) {
  OpenedHubRig rig;
  // Only the first entry names the pair type, and the others are converted to it. The third one
  // shows that an optional argument is checked as well, even when the required id is fine.
  for (const auto& [command, payload] : {std::pair<const char*, Json>{"vadu_setup_proposal_reject", {{"id", 5}}},
                                         {"vadu_setup_proposal_confirm", {{"id", 5}}},
                                         {"vadu_setup_proposal_confirm", {{"id", "sp_x"}, {"password", 5}}},
                                         {"vadu_setup_chat_send", {{"text", 5}}},
                                         {"vadu_setup_chat_send", {{"text", Json::array()}}}}) {
    EXPECT_FALSE(rig.hub(command, payload).resolved) << command << " " << payload.dump();
  }
  // A missing argument is treated differently from one of the wrong type: the call resolves and
  // the body answers invalid_request.
  EXPECT_EQ(rig.ok("vadu_setup_proposal_reject"), failure_json("invalid_request", "id is required"));
  EXPECT_EQ(rig.ok("vadu_setup_chat_send"), failure_json("invalid_request", "text is required"));
}

TEST(SetupCommands, RejectAndListThroughTheDispatcher) {
  OpenedHubRig rig;
  const std::string id = new_proposal(rig, Json{{"enabled", true}});
  ASSERT_FALSE(id.empty());

  const Json listed = rig.ok("vadu_setup_proposals_list");
  ASSERT_EQ(listed["proposals"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["proposals"][0]["id"], id);
  EXPECT_EQ(listed["proposals"][0]["state"], "pending");
  // The arguments are listed just as they were proposed, so the person sees what would be applied.
  EXPECT_EQ(listed["proposals"][0]["args"].dump(), R"({"enabled":true})");

  // The id is taken as given: with spaces around it, it names no proposal.
  EXPECT_EQ(rig.ok("vadu_setup_proposal_reject", {{"id", " " + id + " "}}),
            failure_json("unknown_proposal", "no proposal with this id"));
  EXPECT_EQ(rig.ok("vadu_setup_proposal_reject", {{"id", id}}).dump(),
            Json({{"ok", true}, {"id", id}, {"state", "rejected"}}).dump());
  // A proposal can be decided only once. The refusal also gives the state it already has, so the
  // page can correct its view.
  EXPECT_EQ(rig.ok("vadu_setup_proposal_reject", {{"id", id}}).dump(),
            Json({{"ok", false},
                  {"error_code", "proposal_not_pending"},
                  {"message", "this proposal was already decided or expired"},
                  {"state", "rejected"}})
                .dump());
  const auto events = rig.emitted("vadu://setup-proposal");
  // One event for the creation and one for the rejection. The call with the padded id and the
  // repeated reject sent none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(), Json({{"id", id}, {"state", "rejected"}}).dump());
  EXPECT_EQ(rig.delivered("vadu://setup-proposal").size(), 2u);
  // A decided proposal stays in the list with its final state instead of disappearing.
  EXPECT_EQ(rig.ok("vadu_setup_proposals_list")["proposals"][0]["state"], "rejected");
}

TEST(SetupCommands, ChatSnapshotAndResetOfAnEmptyChat) {
  OpenedHubRig rig;
  // With no model set up, the snapshot still succeeds and gives the reason why the assistant is
  // not ready.
  EXPECT_EQ(rig.ok("vadu_setup_chat_get").dump(),
            R"({"ok":true,"messages":[],"assistant":{"ready":false,"reason":"no_generative_slot",)"
            R"("model":{"type":"disabled","kind":null,"model":null},"hosts":[]}})");
  EXPECT_EQ(rig.ok("vadu_setup_chat_reset").dump(), R"({"ok":true,"removed":0})");
  // There is no model here either, yet the answer is secret_in_message. The text is checked for
  // secrets before the model is looked at, while the harmless "hello" below gets as far as
  // not_configured.
  const Json refused = rig.ok("vadu_setup_chat_send", {{"text", "my password is Tr0ub4dor&3"}});
  EXPECT_EQ(refused["error_code"], "secret_in_message");
  EXPECT_EQ(refused["rule"], "labelled_secret");
  const Json off = rig.ok("vadu_setup_chat_send", {{"text", "hello"}});
  EXPECT_EQ(off["error_code"], "not_configured");
  EXPECT_EQ(off["reason"], "no_generative_slot");
}

// A scripted turn that tests and proposes alice's account on Dovecot and aiosmtpd.
class SetupChatEndToEnd : public pellacrest::testing::DovecotSmtpSuite {};

TEST_F(SetupChatEndToEnd, AProposedAccountIsListedWithItsSettingsBeforeConfirming) {
  // A failed assertion in the set-up does not stop the test body by itself, and the Dovecot values
  // used below would then be missing.
  if (set_up_failed()) return;
  OpenedHubRig rig;
  auto smtpd = start_smtpd((rig.home.path() / "smtp.jsonl").string());
  ASSERT_TRUE(smtpd->ready());

  const Json imap = {{"host", "127.0.0.1"}, {"port", dovecot_.imaps_port}, {"security", "tls"}};
  const Json smtp = {{"host", "127.0.0.1"}, {"port", smtpd->port()}, {"security", "starttls"}};
  // extraCaPem lets the hub accept the certificates of the local servers, which no public CA has
  // signed.
  const Json test_args = {{"address", "alice@example.org"}, {"imap", imap}, {"smtp", smtp}, {"extraCaPem", dovecot_.ca_pem}};
  Json propose_args = test_args;
  // Given once at the top level. The listing further down must show it under both imap and smtp.
  propose_args["username"] = "alice";
  // One entry for each model reply: test the settings, propose the account, then close with text.
  // The tool calls run for real against the servers, and only the model's words are scripted.
  const Json script = Json::array({Json{{"tools", {{{"name", "email_test_settings"}, {"arguments", test_args}}}}},
                                   Json{{"tools", {{{"name", "email_propose_account"}, {"arguments", propose_args}}}}},
                                   Json{{"text", "Confirm it in the Hub window and type the password there."}}});
  const auto script_path = rig.home.path() / "script.json";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the model process starts and reads it.
  std::ofstream(script_path) << script.dump();
  const std::string record = (rig.home.path() / "ai.jsonl").string();
  connectors::testing::PeerProcess model({"/usr/bin/python3",
                                          connectors::testing::source_dir() + "/tests/peers/ai_providers.py",
                                          "--record", record, "--script", script_path.string()});
  ASSERT_TRUE(model.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(model.port()) + "/script/v1";
  const Json config = {{"decision", {{"type", "disabled"}}},
                       {"generative", {{"type", "local_open_ai_compat"}, {"base_url", base}, {"model", "m-1"}}},
                       {"user_preferred_lang", "en"}};
  ASSERT_EQ(rig.ok("vadu_ai_set", {{"config", config}})["ok"], true);

  // A single send plays the whole script: the hub runs a tool, returns its result to the model and
  // goes on until a reply is text.
  const Json turn = rig.ok("vadu_setup_chat_send", {{"text", "Please connect alice@example.org on my mail server"}});
  ASSERT_EQ(turn["ok"], true) << turn.dump();
  // The dump fixes the order as well: the settings are tested before the account is proposed.
  EXPECT_EQ(turn["toolCalls"].dump(),
            R"([{"name":"email_test_settings","ok":true},{"name":"email_propose_account","ok":true}])");
  ASSERT_EQ(turn["proposals"].size(), 1u);
  const std::string id = turn["proposals"][0];
  const auto events = rig.emitted("vadu://setup-proposal");
  ASSERT_FALSE(events.empty());
  // Only the last event is checked. It must announce this proposal as pending, since the chat can
  // propose but not apply.
  EXPECT_EQ(events.back().dump(), Json({{"id", id}, {"state", "pending"}}).dump());

  // What the window shows before its password field: hosts, ports, security and the username.
  const Json listed = rig.ok("vadu_setup_proposals_list");
  ASSERT_EQ(listed["proposals"].size(), 1u);
  Json args = listed["proposals"][0]["args"];
  EXPECT_EQ(listed["proposals"][0]["kind"], "email_account");
  EXPECT_EQ(args["imap"]["host"], "127.0.0.1");
  EXPECT_EQ(args["imap"]["port"], dovecot_.imaps_port);
  EXPECT_EQ(args["imap"]["security"], "tls");
  EXPECT_EQ(args["smtp"]["port"], smtpd->port());
  EXPECT_EQ(args["smtp"]["security"], "starttls");
  EXPECT_EQ(args["imap"]["username"], "alice") << listed.dump();
  EXPECT_EQ(args["smtp"]["username"], "alice") << listed.dump();

  // The password typed in the window applies it; it reaches no event, chat row or proposal.
  // The IMAP password alone is not the SMTP server's: the proposal waits for another try.
  const Json refused = rig.ok("vadu_setup_proposal_confirm", {{"id", id}, {"password", "secret"}});
  // Without smtpPassword the one password is tried on both servers. Dovecot takes "secret", but
  // the SMTP server wants "smtp-secret", so the SMTP login fails and the proposal stays pending.
  EXPECT_EQ(refused["error_code"], "smtp_auth_failed") << refused.dump();
  EXPECT_EQ(refused["state"], "pending") << refused.dump();
  const Json confirmed =
      rig.ok("vadu_setup_proposal_confirm", {{"id", id}, {"password", "secret"}, {"smtpPassword", "smtp-secret"}});
  // The same id works again because the failed attempt did not decide the proposal.
  ASSERT_EQ(confirmed["ok"], true) << confirmed.dump();
  EXPECT_EQ(confirmed["state"], "applied");
  EXPECT_EQ(confirmed["result"].value("imap", ""), "ok") << confirmed.dump();
  EXPECT_EQ(confirmed["result"].value("smtp", ""), "ok") << confirmed.dump();
  const std::string account = confirmed["result"].value("channelAccountId", "");
  ASSERT_FALSE(account.empty()) << confirmed.dump();
  // The account id from the result must appear among the channels, which shows that confirming
  // really connected it and did not just change the proposal's state.
  const Json channels = rig.ok("vadu_list_channels");
  EXPECT_NE(channels.dump().find(account), std::string::npos) << channels.dump();
  EXPECT_EQ(rig.ok("vadu_setup_proposals_list")["proposals"][0]["state"], "applied");
  // Searching for the bare word also catches "smtp-secret", so one search covers both passwords.
  for (const auto& e : rig.emitted("vadu://setup-proposal")) EXPECT_EQ(e.dump().find("secret"), std::string::npos) << e.dump();
  EXPECT_EQ(rig.ok("vadu_setup_chat_get").dump().find("\"secret\""), std::string::npos);
  EXPECT_EQ(rig.ok("vadu_setup_proposals_list").dump().find("\"secret\""), std::string::npos);
}

}  // namespace
}  // namespace pellacrest::app
