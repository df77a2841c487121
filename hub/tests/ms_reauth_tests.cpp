// Re-sign-in of a Microsoft account after the flow: the new tokens are checked against the
// account's mail servers (a scripted IMAP server and aiosmtpd, reached through the host map)
// before anything is stored, then put to work; and the refusals, each leaving the account as
// it was. The flow itself runs against the endpoint stand-in in the last cases.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "connectors/channel_connector.hpp"
#include "connectors/imap/imap_protocol.hpp"
#include "connectors/net/host_map.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/random.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/email/ms_reauth.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/vault/vault.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
namespace ctest = connectors::testing;
using Json = nlohmann::ordered_json;
using boost::asio::awaitable;
using namespace std::chrono_literals;

bool aiosmtpd_installed() {
  // The path is checked first, so no command is started where the interpreter is absent. The
  // import then exits with 0 only if the module can be loaded.
  return ctest::file_exists("/usr/bin/python3") && ctest::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
}

struct PeerCerts {
  ctest::TempDir dir;
  bool ok = ctest::make_ca_and_leaf(dir, "ca", "mail",
                                    "DNS:localhost,IP:127.0.0.1,DNS:outlook.office365.com,DNS:smtp.office365.com");
  std::string ca_pem = ok ? ctest::read_file(dir / "ca.crt") : "";
  std::string cert() const { return dir / "mail.crt"; }
  std::string key() const { return dir / "mail.key"; }
};

// Events can arrive from the runtime's threads while the test body counts them, so both sides take
// the mutex.
struct Events final : HubNotifier {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  void send(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(event), std::move(payload));
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](auto& e) { return e.first == event; }));
  }
};

// An IMAP server that takes XOAUTH2 with `token` only; `gate` holds the greeting until set.
ctest::FakeImapServer::Script imap_script(std::string expected_line, std::atomic<bool>* connected = nullptr,
                                          std::atomic<bool>* gate = nullptr) {
  // A coroutine lambda reads its captures through the closure object, so that object has to
  // outlive the sessions it starts. The two flags are borrowed and must live as long.
  return [expected_line, connected, gate](ctest::FakeSession& s) -> awaitable<void> {
    // Set before the greeting: a test that sees this flag knows that the client has connected and
    // is held at the gate.
    if (connected) *connected = true;
    while (gate && !gate->load()) co_await s.sleep(20ms);
    co_await s.send("* OK ready\r\n");
    for (;;) {
      auto line = co_await s.read_line();
      if (!line) break;
      // The tag is the text up to the first blank. IMAP clients match a tagged reply to their
      // command by it, so each final answer repeats it.
      const std::string tag = line->substr(0, line->find(' '));
      if (line->find("AUTHENTICATE XOAUTH2") != std::string::npos) {
        // The "+" line asks the client for its credentials, which then arrive as a line of their
        // own without a tag.
        co_await s.send("+ \r\n");
        auto payload = co_await s.read_line();
        if (!payload) break;
        // The whole response is compared, so a wrong user fails as well as a wrong token. The
        // session stays open after the NO and reads the next command; without the continue, the
        // refusal would be followed by an OK.
        if (*payload != expected_line) {
          co_await s.send(tag + " NO [AUTHENTICATIONFAILED] invalid token\r\n");
          continue;
        }
      }
      // EXAMINE needs its UIDVALIDITY line before the tagged OK. Other commands get the bare OK.
      if (line->find("EXAMINE") != std::string::npos) co_await s.send("* OK [UIDVALIDITY 5] ok\r\n");
      co_await s.send(tag + " OK done\r\n");
    }
  };
}

