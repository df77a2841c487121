// The mail server probe against real servers (Dovecot, aiosmtpd, openssl s_server) and scripted
// hostile ones, and email_test_settings over the hub's probe slots.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "connectors/net/host_map.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "connectors/tests/tls_test_certs.hpp"
#include "hub/setup_tools/mail_probe.hpp"
#include "hub/tests/setup_test_support.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/dovecot_maildir.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::hub {
namespace {

namespace asio = boost::asio;
using connectors::testing::FakeImapServer;
using connectors::testing::FakeSession;
using connectors::testing::test_certs;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Bounds on a step, not waits: a busy machine can keep a peer silent for seconds.
constexpr milliseconds kPeerStep{20000};
// For probes that are meant to run out of time, where the length of the step decides how long the
// test takes.
constexpr milliseconds kShortStep{500};

// With starttls false the endpoint speaks TLS from the first byte.
ProbeEndpoint at(std::uint16_t port, bool starttls, std::string host = "127.0.0.1") {
  return ProbeEndpoint{std::move(host), port, starttls};
}

// The whole record as JSON, so member order is checked too.
Json record(std::string host, std::uint16_t port, bool starttls, bool reachable, std::string greeting, std::string tls,
            std::string certificate, std::optional<std::string> starttls_word, std::optional<std::string> error) {
  // ordered_json keeps insertion order, so these assignments must follow the order in which the
  // probe writes its members.
  Json out = Json::object();
  out["host"] = host;
  out["port"] = port;
  out["security"] = starttls ? "starttls" : "tls";
  out["reachable"] = reachable;
  out["greeting"] = greeting;
  out["tls"] = tls;
  out["certificate"] = certificate;
  // Success is derived, not passed in: a record is ok exactly when it has no error code.
  out["ok"] = !error.has_value();
  // Absent values leave the member out instead of writing null. A missing starttls therefore means
  // that step gave no answer or did not apply.
  if (starttls_word) out["starttls"] = *starttls_word;
  if (error) out["errorCode"] = *error;
  return out;
}

// Blocks until the probe is done and renders the result with the endpoint as it was given, so a
// mapped or bracketed host shows up unchanged.
Json probe(core::Runtime& runtime, MailProtocol protocol, const ProbeEndpoint& endpoint, milliseconds step,
           std::optional<std::string> pem) {
  MailProbeResult r = runtime.block_on(mail_server_probe(protocol, endpoint, step, std::move(pem)));
  return probe_result_json(r, endpoint);
}

// The only lines a probe may ever send.
void expect_only_greeting_commands(const std::vector<std::string>& lines) {
  // The tagged lines belong to IMAP and the others to SMTP. No login, AUTH or MAIL command is in
  // the set, so sending one fails the test.
  static const std::set<std::string> allowed{"a1 STARTTLS", "a9 LOGOUT", "EHLO [127.0.0.1]", "STARTTLS", "QUIT"};
  for (const std::string& line : lines) EXPECT_TRUE(allowed.contains(line)) << "sent: " << line;
}

// A file that cannot be opened gives an empty string. Callers that look for missing words must
// therefore also look for one that has to be there.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scripted server whose io runs on its own thread while the probe runs on the runtime.
class Scripted {
 public:
  // The thread starts inside the initializer list and uses server_ at once, which works because
  // server_ is declared, and so built, before thread_.
  explicit Scripted(FakeImapServer::Script script, FakeImapServer::Tls tls = FakeImapServer::Tls::none)
      : server_(std::move(script), tls), thread_([this] { server_.io().run(); }) {}
  // The thread has to be joined before the members go: destroying a std::thread that is still
  // joinable ends the process.
  ~Scripted() { stop(); }
  std::uint16_t port() const { return server_.port(); }
  // Every line the server read; stops the server first.
  const std::vector<std::string>& received() {
    // Stopping first could cut off a last line, such as LOGOUT, that is still on its way.
    std::this_thread::sleep_for(milliseconds(150));  // the server reads the last line
    stop();
    return server_.received();
  }

