// Replies a hostile server could send to make one command take the whole process's memory:
// floods of untagged lines or SEARCH results, runs of large literals, a literal trickled and
// left unfinished. Each flood runs in a fresh child process so its peak memory can be read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "connectors/imap/imap_client.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "tests/support/peak_rss.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using testing::FakeImapServer;
using testing::FakeSession;
namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 1048576;

// One MiB of whole copies of unit, sent again and again (up to a limit, so a client that fails
// to stop cannot keep the test alive).
std::string repeated(std::string_view unit) {
  std::string out;
  out.reserve(kChunk);
  while (out.size() + unit.size() <= kChunk) out += unit;
  return out;
}

std::string search_line() {
  std::string line = "* SEARCH";
  for (int i = 1; line.size() < 4000; ++i) line += " " + std::to_string(i);
  return line + "\r\n";
}

// The server greets, reads the command, then runs the flood.
using Flood = std::function<awaitable<void>(FakeSession&)>;

FakeImapServer::Script flood_script(Flood flood) {
  return [flood](FakeSession& s) -> awaitable<void> {
    co_await s.send("* OK ready\r\n");
    if (!co_await s.read_line()) co_return;
    co_await flood(s);
  };
}

Flood endless(std::string unit) {
  return [unit](FakeSession& s) -> awaitable<void> {
    const std::string chunk = repeated(unit);
    for (int i = 0; i < 512; ++i) co_await s.send(chunk);
  };
}

// Literals of size bytes announced in FETCH lines, each sent in full before the next.
Flood literals(std::size_t size, int count, bool stall) {
  return [=](FakeSession& s) -> awaitable<void> {
    const std::string chunk(kChunk, 'm');
    for (int i = 0; i < count; ++i) {
      co_await s.send("* 1 FETCH (UID 3 BODY[] {" + std::to_string(size) + "}\r\n");
      for (std::size_t sent = 0; sent < size; sent += kChunk) co_await s.send(chunk.substr(0, size - sent));
      co_await s.send(")\r\n");
    }
    if (stall) co_await s.sleep(std::chrono::seconds(30));
  };
}

enum class Command { noop, uid_search, fetch_body };

struct FloodCase {
  const char* name;
  Flood flood;
  Command command;
  std::chrono::milliseconds timeout;
};

const std::vector<FloodCase>& flood_cases() {
  static const std::vector<FloodCase> cases = {
      {"untagged_lines", endless("* 1 EXISTS\r\n"), Command::noop, std::chrono::seconds(20)},
      {"search_results", endless(search_line()), Command::uid_search, std::chrono::seconds(20)},
      {"literal_run", literals(62914560, 8, false), Command::fetch_body, std::chrono::seconds(20)},
      // 8 MiB of a 64 MiB literal, then nothing.
      {"trickled_literal",
       [](FakeSession& s) -> awaitable<void> {
         co_await s.send("* 1 FETCH (UID 3 BODY[] {67108864}\r\n");
         const std::string chunk(kChunk, 'm');
         for (int i = 0; i < 8; ++i) {
           co_await s.send(chunk);
           co_await s.sleep(std::chrono::milliseconds(20));
         }
         co_await s.sleep(std::chrono::seconds(30));
       },
       Command::fetch_body, std::chrono::milliseconds(1500)},
  };
  return cases;
}

// Runs one command against the flood over a plain connection (TLS would only slow it down).
std::string run_flood(const FloodCase& c) {
  FakeImapServer server(flood_script(c.flood));
  return server.run([&]() -> awaitable<std::string> {
    MailStream stream(co_await asio::this_coro::executor);
    stream.set_timeout(std::chrono::seconds(5));
    if (!co_await stream.connect("127.0.0.1", server.port())) co_return "no connection";
    ImapConnection connection(std::move(stream), c.timeout, 1);
    if (auto greeting = co_await imap_read_line(connection); !greeting) co_return greeting.error().display();
    std::optional<ConnectorError> error;
    switch (c.command) {
      case Command::noop:
        if (auto r = co_await imap_noop(connection); !r) error = r.error();
        break;
      case Command::uid_search:
        if (auto r = co_await imap_uid_search(connection, "ALL"); !r) error = r.error();
        break;
      case Command::fetch_body:
        if (auto r = co_await imap_fetch_body(connection, 3); !r) error = r.error();
        break;
    }
    co_return error ? error->display() : std::string("ok");
  }());
}

