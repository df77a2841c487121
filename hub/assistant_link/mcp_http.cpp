/*
 * Takes one HTTP/1.1 request head from raw text to a decision, and turns answers into the bytes to
 * send. The caller looks for the end of the head, parses the head into a request, and passes that
 * to the head check, which gives back either a finished answer or a plan for reading the body. The
 * head check runs the Host and Origin guard before it looks at path, hub or method. Header checks
 * share one lookup with three outcomes, so each decides for itself what a missing or repeated
 * header means. No state is kept here between calls.
 */
#include "hub/assistant_link/mcp_http.hpp"

#include <string>

#include "core/ascii.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kHostRefused =
    "this connection answers only requests addressed to 127.0.0.1, [::1] or localhost";
constexpr std::string_view kOriginRefused = "requests from web pages are refused";

// The parser refuses a header name holding one of these, so "Host : x" fails instead of becoming a
// header named "host ".
bool is_name_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Keeps empty pieces, so the result has at least one part and "GET  /" split on a space gives
// "GET", "" and "/". The parts are views into `text` and must not outlive it. `separator` must not
// be empty, since an empty match at 0 would remove nothing and the loop would not end.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

// The id is null because the guard runs before the body, which would carry the request's id, has
// been read.
McpHttpAnswer origin_refused() { return mcp_http_jsonrpc_error(403, nullptr, -32005, kOriginRefused, "origin_refused"); }

McpHttpAnswer method_not_allowed() {
  McpHttpAnswer answer = mcp_http_empty(405);
  answer.extra_headers.emplace_back("Allow", "POST, DELETE");
  return answer;
}

}  // namespace

bool mcp_protocol_version_supported(std::string_view version) {
  for (std::string_view v : kMcpProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

// A second match ends the search as repeated, even when both values are equal. The view returned
// points into `request.headers`, so the request must stay alive and its headers unchanged while
// the view is used.
HeaderLookup http_header_value(const McpHttpRequest& request, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [header, value] : request.headers) {
    if (header != name) continue;
    if (found != nullptr) return HeaderRepeated{};
    found = &value;
  }
  if (found == nullptr) return HeaderAbsent{};
  return std::string_view(*found);
}

McpHttpAnswer mcp_http_empty(std::uint16_t status) {
  McpHttpAnswer answer;
  answer.status = status;
  return answer;
}

McpHttpAnswer mcp_http_json_response(std::uint16_t status, const Json& value) {
  McpHttpAnswer answer;
  answer.status = status;
  answer.content_type = "application/json";
  answer.body = core::json_write_compact(value);
  return answer;
}

Json jsonrpc_link_error(const Json& id, std::int64_t code, std::string_view message, std::string_view error_code) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  // A braced pair that starts with a string becomes a JSON object, here {"error_code": ...}, not
  // an array.
  error["data"] = Json{{"error_code", error_code}};
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = id;
  body["error"] = std::move(error);
  return body;
}

McpHttpAnswer mcp_http_jsonrpc_error(std::uint16_t status, const Json& id, std::int64_t code, std::string_view message,
                                     std::string_view error_code) {
  return mcp_http_json_response(status, jsonrpc_link_error(id, code, message, error_code));
}

