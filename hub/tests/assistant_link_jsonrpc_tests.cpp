// The JSON-RPC handler on its own: messages, ids, versions, the tool lists before and after
// pairing, the pair tool's event stream and the wrapping of tool answers.
#include <gtest/gtest.h>

#include <filesystem>

#include <set>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/json_read.hpp"
#include "hub/assistant_link/mcp_jsonrpc.hpp"
#include "hub/setup_tools/setup_tools_catalogue.hpp"
#include "hub/tests/assistant_link_test_support.hpp"

namespace pellacrest::hub {
namespace {

using link_test::Json;
using link_test::LinkRig;

// Drives the JSON-RPC handler directly, with the facts that HTTP would have supplied (paired
// client, protocol version, session, wish for a stream) given as arguments. Each test gets a fresh
// fixture and so its own hub, while calls within one test share that hub's sessions and pairing
// codes. A message runs from text through the parser into a call context, and the handler's task
// is run to its end on the rig's runtime before the answer is compared. Later tests skip the
// envelope and look at the wrapping of tool results and at tool tasks that throw.
class LinkJsonRpc : public ::testing::Test {
 protected:
  // The defaults describe an unpaired caller on protocol 2025-11-25 with no session who takes
  // plain JSON. Text that does not parse is recorded as a failure and then sent on as null: the
  // fatal ASSERT macros cannot be used in a function that returns a value.
  McpHttpAnswer handle(std::string_view text, std::optional<StoredAssistantClient> client = std::nullopt,
                       std::string version = "2025-11-25", std::optional<std::string> session = std::nullopt,
                       bool stream = false) {
    auto parsed = core::parse_json_text(text);
    EXPECT_TRUE(parsed) << text;
    McpCallContext context;
    context.client = std::move(client);
    context.protocol_version = std::move(version);
    context.session_id = std::move(session);
    context.wants_event_stream = stream;
    context.message = parsed ? std::move(*parsed) : Json();
    context.hub = rig.hub;
    return rig.runtime.block_on(mcp_handle_jsonrpc(std::move(context)));
  }
  // Throws when the body is not JSON, so it fits neither an event stream nor an empty answer.
  static Json body(const McpHttpAnswer& a) { return Json::parse(a.body); }

  LinkRig rig;
};

// A message without an id gets 202 and no body, whatever else is wrong with it, as long as it is
// an object. Once there is an id it must be text or an integer; 1.0 and 1e3 are refused although
// their values are whole, and so is 2^64, which no 64-bit integer holds. Protocol mistakes give
// 400, while an unknown method or tool is a JSON-RPC error under status 200.
TEST_F(LinkJsonRpc, MessagesAndIds) {
  const std::string_view invalid = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request","data":{"error_code":"invalid_request"}}})";
  struct Case {
    std::string message;
    int status;
    std::string body;  // empty: not compared
  };
  // A wrong or missing "jsonrpc" is answered under a null id even when the id is readable, unlike
  // a method that is no text. The last two rows fix another order: the tool name is matched first,
  // case included, so "Hub_status" is unknown, and only a known tool leads on to the pairing check
  // and its 403.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", 202, ""},
      {R"({"jsonrpc":"1.0","method":"notifications/initialized"})", 202, ""},
      // A method that is no text under a readable id is refused under that id; without an id
      // the message is a notification and needs no answer.
      {R"({"jsonrpc":"2.0","id":5,"method":7})", 400,
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"invalid request","data":{"error_code":"invalid_request"}}})"},
      {R"({"jsonrpc":"2.0","id":"m","method":null})", 400,
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32600,"message":"invalid request","data":{"error_code":"invalid_request"}}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":7})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","method":7})", 202, ""},
      {R"(3)", 400, std::string(invalid)},
      {R"("text")", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, std::string(invalid)},
      {R"({"id":1,"method":"ping"})", 400, std::string(invalid)},
      {R"({"jsonrpc":"2.0","id":0,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", 200, R"({"jsonrpc":"2.0","id":-7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a b","method":"ping"})", 200, R"({"jsonrpc":"2.0","id":"a b","result":{}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"Ping"})", 200,
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool","data":{"error_code":"unknown_tool"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Hub_status"}})", 200,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Unknown tool","data":{"error_code":"unknown_tool"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"hub_status"}})", 403,
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"not paired: ask the person for the pairing code the Hub shows and call pair","data":{"error_code":"not_paired"}}})"},
  };
  for (const auto& c : cases) {
    auto answer = handle(c.message);
    EXPECT_EQ(answer.status, c.status) << c.message;
    if (c.status == 202) {
      // Compares the whole answer, so a stray body or header on a 202 fails as well.
      EXPECT_EQ(answer, mcp_http_empty(202)) << c.message;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body) << c.message;
    }
  }
}

