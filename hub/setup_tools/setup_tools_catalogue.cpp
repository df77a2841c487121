/*
 * Builds the tool list as one JSON array, fresh on each call and with no shared state. Small
 * helpers make the pieces: a typed schema, a text property, an object schema with its required
 * names, and an annotation set; entry() then joins them into one tool object.
 * setup_tools_catalogue() is where the texts, argument names and limits are set, while
 * setup_tool_chat_definition() goes the other way and reads three members back out of such an
 * entry. Both ends rely on the same key spellings. The schemas refuse nothing by themselves, so a
 * changed argument name or limit must also be changed in the tool's reader.
 */
#include "hub/setup_tools/setup_tools_catalogue.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Begins without a space and ends without one, so the text before it must end with a space and a
// sentence after it must start with one.
constexpr std::string_view kProposalNote =
    "It only PROPOSES: nothing changes until the person confirms the proposal in the Pellacrest Hub window. "
    "Never ask the person for a password or a key: they type it in the Hub window only.";

Json typed(std::string_view type) {
  Json out = Json::object();
  out["type"] = type;
  return out;
}

Json text_property(std::string_view description) {
  Json out = typed("string");
  out["description"] = description;
  return out;
}

// {"type": "object", "properties", "required", "additionalProperties": false}.
Json object_schema(std::vector<std::pair<std::string, Json>> properties, std::vector<std::string> required) {
  // Takes both lists by value so the schemas can be moved into the result. Properties keep the
  // order they are given in, because Json is the ordered kind; a name given twice would keep its
  // first place and take the later schema.
  Json out = typed("object");
  // Starts as an object, not null, so a tool without arguments still gets "properties": {}.
  Json props = Json::object();
  for (auto& [name, schema] : properties) props[name] = std::move(schema);
  out["properties"] = std::move(props);
  // Left out when nothing is required, so the no-argument schema has no empty "required" array.
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = false;
  return out;
}

// setup_tool_chat_definition() finds "name", "description" and "inputSchema" by these spellings;
// renaming one only here would give the chat an empty text or a null schema without an error.
Json entry(std::string_view name, std::string_view title, std::string description, Json schema, Json annotations) {
  Json out = Json::object();
  out["name"] = name;
  out["title"] = title;
  out["description"] = std::move(description);
  out["inputSchema"] = std::move(schema);
  out["annotations"] = std::move(annotations);
  return out;
}

std::string proposing(std::string_view text) { return std::string(text) + std::string(kProposalNote); }

}  // namespace

Json tool_schema_no_arguments() { return object_schema({}, {}); }

// The label lands in the middle of a sentence: "incoming (IMAP)" gives "The incoming (IMAP)
// server.".
Json tool_schema_endpoint(std::string_view label) {
  Json port = typed("integer");
  // Both bounds are inclusive, so 0 is outside and 65535 inside, the same range ProbeEndpoint
  // states for its port.
  port["minimum"] = 1;
  port["maximum"] = 65535;
  Json security = typed("string");
  security["enum"] = Json::array({"tls", "starttls"});
  security["description"] =
      "tls = encrypted from the first byte (IMAP 993, SMTP 465); starttls = plain connect, then STARTTLS (IMAP 143, "
      "SMTP 587).";
  Json props = Json::object();
  props["host"] = text_property("Host name or IP address.");
  props["port"] = std::move(port);
  props["security"] = std::move(security);
  Json out = typed("object");
  out["description"] = "The " + std::string(label) + " server.";
  out["properties"] = std::move(props);
  // All three are required: the port is not derived from the security mode, nor the mode from the
  // port.
  out["required"] = Json::array({"host", "port", "security"});
  out["additionalProperties"] = false;
  return out;
}

Json mcp_tool_annotations_readonly(bool idempotent, bool open_world) {
  Json out = Json::object();
  out["readOnlyHint"] = true;
  out["destructiveHint"] = false;
  out["idempotentHint"] = idempotent;
  out["openWorldHint"] = open_world;
  return out;
}

// Describes the proposing call itself, not the change that follows a confirmation. Idempotent fits
// how proposals are created: repeating a call with equal arguments while the first is pending
// answers that proposal and adds no second one.
Json mcp_tool_annotations_proposal() {
  Json out = Json::object();
  out["readOnlyHint"] = false;
  out["destructiveHint"] = false;
  out["idempotentHint"] = true;
  out["openWorldHint"] = false;
  return out;
}

