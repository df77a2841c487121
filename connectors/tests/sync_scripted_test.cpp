// The fetch and the sync pass against a scripted mailbox that misbehaves in the ways a real
// server seldom does on demand: bodies that do not come, come late, come refused, break off or
// are too large; searches that fail; NOOPs refused; no UIDNEXT.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "connectors/channel_connector.hpp"
#include "connectors/imap/fetch.hpp"
#include "connectors/imap/imap_protocol.hpp"
#include "connectors/imap/sync_pass.hpp"
#include "tests/support/imap_fake_server.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using testing::FakeImapServer;
using testing::FakeSession;
using Tls = FakeImapServer::Tls;
namespace asio = boost::asio;
using asio::awaitable;

// How answer_fetch replies to a body fetch. no_body is a tagged OK without data and rejected a
// tagged NO; both leave the connection usable. drop breaks off inside the announced literal and
// too_large stops after announcing 70 MiB; both end the connection. unparsable and unreadable send
// a complete body that stage-1 cannot make proper use of.
enum class Serve { body, no_body, rejected, drop, too_large, unparsable, unreadable };

// An aggregate, so that a test can write {Serve::body, 1}. The count of late answers matters for
// Serve::body alone, and answer_fetch counts it down in place, so it is used up across fetches and
// connections.
struct FakeMessage {
  Serve serve = Serve::body;
  int late = 0;  // body fetches answered without data before the body comes
};

// Everything in the message follows from its UID, so a test can foretell the sender, subject,
// Message-ID and text, and even the exact size in bytes.
std::string message_bytes(std::uint32_t uid) {
  return "From: Sender " + std::to_string(uid) + " <s" + std::to_string(uid) +
         "@example.com>\r\nTo: alice@example.com\r\nSubject: note " + std::to_string(uid) +
         "\r\nDate: Wed, 01 Jan 2025 12:00:00 +0000\r\nMessage-ID: <n" + std::to_string(uid) +
         "@example.com>\r\n\r\nHello " + std::to_string(uid) + "\r\n";
}

// The only body starts with a boundary declared elsewhere: nothing readable is left.
const std::string kUnreadable =
    "From: a@example.com\r\nX-Note: boundary=leak\r\nContent-Type: text/plain\r\n\r\n"
    "--leak\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n";

// The state behind the fake server, held by reference in mailbox_script and shared by all
// connections of that server. A test may change it between passes to let mail arrive or a
// connection break, and it must outlive the server.
struct Mailbox {
  std::uint32_t uidvalidity = 7;
  bool send_uidnext = true;
  // Ordered by UID, which search_answer and top() rely on: answers list the UIDs ascending and the
  // last key is the highest.
  std::map<std::uint32_t, FakeMessage> messages;
  bool refuse_noop = false;
  // An empty function refuses nothing; the script tests for that before calling it.
  std::function<bool(const std::string&)> refuse_search;  // answers NO to matching criteria
  std::chrono::milliseconds select_delay{0};
  std::chrono::milliseconds search_delay{0};  // before each UID SEARCH answer
  std::chrono::milliseconds fetch_delay{0};   // before each UID FETCH answer
  // Works once: the script clears it before closing, so the connection that replaces the closed
  // one can select.
  bool hang_up_on_select = false;  // the next SELECT closes its connection unanswered
  bool all_old = false;            // nothing matches SINCE, everything BEFORE
  // Set above the highest UID + 1 it makes a gap at the top: 31 over messages 1 to 20 tells the
  // client that UIDs up to 30 were given out.
  std::optional<std::uint32_t> uidnext;  // instead of the highest UID + 1
  // Body fetches are held unanswered until this many have come (a client sending one at a time
  // would wait in vain), then answered in the order sent, or the last first.
  std::size_t hold_fetches = 0;
  bool answer_held_last_first = false;
  // Counts over all connections, so a test can tell a kept connection from a fresh login.
  int logins = 0;

  void add(std::uint32_t from, std::uint32_t to) {
    // The index operator alone creates a default message, one served at once with its body; an
    // entry that is already there keeps its settings.
    for (std::uint32_t u = from; u <= to; ++u) messages[u];
  }
  // 0 for an empty mailbox, which makes the UIDNEXT of the SELECT reply 1.
  std::uint32_t top() const { return messages.empty() ? 0 : messages.rbegin()->first; }
};

// The line must hold a tag, a space and a command: the script cuts the command off one character
// past the tag.
std::string tag_of(const std::string& line) { return line.substr(0, line.find(' ')); }

// Answers the forms "UID *" and "UID lo:hi", the latter with an optional SINCE or BEFORE. Both
// bounds must be plain numbers, as they go through stoul. A search without a match gets a bare "*
// SEARCH", not a refusal.
std::string search_answer(const Mailbox& box, std::string criteria) {
  std::string out = "* SEARCH";
  if (criteria == "UID *") {
    if (!box.messages.empty()) out += " " + std::to_string(box.top());
    return out + "\r\n";
  }
  // "UID lo:hi" with an optional date: every message counts as recent, or every one as old.
  const bool dated = criteria.find("SINCE") != std::string::npos || criteria.find("BEFORE") != std::string::npos;
  // Without all_old a SINCE search sees every message in its range and a BEFORE search none; with
  // all_old it is the other way round. Searches without a date ignore the flag.
  if (dated && (criteria.find("BEFORE") != std::string::npos) != box.all_old) return out + "\r\n";
  // Takes what lies between "UID " and the next space: "UID 1:4 SINCE ..." gives "1:4". Without a
  // date no space is found, the length becomes huge, and substr cuts it at the end of the text.
  std::string range = criteria.substr(4, criteria.find(' ', 4) - 4);
  auto lo = static_cast<std::uint32_t>(std::stoul(range.substr(0, range.find(':'))));
  auto hi = static_cast<std::uint32_t>(std::stoul(range.substr(range.find(':') + 1)));
  for (const auto& [uid, m] : box.messages) {
    if (uid >= lo && uid <= hi) out += " " + std::to_string(uid);
  }
  return out + "\r\n";
}

// One UID FETCH answered; false when the answer ends the connection.
awaitable<bool> answer_fetch(FakeSession& s, Mailbox& box, const std::string& tag, const std::string& command) {
  // Skips the ten characters of "UID FETCH "; stoul then stops at the first character that is no
  // digit. One command therefore stands for one UID, not for a set.
  auto uid = static_cast<std::uint32_t>(std::stoul(command.substr(10)));
  if (box.fetch_delay.count() > 0) co_await s.sleep(box.fetch_delay);
  // May be the end iterator for a UID the mailbox lacks. That case is served as no_body below, so
  // the iterator is read only when the message exists.
  auto it = box.messages.find(uid);
  // The envelope request is answered the same way however the body is served, since it is made for
  // messages whose body could not be taken. The size it names, 73400320, is the one the too_large
  // answer announces.
  if (command.find("HEADER.FIELDS") != std::string::npos) {
    std::string header = "From: Big Sender <big@example.com>\r\nSubject: a very large file\r\n"
                         "Date: Wed, 01 Jan 2025 12:00:00 +0000\r\nMessage-ID: <big@example.com>\r\n\r\n";
    co_await s.send("* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE 73400320 BODY[HEADER.FIELDS (FROM " +
                    "SUBJECT DATE MESSAGE-ID)] {" + std::to_string(header.size()) + "}\r\n" + header + ")\r\n" +
                    tag + " OK fetched\r\n");
    co_return true;
  }
  Serve serve = it == box.messages.end() ? Serve::no_body : it->second.serve;
  // With late = 2 the first two fetches get a bare OK and the third gets the body.
  if (serve == Serve::body && it->second.late > 0) {
    --it->second.late;
    serve = Serve::no_body;
  }
  std::string body = serve == Serve::unparsable ? "hello world"
                     : serve == Serve::unreadable ? kUnreadable
                                                  : message_bytes(uid);
  switch (serve) {
    case Serve::no_body:
      co_await s.send(tag + " OK nothing\r\n");
      break;
    case Serve::rejected:
      co_await s.send(tag + " NO gone\r\n");
      break;
    case Serve::drop:
      // Announces 500 bytes and sends 7 of them, so the client is left waiting inside a literal
      // when the connection ends.
      co_await s.send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {500}\r\nFrom: a");
      co_return false;
    case Serve::too_large:
      // No byte of the body follows: the client has to judge by the announced size.
      co_await s.send("* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {73400320}\r\n");
      co_return false;
    default:
      // The literal's length must be the exact byte count of the body, or the client would lose
      // its place in the stream. All records carry sequence number 1, so the UID alone tells them
      // apart.
      co_await s.send("* 1 FETCH (UID " + std::to_string(uid) +
                      " INTERNALDATE \"01-Jan-2025 12:00:00 +0000\" BODY[] {" + std::to_string(body.size()) +
                      "}\r\n" + body + ")\r\n" + tag + " OK fetched\r\n");
  }
  co_return true;
}

