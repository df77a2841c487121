/*
 * Answers one MCP request whose HTTP body is already read. mcp_http_after_body settles in order
 * who calls (token, or the session's client), which session and protocol version apply, and
 * whether the call window has room; only then does it parse the body and hand a McpCallContext to
 * mcp_handle_jsonrpc. That function checks the JSON-RPC envelope and picks the method by name.
 * Tool calls go through tools_call, which runs pairing directly and a setup tool as a spawned
 * task. Refusals made before the dispatch are HTTP error statuses, while an unknown method or tool
 * is a JSON-RPC error under status 200.
 */
#include "hub/assistant_link/mcp_jsonrpc.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/app_error.hpp"
#include "core/ascii.hpp"
#include "core/async_mutex.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/pairing.hpp"
#include "hub/error_codes.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"
#include "hub/setup_tools/setup_tools_catalogue.hpp"
#include "hub/store/settings_store.hpp"
#include "core/task_abort.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// The id stays null when the message gave none that could be echoed; a caller that has already
// checked the id passes it in.
McpHttpAnswer invalid_request(const Json& id = nullptr) {
  return mcp_http_jsonrpc_error(400, id, -32600, "invalid request", "invalid_request");
}

McpHttpAnswer not_ready(const core::AppError& error) {
  return mcp_http_jsonrpc_error(503, nullptr, -32003, "the Hub is not ready", error.code);
}

// The request's id when its body is a message with a valid one, else null: an answer given
// before the body is handled still names the request it refuses.
Json readable_id(std::string_view body) {
  auto parsed = core::parse_json_text(body);
  if (!parsed || !parsed->is_object()) return nullptr;
  auto it = parsed->find("id");
  // Null, fractions, objects and arrays are not echoed, so the refusal goes out with a null id,
  // just as for a body that does not parse.
  if (it == parsed->end() || !jsonrpc_id_valid(*it)) return nullptr;
  return *it;
}

McpHttpAnswer rate_limited(std::string_view body) {
  McpHttpAnswer answer = mcp_http_jsonrpc_error(429, readable_id(body), -32002,
                                                "too many calls in a minute: wait a little", "rate_limited");
  // The limits are counted per minute, so 60 seconds is the wait that matches them.
  answer.extra_headers.emplace_back("Retry-After", "60");
  return answer;
}

McpHttpAnswer token_refused() {
  McpHttpAnswer answer = mcp_http_jsonrpc_error(
      401, nullptr, -32004, "this token is not (or no longer) paired with the Hub: pair again", "token_refused");
  // The standard Bearer challenge lets an HTTP client tell a refused token from other failures
  // without reading the body.
  answer.extra_headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
  return answer;
}

// The text after "Bearer " (or "bearer "), trimmed; empty without either prefix.
std::string bearer_token(std::string_view value) {
  // Only these two spellings count: "Bearer  abc " gives "abc", while "BEARER abc" or another
  // scheme gives an empty text, which the caller treats as no token.
  for (std::string_view prefix : {"Bearer ", "bearer "}) {
    if (value.starts_with(prefix)) return std::string(core::trim_white_space(value.substr(prefix.size())));
  }
  return {};
}

// A setup tool call runs as a task of its own; its end releases the lock the caller waits on.
// Should the caller go away meanwhile, the tool runs on to its end unawaited.
struct ToolCallWait {
  core::AsyncMutex done;
  std::optional<core::AsyncMutex::Guard> running;
  Json answer;
};

// Turns every way a setup tool can fail into a JSON answer. Building the task may itself throw,
// which the try block here catches; a throw while the task runs is caught by mcp_run_tool_task.
// The client is copied into the SetupCaller, so the tool does not depend on the caller's context.
core::Task<Json> run_setup_tool(HubStateHandle hub, const StoredAssistantClient& client, std::string name,
                                Json arguments) {
  SetupCaller caller = SetupCaller::paired(client.client_id, client.name);
  // The optional lets the task be built inside the try block and awaited after it, so the handler
  // covers the building alone.
  std::optional<core::Task<Json>> task;
  try {
    task.emplace(setup_tool_call(std::move(hub), std::move(caller), std::move(name), std::move(arguments)));
  } catch (...) {
    co_return core::command_failure_json(core::app_error_new("internal_error", core::kBodyFailedMessage));
  }
  auto run = mcp_run_tool_task(std::move(*task));
  co_return co_await std::move(run);
}