// The child's side: runs the case named in the environment and reports it.
TEST(DISABLED_Hostile, Run) {
  const std::string name = pellacrest::testing::hostile_case();
  for (const auto& c : flood_cases()) {
    if (name != c.name) continue;
    pellacrest::testing::report_hostile_baseline();
    const auto start = Clock::now();
    const std::string outcome = run_flood(c);
    pellacrest::testing::report_hostile_peak();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    pellacrest::testing::report_hostile_value("outcome", outcome);
    pellacrest::testing::report_hostile_value("elapsed_ms", std::to_string(ms));
    return;
  }
  FAIL() << "no such case: " << name;
}

class ImapHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(testing::test_certs().ok, "the openssl command line, for the scripted server's test certificates");
  }
};

TEST_F(ImapHostileTest, FloodsFailWithinTheReplyBudget) {
  struct Expect {
    const char* name;
    std::string outcome;
    long peak_limit_kb;  // the whole child's peak, or (trickle) its growth over the start
    bool growth;
    long min_ms;
    long max_ms;
  };
  const std::vector<Expect> cases = {
      {"untagged_lines", "protocol error (imap): IMAP reply exceeds 8388608 bytes", 512 * 1024, false, 0, 10000},
      {"search_results", "protocol error (imap): IMAP reply exceeds 8388608 bytes", 512 * 1024, false, 0, 10000},
      {"literal_run", "protocol error (imap): IMAP reply exceeds 75497472 bytes", 512 * 1024, false, 0, 10000},
      // The old reader zero-filled the whole 64 MiB before a byte arrived. Now the buffer is at
      // most twice the 8 MiB received, plus the old one while it grows (about 24 MiB).
      {"trickled_literal", "network/transport error: imap command timed out", 40 * 1024, true, 1500, 10000},
  };
  for (const auto& c : cases) {
    pellacrest::testing::ChildRun run = pellacrest::testing::run_hostile_case(c.name);
    ASSERT_TRUE(run.started) << c.name;
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(run.values["outcome"], c.outcome) << c.name;
    const long ms = std::atol(run.values["elapsed_ms"].c_str());
    EXPECT_GE(ms, c.min_ms) << c.name;
    EXPECT_LT(ms, c.max_ms) << c.name;
    ASSERT_GT(run.peak_kb(), 0) << c.name;
    const long measured = c.growth ? run.growth_kb() : run.peak_kb();
    EXPECT_LT(measured, c.peak_limit_kb) << c.name << (c.growth ? ": growth " : ": peak ") << measured << " kB";
  }
}