// One coroutine runs per connection and answers commands in the order they come; returning from it
// ends the connection. What is kept in the box lasts over connections, while the held fetches
// belong to one of them.
FakeImapServer::Script mailbox_script(Mailbox& box) {
  return [&box](FakeSession& s) -> awaitable<void> {
    co_await s.send("* OK ready\r\n");
    std::vector<std::pair<std::string, std::string>> held;  // tag, command
    for (;;) {
      auto line = co_await s.read_line();
      if (!line) co_return;
      const std::string tag = tag_of(*line);
      const std::string command = line->substr(tag.size() + 1);
      if (command.starts_with("LOGIN")) {
        ++box.logins;
        co_await s.send(tag + " OK logged in\r\n");
      } else if (command.starts_with("SELECT") || command.starts_with("EXAMINE")) {
        if (box.hang_up_on_select) {
          box.hang_up_on_select = false;
          co_return;
        }
        if (box.select_delay.count() > 0) co_await s.sleep(box.select_delay);
        std::string reply = "* " + std::to_string(box.messages.size()) + " EXISTS\r\n* OK [UIDVALIDITY " +
                            std::to_string(box.uidvalidity) + "] v\r\n";
        if (box.send_uidnext) {
          reply += "* OK [UIDNEXT " + std::to_string(box.uidnext.value_or(box.top() + 1)) + "] n\r\n";
        }
        co_await s.send(reply + tag + " OK [READ-WRITE] selected\r\n");
      } else if (command == "NOOP") {
        co_await s.send(tag + (box.refuse_noop ? " NO busy\r\n" : " OK noop\r\n"));
      } else if (command == "LOGOUT") {
        co_await s.send("* BYE\r\n" + tag + " OK bye\r\n");
        co_return;
      } else if (command.starts_with("UID SEARCH ")) {
        std::string criteria = command.substr(11);
        if (box.search_delay.count() > 0) co_await s.sleep(box.search_delay);
        if (box.refuse_search && box.refuse_search(criteria)) {
          co_await s.send(tag + " NO search refused\r\n");
        } else {
          co_await s.send(search_answer(box, criteria) + tag + " OK search\r\n");
        }
      } else if (command.starts_with("UID FETCH ") && box.hold_fetches > 0) {
        held.emplace_back(tag, command);
        // Goes back to reading without an answer. Other commands are still answered meanwhile, but
        // a client that waits for its first body before sending the next fetch gets stuck here
        // until its time-out.
        if (held.size() < box.hold_fetches) continue;
        // Holding happens once per mailbox: with the count at 0, the fetches sent again later are
        // answered as they come.
        box.hold_fetches = 0;
        if (box.answer_held_last_first) std::reverse(held.begin(), held.end());
        for (const auto& [held_tag, held_command] : held) {
          // If an answer ends the connection, the held fetches behind it are dropped with it, as
          // with a real server that goes away.
          if (!co_await answer_fetch(s, box, held_tag, held_command)) co_return;
        }
        held.clear();
      } else if (command.starts_with("UID FETCH ")) {
        if (!co_await answer_fetch(s, box, tag, command)) co_return;
      } else {
        co_await s.send(tag + " BAD unknown\r\n");
      }
    }
  };
}

// The settings for the fake server. The client must be given the test authority's certificate, or
// the TLS handshake with the fake would fail.
ImapConfig config_for(std::uint16_t port) {
  ImapConfig c = imap_session_config("acct-1", "127.0.0.1", port, MailCredentials::password("alice", "secret"),
                                     ImapSecurity::implicit_tls);
  c.timeout_ms = 3000;
  c.extra_ca_pem = testing::test_certs().ca_pem;
  // Two short waits allow up to three fetches of one body, two of them after a wait, and keep the
  // tests quick.
  c.fetch_retry_waits_ms = {20, 30};
  return c;
}

// Some tests pass port 0 here and fill in the real one later, because they change the settings
// before the server exists.
ConnectorConfig connector_for(std::uint16_t port) {
  ConnectorConfig c;
  c.imap = config_for(port);
  return c;
}

// A plain substring match over the lines given. Callers end a UID with a space, so that "UID FETCH
// 2 " does not also count UID 20.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

class SyncScriptedTest : public ::testing::Test {
 protected:
  // The tests of this fixture speak TLS to the fake server and need its certificates; the
  // SyncRecords tests do without and so do not use it.
  void SetUp() override {
    REQUIRE_PEER(testing::test_certs().ok, "the openssl command for test certificates (package openssl)");
  }
};

// If the login or the SELECT fails, the run comes back with nothing handled, and the expectations
// of the calling test fail on that.
struct FetchRun {
  std::uint64_t handled = 0;
  FetchSink sink;
};

// Logs in, selects, and fetches the UIDs with a fresh sink.
FetchRun run_fetch(FakeImapServer& server, std::vector<std::uint32_t> uids, std::uint64_t budget,
                   std::optional<std::uint32_t> old_retry, FetchSink sink = {}) {
  // The lambda is called on the spot and captures by reference. The closure and the arguments live
  // until the whole return expression is done, which includes server.run, so the coroutine does
  // not outlast what it refers to.
  return server.run([&]() -> awaitable<FetchRun> {
    FetchRun run;
    // The caller's sink comes first and the three settings below are written over it; other
    // fields, such as the read-ahead limit, stay as the caller set them.
    run.sink = std::move(sink);
    run.sink.budget = budget;
    run.sink.old_retry = old_retry;
    // The UIDVALIDITY a Mailbox has by default. It matters when a second connection fetches an
    // envelope.
    run.sink.expected_uidvalidity = 7;
    ImapConfig config = config_for(server.port());
    auto conn = co_await imap_connect_and_login(config);
    if (!conn) co_return run;
    auto selected = co_await imap_select_mailbox(*conn, "SELECT", "INBOX");
    if (!selected) co_return run;
    run.handled = co_await imap_fetch_parse(uids, *conn, config, run.sink);
    co_return run;
  }());
}

std::vector<std::uint32_t> message_uids(const std::vector<FetchedMessage>& messages) {
  std::vector<std::uint32_t> out;
  for (const auto& m : messages) out.push_back(m.uid);
  return out;
}

TEST_F(SyncScriptedTest, FetchOutcomes) {
  // A UID counts as handled when it was delivered or finally given up. One put off for a retry is
  // not, so the next pass comes back to it.
  struct Case {
    const char* name;
    FakeMessage second;  // how UID 2 of 1..3 is served
    std::optional<std::uint32_t> old_retry;
    std::uint64_t budget;
    std::uint64_t handled;
    std::vector<std::uint32_t> messages;
    std::vector<FetchSkip> skips;
    std::optional<std::uint32_t> new_retry;
    bool broken;
    bool no_body_stop;
    std::size_t noops;
  };
  // A retry is a wait, a NOOP and another fetch, so the last column is the number of retries: a
  // body late by one answer costs one NOOP, and one that stays away costs two. A UID that already
  // failed in the pass before gets no waits: it is reported at once and the fetch goes on to UID
  // 3, unless the connection is gone.
  const std::vector<Case> cases = {
      {"all bodies", {}, std::nullopt, 50, 3, {1, 2, 3}, {}, std::nullopt, false, false, 0},
      {"budget ends the fetch", {}, std::nullopt, 2, 2, {1, 2}, {}, std::nullopt, false, false, 0},
      {"refused fetch", {Serve::rejected}, std::nullopt, 50, 3, {1, 3}, {{2, "fetch_rejected"}}, std::nullopt, false,
       false, 0},
      {"body after the first wait", {Serve::body, 1}, std::nullopt, 50, 3, {1, 2, 3}, {}, std::nullopt, false, false, 1},
      {"body after the second wait", {Serve::body, 2}, std::nullopt, 50, 3, {1, 2, 3}, {}, std::nullopt, false, false,
       2},
      {"no body: retry next pass", {Serve::no_body}, std::nullopt, 50, 1, {1}, {}, 2u, false, true, 2},
      {"no body twice in a row is reported", {Serve::no_body}, 2u, 50, 3, {1, 3}, {{2, "fetch_failed_twice"}},
       std::nullopt, false, false, 0},
      {"connection lost: retry next pass", {Serve::drop}, std::nullopt, 50, 1, {1}, {}, 2u, true, false, 0},
      {"connection lost twice", {Serve::drop}, 2u, 50, 2, {1}, {{2, "fetch_failed_twice"}}, std::nullopt, true, false,
       0},
      {"too large", {Serve::too_large}, std::nullopt, 50, 2, {1}, {{2, "malformed_or_too_large"}}, std::nullopt, true,
       false, 0},
      {"stage-1 refuses the body", {Serve::unparsable}, std::nullopt, 50, 3, {1, 3}, {{2, "parse_failed"}},
       std::nullopt, false, false, 0},
      {"unreadable body is still handed on", {Serve::unreadable}, std::nullopt, 50, 3, {1, 2, 3},
       {{2, "unreadable_mime"}}, std::nullopt, false, false, 0},
  };
  for (const auto& c : cases) {
    Mailbox box;
    box.add(1, 3);
    // Replaces the plain message; 1 and 3 stay ordinary, which shows whether the fetch got past
    // UID 2.
    box.messages[2] = c.second;
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    FetchRun run = run_fetch(server, {1, 2, 3}, c.budget, c.old_retry);
    EXPECT_EQ(run.handled, c.handled) << c.name;
    // Skipped messages take from the budget as well, so a folder full of refused mail cannot
    // stretch a pass beyond it.
    EXPECT_EQ(run.sink.budget, c.budget - c.handled) << c.name;
    EXPECT_EQ(message_uids(run.sink.messages), c.messages) << c.name;
    EXPECT_EQ(run.sink.skips, c.skips) << c.name;
    EXPECT_EQ(run.sink.new_retry, c.new_retry) << c.name;
    EXPECT_EQ(run.sink.broken, c.broken) << c.name;
    EXPECT_EQ(run.sink.no_body_stop, c.no_body_stop) << c.name;
    EXPECT_EQ(count_lines(server.received(), " NOOP"), c.noops) << c.name;
  }
}