std::vector<std::string> setup_tool_names() {
  std::vector<std::string> names;
  for (const auto& tool : setup_tools_catalogue()) names.push_back(tool.at("name").get<std::string>());
  return names;
}

bool is_setup_tool(std::string_view name) {
  // Built from the catalogue on the first call and kept for the life of the process, so a
  // catalogue that changed later would not be noticed here.
  static const std::vector<std::string> names = setup_tool_names();
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// Frames one server-sent event. The empty line at the end closes the event, and the JSON has to
// stay on one line because a raw line break would cut the data field short.
std::string event_stream_message(const Json& value) {
  return "event: message\ndata: " + core::json_write_compact(value) + "\n\n";
}

// Takes its arguments by reference, which holds because mcp_handle_jsonrpc keeps them in its own
// frame until this task ends. The pair tool comes before the check for a client, since an unpaired
// program must be able to reach it; the setup tools come after it.
core::Task<McpHttpAnswer> tools_call(const McpCallContext& context, const Json& id, const Json& params) {
  std::string name;
  Json arguments = Json::object();
  // Missing or oddly typed params are not refused here: the name stays empty and the arguments
  // stay an empty object, and the steps below judge them. Arguments of any type are passed on as
  // they came.
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  if (name == "pair") {
    auto pair = assistant_pair(context.hub, std::move(arguments), context.session_id);
    Json answer = co_await std::move(pair);
    Json envelope = jsonrpc_result_envelope(id, mcp_tool_result(answer, context.protocol_version));
    const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"] == true;
    // A successful pairing can change what tools/list answers, so a caller that accepts a stream
    // first gets the list_changed notice and then the result, both in one body. Other callers get
    // the result alone as plain JSON.
    if (ok && context.wants_event_stream) {
      McpHttpAnswer stream;
      stream.status = 200;
      stream.content_type = "text/event-stream";
      stream.body = event_stream_message(Json{{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}}) +
                    event_stream_message(envelope);
      co_return stream;
    }
    co_return mcp_http_json_response(200, envelope);
  }
  if (!is_setup_tool(name)) {
    // jsonrpc_error_envelope fixes the code at -32000 and carries no data, so this error is put
    // together here. An unpaired caller with an unknown name also ends here and not at the 403
    // below.
    Json error = Json::object();
    error["code"] = -32602;
    error["message"] = "Unknown tool";
    error["data"] = Json{{"error_code", "unknown_tool"}};
    co_return mcp_http_json_response(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
  }
  if (!context.client) {
    co_return mcp_http_jsonrpc_error(403, id, -32001,
                                     "not paired: ask the person for the pairing code the Hub shows and call pair",
                                     "not_paired");
  }
  auto call = run_setup_tool(context.hub, *context.client, std::move(name), std::move(arguments));
  Json answer = co_await std::move(call);
  co_return mcp_http_json_response(200, jsonrpc_result_envelope(id, mcp_tool_result(answer, context.protocol_version)));
}

McpHttpAnswer initialize(const McpCallContext& context, const Json& id, const Json& params) {
  std::string requested;
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) requested = it->get<std::string>();
  }
  // A version that is missing, not text or not supported is no error: the answer offers the first
  // entry of kMcpProtocolVersions, and the client decides whether to go on with it.
  const std::string version = mcp_protocol_version_supported(requested) ? requested : std::string(kMcpProtocolVersions[0]);
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["capabilities"] = Json{{"tools", Json{{"listChanged", true}}}};
  Json info = Json::object();
  info["name"] = "pellacrest-hub";
  info["title"] = "Pellacrest Hub";
  info["version"] = "0.1.0";
  result["serverInfo"] = std::move(info);
  result["instructions"] = kMcpInstructions;
  McpHttpAnswer answer = mcp_http_json_response(200, jsonrpc_result_envelope(id, std::move(result)));
  // The session remembers the agreed version, and later requests that name the session are
  // answered under it. When no session comes back, the initialize answer still goes out, just
  // without the header.
  if (auto session = assistant_session_new(*context.hub, version)) {
    answer.extra_headers.emplace_back("Mcp-Session-Id", std::move(*session));
  }
  return answer;
}

}  // namespace