// Fixture with one Microsoft account whose old tokens end in 0, while apply() offers tokens ending
// in 1. What is found in the vault and in the token cache afterwards thus tells whether the
// sign-in was stored. The servers are not started by SetUp; a test that needs them calls
// start_servers.
class MsReauth : public ::testing::Test {
 protected:
  static constexpr const char* kId = "ch_MSREAUTH";
  static constexpr const char* kUser = "alice@contoso.example";
  // The blanks inside the braces matter: a successful run stores compact JSON, so equality with
  // this text shows that the secret was not even rewritten with the same content.
  static constexpr const char* kStoredSecret =
      R"({ "oauth": { "provider": "microsoft", "refreshToken": "RT-0", "username": "alice@contoso.example" } })";

  void SetUp() override {
    auto store = hub_store_open_in_memory();
    ASSERT_TRUE(store.has_value());
    state_ = hub_runtime_build(runtime_, "bz_test", "dv_test", DeviceProfile::desktop_ac, std::move(*store));
    // The path and the vault must both be in place before add_account, which saves the channels
    // file and writes the secret.
    state_->channels_path = fs::path(data_.path()) / "channels.json";
    auto vault = vault_open(fs::path(data_.path()) / "vault.db", core::SecretBytes(core::random_bytes(32)));
    ASSERT_TRUE(vault.has_value());
    state_->vault.lock_ignoring_poison()->emplace(std::move(*vault));
    add_account(kId, kStoredSecret, "outlook.office365.com", "smtp.office365.com");
    ms_token_cache_put(*state_, kId, OAuthTokenEntry{"AT-0", "RT-0", 1});
    hub_set_notifier(*state_, events_);
    // Replaces the real sync pass by one that notes the account id, so a test can see that syncing
    // was started without serving any mail. The guard is never held across a suspension, as the
    // body awaits nothing.
    state_->hooks.lock_ignoring_poison()->sync_pass = [this](HubStateHandle, std::string id) -> core::Task<HubResult> {
      std::lock_guard lock(synced_mutex_);
      synced_.push_back(id);
      co_return HubResult{};
    };
  }
  void TearDown() override {
    // Tasks are aborted while the runtime still runs. The check covers a SetUp that failed before
    // the state was built, since TearDown runs then too. The host map is not part of the state, so
    // it is cleared here to keep one test's ports out of the next.
    if (state_) runtime_abort_all_tasks(*state_);
    connectors::mail_host_map_clear();
    runtime_.stop();
  }

  // Puts an account in the three places the hub looks: the registry, the channels file and the
  // vault. An existing id is overwritten. The sender address and user names are kUser for each
  // account, whatever its secret says.
  void add_account(const std::string& id, std::string secret, const std::string& imap_host, const std::string& smtp_host) {
    Json settings{{"label", "Work"},
                  {"senderAddress", kUser},
                  {"imap", {{"host", imap_host}, {"port", 993}, {"security", "tls"}, {"folder", "INBOX"}, {"username", kUser}}},
                  {"smtp", {{"host", smtp_host}, {"port", 587}, {"security", "starttls"}, {"username", kUser}}},
                  {"firstSyncDays", 30},
                  {"firstSyncMaxMessages", 500}};
    (*hub_channels_write(*state_))[id] =
        Json{{"channelAccountId", id},   {"kind", "email_imap"}, {"label", "Work"},      {"senderAddress", kUser},
             {"accessMode", "direct_key_sync"}, {"readOnly", false}, {"settings", settings}, {"connectedAtMs", 1}};
    ASSERT_TRUE(channels_file_save(*state_).has_value());
    ASSERT_TRUE(channel_secret_put_json(vault_ref(), id, secret));
  }

  // The first star goes through the lock, the second through the optional. The vault must
  // therefore be open: do not call this while a test has taken the vault out of the state.
  Vault& vault_ref() { return **state_->vault.lock_ignoring_poison(); }
  std::string stored_secret(const std::string& id = kId) {
    auto plain = vault_ref().get_plaintext("channel:" + id);
    // A failed read and an absent entry both give "(none)", which equals no real secret, so
    // comparisons fail with a readable value.
    if (!plain || !plain->has_value()) return "(none)";
    return std::string(core::as_chars((*plain)->view()));
  }
  std::expected<std::string, core::AppError> apply(const std::string& id = kId) {
    // Blocks until the attempt has ended, so the caller can look at the state right away.
    return runtime_.block_on(ms_reauth_apply(state_, id, connectors::MicrosoftTokens{"AT-1", "RT-1", 4'000'000'000'000}));
  }
  std::vector<std::string> synced() {
    std::lock_guard lock(synced_mutex_);
    return synced_;
  }

