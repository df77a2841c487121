/*
 * Translates a provider-neutral chat request into the JSON of one of three wire families, posts
 * it, and reads the reply back into a neutral answer. ChatClient::send picks the family once and
 * uses it twice, first for the URL, key header and body, then for the reader, so each body builder
 * and its reader must stay in step. The builders expand one tool message into a call turn followed
 * by its results. The readers report no error: a missing or mistyped field only leaves the answer
 * shorter, so the caller has to check for an empty one.
 */
#include "ai/provider/chat_client.hpp"

#include <utility>

#include "ai/settings/ai_settings_check.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"

namespace pellacrest::ai {

using nlohmann::ordered_json;

namespace {

// Chat answers are a few kilobytes; anything near this is not an answer we can use.
constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

// The ranges are spelled out so that the result does not depend on the locale, as isalnum would.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

enum class Family { completions, anthropic, gemini };

// An adapter not named here falls through to completions, so a new enumerator gets
// chat/completions unless it is added above the last return.
Family family_of(ChatAdapter adapter) {
  if (adapter == ChatAdapter::anthropic) return Family::anthropic;
  if (adapter == ChatAdapter::gemini) return Family::gemini;
  return Family::completions;
}

// The tool's result as the JSON value it was written from, or the text itself.
ordered_json content_value(const std::string& content) {
  // Content {"n":1} goes in as an object and 42 as a number, while plain words do not parse and
  // stay a string.
  auto v = core::parse_json_text(content);
  return v ? std::move(*v) : ordered_json(content);
}

ordered_json completions_body(std::string_view model, const ChatRequest& req) {
  ordered_json messages = ordered_json::array();
  if (!req.system.empty()) messages.push_back({{"role", "system"}, {"content", req.system}});
  for (const auto& m : req.messages) {
    if (m.role != ChatMessage::Role::tool) {
      messages.push_back({{"role", m.role == ChatMessage::Role::user ? "user" : "assistant"}, {"content", m.text}});
      continue;
    }
    // One tool message becomes several here: two responses give one assistant turn with two calls,
    // then two tool messages.
    ordered_json calls = ordered_json::array();
    for (const auto& r : m.tool_responses) {
      // This family carries the arguments as a string of JSON, so they are serialised once here
      // and again with the whole body; arguments_of undoes it on the way back.
      calls.push_back({{"id", r.call_id},
                       {"type", "function"},
                       {"function", {{"name", r.name}, {"arguments", core::json_write_compact(r.arguments)}}}});
    }
    messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
    // A second loop, because the assistant turn must list every call before the first result
    // refers to one by its id.
    for (const auto& r : m.tool_responses) {
      messages.push_back({{"role", "tool"}, {"tool_call_id", r.call_id}, {"content", r.content}});
    }
  }
  ordered_json body = ordered_json::object();
  body["model"] = std::string(model);
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : req.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.schema}}}});
    }
    body["tools"] = std::move(tools);
  }
  body["temperature"] = req.temperature;
  body["max_tokens"] = req.max_tokens;
  body["stream"] = false;
  return body;
}

// The system prompt is a top-level field here, not a message, and max_tokens sits beside it.
ordered_json anthropic_body(std::string_view model, const ChatRequest& req) {
  ordered_json messages = ordered_json::array();
  for (const auto& m : req.messages) {
    if (m.role != ChatMessage::Role::tool) {
      messages.push_back({{"role", m.role == ChatMessage::Role::user ? "user" : "assistant"}, {"content", m.text}});
      continue;
    }
    // This family has no tool role: calls are blocks of an assistant turn and results are blocks
    // of the next user turn. Filling both arrays in one pass keeps their ids and order paired, and
    // two responses still make only two messages.
    ordered_json uses = ordered_json::array();
    ordered_json results = ordered_json::array();
    for (const auto& r : m.tool_responses) {
      uses.push_back({{"type", "tool_use"}, {"id", r.call_id}, {"name", r.name}, {"input", r.arguments}});
      results.push_back({{"type", "tool_result"}, {"tool_use_id", r.call_id}, {"content", r.content}});
    }
    messages.push_back({{"role", "assistant"}, {"content", std::move(uses)}});
    messages.push_back({{"role", "user"}, {"content", std::move(results)}});
  }
  ordered_json body = ordered_json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = req.max_tokens;
  if (!req.system.empty()) body["system"] = req.system;
  body["messages"] = std::move(messages);
  if (!req.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : req.tools) {
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.schema}});
    }
    body["tools"] = std::move(tools);
  }
  body["temperature"] = req.temperature;
  return body;
}