 private:
  // Runs twice when received() was called, once there and once in the destructor; the joinable()
  // check makes the second join a no-op. After the join no other thread touches the server, so its
  // list of lines can be read without a lock.
  void stop() {
    server_.io().stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeImapServer server_;
  std::thread thread_;
};

// A listening socket that never accepts: the kernel completes the connection, nobody speaks.
class SilentServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The io_context is never run,
  // as listening alone lets clients connect.
  explicit SilentServer(const char* address = "127.0.0.1")
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address(address), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Must be declared before the acceptor, which uses it until its own destruction.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
};

// openssl s_server on a loopback port with a certificate made by the test.
class SServer {
 public:
  SServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::vector<std::string> extra = {}) {
    // The port is picked before the program runs, so nothing listens on it until openssl has
    // started; that is why the constructor polls below.
    port_ = test::closed_port();
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port_),
                                  "-cert",   cert.string(), "-key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = testing::spawn_program(args);
    // Tries a plain TCP connection every 50 ms for up to 10 seconds. If the spawn failed, the &&
    // skips the wait and ready_ stays false.
    ready_ = pid_ > 0 && testing::wait_until(
                             [this] {
                               // Every attempt uses a fresh socket, which closes when the lambda
                               // returns.
                               asio::io_context io;
                               asio::ip::tcp::socket s(io);
                               boost::system::error_code ec;
                               s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
                               return !ec;
                             },
                             milliseconds(10000), milliseconds(50));
  }
  ~SServer() {
    // The guard matters because kill() with -1 would signal every process this user may signal.
    // waitpid() then collects the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// Server certificates for localhost / 127.0.0.1 signed by the test CA with given validity dates.
std::optional<std::filesystem::path> dated_certificate(const std::string& name, const std::string& start,
                                                       const std::string& end) {
  // The openssl ca command signs the shared request again with chosen dates, so the results go
  // with test_certs().server_key. Returns the path of the new PEM file, or nothing if the command
  // fails.
  const auto& certs = test_certs();
  const std::filesystem::path dir = certs.dir / "dated";
  const std::string d = dir.string();
  std::filesystem::create_directories(dir / "new");
  // The CA database is created by the first call and reused by later ones, with the index file as
  // the marker. The serial number carries on from 1000, and unique_subject = no allows several
  // certificates for the same subject.
  if (!std::filesystem::exists(dir / "index.txt")) {
    std::ofstream(dir / "index.txt");
    std::ofstream(dir / "serial") << "1000\n";
    std::ofstream(dir / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << d << "/index.txt\nnew_certs_dir = " << d
                                  << "/new\nserial = " << d
                                  << "/serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n[p]\n"
                                     "commonName = supplied\n[ext]\nbasicConstraints = critical,CA:FALSE\n"
                                     "subjectAltName = DNS:localhost,IP:127.0.0.1\nextendedKeyUsage = serverAuth\n";
  }
  const std::string ca = certs.dir.string();
  // start and end go straight into openssl's date options, written as year, month, day, hour,
  // minute, second and Z. The command goes through a shell, so names and paths must not hold
  // blanks or shell characters.
  const std::string cmd = "openssl ca -batch -notext -config " + d + "/ca.cnf -cert " + ca + "/ca.pem -keyfile " + ca +
                          "/ca.key -in " + ca + "/server.csr -extensions ext -startdate " + start + " -enddate " + end +
                          " -out " + d + "/" + name + ".pem 2>/dev/null";
  // The program's own messages are thrown away, so the caller has to report the failure, as the
  // dates test does with its ASSERT.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return dir / (name + ".pem");
}

// Gives each test its own runtime and makes sure the shared test certificates exist.
class MailProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test_certs().ok) << "openssl could not make the test certificates"; }
  // The host map outlives a single test, so a name mapped here would otherwise still resolve to
  // loopback in the next one.
  void TearDown() override { connectors::mail_host_map_clear(); }
  core::Runtime runtime{core::Runtime::Options{4, 4}};
};

// ---- real servers ----