  // The mail servers of the account: IMAP takes only `imap_token`, SMTP only AT-1.
  bool start_servers(const std::string& imap_token, std::atomic<bool>* connected = nullptr,
                     std::atomic<bool>* gate = nullptr) {
    if (!certs_.ok || !aiosmtpd_installed()) return false;
    // The expected line is built with the connectors' own function from kUser and the token, so
    // the script follows the format that the client sends.
    imap_ = std::make_unique<ctest::FakeImapServer>(imap_script(connectors::xoauth2_initial_response(kUser, imap_token),
                                                                connected, gate),
                                                    ctest::FakeImapServer::Tls::implicit, certs_.cert(), certs_.key());
    // The server needs a thread of its own, because the test thread is blocked in apply() while
    // the client talks to it.
    imap_thread_ = std::thread([this] { imap_->io().run(); });
    // The SMTP peer takes AT-1 whatever imap_token is. With "AT-other" the refusal can thus come
    // from IMAP alone.
    smtpd_ = std::make_unique<ctest::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", ctest::source_dir() + "/tests/peers/smtpd.py", "--record", smtp_record_.path(), "--cert",
        certs_.cert(), "--key", certs_.key(), "--tls", "starttls", "--user", kUser, "--token", "AT-1"});
    if (!smtpd_->ready()) return false;
    // Mapped only now, as the ports are known once the servers run. The map also hands over the
    // test CA, without which the leaf certificate would not verify.
    connectors::mail_host_map_set("outlook.office365.com", {"127.0.0.1", imap_->port(), certs_.ca_pem});
    connectors::mail_host_map_set("smtp.office365.com", {"127.0.0.1", smtpd_->port(), certs_.ca_pem});
    return true;
  }
  void stop_imap() {
    if (!imap_) return;
    // The stop runs on the server's own thread, and the join comes before the reset, so the server
    // is not destroyed while that thread is still inside its io context. A second call finds no
    // server and returns.
    boost::asio::post(imap_->io(), [this] { imap_->io().stop(); });
    imap_thread_.join();
    imap_.reset();
  }
  // Runs after TearDown, also when a test ended early on a failed assertion. Destroying a
  // std::thread that is still joinable would end the whole program.
  ~MsReauth() override { stop_imap(); }

  // Declared first and so destroyed last: state_ is built on this runtime and has to go before it.
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  pellacrest::test::TempDir data_{"pellacrest-msreauth"};
  HubStateHandle state_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::mutex synced_mutex_;
  std::vector<std::string> synced_;
  PeerCerts certs_;
  ctest::TempDir smtp_record_;
  std::unique_ptr<ctest::FakeImapServer> imap_;
  std::thread imap_thread_;
  std::unique_ptr<ctest::PeerProcess> smtpd_;
};

// Checks the same two conditions as start_servers, which would only return false, and names the
// package to install.
#define REQUIRE_MAIL_PEERS()                                                                                    \
  REQUIRE_PEER(certs_.ok, "the openssl command for test certificates (package openssl)");                       \
  REQUIRE_PEER(aiosmtpd_installed(), "aiosmtpd for /usr/bin/python3 (package python3-aiosmtpd)")

