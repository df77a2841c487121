// The draft and signature-line commands through the real dispatcher: drafts built part by part,
// the policy (off unless switched on, an unreadable row read as not set), translation with and
// without a model, and sends against aiosmtpd (tests/peers/smtpd.py) with their send-state events.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hub/ai_state/ai_hub.hpp"
#include "app/tests/hub_command_rig.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "hub/store/settings_store.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using testing::OpenedHubRig;
using testing::Json;

// Together with kThread this forms the thread key. ArgumentErrorRunsNoBody spells the same key out
// as a literal, so a change here has to be made there too.
constexpr const char* kAccount = "ch_A";
constexpr const char* kThread = "<root@example.net>";
// The translate tests expect this text to be reported with sourceLang "en" and to come back
// unchanged for "en-GB". A replacement must still be recognised as English.
constexpr const char* kEnglish =
    "Thank you for the update. I will send the report tomorrow morning, and then we can talk about the next "
    "steps together.";

using pellacrest::test::closed_port;

Json local_model_config(const std::string& base_url) {
  return Json{{"decision", {{"type", "disabled"}}},
              {"generative", {{"type", "local_open_ai_compat"}, {"base_url", base_url}, {"model", "m-1"}}},
              {"user_preferred_lang", "en"}};
}

class DraftCommands : public ::testing::Test {
 protected:
  DraftCommands() {
    rig.add_channel(kAccount);
    for (int i = 1; i <= 2; ++i) {
      auto m = hub::mail_test::message("m" + std::to_string(i), kAccount, kThread, 1000u * i, "ann@example.net");
      m.subject = "Plans";
      EXPECT_TRUE(hub::store_message_insert(*rig.store, m));
    }
  }
  std::string thread_key() const { return std::string(kAccount) + ":" + kThread; }

  // Adds one part to the fixture thread and returns the id of its draft. A further call on the
  // same thread would extend that draft instead of starting a second one. It returns a value, so
  // it can only use EXPECT; if the add fails, the string conversion of a missing id throws and
  // ends the test.
  std::string draft_with(const std::string& text) {
    Json added = rig.ok("vadu_draft_add_part", {{"threadKey", thread_key()}, {"text", text}});
    EXPECT_EQ(added["ok"], true) << added.dump();
    return added["draft"]["draftId"].get<std::string>();
  }

  // gtest builds a new fixture for each test, so no draft or policy row carries over from one test
  // to the next.
  OpenedHubRig rig;
};

