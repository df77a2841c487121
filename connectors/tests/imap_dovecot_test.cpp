// The IMAP client against a real Dovecot (tests/peers/dovecot.sh), over implicit TLS and
// STARTTLS, with the test CA as extra roots and with the server's certificate pinned.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "connectors/imap/imap_client.hpp"
#include "tls_test_certs.hpp"
#include "tests/support/peer.hpp"

// Far below any default time-out, yet wide enough for a sanitizer build on a loaded machine;
// the exact failure text shows which time-out fired.
static constexpr auto kTimeOutBound = std::chrono::seconds(10);

namespace pellacrest::connectors {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// Runs one coroutine to its end on a private io_context and hands back its value. The optional
// holds the result until then, so T needs no default constructor. io.run() returns only once the
// task has finished and no work is left, which is why the result can be dereferenced straight
// after it.
template <class T>
T run_task(awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        // An exception thrown in the completion handler leaves through io.run() into the caller,
        // so the empty result is never dereferenced when the task throws.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

// One Dovecot process driven through the script, with its files in a temporary directory of its
// own. start() reports no error: each early return just leaves running false, and the fixture
// checks that. stop() goes by dir rather than running, so a start that failed halfway is still
// cleaned up.
struct Dovecot {
  std::filesystem::path dir;
  std::uint16_t imap_port = 0;
  std::uint16_t imaps_port = 0;
  std::string ca_pem;
  std::string server_pem;
  bool running = false;

  static std::string script() { return std::string(PELLACREST_SOURCE_DIR) + "/tests/peers/dovecot.sh"; }

  void start(const char* mode) {
    // mkdtemp overwrites the XXXXXX in place, so this has to be a writable array, not a pointer to
    // a literal.
    char tmpl[] = "/tmp/pellacrest-dovecot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    // Set before the script runs, so that stop() can find and remove the directory even if the
    // script fails.
    dir = tmpl;
    std::string cmd = script() + " start " + dir.string() + " " + mode + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) return;
    std::ifstream env(dir / "ports.env");
    std::string line;
    while (std::getline(env, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      // The value is converted before the key is looked at, so every line with an '=' must hold a
      // number; std::stoi throws on anything else.
      auto value = static_cast<std::uint16_t>(std::stoi(line.substr(eq + 1)));
      if (line.starts_with("IMAP_PORT=")) imap_port = value;
      if (line.starts_with("IMAPS_PORT=")) imaps_port = value;
    }
    ca_pem = testing::read_text_file(dir / "ca.pem");
    server_pem = testing::read_text_file(dir / "server.pem");
    // Both ports must have been found in ports.env: 0 means the key never appeared.
    running = imap_port != 0 && imaps_port != 0;
  }

  void stop() {
    // Nothing was created, or stop() has already run: without this check the script would be
    // called with no directory.
    if (dir.empty()) return;
    std::string cmd = script() + " stop " + dir.string();
    (void)std::system(cmd.c_str());
    // With an error_code, remove_all reports a failure there instead of throwing during suite
    // teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
};

// The security mode picks the port as well, so the two can't disagree. extra_ca is the CA
// certificate, the server's own certificate when it is pinned, or nullopt for no added trust.
// Tests change single fields of the result to build their special cases.
ImapConfig dovecot_config(const Dovecot& d, ImapSecurity security, std::optional<std::string> extra_ca) {
  ImapConfig c = imap_session_config("acct-1", "127.0.0.1",
                                     security == ImapSecurity::implicit_tls ? d.imaps_port : d.imap_port,
                                     MailCredentials::password("alice", "secret"), security);
  c.extra_ca_pem = std::move(extra_ca);
  c.timeout_ms = 10000;
  return c;
}

// Both servers start once for the suite and are shared by its tests, so a mailbox created in one
// test is still there for the next.
class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves both servers unstarted; SetUp then reports the missing package for each test.
    if (!std::filesystem::exists("/usr/sbin/dovecot")) return;
    ca_signed_.start("ca");
    self_signed_.start("selfsigned");
  }
  static void TearDownTestSuite() {
    ca_signed_.stop();
    self_signed_.stop();
  }
  void SetUp() override {
    // Comes before the running check, since a missing binary also leaves running false and would
    // otherwise be reported as a failed script.
    REQUIRE_PEER(std::filesystem::exists("/usr/sbin/dovecot"), "Dovecot /usr/sbin/dovecot (package dovecot-imapd)");
    ASSERT_TRUE(ca_signed_.running && self_signed_.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  }

  // Static because googletest builds a new fixture object for each test, while these must outlive
  // them all.
  static Dovecot ca_signed_;
  static Dovecot self_signed_;
};

Dovecot DovecotTest::ca_signed_;
Dovecot DovecotTest::self_signed_;

// Folds success and failure into one string, so that a test can compare either with the exact text
// it expects.
std::string check_outcome(ImapConfig config) {
  auto report = run_task(imap_check(std::move(config)));
  if (!report) return report.error().display();
  return report->detail;
}

TEST_F(DovecotTest, CheckSucceedsOverEachSecurityAndTrust) {
  EXPECT_EQ(check_outcome(dovecot_config(ca_signed_, ImapSecurity::implicit_tls, ca_signed_.ca_pem)), "imap ok");
  EXPECT_EQ(check_outcome(dovecot_config(ca_signed_, ImapSecurity::starttls, ca_signed_.ca_pem)), "imap ok");
  // The self-signed server certificate as a pin, over both modes.
  EXPECT_EQ(check_outcome(dovecot_config(self_signed_, ImapSecurity::implicit_tls, self_signed_.server_pem)), "imap ok");
  EXPECT_EQ(check_outcome(dovecot_config(self_signed_, ImapSecurity::starttls, self_signed_.server_pem)), "imap ok");
  // "localhost" resolves to ::1 as well, where nothing listens: the next address is tried.
  ImapConfig by_name = dovecot_config(ca_signed_, ImapSecurity::implicit_tls, ca_signed_.ca_pem);
  by_name.host = "localhost";
  EXPECT_EQ(check_outcome(by_name), "imap ok");
}

TEST_F(DovecotTest, CheckFailures) {
  // The cases below need certificates that belong to neither server, and these come from
  // test_certs().
  REQUIRE_PEER(testing::test_certs().ok, "the openssl command for test certificates (package openssl)");
  struct Case {
    const char* name;
    ImapConfig config;
    std::string error;  // a prefix of the display text
  };
  ImapConfig wrong_password = dovecot_config(ca_signed_, ImapSecurity::implicit_tls, ca_signed_.ca_pem);
  // Only the password differs from a working configuration, so the TLS and trust steps pass and
  // the failure comes from the login.
  wrong_password.credentials = MailCredentials::password("alice", "wrong");
  ImapConfig missing_folder = dovecot_config(ca_signed_, ImapSecurity::starttls, ca_signed_.ca_pem);
  missing_folder.folder = "Nope";
  const std::vector<Case> cases = {
      {"another certificate pinned", dovecot_config(self_signed_, ImapSecurity::implicit_tls, testing::test_certs().self_signed_pem),
       "network/transport error: imap TLS: certificate verify failed"},
      {"pin over STARTTLS", dovecot_config(self_signed_, ImapSecurity::starttls, testing::test_certs().self_signed_pem),
       "network/transport error: imap TLS: certificate verify failed"},
      {"self-signed without trust", dovecot_config(self_signed_, ImapSecurity::implicit_tls, std::nullopt),
       "network/transport error: imap TLS: certificate verify failed"},
      {"CA of another server", dovecot_config(ca_signed_, ImapSecurity::implicit_tls, testing::test_certs().ca_pem),
       "network/transport error: imap TLS: certificate verify failed"},
      {"wrong password", wrong_password, "authentication failed for imap"},
      {"missing folder", missing_folder, "protocol error (imap): folder_not_found"},
  };
  for (const auto& c : cases) {
    std::string outcome = check_outcome(c.config);
    // Only the start is compared, so any further detail after the expected text is accepted; the
    // full outcome is printed on a mismatch.
    EXPECT_TRUE(outcome.starts_with(c.error)) << c.name << ": " << outcome;
  }
}

TEST_F(DovecotTest, ClosedAndSilentPortsFailWithinTheirTimeOuts) {
  // Never run: it only owns the sockets. silent has to stay open until the loop ends, or its port
  // would refuse connections like the closed one.
  asio::io_context io;
  // Listening but never accepting: the connection is made by the kernel, no greeting comes.
  asio::ip::tcp::acceptor silent(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t closed_port;
  {
    // Port 0 lets the kernel choose a free port. The acceptor closes at the end of the block,
    // leaving a port number on which nothing listens.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::uint16_t port;
    ImapSecurity security;
    std::string error;
  };
  // The same silent port gives two errors because the first wait differs: STARTTLS begins with the
  // plaintext greeting, implicit TLS with the handshake.
  const Case cases[] = {
      {"closed port", closed_port, ImapSecurity::implicit_tls, "network/transport error: Connection refused"},
      {"silent port, STARTTLS", silent.local_endpoint().port(), ImapSecurity::starttls,
       "network/transport error: imap greeting timed out"},
      {"silent port, TLS", silent.local_endpoint().port(), ImapSecurity::implicit_tls,
       "network/transport error: imap TLS handshake timed out"},
  };
  for (const auto& c : cases) {
    ImapConfig config = dovecot_config(ca_signed_, c.security, ca_signed_.ca_pem);
    config.port = c.port;
    // Replaces the 10000 ms from dovecot_config, which alone would use up the whole of
    // kTimeOutBound.
    config.timeout_ms = 300;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check_outcome(config), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeOutBound) << c.name;
  }
}

// Message i (1-based) is dated 2025-01-01 + (i - 1) days, 12:00 UTC.
std::int64_t seeded_date_ms(int i) { return (1735732800LL + 86400LL * (i - 1)) * 1000; }

// Depends on i alone, so the test can rebuild the exact bytes it appended and compare them with
// what it fetched.
std::string seeded_message(int i) {
  std::string m = "From: sender" + std::to_string(i) + "@example.com\r\nTo: alice@example.com\r\n"
                  "Subject: message " + std::to_string(i) + "\r\nMessage-ID: <m" + std::to_string(i) +
                  "@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and \x9Fe would be read as one escape.
  m += "Gr\xC3\xBC\xC3\x9F" "e " + std::to_string(i) + "\r\n";
  // A few large bodies so that literals span many reads over TLS.
  if (i % 100 == 0) {
    // Adds 66890 bytes: 30 fixed bytes in each of 2000 lines, plus 6890 digits.
    for (int line = 0; line < 2000; ++line) m += "line " + std::to_string(line) + " of a long message body\r\n";
  }
  m += "-- \r\nend\r\n";
  return m;
}

// The steps build on each other: a new mailbox numbers its messages from 1, so message i has UID
// i, and every later check relies on that. Failures are returned as text naming the step, because
// the ASSERT macros contain a plain return, which a coroutine may not use.
TEST_F(DovecotTest, WindowSearchAndBodyFetchOnASeededMailbox) {
  constexpr int kMessages = 300;
  auto outcome = run_task([&]() -> awaitable<std::string> {
    auto conn = co_await imap_connect_and_login(dovecot_config(ca_signed_, ImapSecurity::implicit_tls, ca_signed_.ca_pem));
    if (!conn) co_return "login: " + conn.error().display();
    auto created = co_await imap_command(*conn, "CREATE \"Seeded\"");
    if (!created || created->status != ImapStatus::ok) co_return "CREATE failed";
    for (int i = 1; i <= kMessages; ++i) {
      std::string message = seeded_message(i);
      // The fixed noon in UTC has to match seeded_date_ms, since the internal date is compared
      // with it after the fetch.
      std::string date = imap_search_date_at(seeded_date_ms(i), 0) + " 12:00:00 +0000";
      auto appended = co_await imap_command(*conn, "APPEND \"Seeded\" \"" + date + "\" {" + std::to_string(message.size()) + "}",
                                            core::Bytes(message.begin(), message.end()));
      if (!appended || appended->status != ImapStatus::ok) co_return "APPEND " + std::to_string(i) + " failed";
    }
    auto selected = co_await imap_select_mailbox(*conn, "EXAMINE", "Seeded");
    if (!selected) co_return "EXAMINE: " + selected.error().display();
    // UIDNEXT 301 shows that the 300 messages took UIDs 1 to 300.
    if (selected->uidnext != static_cast<std::uint32_t>(kMessages + 1)) co_return "unexpected UIDNEXT";

    auto top = co_await imap_uid_search(*conn, "UID *");
    if (!top || top->size() != 1 || (*top)[0] != kMessages) co_return "UID * did not give the highest UID";

    // Since the date of message 251: exactly 300..251, all in the one window.
    auto recent = co_await imap_search_descending(*conn, 0, kMessages, 20, imap_search_date_at(seeded_date_ms(251), 0));
    if (!recent) co_return "search: " + recent.error().display();
    std::vector<std::uint32_t> expected;
    // 300 down to 251, 50 UIDs: the order is part of the check.
    for (std::uint32_t u = kMessages; u >= 251; --u) expected.push_back(u);
    if (recent->uids != expected || recent->covered_from != 1) co_return "window search since a date";

    // A date after every message: the BEFORE probe finds older mail and covers the range.
    auto none = co_await imap_search_descending(*conn, 1, kMessages, 20, imap_search_date_at(seeded_date_ms(kMessages + 5), 0));
    if (!none || !none->uids.empty() || none->covered_from != 1) co_return "window search after every date";

    auto all = co_await imap_search_descending(*conn, 100, kMessages, 5, std::nullopt);
    // The floor itself is included: 300 down to 100 makes 300 - 99 = 201 UIDs.
    if (!all || all->uids.size() != kMessages - 99 || all->uids.front() != kMessages || all->uids.back() != 100 ||
        all->covered_from != 100) {
      co_return "window search from a floor";
    }

    // 100, 200 and 300 have the large bodies, the others are short; 1 and 300 are the ends of the
    // mailbox.
    for (int uid : {1, 2, 100, 150, 200, 299, 300}) {
      auto fetched = co_await imap_fetch_body(*conn, static_cast<std::uint32_t>(uid));
      if (!fetched) co_return "fetch: " + fetched.error().display();
      const auto* body = std::get_if<FetchedBody>(&*fetched);
      if (body == nullptr) co_return "no body for " + std::to_string(uid);
      std::string expected_bytes = seeded_message(uid);
      if (std::string(body->raw.begin(), body->raw.end()) != expected_bytes) co_return "bytes differ for " + std::to_string(uid);
      if (body->internal_date_ms != seeded_date_ms(uid)) co_return "date differs for " + std::to_string(uid);
    }
    // A UID past the last message is not an error: the fetch succeeds and holds FetchNoBody.
    auto missing = co_await imap_fetch_body(*conn, 999);
    if (!missing || !std::holds_alternative<FetchNoBody>(*missing)) co_return "UID 999 should have no body";

    // BODY.PEEK leaves \Seen unset.
    auto flags = co_await imap_command(*conn, "UID FETCH 150 (FLAGS)");
    // Without an item the loop below would have nothing to look at and would pass.
    if (!flags || flags->items.empty()) co_return "FLAGS failed";
    for (const auto& item : flags->items) {
      if (const auto* line = std::get_if<ImapLine>(&item); line && line->text.find("\\Seen") != std::string::npos) {
        co_return "the fetch set \\Seen";
      }
    }
    co_await imap_logout(*conn);
    co_return "ok";
  }());
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace pellacrest::connectors
