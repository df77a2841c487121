// The hub window's setup screens on the real program with a real assistant program: the MCP
// SDK's client, over the program's own `mcp-stdio` bridge, pairs with the code the window
// shows and proposes an account against Dovecot and aiosmtpd. The proposal appears live, its
// confirm view shows the servers from its arguments, a wrong password keeps it pending with
// the error, the right one connects the account; a second proposal is rejected; proposed AI
// settings say where the waiting key will go; revoking the program expires what it left. The
// setup chat says its refusals in words and shows a scripted model's reply as text. Both
// screens are checked in the fifteen languages at the smallest size. The link listens on its
// fixed port, so the flow runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/tests/frontend_hub_support.hpp"
#include "tests/support/coprocess.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::app::frontend {
namespace {

using pellacrest::testing::Coprocess;

// The SDK client of tests/node/mcp_stdio_road.mjs, one command and one answer per line.
class AssistantProgram {
 public:
  AssistantProgram()
      : node_({pellacrest::testing::find_node(), std::string(PELLACREST_SOURCE_DIR) + "/tests/node/mcp_stdio_road.mjs",
               pellacrest::testing::node_modules_dir().string(), program().string()}) {}
  bool started() const { return node_.started(); }
  Json ask(const Json& command) {
    node_.send(command.dump() + "\n");
    return Json::parse(node_.line(60s), nullptr, false);
  }
  Json call(const std::string& tool, const Json& args = Json::object()) {
    return ask({{"op", "call"}, {"run", "A"}, {"tool", tool}, {"args", args}});
  }
  // The proposal's state as its program sees it.
  std::string status(const std::string& id) {
    Json s = call("proposal_status", {{"proposalId", id}});
    return s["result"].value("state", s.dump());
  }

