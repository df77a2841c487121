// The SMTP client over a scripted transport: what it writes, and how it reads what a server
// sends in arbitrary pieces.
#include <gtest/gtest.h>

#include <deque>

#include <boost/asio/awaitable.hpp>

#include "connectors/smtp/smtp_client.hpp"
#include "connectors/tests/smtp_peer.hpp"

namespace pellacrest::connectors {
namespace {

namespace asio = boost::asio;
using testing::run_coro;

// Hands out the queued server bytes piece by piece (a read never spans two pieces) and
// records every write. An empty queue reads as the server's close.
class ScriptedTransport final : public SmtpTransport {
 public:
  // Kept outside the transport because the client owns that object. The test can then read the log
  // through its own variable.
  struct Log {
    std::string written;
    int handshakes = 0;
  };
  ScriptedTransport(std::deque<std::string> pieces, Log& log) : pieces_(std::move(pieces)), log_(log) {}

  // Returns at most one piece: with "220 go\r\n" queued and room for 4 bytes, the first read gives
  // "220 " and the next "go\r\n". Pieces must not be empty, since a count of 0 means that the
  // server closed.
  asio::awaitable<SmtpResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    if (pieces_.empty()) co_return std::size_t{0};
    std::string& front = pieces_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::copy_n(front.begin(), n, into.begin());
    front.erase(0, n);
    // An emptied piece has to leave the queue, or the next read would return 0 and look like a
    // close.
    if (front.empty()) pieces_.pop_front();
    co_return n;
  }
  asio::awaitable<SmtpResult<void>> write_all(std::string_view bytes) override {
    // Writes are joined together, so the tests check the bytes and their order but not how they
    // were split into calls.
    log_.written += bytes;
    co_return SmtpResult<void>{};
  }
  asio::awaitable<SmtpResult<void>> start_tls() override {
    // No real handshake takes place: the same queue goes on serving the bytes that follow it.
    ++log_.handshakes;
    co_return SmtpResult<void>{};
  }
  std::vector<std::uint8_t> peer_certificate_der() const override { return {}; }
  void close() override {}
  void set_timeout(std::chrono::milliseconds) override {}

