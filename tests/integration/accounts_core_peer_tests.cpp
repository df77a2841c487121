// Account checks and Microsoft token refresh against real peers: Dovecot and aiosmtpd for the
// connection test and its failure answers, scripted servers that echo the password back, and the
// token endpoint stand-in with a hub state over a real vault and "channels.json". Microsoft
// accounts must name Microsoft's hosts; the host map sends them to the loopback servers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include <nlohmann/json.hpp>

#include "hub/email/channel_status.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_state.hpp"
#include "connectors/channel_connector.hpp"
#include "connectors/connector_config.hpp"
#include "connectors/email_settings.hpp"
#include "connectors/imap/imap_protocol.hpp"
#include "connectors/net/host_map.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "hub/store/message_store.hpp"
#include "hub/vault/vault.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
namespace ctest = connectors::testing;
using Json = nlohmann::ordered_json;
using boost::asio::awaitable;

// Runs the import in the same interpreter that start_smtpd launches, so a package present only for
// another Python does not count. The path is tested first, and && then skips the command on a
// machine without it.
bool aiosmtpd_installed() {
  return ctest::file_exists("/usr/bin/python3") &&
         ctest::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
}

std::string b64(std::string_view text) { return core::base64_encode(core::as_bytes(text)); }

// Every form in which a password could come back from a server.
std::vector<std::string> password_forms(const std::string& user, const std::string& password) {
  // Builds the SASL PLAIN message: empty authorization identity, NUL, user, NUL, password. The
  // NULs are appended as single characters because += "\0" would append an empty C string, that is
  // nothing.
  std::string plain;
  plain += '\0';
  plain += user;
  plain += '\0';
  plain += password;
  // The password's own base64 is listed beside that of the PLAIN message because neither need
  // contain the other. With user alice the password starts at byte 7, one byte into a group of
  // three, so it is encoded with shifted bits.
  return {password, b64(password), b64(plain), connectors::imap_quote(password)};
}

// The first form of any of the passwords found in the text, or "".
std::string leaked_form(const std::string& text, const std::vector<std::vector<std::string>>& forms) {
  // Plain substring search. An empty form would match at position 0 and come back as "", which
  // reads as nothing found, so the passwords passed in must not be empty.
  for (const auto& list : forms) {
    for (const auto& form : list) {
      if (text.find(form) != std::string::npos) return form;
    }
  }
  return "";
}

// Sends the test's JSON through the connectors' own parsers and config builder, so an account here
// has to meet the same rules as any other that passes through them.
connectors::ConnectorConfig account_config(const Json& settings, const Json& secret) {
  auto s = connectors::email_settings_from_json(settings.dump());
  auto k = connectors::email_secret_from_json(secret.dump());
  EXPECT_TRUE(s.has_value() && k.has_value());
  auto config = connectors::email_connector_config("ch_CHECK", *s, *k, std::nullopt);
  // ASSERT_ macros return without a value and do not compile in a function that returns one. A
  // refused config is therefore reported here with its issues, and an empty config goes back to
  // the caller.
  EXPECT_TRUE(config.has_value()) << (config ? "" : connectors::config_issues_text(config.error()));
  return config ? *config : connectors::ConnectorConfig{};
}

// Binding to port 0 lets the system pick an unused port. The acceptor closes on return, so nothing
// listens there and a connect is refused, as long as no other process takes the port in between.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Certificates of the loopback servers: one CA, one leaf for 127.0.0.1 and Microsoft's hosts.
struct PeerCerts {
  // Default member initializers run in declaration order: the folder must exist before ok writes
  // the certificates into it, and ok must be known before ca_pem reads one back.
  ctest::TempDir dir;
  // The leaf carries the loopback address that password accounts connect to and the two host names
  // that Microsoft accounts are configured with, so one certificate serves both kinds of test.
  bool ok = ctest::make_ca_and_leaf(dir, "ca", "mail",
                                    "DNS:localhost,IP:127.0.0.1,DNS:outlook.office365.com,DNS:smtp.office365.com");
  // Stays empty when the certificates could not be made; tests check ok before they start a server
  // with cert() and key().
  std::string ca_pem = ok ? ctest::read_file(dir / "ca.crt") : "";
  std::string cert() const { return dir / "mail.crt"; }
  std::string key() const { return dir / "mail.key"; }
};

