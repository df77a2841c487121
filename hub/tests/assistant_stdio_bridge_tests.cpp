// The stdio bridge in this process: its readers as tables, and whole runs over pipes against
// a hub whose link listens on a port of the system's choosing, a scripted loopback server
// (exact answers, and the request bytes it was sent) and a port where nothing listens.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "hub/assistant_link/stdio_bridge.hpp"
#include "hub/tests/assistant_link_test_support.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/coprocess.hpp"

namespace pellacrest::hub {
namespace {

using link_test::Json;
using namespace std::chrono_literals;

// The id 7 is that of kToolsList7, so this line fits as the answer to that request alone; a
// message without an id gets the same error with a null id.
const std::string kNotOpen = R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"the Pellacrest Hub is not open, or its assistant connection is switched off"}})";
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const std::string kToolsList7 = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
// No id can be taken from a line that does not parse, so the answer carries a null id even where
// the broken text shows one, as the cut-off ping with id 1 does further down.
const std::string kParseError =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error","data":{"error_code":"parse_error"}}})";
const std::string kInvalidNull =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request","data":{"error_code":"invalid_request"}}})";
const std::string kNoBatches =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batches are not supported","data":{"error_code":"invalid_request"}}})";

// The bridge on a thread of its own, fed and read through pipes.
class BridgeRun {
 public:
  // The thread starts in the body, after both pipes exist and after output_ and result_ have been
  // constructed, although thread_ is declared before them. It takes its own copy of config, since
  // the parameter is gone once the constructor returns.
  explicit BridgeRun(StdioBridgeConfig config) {
    // Close-on-exec keeps the pipe ends out of child processes. A child holding a copy of in_[1]
    // would keep the bridge from ever seeing the end of its input.
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    output_ = testing::LineReader(out_[0]);
    thread_ = std::thread([this, config] {
      // The thread closes the write end as its last step, which gives the reader an end of file
      // after the bridge's last line.
      result_ = assistant_stdio_bridge(in_[0], out_[1], config);
      ::close(out_[1]);
    });
  }
  BridgeRun(const BridgeRun&) = delete;
  BridgeRun& operator=(const BridgeRun&) = delete;
  // finish() joins the thread first, so the two remaining ends are closed when the bridge no
  // longer reads or writes through them. It is harmless after a test's own finish(): the input is
  // marked closed and the thread is no longer joinable.
  ~BridgeRun() {
    finish();
    ::close(in_[0]);
    ::close(out_[0]);
  }

  // The bytes go out as they are. The caller adds the newline that ends a message, and may put
  // several messages, blank lines or padding into one call.
  void send(std::string_view bytes) { testing::write_all(in_[1], bytes); }

  std::string line(std::chrono::milliseconds wait = 20s) { return output_.line(wait); }
  // Parsing without exceptions turns a line that is no JSON into a discarded value instead of
  // throwing at this point.
  Json json_line() { return Json::parse(line(), nullptr, false); }

  // Ends the input; answers whatever was written after the lines already read.
  std::string finish() {
    if (in_[1] >= 0) {
      ::close(in_[1]);
      // The -1 marks the end as closed. Without it the second call, from the destructor, would
      // close the same number again, which by then may belong to another descriptor.
      in_[1] = -1;
    }
    // Joining first means that the bridge has handled its input, has closed out_[1] and has
    // written result_, so rest() reads up to an end of file and result() may be read without a
    // lock.
    if (thread_.joinable()) thread_.join();
    return output_.rest();
  }
  // Meaningful after finish(). The thread assigns result_ without a lock, and until then it holds
  // its default, which for an expected of void already reads as success.
  const std::expected<void, int>& result() const { return result_; }

 private:
  // Index 0 is the reading end and 1 the writing end: the bridge has in_[0] and out_[1], the test
  // has in_[1] and out_[0].
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::thread thread_;
  // Starts on no descriptor; the constructor replaces it once the output pipe has been made.
  testing::LineReader output_{-1};
  std::expected<void, int> result_;
};