std::string_view mcp_http_reason(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// Content-Length counts the body's bytes and is sent even when it is 0, so the client knows where
// each answer ends. Extra header names and values go out as given and must hold no CR or LF.
std::string mcp_http_answer_bytes(const McpHttpAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += mcp_http_reason(answer.status);
  out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(answer.body.size());
  out += "\r\n";
  if (answer.content_type) {
    out += "Content-Type: ";
    out += *answer.content_type;
    out += "\r\n";
  }
  for (const auto& [name, value] : answer.extra_headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += answer.body;
  return out;
}

std::optional<std::size_t> mcp_http_head_end(std::string_view buffer) {
  const auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // The 4 takes in the blank line: for "GET / HTTP/1.1" followed by CR LF CR LF the match is at 14
  // and the head is 18 bytes long.
  return at + 4;
}

std::optional<McpHttpRequest> mcp_http_parse_head(std::string_view head) {
  if (!core::is_valid_utf8(head)) return std::nullopt;
  const auto lines = split_on(head, "\r\n");
  const auto first = split_on(lines.front(), " ");
  // Exactly two single spaces are needed; a doubled space makes an empty fourth part and the head
  // is refused.
  if (first.size() != 3) return std::nullopt;
  if (first[2] != "HTTP/1.1" && first[2] != "HTTP/1.0") return std::nullopt;
  McpHttpRequest request;
  request.method = std::string(first[0]);
  request.path = std::string(first[1]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // The CR LF CR LF that closes the head leaves two empty pieces at the end of the split.
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (is_name_space(c)) return std::nullopt;
    }
    // Lower-casing here is what lets http_header_value compare names byte for byte.
    request.headers.emplace_back(core::ascii_lower(name), std::string(core::trim_white_space(line.substr(colon + 1))));
  }
  return request;
}

// Host must occur once and name this listener with its port: on 14211, "localhost:14211" passes
// and plain "localhost" does not. A web page whose own host name resolves to loopback still sends
// that name, and so is refused.
std::optional<McpHttpAnswer> assistant_http_guard(const McpHttpRequest& request, std::uint16_t port) {
  const std::string p = std::to_string(port);
  const std::string authorities[] = {"127.0.0.1:" + p, "[::1]:" + p, "localhost:" + p};
  auto host = http_header_value(request, "host");
  bool host_ok = false;
  if (const auto* value = std::get_if<std::string_view>(&host)) {
    for (const auto& a : authorities) host_ok = host_ok || core::iequals_ascii(*value, a);
  }
  if (!host_ok) return mcp_http_jsonrpc_error(403, nullptr, -32005, kHostRefused, "host_refused");

  auto origin = http_header_value(request, "origin");
  if (std::holds_alternative<HeaderRepeated>(origin)) return mcp_http_empty(400);
  if (const auto* value = std::get_if<std::string_view>(&origin)) {
    bool origin_ok = false;
    for (const auto& a : authorities) origin_ok = origin_ok || core::iequals_ascii(*value, "http://" + a);
    if (!origin_ok) return origin_refused();
  }

  auto site = http_header_value(request, "sec-fetch-site");
  if (const auto* value = std::get_if<std::string_view>(&site)) {
    const std::string lower = core::ascii_lower(*value);
    // "same-site" is refused along with "cross-site", because browsers ignore the port when they
    // judge a site, so a page from another local port would count as same-site.
    if (lower != "none" && lower != "same-origin") return origin_refused();
  }
  return std::nullopt;
}

std::optional<std::uint64_t> mcp_http_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `n` cannot wrap. With n at 1844674407370955161 a next digit 5
    // gives exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160 and
    // the value is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

McpHeadVerdict mcp_http_check_head(HubState* hub, const McpHttpRequest& request, std::uint16_t port,
                                   std::size_t body_bytes_with_head) {
  // The guard comes first, so a refused caller gets its 403 whatever the path or the hub's
  // condition.
  if (auto refused = assistant_http_guard(request, port)) return std::move(*refused);
  if (request.path != kMcpPath) return mcp_http_empty(404);
  if (hub == nullptr) return mcp_http_empty(503);
  if (auto ready = hub_store_handles(*hub); !ready) {
    return mcp_http_jsonrpc_error(503, nullptr, -32003, "the Hub is not ready", ready.error().code);
  }

  if (request.method == "DELETE") {
    auto session = http_header_value(request, "mcp-session-id");
    const auto* id = std::get_if<std::string_view>(&session);
    // A missing or repeated session id gets the same 404 as a session that could not be ended.
    if (id == nullptr) return mcp_http_empty(404);
    return mcp_http_empty(assistant_session_end(*hub, *id) ? 204 : 404);
  }
  // A browser's preflight needs a success status, so this 403 keeps it from sending the real
  // cross-origin request.
  if (request.method == "OPTIONS") return mcp_http_empty(403);
  if (request.method != "POST") return method_not_allowed();

  auto content_type = http_header_value(request, "content-type");
  const auto* type = std::get_if<std::string_view>(&content_type);
  if (type == nullptr) return mcp_http_empty(415);
  // Parameters after ";" are dropped, so "application/json; charset=utf-8" passes; without a ";"
  // the whole value is compared.
  if (!core::iequals_ascii(core::ascii_trim(type->substr(0, type->find(';'))), "application/json")) {
    return mcp_http_empty(415);
  }

  auto transfer = http_header_value(request, "transfer-encoding");
  if (std::holds_alternative<HeaderRepeated>(transfer)) return mcp_http_empty(400);
  // The body is read by a length known beforehand, so any transfer coding, chunked included, is
  // answered with 411.
  if (!std::holds_alternative<HeaderAbsent>(transfer)) return mcp_http_empty(411);

  auto length_header = http_header_value(request, "content-length");
  if (std::holds_alternative<HeaderRepeated>(length_header)) return mcp_http_empty(400);
  const auto* length_text = std::get_if<std::string_view>(&length_header);
  if (length_text == nullptr) return mcp_http_empty(411);
  const auto length = mcp_http_content_length(*length_text);
  if (!length) return mcp_http_empty(400);
  // More bytes after the head than were declared, such as 12 with a Content-Length of 10, are
  // refused too, so the body reader never starts past its target.
  if (*length > kMcpBodyLimit || *length < body_bytes_with_head) return mcp_http_empty(413);

  McpBodyPlan plan;
  plan.content_length = *length;
  auto expect = http_header_value(request, "expect");
  if (const auto* value = std::get_if<std::string_view>(&expect)) {
    // A repeated Expect, or one with another value, leaves this false and the body is read without
    // the interim line.
    plan.expect_continue = core::iequals_ascii(*value, "100-continue");
  }
  return plan;
}

}  // namespace pellacrest::hub