// Starts the SMTP script as a child process. The extra options, appended last, choose the TLS mode
// and either the login it accepts or a fixed answer to AUTH. Callers assert ready() before they
// rely on port().
std::unique_ptr<ctest::PeerProcess> start_smtpd(const PeerCerts& certs, const std::string& record,
                                                std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", ctest::source_dir() + "/tests/peers/smtpd.py", "--record", record,
                                   "--cert", certs.cert(), "--key", certs.key()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<ctest::PeerProcess>(argv);
}

// ---- password accounts against Dovecot and aiosmtpd ----

class AccountCheckPeers : public testing::DovecotSuite {
 protected:
  void SetUp() override {
    DovecotSuite::SetUp();
    // A fatal failure in the base SetUp returns from that function only. Without this check the
    // lines below would go on with a suite that is not running.
    if (set_up_failed()) return;
    REQUIRE_PEER(aiosmtpd_installed(), "aiosmtpd for /usr/bin/python3 (package python3-aiosmtpd)");
    REQUIRE_PEER(certs_.ok, "the openssl command for test certificates (package openssl)");
    // The SMTP password differs from Dovecot's "secret", so a connector that mixed up the two
    // sides' passwords could not pass.
    smtpd_ = start_smtpd(certs_, records_ / "smtp", {"--tls", "implicit", "--user", "alice", "--password", kSmtpPassword});
    ASSERT_TRUE(smtpd_->ready());
  }

  // An smtp_port of 0 means the server started in SetUp; another value points the SMTP side
  // elsewhere while IMAP still goes to Dovecot.
  connectors::ConnectorConfig config(const std::string& imap_password, const std::string& smtp_password,
                                     std::uint16_t smtp_port = 0) {
    // Dovecot and the SMTP server have certificates from different CAs, so extraCaPem joins both
    // PEM texts. With one of them missing, that side would fail on its certificate before any
    // login.
    Json settings{{"label", "Alice"},
                  {"senderAddress", "alice@example.com"},
                  {"imap", {{"host", "127.0.0.1"}, {"port", dovecot_.imaps_port}, {"security", "tls"},
                            {"folder", "INBOX"}, {"username", "alice"}}},
                  {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port ? smtp_port : smtpd_->port()},
                            {"security", "tls"}, {"username", "alice"}}},
                  {"firstSyncDays", 30},
                  {"firstSyncMaxMessages", 500},
                  {"extraCaPem", dovecot_.ca_pem + certs_.ca_pem}};
    Json secret{{"imapPassword", imap_password}, {"smtp", {{"mode", "password"}, {"password", smtp_password}}}};
    return account_config(settings, secret);
  }

  std::expected<void, core::AppError> test(const connectors::ConnectorConfig& config,
                                           const std::vector<std::string>& passwords) {
    // The list given to connection_test holds the passwords as typed, followed by the strings
    // credential_secret_strings takes from the config. The tests then look for the passwords'
    // forms in the resulting error.
    std::vector<std::string> secrets = passwords;
    for (auto& s : hub::credential_secret_strings(config)) secrets.push_back(std::move(s));
    return runtime_.block_on(hub::connection_test(config, std::move(secrets)));
  }

  static constexpr const char* kSmtpPassword = "smtp-pass-42";
  // Members are destroyed in reverse order, so the certificate and record folders, declared before
  // smtpd_, outlive the process handle that was given their paths.
  PeerCerts certs_;
  ctest::TempDir records_;
  std::unique_ptr<ctest::PeerProcess> smtpd_;
  core::Runtime runtime_{core::Runtime::Options{2, 2}};
};


TEST_F(AccountCheckPeers, BothSidesPass) {
  auto result = test(config("secret", kSmtpPassword), {"secret", kSmtpPassword});
  // The text after << is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(result.has_value()) << result.error().code << ": " << result.error().message;
}