// What each reader is handed of one reply holding a bit of everything.
TEST_F(ImapHostileTest, KeepRulesHandEachReaderItsPart) {
  const std::string untagged =
      "* 3 EXISTS\r\n"
      "* OK [UIDVALIDITY 7] v\r\n"
      "* search 4 5\r\n"
      "* LIST (\\Sent) \"/\" {4}\r\nSent\r\n"
      "* 1 FETCH (UID 3 BODY[] {5}\r\nhello\r\n"
      ")\r\n"
      "* 2 EXPUNGE\r\n"
      "* 9 RECENT\r\n"
      "* OK [ALERT] x {3}\r\nabc\r\n";
  using Items = std::vector<ImapReplyItem>;
  auto line = [](std::string text) { return ImapReplyItem{ImapLine{std::move(text)}}; };
  auto literal = [](std::string_view bytes) { return ImapReplyItem{ImapLiteral{core::Bytes(bytes.begin(), bytes.end())}}; };
  struct Case {
    const char* name;
    ImapKeep keep;
    Items items;
  };
  const std::vector<Case> cases = {
      {"all", ImapKeep::all,
       {line("* 3 EXISTS"), line("* OK [UIDVALIDITY 7] v"), line("* search 4 5"), line("* LIST (\\Sent) \"/\" {4}"),
        literal("Sent"), line(""), line("* 1 FETCH (UID 3 BODY[] {5}"), literal("hello"), line(""), line(")"),
        line("* 2 EXPUNGE"), line("* 9 RECENT"), line("* OK [ALERT] x {3}"), literal("abc"), line("")}},
      {"none", ImapKeep::none, {}},
      {"search", ImapKeep::search, {line("* search 4 5")}},
      {"select", ImapKeep::select,
       {line("* OK [UIDVALIDITY 7] v"), line("* 1 FETCH (UID 3 BODY[] {5}"), line("* OK [ALERT] x {3}")}},
      {"list", ImapKeep::list, {line("* LIST (\\Sent) \"/\" {4}"), literal("Sent")}},
      // Lines after a literal (here empty) stay: they may continue its record.
      {"fetch", ImapKeep::fetch,
       {line("*"), line(""), line("* 1 FETCH (UID 3 BODY[] {5}"), literal("hello"), line(""), line(")"), line("*"),
        line("")}},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* OK ready\r\n");
      auto command = co_await s.read_line();
      if (!command) co_return;
      co_await s.send(untagged + "a1 OK done\r\n");
      co_await s.drain();
    });
    auto reply = server.run([&]() -> awaitable<ImapResult<ImapReply>> {
      MailStream stream(co_await asio::this_coro::executor);
      stream.set_timeout(std::chrono::seconds(5));
      if (!co_await stream.connect("127.0.0.1", server.port())) co_return std::unexpected(ConnectorError::transport("connect"));
      ImapConnection connection(std::move(stream), std::chrono::seconds(5), 1);
      if (auto greeting = co_await imap_read_line(connection); !greeting) co_return std::unexpected(greeting.error());
      co_return co_await imap_command(connection, "NOOP", std::nullopt, ImapReplyShape{0, c.keep});
    }());
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().display();
    EXPECT_EQ(reply->status, ImapStatus::ok) << c.name;
    EXPECT_EQ(reply->items, c.items) << c.name;
  }
}

// Checked before a byte of the literal is read: the server never sends one.
TEST_F(ImapHostileTest, LiteralPastTheBudgetFailsBeforeItIsRead) {
  struct Case {
    const char* name;
    std::string announce;
    ImapReplyShape shape;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dropped literal counts too", "* 1 XFOO {8388600}\r\n", {0, ImapKeep::none},
       "protocol error (imap): IMAP reply exceeds 8388608 bytes"},
      {"allowance plus the line budget", "* 1 FETCH (UID 3 BODY[HEADER] {9437160}\r\n", {1048576, ImapKeep::fetch},
       "protocol error (imap): IMAP reply exceeds 9437184 bytes"},
      {"the literal cap is checked first", "* 1 FETCH (UID 3 BODY[] {67108865}\r\n", {kImapLiteralLimit, ImapKeep::fetch},
       "protocol error (imap): IMAP literal exceeds 67108864 bytes"},
  };
  for (const auto& c : cases) {
    FakeImapServer server([&](FakeSession& s) -> awaitable<void> {
      co_await s.send("* OK ready\r\n");
      if (!co_await s.read_line()) co_return;
      co_await s.send(c.announce);
      co_await s.sleep(std::chrono::seconds(30));
    });
    const auto start = Clock::now();
    auto reply = server.run([&]() -> awaitable<ImapResult<ImapReply>> {
      MailStream stream(co_await asio::this_coro::executor);
      stream.set_timeout(std::chrono::seconds(5));
      if (!co_await stream.connect("127.0.0.1", server.port())) co_return std::unexpected(ConnectorError::transport("connect"));
      ImapConnection connection(std::move(stream), std::chrono::seconds(20), 1);
      if (auto greeting = co_await imap_read_line(connection); !greeting) co_return std::unexpected(greeting.error());
      co_return co_await imap_command(connection, "NOOP", std::nullopt, c.shape);
    }());
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().display(), c.error) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.name;
  }
}

}  // namespace
}  // namespace pellacrest::connectors
