// The hub window on the real program against Dovecot, aiosmtpd and the AI stand-ins, one journey
// per test, each in a program run of its own so they run side by side: an account connected by
// keyboard with the CA pasted (its field issues first), threads arriving live, read state both
// ways, a hostile subject shown as text, the search notice and the reset; AI settings with a key
// that never reaches the page and spam going to quarantine; a reply built from parts, translated
// and sent, and the dispatch lock across a reload; every screen in the fifteen languages at the
// smallest size.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/tests/frontend_hub_support.hpp"

namespace pellacrest::app::frontend {
namespace {

const std::string kHostile = "<img src=x onerror=alert(1)>";
const std::string kHostileBody = "<script>document.title='owned'</script> and <b>bold</b>";

std::string message(const std::string& from, const std::string& subject, const std::string& body, const std::string& id) {
  return fmt::format(
      "From: {0}\r\nTo: alice@example.org\r\nSubject: {1}\r\nDate: {2}\r\nMessage-ID: <{3}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n{4}\r\n",
      from, subject, pellacrest::testing::rfc822_date(pellacrest::testing::now_s()), id, body);
}

// The regular files under `dir` whose name ends with `suffix`.
std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix = "") {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().filename().string().ends_with(suffix)) out.push_back(e.path());
  return out;
}
// The messages an aiosmtpd recorded.
std::size_t submitted(const fs::path& dir) { return files_in(dir, ".eml").size(); }

// The program's processes that run with `home` as their HOME (the restarted one among them).
std::vector<pid_t> programs_of(const fs::path& home) {
  return processes_of(home, [](const fs::path& exe) { return exe == program(); });
}

// Each account's threads by folder, with the verdict and reasons of each thread's messages.
std::string where_threads_are(HubWindow& hub) {
  std::string out;
  const Json channels = hub.invoke("vadu_list_channels");
  for (const auto& c : channels.value("channels", Json::array())) {
    const std::string id = c.value("channelAccountId", "");
    for (const char* folder : {"human_inbox", "needs_review", "quarantine_spam"}) {
      const Json page = hub.invoke("vadu_list_threads", {{"channelAccountId", id}, {"destination", folder}});
      for (const auto& th : page.value("threads", Json::array())) {
        out += id + " " + folder + " " + th.value("subject", "") + ":";
        const Json messages = hub.invoke("vadu_list_messages", {{"threadId", th.value("threadId", "")}});
        for (const auto& m : messages.value("messages", Json::array())) out += " " + m.value("triage", Json()).dump();
        out += "\n";
      }
    }
  }
  return out;
}