Json setup_tools_catalogue() {
  constexpr std::string_view kImap = "incoming (IMAP)";
  constexpr std::string_view kSmtp = "outgoing (SMTP)";
  Json tools = Json::array();
  tools.push_back(entry(
      "hub_status", "Hub status",
      "The state of the Pellacrest Hub on this computer: the connected e-mail accounts (address, provider, health, "
      "last sync, unread and skipped counts), whether the Hub started, the AI options (which slots are active; never "
      "a key), the Pellacrest line policy and the local assistant connection. No mail content.",
      tool_schema_no_arguments(), mcp_tool_annotations_readonly(true, false)));
  tools.push_back(entry(
      "email_find_settings", "Find e-mail server settings",
      "The IMAP and SMTP server settings the Hub's own provider table gives for an e-mail address (host, port, "
      "security, user name form, and whether the provider needs an app password), or the error unknown_provider. "
      "Makes no network call.",
      object_schema({{"address", text_property("The e-mail address.")}}, {"address"}),
      mcp_tool_annotations_readonly(true, false)));
  // The one entry marked open world, since it connects to servers the caller names. The address is
  // required although the probes do not use it; it is only checked.
  tools.push_back(entry(
      "email_test_settings", "Test e-mail servers (no login)",
      "Connects to the IMAP and SMTP servers named and reports, for each, whether it answers, its greeting, the TLS "
      "handshake and whether its certificate is trusted. It never logs in and takes no password.",
      object_schema({{"address", text_property("The e-mail address the servers are for.")},
                     {"imap", tool_schema_endpoint(kImap)},
                     {"smtp", tool_schema_endpoint(kSmtp)},
                     {"extraCaPem", text_property("Optional: the certificate (PEM) of a private server or of its "
                                                  "certificate authority. Never a private key.")}},
                    {"address", "imap", "smtp"}),
      mcp_tool_annotations_readonly(true, true)));
  // The closing sentence is added after proposing(), so it follows the shared note, and its
  // leading space separates the two.
  tools.push_back(entry(
      "email_propose_account", "Propose connecting an e-mail account",
      proposing("Proposes connecting an e-mail account by IMAP and SMTP with these settings and answers a "
                "proposalId. ") +
          " Check the result with proposal_status.",
      object_schema(
          {{"address", text_property("The e-mail address (also the sender address).")},
           {"displayName", text_property("Optional label of the account in the Hub (at most 64 characters).")},
           {"imap", tool_schema_endpoint(kImap)},
           {"smtp", tool_schema_endpoint(kSmtp)},
           {"username", text_property("Optional login name for both servers; the address when absent.")},
           {"extraCaPem", text_property("Optional certificate (PEM) of a private server or its authority.")},
           {"folder", text_property("Optional IMAP folder to sync; INBOX when absent.")}},
          {"address", "imap", "smtp"}),
      mcp_tool_annotations_proposal()));
  tools.push_back(entry(
      "email_propose_disconnect", "Propose disconnecting an e-mail account",
      proposing("Proposes disconnecting a connected account (its stored mail and its password are removed from the "
                "Hub when the person confirms). "),
      object_schema({{"channelAccountId", text_property("The account's channelAccountId from hub_status.")}},
                    {"channelAccountId"}),
      mcp_tool_annotations_proposal()));
  tools.push_back(entry(
      "line_propose_policy", "Propose the Pellacrest line setting",
      proposing("Proposes switching the line \"Sent with Pellacrest\" at the end of sent e-mails on or off. "),
      object_schema({{"enabled", typed("boolean")}}, {"enabled"}), mcp_tool_annotations_proposal()));
  // These two schemas need more than a type, so they are built first and moved into the entry
  // below.
  Json team_queues = typed("array");
  team_queues["items"] = typed("string");
  Json timeout = typed("integer");
  // Inclusive limits in milliseconds: 1000 is one second, 120000 two minutes.
  timeout["minimum"] = 1000;
  timeout["maximum"] = 120000;
  // "decision" and "generative" are bare objects here, so their inner members are explained only
  // in the description; additionalProperties false covers the top level alone. Keep that text in
  // step with what the tool accepts.
  tools.push_back(entry(
      "ai_propose_settings", "Propose the Hub's AI settings",
      proposing("Proposes the Hub's AI configuration (sorting slot `decision` and translation slot `generative`), "
                "WITHOUT any key. decision.type: disabled | orvane_local | talsk | gemini_decision (with base_url "
                "and model). generative.type: disabled | local_open_ai_compat (base_url, model) | byok (kind: "
                "open_ai | anthropic | gemini | deep_seek | open_router | deep_l | custom_open_ai_compat, model, "
                "base_url only for custom_open_ai_compat). A provider key is typed by the person in the Hub's AI "
                "settings. "),
      object_schema({{"decision", typed("object")},
                     {"generative", typed("object")},
                     {"user_preferred_lang", text_property("Language tag such as en or pt-BR.")},
                     {"team_queues", std::move(team_queues)},
                     {"timeout_ms", std::move(timeout)}},
                    {"user_preferred_lang"}),
      mcp_tool_annotations_proposal()));
  tools.push_back(entry("proposal_status", "Proposal status",
                        "The state of one of your proposals: pending, confirmed, applied, failed (with the error "
                        "code), rejected or expired; for an account, the result of its first login test.",
                        object_schema({{"proposalId", typed("string")}}, {"proposalId"}),
                        mcp_tool_annotations_readonly(false, false)));
  tools.push_back(entry("proposals_list", "Your proposals", "Your pending and recent proposals.",
                        tool_schema_no_arguments(), mcp_tool_annotations_readonly(false, false)));
  return tools;
}

// Title and annotations are dropped. The schema is copied, so the given entry stays unchanged.
ai::AssistantTool setup_tool_chat_definition(const Json& entry) {
  ai::AssistantTool out;
  if (!entry.is_object()) {
    out.schema = nullptr;
    return out;
  }
  auto text = [&entry](const char* name) {
    auto it = entry.find(name);
    // The type check comes before get, which would throw on a number or null.
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.name = text("name");
  out.description = text("description");
  auto schema = entry.find("inputSchema");
  // Null marks a missing schema and stays distinct from the object schema of a tool that takes no
  // arguments.
  out.schema = schema != entry.end() ? *schema : Json(nullptr);
  return out;
}

}  // namespace pellacrest::hub