TEST_F(DraftCommands, TwoAddPartCallsOnOneThreadMakeOneDraftAndRemovingTheLastKeepsIt) {
  Json first = rig.ok("vadu_draft_add_part", {{"threadKey", thread_key()}, {"text", "First thought."}});
  Json second = rig.ok("vadu_draft_add_part", {{"threadKey", thread_key()}, {"text", "Second thought."}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  // Kept as Json so it can be compared with answers and passed back as an argument without
  // conversion.
  const Json id = first["draft"]["draftId"];
  EXPECT_EQ(second["draft"]["draftId"], id);
  ASSERT_EQ(second["draft"]["parts"].size(), 2u);
  EXPECT_EQ(second["draft"]["subject"], "Re: Plans");
  // The preview joins the parts with one blank line, in the order they were added.
  EXPECT_EQ(second["preview"], "First thought.\n\nSecond thought.");
  EXPECT_EQ(second["part"]["text"], "Second thought.");

  Json got = rig.ok("vadu_draft_get", {{"threadKey", thread_key()}});
  EXPECT_EQ(got["draft"]["draftId"], id);
  // wouldSendTo is given only while the thread has no draft. The last lines of this test check the
  // other side, after the discard.
  EXPECT_FALSE(got.contains("wouldSendTo"));

  // The loop walks the parts of an earlier answer, a copy on the test's side, so the removals do
  // not disturb the iteration.
  for (const Json& part : second["draft"]["parts"])
    rig.ok("vadu_draft_remove_part", {{"draftId", id}, {"partId", part["partId"]}});
  // Removing the last part leaves the draft row in place with an empty parts array, and the
  // preview becomes null rather than an empty string.
  Json empty = rig.ok("vadu_draft_get", {{"threadKey", thread_key()}});
  EXPECT_EQ(empty["draft"]["parts"], Json::array());
  EXPECT_EQ(empty["preview"], nullptr);
  Json refused = rig.ok("vadu_draft_send", {{"draftId", id}, {"dispatchLock", "lock-1"}});
  // Comparing the dumped text pins the key order as well as the values. The order is not
  // alphabetical, so the answer has to keep the order in which its keys were written. lockKept
  // false tells the caller that this dispatch lock was not used up.
  EXPECT_EQ(refused.dump(),
            R"({"ok":false,"error_code":"draft_empty","message":"the draft has no text","dispatch_lock":"lock-1",)"
            R"("lockKept":false})");

  // Discarding, unlike removing parts, ends the draft: the next get answers null and falls back to
  // showing the recipient a new reply would have.
  EXPECT_EQ(rig.ok("vadu_draft_discard", {{"draftId", id}}).dump(), R"({"ok":true})");
  Json none = rig.ok("vadu_draft_get", {{"threadKey", thread_key()}});
  EXPECT_EQ(none["draft"], nullptr);
  EXPECT_EQ(none["wouldSendTo"]["to"], "ann@example.net");
}

TEST_F(DraftCommands, SignatureLineIsOffUntilSwitchedOnAndFollowsEveryView) {
  // lineEnabled has three values: null for never set, true and false. Null and false both give
  // lineOn false, so the dump is needed to tell them apart.
  EXPECT_EQ(rig.ok("vadu_get_signature_policy").dump(), R"({"ok":true,"lineEnabled":null,"lineOn":false})");
  const std::string id = draft_with("Hello.");
  EXPECT_EQ(rig.ok("vadu_draft_get", {{"threadKey", thread_key()}})["signatureLine"], nullptr);

  EXPECT_EQ(rig.ok("vadu_set_signature_policy", {{"lineEnabled", true}}).dump(),
            R"({"ok":true,"lineEnabled":true,"lineOn":true})");
  // A null lineEnabled in a set call means "leave it as it is": the stored true survives and is
  // answered back.
  EXPECT_EQ(rig.ok("vadu_set_signature_policy", {{"lineEnabled", nullptr}}).dump(),
            R"({"ok":true,"lineEnabled":true,"lineOn":true})");
  Json on = rig.ok("vadu_draft_get", {{"threadKey", thread_key()}});
  ASSERT_TRUE(on["signatureLine"].is_string());
  // The line follows the text after a blank line and the usual mail separator, two dashes and a
  // space on a line of their own. Dropping the trailing space would break this comparison.
  EXPECT_EQ(on["preview"], "Hello.\n\n-- \n" + on["signatureLine"].get<std::string>());

  EXPECT_EQ(rig.ok("vadu_set_signature_policy", {{"lineEnabled", false}}).dump(),
            R"({"ok":true,"lineEnabled":false,"lineOn":false})");
  // The edit answer carries the same view as a get, so the switched-off policy shows in it at
  // once: no signature line, and a preview that is the bare text.
  Json off = rig.ok("vadu_draft_edit_part", {{"draftId", id},
                                             {"partId", on["draft"]["parts"][0]["partId"]},
                                             {"text", "Hello again."}});
  EXPECT_EQ(off["signatureLine"], nullptr);
  EXPECT_EQ(off["preview"], "Hello again.");
  EXPECT_EQ(off["signature"].dump(), R"({"lineEnabled":false,"lineOn":false})");
}

TEST_F(DraftCommands, UnreadablePolicyRowReadsAsNotSetWithOneWarningWithoutItsContent) {
  // The row has to hold true first. Otherwise the later null could simply mean that nothing was
  // ever stored.
  ASSERT_TRUE(rig.ok("vadu_set_signature_policy", {{"lineEnabled", true}})["lineOn"].get<bool>());
  {
    // The inner scope ends the statement and the store handle before the hub reads the row again.
    auto db = rig.store->exec();
    // Replaces the stored payload with 40 zero bytes while the row itself stays, so the setting
    // exists but cannot be read.
    auto st = db->prepare("UPDATE hub_settings SET payload_ct = zeroblob(40) WHERE setting_key = 'signature_policy'");
    ASSERT_TRUE(st && st->execute());
  }
  // Reads the setting without the command to learn the error code, which the warning must quote.
  // This happens before the capture starts, so nothing it might print is counted.
  auto direct = hub::hub_setting_get<hub::SignaturePolicy>(*rig.store, hub::setting_key_signature_policy);
  ASSERT_FALSE(direct);
  const std::string code(direct.error().code());
  ::testing::internal::CaptureStderr();
  Json got = rig.ok("vadu_get_signature_policy");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.dump(), R"({"ok":true,"lineEnabled":null,"lineOn":false})");
  // Counting line breaks counts log lines: exactly one is allowed, and it must name the setting
  // and the code in brackets.
  ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"signature_policy\""), std::string::npos) << log;
  EXPECT_NE(log.find("(" + code + ")"), std::string::npos) << log;

  // Writing again replaces the row.
  EXPECT_EQ(rig.ok("vadu_set_signature_policy", {{"lineEnabled", false}}).dump(),
            R"({"ok":true,"lineEnabled":false,"lineOn":false})");
}