// A loopback server that answers each connection with the next scripted bytes (the last one
// again once they run out) and keeps the requests it was sent.
class ScriptedServer {
 public:
  // Port 0 lets the system choose, and the number is read back into port. The answers must not be
  // empty, because serve() falls back to the last of them.
  explicit ScriptedServer(std::vector<std::string> answers)
      : answers_(std::move(answers)), fd_(testing::loopback_listen(0)) {
    EXPECT_GE(fd_, 0);
    port = testing::local_port_of(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // The flag is set before the shutdown, so a thread that comes back to the loop stops there,
    // while one waiting in accept4 is woken with an error and returns. The descriptor is closed
    // after the join, so its number cannot be reused under a running accept4.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // This also waits for a connection still being served. The tests declare the server before the
    // bridge that uses it, so the bridge and its end of the connection are gone by now.
    thread_.join();
    ::close(fd_);
  }
  // Answers a copy, as the serving thread may still be adding to the list.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::uint16_t port = 0;

 private:
  // Serves one connection at a time, in the order they are accepted, so n is both the place of the
  // answer in the script and the place of the request in requests_.
  void serve() {
    for (std::size_t n = 0; !stop_; ++n) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string got;
      char buf[65536];
      // While the head is incomplete the wanted size is the largest possible value, so the loop
      // goes on reading.
      std::size_t want = std::string::npos;
      while (got.size() < want) {
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        // A client that closes or fails early ends the reading; what has arrived is still
        // recorded, and a test that compares the request shows the gap.
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
        const auto head_end = got.find("\r\n\r\n");
        if (want == std::string::npos && head_end != std::string::npos) {
          const auto at = got.find("Content-Length: ");
          // The 16 is the length of "Content-Length: ", and the number ends at the following
          // carriage return. With the blank line found at 200 and a length of 46, the request is
          // complete at 250 bytes. This relies on the bridge sending the header in exactly this
          // spelling.
          want = head_end + 4 + std::stoul(got.substr(at + 16));
        }
      }
      {
        // The request is recorded before the answer goes out, so a test that has read the bridge's
        // reply finds the request in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(got);
      }
      // With four answers the connections 0 to 3 get one each and a fifth would get the fourth
      // again. MSG_NOSIGNAL below turns a client that hung up early, as with an answer over the
      // size limit, into a failed send instead of a signal that ends the process.
      const std::string& answer = answers_[std::min(n, answers_.size() - 1)];
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Reading until the client closes keeps the socket open while the answer is on its way;
      // closing with unread bytes could reset the connection and lose part of it.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }

  std::vector<std::string> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Whatever is passed as extra has to be whole header lines, each with its own line end, as in
// "Mcp-Session-Id: s-1\r\n", because the line end after it is the blank line that closes the head.
std::string http_answer(std::string_view status, std::string_view content_type, std::string_view body,
                        std::string_view extra = "") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

// Without a token the requests carry no Authorization header; the other members keep their
// defaults.
StdioBridgeConfig config_for(std::uint16_t port, std::optional<std::string> token = std::nullopt) {
  StdioBridgeConfig config;
  config.port = port;
  config.token = std::move(token);
  return config;
}

// An unset variable and one of white space alone both mean no token. Trimming takes Unicode spaces
// as well as ASCII ones but leaves a space inside the token, and a value that is not valid UTF-8
// is dropped whole, not repaired.
TEST(StdioBridgeReaders, TokenFromTheEnvironment) {
  const struct {
    const char* value;
    std::optional<std::string> token;
  } cases[] = {
      {nullptr, std::nullopt},       {"", std::nullopt},          {" \t\n", std::nullopt},
      {" hlk_a \t", "hlk_a"},        {"\xE3\x80\x80hlk_b\xC2\x85", "hlk_b"},  // U+3000 and U+0085 trimmed
      {"hlk_\xFF", std::nullopt},    {"hlk_c d", "hlk_c d"},
  };
  for (const auto& c : cases) EXPECT_EQ(stdio_bridge_token(c.value), c.token) << (c.value ? c.value : "(unset)");
}

// Header names match in any case, the content type comes out in lower case, and of two session
// headers the first counts. The head ends at the first blank line, so a later one stays in the
// body. A status without a reason text is accepted, while 70000 is a number but no status.
TEST(StdioBridgeReaders, AnswerHeadTable) {
  const struct {
    std::string raw;
    std::string outcome;  // "status|content type|session|body" or the failure
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: Application/JSON; charset=utf-8\r\n\r\n{}", "200|application/json; charset=utf-8||{}"},
      {"HTTP/1.1 202\r\nmcp-session-id:  abc \r\nMCP-Session-Id: def\r\n\r\n", "202||def|"},
      {"HTTP/1.1 404 Not Found\r\nX: y\r\nno colon here\r\n\r\nbody\r\n\r\nmore", "404|||body\r\n\r\nmore"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", "the Hub's answer has no head"},
      {"", "the Hub's answer has no head"},
      {"HTTP/1.1 abc\r\n\r\n", "the Hub's answer has no status"},
      {"HTTP/1.1 70000 Big\r\n\r\n", "the Hub's answer has no status"},
      {"HTTP/1.1\r\n\r\n", "the Hub's answer has no status"},
  };
  for (const auto& c : cases) {
    auto answer = mcp_hub_answer_parse(c.raw);
    // All four parts are joined into one text so that a row can state them together. A missing
    // session id and an empty one look alike here.
    const std::string got = answer ? std::to_string(answer->status) + "|" + answer->content_type + "|" +
                                         answer->session_id.value_or("") + "|" + answer->body
                                   : answer.error();
    EXPECT_EQ(got, c.outcome) << c.raw;
  }
}

// Two data lines of one event are joined before parsing, which makes "[1," and " 2]" the single
// payload [1,2]. An event without data and one that is no JSON add nothing, and the final 3 counts
// although no blank line ends it. Any other content type here, even an empty one, has its body
// read as one JSON text.
TEST(StdioBridgeReaders, PayloadsOfAnAnswer) {
  const struct {
    std::string content_type;
    std::string body;
    std::vector<Json> payloads;
  } cases[] = {
      {"text/event-stream",
       "event: message\r\ndata: {\"method\":\"notifications/tools/list_changed\"}\r\n\r\ndata:{\"id\":1}\r\n\r\n",
       {Json{{"method", "notifications/tools/list_changed"}}, Json{{"id", 1}}}},
      {"text/event-stream; charset=utf-8", "data: [1,\ndata:  2]\n\nid: 4\n\ndata: not json\n\ndata: 3", {Json{1, 2}, 3}},
      {"application/json", "{\"a\":true}", {Json{{"a", true}}}},
      {"", " 5 ", {5}},
      {"application/json", "oops", {}},
  };
  for (const auto& c : cases) {
    McpHubAnswer answer;
    answer.status = 200;
    answer.content_type = c.content_type;
    answer.body = c.body;
    EXPECT_EQ(mcp_sse_data_lines(answer), c.payloads) << c.body;
  }
}

TEST(StdioBridgeReaders, OwnerOfTheServerEnd) {
  // The hub's accepted end (uid 1000) and the bridge's own end (uid 0) of one connection on
  // 127.0.0.1:14211, a listener, and a row of another connection.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:3783 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:3783 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:3783 0100007F:D430 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:D430 0100007F:3783 01 00000000:00000000 00:00000000 00000000     0        0 4 1 0 20 4 30 10 -1\n";
  // Row 2 has the server's port as local and the client's as remote. Row 3 is the same connection
  // seen from the client, and taking it would answer uid 0.
  EXPECT_EQ(loopback_server_owner(table, 14211, 0xD430), 1000u);
  // Row 1 differs from row 2 in the client's port, so matching the server's port alone would give
  // the wrong owner for one of them.
  EXPECT_EQ(loopback_server_owner(table, 14211, 0xD431), 1001u);
  // No connection has this client port. The listener in row 0 must not stand in for it, although
  // its local port matches.
  EXPECT_EQ(loopback_server_owner(table, 14211, 0xD432), std::nullopt);
  EXPECT_EQ(loopback_server_owner(table, 14212, 0xD430), std::nullopt);
}

TEST(StdioBridgeRun, ClosedPortEmptyLinesAndLongLines) {
  BridgeRun run(config_for(pellacrest::test::closed_port()));
  // No answer is due to a notification, even when it cannot be delivered, so the first line out
  // belongs to the request sent next.
  run.send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n \t\n\n");
  run.send(kToolsList7 + "\n");
  EXPECT_EQ(run.line(), kNotOpen) << "the notification and the blank lines wrote nothing";

  // The run of x is no JSON either, yet the answer names the size: the length is judged before the
  // content, and the id is null because the line is not parsed for one.
  run.send(std::string(kStdioLineLimit, 'x') + "\n");  // one byte over the limit with its newline
  run.send(kToolsList7 + "\n");
  EXPECT_EQ(run.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"the message is too large"}})");
  EXPECT_EQ(run.line(), kNotOpen) << "the next line is served";
  // What is no JSON needs no hub to be answered.
  run.send("this is not json\n");
  EXPECT_EQ(run.line(), kParseError);
  run.send("[]\n");
  EXPECT_EQ(run.line(), kNoBatches) << "no protocol version with batches was agreed";
  // An empty object is JSON and goes on towards the hub, so it gets the error for a closed hub
  // instead of a parse error, with a null id for want of its own.
  run.send("{}\n");
  EXPECT_EQ(run.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"the Pellacrest Hub is not open, or its assistant connection is switched off"}})");
  EXPECT_EQ(run.finish(), "");
  // A hub that cannot be reached is told to the client line by line; the run itself still ends
  // well when its input ends.
  EXPECT_TRUE(run.result());
}