// Spawns the task apart from the caller and uses a mutex as a one-time signal: it is locked before
// the start, released by the completion handler, and locked again here to wait. An exception
// becomes a failure answer, with its own message when the operation was aborted.
core::Task<Json> mcp_run_tool_task(core::Task<Json> task) {
  auto wait = std::make_shared<ToolCallWait>();
  // Must come before co_spawn. With the mutex free, the lock below would succeed at once and the
  // still empty answer would be returned.
  wait->running = wait->done.try_lock();
  auto executor = co_await boost::asio::this_coro::executor;
  // The handler holds its own share of the wait state, so the mutex and the answer outlive a
  // caller that has gone away.
  boost::asio::co_spawn(executor, std::move(task), [wait](std::exception_ptr error, Json value) {
    if (error) {
      wait->answer = core::command_failure_json(core::app_error_new(
          "internal_error", core::is_operation_aborted(error) ? core::kBodyStoppedMessage : core::kBodyFailedMessage));
    } else {
      wait->answer = std::move(value);
    }
    // Comes last because releasing the guard wakes the waiter, which then reads the answer set
    // above.
    wait->running.reset();
  });
  auto finished = co_await wait->done.lock();
  co_return std::move(wait->answer);
}

// Null is no valid id here, and neither is 1.0, which the parser reads as a floating-point number;
// 1 and "1" both are.
bool jsonrpc_id_valid(const Json& id) { return id.is_string() || id.is_number_integer(); }

// The JSON type keeps insertion order, so the members are written as jsonrpc, id, result.
Json jsonrpc_result_envelope(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json jsonrpc_error_envelope(const Json& id, std::string_view message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Json{{"code", -32000}, {"message", message}};
  return out;
}

// Wraps a tool's answer as MCP content: the whole answer as compact text, and for newer protocol
// versions also as structured data.
Json mcp_tool_result(const Json& answer, std::string_view protocol_version) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = core::json_write_compact(answer);
  Json result = Json::object();
  result["content"] = Json::array({std::move(content)});
  // Anything but the boolean true counts as an error: a missing ok, {"ok": "true"}, or an answer
  // that is no object.
  const bool ok = answer.is_object() && answer.contains("ok") && answer["ok"] == true;
  result["isError"] = !ok;
  // Versions are dates written year first, so comparing them as text follows time: "2025-03-26"
  // sorts before "2025-06-18" and gets no structuredContent, while "2025-06-18" itself does.
  if (protocol_version >= std::string_view("2025-06-18")) result["structuredContent"] = answer;
  return result;
}

// The schema mirrors what assistant_pair enforces, so the two have to change together: both
// members are required, no others are accepted, and the name has at most 64 characters.
Json mcp_pair_tool_definition(std::string_view stdio_command) {
  Json code = Json::object();
  code["type"] = "string";
  code["description"] = "The 8 digits the Hub shows.";
  Json client_name = Json::object();
  client_name["type"] = "string";
  client_name["description"] = "A name for this assistant, shown to the person in the Hub (at most 64 characters).";
  Json properties = Json::object();
  properties["code"] = std::move(code);
  properties["clientName"] = std::move(client_name);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"code", "clientName"});
  schema["additionalProperties"] = false;
  Json annotations = Json::object();
  annotations["readOnlyHint"] = false;
  annotations["destructiveHint"] = false;
  annotations["idempotentHint"] = false;
  annotations["openWorldHint"] = false;
  Json out = Json::object();
  out["name"] = "pair";
  out["title"] = "Pair with the Pellacrest Hub";
  std::string description =
      "Pairs this assistant with the Pellacrest Hub on this computer. Ask the person for the 8-digit code the Hub "
      "shows (Hub settings, assistant connection, Pair). Answers a token for this program's settings (header "
      "Authorization: Bearer <token>, or the variable PELLACREST_HUB_TOKEN for ";
  description += stdio_command;
  description += "); this session is paired at once.";
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(schema);
  out["annotations"] = std::move(annotations);
  return out;
}