TEST_F(LinkJsonRpc, InitializeAnswersTheVersionAndANewSession) {
  // The first three are versions the handler speaks, and it gives them back. Anything else, be it
  // an older version, null or a number, is answered with 2025-11-25 and not with an error.
  const std::pair<std::string, std::string> versions[] = {
      {R"("2025-11-25")", "2025-11-25"}, {R"("2025-06-18")", "2025-06-18"}, {R"("2025-03-26")", "2025-03-26"},
      {R"("2024-11-05")", "2025-11-25"}, {R"(null)", "2025-11-25"},         {R"(20250618)", "2025-11-25"}};
  // Collects the ids so that a repeated one shows up as a set smaller than the number of calls.
  std::set<std::string> sessions;
  for (const auto& [asked, answered] : versions) {
    auto answer = handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)" + asked + "}}");
    ASSERT_EQ(answer.status, 200);
    Json result = body(answer)["result"];
    EXPECT_EQ(result["protocolVersion"], answered) << asked;
    ASSERT_EQ(answer.extra_headers.size(), 1u);
    EXPECT_EQ(answer.extra_headers[0].first, "Mcp-Session-Id");
    // The id is 64 lower-case hex digits.
    EXPECT_TRUE(link_test::shaped(answer.extra_headers[0].second, "", 64, link_test::kLowerHex));
    sessions.insert(answer.extra_headers[0].second);
    // The session must keep the version that was answered, not the one asked for: after a request
    // for "2024-11-05" it has to read "2025-11-25".
    auto seen = assistant_session_touch(*rig.hub, answer.extra_headers[0].second);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->protocol_version, answered);
  }
  EXPECT_EQ(sessions.size(), std::size(versions)) << "a fresh session each time";

  // Sent without any params, which counts as asking for no version. The instructions are pasted
  // into the expected text as they are, so a quote, backslash or line break added to that constant
  // would be escaped in the answer and break this comparison.
  auto answer = handle(R"({"jsonrpc":"2.0","id":"i","method":"initialize"})");
  EXPECT_EQ(answer.body,
            std::string(R"({"jsonrpc":"2.0","id":"i","result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},)"
                        R"("serverInfo":{"name":"pellacrest-hub","title":"Pellacrest Hub","version":"0.1.0"},"instructions":")") +
                std::string(kMcpInstructions) + "\"}}");
}