TEST(StdioBridgeRun, RequestHeadsAndTheToken) {
  const std::string initialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string init_answer = http_answer("200 OK", "application/json",
                                              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                                              "Mcp-Session-Id: s-1\r\n");
  const std::string accepted = http_answer("202 Accepted", "application/json", "");
  // The script counts connections over both runs: two answers for the run without a token, then
  // two for the run with one.
  ScriptedServer server({init_answer, accepted, init_answer, accepted});
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("hlk_T")}) {
    BridgeRun run(config_for(server.port, token));
    // The notification is sent with spaces around it; the Content-Length expected below is that of
    // the bare text, so they are trimmed before forwarding.
    run.send(kInitialize + "\n  " + initialized + "  \n");
    EXPECT_EQ(run.line(), R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
    // The notification writes nothing, so there is no line to wait for; finish() returns once the
    // bridge has ended, which puts its request in the server's list before the list is read.
    EXPECT_EQ(run.finish(), "");
  }
  // Each run: the initialize without a session, then the notification with both headers.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string common = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                             "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  EXPECT_EQ(requests[0], common + "Content-Length: " + std::to_string(kInitialize.size()) +
                             "\r\nConnection: close\r\n\r\n" + kInitialize);
  // The version header is the 2025-06-18 of the server's answer, not the 2025-11-25 that the
  // initialize asked for.
  EXPECT_EQ(requests[1], common + "Content-Length: " + std::to_string(initialized.size()) +
                             "\r\nConnection: close\r\nMcp-Session-Id: s-1\r\nMCP-Protocol-Version: 2025-06-18\r\n\r\n" +
                             initialized);
  EXPECT_EQ(requests[2], common + "Content-Length: " + std::to_string(kInitialize.size()) +
                             "\r\nConnection: close\r\nAuthorization: Bearer hlk_T\r\n\r\n" + kInitialize);
  // The token stands before the session header and is sent again with the later request, not just
  // with the initialize.
  EXPECT_NE(requests[3].find("\r\nAuthorization: Bearer hlk_T\r\nMcp-Session-Id: s-1\r\n"), std::string::npos)
      << requests[3];
}