// Checks the envelope, then dispatches on the method. The order of the checks decides which id a
// refusal carries: null until the id has proved valid, and the request's own id for a method that
// is no text.
core::Task<McpHttpAnswer> mcp_handle_jsonrpc(McpCallContext context) {
  const Json& message = context.message;
  if (!message.is_object()) co_return invalid_request();
  auto method_it = message.find("method");
  auto id_it = message.find("id");
  // Without a method or an id there is no request to answer: a notification such as {"jsonrpc":
  // "2.0", "method": "notifications/initialized"} gets an empty 202, and so does a response, which
  // has an id but no method.
  if (method_it == message.end() || id_it == message.end()) co_return mcp_http_empty(202);
  const Json id = *id_it;
  if (!jsonrpc_id_valid(id)) co_return invalid_request();
  // A request whose method is no text is still a request: it is refused under its own id.
  if (!method_it->is_string()) co_return invalid_request(id);
  auto version_it = message.find("jsonrpc");
  if (version_it == message.end() || !version_it->is_string() || *version_it != "2.0") co_return invalid_request();
  // Indexing a const JSON object requires the key to exist, so contains has to be asked first.
  // Absent params become null, which the methods accept.
  const Json params = message.contains("params") ? message["params"] : Json(nullptr);
  const std::string method = method_it->get<std::string>();

  if (method == "initialize") co_return initialize(context, id, params);
  if (method == "ping") co_return mcp_http_json_response(200, jsonrpc_result_envelope(id, Json::object()));
  if (method == "tools/list") {
    Json tools = Json::array();
    // An unpaired caller sees only the pair tool, a paired one only the catalogue. This is the
    // change that the list_changed notice after pairing announces.
    if (context.client) {
      for (const auto& tool : setup_tools_catalogue()) tools.push_back(tool);
    } else {
      tools.push_back(mcp_pair_tool_definition(assistant_stdio_command_text(*context.hub)));
    }
    co_return mcp_http_json_response(200, jsonrpc_result_envelope(id, Json{{"tools", std::move(tools)}}));
  }
  if (method == "tools/call") co_return co_await tools_call(context, id, params);
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "Method not found";
  co_return mcp_http_json_response(200, Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}});
}