TEST_F(LinkJsonRpc, ToolListsAndThePairTool) {
  // An unpaired caller is shown the pair tool alone, although the previous table shows that the
  // other names are recognised.
  auto unpaired = body(handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_EQ(unpaired["result"]["tools"].size(), 1u);
  // The description names this program's own bridge command line.
  const std::string command = assistant_stdio_command_text(*rig.hub);
  // The expected path is read from the running process, which here is the test program, so the
  // check holds wherever it is built. It relies on Linux's /proc.
  EXPECT_EQ(command, std::filesystem::read_symlink("/proc/self/exe").string() + " mcp-stdio");
  EXPECT_EQ(unpaired["result"]["tools"][0], mcp_pair_tool_definition(command));
  // A fixed command makes the full text comparable, and the same command must turn up inside the
  // description.
  EXPECT_EQ(core::json_write_compact(mcp_pair_tool_definition("/opt/pellacrest/pellacrest mcp-stdio")),
            R"({"name":"pair","title":"Pair with the Pellacrest Hub","description":"Pairs this assistant with the Pellacrest Hub on this computer. Ask the person for the 8-digit code the Hub shows (Hub settings, assistant connection, Pair). Answers a token for this program's settings (header Authorization: Bearer <token>, or the variable PELLACREST_HUB_TOKEN for /opt/pellacrest/pellacrest mcp-stdio); this session is paired at once.","inputSchema":{"type":"object","properties":{"code":{"type":"string","description":"The 8 digits the Hub shows."},"clientName":{"type":"string","description":"A name for this assistant, shown to the person in the Hub (at most 64 characters)."}},"required":["code","clientName"],"additionalProperties":false},"annotations":{"readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}})");

  // The client is handed over in the context and never stored in this hub: for the list, a client
  // in the context is enough to count as paired.
  StoredAssistantClient client{"ac_x", "prog", 1, std::nullopt};
  auto paired = body(handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", client));
  Json catalogue = Json::array();
  // Arrays are compared element by element, so the tools must be listed in the catalogue's own
  // order.
  for (const auto& tool : setup_tools_catalogue()) catalogue.push_back(tool);
  EXPECT_EQ(paired["result"]["tools"], catalogue);
  // Pins the size of the catalogue; adding or removing a setup tool means changing this number.
  EXPECT_EQ(paired["result"]["tools"].size(), 9u);

  // A wrong code: plain JSON with isError, never a stream.
  ASSERT_EQ(assistant_link_pair_code_new(*rig.hub)["ok"], true);
  // The caller asks for a stream here, and still gets plain JSON because nothing was paired and
  // the tool list has not changed.
  auto wrong = handle(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"pair","arguments":{"code":"x","clientName":"p"}}})",
                      std::nullopt, "2025-11-25", std::nullopt, true);
  EXPECT_EQ(wrong.content_type, "application/json");
  Json wrong_result = body(wrong)["result"];
  EXPECT_EQ(wrong_result["isError"], true);
  EXPECT_EQ(wrong_result["structuredContent"]["error_code"], "invalid_request");

  // The right code with an event stream: the list-changed notification, then the result.
  auto session = assistant_session_new(*rig.hub, "2025-11-25");
  // The digits are known only from this answer, so the call below is put together from it.
  Json code = assistant_link_pair_code_new(*rig.hub);
  const std::string call = R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"pair","arguments":{"code":")" +
                           code["code"].get<std::string>() + R"(","clientName":"p"}}})";
  auto stream = handle(call, std::nullopt, "2025-11-25", session, true);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.content_type, "text/event-stream");
  // In an event stream each event ends with an empty line, hence the two line breaks. The
  // notification has no id, and it comes first so that the result is the last event.
  const std::string first = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
  ASSERT_TRUE(stream.body.starts_with(first)) << stream.body;
  const std::string rest = stream.body.substr(first.size());
  ASSERT_TRUE(rest.starts_with("event: message\ndata: ") && rest.ends_with("\n\n")) << rest;
  // Cuts the JSON out of the second event: "event: message\n" is 15 characters and "data: " is 6,
  // so it starts at 21, and 23 is that plus the two closing line breaks.
  Json envelope = Json::parse(rest.substr(21, rest.size() - 23));
  EXPECT_EQ(envelope["id"], 10);
  EXPECT_EQ(envelope["result"]["isError"], false);
  EXPECT_EQ(envelope["result"]["structuredContent"]["sessionPaired"], true);
  // The text part repeats the structured content as compact JSON, so a client that reads only text
  // loses nothing.
  EXPECT_EQ(envelope["result"]["content"][0]["text"], core::json_write_compact(envelope["result"]["structuredContent"]));
  // The session now carries the id of the new client, so it is paired without another initialize.
  EXPECT_EQ(assistant_session_touch(*rig.hub, *session)->client_id,
            envelope["result"]["structuredContent"]["clientId"].get<std::string>());
}