TEST_F(SyncScriptedTest, RefusedNoopCountsAsAMissingBody) {
  Mailbox box;
  box.add(1, 3);
  // With the NOOP accepted this would be the "body after the first wait" case above, so the
  // different outcome comes from the refusal alone.
  box.messages[2] = {Serve::body, 1};  // would come after one wait
  box.refuse_noop = true;
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  FetchRun run = run_fetch(server, {1, 2, 3}, 50, std::nullopt);
  EXPECT_EQ(run.handled, 1u);
  EXPECT_EQ(run.sink.new_retry, 2u);
  EXPECT_TRUE(run.sink.no_body_stop);
  EXPECT_EQ(count_lines(server.received(), "UID FETCH 2 "), 1u);  // no fetch after the refused NOOP
}

// The server holds the first eight body fetches until all eight have come, so only a client
// with several on the way gets an answer; the outcomes are still those of one command at a time,
// in list order, and no more fetches go out than the budget (8 of the 10 UIDs) may take.
TEST_F(SyncScriptedTest, FetchesOnTheWayKeepOrderAndStop) {
  // UIDs 4 and 6 are the same in all cases, one refused and one unparsable; the cases differ in
  // how UID 7 is served and in the order of the answers.
  struct Case {
    const char* name;
    FakeMessage seventh;
    bool last_first;
    std::uint64_t handled;
    std::vector<std::uint32_t> messages;
    std::optional<std::uint32_t> new_retry;
    std::size_t fetches_of_8;
  };
  // With all well, 8 UIDs are handled: six messages and two skips. When 7 stays away the count is
  // 6 (1 to 6) and the body of 8, already received, is thrown away, to be fetched by a later pass.
  // When 7 is late, 8 is fetched twice, since the retry of 7 starts the pipeline again from there.
  const std::vector<Case> cases = {
      {"in order around a refusal and a bad body", {}, false, 8, {1, 2, 3, 5, 7, 8}, std::nullopt, 1},
      {"a missing body stops: what came behind it is dropped", {Serve::no_body}, false, 6, {1, 2, 3, 5}, 7u, 1},
      {"a late body: the fetches behind it go out again", {Serve::body, 1}, false, 8, {1, 2, 3, 5, 7, 8},
       std::nullopt, 2},
      // Every record comes before the first tagged line: each still goes to its own UID.
      {"a server answering the last first", {}, true, 8, {1, 2, 3, 5, 7, 8}, std::nullopt, 1},
  };
  // Both skips lie before UID 7, so they are reported even in the case that stops there.
  const std::vector<FetchSkip> skips = {{4, "fetch_rejected"}, {6, "parse_failed"}};
  for (const auto& c : cases) {
    Mailbox box;
    box.add(1, 10);
    box.messages[4] = {Serve::rejected};
    box.messages[6] = {Serve::unparsable};
    box.messages[7] = c.seventh;
    // Equal to the budget. A client that sent fewer would not get an answer, and one that sent
    // more would show up in the check on UID 9.
    box.hold_fetches = 8;
    box.answer_held_last_first = c.last_first;
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    FetchRun run = run_fetch(server, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 8, std::nullopt);
    EXPECT_EQ(run.handled, c.handled) << c.name;
    EXPECT_EQ(message_uids(run.sink.messages), c.messages) << c.name;
    EXPECT_EQ(run.sink.skips, skips) << c.name;
    EXPECT_EQ(run.sink.new_retry, c.new_retry) << c.name;
    // In this table a retry is left behind just where a missing body stopped the fetch, so the one
    // column serves for both checks.
    EXPECT_EQ(run.sink.no_body_stop, c.new_retry.has_value()) << c.name;
    EXPECT_FALSE(run.sink.broken) << c.name;
    EXPECT_EQ(count_lines(server.received(), "UID FETCH 8 "), c.fetches_of_8) << c.name;
    EXPECT_EQ(count_lines(server.received(), "UID FETCH 9 "), 0u) << c.name;
  }
}

// Bodies read ahead are held only up to the sink's limit (here the two bodies the server sends
// first, last first): the records past it are dropped and those UIDs fetched again in their
// turn, with the outcomes of one command at a time.
TEST_F(SyncScriptedTest, BodiesReadAheadAreBounded) {
  Mailbox box;
  box.add(1, 10);
  box.messages[4] = {Serve::rejected};
  box.messages[6] = {Serve::unparsable};
  box.hold_fetches = 8;
  box.answer_held_last_first = true;
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  FetchSink sink;
  // Answering last first, the server sends 8 and 7 before anything else and they fill the limit
  // exactly. The bodies of 6, 5, 3 and 2 that follow find no room, while UID 1, whose turn it is,
  // does not count as read ahead.
  sink.read_ahead_limit = message_bytes(8).size() + message_bytes(7).size();
  // All ten UIDs fit the budget here, so the limit on held bodies is the one thing that can cause
  // a second fetch.
  FetchRun run = run_fetch(server, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, std::nullopt, std::move(sink));
  EXPECT_EQ(run.handled, 10u);
  EXPECT_EQ(message_uids(run.sink.messages), (std::vector<std::uint32_t>{1, 2, 3, 5, 7, 8, 9, 10}));
  EXPECT_EQ(run.sink.skips, (std::vector<FetchSkip>{{4, "fetch_rejected"}, {6, "parse_failed"}}));
  EXPECT_FALSE(run.sink.broken);
  EXPECT_FALSE(run.sink.no_body_stop);
  // Kept ahead (8, 7), a NO without data (4) and the head (1) went once; the rest twice, 9 and 10
  // as they came while 8 and 7 were still held.
  const auto fetches_of = [&](std::uint32_t uid) {
    return count_lines(server.received(), "UID FETCH " + std::to_string(uid) + " ");
  };
  for (std::uint32_t uid : {1u, 4u, 7u, 8u}) EXPECT_EQ(fetches_of(uid), 1u) << uid;
  for (std::uint32_t uid : {2u, 3u, 5u, 6u, 9u, 10u}) EXPECT_EQ(fetches_of(uid), 2u) << uid;
}

