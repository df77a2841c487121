// The shared plain/TLS stream on its own: the STARTTLS refusal of early bytes, the buffered
// reads and the peer certificate the SMTP pin check compares.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "connectors/net/mail_stream.hpp"
#include "connectors/tls/tls_config.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "core/runtime.hpp"
#include "tests/support/loopback_connect.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::connectors {
namespace {

using testing::FakeImapServer;
using testing::FakeSession;
namespace asio = boost::asio;
using asio::awaitable;

// SetUp runs before each test of the fixture. The first call to test_certs() makes the
// certificates with openssl; later tests in the same process get the finished set.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testing::test_certs().ok, "the openssl command for test certificates (package openssl)");
  }
};

// Reply line and extra bytes leave the server in one send, so after read_line the five bytes of
// EXTRA must still sit in the stream's buffer. Plaintext read before the handshake must not pass
// for data that arrived over TLS, so start_tls has to answer an error.
TEST_F(TlsStreamTest, StartTlsRefusesBytesThatCameBeforeTheHandshake) {
  FakeImapServer server([](FakeSession& s) -> awaitable<void> {
    co_await s.send("220 go ahead\r\nEXTRA");
    // Keeps the session open for a while, so that the refusal comes from the buffered bytes and
    // not from a closed connection.
    co_await s.sleep(std::chrono::seconds(2));
  });
  auto outcome = server.run([&]() -> awaitable<std::string> {
    MailStream stream(co_await asio::this_coro::executor);
    stream.set_timeout(std::chrono::seconds(2));
    if (!co_await stream.connect("127.0.0.1", server.port())) co_return "connect";
    auto line = co_await stream.read_line(100);
    if (!line || *line != "220 go ahead\r\n") co_return "line";
    auto config = tls_client_config(testing::test_certs().ca_pem, "127.0.0.1");
    auto tls = co_await stream.start_tls(*config, "127.0.0.1");
    if (tls) co_return "handshake started";
    // The count of 5 shows that the refusal left the early bytes in the buffer. In other cases the
    // error text becomes the outcome and shows up in the failed comparison.
    co_return tls.error().kind == StreamErrorKind::unexpected_data && stream.buffered() == 5 ? "refused" : tls.error().text;
  }());
  EXPECT_EQ(outcome, "refused");
}

// The server's two sends do not match the reads: "second" and " part\n" come from different sends
// and must be joined into one line. Then read_some takes "rest", read_exact(6) takes "-of-it", and
// one more byte must give the closed error.
TEST_F(TlsStreamTest, ReadsAfterTlsAndThePeerCertificate) {
  FakeImapServer server([](FakeSession& s) -> awaitable<void> {
    co_await s.send("first line\r\nsecond");
    co_await s.send(" part\nrest-of-it");
  }, FakeImapServer::Tls::implicit);
  auto outcome = server.run([&]() -> awaitable<std::string> {
    MailStream stream(co_await asio::this_coro::executor);
    stream.set_timeout(std::chrono::seconds(5));
    if (!co_await stream.connect("localhost", server.port())) co_return "connect";
    // Pinned trust with an empty pin list makes a context that verifies nothing during the
    // handshake, so the test can compare the certificate itself further down.
    auto config = smtp_tls_parameters("localhost", ExtraTrust{true, {}});
    if (!config) co_return "config";
    if (auto tls = co_await stream.start_tls(*config, "localhost"); !tls) co_return "tls: " + tls.error().text;
    auto first = co_await stream.read_line(100);
    auto second = co_await stream.read_line(100);
    std::uint8_t buf[4];
    auto some = co_await stream.read_some(buf);
    auto rest = co_await stream.read_exact(6);
    auto end = co_await stream.read_exact(1);
    auto der = stream.peer_certificate_der();
    std::string out = *first + "|" + *second + "|" + std::string(buf, buf + *some) + "|" +
                      std::string(rest->begin(), rest->end()) + "|" +
                      (end ? std::string("more") : std::to_string(static_cast<int>(end.error().kind)));
    // The server certificate is valid for localhost, so tls_extra_ca_roots returns it as a pin and
    // not as a root. The DER taken from the connection must then equal it byte for byte.
    auto pins = tls_extra_ca_roots(testing::test_certs().server_pem, "localhost");
    out += der && certificate_is_pinned(pins->certificates, *der) ? "|pinned" : "|not pinned";
    co_return out;
  }());
  EXPECT_EQ(outcome, "first line\r\n|second part\n|rest|-of-it|" +
                         std::to_string(static_cast<int>(StreamErrorKind::closed)) + "|pinned");
}

