// The link's HTTP pieces without sockets: the head parser, header lookup, the Host/Origin
// guard, Content-Length, the head checks in their order and the bytes of every answer.
#include <gtest/gtest.h>

#include <variant>

#include <cerrno>

#include "core/io_error_text.hpp"
#include "hub/assistant_link/mcp_http.hpp"
#include "hub/tests/assistant_link_test_support.hpp"

namespace pellacrest::hub {
namespace {

using link_test::Json;

// Runs the HTTP layer of the link on values built in memory, so a failure points at one stage and
// not at a socket. The tables follow a request's path: raw text becomes a parsed head, the guard
// judges its Host and Origin, the head checks either give a plan for reading the body or an
// answer, and an answer is turned into bytes. Requests built by the helper here skip the parser,
// so their header names must already be lower-case and their values arrive untrimmed. Only the
// test of the head checks uses live hub state, and its later steps depend on what the earlier ones
// did to that state.
McpHttpRequest request_of(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers) {
  McpHttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

// Parses without exceptions, so an empty or unreadable body gives "" just like a body with no
// error member. An error that is present must carry a data object, because value() throws on the
// null that operator[] would insert for a missing one.
std::string error_code_of(const McpHttpAnswer& answer) {
  Json body = Json::parse(answer.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "";
  return body["error"]["data"].value("error_code", "");
}

// The start line must be exactly three parts parted by single blanks, with version 1.0 or 1.1. A
// header needs a colon and a name that is not empty and holds no blank or tab. Valid UTF-8 beyond
// ASCII passes in the path, while the lone byte 0xff is refused.
TEST(AssistantLinkHttp, HeadParserTable) {
  struct Case {
    std::string head;
    bool ok;
  };
  const Case cases[] = {
      {"POST /mcp HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /mcp HTTP/1.0\r\n\r\n", true},
      {"POST /mcp HTTP/2\r\n\r\n", false},
      {"POST  /mcp HTTP/1.1\r\n\r\n", false},
      {"POST /mcp HTTP/1.1 x\r\n\r\n", false},
      {"POST /mcp\r\n\r\n", false},
      {"POST /mcp HTTP/1.1\r\nNoColon\r\n\r\n", false},
      {"POST /mcp HTTP/1.1\r\n: empty name\r\n\r\n", false},
      {"POST /mcp HTTP/1.1\r\nBad Name: x\r\n\r\n", false},
      {"POST /mcp HTTP/1.1\r\nBad\tName: x\r\n\r\n", false},
      {"POST /mcp HTTP/1.1\r\nX: \xff\r\n\r\n", false},
      {"POST /caf\xc3\xa9 HTTP/1.1\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_http_parse_head(c.head).has_value(), c.ok) << c.head;
  }

  // One head that tests several rules at once: names are lower-cased, blanks and tabs around a
  // value are cut, and only the first colon splits, so "X-Thing:  a: b \t" becomes "x-thing" with
  // "a: b". The query stays part of the path.
  auto parsed = mcp_http_parse_head("DELETE /x?y HTTP/1.1\r\nX-Thing:  a: b \t\r\nx-thing:c\r\n\r\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->method, "DELETE");
  EXPECT_EQ(parsed->path, "/x?y");
  // Both lines are kept as separate entries; the parser neither merges nor refuses a repeated
  // name, but leaves that to the lookup.
  ASSERT_EQ(parsed->headers.size(), 2u);
  EXPECT_EQ(parsed->headers[0], (std::pair<std::string, std::string>{"x-thing", "a: b"}));
  // A lookup has three outcomes, not two: absent, repeated, or one value. Callers need the
  // difference because some checks answer a repeated header with another status than a missing
  // one.
  EXPECT_TRUE(std::holds_alternative<HeaderRepeated>(http_header_value(*parsed, "x-thing")));
  EXPECT_TRUE(std::holds_alternative<HeaderAbsent>(http_header_value(*parsed, "host")));
  auto one = mcp_http_parse_head("POST /mcp HTTP/1.1\r\nHOST: h\r\n\r\n");
  EXPECT_EQ(std::get<std::string_view>(http_header_value(*one, "host")), "h");
  EXPECT_TRUE(std::holds_alternative<HeaderAbsent>(http_header_value(*one, "HOST"))) << "names are looked up lower-case";

  // The result is the offset just past the blank line: 3 bytes of "abc" plus 4 of "\r\n\r\n" make
  // 7, where "body" begins. Three of the four closing bytes do not count as an end.
  EXPECT_EQ(mcp_http_head_end("abc\r\n\r\nbody"), 7u);
  EXPECT_FALSE(mcp_http_head_end("abc\r\n\r"));
}

// The guard is told port 14211, and Host must name a loopback address with that very port, in
// upper or lower case. Host has to occur exactly once, so even two equal ones are refused. An
// Origin may be missing, but if sent it must be http with an accepted host and port; two of them
// give 400 with no error code instead of 403.
TEST(AssistantLinkHttp, GuardTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: passes
    std::string error_code;
  };
  const Case cases[] = {
      {{{"host", "127.0.0.1:14211"}}, 0, ""},
      {{{"host", "[::1]:14211"}}, 0, ""},
      {{{"host", "LOCALHOST:14211"}}, 0, ""},
      {{{"host", "localhost"}}, 403, "host_refused"},
      {{{"host", "127.0.0.1:14212"}}, 403, "host_refused"},
      {{}, 403, "host_refused"},
      {{{"host", "127.0.0.1:14211"}, {"host", "127.0.0.1:14211"}}, 403, "host_refused"},
      {{{"host", "127.0.0.1:14211"}, {"origin", "null"}}, 403, "origin_refused"},
      {{{"host", "127.0.0.1:14211"}, {"origin", "http://evil.example"}}, 403, "origin_refused"},
      {{{"host", "127.0.0.1:14211"}, {"origin", "HTTP://LocalHost:14211"}}, 0, ""},
      {{{"host", "127.0.0.1:14211"}, {"origin", "https://127.0.0.1:14211"}}, 403, "origin_refused"},
      {{{"host", "127.0.0.1:14211"}, {"origin", "http://127.0.0.1:14211"}, {"origin", "http://127.0.0.1:14211"}}, 400, ""},
      {{{"host", "127.0.0.1:14211"}, {"sec-fetch-site", "Same-Origin"}}, 0, ""},
      {{{"host", "127.0.0.1:14211"}, {"sec-fetch-site", "none"}}, 0, ""},
      {{{"host", "127.0.0.1:14211"}, {"sec-fetch-site", "cross-site"}}, 403, "origin_refused"},
      {{{"host", "127.0.0.1:14211"}, {"sec-fetch-site", "same-site"}}, 403, "origin_refused"},
      {{{"host", "127.0.0.1:14211"}, {"sec-fetch-site", "cross-site"}, {"sec-fetch-site", "x"}}, 0, ""},
  };
  for (const auto& c : cases) {
    auto answer = assistant_http_guard(request_of("POST", "/mcp", c.headers), 14211);
    // The headers are written as a JSON array of name and value pairs, so that a failing row can
    // be told from its neighbours.
    const std::string where = Json(c.headers).dump();
    if (c.status == 0) {
      EXPECT_FALSE(answer) << where;
      continue;
    }
    // Stops the test at a missing answer, since the next lines dereference it.
    ASSERT_TRUE(answer) << where;
    EXPECT_EQ(answer->status, c.status) << where;
    EXPECT_EQ(error_code_of(*answer), c.error_code) << where;
  }
  auto refused = assistant_http_guard(request_of("POST", "/mcp", {{"host", "localhost"}}), 14211);
  // Compares the whole text, so the order of the members counts too. The id is null because the
  // guard sees only the head and cannot know the message's id.
  EXPECT_EQ(refused->body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32005,"message":"this connection answers only requests )"
            R"(addressed to 127.0.0.1, [::1] or localhost","data":{"error_code":"host_refused"}}})");
}

// The text must be digits throughout, with at most one plus in front; blanks, a minus and trailing
// letters give no value. The last two rows are the edge of 64 bits: 2^64 - 1 is read, and one more
// gives no value where it could have wrapped to 0.
TEST(AssistantLinkHttp, ContentLengthTable) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},           {"196608", 196608}, {"+5", 5},           {"5x", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"++5", std::nullopt}, {"-1", std::nullopt}, {" 5", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mcp_http_content_length(text), want) << text;
}

TEST(AssistantLinkHttp, AnswerBytes) {
  // An answer without a body still states Content-Length: 0 but leaves out Content-Type.
  McpHttpAnswer empty = mcp_http_empty(204);
  EXPECT_EQ(mcp_http_answer_bytes(empty),
            "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  McpHttpAnswer limited = mcp_http_jsonrpc_error(429, nullptr, -32002, "m", "rate_limited");
  // Extra headers are written after the fixed ones, just before the blank line, in contrast to the
  // fixed block that every answer here shares.
  limited.extra_headers.emplace_back("Retry-After", "60");
  const std::string body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"m","data":{"error_code":"rate_limited"}}})";
  EXPECT_EQ(mcp_http_answer_bytes(limited),
            "HTTP/1.1 429 Too Many Requests\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Type: application/json\r\nRetry-After: 60\r\n\r\n" + body);
  // The last two rows show the fallback: a status without a text of its own, 500 among them, reads
  // "Error".
  const std::pair<std::uint16_t, std::string_view> reasons[] = {
      {100, "Continue"}, {202, "Accepted"}, {408, "Request Timeout"}, {411, "Length Required"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {431, "Request Header Fields Too Large"},
      {503, "Service Unavailable"}, {500, "Error"}, {418, "Error"}};
  for (const auto& [status, reason] : reasons) EXPECT_EQ(mcp_http_reason(status), reason) << status;
}

