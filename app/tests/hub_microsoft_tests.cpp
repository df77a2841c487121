// vadu_microsoft_sign_in and vadu_microsoft_reauth through the dispatcher over a real hub:
// without a client id both answer "not_configured" at once; with "client-1" and the endpoint
// stand-in (tests/peers/oauth_endpoints.py) the sign-in runs through the desktop's default
// browser (headless Chromium), in a child process of its own.
#include <fstream>

#include <gtest/gtest.h>

#include "app/tests/hub_command_rig.hpp"
#include "app/tests/sign_in_test_support.hpp"
#include "connectors/imap/imap_protocol.hpp"
#include "connectors/microsoft_oauth/ms_oauth.hpp"
#include "connectors/net/host_map.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "hub/email/ms_reauth.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using testing::Json;

// A call that may take as long as a browser start on a loaded machine.
platform::desktop::HeadlessApp::Outcome slow_call(testing::HubCommandRig& rig, const std::string& command, Json payload) {
  auto f = rig.app->invoke("hub", command, std::move(payload));
  // The limit lies above the 90 s that Endpoints::settings allows for the callback, so a sign-in
  // that gets no answer ends with its own "timeout" code first. If even this limit passes, the
  // outcome is unresolved and the test fails instead of blocking.
  if (f.wait_for(120s) != std::future_status::ready) return {false, "timed out"};
  return f.get();
}

TEST(HubMicrosoft, NotConfiguredWithoutAClientId) {
  testing::OpenedHubRig rig;
  EXPECT_EQ(rig.state->ms_sign_in.client_id, hub::ms_token_refresher_default().client_id) << "the build's id";
  // Clears whatever id the build carries, so the test gives the same result for builds with and
  // without one.
  rig.state->ms_sign_in = hub::MsSignInSettings{};
  const Json not_configured{{"ok", false}, {"code", "not_configured"}};
  EXPECT_EQ(rig.ok("vadu_microsoft_sign_in", Json{{"address", " ann@corp.example "}}), not_configured);
  // The account does not exist, yet the answer is not_configured: the client id is checked before
  // the account is looked up.
  EXPECT_EQ(rig.ok("vadu_microsoft_reauth", Json{{"channelAccountId", "ch_UNKNOWN"}}), not_configured);
  // A refused sign-in must leave no pending entry behind.
  EXPECT_TRUE(rig.state->pending_ms_sign_ins.lock_ignoring_poison()->empty());
}

bool browser_peers() {
  return pellacrest::testing::on_path("chromium") && pellacrest::testing::on_path("gio") &&
         connectors::testing::file_exists("/usr/bin/python3");
}

// Runs the DISABLED_ tests below in a child process. The prefix keeps them out of an ordinary run,
// and the names are passed here without it. A new inner test has to be added to this list or it
// will not run.
TEST(HubMicrosoftBrowser, ThroughTheDefaultBrowser) {
  REQUIRE_PEER(browser_peers(), "chromium, gio and /usr/bin/python3 (packages chromium, libglib2.0-bin, python3)");
  auto runs = testing::run_inner_tests("HubMicrosoftBrowser", {"SignInRoad", "NoCallbackTimesOut"}, false);
  EXPECT_EQ(runs.failures, "");
  // A skip inside the child becomes a skip of this test, so a missing tool there does not look
  // like a pass.
  if (!runs.skipped.empty()) GTEST_SKIP() << runs.skipped;
}

// Reads one JSON value per line. A file that does not exist gives an empty list, just as an empty
// file does, and a malformed line throws.
std::vector<Json> records(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

struct Endpoints {
  connectors::testing::TempDir dir;
  std::unique_ptr<connectors::testing::PeerProcess> peer;
  std::string record = dir / "requests.jsonl";

  // The two arguments choose how each endpoint answers. The tests use "code" or "denied" for the
  // authorize page and "ok" or "invalid-grant" for the token request.
  Endpoints(const std::string& authorize, const std::string& token) {
    peer = std::make_unique<connectors::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/oauth_endpoints.py", "--record", record, "--authorize",
        authorize, "--token", token});
  }
  hub::MsSignInSettings settings(std::chrono::milliseconds wait = 90s) const {
    hub::MsSignInSettings s;
    s.client_id = "client-1";
    const std::string base = "http://127.0.0.1:" + std::to_string(peer->port()) + "/common/oauth2/v2.0";
    s.flow.authorize_endpoint = base + "/authorize";
    s.flow.token_endpoint = base + "/token";
    s.flow.callback_wait = wait;
    return s;
  }
};