// What one request with id 7 writes for one scripted answer.
TEST(StdioBridgeRun, AnswersTable) {
  const std::string reply7 = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n";
  // Head and body together come to one byte over the limit, and dropping one space gives exactly
  // the limit. The declared length of 9999 is far below what is sent, so the two cases differ only
  // if the bridge counts the bytes it receives, head included.
  const std::string big(kStdioAnswerLimit + 1 - head.size(), ' ');
  const struct {
    std::string name;
    std::string answer;
    std::string request;
    // These are the lines expected, in order. A success without the matching id passes its payload
    // on and then adds an error for id 7. A failure gets one error under the request's id, with
    // the hub's message if there is one and otherwise the HTTP status; the hub's code -32029
    // becomes -32000.
    std::vector<std::string> lines;
  } cases[] = {
      {"event stream", http_answer("200 OK", "text/event-stream",
                                   "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\ndata: " + reply7 + "\n\n"),
       kToolsList7, {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", reply7}},
      {"2xx without the reply", http_answer("202 Accepted", "application/json", R"({"jsonrpc":"2.0","id":8,"result":{}})"),
       kToolsList7, {R"({"jsonrpc":"2.0","id":8,"result":{}})",
                     R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"the Hub answered HTTP 202 without a reply"}})"}},
      {"hub error message", http_answer("429 Too Many Requests", "application/json",
                                        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32029,"message":"slow down"}})"),
       kToolsList7, {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"slow down"}})"}},
      {"status only", http_answer("500 Internal Server Error", "text/plain", "boom"), kToolsList7,
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"the Hub answered HTTP 500"}})"}},
      {"404 to initialize", http_answer("404 Not Found", "application/json", ""),
       R"({"jsonrpc":"2.0","id":7,"method":"initialize"})",
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"the Hub answered HTTP 404"}})"}},
      // A message without an id that needs an answer: the hub's own error comes through as it is.
      {"no id, hub error", http_answer("400 Bad Request", "application/json", kInvalidNull), "3", {kInvalidNull}},
      {"no id, no reply", http_answer("202 Accepted", "application/json", ""), "{}",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"the Hub answered HTTP 202 without a reply"}})"}},
      {"a response", http_answer("202 Accepted", "application/json", ""), R"({"jsonrpc":"2.0","result":{}})", {}},
      {"no head", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", kToolsList7, {kNotOpen}},
      {"no status", "HTTP/1.1 OK\r\n\r\n" + reply7, kToolsList7, {kNotOpen}},
      {"8388609 bytes", head + big, kToolsList7, {kNotOpen}},
      {"8388608 bytes", head + big.substr(1), kToolsList7,
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"the Hub answered HTTP 200 without a reply"}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own server and bridge, so no session or protocol version carries over and
    // the single request counted below belongs to this case.
    ScriptedServer server({c.answer});
    BridgeRun run(config_for(server.port));
    run.send(c.request + "\n");
    for (const auto& expected : c.lines) EXPECT_EQ(run.line(), expected);
    // Nothing may follow the listed lines; for the response case, which lists none, this is the
    // check that it gets no answer.
    EXPECT_EQ(run.finish(), "");
    ASSERT_EQ(server.requests().size(), 1u) << "one exchange, never retried";
    EXPECT_TRUE(server.requests()[0].ends_with("\r\n\r\n" + c.request));
  }
}