// Runs three failing logins through the same steps. Each must give its own code, name the side
// both in extra and as a prefix of the message, and show neither password.
TEST_F(AccountCheckPeers, FailuresNameTheirSideAndHideThePasswords) {
  struct Case {
    const char* name;
    std::string imap_password;
    std::string smtp_password;
    // When set, the SMTP side gets a port from free_port() in place of the running server.
    bool dead_smtp_port;
    const char* code;
    const char* side;
  };
  // The second and third rows keep the right IMAP password, so that side passes and the failure
  // has to come from SMTP. A refused login is auth_failed for IMAP but smtp_auth_failed for SMTP.
  const std::vector<Case> cases = {
      {"wrong IMAP password", "wrong-imap-pw", kSmtpPassword, false, "auth_failed", "imap"},
      {"wrong SMTP password", "secret", "wrong-smtp-pw", false, "smtp_auth_failed", "smtp"},
      {"no SMTP server", "secret", kSmtpPassword, true, "host_unreachable", "smtp"},
  };
  for (const auto& c : cases) {
    // A 0 here makes config() fall back to the port of the running server.
    auto cfg = config(c.imap_password, c.smtp_password, c.dead_smtp_port ? free_port() : 0);
    auto result = test(cfg, {c.imap_password, c.smtp_password});
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_STREQ(result.error().code, c.code) << c.name << ": " << result.error().message;
    EXPECT_EQ(result.error().extra.value_or(Json()).value("side", ""), c.side) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(std::string(c.side) + ": ")) << result.error().message;
    // Searches the JSON built from the whole error, not the message alone, and for both passwords:
    // the right one must stay out of the answer just as much as the wrong one.
    const std::string answer = core::command_failure_json(result.error()).dump();
    EXPECT_EQ(leaked_form(answer, {password_forms("alice", c.imap_password), password_forms("alice", c.smtp_password)}),
              "")
        << c.name << ": " << answer;
  }
}

// ---- servers that repeat the password back ----

class EchoedPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(certs_.ok, "the openssl command for test certificates (package openssl)");
  }
  // Both ports are parameters because each test brings its own servers. The folder and the
  // first-sync limits are left out, so these settings also rely on the parser accepting their
  // absence.
  connectors::ConnectorConfig config(std::uint16_t imap_port, std::uint16_t smtp_port) {
    Json settings{{"label", "Echo"},
                  {"senderAddress", "alice@example.com"},
                  {"imap", {{"host", "127.0.0.1"}, {"port", imap_port}, {"security", "tls"}, {"username", "alice"}}},
                  {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "tls"}, {"username", "alice"}}},
                  {"extraCaPem", certs_.ca_pem}};
    // With sameAsImap no separate SMTP password is given, so kPassword is the one password in play
    // on both sides and the one to search for afterwards.
    Json secret{{"imapPassword", kPassword}, {"smtp", {{"mode", "sameAsImap"}}}};
    return account_config(settings, secret);
  }
  std::vector<std::string> secrets(const connectors::ConnectorConfig& cfg) {
    std::vector<std::string> out = {kPassword};
    for (auto& s : hub::credential_secret_strings(cfg)) out.push_back(std::move(s));
    return out;
  }
  // Quote and backslash make the IMAP quoted form differ from the password itself.
  static constexpr const char* kPassword = R"(pa"ss\word-77)";
  PeerCerts certs_;
};

// The server repeats the login command twice, in an untagged BAD and in the tagged one, so the
// password comes back quoted and in base64. Neither form may reach the error that connection_test
// returns.
TEST_F(EchoedPassword, ImapBadQuotingTheLoginLeavesNoTrace) {
  std::string login_line;
  ctest::FakeImapServer server(
      [&](ctest::FakeSession& s) -> awaitable<void> {
        co_await s.send("* OK ready\r\n");
        auto line = co_await s.read_line();
        // A client that hangs up before its login leaves login_line empty, and the check for the
        // quoted password below then fails.
        if (!line) co_return;
        login_line = *line;
        const std::string password = std::string(kPassword);
        // This untagged line arrives before the command is completed, so text from it can be
        // picked up separately from the tagged answer.
        co_await s.send("* BAD [CLIENTBUG] you sent: " + *line + " (" + b64(password) + ")\r\n");
        // The tag is the text before the first space: for a line starting "A1 LOGIN", find gives 2
        // and substr gives "A1". The client needs its own tag back to see that the command has
        // ended.
        co_await s.send(line->substr(0, line->find(' ')) + " BAD parse error in " + *line + "\r\n");
        co_await s.drain();
      },
      ctest::FakeImapServer::Tls::implicit, certs_.cert(), certs_.key());
  // Nothing listens on the SMTP port. The login fails on the IMAP side, and the check of "side"
  // below makes sure that this is the failure reported.
  auto cfg = config(server.port(), free_port());
  // This fixture has no Runtime of its own; run() of the fake server drives the connection test to
  // its result.
  auto result = server.run(hub::connection_test(cfg, secrets(cfg)));
  ASSERT_FALSE(result.has_value());
  // Proves that the password really went out in quoted form. Without this, a client that failed
  // before its login would also show no trace of it.
  EXPECT_NE(login_line.find(connectors::imap_quote(kPassword)), std::string::npos) << login_line;
  EXPECT_EQ(result.error().extra.value_or(Json()).value("side", ""), "imap");
  const std::string answer = core::command_failure_json(result.error()).dump();
  EXPECT_EQ(leaked_form(answer, {password_forms("alice", kPassword)}), "") << answer;
}