TEST_F(DraftCommands, TranslateNeedsNoModelForTheTargetLanguageAndReportsAnUnreachableOne) {
  const std::string id = draft_with(kEnglish);
  // With the line switched on, the translated text must still equal kEnglish alone, which shows
  // that translate works on the draft's text without the signature.
  rig.ok("vadu_set_signature_policy", {{"lineEnabled", true}});

  // No model is configured yet. The tag is trimmed, and because "en-GB" and the detected "en" are
  // the same language, the text is answered as it stands.
  Json same = rig.ok("vadu_draft_translate", {{"draftId", id}, {"targetLang", " en-GB "}});
  EXPECT_EQ(same.dump(), Json({{"ok", true}, {"text", kEnglish}, {"sourceLang", "en"}, {"targetLang", "en-GB"}}).dump());

  // Both the draft id and the missing language are wrong here. The message is about the language,
  // so that check comes before the draft lookup.
  Json no_lang = rig.ok("vadu_draft_translate", {{"draftId", "df_unknown"}});
  EXPECT_EQ(no_lang["message"], R"(targetLang must be a language tag such as "en" or "pt-BR")");
  // With a valid language the unknown draft is reported, although no model is configured either.
  // The order is language, draft, then model.
  EXPECT_EQ(rig.ok("vadu_draft_translate", {{"draftId", "df_unknown"}, {"targetLang", "de"}})["error_code"],
            "unknown_draft");
  EXPECT_EQ(rig.ok("vadu_draft_translate", {{"draftId", id}, {"targetLang", "de"}}).dump(),
            R"({"ok":false,"error_code":"not_configured","message":"no translation model is configured"})");

  // Nothing listens on the port, so the connection fails without waiting for a server to answer.
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/ok/v1";
  ASSERT_EQ(rig.ok("vadu_ai_set", {{"config", local_model_config(base)}})["ok"], true);
  EXPECT_EQ(rig.ok("vadu_draft_translate", {{"draftId", id}, {"targetLang", "de"}}).dump(),
            R"({"ok":false,"error_code":"unreachable","message":"the draft could not be translated: unreachable"})");
}

TEST_F(DraftCommands, TranslateThroughTheStandInAnswersItsTextAndStoresNothing) {
  REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0,
               "/usr/bin/python3 (package python3)");
  connectors::testing::PeerProcess model({"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_providers.py",
                                          "--record", rig.home.file("requests.jsonl")});
  ASSERT_TRUE(model.ready());
  const std::string id = draft_with(kEnglish);
  const std::string base = "http://127.0.0.1:" + std::to_string(model.port()) + "/ok/v1";
  Json config = local_model_config(base);
  // Asks for the reply context to go along with the text; the checks on the recorded requests at
  // the end depend on it.
  config["reply_translation_context"] = true;
  ASSERT_EQ(rig.ok("vadu_ai_set", {{"config", config}})["ok"], true);

  // Taken before the call so that the whole draft can be compared afterwards: translate only
  // answers text and must leave the stored parts alone.
  const Json before = rig.ok("vadu_draft_get", {{"threadKey", thread_key()}})["draft"];
  Json translated = rig.ok("vadu_draft_translate", {{"draftId", id}, {"targetLang", "de"}});
  EXPECT_EQ(translated.dump(),
            Json({{"ok", true}, {"text", std::string("<de> ") + kEnglish}, {"sourceLang", "en"}, {"targetLang", "de"}})
                .dump());
  EXPECT_EQ(rig.ok("vadu_draft_get", {{"threadKey", thread_key()}})["draft"], before);
  // The reply context is the newest incoming message of the thread.
  const std::string requests = connectors::testing::read_file(rig.home.file("requests.jsonl"));
  // m2 has the later time of the two seeded messages, 2000 against 1000, so its body must be in
  // the request and that of m1 must not.
  EXPECT_NE(requests.find("body text of m2"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("body text of m1"), std::string::npos) << requests;
}