// The checks between the guard and the body, in their order, on a live hub state.
TEST(AssistantLinkHttp, HeadChecksInOrder) {
  link_test::LinkRig rig(false);
  // Headers that pass each check for port 9, so that a row fails only through what it changes.
  const std::vector<std::pair<std::string, std::string>> base = {{"host", "127.0.0.1:9"},
                                                                {"content-type", "application/json"},
                                                                {"content-length", "2"}};
  // Changes are appended, never substituted. To replace a header its drop flag must be set as
  // well; without it the row sends the header twice, which is how the repeated Content-Type (415)
  // and repeated Content-Length (400) rows are made.
  auto with = [&base](std::vector<std::pair<std::string, std::string>> changes, bool drop_type = false,
                      bool drop_length = false) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& b : base) {
      if ((drop_type && b.first == "content-type") || (drop_length && b.first == "content-length")) continue;
      h.push_back(b);
    }
    h.insert(h.end(), changes.begin(), changes.end());
    return h;
  };
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    // Compared with the declared length, which is 2 in the base headers: 3 gives 413, 2 passes.
    std::size_t with_head = 0;
    int status;  // 0: read the body
    // The expected Allow value; rows that leave it empty do not look at the extra headers.
    std::string extra = "";
  };
  // Rows with two faults fix the order: a bad host on an unknown path gives 403, not 404. Path and
  // method are matched exactly, so "/mcp/" is 404 and "post" is 405. The media type ignores case,
  // outer blanks and anything after the semicolon. Transfer-Encoding gives 411 although a good
  // length is there too. The length limit of 196608 (192 * 1024) is inclusive, so 196609 is the
  // first to give 413.
  const Case cases[] = {
      {"POST", "/nope", {{"host", "evil"}}, 0, 403},
      {"POST", "/nope", with({}), 0, 404},
      {"POST", "/mcp/", with({}), 0, 404},
      {"GET", "/mcp", with({}), 0, 405, "POST, DELETE"},
      {"PUT", "/mcp", with({}), 0, 405, "POST, DELETE"},
      {"post", "/mcp", with({}), 0, 405, "POST, DELETE"},
      {"OPTIONS", "/mcp", with({}), 0, 403},
      {"DELETE", "/mcp", with({}), 0, 404},
      {"DELETE", "/mcp", with({{"mcp-session-id", "nope"}}), 0, 404},
      {"POST", "/mcp", with({}, true), 0, 415},
      {"POST", "/mcp", with({{"content-type", "application/json"}}), 0, 415},
      {"POST", "/mcp", with({{"content-type", "text/plain"}}, true), 0, 415},
      {"POST", "/mcp", with({{"content-type", "Application/JSON; charset=utf-8"}}, true), 0, 0},
      {"POST", "/mcp", with({{"content-type", " application/json ;x"}}, true), 0, 0},
      {"POST", "/mcp", with({{"transfer-encoding", "chunked"}}), 0, 411},
      {"POST", "/mcp", with({{"transfer-encoding", "a"}, {"transfer-encoding", "b"}}), 0, 400},
      {"POST", "/mcp", with({}, false, true), 0, 411},
      {"POST", "/mcp", with({{"content-length", "2"}}), 0, 400},
      {"POST", "/mcp", with({{"content-length", "5x"}}, false, true), 0, 400},
      {"POST", "/mcp", with({{"content-length", "+5"}}, false, true), 0, 0},
      {"POST", "/mcp", with({{"content-length", "196608"}}, false, true), 0, 0},
      {"POST", "/mcp", with({{"content-length", "196609"}}, false, true), 0, 413},
      {"POST", "/mcp", with({}), 3, 413},
      {"POST", "/mcp", with({}), 2, 0},
  };
  for (const auto& c : cases) {
    const std::string where = c.method + " " + c.path + " " + Json(c.headers).dump();
    auto verdict = mcp_http_check_head(rig.hub.get(), request_of(c.method, c.path, c.headers), 9, c.with_head);
    // A plan instead of an answer means that the head passed and the body may be read.
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<McpBodyPlan>(verdict)) << where;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<McpHttpAnswer>(verdict)) << where;
    const auto& answer = std::get<McpHttpAnswer>(verdict);
    EXPECT_EQ(answer.status, c.status) << where;
    if (!c.extra.empty()) {
      ASSERT_EQ(answer.extra_headers.size(), 1u) << where;
      EXPECT_EQ(answer.extra_headers[0].first, "Allow");
      EXPECT_EQ(answer.extra_headers[0].second, c.extra);
    }
  }

  // The value of Expect is compared without regard to case.
  auto plan = std::get<McpBodyPlan>(
      mcp_http_check_head(rig.hub.get(), request_of("POST", "/mcp", with({{"expect", "100-Continue"}})), 9, 0));
  EXPECT_TRUE(plan.expect_continue);
  EXPECT_EQ(plan.content_length, 2u);
  plan = std::get<McpBodyPlan>(mcp_http_check_head(
      rig.hub.get(), request_of("POST", "/mcp", with({{"expect", "100-continue"}, {"expect", "100-continue"}})), 9, 0));
  EXPECT_FALSE(plan.expect_continue) << "a repeated Expect is not one";

  // DELETE ends a live session once.
  auto id = assistant_session_new(*rig.hub, "2025-11-25");
  ASSERT_TRUE(id);
  auto del = request_of("DELETE", "/mcp", with({{"mcp-session-id", *id}}));
  // The same request is sent twice on purpose: the first removes the session, so the second meets
  // an id that is no longer known.
  EXPECT_EQ(std::get<McpHttpAnswer>(mcp_http_check_head(rig.hub.get(), del, 9, 0)).status, 204);
  EXPECT_EQ(std::get<McpHttpAnswer>(mcp_http_check_head(rig.hub.get(), del, 9, 0)).status, 404);

  // No hub state: 503 with an empty body; a pending reset: "restart_required".
  auto gone = std::get<McpHttpAnswer>(mcp_http_check_head(nullptr, request_of("POST", "/mcp", with({})), 9, 0));
  EXPECT_EQ(gone, mcp_http_empty(503));
  // Set only now, because from here on this hub answers 503 and the checks above need it ready.
  rig.hub->reset_pending = true;
  // GET would be 405 on a ready hub, so the 503 shows that the pending reset is looked at before
  // the method.
  auto reset = std::get<McpHttpAnswer>(mcp_http_check_head(rig.hub.get(), request_of("GET", "/mcp", with({})), 9, 0));
  EXPECT_EQ(reset.status, 503);
  EXPECT_EQ(reset.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32003,"message":"the Hub is not ready","data":{"error_code":"restart_required"}}})");
}

// The texts are the function's own fixed wording, not that of strerror, which says "Address
// already in use" for the first of them under glibc.
TEST(AssistantLinkHttp, IoErrorKindTexts) {
  const std::pair<int, std::string> cases[] = {
      {EADDRINUSE, "address in use"}, {EPIPE, "broken pipe"},           {ECONNREFUSED, "connection refused"},
      {EACCES, "permission denied"},  {EADDRNOTAVAIL, "address not available"}, {ENOSPC, "no space left on device"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(core::io_error_kind_text(number), text) << number;
}

}  // namespace
}  // namespace pellacrest::hub