TEST_F(SyncScriptedTest, TooLargeMessageGetsItsEnvelopeOverASecondConnection) {
  Mailbox box;
  box.add(1, 3);
  box.messages[2] = {Serve::too_large};
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  FetchRun run = run_fetch(server, {1, 2, 3}, 50, std::nullopt);
  // UID 2 breaks the first connection; the second exists to read its headers, and it opens the
  // folder with EXAMINE, which is read-only.
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(count_lines(server.received(), "EXAMINE \"INBOX\""), 1u);
  EXPECT_EQ(count_lines(server.received(), "UID FETCH 3 "), 0u);  // the broken connection is not used again
  auto skipped = skipped_messages_build(run.sink);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].id, "2");
  // skipped_messages_build turns the sink's internal code, here "malformed_or_too_large", into the
  // reason that is handed on, and adds the envelope stored under the same UID.
  EXPECT_EQ(skipped[0].reason, "too_large");
  ASSERT_TRUE(skipped[0].envelope.has_value());
  EXPECT_EQ(skipped[0].envelope->from, "big@example.com");
  EXPECT_EQ(skipped[0].envelope->from_name, "Big Sender");
  EXPECT_EQ(skipped[0].envelope->subject, "a very large file");
  EXPECT_EQ(skipped[0].envelope->message_id, "big@example.com");
  // The Date header, 1 January 2025 12:00:00 UTC, in milliseconds.
  EXPECT_EQ(skipped[0].envelope->date_ms, 1735732800000);
}

TEST_F(SyncScriptedTest, EnvelopeFallbackChecksUidValidity) {
  Mailbox box;
  box.add(1, 2);
  box.messages[2] = {Serve::too_large};
  box.uidvalidity = 8;  // the sink expects 7: the folder changed meanwhile
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  FetchRun run = run_fetch(server, {2}, 50, std::nullopt);
  // Under another UIDVALIDITY the UID may name a different message, so no headers are asked for at
  // all. The skip is still reported, without an envelope.
  EXPECT_EQ(count_lines(server.received(), "HEADER.FIELDS"), 0u);
  auto skipped = skipped_messages_build(run.sink);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_FALSE(skipped[0].envelope.has_value());
}

TEST_F(SyncScriptedTest, HandOffFillsTheMessageRecord) {
  Mailbox box;
  // A UID above 1000, so that the received time shows the remainder 321 and not the whole UID.
  box.add(4321, 4321);
  box.messages[4322] = {Serve::unreadable};
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  FetchRun run = run_fetch(server, {4321, 4322}, 50, std::nullopt);
  ASSERT_EQ(run.sink.messages.size(), 2u);
  const FetchedMessage& m = run.sink.messages[0];
  EXPECT_EQ(m.channel_account_id, "acct-1");
  EXPECT_EQ(m.folder, "INBOX");
  EXPECT_EQ(m.uid, 4321u);
  EXPECT_EQ(m.message_id, "n4321@example.com");
  EXPECT_EQ(m.from, "s4321@example.com");
  EXPECT_EQ(m.from_name, "Sender 4321");
  EXPECT_EQ(m.to, "alice@example.com");
  EXPECT_EQ(m.subject, "note 4321");
  EXPECT_EQ(m.new_text, "Hello 4321");
  EXPECT_EQ(m.thread_key, m.parsed.thread_key);
  // The message names no earlier one, so it is its own thread reference.
  EXPECT_EQ(m.thread_ref, "n4321@example.com");
  EXPECT_EQ(m.parsed.message.subject, "note 4321");
  // INTERNALDATE 12:00:00 plus the UID's last three digits as milliseconds.
  EXPECT_EQ(m.received_at_ms, 1735732800321);
  // Both times may fall in the same millisecond, so equality is allowed.
  EXPECT_LE(m.fetched_at_ms, m.parsed_at_ms);

  const FetchedMessage& unreadable = run.sink.messages[1];
  EXPECT_EQ(unreadable.new_text, "This message could not be read here. Open it in your mail program to see it.");
  // The body has no Message-ID header, so an id is made from the raw bytes: the prefix has 11
  // characters and a SHA-256 in hex 64, together 75.
  EXPECT_TRUE(unreadable.message_id.starts_with("raw-sha256:"));
  EXPECT_EQ(unreadable.message_id.size(), 75u);
  auto skipped = skipped_messages_build(run.sink);
  ASSERT_EQ(skipped.size(), 1u);
  // This message was delivered as well as reported, so its entry carries the thread key that links
  // the two.
  EXPECT_EQ(skipped[0], (SkippedMessage{"4322", "unparsable", std::nullopt, unreadable.thread_key}));
}