// The steps run from the headers to the body, and the first that fails gives the answer. A call is
// counted in its window before the body is parsed, so a body that does not parse uses up a call as
// well.
core::Task<McpHttpAnswer> mcp_http_after_body(HubStateHandle hub, McpHttpRequest request) {
  std::optional<StoredAssistantClient> client;
  auto authorization = http_header_value(request, "authorization");
  // A header given twice leaves open which value is meant, so the request is refused; the session
  // and version headers follow the same rule.
  if (std::holds_alternative<HeaderRepeated>(authorization)) co_return mcp_http_empty(400);
  const AssistantLinkLimits limits = assistant_link_limits(*hub);
  if (const auto* value = std::get_if<std::string_view>(&authorization)) {
    std::string token_text = bearer_token(*value);
    // An empty value is no token, so it can never match a row.
    const std::optional<std::string> token =
        token_text.empty() ? std::nullopt : std::optional<std::string>(std::move(token_text));
    auto lookup = [&hub, &token]() { return store_assistant_client_by_token(*hub->store, token); };
    auto found = co_await hub->runtime->run_blocking(lookup);
    // The result has two layers: the outer one is empty when the store failed, the inner one when
    // no row matches the token.
    if (found && *found) {
      client = std::move(**found);
    } else {
      // Guessing stays bounded by the unpaired window, whatever the lookup answered.
      if (!assistant_rate_allow(*hub, "unpaired", limits.unpaired_per_minute)) co_return rate_limited(request.body);
      // A store that cannot answer is not a refused token: the program keeps its token.
      if (!found) co_return not_ready(hub_error_code(found.error(), "storage_error"));
      co_return token_refused();
    }
  }

  std::optional<std::string> session_id;
  std::optional<std::string> session_version;
  auto session_header = http_header_value(request, "mcp-session-id");
  if (std::holds_alternative<HeaderRepeated>(session_header)) co_return mcp_http_empty(400);
  if (const auto* value = std::get_if<std::string_view>(&session_header)) {
    session_id = std::string(*value);
    // A session that is not known ends the request with 404, which tells the program to send
    // initialize again without the old id.
    auto seen = assistant_session_touch(*hub, *value);
    if (!seen) {
      co_return mcp_http_jsonrpc_error(404, nullptr, -32005, "this session ended: start a new one with initialize",
                                       "session_unknown");
    }
    session_version = seen->protocol_version;
    // The session vouches for its client only when no Authorization header came. The paired
    // clients are read from the store afresh, so an id that no longer has a row leaves the caller
    // unpaired.
    if (std::holds_alternative<HeaderAbsent>(authorization) && seen->client_id) {
      auto list = [&hub]() { return store_assistant_clients_list(*hub->store); };
      auto clients = co_await hub->runtime->run_blocking(list);
      if (!clients) co_return not_ready(hub_error_code(clients.error(), "storage_error"));
      for (auto& c : *clients) {
        if (c.client_id == *seen->client_id) {
          client = std::move(c);
          break;
        }
      }
    }
  }

  auto version_header = http_header_value(request, "mcp-protocol-version");
  if (std::holds_alternative<HeaderRepeated>(version_header)) co_return mcp_http_empty(400);
  const auto* version_value = std::get_if<std::string_view>(&version_header);
  // The header is checked even when a session is present, although the session's version then wins
  // below.
  if (version_value != nullptr && !mcp_protocol_version_supported(*version_value)) {
    co_return mcp_http_jsonrpc_error(400, nullptr, -32600, "unsupported MCP-Protocol-Version",
                                     "protocol_version_unsupported");
  }
  // The version agreed at initialize comes first, then the header, then the default for callers
  // that sent neither.
  std::string version = session_version          ? *session_version
                        : version_value != nullptr ? std::string(*version_value)
                                                   : std::string(kMcpDefaultProtocolVersion);

  if (client) {
    // Each paired program has a window under its own id, so one busy program does not use up
    // another's calls; assistant_link_revoke erases the same key. Callers without a client share
    // the "unpaired" window.
    if (!assistant_rate_allow(*hub, "client:" + client->client_id, limits.per_client_per_minute)) co_return rate_limited(request.body);
    auto touch = assistant_client_touch(hub, *client);
    co_await std::move(touch);
  } else if (!assistant_rate_allow(*hub, "unpaired", limits.unpaired_per_minute)) {
    co_return rate_limited(request.body);
  }

  auto parsed = core::parse_json_text(request.body);
  if (!parsed) co_return mcp_http_jsonrpc_error(400, nullptr, -32700, "parse error", "parse_error");
  // Refusing arrays here keeps the promise of McpCallContext that its message is never one. Other
  // values that are no object pass on and are refused in mcp_handle_jsonrpc.
  if (parsed->is_array()) {
    co_return mcp_http_jsonrpc_error(400, nullptr, -32600, "batches are not supported", "invalid_request");
  }

  bool wants_stream = false;
  auto accept = http_header_value(request, "accept");
  if (const auto* value = std::get_if<std::string_view>(&accept)) {
    // Compared in lower case and anywhere in the value, so "application/json, Text/Event-Stream"
    // asks for a stream. A missing or repeated Accept header does not.
    wants_stream = core::ascii_lower(*value).find("text/event-stream") != std::string::npos;
  }

  McpCallContext context;
  context.client = std::move(client);
  context.protocol_version = std::move(version);
  context.session_id = std::move(session_id);
  context.wants_event_stream = wants_stream;
  context.message = std::move(*parsed);
  context.hub = std::move(hub);
  auto handled = mcp_handle_jsonrpc(std::move(context));
  co_return co_await std::move(handled);
}

}  // namespace pellacrest::hub