TEST(HubMicrosoftBrowser, DISABLED_SignInRoad) {
  // Declared before the rig, so the browser setup is in place when the hub opens and outlasts it.
  testing::BrowserDesktop desktop(testing::kTestBrowser);
  testing::OpenedHubRig rig;
  {
    Endpoints stand_in("code", "ok");
    ASSERT_TRUE(stand_in.peer->ready());
    rig.state->ms_sign_in = stand_in.settings();
    auto out = slow_call(rig, "vadu_microsoft_sign_in", Json{{"address", " ann@corp.example "}});
    ASSERT_TRUE(out.resolved) << out.value.dump();
    // Exactly ok, username and signInId. The tokens stay in the hub and are not part of the
    // answer, and the page refers to them by the id.
    ASSERT_EQ(out.value.size(), 3u) << out.value.dump();
    EXPECT_EQ(out.value["ok"], true);
    EXPECT_EQ(out.value["username"], "ann@corp.example");
    const std::string id = out.value.value("signInId", "");
    // The length is the 3 characters of "ms_" plus 22 more.
    EXPECT_TRUE(id.starts_with("ms_") && id.size() == 25) << id;
    // The entry has to remain after this look at it, because vadu_connect_email below passes the
    // same id.
    auto pending = hub::ms_sign_in_pending_take(*rig.state, id, false);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->address, "ann@corp.example");
    EXPECT_EQ(pending->access_token, "AT-1");
    EXPECT_EQ(pending->refresh_token, "RT-1");

    const auto requests = records(stand_in.record);
    ASSERT_EQ(requests.size(), 2u) << "the authorize page, then the token request";
    const Json& query = requests[0]["query"];
    EXPECT_EQ(query["client_id"], "client-1");
    EXPECT_EQ(query["login_hint"], "ann@corp.example");
    EXPECT_EQ(query["code_challenge_method"], "S256");
    EXPECT_EQ(query.value("state", "").size(), 22u);
    // The recorded form is a list of name and value pairs. Looking up a missing name in the map
    // gives an empty string, so an absent field fails its comparison instead of throwing.
    std::map<std::string, std::string> form;
    for (const auto& pair : requests[1]["form"]) form[pair[0].get<std::string>()] = pair[1].get<std::string>();
    EXPECT_EQ(form["code"], "CODE-123");
    EXPECT_EQ(form["client_id"], "client-1");
    // PKCE ties the two requests together: hashing the verifier of the token request must give the
    // challenge sent earlier to the authorize page.
    EXPECT_EQ(connectors::pkce_challenge(form["code_verifier"]), query["code_challenge"]) << "the verifier of the challenge";
    EXPECT_EQ(form["redirect_uri"], query["redirect_uri"]);

    // The kept sign-in becomes an account that signs in over XOAUTH2 with its token.
    connectors::testing::TempDir certs;
    // The leaf certificate carries both public host names. The connector still checks those names
    // although the connections end at 127.0.0.1.
    REQUIRE_PEER(connectors::testing::make_ca_and_leaf(certs, "ca", "mail", "DNS:outlook.office365.com,DNS:smtp.office365.com"),
                 "the openssl command for test certificates (package openssl)");
    REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0,
                 "aiosmtpd for /usr/bin/python3 (package python3-aiosmtpd)");
    // Written on the IMAP thread and read by the test only after the join, so it needs no lock.
    std::string imap_token_line;
    connectors::testing::FakeImapServer imap(
        [&](connectors::testing::FakeSession& session) -> boost::asio::awaitable<void> {
          co_await session.send("* OK ready\r\n");
          for (;;) {
            auto line = co_await session.read_line();
            if (!line) break;
            // The tag is the first word, for instance "A1" in "A1 CAPABILITY". It must be repeated
            // in the final OK or the client could not match the answer to its command.
            const std::string tag = line->substr(0, line->find(' '));
            if (line->find("AUTHENTICATE XOAUTH2") != std::string::npos) {
              // The empty continuation invites the client to send its token on a line of its own,
              // which is kept for the comparison below.
              co_await session.send("+ \r\n");
              auto payload = co_await session.read_line();
              if (!payload) break;
              imap_token_line = *payload;
            }
            if (line->find("EXAMINE") != std::string::npos) co_await session.send("* OK [UIDVALIDITY 5] ok\r\n");
            co_await session.send(tag + " OK done\r\n");
          }
        },
        connectors::testing::FakeImapServer::Tls::implicit, certs / "mail.crt", certs / "mail.key");
    std::thread imap_thread([&] { imap.io().run(); });
    connectors::testing::PeerProcess smtpd({"/usr/bin/python3", std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/smtpd.py", "--record",
                                            certs / "smtp", "--cert", certs / "mail.crt", "--key", certs / "mail.key",
                                            "--tls", "starttls", "--user", "ann@corp.example", "--token", "AT-1"});
    ASSERT_TRUE(smtpd.ready());
    const std::string ca = connectors::testing::read_file(certs / "ca.crt");
    connectors::mail_host_map_set("outlook.office365.com", {"127.0.0.1", imap.port(), ca});
    connectors::mail_host_map_set("smtp.office365.com", {"127.0.0.1", smtpd.port(), ca});
    const Json settings{
        {"label", "Work"},
        {"senderAddress", "ann@corp.example"},
        {"imap", {{"host", "outlook.office365.com"}, {"port", 993}, {"security", "tls"}, {"username", "ann@corp.example"}}},
        {"smtp", {{"host", "smtp.office365.com"}, {"port", 587}, {"security", "starttls"}, {"username", "ann@corp.example"}}}};
    auto connected = slow_call(rig, "vadu_connect_email", Json{{"settings", settings}, {"secret", {{"oauthSignIn", id}}}});
    // The stop is posted so that it runs on the server's own thread. Stopping, joining and
    // clearing the host map all come before the assertions, since a failed ASSERT returns at once
    // and would leave them undone.
    boost::asio::post(imap.io(), [&] { imap.io().stop(); });
    imap_thread.join();
    connectors::mail_host_map_clear();
    ASSERT_TRUE(connected.resolved);
    EXPECT_EQ(connected.value["ok"], true) << connected.value.dump();
    EXPECT_EQ(connected.value["channel"]["signIn"], "microsoft") << connected.value.dump();
    EXPECT_EQ(imap_token_line, connectors::xoauth2_initial_response("ann@corp.example", "AT-1"));
    // The IMAP line and this log entry together show that both servers were given the token and
    // not a password.
    EXPECT_NE(connectors::testing::read_file(certs / "smtp/events.log").find("AUTH XOAUTH2 ann@corp.example"),
              std::string::npos);
  }
  {
    Endpoints stand_in("denied", "ok");
    ASSERT_TRUE(stand_in.peer->ready());
    rig.state->ms_sign_in = stand_in.settings();
    auto out = slow_call(rig, "vadu_microsoft_sign_in", Json{{"address", "ann@corp.example"}});
    EXPECT_EQ(out.value, (Json{{"ok", false}, {"code", "denied"}}));
  }
  {
    // Here the browser part succeeds and the token endpoint turns the code down, which is reported
    // as "refused" to keep it apart from a denial.
    Endpoints stand_in("code", "invalid-grant");
    ASSERT_TRUE(stand_in.peer->ready());
    rig.state->ms_sign_in = stand_in.settings();
    auto out = slow_call(rig, "vadu_microsoft_sign_in", Json{{"address", "ann@corp.example"}});
    EXPECT_EQ(out.value, (Json{{"ok", false}, {"code", "refused"}}));
  }
}

// A browser that never comes back.
TEST(HubMicrosoftBrowser, DISABLED_NoCallbackTimesOut) {
  // /bin/true exits at once with success, so the launch looks fine but no page is ever loaded.
  testing::BrowserDesktop desktop(std::string("/bin/true"));
  testing::OpenedHubRig rig;
  Endpoints stand_in("code", "ok");
  ASSERT_TRUE(stand_in.peer->ready());
  // Shortens the wait from 90 s to 2 s, as this test always runs it to the end.
  rig.state->ms_sign_in = stand_in.settings(2s);
  auto out = slow_call(rig, "vadu_microsoft_sign_in", Json{{"address", "ann@corp.example"}});
  EXPECT_EQ(out.value, (Json{{"ok", false}, {"code", "timeout"}}));
  // No authorize page was opened, and without a code the hub must not have tried the token
  // endpoint either.
  EXPECT_TRUE(records(stand_in.record).empty());
}

}  // namespace
}  // namespace pellacrest::app