TEST_F(EchoedPassword, SmtpEchoOfAuthPlainLeavesNoTrace) {
  REQUIRE_PEER(aiosmtpd_installed(), "aiosmtpd for /usr/bin/python3 (package python3-aiosmtpd)");
  std::string plain;
  // The same message as in password_forms, with the NULs again appended one by one. Its base64 is
  // what the client sends for AUTH PLAIN, so the reply below repeats the client's own text.
  plain += '\0';
  plain += "alice";
  plain += '\0';
  plain += kPassword;
  ctest::TempDir record;
  // The fixed 535 reply refuses the login and carries the password twice: inside the base64 of the
  // PLAIN message and in clear.
  auto smtpd = start_smtpd(certs_, record / "smtp",
                           {"--tls", "implicit", "--auth-reply",
                            "535 5.7.8 AUTH PLAIN " + b64(plain) + " rejected for " + kPassword});
  ASSERT_TRUE(smtpd->ready());
  // The IMAP side passes, so the SMTP side is checked.
  ctest::FakeImapServer imap(
      [](ctest::FakeSession& s) -> awaitable<void> {
        co_await s.send("* OK ready\r\n");
        // Answers OK to whatever command comes, under that command's tag, so the script need not
        // follow the exact list of commands the connector sends. The loop ends when the client
        // closes the connection.
        for (;;) {
          auto line = co_await s.read_line();
          if (!line) break;
          const std::string tag = line->substr(0, line->find(' '));
          // UIDVALIDITY has to go out before the tagged OK below, because that OK ends the command
          // and with it the data belonging to EXAMINE.
          if (line->find("EXAMINE") != std::string::npos) co_await s.send("* OK [UIDVALIDITY 5] ok\r\n");
          co_await s.send(tag + " OK done\r\n");
        }
      },
      ctest::FakeImapServer::Tls::implicit, certs_.cert(), certs_.key());
  auto cfg = config(imap.port(), smtpd->port());
  auto result = imap.run(hub::connection_test(cfg, secrets(cfg)));
  ASSERT_FALSE(result.has_value());
  EXPECT_STREQ(result.error().code, "smtp_auth_failed") << result.error().message;
  const std::string answer = core::command_failure_json(result.error()).dump();
  EXPECT_EQ(leaked_form(answer, {password_forms("alice", kPassword)}), "") << answer;
  // The server's log shows that the client did get as far as AUTH PLAIN; an earlier failure would
  // leave nothing to hide and prove nothing.
  EXPECT_NE(ctest::read_file(record / "smtp/events.log").find("AUTH PLAIN alice"), std::string::npos);
}

// ---- Microsoft token refresh ----

std::atomic<std::int64_t> g_now{0};
// The clock source is set as the address of a plain function, which cannot carry a value, so the
// time sits in a global. It is atomic because the refresh may read it on a runtime thread.
std::int64_t pinned_now() { return g_now.load(); }

// Each test starts with one Microsoft account whose refresh token RT-0 is in the token cache and
// the vault, with no access token and no connector. The tests call refresh() and then compare
// cache, vault, channel file, connector table and the requests the endpoint recorded.
class MsRefresh : public ::testing::Test {
 protected:
  static constexpr const char* kId = "ch_MSREFRESH";
  static constexpr const char* kUser = "alice@contoso.example";
  // Spaced out so that any rewrite of the secret shows.
  static constexpr const char* kStoredSecret =
      R"({ "oauth": { "provider": "microsoft", "refreshToken": "RT-0", "username": "alice@contoso.example" } })";