TEST_F(MsReauth, NewTokensGoToWork) {
  REQUIRE_MAIL_PEERS();
  ASSERT_TRUE(start_servers("AT-1"));
  auto done = apply();
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  EXPECT_EQ(*done, kUser);
  EXPECT_EQ(stored_secret(), R"({"oauth":{"provider":"microsoft","refreshToken":"RT-1","username":"alice@contoso.example"}})");
  EXPECT_EQ(ms_token_cache_get(*state_, kId), (OAuthTokenEntry{"AT-1", "RT-1", 4'000'000'000'000}));
  std::shared_ptr<connectors::EmailConnector> connector;
  {
    // The table is read in a block of its own: the shared pointer is copied out and the read
    // access ends before the calls below go to the state again.
    auto table = hub_account_connectors_read(*state_);
    ASSERT_TRUE(table->contains(kId));
    connector = table->at(kId);
  }
  // Storing the tokens is not enough. Both halves of the live connector must carry the new access
  // token, or mail would go on with AT-0.
  EXPECT_EQ(connector->config().imap.credentials, connectors::MailCredentials::xoauth2(kUser, "AT-1"));
  EXPECT_EQ(connector->config().smtp.credentials, connectors::MailCredentials::xoauth2(kUser, "AT-1"));
  EXPECT_TRUE(hub_connector_registered(*state_, kId));
  EXPECT_EQ(events_->count("vadu://channel-state"), 1u);
  EXPECT_TRUE(hub_runtime_lock_tasks(*state_)->contains(kId)) << "the sync task runs";
  // The first pass runs in a background task after apply() has returned, so it is polled for, up
  // to 10 seconds.
  EXPECT_TRUE(pellacrest::testing::wait_until([&] { return !synced().empty(); }, 10s));
  // The peer's own log proves that SMTP was really asked to authenticate, and not IMAP alone.
  EXPECT_NE(ctest::read_file(smtp_record_ / std::string("events.log")).find(std::string("AUTH XOAUTH2 ") + kUser), std::string::npos);
}

TEST_F(MsReauth, RefusedSignInChangesNothing) {
  REQUIRE_MAIL_PEERS();
  // The IMAP script expects AT-other but apply() offers AT-1, so the check ends in a tagged NO.
  ASSERT_TRUE(start_servers("AT-other"));
  auto done = apply();
  ASSERT_FALSE(done);
  // The code is a C string. EXPECT_EQ would compare pointers, so the text comparison is needed.
  EXPECT_STREQ(done.error().code, "wrong_account");
  EXPECT_EQ(done.error().message, "Microsoft did not accept this sign-in for the channel's mailbox");
  EXPECT_EQ(stored_secret(), kStoredSecret);
  EXPECT_EQ(ms_token_cache_get(*state_, kId), (OAuthTokenEntry{"AT-0", "RT-0", 1}));
  EXPECT_FALSE(hub_connector_registered(*state_, kId));
  EXPECT_EQ(events_->count("vadu://channel-state"), 0u);
}