TEST_F(MailProbeTest, DovecotTrustNamesAndNoLogin) {
  REQUIRE_PEER(testing::Dovecot::installed(), "Dovecot /usr/sbin/dovecot (package dovecot-imapd)");
  // Two servers run side by side: one whose certificate comes from its own CA, and one with a
  // self-signed certificate to pin.
  testing::Dovecot ca;
  ca.start("ca");
  testing::Dovecot self;
  self.start("selfsigned");
  ASSERT_TRUE(ca.running && self.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  // The pin must be the certificate this server actually serves, so it is read after the start.
  const std::string served_self = read_file(self.dir / "server.pem");
  // Sends the name to loopback, so the connection succeeds while the certificate does not cover
  // the name. That separates name_mismatch from an issuer that is not trusted.
  connectors::mail_host_map_set("mail.unlisted.example", {"127.0.0.1", 0, ""});

  // The failing rows show where the greeting falls. With starttls it comes before the handshake
  // and stays "ok" when the certificate is refused; with tls the handshake comes first, so it is
  // "none".
  struct Case {
    const char* name;
    ProbeEndpoint endpoint;
    std::optional<std::string> pem;
    Json want;
  };
  const auto imap = ca.imap_port, imaps = ca.imaps_port;
  const Case cases[] = {
      {"starttls, CA", at(imap, true), ca.ca_pem,
       record("127.0.0.1", imap, true, true, "ok", "ok", "trusted", "ok", std::nullopt)},
      {"tls, CA", at(imaps, false), ca.ca_pem,
       record("127.0.0.1", imaps, false, true, "ok", "ok", "trusted", std::nullopt, std::nullopt)},
      {"tls, no PEM", at(imaps, false), std::nullopt,
       record("127.0.0.1", imaps, false, true, "none", "failed", "untrusted_issuer", std::nullopt,
              "certificate_refused")},
      {"starttls, no PEM", at(imap, true), std::nullopt,
       record("127.0.0.1", imap, true, true, "ok", "failed", "untrusted_issuer", "ok", "certificate_refused")},
      {"mapped name outside the certificate", at(imaps, false, "mail.unlisted.example"), ca.ca_pem,
       record("mail.unlisted.example", imaps, false, true, "none", "failed", "name_mismatch", std::nullopt,
              "certificate_refused")},
      {"self-signed pinned", at(self.imaps_port, false), served_self,
       record("127.0.0.1", self.imaps_port, false, true, "ok", "ok", "pinned", std::nullopt, std::nullopt)},
      {"self-signed, another pin", at(self.imap_port, true), test_certs().self_signed_pem,
       record("127.0.0.1", self.imap_port, true, true, "ok", "failed", "pin_mismatch", "ok", "certificate_refused")},
  };
  // Comparing dumped text checks the values, the member order and that no extra member appears.
  for (const Case& c : cases) {
    EXPECT_EQ(probe(runtime, MailProtocol::imap, c.endpoint, kPeerStep, c.pem).dump(), c.want.dump()) << c.name;
  }
  // Every connection ended without a login attempt.
  for (const testing::Dovecot* d : {&ca, &self}) {
    const std::string log = read_file(d->dir / "dovecot.log");
    // This must be present, which also keeps an empty or unreadable log from passing the two
    // checks below.
    EXPECT_NE(log.find("no auth attempts"), std::string::npos) << log;
    EXPECT_EQ(log.find("Login: user="), std::string::npos) << log;
    EXPECT_EQ(log.find("auth failed"), std::string::npos) << log;
  }
  ca.stop();
  self.stop();
}

TEST_F(MailProbeTest, AiosmtpdModesAndNoAuth) {
  REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0,
               "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
  // Declared before the servers, so it is destroyed after them and they do not lose their record
  // directory while running.
  connectors::testing::TempDir record_dir;
  const std::string rec = record_dir.path();
  // Starts one server with the common arguments plus the extra ones. All four share one record
  // directory, so the log checked at the end covers them together.
  const auto smtpd = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py",
                                  "--record", rec, "--cert", test_certs().server_cert.string(), "--key",
                                  test_certs().server_key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<connectors::testing::PeerProcess>(argv);
  };
  auto starttls = smtpd({"--tls", "starttls"});
  auto implicit = smtpd({"--tls", "implicit"});
  // The server can do STARTTLS but does not announce it, so the probe has to stop after EHLO
  // rather than try the command.
  auto unoffered = smtpd({"--tls", "starttls", "--no-starttls-offer"});
  // A 554 greeting refuses service. The connection still counts as reachable, but the greeting is
  // "none" and no STARTTLS answer is recorded.
  auto refusing = smtpd({"--tls", "starttls", "--greeting", "554 5.3.2 go away"});
  ASSERT_TRUE(starttls->ready() && implicit->ready() && unoffered->ready() && refusing->ready());
  const std::string& ca = test_certs().ca_pem;
  struct Case {
    const char* name;
    ProbeEndpoint endpoint;
    Json want;
  };
  const Case cases[] = {
      {"starttls", at(starttls->port(), true),
       record("127.0.0.1", starttls->port(), true, true, "ok", "ok", "trusted", "ok", std::nullopt)},
      {"implicit", at(implicit->port(), false),
       record("127.0.0.1", implicit->port(), false, true, "ok", "ok", "trusted", std::nullopt, std::nullopt)},
      {"not offered", at(unoffered->port(), true),
       record("127.0.0.1", unoffered->port(), true, true, "ok", "not_reached", "not_checked", "not_offered",
              "starttls_not_offered")},
      {"refusing greeting", at(refusing->port(), true),
       record("127.0.0.1", refusing->port(), true, true, "none", "not_reached", "not_checked", std::nullopt,
              "unexpected_greeting")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe(runtime, MailProtocol::smtp, c.endpoint, kPeerStep, ca).dump(), c.want.dump()) << c.name;
  }
  const std::string events = read_file(record_dir / "events.log");
  // Finding EHLO proves that the log records commands, which gives the absence of AUTH and MAIL
  // below its meaning.
  EXPECT_NE(events.find("EHLO"), std::string::npos) << events;
  EXPECT_EQ(events.find("AUTH"), std::string::npos) << events;
  EXPECT_EQ(events.find("MAIL"), std::string::npos) << events;
}