TEST_F(DraftCommands, ArgumentErrorRunsNoBody) {
  // Each payload has one argument of the wrong type and is otherwise complete, so the refusal can
  // only come from that argument.
  struct Case {
    const char* command;
    Json payload;
  } cases[] = {
      {"vadu_draft_add_part", {{"threadKey", "ch_A:<root@example.net>"}, {"text", 5}}},
      {"vadu_draft_send", {{"draftId", "df_x"}, {"dispatchLock", "l"}, {"confirmResend", "yes"}}},
      {"vadu_set_signature_policy", {{"lineEnabled", "yes"}}},
      {"vadu_draft_translate", {{"draftId", 7}, {"targetLang", "de"}}},
  };
  for (const auto& c : cases) {
    // Uses call and not ok because these calls are expected to be rejected. The rejected value is
    // a plain string, not an object with an error_code.
    auto out = rig.call("hub", c.command, c.payload);
    EXPECT_FALSE(out.resolved) << c.command << " " << out.value.dump();
    EXPECT_TRUE(out.value.get<std::string>().starts_with("invalid args `")) << out.value.dump();
  }
  // Had a body run, the first case would have made a draft on this thread and the third would have
  // stored a policy.
  EXPECT_EQ(rig.ok("vadu_draft_get", {{"threadKey", thread_key()}})["draft"], nullptr);
  EXPECT_EQ(rig.ok("vadu_get_signature_policy")["lineEnabled"], nullptr);
}

// Sends to aiosmtpd with STARTTLS; the account's IMAP side is a closed port, so no sent copy.
class DraftSendCommands : public DraftCommands {
 protected:
  void SetUp() override {
    REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0,
                 "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
    REQUIRE_PEER(connectors::testing::make_self_signed(certs, "smtp", "IP:127.0.0.1,DNS:localhost"),
                 "the openssl command (package openssl)");
    // Listening starts before the first send, so that the "queued" event is not missed.
    rig.listen(std::string(hub::kSendStateEvent));
  }

  // Starts a server with its own record directory, then installs a connector for kAccount that
  // points at it. A second call installs a new connector for the same account, and later sends go
  // to the new server. The caller must hold the returned process for as long as it sends. Extra
  // arguments change the server's behaviour, such as --drop-after-data.
  std::unique_ptr<connectors::testing::PeerProcess> smtpd(std::vector<std::string> extra = {}) {
    // The counter gives rec-1, rec-2 and so on. record names the newest server's directory, so
    // messages_received counts for that server only.
    record = rig.home.file("rec-" + std::to_string(++peers));
    std::vector<std::string> argv = {"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py",
                                     "--record", record, "--tls", "starttls", "--cert", certs / "smtp.crt", "--key",
                                     certs / "smtp.key", "--user", "me", "--password", "pw"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = std::make_unique<connectors::testing::PeerProcess>(argv);
    EXPECT_TRUE(peer->ready());
    connectors::ConnectorConfig config;
    config.imap = connectors::imap_session_config(kAccount, "127.0.0.1", closed_port(),
                                                  connectors::MailCredentials::password("me", "pw"),
                                                  connectors::ImapSecurity::implicit_tls);
    config.smtp = connectors::smtp_session_config(kAccount, "127.0.0.1", peer->port(), "me@example.org",
                                                  connectors::MailCredentials::password("me", "pw"), true);
    // The certificate is self-signed, so the connector has to be given it as a CA or the STARTTLS
    // handshake would fail verification.
    config.smtp.extra_ca_pem = connectors::testing::read_file(certs / "smtp.crt");
    hub::channel_connector_install(*rig.state, std::make_shared<connectors::EmailConnector>(config));
    return peer;
  }

  // Counts the .eml files of the current server. The error_code form yields an empty range if the
  // directory does not exist, so no mail at all counts as 0 instead of throwing.
  int messages_received() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(record, ec))
      if (e.path().extension() == ".eml") ++n;
    return n;
  }

  // The "sendState" of each send-state event the hub page got, in order.
  std::vector<std::string> send_states() {
    std::vector<std::string> out;
    for (const Json& payload : rig.delivered(hub::kSendStateEvent)) out.push_back(payload["sendState"]);
    return out;
  }

  connectors::testing::TempDir certs;
  std::string record;
  int peers = 0;
};