TEST(StdioBridgeRun, LineAtTheLimitIsForwarded) {
  ScriptedServer server({http_answer("400 Bad Request", "application/json", kInvalidNull)});
  BridgeRun run(config_for(server.port));
  // Two quotes, the newline and limit - 3 letters make exactly the limit, so the newline counts
  // towards it.
  std::string line = "\"" + std::string(kStdioLineLimit - 3, 'y') + "\"\n";
  ASSERT_EQ(line.size(), kStdioLineLimit);
  run.send(line);
  EXPECT_EQ(run.finish(), kInvalidNull + "\n") << "a text is no request: the hub's refusal comes back";
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].ends_with(line.substr(0, line.size() - 1)));
}

// Against the hub itself: a session, a paired token, and a new session after the link restarts.
TEST(StdioBridgeRun, AgainstTheHub) {
  link_test::LinkRig rig;
  const std::string token = rig.pair("Bridge test");
  // The spaces around the token must not cost the pairing: this run sees nine tools, the one
  // without a token sees one.
  BridgeRun run(config_for(rig.port, " " + token + " "));
  run.send(kInitialize + "\n");
  Json init = run.json_line();
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25") << init.dump();
  run.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" + kToolsList7 + "\n");
  Json tools = run.json_line();
  EXPECT_EQ(tools["id"], 7);
  EXPECT_EQ(tools["result"]["tools"].size(), 9u) << tools.dump();

  // A restart forgets every session: only the repeated request's answer comes out.
  assistant_link_lock(*rig.hub)->limits.port = rig.port;
  // The link's port was fixed just above so that it comes back where the bridge looks for it; the
  // bridge keeps the port it was configured with for its whole run.
  assistant_link_stop(*rig.hub);
  ASSERT_TRUE(rig.runtime.block_on(assistant_link_start(rig.hub)));
  ASSERT_EQ(assistant_link_port(*rig.hub), rig.port);
  run.send(R"({"jsonrpc":"2.0","id":"again","method":"tools/list"})" "\n");
  Json again = run.json_line();
  EXPECT_EQ(again["id"], "again") << again.dump();
  EXPECT_EQ(again["result"]["tools"].size(), 9u);
  // The one session is the one made after the restart, which the bridge opened by itself. Its
  // second initialize must stay hidden, so finish() finds no further line.
  EXPECT_EQ(assistant_link_lock(*rig.hub)->sessions.size(), 1u);
  EXPECT_EQ(run.finish(), "");

  // Without the token the same hub offers the pair tool alone.
  BridgeRun stranger(config_for(rig.port));
  stranger.send(kInitialize + "\n" + kToolsList7 + "\n");
  (void)stranger.line();
  Json list = stranger.json_line();
  ASSERT_EQ(list["result"]["tools"].size(), 1u) << list.dump();
  EXPECT_EQ(list["result"]["tools"][0]["name"], "pair");
}