// Takes no model name, because send puts it in the URL. The assistant's role is called "model" in
// this family.
ordered_json gemini_body(const ChatRequest& req) {
  ordered_json contents = ordered_json::array();
  for (const auto& m : req.messages) {
    if (m.role != ChatMessage::Role::tool) {
      // array() is written out because a brace list with a single element can be taken for the
      // element itself instead of an array holding it.
      contents.push_back({{"role", m.role == ChatMessage::Role::user ? "user" : "model"},
                          {"parts", ordered_json::array({{{"text", m.text}}})}});
      continue;
    }
    ordered_json calls = ordered_json::array();
    ordered_json responses = ordered_json::array();
    for (const auto& r : m.tool_responses) {
      // The call id is not sent; a call and its response are matched by name and position.
      calls.push_back({{"functionCall", {{"name", r.name}, {"args", r.arguments}}}});
      // The response has to be an object, so the result is wrapped: content [1,2] is sent as
      // {"content":[1,2]}.
      responses.push_back(
          {{"functionResponse", {{"name", r.name}, {"response", {{"content", content_value(r.content)}}}}}});
    }
    contents.push_back({{"role", "model"}, {"parts", std::move(calls)}});
    contents.push_back({{"role", "user"}, {"parts", std::move(responses)}});
  }
  ordered_json body = ordered_json::object();
  if (!req.system.empty()) {
    body["systemInstruction"] = {{"parts", ordered_json::array({{{"text", req.system}}})}};
  }
  body["contents"] = std::move(contents);
  if (!req.tools.empty()) {
    ordered_json decls = ordered_json::array();
    for (const auto& t : req.tools) {
      decls.push_back({{"name", t.name}, {"description", t.description}, {"parameters", t.schema}});
    }
    // All declarations share one entry of the tools array.
    body["tools"] = ordered_json::array({{{"functionDeclarations", std::move(decls)}}});
  }
  body["generationConfig"] = {{"temperature", req.temperature}, {"maxOutputTokens", req.max_tokens}};
  return body;
}