 private:
  std::deque<std::string> pieces_;
  Log& log_;
};

// The client takes the transport, which keeps a reference to log. Declare the log before the
// client so that it outlives it.
SmtpClient client_for(std::deque<std::string> pieces, ScriptedTransport::Log& log) {
  return SmtpClient(std::make_unique<ScriptedTransport>(std::move(pieces), log));
}

SmtpAuth password() { return {SmtpAuth::Kind::password, "alice", "secret"}; }

TEST(SmtpClient, RepliesSplitAnywhereAndPlainAuth) {
  ScriptedTransport::Log log;
  // The pieces break between \r and \n and inside the word AUTH, so the client must join reads
  // before it looks for lines.
  auto client = client_for({"220 mx ready\r", "\n250-mx\r\n250-AU", "TH PLAIN LOGIN\r\n250 8BITMIME\r\n", "235 2.7.0 ok\r\n"},
                           log);
  // A coroutine lambda reaches its captures through the closure object, so run is a named variable
  // that lives until the coroutine is done.
  auto run = [&]() -> asio::awaitable<SmtpResult<void>> {
    if (auto g = co_await client.read_greeting(); !g) co_return std::unexpected(g.error());
    if (auto e = co_await client.ehlo("[127.0.0.1]"); !e) co_return e;
    const SmtpAuth auth = password();
    co_return co_await client.authenticate(auth);
  };
  auto r = run_coro(run());
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_TRUE(client.capabilities().has("8BITMIME"));
  // PLAIN is chosen although LOGIN is offered too, and the credentials travel on the command line
  // itself.
  EXPECT_EQ(log.written, "EHLO [127.0.0.1]\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\n");
}

TEST(SmtpClient, StarttlsRefusesBytesThatCameWithThe220) {
  ScriptedTransport::Log log;
  // The 250 line shares a piece with the 220, so it arrived before TLS. Kept in the buffer, it
  // would later pass for a reply from the encrypted session.
  auto client = client_for({"220 go ahead\r\n250 injected\r\n"}, log);
  auto r = run_coro(client.starttls("[127.0.0.1]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SmtpFailureKind::tls);
  // The refusal has to come before the handshake, not after it.
  EXPECT_EQ(log.handshakes, 0);
  EXPECT_EQ(classify_smtp_error(SmtpStage::starttls, r.error()), SmtpOutcome::tls_failed());
}

TEST(SmtpClient, StarttlsDropsThePlainSessionsCapabilities) {
  ScriptedTransport::Log log;
  // In the clear the server claims PLAIN; after TLS it offers LOGIN only.
  auto client = client_for({"250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n", "220 go\r\n",
                            "250-mx\r\n250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
                            "235 ok\r\n"},
                           log);
  auto run = [&]() -> asio::awaitable<SmtpResult<void>> {
    if (auto e = co_await client.ehlo("[127.0.0.1]"); !e) co_return e;
    // starttls sends the second EHLO itself: run calls ehlo once, yet the log shows two.
    if (auto s = co_await client.starttls("[127.0.0.1]"); !s) co_return s;
    const SmtpAuth auth = password();
    co_return co_await client.authenticate(auth);
  };
  auto r = run_coro(run());
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(log.handshakes, 1);
  EXPECT_FALSE(client.capabilities().has("STARTTLS"));
  // AUTH LOGIN proves that the second list is in use, because the first offered only PLAIN. Each
  // 334 is answered with one line.
  EXPECT_EQ(log.written,
            "EHLO [127.0.0.1]\r\nSTARTTLS\r\nEHLO [127.0.0.1]\r\nAUTH LOGIN\r\nYWxpY2U=\r\nc2VjcmV0\r\n");
}

TEST(SmtpClient, Xoauth2ErrorChallengeIsAnsweredEmpty) {
  ScriptedTransport::Log log;
  // The 334 here reports a failed token and the client must still answer it. Its empty line, the
  // final \r\n in the log, lets the server send the closing 535.
  auto client = client_for({"250-mx\r\n250 AUTH XOAUTH2 PLAIN\r\n", "334 eyJzdGF0dXMiOiI0MDEifQ==\r\n",
                            "535 5.7.3 Authentication unsuccessful\r\n"},
                           log);
  auto run = [&]() -> asio::awaitable<SmtpResult<void>> {
    if (auto e = co_await client.ehlo("[127.0.0.1]"); !e) co_return e;
    // A named value: g++ 12 destroys a braced temporary inside co_await twice.
    const SmtpAuth token{SmtpAuth::Kind::xoauth2, "a@b.org", "tok"};
    co_return co_await client.authenticate(token);
  };
  auto r = run_coro(run());
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_smtp_error(SmtpStage::auth, r.error()), SmtpOutcome::smtp_auth_failed());
  // Only XOAUTH2 is tried for a token, never the password mechanisms.
  EXPECT_EQ(log.written, "EHLO [127.0.0.1]\r\nAUTH XOAUTH2 dXNlcj1hQGIub3JnAWF1dGg9QmVhcmVyIHRvawEB\r\n\r\n");
}

TEST(SmtpClient, BrokenAndUnreadableReplies) {
  {
    ScriptedTransport::Log log;
    auto client = client_for({"250-mx\r\n250-SIZE"}, log);  // closed in the middle of a reply
    auto r = run_coro(client.ehlo("[127.0.0.1]"));
    ASSERT_FALSE(r);
    // The hyphen after the code promises more lines, so a close at this point is a transport
    // failure and not a finished reply.
    EXPECT_EQ(r.error().kind, SmtpFailureKind::io);
  }
  {
    ScriptedTransport::Log log;
    auto client = client_for({"hello there\r\n"}, log);
    auto r = run_coro(client.read_greeting());
    ASSERT_FALSE(r);
    // The line has no three-digit code, so it cannot be read as a reply at all.
    EXPECT_EQ(r.error().kind, SmtpFailureKind::malformed);
  }
  {
    ScriptedTransport::Log log;
    auto client = client_for({"554 5.7.1 go away\r\n"}, log);
    auto r = run_coro(client.read_greeting());
    ASSERT_FALSE(r);
    // This greeting is well formed but negative, so the outcome keeps the server's code.
    EXPECT_EQ(classify_smtp_error(SmtpStage::connect, r.error()), SmtpOutcome::session_refused(554));
  }
}

TEST(SmtpClient, MessageTextIsDotStuffedAndEnded) {
  struct Case {
    std::string message;
    std::string wire;
  };
  // A dot is doubled only at the start of a line, because a line with a lone dot ends the message.
  // Text without a final line break gets one first, so even an empty message becomes "\r\n.\r\n".
  const Case cases[] = {
      {".a\r\n..b\r\nc\r\n", "..a\r\n...b\r\nc\r\n.\r\n"},
      {"x\r\n.\r\n", "x\r\n..\r\n.\r\n"},
      {"no end", "no end\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {"mid.dot\r\n", "mid.dot\r\n.\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_dot_stuff(c.message), c.wire) << c.message;

  ScriptedTransport::Log log;
  auto client = client_for({"250 2.0.0 queued as X\r\n"}, log);
  auto reply = run_coro(client.send_message(".hidden\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 250);
  // The log holds no DATA command: send_message writes just the stuffed text with its end mark,
  // then reads the reply.
  EXPECT_EQ(log.written, "..hidden\r\n.\r\n");
}

}  // namespace
}  // namespace pellacrest::connectors