  void SetUp() override {
    REQUIRE_PEER(ctest::file_exists("/usr/bin/python3"), "/usr/bin/python3 for tests/peers/oauth_endpoints.py");
    auto store = hub::hub_store_open_in_memory();
    ASSERT_TRUE(store.has_value());
    state_ = hub_runtime_build(runtime_, "bz_test", "dv_test", hub::DeviceProfile::desktop_ac, std::move(*store));
    // Points the hub at the temporary folder before anything is saved; channels_file_save below
    // and file_record() later both use this path.
    state_->channels_path = fs::path(data_.path()) / "channels.json";
    auto vault = hub::vault_open(fs::path(data_.path()) / "vault.db", core::SecretBytes(core::random_bytes(32)));
    ASSERT_TRUE(vault.has_value());
    // The hub keeps its vault in an optional behind a lock. It must be filled before the next
    // step, since vault_ref() dereferences it.
    state_->vault.lock_ignoring_poison()->emplace(std::move(*vault));
    std::string secret = kStoredSecret;
    // Stored as raw JSON text, so stored_secret() can later be compared with kStoredSecret
    // character by character, spaces included.
    ASSERT_TRUE(hub::channel_secret_put_json(vault_ref(), kId, secret));

    // Hosts and ports are the public ones. The loopback ports never enter the settings; a test
    // that really connects redirects the two names through the host map.
    Json settings{{"label", "Work"},
                  {"senderAddress", kUser},
                  {"imap", {{"host", "outlook.office365.com"}, {"port", 993}, {"security", "tls"},
                            {"folder", "INBOX"}, {"username", kUser}}},
                  {"smtp", {{"host", "smtp.office365.com"}, {"port", 587}, {"security", "starttls"},
                            {"username", kUser}}},
                  {"firstSyncDays", 30},
                  {"firstSyncMaxMessages", 500}};
    (*hub::hub_channels_write(*state_))[kId] = Json{{"channelAccountId", kId},  {"kind", "email_imap"},
                                               {"label", "Work"},          {"senderAddress", kUser},
                                               {"accessMode", "direct_key_sync"}, {"readOnly", false},
                                               {"settings", settings},      {"connectedAtMs", 1},
                                               {"signIn", "microsoft"}};
    // Puts the account on disk without a lastErrorCode, so a code that file_record() finds later
    // must come from a refresh.
    ASSERT_TRUE(hub::channels_file_save(*state_).has_value());
    // An empty access token with expiry 0 is due for renewal, so the first refresh() of a test
    // goes to the endpoint unless the test changes this entry.
    hub::ms_token_cache_put(*state_, kId, hub::OAuthTokenEntry{"", "RT-0", 0});
  }

  // The clock source and the host map belong to the process, not to this fixture. Left in place,
  // they would give later tests a fixed time or send their mail hosts to servers that are gone.
  void TearDown() override {
    core::set_clock_source_for_testing(nullptr);
    connectors::mail_host_map_clear();
  }

  // The lock is released as soon as the reference is returned, so call this only while no refresh
  // is running on another thread. The tests join their threads before they read the vault.
  hub::Vault& vault_ref() { return **state_->vault.lock_ignoring_poison(); }