// The refusals that come before any server is asked.
TEST_F(MsReauth, RefusalsBeforeTheCheck) {
  add_account("ch_PASSWORD", R"({"imapPassword":"pw","smtp":{"mode":"sameAsImap"}})", "imap.example", "smtp.example");
  add_account("ch_NOSECRET", kStoredSecret, "imap.example", "smtp.example");
  // Deleting the entry after add_account leaves a registry record without a secret, which must be
  // told apart from an unknown id.
  ASSERT_TRUE(vault_entry_delete(vault_ref(), "channel:ch_NOSECRET"));
  struct Case {
    std::string id;
    const char* code;
    std::string message;
  } cases[] = {
      {"ch_PASSWORD", "settings_invalid", "this channel is not signed in with Microsoft"},
      {"ch_NOSECRET", "settings_invalid", "the channel secret is missing"},
      {"ch_UNKNOWN", "channel_not_found", "no such channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto done = apply(c.id);
    ASSERT_FALSE(done);
    EXPECT_STREQ(done.error().code, c.code);
    EXPECT_EQ(done.error().message, c.message);
  }
  EXPECT_EQ(stored_secret("ch_PASSWORD"), R"({"imapPassword":"pw","smtp":{"mode":"sameAsImap"}})");

  // Moving from an optional leaves it engaged, so the reset is what makes the vault look closed.
  // Each lock ends with its statement, which leaves it free for apply().
  auto vault = std::move(*state_->vault.lock_ignoring_poison());
  state_->vault.lock_ignoring_poison()->reset();
  auto closed = apply();
  ASSERT_FALSE(closed);
  EXPECT_STREQ(closed.error().code, "vault_unavailable");
  EXPECT_EQ(closed.error().message, "the vault is not open");
  // Put back because stored_secret below goes through vault_ref, which needs an open vault.
  state_->vault.lock_ignoring_poison()->emplace(std::move(*vault));

  // Comes last, as the flag stays set for the rest of the test. The account is otherwise fit for a
  // sign-in, so the answer can only come from the pending reset.
  state_->reset_pending = true;
  auto reset = apply();
  ASSERT_FALSE(reset);
  EXPECT_STREQ(reset.error().code, "restart_required");
  EXPECT_EQ(stored_secret(), kStoredSecret);
  EXPECT_FALSE(hub_connector_registered(*state_, kId));
}

// A disconnect asked for while the new sign-in is being checked waits for the account's lock.
TEST_F(MsReauth, DisconnectWaitsForTheLock) {
  REQUIRE_MAIL_PEERS();
  std::atomic<bool> connected{false};
  std::atomic<bool> gate{false};
  ASSERT_TRUE(start_servers("AT-1", &connected, &gate));
  std::atomic<bool> reauth_done{false};
  std::atomic<bool> disconnect_done{false};
  std::atomic<bool> disconnect_after_reauth{false};
  // State and flags are passed as parameters, not captured: the closure is a temporary that dies
  // with this statement, while parameters are copied into the coroutine's frame and live as long
  // as it does.
  runtime_.spawn_detached([](HubStateHandle state, std::atomic<bool>* done) -> core::Task<void> {
    connectors::MicrosoftTokens tokens{"AT-1", "RT-1", 4'000'000'000'000};
    (void)co_await ms_reauth_apply(state, kId, tokens);
    *done = true;
  }(state_, &reauth_done));
  // Once the client has connected, the re-sign-in is in the middle of its check, and the closed
  // gate keeps it there. Only then is the disconnect started, which fixes the order of the two.
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return connected.load(); }, 20s));
  runtime_.spawn_detached([](HubStateHandle state, std::atomic<bool>* reauth, std::atomic<bool>* done,
                             std::atomic<bool>* ordered) -> core::Task<void> {
    (void)co_await disconnect_channel(state, kId);
    *ordered = reauth->load();
    *done = true;
  }(state_, &reauth_done, &disconnect_done, &disconnect_after_reauth));
  // That something does not happen cannot be polled for, so the disconnect gets a fixed time in
  // which it would have finished had nothing held it.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(disconnect_done.load()) << "the disconnect waits";
  gate = true;
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return disconnect_done.load(); }, 30s));
  // The disconnect task sets this flag before its done flag, so the value is final here.
  EXPECT_TRUE(disconnect_after_reauth.load());
  // With the disconnect last, the re-sign-in cannot write the account back after its removal.
  EXPECT_FALSE(hub_channels_read(*state_)->contains(kId)) << "the account is gone afterwards";
}

// ---- the whole command with the flow, against the endpoint stand-in ----

// Follows the authorize address and its one redirect, as a browser would.
class FollowingBrowser final : public connectors::SignInHost {
 public:
  ~FollowingBrowser() override {
    // The requests may still be running when the flow has returned, so the thread is joined before
    // the object goes.
    if (worker_.joinable()) worker_.join();
  }
  bool open_browser(const std::string& url) override {
    opened = url;
    // The requests block, and the flow must meanwhile get on to receive the callback, so they run
    // on a separate thread. Use a fresh object for each sign-in: assigning to a thread that is
    // still joinable ends the program.
    worker_ = std::thread([url] {
      core::HttpRequest first;
      first.url = url;
      auto answer = core::http_send(first);
      if (!answer) return;
      for (const auto& [name, value] : answer->headers) {
        // Header names are case-insensitive in HTTP, so the name is lowered before it is compared.
        if (core::ascii_lower(name) != "location") continue;
        core::HttpRequest back;
        back.url = value;
        (void)core::http_send(back);
      }
    });
    return true;
  }
  void focus_main_window() override {}
  std::string opened;