// The servers here speak no mail protocol at all. That is enough, because implicit TLS has to fail
// before a greeting is read.
TEST_F(MailProbeTest, SServerDatesAndOldProtocol) {
  // One validity window is already over and the other has not begun. The same CA signs both, so
  // the dates are the sole reason to refuse them.
  auto expired = dated_certificate("expired", "20200101000000Z", "20210101000000Z");
  auto future = dated_certificate("future", "20400101000000Z", "20410101000000Z");
  ASSERT_TRUE(expired && future) << "openssl ca could not make the dated certificates";
  const auto& key = test_certs().server_key;
  SServer old_server(*expired, key);
  SServer new_server(*future, key);
  // Serves TLS 1.1 with a good certificate. The security level is lowered because newer OpenSSL
  // builds otherwise refuse to offer a protocol this old.
  SServer tls11(test_certs().server_cert, key, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_TRUE(old_server.ready() && new_server.ready() && tls11.ready()) << "openssl s_server did not listen";
  const std::string& ca = test_certs().ca_pem;
  // The three outcomes differ only in port, certificate word and error code; the rest of the
  // record is the same.
  const auto refused = [](std::uint16_t port, const char* word, const char* code) {
    return record("127.0.0.1", port, false, true, "none", "failed", word, std::nullopt, code);
  };
  EXPECT_EQ(probe(runtime, MailProtocol::imap, at(old_server.port(), false), kPeerStep, ca).dump(),
            refused(old_server.port(), "expired", "certificate_refused").dump());
  EXPECT_EQ(probe(runtime, MailProtocol::imap, at(new_server.port(), false), kPeerStep, ca).dump(),
            refused(new_server.port(), "not_valid_yet", "certificate_refused").dump());
  // The protocol version is rejected before the certificate is judged, hence "not_checked" and
  // tls_failed instead of certificate_refused.
  EXPECT_EQ(probe(runtime, MailProtocol::smtp, at(tls11.port(), false), kPeerStep, ca).dump(),
            refused(tls11.port(), "not_checked", "tls_failed").dump());
}

// ---- scripted servers ----

using Script = FakeImapServer::Script;

// Named results only: g++ 12 mishandles some co_await expressions used as values.
asio::awaitable<void> upgrade_and_drain(FakeSession& s) {
  // When the client gives up during the handshake the script simply ends; otherwise it keeps
  // reading until the client is done.
  const bool up = co_await s.start_tls();
  if (!up) co_return;
  co_await s.drain();
}

// Waits for the client's next command and drops its text. Without this the script would answer
// before being asked.
asio::awaitable<void> skip_line(FakeSession& s) {
  auto line = co_await s.read_line();
  (void)line;
}

// One scripted conversation and the record it must produce. There is no field for reachable,
// because the loop below expects true for every row.
struct ScriptCase {
  const char* name;
  MailProtocol protocol;
  bool starttls;
  FakeImapServer::Tls tls;
  Script script;
  // The record's greeting, tls, certificate, starttls and errorCode.
  std::string greeting, tls_word, certificate;
  std::optional<std::string> starttls_word, error;
  // True demands a LOGOUT. False demands nothing, so a row may leave it out even if the probe
  // sends one.
  bool logout_sent = false;
};

TEST_F(MailProbeTest, ScriptedConversations) {
  using Tls = FakeImapServer::Tls;
  // 5 characters of "* OK ", 2042 of padding and the CR add up to 2048, the longest line accepted.
  // The next row adds one "x" and goes over.
  const std::string pad_ok(2048 - 6, 'x');  // "* OK " + pad + CR is 2048 bytes
  const std::vector<ScriptCase> cases = {
      {"lower-case ok greeting", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         // The status word matches in lower case; the tag further down does not get that leniency.
         co_await s.send("* ok ready\r\n");
         co_await skip_line(s);
         co_await s.send("a1 OK begin\r\n");
         co_await upgrade_and_drain(s);
       },
       "ok", "ok", "trusted", "ok", std::nullopt},
      {"untagged lines before the tagged OK", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("* OK ready\r\n");
         co_await skip_line(s);
         // Three lines come before the real answer. "A1" is not the tag "a1", so that line is
         // skipped like the untagged ones, and the fourth line completes the command.
         co_await s.send("* CAPABILITY IMAP4rev1\r\n* NO noise\r\nA1 wrong case\r\na1 OK begin\r\n");
         co_await upgrade_and_drain(s);
       },
       "ok", "ok", "trusted", "ok", std::nullopt},
      {"PREAUTH on starttls", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         // PREAUTH means the session is already logged in, and IMAP allows STARTTLS only before
         // that. The connection could no longer be encrypted, so the probe stops.
         co_await s.send("* PREAUTH welcome\r\n");
         co_await s.drain();
       },
       "none", "not_reached", "not_checked", std::nullopt, "preauth_refused"},
      {"PREAUTH on tls", MailProtocol::imap, false, Tls::implicit,
       [](FakeSession& s) -> asio::awaitable<void> {
         // The same greeting is fine here, since TLS was in place before the server said anything.
         co_await s.send("* PREAUTH welcome\r\n");
         co_await s.drain();
       },
       "ok", "ok", "trusted", std::nullopt, std::nullopt, true},
      {"tagged BAD", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("* OK ready\r\n");
         co_await skip_line(s);
         // A refusal leaves a working plain connection, so the probe still says LOGOUT before it
         // leaves.
         co_await s.send("a1 BAD no\r\n");
         co_await s.drain();
       },
       "ok", "not_reached", "not_checked", "not_offered", "starttls_not_offered", true},
      {"16 lines without the tagged answer", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("* OK ready\r\n");
         co_await skip_line(s);
         // Sixteen lines without the tag use up what the probe will read. It then reports
         // unexpected_greeting at once instead of waiting for a timeout.
         for (int i = 0; i < 16; ++i) co_await s.send("* still here\r\n");
         co_await s.drain();
       },
       "ok", "not_reached", "not_checked", std::nullopt, "unexpected_greeting"},
      {"bytes before the handshake", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("* OK ready\r\n");
         co_await skip_line(s);
         // The extra line arrives in plain text together with the OK. Bytes sent before the
         // handshake must not be taken for protected ones, so the probe fails the TLS step
         // although STARTTLS itself was answered "ok".
         co_await s.send("a1 OK begin\r\nsmuggled\r\n");
         co_await s.drain();
       },
       "ok", "failed", "not_checked", "ok", "tls_failed"},
      {"2048-byte greeting line", MailProtocol::imap, false, Tls::implicit,
       [pad_ok](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("* OK " + pad_ok + "\r\n");
         co_await s.drain();
       },
       "ok", "ok", "trusted", std::nullopt, std::nullopt, true},
      {"2049-byte greeting line", MailProtocol::imap, false, Tls::implicit,
       [pad_ok](FakeSession& s) -> asio::awaitable<void> {
         // The handshake was finished before the long line came, so tls and certificate keep their
         // good values and only the greeting fails.
         co_await s.send("* OK " + pad_ok + "x\r\n");
         co_await s.drain();
       },
       "none", "ok", "trusted", std::nullopt, "unexpected_greeting"},
      {"closed inside the greeting", MailProtocol::imap, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> { co_await s.send("* OK no end"); },
       "none", "not_reached", "not_checked", std::nullopt, "unexpected_greeting"},
      {"lower-case starttls keyword with a blank", MailProtocol::smtp, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("220 ready\r\n");
         co_await skip_line(s);
         // The keyword counts in lower case and with a trailing blank, and also when it is not on
         // the last line of the reply.
         co_await s.send("250-hello\r\n250-starttls \r\n250 8BITMIME\r\n");
         co_await skip_line(s);
         co_await s.send("220 go\r\n");
         co_await upgrade_and_drain(s);
       },
       "ok", "ok", "trusted", "ok", std::nullopt},
      {"454 to STARTTLS", MailProtocol::smtp, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("220 ready\r\n");
         co_await skip_line(s);
         co_await s.send("250-hello\r\n250 STARTTLS\r\n");
         co_await skip_line(s);
         // Here the server announces STARTTLS and then declines it. The record uses the same words
         // as for a server that never offered it.
         co_await s.send("454 4.7.0 not now\r\n");
         co_await s.drain();
       },
       "ok", "not_reached", "not_checked", "not_offered", "starttls_not_offered"},
      {"EHLO refused", MailProtocol::smtp, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         co_await s.send("220 ready\r\n");
         co_await skip_line(s);
         // The greeting was accepted and stays "ok". Without an EHLO reply nothing is known about
         // STARTTLS, so that member is left out.
         co_await s.send("502 no\r\n");
         co_await s.drain();
       },
       "ok", "not_reached", "not_checked", std::nullopt, "unexpected_greeting"},
      {"64 continuation lines then the end", MailProtocol::smtp, false, Tls::implicit,
       [](FakeSession& s) -> asio::awaitable<void> {
         std::string greeting;
         // 63 continuation lines and the final one make a reply of 64 lines, which is accepted.
         for (int i = 0; i < 63; ++i) greeting += "220-more\r\n";
         co_await s.send(greeting + "220 ready\r\n");
         co_await s.drain();
       },
       "ok", "ok", "trusted", std::nullopt, std::nullopt},
      {"65 continuation lines", MailProtocol::smtp, false, Tls::implicit,
       [](FakeSession& s) -> asio::awaitable<void> {
         std::string greeting;
         // 65 continuation lines and the final one make 66, which is past the limit. The greeting
         // is then refused even though it would have ended properly.
         for (int i = 0; i < 65; ++i) greeting += "220-more\r\n";
         co_await s.send(greeting + "220 ready\r\n");
         co_await s.drain();
       },
       "none", "ok", "trusted", std::nullopt, "unexpected_greeting"},
      {"reply code not a number", MailProtocol::smtp, true, Tls::none,
       [](FakeSession& s) -> asio::awaitable<void> {
         // The line has the length and shape of a reply, so it is the digit check that must reject
         // it.
         co_await s.send("2x0 ready\r\n");
         co_await s.drain();
       },
       "none", "not_reached", "not_checked", std::nullopt, "unexpected_greeting"},
  };
  // Every row gets its own server and port, so no line from one conversation can show up in
  // another.
  for (const ScriptCase& c : cases) {
    Scripted server(c.script, c.tls);
    const ProbeEndpoint endpoint = at(server.port(), c.starttls);
    const Json got = probe(runtime, c.protocol, endpoint, kPeerStep, test_certs().ca_pem);
    const Json want = record("127.0.0.1", server.port(), c.starttls, true, c.greeting, c.tls_word, c.certificate,
                             c.starttls_word, c.error);
    EXPECT_EQ(got.dump(), want.dump()) << c.name;
    // Called after the probe has returned, because it stops the server. The reference points into
    // the server object, which lives until the end of this iteration.
    const auto& lines = server.received();
    expect_only_greeting_commands(lines);
    if (c.logout_sent) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "a9 LOGOUT"), lines.end()) << c.name;
    }
  }
}

