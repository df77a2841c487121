// The live endpoint on a port of the system's choosing: raw bytes for the head and body limits
// and deadlines and the connection permits, curl for the guard and header cases, the token,
// session and window answers, and a store that fails under the lookups.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>
#include <thread>

#include "hub/assistant_link/mcp_jsonrpc.hpp"
#include "hub/assistant_link/random_label.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/assistant_link_test_support.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::hub {
namespace {

using link_test::http_exchange;
using link_test::HttpReply;
using link_test::Json;
using link_test::LinkRig;
using link_test::parse_reply;
using link_test::post;
using link_test::post_bytes;
using link_test::RawClient;
using link_test::request;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Requests go over real sockets to an endpoint that LinkRig runs inside the test process, as raw
// bytes, through curl or through a node client, and the replies are checked by status, fixed
// headers and JSON error code. The fixture raises the limit for unpaired calls, because most
// requests here carry no valid token and would otherwise run into it; tests about that limit set
// it back to 20. Several tests depend on real deadlines, so their waits are chosen to fall inside
// or outside them. Others change state behind the endpoint, such as rate windows, the random
// source or the store, and rely on the order of their steps.
const Json kInitialize = request(1, "initialize", Json{{"protocolVersion", "2025-11-25"}});

// Every answer: the status line, the four fixed headers in order, and the connection closed.
void expect_fixed_headers(const HttpReply& reply, const std::string& where) {
  // Guards the four index reads below. A fatal assertion in a helper returns from the helper
  // alone, so the calling test goes on with its next check.
  ASSERT_GE(reply.headers.size(), 4u) << where << "\n" << reply.raw;
  EXPECT_EQ(reply.headers[0], (std::pair<std::string, std::string>{"Cache-Control", "no-store"})) << where;
  EXPECT_EQ(reply.headers[1], (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"})) << where;
  EXPECT_EQ(reply.headers[2], (std::pair<std::string, std::string>{"Connection", "close"})) << where;
  EXPECT_EQ(reply.headers[3], (std::pair<std::string, std::string>{"Content-Length", std::to_string(reply.body.size())}))
      << where;
}

class LinkEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(rig.port, 0);
    // The temporary lock object is gone at the end of the statement, so it is not held while a
    // test sends requests.
    assistant_link_lock(*rig.hub)->limits.unpaired_per_minute = 100000;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(rig.port); }
  LinkRig rig;
};

TEST_F(LinkEndpoint, HeadAndBodyLimitsAndDeadlines) {
  const std::uint16_t port = rig.port;
  auto timed = [port](std::string bytes, bool close_after = false) {
    // std::launch::async starts the exchange at once on its own thread. The 5 s and 10 s waits
    // therefore overlap each other and the checks in between, where a deferred call would start
    // only at get(). Port and bytes are captured by copy because the thread outlives the call to
    // timed.
    return std::async(std::launch::async, [port, bytes, close_after] {
      RawClient client(port);
      client.send(bytes);
      const auto start = Clock::now();
      bool closed = false;
      // The 20 s allowance is longer than both deadlines, so it is the server that ends the wait.
      HttpReply reply = parse_reply(client.read_all(20s, &closed));
      (void)close_after;
      return std::make_tuple(reply, Clock::now() - start, closed);
    });
  };
  // Silence: 408 at 5 s; a body short of its length: 408 10 s after the head.
  auto silent = timed("");
  // Dropping the last byte leaves one byte of a two-byte body, with the head complete, so the body
  // deadline applies and not the head deadline.
  auto short_body = timed(post_bytes(port, "{}").substr(0, post_bytes(port, "{}").size() - 1));

  std::string no_end = "POST /mcp HTTP/1.1\r\nX: ";
  // The prefix is 23 bytes, so 16362 letters bring the total to 16385: one byte over the limit
  // with no blank line in sight.
  no_end += std::string(16385 - no_end.size(), 'a');
  HttpReply too_large = http_exchange(port, no_end);
  EXPECT_EQ(too_large.status, 431) << too_large.raw;
  expect_fixed_headers(too_large, "431");

  // The blank line arrives in the read that crosses 16384 bytes.
  std::string crossing = "POST /mcp HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: application/json\r\nX-Pad: ";
  const std::string tail = "\r\nContent-Length: 2\r\n\r\n";
  // The head with its blank line is 16384 + 40 = 16424 bytes, longer than the one refused above.
  // It is still served because its end has been found by the time the limit is checked. The status
  // 202 is what the body "{}" gets when it is read and accepted.
  crossing += std::string(16384 + 40 - crossing.size() - tail.size(), 'p') + tail + "{}";
  HttpReply served = http_exchange(port, crossing);
  EXPECT_EQ(served.status, 202) << served.raw.substr(0, 200);

  // Expect: 100-continue gets the interim line first.
  HttpReply continued = http_exchange(port, post_bytes(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {"Expect: 100-continue"}));
  EXPECT_TRUE(continued.raw.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << continued.raw;

  // This is the largest body taken; the raw table shows 196609 refused with 413. A parse_error
  // therefore proves that the size check let these spaces through to the JSON parser.
  HttpReply big = http_exchange(port, post_bytes(port, std::string(196608, ' ')));
  EXPECT_EQ(big.status, 400) << "a body of 196608 bytes is read (and is not JSON)";
  EXPECT_EQ(big.json()["error"]["data"]["error_code"], "parse_error");

  auto [silent_reply, silent_time, silent_closed] = silent.get();
  EXPECT_EQ(silent_reply.status, 408);
  expect_fixed_headers(silent_reply, "408");
  EXPECT_TRUE(silent_closed);
  // The clock starts after the bytes were sent, slightly later than the server's own, so the lower
  // bounds sit 500 ms under the deadlines. The upper bounds leave room for a busy machine.
  EXPECT_GE(silent_time, 4500ms);
  EXPECT_LT(silent_time, 8s);
  auto [short_reply, short_time, short_closed] = short_body.get();
  EXPECT_EQ(short_reply.status, 408);
  // A body held to the 5 s head deadline would fail this bound, so it shows that the two deadlines
  // are separate.
  EXPECT_GE(short_time, 9500ms);
  EXPECT_LT(short_time, 14s);
}

// Slow heads hold no request permit: forty of them half-sent, and others are still served.
// Sixteen requests waiting for their bodies hold every permit: the next one hears 503 with
// Retry-After at once, and is served again once one of them ends.
TEST_F(LinkEndpoint, PermitsAreForRequestsNotForHalfSentHeads) {
  const std::string ping = post_bytes(rig.port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The pointers keep the connections open until the test ends; a client destroyed early would
  // free what it occupies at the server.
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(std::make_unique<RawClient>(rig.port));
    ASSERT_TRUE(heads.back()->connected());
    heads.back()->send("POST /mcp HTTP/1.1\r\nHost: ");
  }
  // That the heads take no permit cannot be polled for, so the test gives the server a moment to
  // accept them first.
  std::this_thread::sleep_for(300ms);
  // Forty is well above the sixteen permits, so the ping would be turned away if half-sent heads
  // counted. The 4 s allowance plus the pause stays below the 5 s head deadline, so the ping
  // cannot succeed merely because the heads had timed out.
  HttpReply served = http_exchange(rig.port, ping, 4s);
  EXPECT_EQ(served.status, 200) << served.raw;
  // Starts as true, so the check below passes only if read_all reports the connection as still
  // open.
  bool closed = true;
  EXPECT_EQ(heads.back()->read_all(100ms, &closed), "");
  EXPECT_FALSE(closed) << "the slow heads were still waiting while the request was served";

  std::vector<std::unique_ptr<RawClient>> bodies;
  for (int i = 0; i < 16; ++i) {
    bodies.push_back(std::make_unique<RawClient>(rig.port));
    ASSERT_TRUE(bodies.back()->connected());
    // The whole head is sent and both bytes of the body "{}" are held back, so the request is
    // under way and waits for its body.
    bodies.back()->send(post_bytes(rig.port, "{}").substr(0, post_bytes(rig.port, "{}").size() - 2));
  }
  // Once the sixteen have their permits (a busy machine may take a moment to read them all).
  HttpReply busy;
  // A ping answered 200 before all sixteen are counted is simply tried again. The lambda stores
  // each reply in busy, so the header checks below look at the 503 that ended the wait.
  EXPECT_TRUE(testing::wait_until([&] { return (busy = http_exchange(rig.port, ping, 4s)).status == 503; }, 10s))
      << busy.raw;
  EXPECT_EQ(busy.header("Retry-After"), "1");
  expect_fixed_headers(busy, "503");

  // One of them sends the rest of its body and is answered; its permit comes back.
  bodies.front()->send("{}");
  EXPECT_EQ(parse_reply(bodies.front()->read_all(4s)).status, 202);
  // Polled because the client may see its answer slightly before the permit is given back.
  EXPECT_TRUE(testing::wait_until([&] { return http_exchange(rig.port, ping, 2s).status == 200; }, 4s));
}

// A thousand requests at once: each one is answered, by its result or by 503 with Retry-After.
TEST_F(LinkEndpoint, AThousandRequestsAtOnceAreAllAnswered) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4096) {
    // The soft limit can be raised only up to the hard one without privileges, hence the minimum;
    // the check further down decides whether that is enough.
    files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // Both ends of each connection live in this process: 1000 clients and 1000 accepted sockets make
  // 2000, with 100 to spare for everything else.
  ASSERT_GE(files.rlim_cur, 2100u) << "a thousand clients and their accepted ends need the descriptors";
  const std::string ping = post_bytes(rig.port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 1000; ++i) {
    clients.push_back(std::make_unique<RawClient>(rig.port));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Everything is sent before the first reply is read, so the requests pile up at the server
    // instead of running one by one.
    ASSERT_TRUE(clients.back()->send(ping)) << i;
  }
  int ok = 0;
  int busy = 0;
  for (auto& client : clients) {
    HttpReply reply = parse_reply(client->read_all(30s));
    if (reply.status == 200) {
      // How many get through depends on the machine, so the two outcomes are counted and only
      // their sum and at least one success are required. A 503 without Retry-After counts as a
      // failure.
      ++ok;
    } else if (reply.status == 503 && reply.header("Retry-After") == "1") {
      ++busy;
    } else {
      ADD_FAILURE() << "not answered: " << reply.raw.substr(0, 120);
    }
  }
  EXPECT_EQ(ok + busy, 1000);
  EXPECT_GT(ok, 0);
}

TEST_F(LinkEndpoint, RawRequestsTable) {
  const std::string h = host();
  // An empty error_code or extra_header means that the row does not check it.
  struct Case {
    std::string bytes;
    int status;
    std::string error_code = "";
    std::string extra_header = "";
  };
  // Without extra headers this ping is answered 200, so another status in its rows comes from the
  // header added there. Repeated headers are refused even when both values agree. An Authorization
  // header with an empty token or another scheme gets 401 and is not treated as absent.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Some rows fix the order of the checks: an unknown path with a foreign Host gets 403 and not
  // 404, so the host is judged first. Chunked encoding gets 411 even beside a Content-Length. A
  // declared 196609 bytes is refused from the head alone, as no body is sent, and a declared
  // length of 1 followed by two bytes is also 413. "+2" is read as 2, while "5x" is an error.
  const Case cases[] = {
      {"GET /mcp HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 405, "", "Allow: POST, DELETE"},
      {"OPTIONS /mcp HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 403},
      {"GET /nope HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 404},
      {"GET /nope HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, "host_refused"},
      {"GET /mcp HTTP/1.1\r\nHost: " + h + "\r\nOrigin: a\r\nOrigin: b\r\n\r\n", 400},
      {"BREW /mcp HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 405, "", "Allow: POST, DELETE"},
      {"POST /mcp HTTP/1.1\r\nHost: " + h + "\r\nBad Header\r\n\r\n", 400},
      {"POST /mcp HTTP/1.1\r\nHost: " + h + "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"POST /mcp HTTP/1.1\r\nHost: " + h +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       411},
      {"POST /mcp HTTP/1.1\r\nHost: " + h + "\r\nContent-Type: application/json\r\nContent-Length: 196609\r\n\r\n", 413},
      {"POST /mcp HTTP/1.1\r\nHost: " + h + "\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n{}", 413},
      {"POST /mcp HTTP/1.1\r\nHost: " + h + "\r\nContent-Type: application/json\r\nContent-Length: 5x\r\n\r\n", 400},
      {"POST /mcp HTTP/1.1\r\nHost: " + h + "\r\nContent-Type: application/json\r\nContent-Length: +2\r\n\r\n{}", 202},
      {"DELETE /mcp HTTP/1.1\r\nHost: " + h + "\r\nMcp-Session-Id: none\r\n\r\n", 404},
      {post_bytes(rig.port, "[]"), 400, "invalid_request"},
      {post_bytes(rig.port, "{"), 400, "parse_error"},
      {post_bytes(rig.port, "3"), 400, "invalid_request"},
      {post_bytes(rig.port, ping, {"Authorization: Bearer a", "Authorization: Bearer b"}), 400},
      {post_bytes(rig.port, ping, {"Mcp-Session-Id: a", "Mcp-Session-Id: b"}), 400},
      {post_bytes(rig.port, ping, {"MCP-Protocol-Version: 2024-11-05"}), 400, "protocol_version_unsupported"},
      {post_bytes(rig.port, core::json_write_compact(kInitialize), {"MCP-Protocol-Version: 2024-11-05"}), 400,
       "protocol_version_unsupported"},
      {post_bytes(rig.port, ping, {"MCP-Protocol-Version: 2025-06-18", "MCP-Protocol-Version: 2025-06-18"}), 400},
      {post_bytes(rig.port, ping, {"Mcp-Session-Id: gone"}), 404, "session_unknown"},
      {post_bytes(rig.port, ping, {"Authorization: Bearer hlk_unknown"}), 401, "token_refused",
       "WWW-Authenticate: Bearer error=\"invalid_token\""},
      {post_bytes(rig.port, ping, {"Authorization: Bearer "}), 401, "token_refused"},
      {post_bytes(rig.port, ping, {"Authorization: Basic abc"}), 401, "token_refused"},
      {post_bytes(rig.port, ping, {"Accept: application/json, text/event-stream"}), 200},
  };
  for (const auto& c : cases) {
    const std::string where = c.bytes.substr(0, 160);
    HttpReply reply = http_exchange(rig.port, c.bytes);
    EXPECT_EQ(reply.status, c.status) << where << "\n" << reply.raw.substr(0, 400);
    expect_fixed_headers(reply, where);
    if (!c.error_code.empty()) {
      EXPECT_EQ(reply.header("Content-Type"), "application/json") << where;
      EXPECT_EQ(reply.json()["error"]["data"]["error_code"], c.error_code) << where;
    } else if (reply.body.empty()) {
      EXPECT_FALSE(reply.header("Content-Type")) << where;
    }
    if (!c.extra_header.empty()) {
      // The line breaks on both sides make this match a whole header line, exact in case and
      // value.
      EXPECT_NE(reply.raw.find("\r\n" + c.extra_header + "\r\n"), std::string::npos) << where << "\n" << reply.raw;
    }
  }
  // Pins the length of the challenge text: 6 for Bearer, 1 blank, 6 for error= and 15 for the
  // quoted word make 28.
  EXPECT_EQ(std::string_view("Bearer error=\"invalid_token\"").size(), 28u);
}

TEST_F(LinkEndpoint, UnpairedCallsAreLimitedToTwentyAMinute) {
  assistant_link_lock(*rig.hub)->limits.unpaired_per_minute = 20;
  const Json ping = request(1, "ping");
  for (int i = 1; i <= 20; ++i) {
    // Calls refused for a bad token use up the window as well, so twenty of them are enough to
    // make call 21 a 429.
    EXPECT_EQ(post(rig.port, ping, {"Authorization: Bearer wrong"}).status, 401) << i;
  }
  HttpReply limited = post(rig.port, request("call-21", "ping"), {"Authorization: Bearer wrong"});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("Retry-After"), "60");
  EXPECT_EQ(limited.json()["error"]["code"], -32002);
  EXPECT_EQ(limited.json()["id"], "call-21") << "the refusal names the request it refuses";
  HttpReply shared = post(rig.port, request(22, "ping"));
  EXPECT_EQ(shared.status, 429) << "calls without a token share the window";
  EXPECT_EQ(shared.json()["id"], 22);
  // An id the body does not give readably stays null.
  EXPECT_EQ(http_exchange(rig.port, post_bytes(rig.port, "{\"id\":")).json()["id"], nullptr);
  // A fraction is valid JSON but not an id that is repeated; the string and the whole number above
  // are.
  EXPECT_EQ(post(rig.port, request(1.5, "ping")).json()["id"], nullptr);

  // A paired program has its own window.
  const std::string token = rig.pair();
  EXPECT_EQ(post(rig.port, ping, {"Authorization: Bearer " + token}).status, 200);
}

TEST_F(LinkEndpoint, SessionsTokensAndPairing) {
  HttpReply init = post(rig.port, kInitialize);
  ASSERT_EQ(init.status, 200) << init.raw;
  auto session = init.header("Mcp-Session-Id");
  ASSERT_TRUE(session);
  const std::string sid = "Mcp-Session-Id: " + *session;

  HttpReply listed = post(rig.port, request(2, "tools/list"), {sid});
  ASSERT_EQ(listed.json()["result"]["tools"].size(), 1u);
  // Before pairing the session lists a single tool, and calling another by name is refused, not
  // merely hidden.
  EXPECT_EQ(post(rig.port, request(3, "tools/call", Json{{"name", "hub_status"}}), {sid}).status, 403);

  Json code = assistant_link_pair_code_new(*rig.hub);
  // Pairing runs inside the session, which binds the session to the new client. The answer arrives
  // as an event stream, so the token is cut out of the text below and not read with json().
  HttpReply paired = post(rig.port,
                          request(4, "tools/call", Json{{"name", "pair"}, {"arguments", {{"code", code["code"]}, {"clientName", "raw"}}}}),
                          {sid, "Accept: application/json, text/event-stream"});
  ASSERT_EQ(paired.status, 200);
  EXPECT_EQ(paired.header("Content-Type"), "text/event-stream");
  // The session is paired now: without a token it lists the setup tools.
  HttpReply after = post(rig.port, request(5, "tools/list"), {sid});
  EXPECT_EQ(after.json()["result"]["tools"].size(), 9u);
  const std::size_t token_at = paired.body.find("hlk_");
  ASSERT_NE(token_at, std::string::npos);
  // The token is the 4 characters "hlk_" plus 43 more, 47 in all, the same shape that SdkClient
  // checks.
  const std::string token = paired.body.substr(token_at, 47);
  HttpReply by_token = post(rig.port, request(6, "tools/list"), {"Authorization: Bearer " + token});
  EXPECT_EQ(by_token.json()["result"]["tools"].size(), 9u);
  // The scheme name is matched without regard to case, and blanks around the token are ignored.
  HttpReply lower = post(rig.port, request(6, "tools/list"), {"Authorization: bearer   " + token + "  "});
  EXPECT_EQ(lower.json()["result"]["tools"].size(), 9u);

  // DELETE ends the session once.
  const std::string del = "DELETE /mcp HTTP/1.1\r\nHost: " + host() + "\r\n" + sid + "\r\n\r\n";
  HttpReply ended = http_exchange(rig.port, del);
  EXPECT_EQ(ended.status, 204);
  expect_fixed_headers(ended, "204");
  EXPECT_EQ(http_exchange(rig.port, del).status, 404);
  EXPECT_EQ(post(rig.port, request(7, "ping"), {sid}).json()["error"]["data"]["error_code"], "session_unknown");

  // No random value: initialize still answers, without a session.
  random_label_source_set([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  });
  HttpReply sessionless = post(rig.port, kInitialize);
  // The source is set by a free function and not on the rig, so the replacement is withdrawn right
  // after the one request that needs it.
  random_label_source_set(nullptr);
  EXPECT_EQ(sessionless.status, 200);
  EXPECT_FALSE(sessionless.header("Mcp-Session-Id"));
}

// A store that cannot answer the token lookup is not a refused token: 503, never 401.
TEST_F(LinkEndpoint, StoreFaultsAreNotRefusals) {
  const std::string token = rig.pair();
  HttpReply init = post(rig.port, kInitialize, {"Authorization: Bearer " + token});
  auto session = init.header("Mcp-Session-Id");
  ASSERT_TRUE(session);
  Json code = assistant_link_pair_code_new(*rig.hub);
  // Binds the session to a second client, so that looking it up depends on the client table just
  // as the token does. Without this the session request below would not reach the fault.
  auto bound = rig.runtime.block_on(
      assistant_pair(rig.hub, Json{{"code", code["code"]}, {"clientName", "second"}}, *session));
  ASSERT_EQ(bound["ok"], true);

  // With the table gone the lookup itself fails. Deleting the rows would only make the token
  // unknown, which is a proper 401.
  ASSERT_TRUE(rig.hub->store->exec()->execute_batch("DROP TABLE assistant_clients;"));
  for (const auto& header : {"Authorization: Bearer " + token, "Mcp-Session-Id: " + *session}) {
    HttpReply reply = post(rig.port, request(1, "tools/list"), {header});
    EXPECT_EQ(reply.status, 503) << header << "\n" << reply.raw;
    EXPECT_EQ(reply.json()["error"]["code"], -32003);
    EXPECT_EQ(reply.json()["error"]["message"], "the Hub is not ready");
    EXPECT_EQ(reply.json()["error"]["data"]["error_code"], "storage_error");
    // A challenge header would tell the program that its token is bad, when the token may be good
    // once the store answers again.
    EXPECT_FALSE(reply.header("WWW-Authenticate"));
  }
  // The ping carries neither token nor session, so it needs no client lookup; restart_required
  // comes from this flag and not from the dropped table.
  rig.hub->reset_pending = true;
  HttpReply reset = post(rig.port, request(1, "ping"));
  EXPECT_EQ(reset.status, 503);
  EXPECT_EQ(reset.json()["error"]["data"]["error_code"], "restart_required");
}

TEST_F(LinkEndpoint, CurlGuardAndHeaders) {
  REQUIRE_PEER(testing::on_path("curl"), "curl (package curl)");
  const std::string url = "http://127.0.0.1:" + std::to_string(rig.port) + "/mcp";
  const std::string p = std::to_string(rig.port);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error_code = "";
  };
  const std::vector<std::string> json = {"-H", "Content-Type: application/json", "--data-binary", ping};
  // Puts a row's own options in front of the usual JSON ping. The --data-binary option makes curl
  // send a POST, so rows without it name their method.
  auto with = [&json](std::vector<std::string> extra) {
    extra.insert(extra.end(), json.begin(), json.end());
    return extra;
  };
  // The Host must carry the port: "localhost" alone is refused, while "LOCALHOST" with the port
  // passes, as case does not matter. An Origin is accepted when it is the endpoint's own and
  // refused when it is "null" or foreign, and sending it twice is a 400 even if both are right. A
  // media type may differ in case and carry a charset.
  const Case cases[] = {
      {with({"-H", "Host: localhost"}), 403, "host_refused"},
      {with({"-H", "Host: LOCALHOST:" + p}), 200},
      {{"-H", "Host: localhost", "-X", "GET", "http://127.0.0.1:" + p + "/nope"}, 403, "host_refused"},
      {with({"-H", "Origin: null"}), 403, "origin_refused"},
      {with({"-H", "Origin: http://evil.example"}), 403, "origin_refused"},
      {with({"-H", "Origin: http://127.0.0.1:" + p}), 200},
      {with({"-H", "Sec-Fetch-Site: Same-Origin"}), 200},
      {with({"-H", "Sec-Fetch-Site: cross-site"}), 403, "origin_refused"},
      {with({"-H", "Origin: http://127.0.0.1:" + p, "-H", "Origin: http://127.0.0.1:" + p}), 400},
      {{"-X", "OPTIONS"}, 403},
      {{"-X", "GET"}, 405},
      {{"-H", "Content-Type: Application/JSON; charset=utf-8", "--data-binary", ping}, 200},
      {{"-H", "Content-Type: text/plain", "--data-binary", ping}, 415},
      {{"-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked", "--data-binary", ping}, 411},
      {{"-H", "Content-Type: application/json", "-H", "Expect: 100-continue", "--data-binary", ping}, 200},
  };
  for (const auto& c : cases) {
    std::string command = "curl -s -i --max-time 10";
    bool own_url = false;
    for (const auto& a : c.args) {
      command += " " + testing::shell_quote(a);
      // A row that names its own address suppresses the default one; with both, curl would make
      // two requests and print two replies.
      own_url = own_url || a.starts_with("http://");
    }
    if (!own_url) command += " " + testing::shell_quote(url);
    const std::string out = testing::capture_stdout(command);
    HttpReply reply = parse_reply(out);
    EXPECT_EQ(reply.status, c.status) << command << "\n" << out;
    expect_fixed_headers(reply, command);
    if (!c.error_code.empty()) {
      EXPECT_EQ(reply.json()["error"]["data"]["error_code"], c.error_code) << command;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "POST, DELETE");
    }
  }
}

// The SDK's own client over HTTP, as an assistant program would use it.
TEST_F(LinkEndpoint, SdkClient) {
  REQUIRE_PEER(!testing::find_node().empty() && testing::node_package_installed("@modelcontextprotocol/sdk"),
               "node with @modelcontextprotocol/sdk (scripts/install-deps installs tests/node)");
  assistant_link_lock(*rig.hub)->limits.unpaired_per_minute = 20;
  // The script counts on a full window: its last step has to meet the limit of 20, reported as
  // "429 60", but not sooner.
  assistant_link_lock(*rig.hub)->rate_windows.clear();
  const std::string script = std::string(PELLACREST_SOURCE_DIR) + "/tests/node/mcp_http_client.mjs";
  const std::string url = "http://127.0.0.1:" + std::to_string(rig.port) + "/mcp";
  // The code the hub window would show, read to the program before it starts.
  const std::string code = assistant_link_pair_code_new(*rig.hub)["code"].get<std::string>();
  const std::string out = testing::run_node_script(script, {"road", url, code}, true);
  // Text printed before the first brace is skipped. Parsing without exceptions gives a discarded
  // value on bad JSON, which the is_object check then reports together with the output.
  Json road = Json::parse(out.substr(out.find('{')), nullptr, false);
  ASSERT_TRUE(road.is_object()) << out;
  EXPECT_FALSE(road.contains("error")) << road.dump(2);
  EXPECT_EQ(road["protocolVersion"], "2025-11-25");
  EXPECT_EQ(road["serverInfo"], (Json{{"name", "pellacrest-hub"}, {"title", "Pellacrest Hub"}, {"version", "0.1.0"}}));
  EXPECT_EQ(road["instructions"], std::string(kMcpInstructions));
  EXPECT_TRUE(link_test::shaped(road["sessionId"].get<std::string>(), "", 64, link_test::kLowerHex));
  EXPECT_EQ(road["toolsBefore"], Json::array({"pair"}));
  EXPECT_TRUE(link_test::shaped(road["token"].get<std::string>(), "hlk_", 43, link_test::kBase64Url));
  // JSON arrays compare in order, so adding, removing or moving a tool must be matched here. These
  // are the nine tools that the raw session test counts.
  EXPECT_EQ(road["listChanged"], Json::array({"hub_status", "email_find_settings", "email_test_settings",
                                              "email_propose_account", "email_propose_disconnect",
                                              "line_propose_policy", "ai_propose_settings", "proposal_status",
                                              "proposals_list"}));
  EXPECT_EQ(road["proposalsText"], R"({"ok":true,"proposals":[]})");
  EXPECT_EQ(road["proposalsStructured"], (Json{{"ok", true}, {"proposals", Json::array()}}));
  EXPECT_EQ(road["unknownMethod"], -32601);
  EXPECT_EQ(road["unknownTool"], -32602);
  EXPECT_EQ(road["failingTool"], true);
  EXPECT_EQ(road["terminated"], "404 session_unknown");
  EXPECT_EQ(road["unpaired"], "403 not_paired");
  EXPECT_EQ(road["unknownToken"], "401 Bearer error=\"invalid_token\"");
  EXPECT_EQ(road["rateLimited"], "429 60");

  // The first run ended by using up the unpaired window, so without this the second would be
  // answered 429.
  assistant_link_lock(*rig.hub)->rate_windows.clear();
  const std::string versions = testing::run_node_script(script, {"versions", url}, true);
  Json v = Json::parse(versions.substr(versions.find('{')), nullptr, false);
  ASSERT_TRUE(v.is_object()) << versions;
  EXPECT_EQ(v["2025-11-25"], "2025-11-25 structured");
  EXPECT_EQ(v["2025-06-18"], "2025-06-18 structured");
  EXPECT_EQ(v["2025-03-26"], "2025-03-26 plain");
  // An unknown or missing version in the initialize body is answered with the version the server
  // prefers, whereas an unsupported one in the header is refused with 400, as the last check
  // shows.
  EXPECT_EQ(v["unknown"], "2025-11-25");
  EXPECT_EQ(v["missing"], "2025-11-25");
  EXPECT_EQ(v["sdkHeader"], "400 protocol_version_unsupported");
}

// A program started while the link runs (a web process, say) holds neither its listeners nor
// an accepted connection, so the port is free once the link stops.
TEST(AssistantLinkDescriptors, NothingOfTheLinkReachesAStartedProgram) {
  // Taken before the rig exists, which is why this test does not use the fixture: sockets that a
  // child inherits from the test runner anyway must not count against the link.
  const auto before = testing::child_sockets();
  LinkRig rig;
  ASSERT_NE(rig.port, 0);
  RawClient half(rig.port);
  ASSERT_TRUE(half.send("POST /mcp HTTP/1.1\r\n"));
  // Accepted in order: once a later request is answered, the half-sent one is held open.
  EXPECT_EQ(http_exchange(rig.port, post_bytes(rig.port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})")).status, 200);
  // Covers the listeners, the accepted half-sent connection and the client's own end, all of which
  // are open in this process at this point.
  EXPECT_EQ(testing::child_sockets(), before);
}

}  // namespace
}  // namespace pellacrest::hub