TEST(SyncRecords, ReceivedAtRule) {
  struct Case {
    std::optional<std::int64_t> internal;
    std::uint32_t uid;
    std::optional<std::int64_t> date;
    std::int64_t expected;
  };
  // A fixed "now", so that the fall-back to the present can be compared exactly.
  const std::int64_t now = 1766000000123;
  // The server's time goes before the Date header, as the first case shows: its date of 1000 is
  // ignored. Only without a server time does the header count, and 0 is still a valid date there
  // while -1000 is not.
  const Case cases[] = {
      {1735732800000, 4321, 1000, 1735732800321},   // whole second: UID mod 1000 added
      {1735732800000, 5000, std::nullopt, 1735732800000},
      {1735732800500, 4321, std::nullopt, 1735732800500},  // not a whole second: kept
      {std::nullopt, 7, 1700000000000, 1700000000000},     // the Date header
      {std::nullopt, 7, 0, 0},
      {std::nullopt, 7, -1000, now},                       // a date before 1970: now
      {std::nullopt, 7, std::nullopt, now},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_received_at_ms(c.internal, c.uid, c.date, now), c.expected) << c.uid;
  }
  // The last whole second a server can name: the UID's spread saturates instead of wrapping.
  const auto top = internaldate_to_ms("* 1 FETCH (UID 809 INTERNALDATE \"17-Aug-292278994 07:12:55 +0000\")");
  // This is 807 below the largest 64-bit value. UID 809 would run 2 past it and is held at the
  // maximum, 807 lands on it exactly, and 806 stays one below, so the three checks stand on both
  // sides of the edge.
  ASSERT_EQ(top, 9223372036854775000);
  EXPECT_EQ(fetch_received_at_ms(top, 809, std::nullopt, now), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(fetch_received_at_ms(top, 807, std::nullopt, now), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(fetch_received_at_ms(top, 806, std::nullopt, now), 9223372036854775806);
}

TEST(SyncRecords, HeaderSummary) {
  struct Case {
    const char* name;
    std::string header;
    std::optional<SkippedEnvelope> expected;
  };
  // In field order: address, name, subject, date in milliseconds, message id.
  const SkippedEnvelope full{"a@example.com", "Ann", "Hi", 1735732800000, "x@example.com"};
  // Ends without a line break, so that each case can add its own ending.
  const std::string fields =
      "From: Ann <a@example.com>\r\nSubject: Hi\r\nDate: Wed, 01 Jan 2025 12:00:00 +0000\r\nMessage-ID: <x@example.com>";
  // A block cut off before its empty line, or even within its last line end, must give the same
  // summary as a whole one. A field that is absent or blank stays empty, and if no field is left
  // there is no summary at all.
  const std::vector<Case> cases = {
      {"ends with an empty line", fields + "\r\n\r\n", full},
      {"no empty line", fields + "\r\n", full},
      {"no line end at all", fields, full},
      {"bare LF lines", "From: Ann <a@example.com>\nSubject: Hi\nDate: Wed, 01 Jan 2025 12:00:00 +0000\n"
                        "Message-ID: <x@example.com>\n", full},
      {"subject alone, trimmed", "Subject:   padded   \r\n", SkippedEnvelope{{}, {}, "padded", {}, {}}},
      {"blank subject is absent", "Subject:    \r\nDate: Wed, 01 Jan 2025 12:00:00 +0000\r\n",
       SkippedEnvelope{{}, {}, {}, 1735732800000, {}}},
      {"nothing useful", "X-Other: 1\r\n", std::nullopt},
      {"empty block", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imap_header_summary(core::as_bytes(c.header)), c.expected) << c.name;
  }
}

TEST(SyncRecords, SkippedMessagesCarryReasonsEnvelopesAndKeys) {
  FetchSink sink;
  // The sink's five codes become three reasons: parse_failed and unreadable_mime both turn into
  // "unparsable", fetch_rejected and fetch_failed_twice both into "fetch_failed". The order of the
  // skips is kept.
  sink.skips = {{9, "malformed_or_too_large"}, {10, "parse_failed"}, {11, "unreadable_mime"},
                {12, "fetch_rejected"},        {13, "fetch_failed_twice"}};
  sink.envelopes[9] = SkippedEnvelope{"a@example.com", {}, {}, {}, {}};
  sink.envelopes[99] = SkippedEnvelope{"b@example.com", {}, {}, {}, {}};  // not skipped: not listed
  // Only a skipped message that was delivered all the same has a key here; the other entries come
  // out without one.
  sink.delivered_keys[11] = "key-11";
  const std::vector<SkippedMessage> expected = {
      {"9", "too_large", SkippedEnvelope{"a@example.com", {}, {}, {}, {}}, std::nullopt},
      {"10", "unparsable", std::nullopt, std::nullopt},
      {"11", "unparsable", std::nullopt, "key-11"},
      {"12", "fetch_failed", std::nullopt, std::nullopt},
      {"13", "fetch_failed", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(skipped_messages_build(sink), expected);
}

// ---- whole passes ----

struct PassRun {
  ImapResult<SyncBatch> batch;
  // Puts the new cursor or the error into one string, so a table can hold either and a failed
  // check prints the cause.
  std::string outcome() const { return batch ? batch->cursor : "error: " + batch.error().display(); }
};

// Runs one pass to its end. The connector belongs to the caller, so a connection it keeps is there
// for the next call, which the tests on logins and SELECTs depend on.
PassRun run_pass(FakeImapServer& server, EmailConnector& connector, std::optional<std::string> cursor) {
  return server.run([&]() -> awaitable<PassRun> {
    auto batch = co_await connector.sync(cursor);
    co_return PassRun{std::move(batch)};
  }());
}

TEST_F(SyncScriptedTest, ConnectorTasksStartOnlyWhenAwaited) {
  Mailbox box;
  box.add(1, 2);
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  EmailConnector connector(connector_for(server.port()));
  // The calls go through the base class, as a caller that knows no particular channel would make
  // them.
  ChannelConnector& channel = connector;
  EXPECT_EQ(channel.channel_kind(), 0u);
  EXPECT_EQ(channel.channel_account_id(), "acct-1");
  auto outcome = server.run([&]() -> awaitable<std::string> {
    // Both tasks are created before the pause. If creating one started it, the server would have
    // seen a connection by the time it is over.
    auto sync = channel.sync(std::nullopt);
    auto check = channel.check();
    co_await core::sleep_for(std::chrono::milliseconds(200));
    // Read before the first await of the sync and judged after it, so a task that started early is
    // reported in the outcome string.
    const int before = server.connections();
    auto batch = co_await std::move(sync);
    if (before != 0) co_return "a task ran before it was awaited";
    if (!batch) co_return batch.error().display();
    co_return batch->cursor;
  }());
  EXPECT_EQ(outcome, "uidvalidity=7;last_uid=2");
  EXPECT_EQ(server.connections(), 1);  // the check that was never awaited never connected
}

TEST_F(SyncScriptedTest, HighestUidWithoutUidNext) {
  struct Case {
    std::uint32_t messages;
    std::optional<std::string> cursor;
    std::string expected;
  };
  // Without a UIDNEXT the client has to learn the top from a "UID *" search. An empty answer to
  // that stands for an empty folder, not for an error, and leaves last_uid at 0.
  const Case cases[] = {
      {0, std::nullopt, "uidvalidity=7;last_uid=0"},
      {0, "uidvalidity=7;last_uid=0", "uidvalidity=7;last_uid=0"},
      {5, std::nullopt, "uidvalidity=7;last_uid=5"},
      {5, "uidvalidity=7;last_uid=3", "uidvalidity=7;last_uid=5"},
  };
  for (const auto& c : cases) {
    Mailbox box;
    box.send_uidnext = false;
    if (c.messages > 0) box.add(1, c.messages);
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    EmailConnector connector(connector_for(server.port()));
    PassRun run = run_pass(server, connector, c.cursor);
    EXPECT_EQ(run.outcome(), c.expected);
    EXPECT_EQ(count_lines(server.received(), "UID SEARCH UID *"), 1u);
    // An empty folder with a cursor at 0 needs no search beyond the highest UID.
    if (c.messages == 0 && c.cursor) {
      // Matches every UID search, so the single one counted is the "UID *" of the check above.
      EXPECT_EQ(count_lines(server.received(), "UID SEARCH"), 1u);
    }
  }
}

TEST_F(SyncScriptedTest, NewMessagesBeyondTheBudget) {
  Mailbox box;
  box.add(1, 10);
  box.add(20001, 20120);  // 120 new ones, the first 50 of them far above the old ones
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  EmailConnector connector(connector_for(server.port()));
  PassRun run = run_pass(server, connector, "uidvalidity=7;last_uid=10");
  ASSERT_TRUE(run.batch.has_value()) << run.outcome();
  EXPECT_EQ(run.batch->messages.size(), 50u);
  EXPECT_EQ(run.batch->messages.front().uid, 20001u);
  EXPECT_EQ(run.batch->messages.back().uid, 20050u);
  // last_uid moves to the last message fetched and not to the highest one found, 20120; otherwise
  // the 70 still waiting would be passed over.
  EXPECT_EQ(run.batch->cursor, "uidvalidity=7;last_uid=20050");
  EXPECT_TRUE(run.batch->more);
  // Windows 11:10010 (nothing) and 10011:20010 (10), then 20011:20120 brings the count past 51.
  EXPECT_EQ(count_lines(server.received(), "UID SEARCH UID "), 3u);

  PassRun second = run_pass(server, connector, run.batch->cursor);
  ASSERT_TRUE(second.batch.has_value()) << second.outcome();
  EXPECT_EQ(second.batch->messages.size(), 50u);
  EXPECT_EQ(second.batch->cursor, "uidvalidity=7;last_uid=20100");
  EXPECT_EQ(box.logins, 1);  // the kept connection served the second pass

  PassRun third = run_pass(server, connector, second.batch->cursor);
  ASSERT_TRUE(third.batch.has_value()) << third.outcome();
  // What is left of the 120 after two batches of 50.
  EXPECT_EQ(third.batch->messages.size(), 20u);
  EXPECT_EQ(third.batch->cursor, "uidvalidity=7;last_uid=20120");
  EXPECT_FALSE(third.batch->more);
  // With nothing pending the pass logs out instead of keeping its connection. The tag is cut off
  // before comparing.
  EXPECT_EQ(server.received().back().substr(server.received().back().find(' ') + 1), "LOGOUT");
}

// A catch-up selects and searches once; the pass that finishes what was searched does both
// again and so takes what came meanwhile. A pass from any other cursor (its batch was not
// stored) starts afresh.
TEST_F(SyncScriptedTest, CatchUpSelectsAndSearchesOnce) {
  Mailbox box;
  box.add(1, 160);
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  EmailConnector connector(connector_for(server.port()));
  // Counts commands seen so far over all passes. The leading space is the one after the tag.
  const auto verbs = [&](std::string_view verb) { return count_lines(server.received(), verb); };

  PassRun first = run_pass(server, connector, "uidvalidity=7;last_uid=0");
  ASSERT_EQ(first.outcome(), "uidvalidity=7;last_uid=50");
  // The same cursor again, as if the first batch had been lost before it was stored. What the
  // connector remembers belongs to cursor 50, so it selects and searches anew and delivers UID 1
  // again.
  PassRun again = run_pass(server, connector, "uidvalidity=7;last_uid=0");
  ASSERT_EQ(again.outcome(), "uidvalidity=7;last_uid=50");
  EXPECT_EQ(again.batch->messages.front().uid, 1u);
  EXPECT_EQ(verbs(" SELECT "), 2u);
  EXPECT_EQ(verbs(" UID SEARCH "), 2u);

  struct Step {
    std::string cursor;
    std::uint32_t first_uid;
    bool more;
    // Serves for the searches too: in this catch-up each SELECT goes with exactly one UID SEARCH.
    std::size_t selects;  // in all, so far
  };
  // The two passes above made 2 SELECTs. The steps to 100 and 150 use the list found then; the
  // last one would reach its end at 160, so it selects and searches once more and also gets 161 to
  // 165.
  const Step steps[] = {{"uidvalidity=7;last_uid=100", 51, true, 2},
                        {"uidvalidity=7;last_uid=150", 101, true, 2},
                        {"uidvalidity=7;last_uid=165", 151, false, 3}};
  std::string cursor = again.batch->cursor;
  for (const Step& step : steps) {
    if (step.first_uid == 151) box.add(161, 165);  // arrived during the catch-up
    PassRun run = run_pass(server, connector, cursor);
    ASSERT_EQ(run.outcome(), step.cursor);
    EXPECT_EQ(run.batch->messages.front().uid, step.first_uid) << step.cursor;
    EXPECT_EQ(run.batch->more, step.more) << step.cursor;
    EXPECT_EQ(verbs(" SELECT "), step.selects) << step.cursor;
    EXPECT_EQ(verbs(" UID SEARCH "), step.selects) << step.cursor;
    cursor = run.batch->cursor;
  }
  EXPECT_EQ(box.logins, 1);
}

// The ascending counterpart to a batch of new messages, both ends included. The upper end must
// stay below the largest 32-bit value, or the loop would not end.
std::vector<std::uint32_t> uid_run(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = from; u <= to; ++u) out.push_back(u);
  return out;
}

// Passes of 5 over 20 new messages. A pass that leaves more than a batch writes the next pass's
// fetches before its own replies are in (the server answers nothing until ten fetches have
// come), and the next pass takes them over. A pass from an older cursor (its batch was not
// stored) reads them off and gets that batch again. Batches and cursors are those of single
// fetches.
TEST_F(SyncScriptedTest, NextPassFetchesGoOutBeforeThisPassEnds) {
  Mailbox box;
  box.add(1, 20);
  // Five fetches of the pass itself and five written ahead for the next. A client that sent only
  // its own batch would not be answered.
  box.hold_fetches = 10;
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  ConnectorConfig config = connector_for(server.port());
  config.imap.backfill_batch = 5;
  EmailConnector connector(config);
  struct Step {
    const char* from;
    std::uint32_t first_uid;
    const char* cursor;
  };
  // The third step repeats the cursor of the second. By then the fetches for 11 to 15 are already
  // on the way, and their answers have to be read off before the connection can serve anything
  // else.
  const Step steps[] = {
      {"uidvalidity=7;last_uid=0", 1, "uidvalidity=7;last_uid=5"},
      {"uidvalidity=7;last_uid=5", 6, "uidvalidity=7;last_uid=10"},
      {"uidvalidity=7;last_uid=5", 6, "uidvalidity=7;last_uid=10"},  // its batch was not stored
      {"uidvalidity=7;last_uid=10", 11, "uidvalidity=7;last_uid=15"},
      {"uidvalidity=7;last_uid=15", 16, "uidvalidity=7;last_uid=20"},
  };
  for (const Step& step : steps) {
    PassRun run = run_pass(server, connector, step.from);
    ASSERT_EQ(run.outcome(), step.cursor) << step.from;
    EXPECT_EQ(message_uids(run.batch->messages), uid_run(step.first_uid, step.first_uid + 4)) << step.from;
    EXPECT_TRUE(run.batch->skipped.empty()) << step.from;
    // Just the last batch, 16 to 20, leaves nothing behind.
    EXPECT_EQ(run.batch->more, step.first_uid != 16) << step.from;
  }
  // Written once and taken over: 1 to 5, 6 to 10 (again by the repeated pass) and 16 to 20 (the
  // last pass searched afresh and left nothing to write ahead). 11 to 15 went twice: the repeated
  // pass drained the first ones before its SELECT.
  const auto fetches_of = [&](std::uint32_t uid) {
    return count_lines(server.received(), "UID FETCH " + std::to_string(uid) + " ");
  };
  for (std::uint32_t uid = 1; uid <= 20; ++uid) {
    // 6 to 10 went out for the second step and again for the repeated one; 11 to 15 were written
    // ahead by both of these.
    EXPECT_EQ(fetches_of(uid), uid >= 6 && uid <= 15 ? 2u : 1u) << uid;
  }
  EXPECT_EQ(count_lines(server.received(), " SELECT "), 3u);
  EXPECT_EQ(box.logins, 1);
}

// The connection breaks on the first fetch a pass wrote ahead for the next (the server answers
// once all ten are in): the pass that wrote it answers its whole batch, the next leaves that UID
// for a retry, the retry skips it, and across the catch-up every other message comes exactly
// once, in order.
TEST_F(SyncScriptedTest, ConnectionLostMidPipelineLosesAndDoublesNothing) {
  Mailbox box;
  box.add(1, 20);
  // UID 6 heads the fetches written ahead, so the break falls between the first pass's own replies
  // and those of the next.
  box.messages[6] = {Serve::drop};
  box.hold_fetches = 10;
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  ConnectorConfig config = connector_for(server.port());
  config.imap.backfill_batch = 5;
  EmailConnector connector(config);
  std::vector<std::uint32_t> delivered;
  std::vector<std::string> skipped;
  std::vector<std::string> cursors;
  std::string cursor = "uidvalidity=7;last_uid=0";
  // A bound in case the passes stop making progress; six are expected.
  for (int pass = 0; pass < 10; ++pass) {
    PassRun run = run_pass(server, connector, cursor);
    ASSERT_TRUE(run.batch.has_value()) << run.outcome();
    const auto uids = message_uids(run.batch->messages);
    delivered.insert(delivered.end(), uids.begin(), uids.end());
    for (const auto& s : run.batch->skipped) skipped.push_back(s.id + " " + s.reason);
    cursor = run.batch->cursor;
    // Cuts off the UIDVALIDITY part, which is the same throughout.
    cursors.push_back(cursor.substr(cursor.find(';') + 1));
    if (!run.batch->more) break;
  }
  std::vector<std::uint32_t> expected = uid_run(1, 5);
  for (std::uint32_t uid = 7; uid <= 20; ++uid) expected.push_back(uid);
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(skipped, std::vector<std::string>{"6 fetch_failed"});
  // Pass 1 delivers 1 to 5. Pass 2 finds the connection broken at 6 and notes the retry; pass 3
  // fails there again and moves past it. Both deliver nothing. The rest follows as 7 to 11, 12 to
  // 16 and 17 to 20.
  EXPECT_EQ(cursors, (std::vector<std::string>{"last_uid=5", "last_uid=5;retry_uid=6", "last_uid=6", "last_uid=11",
                                               "last_uid=16", "last_uid=20"}));
  // 12 to 16 were written ahead and taken over.
  for (std::uint32_t uid = 12; uid <= 16; ++uid) {
    EXPECT_EQ(count_lines(server.received(), "UID FETCH " + std::to_string(uid) + " "), 1u) << uid;
  }
}

// A pass with a taker hands its messages on in chunks as it goes and answers the same cursor
// with none in the batch; the taker's time does not count against the pass's deadline; a taker
// that is gone stops the fetch at its chunk.
TEST_F(SyncScriptedTest, ChunkedPassHandsMessagesOnAsItGoes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds taker_wait;  // per chunk
    std::size_t taken_chunks;              // then the taker is gone
    std::vector<std::size_t> chunk_sizes;
    std::size_t body_fetches;
  };
  // The batch of 120 is split into 50, 50 and 20. The slow taker uses 3 x 1.2 s = 3.6 s, more than
  // the 2.5 s the pass has, and still gets everything. The one that leaves at its second chunk
  // causes no fetch beyond UID 100.
  const Case cases[] = {
      {"all taken", std::chrono::milliseconds(0), 9, {50, 50, 20}, 120},
      {"a slow taker outlasts the deadline", std::chrono::milliseconds(1200), 9, {50, 50, 20}, 120},
      {"the taker leaves at its second chunk", std::chrono::milliseconds(0), 2, {50, 50}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mailbox box;
    box.add(1, 120);
    ConnectorConfig config = connector_for(0);
    config.imap.timeout_ms = 250;  // a deadline of 2.5 s
    config.imap.fetch_retry_waits_ms = {};
    // Large enough for all 120 messages, so the chunks come from one pass and not from several
    // batches.
    config.imap.backfill_batch = 120;
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    config.imap.port = server.port();
    EmailConnector connector(config);
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> uids;
    SyncChunkSink take = [&](std::vector<FetchedMessage> chunk) -> awaitable<bool> {
      sizes.push_back(chunk.size());
      for (const auto& m : chunk) uids.push_back(m.uid);
      if (c.taker_wait.count() > 0) co_await core::sleep_for(c.taker_wait);
      // False tells the pass that the taker is gone. With taken_chunks = 2 the second chunk is
      // recorded and then answered with false; with 9 the three chunks are all answered with true.
      co_return sizes.size() < c.taken_chunks;
    };
    auto batch = server.run([&]() -> awaitable<ImapResult<SyncBatch>> {
      co_return co_await connector.sync_chunked("uidvalidity=7;last_uid=0", take);
    }());
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    EXPECT_TRUE(batch->messages.empty());
    EXPECT_EQ(sizes, c.chunk_sizes);
    ASSERT_EQ(uids.size(), std::accumulate(c.chunk_sizes.begin(), c.chunk_sizes.end(), std::size_t{0}));
    // The numbers run on over the chunk borders, so no message is lost, doubled or out of order
    // there.
    for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(uids[i], i + 1);
    EXPECT_EQ(count_lines(server.received(), "UID FETCH "), c.body_fetches);
    // The cursor is checked for the cases in which the taker stayed to the end.
    if (c.taken_chunks > 3) {
      EXPECT_EQ(batch->cursor, "uidvalidity=7;last_uid=120");
      EXPECT_FALSE(batch->more);
    }
  }
}

TEST_F(SyncScriptedTest, KeptConnectionLivesUnder300Seconds) {
  struct Case {
    int seconds_later;
    int logins;
  };
  // The two sides of the limit: at 299 seconds the connection is used again, at 300 the pass logs
  // in anew.
  for (const Case c : {Case{299, 1}, Case{300, 2}}) {
    Mailbox box;
    // More than a batch of 50, because a pass keeps its connection only if it leaves work behind.
    box.add(1, 60);
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    // Shared between the test and the clock handed to the connector, so the test can move the time
    // forward without waiting.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    EmailConnector connector(connector_for(server.port()), [now] { return *now; });
    PassRun first = run_pass(server, connector, "uidvalidity=7;last_uid=0");
    ASSERT_TRUE(first.batch && first.batch->more) << first.outcome();
    *now += std::chrono::seconds(c.seconds_later);
    PassRun second = run_pass(server, connector, first.batch->cursor);
    ASSERT_TRUE(second.batch.has_value()) << second.outcome();
    EXPECT_EQ(second.batch->cursor, "uidvalidity=7;last_uid=60");
    EXPECT_EQ(box.logins, c.logins) << c.seconds_later;
  }
}

TEST_F(SyncScriptedTest, StaleKeptConnectionIsReplaced) {
  Mailbox box;
  box.add(1, 60);
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  EmailConnector connector(connector_for(server.port()));
  PassRun first = run_pass(server, connector, "uidvalidity=7;last_uid=0");
  ASSERT_TRUE(first.batch && first.batch->more) << first.outcome();
  // The kept connection has been closed by the server meanwhile: a fresh login takes over.
  box.hang_up_on_select = true;
  // The ten messages left make this the pass that selects again, and that SELECT meets the closed
  // connection. The loss must not reach the caller: the pass starts over on a new login.
  PassRun second = run_pass(server, connector, first.batch->cursor);
  EXPECT_EQ(second.outcome(), "uidvalidity=7;last_uid=60");
  EXPECT_EQ(box.logins, 2);
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(SyncScriptedTest, PassesOfOneConnectorWaitForEachOther) {
  Mailbox box;
  box.add(1, 5);
  // Keeps the first pass busy long enough for the second to start beside it; without the delay
  // they could follow each other by chance.
  box.select_delay = std::chrono::milliseconds(100);
  FakeImapServer server(mailbox_script(box), Tls::implicit);
  EmailConnector connector(connector_for(server.port()));
  auto both = server.run([&]() -> awaitable<std::pair<PassRun, PassRun>> {
    auto ex = co_await asio::this_coro::executor;
    // Filled when a pass ends, so the loop below can use them to see that both are done.
    std::optional<PassRun> a;
    std::optional<PassRun> b;
    // The coroutine works through references to this frame, which stays alive because the frame
    // waits until both results are there.
    auto pass_into = [&](std::optional<PassRun>& out) -> awaitable<void> {
      auto batch = co_await connector.sync("uidvalidity=7;last_uid=0");
      out.emplace(PassRun{std::move(batch)});
    };
    auto run_a = [&]() { return pass_into(a); };
    auto run_b = [&]() { return pass_into(b); };
    // Started detached, so that neither pass waits for the other on the test's side; any order
    // seen comes from the connector.
    asio::co_spawn(ex, run_a(), asio::detached);
    asio::co_spawn(ex, run_b(), asio::detached);
    while (!a || !b) co_await core::sleep_for(std::chrono::milliseconds(10));
    co_return std::pair<PassRun, PassRun>{std::move(*a), std::move(*b)};
  }());
  EXPECT_EQ(both.first.outcome(), "uidvalidity=7;last_uid=5");
  EXPECT_EQ(both.second.outcome(), "uidvalidity=7;last_uid=5");
  // The second pass began only after the first logged out.
  std::vector<std::string> verbs;
  for (const auto& line : server.received()) {
    std::string verb = line.substr(line.find(' ') + 1);
    verbs.push_back(verb.substr(0, verb.find(' ')));
  }
  auto first_logout = std::find(verbs.begin(), verbs.end(), "LOGOUT");
  ASSERT_NE(first_logout, verbs.end());
  // One LOGIN before the first LOGOUT means the second pass had not even connected while the first
  // was at work.
  EXPECT_EQ(std::count(verbs.begin(), first_logout, "LOGIN"), 1);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "LOGIN"), 2);
}

TEST_F(SyncScriptedTest, PassOutcomes) {
  struct Case {
    const char* name;
    // Changes the mailbox, the settings or both; it starts from messages 1 to 20 and the default
    // limits.
    std::function<void(Mailbox&, ImapConfig&)> setup;
    std::optional<std::string> cursor;
    std::vector<std::uint32_t> fetched;
    std::string next;
    bool more;
  };
  // New messages go before the backfill and share the batch with it: with a batch of 4, 19 and 20
  // come first, then 8 and 7, and the range shrinks to below 7. When nothing new is found last_uid
  // still rises to UIDNEXT - 1, here 31 - 1 = 30. A batch of 0 counts as 1, so that a pass makes
  // progress.
  const std::vector<Case> cases = {
      {"first sync finds nothing recent", [](Mailbox& b, ImapConfig&) { b.all_old = true; }, std::nullopt, {},
       "uidvalidity=7;last_uid=20", false},
      {"first sync leaves the rest of its candidates to the backfill",
       [](Mailbox&, ImapConfig& c) {
         // The candidates are 20 down to 16. Three are fetched, and 17 and 16 remain as the range
         // from 16 to below 18.
         c.first_sync_messages = 5;
         c.backfill_batch = 3;
       },
       std::nullopt, {20, 19, 18}, "uidvalidity=7;last_uid=20;backfill_floor=16;backfill_below=18", true},
      {"first sync whose first body does not come",
       [](Mailbox& b, ImapConfig& c) {
         // The very first candidate stays away, so nothing is delivered and the range reaches up
         // to below 21: UID 20 is still in it and is marked for the retry.
         b.messages[20] = {Serve::no_body};
         c.first_sync_messages = 5;
       },
       std::nullopt, {}, "uidvalidity=7;last_uid=20;backfill_floor=16;backfill_below=21;retry_uid=20", false},
      {"backfill continues below the new messages",
       [](Mailbox&, ImapConfig& c) { c.backfill_batch = 4; }, "uidvalidity=7;last_uid=18;backfill_floor=3;backfill_below=9",
       {19, 20, 8, 7}, "uidvalidity=7;last_uid=20;backfill_floor=3;backfill_below=7", true},
      {"backfill finishes", [](Mailbox&, ImapConfig&) {}, "uidvalidity=7;last_uid=20;backfill_floor=3;backfill_below=6",
       {5, 4, 3}, "uidvalidity=7;last_uid=20", false},
      {"a batch of 0 fetches one", [](Mailbox&, ImapConfig& c) { c.backfill_batch = 0; }, "uidvalidity=7;last_uid=18",
       {19}, "uidvalidity=7;last_uid=19", true},
      {"nothing new moves last_uid up to the top", [](Mailbox& b, ImapConfig&) { b.uidnext = 31; },
       "uidvalidity=7;last_uid=20", {}, "uidvalidity=7;last_uid=30", false},
      {"an unreadable cursor costs a first sync", [](Mailbox&, ImapConfig& c) { c.first_sync_messages = 2; },
       "uidvalidity=7; last_uid=20", {20, 19}, "uidvalidity=7;last_uid=20", false},
  };
  for (const auto& c : cases) {
    Mailbox box;
    box.add(1, 20);
    ConnectorConfig config = connector_for(0);
    // Has to run before the connector is built from the settings; the port is added once the
    // server has one.
    c.setup(box, config.imap);
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    config.imap.port = server.port();
    EmailConnector connector(config);
    PassRun run = run_pass(server, connector, c.cursor);
    ASSERT_TRUE(run.batch.has_value()) << c.name << ": " << run.outcome();
    std::vector<std::uint32_t> fetched;
    for (const auto& m : run.batch->messages) fetched.push_back(m.uid);
    EXPECT_EQ(fetched, c.fetched) << c.name;
    EXPECT_EQ(run.batch->cursor, c.next) << c.name;
    EXPECT_EQ(run.batch->more, c.more) << c.name;
  }
}

TEST_F(SyncScriptedTest, FailuresOfAPass) {
  struct Case {
    const char* name;
    std::function<void(Mailbox&)> setup;
    std::string cursor;
    std::string outcome;  // the new cursor, or the error
    bool more;
  };
  // A refused search for new mail fails the whole pass, since moving on could lose messages, while
  // a refused backfill search leaves its range in the cursor for later. When UID 13 does not come,
  // 11 and 12 are kept and last_uid stops at 12. After a lost connection more work is announced at
  // once; after a missing body it is not.
  const std::vector<Case> cases = {
      {"new-messages search refused ends the pass",
       [](Mailbox& b) { b.refuse_search = [](const std::string& c) { return c.starts_with("UID 11:"); }; },
       "uidvalidity=7;last_uid=10", "error: protocol error (imap): IMAP command rejected (NO)", false},
      {"first-sync search refused ends the pass",
       [](Mailbox& b) { b.refuse_search = [](const std::string&) { return true; }; }, "",
       "error: protocol error (imap): IMAP command rejected (NO)", false},
      {"backfill search refused keeps the range",
       [](Mailbox& b) { b.refuse_search = [](const std::string& c) { return c.starts_with("UID 1:4"); }; },
       "uidvalidity=7;last_uid=10;backfill_floor=1;backfill_below=5",
       "uidvalidity=7;last_uid=20;backfill_floor=1;backfill_below=5", true},
      {"lost connection leaves the cursor before the message",
       [](Mailbox& b) { b.messages[13] = {Serve::drop}; }, "uidvalidity=7;last_uid=10",
       "uidvalidity=7;last_uid=12;retry_uid=13", true},
      {"missing body ends the fetching of the pass",
       [](Mailbox& b) { b.messages[13] = {Serve::no_body}; }, "uidvalidity=7;last_uid=10;backfill_floor=1;backfill_below=5",
       "uidvalidity=7;last_uid=12;backfill_floor=1;backfill_below=5;retry_uid=13", false},
      {"retried and missing again is passed",
       [](Mailbox& b) { b.messages[13] = {Serve::no_body}; }, "uidvalidity=7;last_uid=12;retry_uid=13",
       "uidvalidity=7;last_uid=20", false},
      {"another UIDVALIDITY starts a first sync", [](Mailbox&) {},
       "uidvalidity=6;last_uid=3;backfill_floor=1;backfill_below=2;retry_uid=3", "uidvalidity=7;last_uid=20", false},
      {"a range down to UID 0 ends", [](Mailbox& b) { b.messages.erase(1); },
       "uidvalidity=7;last_uid=20;backfill_floor=0;backfill_below=2", "uidvalidity=7;last_uid=20", false},
      {"an empty range is dropped", [](Mailbox&) {}, "uidvalidity=7;last_uid=20;backfill_floor=5;backfill_below=5",
       "uidvalidity=7;last_uid=20", false},
  };
  for (const auto& c : cases) {
    Mailbox box;
    box.add(1, 20);
    c.setup(box);
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    EmailConnector connector(connector_for(server.port()));
    std::optional<std::string> cursor;
    if (!c.cursor.empty()) cursor = c.cursor;
    PassRun run = run_pass(server, connector, cursor);
    EXPECT_EQ(run.outcome(), c.outcome) << c.name;
    if (run.batch) {
      // An error has no batch, so the flag is compared only for passes that succeeded.
      EXPECT_EQ(run.batch->more, c.more) << c.name;
    }
  }
}

// Messages 1-3 under the highest possible UID: the windows run out long before they get there.
TEST_F(SyncScriptedTest, UidGapNeverSkipsMail) {
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    bool refuse_fallback;
    std::string outcome;
    std::vector<std::uint32_t> fetched;
    bool more;
    std::size_t searches;
  };
  // The windows are 10,000 UIDs wide. A first sync searches 200 of them twice, which with the
  // final search makes 401. New messages are looked for in 400 windows from UID 1 up, hence
  // last_uid 400 x 10,000 = 4,000,000 and more still to do.
  const std::vector<Case> cases = {
      // 200 empty windows, each with its BEFORE probe, then one search over the rest.
      {"first sync falls back to one search", std::nullopt, false, "uidvalidity=7;last_uid=4294967294", {3, 2, 1},
       false, 401},
      {"a refused fallback fails the pass", std::nullopt, true, "error: protocol error (imap): IMAP command rejected (NO)",
       {}, false, 401},
      // New messages move last_uid only to the top of the last window searched.
      {"new messages stop at window 400", "uidvalidity=7;last_uid=0", false, "uidvalidity=7;last_uid=4000000",
       {1, 2, 3}, true, 400},
  };
  for (const auto& c : cases) {
    Mailbox box;
    box.add(1, 3);
    // As UIDNEXT this puts the top at 4294967294, far above the three messages.
    box.uidnext = 4294967295u;
    // A first sync walks down from the top, so among its searches the one over the rest is the one
    // that begins at UID 1.
    if (c.refuse_fallback) box.refuse_search = [](const std::string& criteria) { return criteria.starts_with("UID 1:"); };
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    EmailConnector connector(connector_for(server.port()));
    PassRun run = run_pass(server, connector, c.cursor);
    EXPECT_EQ(run.outcome(), c.outcome) << c.name;
    std::vector<std::uint32_t> fetched;
    if (run.batch) {
      for (const auto& m : run.batch->messages) fetched.push_back(m.uid);
      EXPECT_EQ(run.batch->more, c.more) << c.name;
    }
    EXPECT_EQ(fetched, c.fetched) << c.name;
    std::vector<std::string> searches;
    for (const auto& line : server.received()) {
      // The 12 characters skipped are " UID SEARCH ", which leaves the bare criteria.
      if (line.find(" UID SEARCH ") != std::string::npos) searches.push_back(line.substr(line.find(" UID SEARCH ") + 12));
    }
    EXPECT_EQ(searches.size(), c.searches) << c.name;
    if (!c.cursor && !searches.empty()) {
      // 200 windows of 10,000 below the top cover 2,000,000 UIDs, and 4294967294 - 2000000 =
      // 4292967294 is where the rest begins.
      EXPECT_TRUE(searches.back().starts_with("UID 1:4292967294 SINCE ")) << c.name << ": " << searches.back();
    }
  }
}