 private:
  std::thread worker_;
};

TEST_F(MsReauth, CommandWithTheFlow) {
  REQUIRE_PEER(ctest::file_exists("/usr/bin/python3"), "/usr/bin/python3 for tests/peers/oauth_endpoints.py");
  {
    FollowingBrowser browser;
    // No client id has been set yet, so both commands must answer before a browser is opened; the
    // empty address below proves it.
    EXPECT_EQ(runtime_.block_on(ms_reauth_run(state_, kId, browser)), (Json{{"ok", false}, {"code", "not_configured"}}));
    EXPECT_EQ(runtime_.block_on(ms_sign_in_run(state_, "a@b", browser)), (Json{{"ok", false}, {"code", "not_configured"}}));
    EXPECT_EQ(browser.opened, "");
  }
  ctest::TempDir dir;
  auto endpoints = [&](std::string authorize, std::string token) {
    auto peer = std::make_unique<ctest::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", ctest::source_dir() + "/tests/peers/oauth_endpoints.py", "--record", dir / "requests.jsonl",
        "--authorize", authorize, "--token", token});
    // ASSERT_TRUE returns without a value and would not compile in a lambda that returns the peer.
    EXPECT_TRUE(peer->ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(peer->port()) + "/common/oauth2/v2.0";
    state_->ms_sign_in.client_id = "client-1";
    state_->ms_sign_in.flow.authorize_endpoint = base + "/authorize";
    state_->ms_sign_in.flow.token_endpoint = base + "/token";
    // Bounds the wait, so a callback that never arrives fails the case instead of hanging it.
    state_->ms_sign_in.flow.callback_wait = 20s;
    return peer;
  };
  {
    // A password account: the flow runs, then the refusal answers "refused".
    add_account("ch_PASSWORD", R"({"imapPassword":"pw","smtp":{"mode":"sameAsImap"}})", "imap.example", "smtp.example");
    auto peer = endpoints("code", "ok");
    // Declared after the peer and so destroyed first: its thread is joined while the endpoints
    // still answer.
    FollowingBrowser browser;
    // For this account ms_reauth_apply fails with "settings_invalid"; the command reports that as
    // "refused".
    EXPECT_EQ(runtime_.block_on(ms_reauth_run(state_, "ch_PASSWORD", browser)), (Json{{"ok", false}, {"code", "refused"}}));
    auto hint = connectors::query_parameter(browser.opened, "login_hint");
    EXPECT_EQ(hint, std::nullopt) << "no stored Microsoft user name to hint";
  }
  {
    auto peer = endpoints("code", "ok");
    FollowingBrowser browser;
    // An unknown channel keeps its own code and is not folded into "refused".
    EXPECT_EQ(runtime_.block_on(ms_reauth_run(state_, "ch_GONE", browser)), (Json{{"ok", false}, {"code", "channel_not_found"}}));
  }
  {
    // The hint is the stored user name; a denied sign-in answers the flow's code.
    auto peer = endpoints("denied", "ok");
    FollowingBrowser browser;
    EXPECT_EQ(runtime_.block_on(ms_reauth_run(state_, kId, browser)), (Json{{"ok", false}, {"code", "denied"}}));
    // The password account has the same user name in its settings and yet gave no hint, so the
    // hint comes from the Microsoft secret in the vault.
    EXPECT_EQ(connectors::query_parameter(browser.opened, "login_hint"), kUser);
    EXPECT_EQ(stored_secret(), kStoredSecret);
  }
}

}  // namespace
}  // namespace pellacrest::hub