// One journey's peers and program: Dovecot holding the first two messages, an SMTP server that
// takes mail and one that drops the connection once the message text has arrived, the AI
// stand-ins, and the program with the hub window open on a hub without accounts.
class FrontendHubMailFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dovecot.running) << "tests/peers/dovecot.sh failed to start Dovecot";
    ASSERT_TRUE(smtp_ok->ready() && smtp_drop->ready() && model.ready() && decision.ready());
    mail(1, message("Bob <bob@example.com>", "Lunch on Friday", "Shall we have lunch on Friday?", "lunch-1"));
    mail(2, message("Mallory <mallory@example.com>", kHostile, kHostileBody, "hostile-1"));
    ASSERT_TRUE(flow.start());
    ASSERT_TRUE(hub.open()) << flow.log();
    EXPECT_EQ(flow.js("return document.documentElement.lang;"), "en");
    // Set once; a reload of the page would drop it.
    flow.js("window.__sameDocument = true; return true;");
    hub.wait_count("#accounts .account", 0);
  }

  void mail(std::uint32_t n, const std::string& raw) {
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dovecot.maildir() / sub);
    pellacrest::testing::deliver(dovecot, "", n, n, [raw](std::uint32_t, std::int64_t) { return raw; });
  }

  // Connects an account on the mailbox with the form filled at once (`imap_host` names the same
  // server), `accounts` being how many there are then.
  void connect(const std::string& label, const std::string& imap_host, std::uint16_t smtp_port, int accounts) {
    ASSERT_TRUE(hub.click("#nav-accounts"));
    ASSERT_TRUE(flow.wait_for("document.getElementById('cLabel') !== null"));
    for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
             {"cLabel", label}, {"cSender", "alice@example.org"}, {"cImapHost", imap_host},
             {"cImapPort", std::to_string(dovecot.imaps_port)}, {"cImapUser", "alice"}, {"cPassword", "secret"},
             {"cSmtpHost", "127.0.0.1"}, {"cSmtpPort", std::to_string(smtp_port)}, {"cSmtpUser", "alice"},
             {"cCa", dovecot.ca_pem}})
      flow.set_value(id, value);
    ASSERT_TRUE(hub.click("#cConnect"));
    flow.wait_text("#connectNote", hub_en("connect.connected"), 40s);
    hub.wait_count("#accounts .account", accounts);
  }

  // The first account, with both messages listed in its inbox.
  void connect_first() {
    ASSERT_NO_FATAL_FAILURE(connect("Alice", "127.0.0.1", smtp_ok->port(), 1));
    ASSERT_TRUE(hub.click("#folder-human_inbox"));
    hub.wait_count("#threads button.thread", 2, 60s);
  }

  // The generative slot at the stand-in, with a key.
  void set_generative() {
    const std::string url = "http://127.0.0.1:" + std::to_string(model.port()) + "/ok/v1";
    ASSERT_TRUE(hub.click("#nav-ai"));
    ASSERT_TRUE(flow.wait_for("document.getElementById('aiGType') !== null"));
    flow.choose("aiGType", "local_open_ai_compat");
    flow.set_value("aiGUrl", url);
    flow.set_value("aiGModel", "m-1");
    ASSERT_TRUE(hub.click("#aiSave"));
    flow.wait_text("#aiNote", hub_en("ai.saved"));
    hub.focus("key-generative");
    flow.type("sk-test-key");
    ASSERT_TRUE(hub.click("#setKey-generative"));
    flow.wait_text("#testNote-generative", hub_en("ai.keySaved"));
    flow.set_value("aiGUrl", url);
    flow.set_value("aiGModel", "m-1");
    ASSERT_TRUE(hub.click("#aiSave"));
    flow.wait_text("#aiNote", hub_en("ai.saved"));
  }

  RunningDovecot dovecot;
  Flow flow;
  const fs::path peers = flow.root() / "peers";
  const std::string py = "/usr/bin/python3";
  const std::string src = std::string(PELLACREST_SOURCE_DIR);
  std::unique_ptr<PeerProcess> smtp_ok = smtpd_peer(dovecot, peers / "sent-ok");
  std::unique_ptr<PeerProcess> smtp_drop = smtpd_peer(dovecot, peers / "sent-drop", true);
  PeerProcess model{{py, src + "/tests/peers/ai_providers.py", "--record", (peers / "model.jsonl").string()}};
  PeerProcess decision{{py, src + "/tests/peers/ai_decision.py", "--record", (peers / "decision.jsonl").string()}};
  HubWindow hub{flow};
};

TEST(FrontendHubMail, ConnectByKeyboardReadSearchAndReset) {
  REQUIRE_PEER(mail_peers(), kMailPeers);
  run_flow("FrontendHubMailFlow.DISABLED_ConnectByKeyboardReadSearchAndReset");
}