// A server answering every command just under the time-out: 250 ms gives the pass 2.5 s.
TEST_F(SyncScriptedTest, PassDeadline) {
  // Shared by both blocks, which each set the port of their own server.
  ConnectorConfig config = connector_for(0);
  config.imap.timeout_ms = 250;
  config.imap.fetch_retry_waits_ms = {};

  {
    // An empty range of 10,000,000 UIDs: hundreds of slow window searches.
    Mailbox box;
    box.uidnext = 10000001u;
    // Below the 250 ms allowed for one command, so no single search times out and the limit on the
    // whole pass has to end it. About twelve such searches fit into 2.5 s.
    box.search_delay = std::chrono::milliseconds(200);
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    config.imap.port = server.port();
    EmailConnector connector(config);
    const auto start = std::chrono::steady_clock::now();
    PassRun run = run_pass(server, connector, std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.outcome(), "error: network/transport error: imap sync pass timed out");
    // The lower bound shows that the pass used its time and did not fail early; the upper one
    // leaves a second for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(2400));
    EXPECT_LE(took, std::chrono::milliseconds(3500));
    // Nothing was kept: the next pass logs in afresh.
    PassRun next = run_pass(server, connector, std::nullopt);
    EXPECT_EQ(next.outcome(), "error: network/transport error: imap sync pass timed out");
    EXPECT_EQ(box.logins, 2);
    EXPECT_EQ(server.connections(), 2);
  }
  {
    // Slow but honest: the pass stops starting fetches in time and keeps what it has.
    Mailbox box;
    box.add(1, 50);
    // One after the other the 50 answers would take 10 s, four times what the pass has.
    box.fetch_delay = std::chrono::milliseconds(200);
    FakeImapServer server(mailbox_script(box), Tls::implicit);
    config.imap.port = server.port();
    EmailConnector connector(config);
    PassRun run = run_pass(server, connector, "uidvalidity=7;last_uid=0");
    ASSERT_TRUE(run.batch.has_value()) << run.outcome();
    // How many arrive depends on the machine, so the number is only bounded. The cursor and the
    // last UID must then agree with it, which proves that 1 to n came without a gap.
    const std::size_t n = run.batch->messages.size();
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 50u);
    EXPECT_TRUE(run.batch->more);
    // Messages left for lack of time are not failures; they wait above last_uid for the next pass.
    EXPECT_TRUE(run.batch->skipped.empty());
    EXPECT_EQ(run.batch->cursor, "uidvalidity=7;last_uid=" + std::to_string(n));
    EXPECT_EQ(run.batch->messages.back().uid, n);
  }
}

}  // namespace
}  // namespace pellacrest::connectors