  // The mode picks the endpoint's answer, and the delay holds that answer back so that a test can
  // act while a request is open. Call it before refresher(), which takes the port from token_.
  void start_token(const std::string& mode, int delay_ms = 0) {
    token_ = std::make_unique<ctest::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", ctest::source_dir() + "/tests/peers/oauth_endpoints.py", "--record", requests_path(),
        "--token", mode, "--delay-ms", std::to_string(delay_ms)});
    ASSERT_TRUE(token_->ready());
  }
  std::string requests_path() const { return fs::path(data_.path()) / "requests.jsonl"; }
  // The endpoint script records one JSON object per line. If the file does not exist, the stream
  // fails to open, the loop ends at once and the list is empty, which counts as no requests.
  std::vector<Json> token_requests() const {
    std::vector<Json> out;
    std::ifstream in(requests_path());
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Without a running endpoint the URL falls back to port 1. The case without a client id uses
  // that, as its refusal must come before any request is sent.
  MsTokenRefresher refresher() const {
    return MsTokenRefresher{"client-123",
                            "http://127.0.0.1:" + std::to_string(token_ ? token_->port() : 1) + "/common/oauth2/v2.0/token"};
  }
  // Blocks the calling thread until the refresh has ended, so tests that need two at once, or a
  // step in the middle of one, call it from threads of their own.
  std::expected<void, core::AppError> refresh(MsTokenRefresher r) {
    return runtime_.block_on(hub::refresh_microsoft_token(state_, kId, std::move(r)));
  }
  std::expected<void, core::AppError> refresh() { return refresh(refresher()); }

  // Reads the entry's text directly instead of parsing it, so even a rewrite with equal content
  // shows. The key is "channel:" plus the account id, and the two checks tell a failed read from a
  // missing entry.
  std::string stored_secret() {
    auto plain = vault_ref().get_plaintext(std::string("channel:") + kId);
    EXPECT_TRUE(plain.has_value() && plain->has_value());
    return std::string(core::as_chars((*plain)->view()));
  }
  // Reads the file on disk, not the hub's registry, so it shows what was really saved. at() throws
  // if the account is missing, which fails the test.
  Json file_record() {
    std::ifstream in(*state_->channels_path);
    return Json::parse(in).at(kId);
  }
  bool connector_installed() { return hub::hub_account_connectors_read(*state_)->contains(kId); }

  // Declaration order matters: state_ is built on runtime_ and has its vault and channel file in
  // data_, so it must be destroyed before both.
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  pellacrest::test::TempDir data_{"pellacrest-msrefresh"};
  HubStateHandle state_;
  std::unique_ptr<ctest::PeerProcess> token_;
};