TEST_F(DraftSendCommands, SendReachesTheServerRemovesTheDraftAndReportsQueuedThenSent) {
  auto server = smtpd();
  const std::string id = draft_with("Friday works for me.");
  Json sent = rig.ok("vadu_draft_send", {{"draftId", id}, {"dispatchLock", "send-1"}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  EXPECT_EQ(sent["dispatch_lock"], "send-1");
  EXPECT_TRUE(sent["external_message_id"].is_string());
  EXPECT_EQ(messages_received(), 1);
  // A successful send takes the draft away, so the thread is ready for a new reply.
  EXPECT_EQ(rig.ok("vadu_draft_get", {{"threadKey", thread_key()}})["draft"], nullptr);
  EXPECT_EQ(send_states(), (std::vector<std::string>{"queued", "sent"}));
}

TEST_F(DraftSendCommands, DropAfterTheTextKeepsTheLockAndAsksForConfirmationUntilGiven) {
  const std::string id = draft_with("Friday works for me.");
  {
    // This server takes the message text and then drops the connection. The hub cannot tell
    // whether the mail was delivered, so it keeps the lock and reports the attempt as failed. The
    // message has in fact been recorded, as the count below shows.
    auto dropping = smtpd({"--drop-after-data"});
    Json dropped = rig.ok("vadu_draft_send", {{"draftId", id}, {"dispatchLock", "try-1"}});
    ASSERT_EQ(dropped["ok"], false) << dropped.dump();
    EXPECT_EQ(dropped["lockKept"], true) << dropped.dump();
    EXPECT_EQ(dropped["sendState"], "failed");
    const Json attempt = dropped["messageId"];

    // Null and false both count as no consent. Each refusal refers back to the first attempt
    // through its messageId and error code.
    for (const Json& confirm : {Json(nullptr), Json(false)}) {
      Json ask = rig.ok("vadu_draft_send", {{"draftId", id}, {"dispatchLock", "try-2"}, {"confirmResend", confirm}});
      EXPECT_EQ(ask["error_code"], "resend_needs_confirmation") << ask.dump();
      // The lock "try-2" is not used up by a refusal, which is why the same value can be used
      // again for the confirmed send.
      EXPECT_EQ(ask["lockKept"], false);
      EXPECT_EQ(ask["messageId"], attempt);
      EXPECT_EQ(ask["lastErrorCode"], dropped["error_code"]);
    }
    // Still the one message of the first attempt: neither refusal reached the server.
    EXPECT_EQ(messages_received(), 1);
  }
  auto server = smtpd();
  Json sent = rig.ok("vadu_draft_send", {{"draftId", id}, {"dispatchLock", "try-2"}, {"confirmResend", true}});
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  // Counts in rec-2, the new server's directory. Over both servers the text was received twice,
  // which is what the confirmation is about.
  EXPECT_EQ(messages_received(), 1);
  EXPECT_EQ(rig.ok("vadu_draft_get", {{"threadKey", thread_key()}})["draft"], nullptr);
  // The second "queued" directly follows "failed", so the two refused calls in between sent no
  // event.
  EXPECT_EQ(send_states(), (std::vector<std::string>{"queued", "failed", "queued", "sent"}));
}

}  // namespace
}  // namespace pellacrest::app