TEST_F(FrontendHubMailFlow, DISABLED_ConnectByKeyboardReadSearchAndReset) {
  // --- the first screen without an account leads to the connect form in one click -------------
  ASSERT_TRUE(flow.wait_for("document.getElementById('welcome') !== null")) << flow.text("#main");
  EXPECT_EQ(flow.text("#welcome h2"), hub_en("welcome.title"));
  EXPECT_EQ(hub.count("#newMessage"), 0) << "New message with no account to send from";
  flow.shot("hub-first-screen.png");
  ASSERT_TRUE(hub.click("#addAccount"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('connectForm') !== null"));
  EXPECT_EQ(flow.active_id(), "cSender");
  for (const char* key : {"connect.sender", "connect.password", "connect.connect"})
    EXPECT_NE(flow.text("#connectForm").find(hub_en(key)), std::string::npos) << key;
  flow.js("history.pushState(null, '', '/vadu/compose'); dispatchEvent(new PopStateEvent('popstate')); return true;");
  ASSERT_TRUE(flow.wait_for("document.getElementById('welcome') !== null")) << "New message without an account";

  // --- connect by keyboard: port 0, then a wrong password, then Test and Connect -------------
  ASSERT_TRUE(hub.click("#nav-accounts"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('cLabel') !== null"));
  hub.focus("cLabel");
  flow.type("Alice");
  const std::vector<std::pair<int, std::string>> typed = {
      {1, "alice@example.org"}, {1, "127.0.0.1"}, {3, "alice"}, {2, "wrong"}, {1, "127.0.0.1"}, {3, "alice"}};
  for (const auto& [tabs, text] : typed) {
    for (int i = 0; i < tabs; ++i) flow.wd().press(keys::kTab);
    flow.type(text);
  }
  EXPECT_EQ(flow.active_id(), "cSmtpUser");
  flow.set_value("cImapPort", "0");
  flow.set_value("cSmtpPort", std::to_string(smtp_ok->port()));
  flow.set_value("cCa", dovecot.ca_pem);  // pasted
  hub.focus("cTest");
  flow.wd().press(keys::kEnter);
  flow.wait_text("#issue-cImapPort", hub_en("issue.port_invalid"));
  EXPECT_EQ(flow.js("return document.getElementById('cImapPort').getAttribute('aria-invalid');"), "true");

  flow.set_value("cImapPort", std::to_string(dovecot.imaps_port));
  hub.focus("cTest");
  flow.wd().press(keys::kEnter);
  flow.wait_text("#issue-cPassword", hub_en("issue.auth_failed"), 40s);
  EXPECT_EQ(flow.text("#issue-cImapPort"), "");
  flow.shot("hub-connect-issues.png");

  flow.set_value("cPassword", "secret");
  hub.focus("cTest");
  flow.wd().press(keys::kEnter);
  flow.wait_text("#connectNote", hub_en("connect.tested", {{"imap", hub_en("connect.checkOk")}, {"smtp", hub_en("connect.checkOk")}}), 40s);
  hub.focus("cLabel");
  flow.wd().press(keys::kEnter);  // the form's submit: Connect
  flow.wait_text("#connectNote", hub_en("connect.connected"), 40s);
  hub.wait_count("#accounts .account", 1);
  EXPECT_EQ(flow.text("#account-0 .name"), "Alice");
  // A working account reads a word of its own, not the progress text.
  ASSERT_TRUE(flow.wait_for("document.querySelector('#account-0 .health').textContent === " + Json(hub_en("account.healthy")).dump(), 60s))
      << flow.text("#account-0 .health");

  // --- threads arrive by the sync's events; read state both ways -----------------------------
  ASSERT_TRUE(hub.click("#folder-human_inbox"));
  hub.wait_count("#threads button.thread", 2, 60s);
  hub.wait_unread("human_inbox", "2");
  EXPECT_EQ(flow.js("return window.__sameDocument === true;"), true) << "the page was reloaded";
  flow.shot("hub-threads.png");

  // The hostile subject and body are text: no element, no script, no policy report.
  EXPECT_EQ(hub.count("#threads img, #threads b"), 0);
  ASSERT_TRUE(hub.open_thread(kHostile, true));
  flow.wait_text("#viewTitle", kHostile);
  EXPECT_EQ(hub.count("img"), 0);
  EXPECT_EQ(hub.count("script"), 1);
  EXPECT_EQ(flow.text("#message-0 pre.body"), kHostileBody);
  EXPECT_EQ(flow.js("return document.title;"), hub_en("hub.title"));
  hub.wait_unread("human_inbox", "1");
  flow.shot("hub-hostile.png");
  ASSERT_TRUE(hub.click("#unread-0"));
  hub.wait_unread("human_inbox", "2");
  flow.wd().press(keys::kEscape);
  hub.wait_count("#threads button.thread", 2);

  // --- search says it is not configured ----------------------------------------------------------
  ASSERT_TRUE(hub.click("#nav-search"));
  flow.set_value("searchQuery", "lunch");
  ASSERT_TRUE(hub.click("#searchGo"));
  flow.wait_text("#searchNote", hub_en("search.notConfigured"));

  // --- reset: the typed word, then the program starts again without accounts --------------------
  ASSERT_TRUE(hub.click("#nav-reset"));
  EXPECT_EQ(flow.text("#resetWord"), hub_en("reset.word"));
  flow.set_value("resetInput", "erase");
  ASSERT_TRUE(hub.click("#resetGo"));
  flow.wait_text("#resetNote", hub_en("reset.mismatch"));
  hub.focus("resetInput");
  flow.set_value("resetInput", "");
  flow.type(hub_en("reset.word"));
  flow.wd().press(keys::kEnter);
  flow.wait_text("#resetNote", hub_en("reset.done"));
  EXPECT_NE(flow.text("#banner").find(hub_en("banner.restartRequired")), std::string::npos);
  const std::string errors = flow.console_errors();
  EXPECT_EQ(errors, "");

  // The program starts itself again (outside the driver's session) and carries out the erase
  // at its start: the marker comes and goes.
  auto marker = [&] { return !files_in(flow.root() / "data", "reset-pending").empty(); };
  EXPECT_TRUE(dt::wait_until([&] { return !marker(); }, 60s, 200ms)) << "the restarted program did not erase the hub";
  std::this_thread::sleep_for(2s);
  const std::vector<pid_t> restarted = programs_of(flow.root());
  EXPECT_FALSE(restarted.empty()) << "the program did not start again";
  for (pid_t pid : restarted) ::kill(pid, SIGTERM);
  EXPECT_TRUE(dt::wait_until([&] { return programs_of(flow.root()).empty(); }, 30s, 200ms));
  flow.stop();
  ASSERT_TRUE(flow.start());
  ASSERT_TRUE(hub.open());
  hub.wait_count("#accounts .account", 0);
  EXPECT_EQ(hub.count("#accounts .empty"), 1);
  EXPECT_EQ(flow.console_errors(), "");
}

TEST(FrontendHubMail, AiSettingsAndSpamToQuarantine) {
  REQUIRE_PEER(mail_peers(), kMailPeers);
  run_flow("FrontendHubMailFlow.DISABLED_AiSettingsAndSpamToQuarantine");
}

TEST_F(FrontendHubMailFlow, DISABLED_AiSettingsAndSpamToQuarantine) {
  ASSERT_NO_FATAL_FAILURE(connect_first());

  // --- AI: the generative slot at the stand-in, a refused one, then a key and a test ---------
  const std::string model_base = "http://127.0.0.1:" + std::to_string(model.port());
  ASSERT_TRUE(hub.click("#nav-ai"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('aiGType') !== null"));
  // A slot that is off says what to set up and where.
  ASSERT_TRUE(hub.click("#test-decision"));
  flow.wait_text("#testNote-decision", hub_en("ai.slotOff", {{"slot", hub_en("ai.decision")}}));
  // The settings check's codes read as sentences at their fields.
  flow.choose("aiGType", "local_open_ai_compat");
  flow.set_value("aiGUrl", "not an address");
  flow.set_value("aiGModel", "m-1");
  ASSERT_TRUE(hub.click("#aiSave"));
  flow.wait_text("#issue-aiGUrl", hub_en("issue.invalid_url"));
  flow.set_value("aiGUrl", model_base + "/401/v1");
  flow.set_value("aiGModel", "m-1");
  ASSERT_TRUE(hub.click("#aiSave"));
  flow.wait_text("#aiNote", hub_en("ai.saved"));
  EXPECT_NE(flow.text("#aiHosts").find("127.0.0.1"), std::string::npos) << flow.text("#aiHosts");
  ASSERT_TRUE(hub.click("#test-generative"));
  flow.wait_text("#testNote-generative", hub_en("error.auth_failed"), 30s);

  flow.set_value("aiGUrl", model_base + "/ok/v1");
  hub.focus("key-generative");
  flow.type("sk-test-key");
  ASSERT_TRUE(hub.click("#setKey-generative"));
  flow.wait_text("#testNote-generative", hub_en("ai.keySaved"));
  flow.set_value("aiGUrl", model_base + "/ok/v1");
  flow.set_value("aiGModel", "m-1");
  ASSERT_TRUE(hub.click("#aiSave"));
  flow.wait_text("#aiNote", hub_en("ai.saved"));
  EXPECT_TRUE(flow.wait_for("document.getElementById('keyState-generative').dataset.hasKey === 'true'"))
      << flow.text("#keyState-generative");
  EXPECT_EQ(flow.js("return document.documentElement.outerHTML.includes('sk-test-key') ||"
                    "Array.from(document.querySelectorAll('input')).some((i) => i.value.includes('sk-test-key'));"),
            false);
  ASSERT_TRUE(hub.click("#test-generative"));
  // "Answered in {ms} ms." with a number in its place.
  const std::string latency = hub_en("ai.latency", {{"ms", "\x01"}});
  const std::string before = latency.substr(0, latency.find('\x01')), after = latency.substr(latency.find('\x01') + 1);
  ASSERT_TRUE(dt::wait_until([&] {
    const std::string t = flow.text("#testNote-generative");
    return t.size() > before.size() + after.size() && t.starts_with(before) && t.ends_with(after) &&
           std::all_of(t.begin() + before.size(), t.end() - after.size(), [](char c) { return (c >= '0' && c <= '9') || c == ','; });
  }, 30s, 200ms)) << flow.text("#testNote-generative");
  flow.shot("hub-ai.png");

  // --- spam verdicts go to quarantine ------------------------------------------------------------
  ASSERT_TRUE(hub.click("#nav-ai"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('aiDType') !== null"));
  flow.choose("aiDType", "talsk");
  flow.set_value("aiDUrl", "http://127.0.0.1:" + std::to_string(decision.port()) + "/verdict-spam-0.99");
  flow.set_value("aiDModel", "m-7");
  ASSERT_TRUE(hub.click("#aiSave"));
  // The service needs a key: the issue stands at the slot's key field until one is given.
  flow.wait_text("#issue-key-decision", hub_en("issue.key_missing"));
  hub.focus("key-decision");
  flow.type("decision-key");
  ASSERT_TRUE(hub.click("#setKey-decision"));
  flow.wait_text("#testNote-decision", hub_en("ai.keySaved"));
  ASSERT_TRUE(hub.click("#aiSave"));
  flow.wait_text("#aiNote", hub_en("ai.saved"));
  // A batch triages with the settings of its start: a pass that was under way at the save could
  // take the prize by the rules alone. Each account's pass of that moment ends before it comes.
  for (const auto& c : hub.invoke("vadu_list_channels").value("channels", Json::array())) {
    const std::string id = c.value("channelAccountId", "");
    EXPECT_TRUE(dt::wait_until([&] {
      for (const auto& now : hub.invoke("vadu_list_channels").value("channels", Json::array()))
        if (now.value("channelAccountId", "") == id) return !now.value("syncing", true);
      return false;
    }, 60s, 50ms)) << id << " stays syncing";
  }
  mail(3, message("Prize Desk <prize@example.net>", "You won a prize", "Claim your prize now.", "prize-1"));
  ASSERT_TRUE(hub.click("#nav-accounts"));
  ASSERT_TRUE(hub.click("#sync-0"));
  // The account's own background pass may take the message first; sync now then waits for it and
  // finds nothing new. Either way the message is stored before the answer.
  const std::string one = hub_en("accounts.synced", {{"count", "1"}});
  const std::string none = hub_en("accounts.synced", {{"count", "0"}});
  std::string synced;
  EXPECT_TRUE(dt::wait_until([&] { synced = flow.text("#accountsNote"); return synced == one || synced == none; }, 60s, 100ms))
      << synced;
  // The list shows the account whose sync pass was asked for.
  ASSERT_TRUE(hub.click("#account-0"));
  ASSERT_TRUE(flow.wait_for("document.querySelector('#account-0.current') !== null"));
  ASSERT_TRUE(hub.click("#folder-quarantine_spam"));
  ASSERT_TRUE(dt::wait_until([&] { return hub.count("#threads button.thread") >= 1; }, 60s, 300ms))
      << where_threads_are(hub) << hub.invoke("vadu_ai_get").dump() << "\n" << read_whole_file(peers / "decision.jsonl").substr(0, 3000);
  EXPECT_EQ(flow.text("#thread-0 .subject"), "You won a prize");

  EXPECT_EQ(flow.console_errors(), "");
}

TEST(FrontendHubMail, ReplyTranslatedSentAndDispatchLock) {
  REQUIRE_PEER(mail_peers(), kMailPeers);
  run_flow("FrontendHubMailFlow.DISABLED_ReplyTranslatedSentAndDispatchLock");
}

TEST_F(FrontendHubMailFlow, DISABLED_ReplyTranslatedSentAndDispatchLock) {
  ASSERT_NO_FATAL_FAILURE(connect_first());
  ASSERT_NO_FATAL_FAILURE(set_generative());

  // --- reply: two parts, one edited, one removed; no signature; translated and sent ----------
  ASSERT_TRUE(hub.click("#folder-human_inbox"));
  ASSERT_TRUE(hub.open_thread("Lunch on Friday"));
  flow.wait_text("#replyTo", hub_en("reply.to", {{"to", "bob@example.com"}}));
  flow.set_value("newPart", "First part");
  ASSERT_TRUE(hub.click("#addPart"));
  hub.wait_count("#parts > li", 1);
  flow.set_value("newPart", "Second part");
  ASSERT_TRUE(hub.click("#addPart"));
  hub.wait_count("#parts > li", 2);
  ASSERT_TRUE(hub.click("#editPart-0"));
  flow.set_value("editText-0", "Hello Bob, Friday works.");
  ASSERT_TRUE(hub.click("#savePart-0"));
  flow.wait_text("#part-0 pre", "Hello Bob, Friday works.");
  ASSERT_TRUE(hub.click("#removePart-1"));
  hub.wait_count("#parts > li", 1);
  if (flow.js("return document.getElementById('signatureSwitch').checked;") == true) {
    EXPECT_NE(flow.text("#preview").find("\n-- \n"), std::string::npos) << flow.text("#preview");
    ASSERT_TRUE(hub.click("#signatureSwitch"));
  }
  flow.wait_text("#preview", "Hello Bob, Friday works.");
  flow.set_value("targetLang", "de");
  ASSERT_TRUE(hub.click("#translate"));
  flow.wait_text("#translationText", "<de> Hello Bob, Friday works.", 30s);
  EXPECT_EQ(flow.js("return document.getElementById('useTranslation').checked;"), true);
  ASSERT_TRUE(hub.click("#send"));
  flow.wait_text("#replyNote", hub_en("reply.sent", {{"copy", hub_en("sentCopy.stored")}}), 60s);
  ASSERT_TRUE(flow.wait_for("document.querySelector('.message.out .state-sent') !== null"));
  EXPECT_GT(hub.count(".message.out details.trace li"), 0);
  // The trace's steps in words: each step's text is its table text, never its code.
  const Json steps = flow.js("return Array.from(document.querySelectorAll('.message.out details.trace li'))"
                             ".map((li) => [li.dataset.step, li.querySelector('.step').textContent]);");
  for (const auto& step : steps) {
    const std::string key = "trace." + step[0].get<std::string>();
    EXPECT_EQ(step[1], hub_table().contains(key) ? hub_en(key) : hub_en("trace.other")) << step.dump();
    EXPECT_NE(step[1], step[0]);
  }
  EXPECT_EQ(flow.js("return Object.keys(sessionStorage).filter((k) => k.startsWith('pellacrest.dispatchLock.')).length;"), 0);
  const auto sent = files_in(peers / "sent-ok", ".eml");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(read_whole_file(sent[0]).find("<de> Hello Bob, Friday works."), std::string::npos) << read_whole_file(sent[0]);
  std::vector<fs::path> copies;
  dt::wait_until([&] {
    copies = files_in(dovecot.maildir() / ".Sent/cur");
    for (const auto& f : files_in(dovecot.maildir() / ".Sent/new")) copies.push_back(f);
    return !copies.empty();
  }, 20s, 200ms);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(read_whole_file(copies[0]).find("<de> Hello Bob, Friday works."), std::string::npos);
  flow.shot("hub-sent.png");

  // --- a fresh New message after the reply: no status of another draft, not headed "Reply" -----
  ASSERT_TRUE(hub.click("#back"));
  ASSERT_TRUE(hub.click("#newMessage"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('composeTo') !== null"));
  flow.set_value("composeTo", "carol@example.com");
  flow.set_value("composeSubject", "Hello Carol");
  ASSERT_TRUE(hub.click("#composeStart"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('replyTitle') !== null", 30s));
  EXPECT_EQ(flow.text("#replyTitle"), hub_en("compose.message"));
  EXPECT_EQ(flow.text("#replyNote"), "") << "the sent reply's status on a fresh draft";
  flow.shot("hub-fresh-draft.png");

  // --- the dispatch lock: a send the server may have got, a reload, cancel, confirm ----------
  // A second account on the same mailbox (named by another host name) sends to the server that
  // drops the connection once the message text has arrived.
  ASSERT_NO_FATAL_FAILURE(connect("Alice drop", "localhost", smtp_drop->port(), 2));
  ASSERT_TRUE(hub.click("#account-1"));
  ASSERT_TRUE(hub.open_thread("Lunch on Friday"));
  flow.set_value("newPart", "Are you there?");
  ASSERT_TRUE(hub.click("#addPart"));
  hub.wait_count("#parts > li", 1);
  ASSERT_TRUE(hub.click("#send"));
  ASSERT_TRUE(dt::wait_until([&] { return flow.text("#replyNote").ends_with(hub_en("reply.lockKept")); }, 60s, 200ms))
      << flow.text("#replyNote");
  const Json lock = flow.js("const k = Object.keys(sessionStorage).filter((k) => k.startsWith('pellacrest.dispatchLock.'));"
                            "return k.length === 1 ? sessionStorage.getItem(k[0]) : null;");
  ASSERT_TRUE(lock.is_string()) << lock.dump();
  ASSERT_EQ(submitted(peers / "sent-drop"), 1u);

  flow.js("location.reload(); return true;");
  ASSERT_TRUE(hub.enter());
  ASSERT_TRUE(flow.wait_for("document.getElementById('send') && !document.getElementById('send').disabled", 30s));
  EXPECT_EQ(flow.js("return window.__sameDocument === undefined;"), true);
  const std::string lock_now = "const k = Object.keys(sessionStorage).filter((k) => k.startsWith('pellacrest.dispatchLock.'));"
                               "return k.length === 1 ? sessionStorage.getItem(k[0]) : null;";
  EXPECT_EQ(flow.js(lock_now), lock) << "the reload lost the send's lock";
  ASSERT_TRUE(hub.click("#send"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('dialog').open", 30s));
  // The dialog names the failed attempt's code.
  const std::string asked = flow.text("#dialogBody");
  const std::string code_at = hub_en("resend.body", {{"reason", "\x01"}});
  EXPECT_TRUE(asked.starts_with(code_at.substr(0, code_at.find('\x01'))) && asked.find("resend.noCode") == std::string::npos &&
              asked != hub_en("resend.body", {{"code", hub_en("resend.noCode")}}))
      << asked;
  EXPECT_EQ(flow.active_id(), "dialogCancel");
  flow.shot("hub-resend-dialog.png");
  flow.wd().press(keys::kEscape);
  ASSERT_TRUE(flow.wait_for("!document.getElementById('dialog').open"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(submitted(peers / "sent-drop"), 1u) << "cancel sent the message";
  ASSERT_TRUE(hub.click("#send"));
  ASSERT_TRUE(flow.wait_for("document.getElementById('dialog').open", 30s));
  ASSERT_TRUE(hub.click("#dialogConfirm"));
  EXPECT_TRUE(dt::wait_until([&] { return submitted(peers / "sent-drop") == 2; }, 60s, 200ms)) << flow.text("#replyNote");
  ASSERT_TRUE(flow.wait_for("document.getElementById('send') && !document.getElementById('send').disabled", 60s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(submitted(peers / "sent-drop"), 2u);
  // The confirmed resend is a new intent with a lock of its own, kept while it failed again.
  const Json resent_lock = flow.js(lock_now);
  EXPECT_TRUE(resent_lock.is_string() && resent_lock != lock) << resent_lock.dump();

  EXPECT_EQ(flow.console_errors(), "");
}

TEST(FrontendHubMail, EveryScreenInFifteenLanguages) {
  REQUIRE_PEER(mail_peers(), kMailPeers);
  run_flow("FrontendHubMailFlow.DISABLED_EveryScreenInFifteenLanguages");
}

TEST_F(FrontendHubMailFlow, DISABLED_EveryScreenInFifteenLanguages) {
  ASSERT_NO_FATAL_FAILURE(connect_first());
  // A configured slot with a key, so the AI screen shows its saved state in every language.
  ASSERT_NO_FATAL_FAILURE(set_generative());
  ASSERT_TRUE(hub.click("#folder-human_inbox"));
  hub.wait_count("#threads button.thread", 2);
  // A sent reply, so the thread shows its sent message and delivery trace.
  ASSERT_TRUE(hub.open_thread("Lunch on Friday"));
  flow.set_value("newPart", "Hello Bob, Friday works.");
  ASSERT_TRUE(hub.click("#addPart"));
  hub.wait_count("#parts > li", 1);
  if (flow.js("return document.getElementById('signatureSwitch').checked;") == true) {
    ASSERT_TRUE(hub.click("#signatureSwitch"));
  }
  ASSERT_TRUE(hub.click("#send"));
  flow.wait_text("#replyNote", hub_en("reply.sent", {{"copy", hub_en("sentCopy.stored")}}), 60s);
  ASSERT_TRUE(flow.wait_for("document.querySelector('.message.out .state-sent') !== null"));

  // --- fifteen languages at the smallest size ---------------------------------------------------
  hub.smallest_size();
  const std::vector<std::string> screens = {"folder-human_inbox", "nav-accounts", "nav-ai", "nav-search",
                                            "nav-setup", "nav-link", "nav-reset"};
  for (const auto& language : receiver::i18n_languages()) {
    const std::string code(language.code);
    SCOPED_TRACE(code);
    ASSERT_TRUE(hub.switch_language(code));
    EXPECT_EQ(flow.js("return document.documentElement.dir;"), (code == "ar" || code == "he") ? "rtl" : "ltr");
    // The shell hands the receiver's language to the page as its preferred language.
    std::string lower = code;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(flow.js("return navigator.language.toLowerCase();"), lower);
    const bool words = code == "en" || code == "ar" || code == "ja";
    for (const auto& screen : screens) {
      ASSERT_TRUE(hub.click("#" + screen));
      std::this_thread::sleep_for(400ms);
      hub.expect_laid_out(screen);
      if (words) {
        EXPECT_EQ(hub.codes_on_screen(code), Json::array()) << screen;
      }
      if (code == "ar") {
        EXPECT_EQ(hub.latin_digits(), Json::array()) << screen;
      }
      if (screen == "nav-accounts" || screen == "folder-human_inbox") flow.shot("hub-" + code + "-" + screen + ".png");
    }
    // The thread view with its reply form.
    ASSERT_TRUE(hub.click("#folder-human_inbox"));
    ASSERT_TRUE(hub.open_thread(kHostile));
    hub.expect_laid_out("thread");
    if (code == "ar" || code == "ja") flow.shot("hub-" + code + "-thread.png");
    if (words) {
      // The replied thread, with its sent message, delivery trace and the new draft's form.
      ASSERT_TRUE(hub.click("#folder-human_inbox"));
      ASSERT_TRUE(hub.open_thread("Re: Lunch on Friday"));
      ASSERT_TRUE(flow.wait_for("document.querySelector('.message.out details.trace') !== null"));
      flow.js("for (const d of document.querySelectorAll('details')) d.open = true; return true;");
      EXPECT_EQ(hub.codes_on_screen(code), Json::array()) << "replied thread";
      if (code == "ar") {
        EXPECT_EQ(hub.latin_digits(), Json::array()) << "replied thread";
      }
      flow.shot("hub-" + code + "-trace.png");
    }
  }
  ASSERT_TRUE(hub.switch_language("en"));
  EXPECT_EQ(flow.console_errors(), "");
}

}  // namespace
}  // namespace pellacrest::app::frontend