// Gives null for a non-object as well as for an absent name, so lookups can be chained over a
// reply of any shape. The pointer leads into o and is good only while o lives unchanged.
const ordered_json* member(const ordered_json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  const auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

// A JSON null, common as the content of a turn that only calls tools, becomes an empty string,
// which add_text then drops.
std::string text_of(const ordered_json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

void add_text(ChatAnswer& answer, std::string text) {
  if (!text.empty()) answer.texts.push_back(std::move(text));
}

// Handles both reply styles: arguments sent as a JSON string are parsed, and those sent as a value
// are copied. Absent arguments become {}, but an unreadable string stays a string, so a consumer
// must check for an object.
ordered_json arguments_of(const ordered_json* v) {
  if (!v) return ordered_json::object();
  if (v->is_string()) return content_value(v->get<std::string>());
  return *v;
}

// Only the first choice is read.
void read_completions(const ordered_json& body, ChatAnswer& answer) {
  const auto* choices = member(body, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return;
  const auto* message = member((*choices)[0], "message");
  if (!message) return;
  // The text is taken before the tool_calls check, since that check returns early for a plain text
  // answer.
  add_text(answer, text_of(member(*message, "content")));
  const auto* calls = member(*message, "tool_calls");
  if (!calls || !calls->is_array()) return;
  for (const auto& c : *calls) {
    const auto* fn = member(c, "function");
    if (!fn) continue;
    answer.tool_calls.push_back(
        {text_of(member(c, "id")), text_of(member(*fn, "name")), arguments_of(member(*fn, "arguments"))});
  }
}

// Text and tool_use parts may be mixed; parts of another type are skipped.
void read_anthropic(const ordered_json& body, ChatAnswer& answer) {
  const auto* content = member(body, "content");
  if (!content || !content->is_array()) return;
  for (const auto& part : *content) {
    const std::string type = text_of(member(part, "type"));
    if (type == "text") add_text(answer, text_of(member(part, "text")));
    if (type == "tool_use") {
      answer.tool_calls.push_back(
          {text_of(member(part, "id")), text_of(member(part, "name")), arguments_of(member(part, "input"))});
    }
  }
}

void read_gemini(const ordered_json& body, ChatAnswer& answer) {
  const auto* candidates = member(body, "candidates");
  if (!candidates || !candidates->is_array() || candidates->empty()) return;
  const auto* content = member((*candidates)[0], "content");
  const auto* parts = content ? member(*content, "parts") : nullptr;
  if (!parts || !parts->is_array()) return;
  for (const auto& part : *parts) {
    add_text(answer, text_of(member(part, "text")));
    if (const auto* call = member(part, "functionCall")) {
      std::string name = text_of(member(*call, "name"));
      // The name doubles as the id, so two calls of the same tool in one answer share an id.
      answer.tool_calls.push_back({name, name, arguments_of(member(*call, "args"))});
    }
  }
}

}  // namespace

// Works byte by byte: "a/b" becomes "a%2Fb", "v1.5" is unchanged and ".." becomes "%2E%2E".
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise shift to a
    // negative index. For '/', 0x2F, the digits are kHex[2] and kHex[15], giving "2F".
    const auto c = static_cast<unsigned char>(ch);
    if (!only_dots && unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Strips repeated prefixes too, so "models/models/x" gives "x". The result is a view into the
// caller's text, and the 7 must match the prefix length.
std::string_view gemini_model_id(std::string_view model) {
  while (model.starts_with("models/")) model.remove_prefix(7);
  return model;
}

// The base is not checked here, and send only appends to it: without its final slash, "host/v1"
// would turn into "host/v1chat/completions".
ChatClient::ChatClient(ChatAdapter adapter, std::string base, std::shared_ptr<const core::SecretBytes> key)
    : adapter_(adapter), base_(std::move(base)), key_(std::move(key)), http_(std::make_shared<core::HttpClient>()) {}

std::expected<ChatAnswer, ChatFailure> ChatClient::send(std::string_view model, const ChatRequest& request,
                                                        std::int64_t timeout_ms) const {
  core::HttpRequest req;
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout_ms = timeout_ms;
  req.max_response_bytes = kMaxAnswerBytes;
  req.path_as_is = true;
  // A null or blank key leaves the header out altogether instead of sending an empty one; the
  // request still goes out.
  const bool has_key = !secret_is_blank(key_);
  const Family family = family_of(adapter_);
  switch (family) {
    case Family::completions:
      req.url = base_ + "chat/completions";
      // The key is handed over as a shared handle with its prefix, so no plain string holding it
      // is built here.
      if (has_key) req.secret_headers.push_back({"Authorization", "Bearer ", key_});
      req.body = core::json_write_compact(completions_body(model, request));
      break;
    case Family::anthropic:
      req.url = base_ + "messages";
      req.headers.emplace_back("anthropic-version", "2023-06-01");
      if (has_key) req.secret_headers.push_back({"x-api-key", "", key_});
      req.body = core::json_write_compact(anthropic_body(model, request));
      break;
    case Family::gemini:
      // The prefix goes before the encoding, which would turn its slash into %2F. "models/m-1"
      // ends up as "models/m-1:generateContent", with the colon added last so that it stays
      // unescaped.
      req.url = base_ + "models/" + percent_encode_segment(gemini_model_id(model)) + ":generateContent";
      if (has_key) req.secret_headers.push_back({"x-goog-api-key", "", key_});
      req.body = core::json_write_compact(gemini_body(request));
      break;
  }

  auto reply = http_->send(req);
  ChatFailure failure;
  if (!reply) {
    failure.kind = ChatFailure::Kind::http;
    failure.http = std::move(reply.error());
    return std::unexpected(std::move(failure));
  }
  // A redirect ends here as well, since 3xx lies outside 200 to 299.
  if (reply->status < 200 || reply->status > 299) {
    failure.kind = ChatFailure::Kind::status;
    failure.status = static_cast<std::uint16_t>(reply->status);
    failure.body = std::move(reply->body);
    return std::unexpected(std::move(failure));
  }
  auto body = core::parse_json_text(reply->body);
  if (!body || !body->is_object()) {
    // The kind keeps its default, other, and the message is a fixed text that quotes nothing from
    // the reply.
    failure.message = "the chat answer is not a JSON object";
    return std::unexpected(std::move(failure));
  }
  ChatAnswer answer;
  switch (family) {
    case Family::completions: read_completions(*body, answer); break;
    case Family::anthropic: read_anthropic(*body, answer); break;
    case Family::gemini: read_gemini(*body, answer); break;
  }
  // An answer with neither texts nor calls still counts as success; translate_generative tests for
  // that case itself.
  return answer;
}

}  // namespace pellacrest::ai