TEST_F(LinkJsonRpc, ToolResultsByVersion) {
  // The same answer is wrapped for each version: structuredContent appears from 2025-06-18 on, and
  // 2025-03-26 gets only the text part. Inside that part the JSON is a string, hence the escaped
  // quotes.
  const Json ok = {{"ok", true}, {"n", 1}};
  EXPECT_EQ(core::json_write_compact(mcp_tool_result(ok, "2025-03-26")),
            R"({"content":[{"type":"text","text":"{\"ok\":true,\"n\":1}"}],"isError":false})");
  EXPECT_EQ(core::json_write_compact(mcp_tool_result(ok, "2025-06-18")),
            R"({"content":[{"type":"text","text":"{\"ok\":true,\"n\":1}"}],"isError":false,"structuredContent":{"ok":true,"n":1}})");
  EXPECT_EQ(mcp_tool_result(ok, "2025-11-25")["structuredContent"], ok);
  EXPECT_EQ(mcp_tool_result(Json{{"ok", "true"}}, "2025-11-25")["isError"], true) << "only the boolean counts";
  // An array has no "ok" member at all, and that counts as an error too.
  EXPECT_EQ(mcp_tool_result(Json::array(), "2025-11-25")["isError"], true);
  // Without an error code the envelope has no data member, and the code is -32000.
  EXPECT_EQ(core::json_write_compact(jsonrpc_error_envelope(7, "bridge failed")),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"bridge failed"}})");

  // A paired program's setup tool call goes through the dispatcher.
  StoredAssistantClient client{"ac_x", "prog", 1, std::nullopt};
  // The call carries no arguments member, and the dispatcher accepts that for this tool.
  auto listed = handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"proposals_list"}})", client, "2025-06-18");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(body(listed)["result"]["structuredContent"], (Json{{"ok", true}, {"proposals", Json::array()}}));
  auto old = handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"proposals_list"}})", client, "2025-03-26");
  EXPECT_FALSE(body(old)["result"].contains("structuredContent"));
  // A tool that fails is still a successful HTTP and JSON-RPC exchange: the status stays 200,
  // there is a result, and only isError tells of the failure.
  auto failing = handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"proposal_status","arguments":{}}})", client);
  EXPECT_EQ(failing.status, 200);
  EXPECT_EQ(body(failing)["result"]["isError"], true);
}

// What tools/call makes of a tool task that throws: the "internal_error" answer, wrapped as any
// tool answer, and the caller goes on.
core::Task<Json> throwing_tool(bool stopped) {
  // Asio's code for a cancelled operation, which must be told apart from an ordinary exception.
  if (stopped) throw boost::system::system_error(boost::asio::error::operation_aborted);
  throw std::runtime_error("the tool broke");
  // Never reached, but its presence makes the function a coroutine. Without it the throw would
  // happen in the plain call, before mcp_run_tool_task had a task to run.
  co_return Json::object();
}
core::Task<Json> answering_tool() { co_return Json{{"ok", true}}; }

TEST_F(LinkJsonRpc, AThrowingToolAnswersInternalError) {
  const Json failed = rig.runtime.block_on(mcp_run_tool_task(throwing_tool(false)));
  EXPECT_EQ(core::json_write_compact(failed),
            R"({"ok":false,"error_code":"internal_error","message":"the command failed inside the hub; nothing was changed by its answer"})");
  // The error code is the same as for any other exception; only the message says that the command
  // was stopped.
  const Json stopped = rig.runtime.block_on(mcp_run_tool_task(throwing_tool(true)));
  EXPECT_EQ(core::json_write_compact(stopped),
            R"({"ok":false,"error_code":"internal_error","message":"the command was stopped"})");
  // An answer from a task that does not throw comes through unchanged.
  EXPECT_EQ(rig.runtime.block_on(mcp_run_tool_task(answering_tool())), (Json{{"ok", true}}));
  // The failure has ok set to false, so the usual wrapping marks it as an error and keeps its
  // error code readable for the caller.
  const Json wrapped = mcp_tool_result(failed, "2025-11-25");
  EXPECT_EQ(wrapped["isError"], true);
  EXPECT_EQ(wrapped["structuredContent"]["error_code"], "internal_error");
}

}  // namespace
}  // namespace pellacrest::hub