 private:
  Coprocess node_;
};

bool setup_peers() {
  return Dovecot::installed() && pellacrest::testing::private_network_available() &&
         !pellacrest::testing::find_node().empty() &&
         pellacrest::testing::node_package_installed("@modelcontextprotocol/sdk") &&
         connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
}

class FrontendHubSetup : public ::testing::Test {};

TEST_F(FrontendHubSetup, PairProposeConfirmRejectRevoke) {
  REQUIRE_PEER(setup_peers(),
               "Dovecot (dovecot-imapd), python3-aiosmtpd, node with @modelcontextprotocol/sdk (tests/node), and root "
               "with unshare and ip for a network namespace");
  EXPECT_EQ(pellacrest::testing::run_in_private_network("FrontendHubSetup.DISABLED_InPrivateNetwork"), 0)
      << "the flow failed in its network namespace (its output is above)";
}

TEST_F(FrontendHubSetup, DISABLED_InPrivateNetwork) { run_flow("FrontendHubSetup.DISABLED_Flow"); }

TEST_F(FrontendHubSetup, DISABLED_Flow) {
  RunningDovecot dovecot;
  ASSERT_TRUE(dovecot.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  Flow flow;
  const fs::path peers = flow.root() / "peers";
  auto smtpd = smtpd_peer(dovecot, peers / "sent");
  const std::string reply = "<b>Hello</b>, I can connect your mail.";
  const fs::path script = peers / "script.json";
  std::ofstream(script) << Json::array({Json{{"text", reply}}}).dump();
  PeerProcess model({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/ai_providers.py", "--record",
                     (peers / "model.jsonl").string(), "--script", script.string()});
  ASSERT_TRUE(smtpd->ready() && model.ready());

  ASSERT_TRUE(flow.start());
  HubWindow hub(flow);
  ASSERT_TRUE(hub.open()) << flow.log();
  hub.wait_count("#accounts .account", 0);

  // --- the link on, a pairing code read from the window ------------------------------------------
  ASSERT_TRUE(hub.click("#nav-link"));
  // While the link is off, no address or command is offered, only how to turn it on.
  ASSERT_TRUE(flow.wait_for("document.getElementById('linkOff') !== null"));
  EXPECT_EQ(flow.text("#linkOff"), hub_en("link.offHint"));
  EXPECT_EQ(hub.count("#linkUrl, #linkStdio, #copyStdio"), 0);
  ASSERT_TRUE(hub.click("#linkSwitch"));
  flow.wait_text("#linkUrl", "http://127.0.0.1:14211/mcp");
  EXPECT_EQ(hub.count("#linkOff"), 0);
  // Copy says what became of it.
  ASSERT_TRUE(hub.click("#copyStdio"));
  EXPECT_TRUE(dt::wait_until([&] {
    const std::string n = flow.text("#linkNote");
    return n == hub_en("common.copied") || n == hub_en("link.copyRefused");
  }, 10s, 100ms)) << flow.text("#linkNote");
  ASSERT_TRUE(hub.click("#pair"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('pairCode') !== null"));
  const std::string code = flow.text("#pairCode");
  ASSERT_EQ(code.size(), 8u) << code;
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) << code;
  EXPECT_TRUE(flow.wait_for("/\\d+:\\d\\d/.test(document.getElementById('pairExpires').textContent)"))
      << flow.text("#pairExpires");
  flow.shot("hub-setup-pair.png");

  AssistantProgram assistant;
  ASSERT_TRUE(assistant.started());
  ASSERT_EQ(assistant.ask({{"op", "open"}, {"run", "A"}}), Json({{"ok", true}}));
  Json paired = assistant.call("pair", {{"code", code}, {"clientName", "Setup flow"}});
  ASSERT_TRUE(paired["result"].contains("token")) << paired.dump();
  // The open view follows the pairing by itself: the used code goes, the program is listed.
  EXPECT_TRUE(dt::wait_until([&] { return hub.count("#pairCode") == 0 && hub.count("#clients li[data-client]") == 1; }, 5s, 100ms))
      << flow.text("#linkBody");
  EXPECT_EQ(flow.text("#clients li[data-client] .name"), "Setup flow");

  // --- an account proposed: it appears while the Setup screen is open ---------------------------
  ASSERT_TRUE(hub.click("#nav-setup"));
  hub.wait_count("#proposals .proposal", 0);

  // The chat before any generative slot, and a message holding a password: both in words.
  auto chat = [&](const std::string& text) {
    hub.focus("chatText");
    flow.set_value("chatText", "");
    flow.type(text);
    EXPECT_TRUE(hub.click("#chatSend"));
  };
  chat("Please connect my mail");
  // What to set up and where, with the way there.
  ASSERT_TRUE(flow.wait_for("!document.getElementById('chatSetUp').hidden", 30s));
  EXPECT_EQ(flow.text("#chatSetUp p"), hub_en("chat.notSetUp"));
  EXPECT_EQ(flow.text("#chatToAi"), hub_en("chat.openAi"));
  chat("my password is Tr0ub4dor&3");
  flow.wait_text("#chatNote", hub_en("error.secret_in_message"), 30s);
  EXPECT_EQ(hub.count("#chat li"), 0);
  EXPECT_EQ(flow.js("return document.getElementById('chatText').value;"), "") << "the refused secret stays on screen";
  const Json endpoints = {{"imap", {{"host", "localhost"}, {"port", dovecot.imaps_port}, {"security", "tls"}}},
                          {"smtp", {{"host", "127.0.0.1"}, {"port", smtpd->port()}, {"security", "starttls"}}}};
  Json account = {{"address", "alice@example.org"}, {"displayName", "Alice by assistant"}, {"username", "alice"},
                  {"extraCaPem", dovecot.ca_pem}};
  account.update(endpoints);
  Json proposed = assistant.call("email_propose_account", account);
  const std::string first = proposed["result"].value("proposalId", "");
  ASSERT_FALSE(first.empty()) << proposed.dump();
  const std::string row = "#proposals .proposal[data-id='" + first + "']";
  hub.wait_count(row + ".state-pending", 1);
  EXPECT_NE(flow.text(row + " .countdown"), "") << "the countdown starts empty";
  // The row's number in the list, for its controls' ids.
  auto index_of = [&](const std::string& id) {
    Json i = flow.js("return Array.from(document.querySelectorAll('#proposals .proposal')).findIndex((e) => e.dataset.id === arguments[0]);",
                     Json::array({id}));
    return std::to_string(i.is_number() ? i.get<int>() : -1);
  };
  std::string i = index_of(first);

  // The confirm view names the servers, ports, security and user from the proposal's arguments,
  // and the password fields the hosts they go to.
  const std::string details = flow.text(row + " .details");
  for (const std::string& want : {"localhost:" + std::to_string(dovecot.imaps_port), "127.0.0.1:" + std::to_string(smtpd->port()),
                                  hub_en("security.tls"), hub_en("security.starttls"), hub_en("proposal.user", {{"user", "alice"}})})
    EXPECT_NE(details.find(want), std::string::npos) << want << " not in " << details;
  EXPECT_EQ(flow.text("label[for='pPassword-" + i + "']"), hub_en("proposal.password", {{"host", "localhost"}}));
  EXPECT_EQ(flow.text("label[for='pSmtpPassword-" + i + "']"), hub_en("proposal.smtpPassword", {{"host", "127.0.0.1"}}));
  EXPECT_EQ(flow.text(row + " .summary").find("[object"), std::string::npos) << flow.text(row + " .summary");
  EXPECT_NE(flow.text(row + " .summary").find("alice@example.org"), std::string::npos) << flow.text(row + " .summary");
  flow.shot("hub-setup-proposal.png");

  // A wrong password: still pending, the error beside it.
  hub.focus("pPassword-" + i);
  flow.type("wrong");
  ASSERT_TRUE(hub.click("#confirm-" + i));
  i = index_of(first);
  flow.wait_text("#proposalNote-" + i, hub_en("error.auth_failed"), 60s);
  EXPECT_EQ(hub.count(row + ".state-pending"), 1);
  EXPECT_NE(flow.text(row + " .meta").find(hub_en("error.auth_failed")), std::string::npos) << flow.text(row + " .meta");
  EXPECT_EQ(flow.js("return document.getElementById('pPassword-' + arguments[0]).value;", Json::array({i})), "");
  EXPECT_EQ(assistant.status(first), "pending");
  hub.wait_count("#accounts .account", 0);
  flow.shot("hub-setup-wrong-password.png");

  // The right one connects the account.
  hub.focus("pPassword-" + i);
  flow.type("secret");
  ASSERT_TRUE(hub.click("#confirm-" + i));
  hub.wait_count(row + ".state-applied", 1, 60s);
  i = index_of(first);
  flow.wait_text("#proposalNote-" + i, hub_en("proposal.applied"));
  hub.wait_count("#accounts .account", 1);
  EXPECT_EQ(flow.text("#account-0 .name"), "Alice by assistant");
  EXPECT_EQ(assistant.status(first), "applied");
  EXPECT_EQ(flow.js("return document.documentElement.outerHTML.includes('secret');"), false);

  // --- a second proposal, rejected ---------------------------------------------------------------
  Json second = assistant.call("line_propose_policy", {{"enabled", false}});
  const std::string rejected = second["result"].value("proposalId", "");
  ASSERT_FALSE(rejected.empty()) << second.dump();
  const std::string rejected_row = "#proposals .proposal[data-id='" + rejected + "']";
  hub.wait_count(rejected_row + ".state-pending", 1);
  EXPECT_EQ(flow.text(rejected_row + " .details"), hub_en("proposal.lineOff"));
  ASSERT_TRUE(hub.click("#reject-" + index_of(rejected)));
  hub.wait_count(rejected_row + ".state-rejected", 1);
  EXPECT_EQ(assistant.status(rejected), "rejected");

  // --- AI settings proposed while a key waits: the confirm view names where it will go ----------
  ASSERT_TRUE(hub.click("#nav-ai"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('key-generative') !== null"));
  hub.focus("key-generative");
  flow.type("sk-test-key");
  ASSERT_TRUE(hub.click("#setKey-generative"));
  flow.wait_text("#testNote-generative", hub_en("ai.keySaved"));
  const std::string model_host = "127.0.0.1:" + std::to_string(model.port());
  Json ai = assistant.call("ai_propose_settings",
                           {{"decision", {{"type", "disabled"}}},
                            {"generative", {{"type", "local_open_ai_compat"}, {"base_url", "http://" + model_host + "/script/v1"}, {"model", "m-1"}}},
                            {"user_preferred_lang", "en"}});
  const std::string ai_id = ai["result"].value("proposalId", "");
  ASSERT_FALSE(ai_id.empty()) << ai.dump();
  ASSERT_TRUE(hub.click("#nav-setup"));
  const std::string ai_row = "#proposals .proposal[data-id='" + ai_id + "']";
  hub.wait_count(ai_row + ".state-pending", 1);
  ASSERT_TRUE(flow.wait_for("document.querySelector(" + Json(ai_row + " .details .note").dump() + ") !== null"))
      << flow.text(ai_row);
  EXPECT_NE(flow.text(ai_row + " .details").find(model_host), std::string::npos) << flow.text(ai_row + " .details");
  EXPECT_EQ(flow.text(ai_row + " .details .note"), hub_en("proposal.keyGoesTo", {{"host", model_host}}));
  flow.shot("hub-setup-ai-proposal.png");
  ASSERT_TRUE(hub.click("#confirm-" + index_of(ai_id)));
  hub.wait_count(ai_row + ".state-applied", 1, 30s);
  EXPECT_EQ(assistant.status(ai_id), "applied");
  EXPECT_EQ(hub.invoke("vadu_ai_get")["keys"]["generative"]["hasKey"], true);

  // --- a third, expired when the program is revoked ---------------------------------------------
  Json other = {{"address", "bob@example.org"}, {"username", "bob"}};
  other.update(endpoints);
  Json third = assistant.call("email_propose_account", other);
  const std::string left = third["result"].value("proposalId", "");
  ASSERT_FALSE(left.empty()) << third.dump();
  hub.wait_count("#proposals .proposal[data-id='" + left + "'].state-pending", 1);

  // The setup and link screens with proposals in every state, in the fifteen languages at the
  // smallest size.
  hub.smallest_size();
  for (const auto& language : receiver::i18n_languages()) {
    const std::string code(language.code);
    SCOPED_TRACE(code);
    ASSERT_TRUE(hub.switch_language(code));
    ASSERT_TRUE(hub.click("#nav-setup"));
    hub.wait_count("#proposals .proposal", 4);
    ASSERT_TRUE(flow.wait_for("document.querySelector('#proposals .countdown').textContent !== ''"));
    hub.expect_laid_out("setup");
    if (code == "ar" || code == "de") flow.shot("hub-" + code + "-setup.png");
    ASSERT_TRUE(hub.click("#nav-link"));
    ASSERT_TRUE(flow.wait_for("document.querySelector('#clients li[data-client]') !== null"));
    hub.expect_laid_out("link");
  }
  ASSERT_TRUE(hub.switch_language("en"));

  ASSERT_TRUE(hub.click("#nav-link"));
  ASSERT_TRUE(flow.wait_for("document.querySelector('#clients li[data-client]') !== null"));
  EXPECT_EQ(flow.text("#clients li[data-client] .name"), "Setup flow");
  EXPECT_EQ(hub.count("#pairCode"), 0) << "the used code is still shown";
  flow.shot("hub-setup-clients.png");
  // Revoked from outside this view (as another window would): the open list follows.
  const Json client = flow.js("return document.querySelector('#clients li[data-client]').dataset.client;");
  ASSERT_TRUE(client.is_string());
  const Json revoked = hub.invoke("vadu_assistant_link_revoke", {{"clientId", client}});
  EXPECT_FALSE(revoked.contains("thrown") || revoked.value("ok", true) == false) << revoked.dump();
  EXPECT_TRUE(dt::wait_until([&] { return hub.count("#clients li[data-client]") == 0; }, 5s, 100ms)) << flow.text("#clients");
  EXPECT_EQ(flow.text("#clients li.empty"), hub_en("link.noClients"));
  ASSERT_TRUE(hub.click("#nav-setup"));
  const std::string expired_row = "#proposals .proposal[data-id='" + left + "']";
  hub.wait_count(expired_row + ".state-expired", 1);
  for (const std::string& want : {hub_en("proposal.state.expired"), hub_en("proposal.reason.client_revoked")})
    EXPECT_NE(flow.text(expired_row + " .meta").find(want), std::string::npos) << flow.text(expired_row + " .meta");
  EXPECT_EQ(hub.count(expired_row + " button"), 0);
  // The revoked program is a stranger now.
  EXPECT_TRUE(assistant.call("proposals_list").contains("error")) << assistant.call("proposals_list").dump();
  flow.shot("hub-setup-revoked.png");

  // --- the chat over the applied slot: the model's reply with markup stays text --------------------
  ASSERT_TRUE(flow.wait_for("document.getElementById('chatText') !== null"));
  chat("Hello, can you help?");
  hub.wait_count("#chat li", 2, 60s);
  EXPECT_EQ(flow.text("#chat-0 .text"), "Hello, can you help?");
  EXPECT_EQ(flow.text("#chat-1 .text"), reply);
  EXPECT_EQ(hub.count("#chat b"), 0);
  EXPECT_EQ(flow.text("#chatNote"), "");
  EXPECT_EQ(flow.js("return document.getElementById('chatText').value;"), "");
  flow.shot("hub-setup-chat.png");
  ASSERT_TRUE(hub.click("#chatReset"));
  flow.wait_text("#chatNote", hub_en("chat.resetDone", {{"count", "2"}}));
  hub.wait_count("#chat li", 0);

  EXPECT_EQ(flow.console_errors(), "");
}

}  // namespace
}  // namespace pellacrest::app::frontend