// Follows one refresh from the form sent to the endpoint, through cache and vault, to the rebuilt
// connector, and then lets that connector sign in to two servers with the new token.
TEST_F(MsRefresh, NewTokensReachCacheVaultAndAWorkingConnector) {
  PeerCerts certs;
  REQUIRE_PEER(certs.ok, "the openssl command for test certificates (package openssl)");
  REQUIRE_PEER(aiosmtpd_installed(), "aiosmtpd for /usr/bin/python3 (package python3-aiosmtpd)");
  start_token("ok");
  ASSERT_TRUE(refresh().has_value());

  const auto requests = token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/common/oauth2/v2.0/token");
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
  // The form is compared as a list of pairs, so a missing, additional or reordered field fails the
  // test.
  EXPECT_EQ(requests[0]["form"], Json::array({Json::array({"client_id", "client-123"}),
                                              Json::array({"grant_type", "refresh_token"}),
                                              Json::array({"refresh_token", "RT-0"}),
                                              Json::array({"scope", std::string(connectors::kMicrosoftScope)})}));
  auto cached = hub::ms_token_cache_get(*state_, kId);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->access_token, "AT-1");
  EXPECT_EQ(cached->refresh_token, "RT-1");
  // The clock is real here, so the expiry is compared with a tolerance: 7200000 ms is two hours,
  // give or take one minute.
  EXPECT_NEAR(static_cast<double>(cached->expires_at_ms - core::now_unix_ms()), 7200000.0, 60000.0);
  // Only the refresh token is replaced. The text is now compact, unlike the spaced original, and
  // the access token AT-1 does not appear in the vault.
  EXPECT_EQ(stored_secret(),
            R"({"oauth":{"provider":"microsoft","refreshToken":"RT-1","username":"alice@contoso.example"}})");

  std::shared_ptr<connectors::EmailConnector> connector;
  {
    // The inner block lets go of the table's read guard before the hub is asked again below. The
    // shared_ptr copied out keeps the connector alive beyond it.
    auto connectors_table = hub::hub_account_connectors_read(*state_);
    ASSERT_TRUE(connectors_table->contains(kId));
    connector = connectors_table->at(kId);
  }
  EXPECT_EQ(connector->config().smtp.credentials, connectors::MailCredentials::xoauth2(kUser, "AT-1"));
  EXPECT_TRUE(hub::hub_connector_registered(*state_, kId));

  // The rebuilt connector signs in with the new token on both sides.
  std::string imap_token_line;
  ctest::FakeImapServer imap(
      [&](ctest::FakeSession& s) -> awaitable<void> {
        co_await s.send("* OK ready\r\n");
        for (;;) {
          auto line = co_await s.read_line();
          if (!line) break;
          // Taken before the payload is read: the OK that ends the exchange must carry the tag of
          // the AUTHENTICATE command, and the payload line has none.
          const std::string tag = line->substr(0, line->find(' '));
          if (line->find("AUTHENTICATE XOAUTH2") != std::string::npos) {
            // The bare "+" asks the client to go on; the token then arrives on a line of its own,
            // which is kept for the check at the end.
            co_await s.send("+ \r\n");
            auto payload = co_await s.read_line();
            if (!payload) break;
            imap_token_line = *payload;
          }
          if (line->find("EXAMINE") != std::string::npos) co_await s.send("* OK [UIDVALIDITY 5] ok\r\n");
          co_await s.send(tag + " OK done\r\n");
        }
      },
      ctest::FakeImapServer::Tls::implicit, certs.cert(), certs.key());
  // connector->check() runs on runtime_, so the fake server needs a thread for its own io_context;
  // otherwise nothing would answer the client.
  std::thread imap_thread([&] { imap.io().run(); });
  ctest::TempDir record;
  auto smtpd = start_smtpd(certs, record / "smtp", {"--tls", "starttls", "--user", kUser, "--token", "AT-1"});
  ASSERT_TRUE(smtpd->ready());
  // The connector keeps Microsoft's host names in its config. The map leads each to a loopback
  // port and supplies the CA, which the settings of this account do not contain.
  connectors::mail_host_map_set("outlook.office365.com", {"127.0.0.1", imap.port(), certs.ca_pem});
  connectors::mail_host_map_set("smtp.office365.com", {"127.0.0.1", smtpd->port(), certs.ca_pem});
  auto report = runtime_.block_on(connector->check());
  // The stop is posted to the server's own context, and the join comes before imap_token_line is
  // read, because the server thread writes that string.
  boost::asio::post(imap.io(), [&] { imap.io().stop(); });
  imap_thread.join();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_TRUE(report->ok) << report->detail;
  EXPECT_EQ(imap_token_line, connectors::xoauth2_initial_response(kUser, "AT-1"));
  EXPECT_NE(ctest::read_file(record / "smtp/events.log").find(std::string("AUTH XOAUTH2 ") + kUser),
            std::string::npos);
}

TEST_F(MsRefresh, TwoAtOnceSendOneRequest) {
  // The 300 ms delay keeps the first request open long enough for the other thread to arrive. Both
  // calls must succeed on the one answer; a second request would show as a second recorded line.
  start_token("ok", 300);
  std::expected<void, core::AppError> first, second;
  std::thread a([&] { first = refresh(); });
  std::thread b([&] { second = refresh(); });
  a.join();
  b.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_TRUE(second.has_value());
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(hub::ms_token_cache_get(*state_, kId)->access_token, "AT-1");
}

TEST_F(MsRefresh, RefreshesAtThreeHundredSecondsLeft) {
  start_token("ok");
  // With a fixed clock a single millisecond decides the outcome, and the new expiry can be
  // compared exactly.
  g_now = 1'800'000'000'000;
  core::set_clock_source_for_testing(&pinned_now);
  // With 300001 ms left the token is still good: no request is sent and no connector is built.
  // With 300000 ms, set below, it is renewed.
  hub::ms_token_cache_put(*state_, kId, hub::OAuthTokenEntry{"AT-0", "RT-0", g_now + 300001});
  ASSERT_TRUE(refresh().has_value());
  EXPECT_TRUE(token_requests().empty());
  EXPECT_FALSE(connector_installed());

  ms_token_cache_put(*state_, kId, OAuthTokenEntry{"AT-0", "RT-0", g_now + 300000});
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(token_requests().size(), 1u);
  // The expiry is the fixed time plus 7200000 ms, so 1800000000000 becomes 1800007200000.
  EXPECT_EQ(*hub::ms_token_cache_get(*state_, kId), (OAuthTokenEntry{"AT-1", "RT-1", g_now + 7200000}));
  // A blank access token counts as none, however far its expiry.
  ms_token_cache_put(*state_, kId, OAuthTokenEntry{" ", "RT-1", g_now + 9000000});
  ASSERT_TRUE(refresh().has_value());
  // The record file grows over the whole test: still empty after the first call, one line after
  // the second, two after this one.
  EXPECT_EQ(token_requests().size(), 2u);
}