TEST_F(MailProbeTest, SilenceTrickleAndUnreachable) {
  SilentServer silent;
  // The kernel accepts the connection, so the host is reachable. The wait for the greeting runs
  // out before TLS was ever tried.
  EXPECT_EQ(probe(runtime, MailProtocol::imap, at(silent.port(), true), kShortStep, std::nullopt).dump(),
            record("127.0.0.1", silent.port(), true, true, "none", "not_reached", "not_checked", std::nullopt,
                   "timeout")
                .dump());
  // With implicit TLS the silence hits the handshake instead, so tls is "failed" rather than
  // "not_reached".
  EXPECT_EQ(probe(runtime, MailProtocol::imap, at(silent.port(), false), kShortStep, std::nullopt).dump(),
            record("127.0.0.1", silent.port(), false, true, "none", "failed", "not_checked", std::nullopt, "timeout")
                .dump());

  // Each line comes just within the step; the whole probe's deadline of four steps ends it.
  Scripted trickle([](FakeSession& s) -> asio::awaitable<void> {
    // A line every 350 ms stays inside the 500 ms step, so no single step expires. The script
    // would last 21 seconds, and its 60 lines stay below the 64 a reply may have, which leaves the
    // overall deadline to end the probe.
    for (int i = 0; i < 60; ++i) {
      co_await s.send("220-slowly\r\n");
      co_await s.sleep(milliseconds(350));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // When the overall deadline strikes, the record falls back to reachable false and greeting
  // "none", unlike the step timeouts above, which keep what was learned.
  EXPECT_EQ(probe(runtime, MailProtocol::smtp, at(trickle.port(), true), kShortStep, std::nullopt).dump(),
            record("127.0.0.1", trickle.port(), true, false, "none", "not_reached", "not_checked", std::nullopt,
                   "timeout")
                .dump());
  // Four steps of 500 ms are 2 seconds. The bound is twice that, to allow for a busy machine, and
  // still far below the script's 21.
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(4000));

  const std::uint16_t closed = test::closed_port();
  // Nothing listens on the port, so the connection is refused right away and the error is
  // host_unreachable, not timeout.
  EXPECT_EQ(probe(runtime, MailProtocol::smtp, at(closed, true), kShortStep, std::nullopt).dump(),
            record("127.0.0.1", closed, true, false, "none", "not_reached", "not_checked", std::nullopt,
                   "host_unreachable")
                .dump());
}

TEST_F(MailProbeTest, BracketedIpv6Literal) {
  // The optional lets the server be built inside the try block and still be there for the probe
  // after it.
  std::optional<SilentServer> v6;
  try {
    v6.emplace("::1");
  } catch (const boost::system::system_error&) {
    // A machine without IPv6 cannot bind ::1. GTEST_SKIP returns from the test, so the empty
    // optional is not used below.
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // The brackets have to come off for the connection but stay in the reported host. A timeout with
  // reachable true proves that the address was understood.
  EXPECT_EQ(probe(runtime, MailProtocol::imap, at(v6->port(), true, "[::1]"), kShortStep, std::nullopt).dump(),
            record("[::1]", v6->port(), true, true, "none", "not_reached", "not_checked", std::nullopt, "timeout")
                .dump());
}

TEST_F(MailProbeTest, PemThatGivesNoTrust) {
  // The text has PEM framing but holds no usable certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::uint16_t closed = test::closed_port();
  // The port is closed, so a connection attempt would give host_unreachable. Getting
  // certificate_invalid shows that the PEM is checked before connecting.
  EXPECT_EQ(probe(runtime, MailProtocol::imap, at(closed, false), kShortStep, broken).dump(),
            record("127.0.0.1", closed, false, false, "none", "not_reached", "not_checked", std::nullopt,
                   "certificate_invalid")
                .dump());
}

// ---- email_test_settings over the hub ----

class EmailTestSettings : public setup_test::SetupHubTest {
 protected:
  // Both servers use starttls on loopback, so the tests vary nothing but the ports.
  static Json args_for(std::uint16_t imap_port, std::uint16_t smtp_port) {
    return Json{{"address", "alice@example.org"},
                {"imap", {{"host", "127.0.0.1"}, {"port", imap_port}, {"security", "starttls"}}},
                {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "starttls"}}}};
  }
};

// The outer ok says that the test itself was carried out; the state of each server is in its own
// record, with its own ok and errorCode.
TEST_F(EmailTestSettings, UnreachableServersStillAnswerOk) {
  const std::uint16_t a = test::closed_port();
  const std::uint16_t b = test::closed_port();
  const Json answer = call("email_test_settings", args_for(a, b));
  Json want = Json::object();
  want["ok"] = true;
  // Stated in the answer, so a caller can tell that no password was tried.
  want["loginAttempted"] = false;
  want["imap"] = record("127.0.0.1", a, true, false, "none", "not_reached", "not_checked", std::nullopt,
                        "host_unreachable");
  want["smtp"] = record("127.0.0.1", b, true, false, "none", "not_reached", "not_checked", std::nullopt,
                        "host_unreachable");
  EXPECT_EQ(answer.dump(), want.dump());
}

TEST_F(EmailTestSettings, ThirdCallWaitsForASlot) {
  // Shortens the step so that the silent server costs half a second per wait.
  state().probe_overrides.step_ms = 500;
  SilentServer silent;
  // The same silent port stands in for both protocols, so neither part of a call can finish early.
  const Json args = args_for(silent.port(), silent.port());
  const auto started = std::chrono::steady_clock::now();
  // Sized up front, so each thread writes its own element without a lock and no element moves.
  std::vector<milliseconds> took(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      (void)call("email_test_settings", args);
      // Measured from the common start and not from the thread's own, so time spent waiting for a
      // slot is included.
      took[i] = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    });
    std::this_thread::sleep_for(milliseconds(50));  // arrival order
  }
  // Joining first makes the times complete and visible to this thread before they are sorted.
  for (auto& t : callers) t.join();
  // Each call spends at least one step on the silent greeting; the one left waiting starts when
  // a slot frees, so it ends at least a step after the first.
  std::sort(took.begin(), took.end());
  EXPECT_GE(took[0], milliseconds(500));
  // With a first finish at about 500 ms, the waiting call starts then and ends near 1000, above
  // the 950 required; the 50 ms allow for timing noise. Three calls running at once would end
  // close together, shifted by their 50 ms starts, and fail this check.
  EXPECT_GE(took[2], took[0] + milliseconds(450)) << took[0].count() << " " << took[1].count();
}

TEST_F(EmailTestSettings, ClosedSlots) {
  // Closed before the call, so asking for a slot fails and no probe starts.
  state().probe_slots.close();
  const Json answer = call("email_test_settings", args_for(test::closed_port(), test::closed_port()));
  // A missing slot is an error of the hub itself, so the whole call fails instead of returning two
  // server records.
  EXPECT_EQ(setup_test::code_of(answer), "internal_error");
  EXPECT_EQ(answer.value("message", ""), "the probe slots are closed");
}

}  // namespace
}  // namespace pellacrest::hub