// Against the hub itself, every line that needs an answer gets exactly one, in order; a
// notification gets none (the ping after it is the next line out).
TEST(StdioBridgeRun, EveryLineThatNeedsOneIsAnswered) {
  link_test::LinkRig rig;
  // This bridge has no token and sends many requests in a row; the raised limit keeps a refusal
  // for their rate from taking the place of the answers under test.
  assistant_link_lock(*rig.hub)->limits.unpaired_per_minute = 100000;
  BridgeRun run(config_for(rig.port));
  const std::string ping9 = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  const std::string pong9 = R"({"jsonrpc":"2.0","id":9,"result":{}})";
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  // Two hundred nested arrays are well-formed JSON, but deeper than the bridge accepts, so the
  // line counts as a parse error and not as a batch.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  // No initialize has been sent yet, so no version with batches is agreed and the array is
  // refused. A wrong method type is answered under the id 5 when there is one; without an id the
  // same message counts as a notification and gets nothing.
  const struct {
    std::string line;
    std::string answer;  // empty: none
  } lines[] = {
      {"this is not json", kParseError},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError},
      {deep, kParseError},
      {"[" + ping9 + "]", kNoBatches},
      {"3", kInvalidNull},
      {R"({"jsonrpc":"2.0","id":5,"method":5})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32000,"message":"invalid request"}})"},
      {notification, ""},
      {R"({"jsonrpc":"2.0","method":5})", ""},
  };
  for (const auto& l : lines) {
    SCOPED_TRACE(l.line.substr(0, 60));
    // The ping marks the end of each case: a missing answer would bring the pong too early, and a
    // surplus one would stand where the pong is expected.
    run.send(l.line + "\n" + ping9 + "\n");
    if (!l.answer.empty()) {
      EXPECT_EQ(run.line(), l.answer);
    }
    EXPECT_EQ(run.line(), pong9);
  }

  // 2025-03-26 carries batches: each member is served, the answers come back as one array.
  run.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n");
  EXPECT_EQ(run.json_line()["result"]["protocolVersion"], "2025-03-26");
  run.send("[" + ping9 + "," + notification + R"(,{"jsonrpc":"2.0","id":"t","method":"tools/list"},4])" "\n");
  Json batch = run.json_line();
  ASSERT_TRUE(batch.is_array()) << batch.dump();
  // Four members give three answers: the notification leaves no gap or null in the array, and the
  // bare 4 gets an error of its own at its place.
  ASSERT_EQ(batch.size(), 3u) << batch.dump();
  EXPECT_EQ(batch[0], Json::parse(pong9));
  EXPECT_EQ(batch[1]["id"], "t");
  EXPECT_EQ(batch[1]["result"]["tools"][0]["name"], "pair");
  EXPECT_EQ(batch[2], Json::parse(kInvalidNull));
  // Before a version was agreed the same line was refused as a batch; now it is a batch with
  // nothing in it, which is a different error.
  run.send("[]\n");
  EXPECT_EQ(run.line(), kInvalidNull) << "an empty batch is one invalid request";
  run.send("[" + notification + "]\n" + ping9 + "\n");
  EXPECT_EQ(run.line(), pong9) << "a batch of notifications is answered by nothing";

  // The newer versions have none: the array is refused as the hub refuses it.
  run.send(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
  // A second initialize in the same run replaces the agreed version, so batches end with it.
  EXPECT_EQ(run.json_line()["result"]["protocolVersion"], "2025-06-18");
  // The ping inside is not served on its own; the whole array gets one error with a null id.
  run.send("[" + ping9 + "]\n");
  EXPECT_EQ(run.line(), kNoBatches);
  EXPECT_EQ(run.finish(), "");
}

}  // namespace
}  // namespace pellacrest::hub