TEST_F(MsRefresh, AnswerWithoutRefreshTokenKeepsTheCachedOneAndTheVault) {
  start_token("no-refresh");
  // The new access token is taken over and a connector is built, but with no new refresh token
  // RT-0 stays, and the vault text keeps its original spacing because it is not written again.
  ASSERT_TRUE(refresh().has_value());
  EXPECT_EQ(hub::ms_token_cache_get(*state_, kId)->refresh_token, "RT-0");
  EXPECT_EQ(hub::ms_token_cache_get(*state_, kId)->access_token, "AT-1");
  EXPECT_EQ(stored_secret(), kStoredSecret);
  EXPECT_TRUE(connector_installed());
}

TEST_F(MsRefresh, RefusalsSetTheStatusAndLeaveEverythingElse) {
  struct Case {
    const char* mode;  // none: a build without a client id
    const char* code;
  };
  // Covers an endpoint that rejects the refresh token, one that fails, and a missing client id.
  // All three run on the same hub state, which works because a refusal must leave the cache and
  // vault as they were.
  const Case cases[] = {{"invalid-grant", "reauth_required"}, {"server-error", "host_unreachable"}, {nullptr, "not_configured"}};
  for (const auto& c : cases) {
    // The old log and endpoint go first, so the request count belongs to this case alone and
    // refresher() does not pick up the previous port.
    fs::remove(requests_path());
    token_.reset();
    if (c.mode) start_token(c.mode);
    hub::MsTokenRefresher r = refresher();
    if (!c.mode) r.client_id.reset();
    auto result = refresh(r);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_STREQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, hub::ms_refusal_error(c.mode ? (std::string_view(c.mode) == "invalid-grant"
                                                                     ? MsRefusal::reauth_required
                                                                     : MsRefusal::host_unreachable)
                                                              : MsRefusal::not_configured)
                                          .message);
    // One request even for the server error, so a failure is not retried within the call; without
    // a client id none is sent.
    EXPECT_EQ(token_requests().size(), c.mode ? 1u : 0u) << c.code;
    // The code must show up in the hub's current status and, by the next check, in the channel
    // file on disk.
    EXPECT_EQ(hub::channel_status_current(*state_, kId), (hub::ChannelSyncStatus{std::nullopt, std::string(c.code), "error"}));
    EXPECT_EQ(file_record().value("lastErrorCode", ""), c.code);
    EXPECT_EQ(*hub::ms_token_cache_get(*state_, kId), (hub::OAuthTokenEntry{"", "RT-0", 0}));
    EXPECT_EQ(stored_secret(), kStoredSecret);
    EXPECT_FALSE(connector_installed());
  }
}

TEST_F(MsRefresh, AccountDisconnectedDuringTheRequestGetsNothing) {
  start_token("ok", 600);
  std::expected<void, core::AppError> result;
  std::thread t([&] { result = refresh(); });
  // The answer is held back for 600 ms, so removing the account after about 250 ms falls while the
  // request is open. Only the registry entry goes; cache and vault remain, so a late write to
  // either would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  hub::hub_channels_write(*state_)->erase(kId);
  t.join();
  // An account that has gone is not an error: the answer is dropped and the call still succeeds.
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(*hub::ms_token_cache_get(*state_, kId), (hub::OAuthTokenEntry{"", "RT-0", 0}));
  EXPECT_EQ(stored_secret(), kStoredSecret);
  EXPECT_FALSE(connector_installed());
}

TEST_F(MsRefresh, AccountWithoutCacheEntryNeedsNothing) {
  hub::ms_token_cache_remove(*state_, kId);
  // The refresher is empty on purpose. Success shows that the missing cache entry is noticed
  // before the client id is, which would otherwise give not_configured.
  ASSERT_TRUE(refresh(hub::MsTokenRefresher{}).has_value());
  EXPECT_FALSE(connector_installed());
}

}  // namespace
}  // namespace pellacrest::hub