// The cap counts the newline: "abc\n" is 4 bytes and fits a cap of 4, "abcd\n" is 5 and does not.
// An end of stream is truncated when part of a line was already read, and closed when nothing was.
TEST_F(TlsStreamTest, LineCapAndEndOfStream) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t cap;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"line within the cap", "abc\n", 4, "abc\n"},
      {"line over the cap", "abcd\n", 4, "overlong"},
      {"partial line then close", "abc", 10, "truncated"},
      {"nothing then close", "", 10, "closed"},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> { co_await s.send(c.bytes); });
    auto outcome = server.run([&]() -> awaitable<std::string> {
      MailStream stream(co_await asio::this_coro::executor);
      stream.set_timeout(std::chrono::seconds(2));
      if (!co_await stream.connect("127.0.0.1", server.port())) co_return "connect";
      auto line = co_await stream.read_line(c.cap);
      if (line) co_return *line;
      switch (line.error().kind) {
        case StreamErrorKind::overlong: co_return "overlong";
        case StreamErrorKind::truncated: co_return "truncated";
        case StreamErrorKind::closed: co_return "closed";
        default: co_return line.error().text;
      }
    }());
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// A probe's deadline (or a task's abort) cancels a connect while its name look-up still runs,
// on a runtime of several threads: the look-up's end must find nothing freed (ASan watches).
TEST(MailStreamConnect, ACancelledLookupLeavesNothingBehind) {
  using namespace boost::asio::experimental::awaitable_operators;
  core::Runtime runtime(core::Runtime::Options{.io_threads = 4});
  int cancelled = 0;
  for (int i = 0; i < 200; ++i) {
    cancelled += runtime.block_on([]() -> core::Task<int> {
      MailStream stream(co_await asio::this_coro::executor);
      // The zero-length timer races the connect, and the operator cancels whichever side loses.
      // Index 1 means that the timer won.
      auto raced = co_await (stream.connect("localhost", 9) || core::sleep_for(std::chrono::milliseconds(0)));
      co_return raced.index() == 1 ? 1 : 0;
    }());
  }
  // The connect may win some of the 200 rounds, so the test asks only for at least one cancelled
  // connect.
  EXPECT_GT(cancelled, 0);
  // The look-ups that were left run out on their own; then the runtime stops cleanly.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  runtime.stop();
}

// Neither a connected mail stream nor anything its name look-up opened is inherited by a
// program started meanwhile.
TEST(MailStreamConnect, TheConnectionStaysOutOfStartedPrograms) {
  // A listener of the test's own, close-on-exec, so only the stream's descriptors can show up.
  const int listener = pellacrest::testing::loopback_listen(0);
  // The listener accepts nothing; the kernel completes the connection from the listen queue, which
  // is enough for connect to succeed.
  ASSERT_GE(listener, 0);
  const std::uint16_t port = pellacrest::testing::local_port_of(listener);
  core::Runtime runtime;
  // The baseline is taken after the listener and the runtime exist, so a difference later can come
  // only from what was opened since.
  const auto before = pellacrest::testing::child_descriptors();
  std::vector<std::string> during;
  bool connected = runtime.block_on([&]() -> core::Task<bool> {
    MailStream stream(co_await asio::this_coro::executor);
    stream.set_timeout(std::chrono::seconds(5));
    if (!co_await stream.connect("localhost", port)) co_return false;
    // Has to be read inside the coroutine while the stream is alive, because its descriptor goes
    // away with it on return.
    during = pellacrest::testing::child_descriptors();
    co_return true;
  }());
  EXPECT_TRUE(connected);
  EXPECT_EQ(during, before);
  ::close(listener);
}

}  // namespace
}  // namespace pellacrest::connectors
