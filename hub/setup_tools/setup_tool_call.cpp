/*
 * Takes a setup tool call by name, checks it and runs the matching handler, answering JSON for
 * success and failure alike. The checks run in a fixed order: the name, a search for
 * secret-looking keys at any depth, the object shape, then the store gate for the routes that need
 * it. Handlers read their input through the argument helpers here, which return either a checked
 * value or an error to pass on. The plan for an e-mail test is built from these helpers before any
 * probing starts.
 */
#include "hub/setup_tools/setup_tool_call.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "connectors/connector_config.hpp"
#include "core/unicode.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/setup_tools/mail_probe.hpp"
#include "hub/setup_tools/setup_email_tools.hpp"
#include "hub/setup_tools/setup_proposals.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kHostMax = 253;
constexpr std::size_t kAddressMax = 254;
// The step limit used without an override. The minimum and maximum below apply only to an
// override.
constexpr std::uint64_t kStepTimeoutMs = 10000;
constexpr std::uint64_t kStepTimeoutMinMs = 500;
constexpr std::uint64_t kStepTimeoutMaxMs = 15000;

// Keys whose letters and digits, lower-cased, are exactly one of these name a secret.
constexpr std::array<std::string_view, 17> kSecretNames{
    "password", "passwd", "pass",          "pwd",         "secret",       "apikey", "key",    "token", "bearer",
    "authorization", "auth", "credential", "credentials", "privatekey", "clientsecret", "cookie", "otp"};
// Keys holding one of these anywhere name a secret too.
constexpr std::array<std::string_view, 6> kSecretWords{"password", "passwd", "secret", "apikey", "token", "privatekey"};
// Last path segments the refusal names back as "field".
constexpr std::array<std::string_view, 8> kNamedFields{"password", "imapPassword", "smtpPassword", "apiKey",
                                                       "api_key",  "key",          "token",        "secret"};

// Dropping everything but ASCII letters and digits makes "api_key", "API-Key" and "apiKey" all
// read "apikey". Short names such as "key" must match whole, so "monkey" passes, while the longer
// words match anywhere, so "imapPassword" and "maxTokens" are refused. An argument name added to a
// tool must not trip these rules, or the tool can never be called with it.
bool names_secret(std::string_view key) {
  std::string norm;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      norm.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      norm.push_back(c);
    }
  }
  if (std::find(kSecretNames.begin(), kSecretNames.end(), norm) != kSecretNames.end()) return true;
  return std::any_of(kSecretWords.begin(), kSecretWords.end(),
                     [&norm](std::string_view word) { return norm.find(word) != std::string::npos; });
}

std::string join_names(std::initializer_list<std::string_view> names) {
  // Completes the refusal's sentence for a tool without arguments: "it takes: no arguments".
  if (names.size() == 0) return "no arguments";
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

core::AppError invalid(std::string message) { return app_error_invalid_request(message); }

// ---- the routes: one row per catalogue name ----

using Body = core::Task<SetupResult> (*)(HubStateHandle, SetupCaller, Json);

// The plan is complete or the call ends here, so a bad argument is reported without any connection
// being tried.
core::Task<SetupResult> route_email_test_settings(HubStateHandle hub, SetupCaller, Json args) {
  auto plan = setup_email_test_plan(*hub, args);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return co_await setup_email_test_settings(std::move(hub), std::move(*plan));
}

core::Task<SetupResult> route_proposal_status(HubStateHandle hub, SetupCaller caller, Json args) {
  co_return co_await setup_proposal_status_tool(std::move(hub), std::move(caller), std::move(args));
}

core::Task<SetupResult> route_proposals_list(HubStateHandle hub, SetupCaller caller, Json args) {
  // The empty list means that any argument at all is refused, while {} and null arguments pass.
  if (auto allowed = tool_args_allowed(args, {}); !allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return co_await setup_proposals_list_own(std::move(hub), std::move(caller));
}

struct Route {
  std::string_view name;
  Body body;
  bool gated;  // runs only when hub_store_handles passes
};

// Names match exactly, including case. hub_status is the one ungated row, so it can still answer
// when hub_store_handles refuses. A new tool needs its row here and the array size raised with it.
constexpr std::array<Route, 9> kRoutes{{
    {"hub_status", setup_hub_status, false},
    {"email_find_settings", setup_email_find_settings, true},
    {"email_test_settings", route_email_test_settings, true},
    {"email_propose_account", setup_email_propose_account, true},
    {"email_propose_disconnect", setup_email_propose_disconnect, true},
    {"line_propose_policy", setup_line_propose_policy, true},
    {"ai_propose_settings", setup_ai_propose_settings, true},
    {"proposal_status", route_proposal_status, true},
    {"proposals_list", route_proposals_list, true},
}};

const Route* find_route(std::string_view name) {
  for (const Route& r : kRoutes)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

// This text is stored with each proposal and later compared to decide whose it is. Changing its
// form would cut callers off from the proposals they already made, and the bulk expiry looks for
// the "client:" prefix.
std::string SetupCaller::source() const { return client ? "client:" + client->client_id : std::string("assistant"); }

std::string SetupCaller::source_name() const { return client ? client->name : std::string("assistant"); }

core::Task<Json> setup_tool_call(HubStateHandle hub, SetupCaller caller, std::string tool, Json arguments) {
  const Route* route = find_route(tool);
  if (route == nullptr) {
    co_return core::command_failure_json(core::app_error_new("unknown_tool", "no setup tool has this name"));
  }
  // Before any other look at the arguments, whatever their type.
  if (auto path = tool_args_find_secret_field(arguments)) {
    co_return core::command_failure_json(tool_args_secret_refusal(*path));
  }
  auto object = tool_args_object(arguments);
  if (!object) co_return core::command_failure_json(object.error());
  // The gate has to come before the handler call, which moves the hub handle away.
  if (route->gated) {
    if (auto gate = hub_store_handles(*hub); !gate) co_return core::command_failure_json(gate.error());
  }
  SetupResult answer = co_await route->body(std::move(hub), std::move(caller), std::move(*object));
  if (!answer) co_return core::command_failure_json(answer.error());
  co_return std::move(*answer);
}

// Checks names only, not types or presence. A value that is not an object passes, because the
// readers that follow report it as a missing argument. The refusal lists the accepted names and
// does not repeat the unknown one.
std::expected<void, core::AppError> tool_args_allowed(const Json& object,
                                                      std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return {};
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected(
          invalid("an argument this tool does not take was given; it takes: " + join_names(allowed)));
    }
  }
  return {};
}

std::optional<std::string> tool_args_find_secret_field(const Json& arguments) {
  // Depth first without recursion, so no depth of input can exhaust the stack: a member is
  // judged by its key, then its value is walked before any later sibling.
  struct Item {
    // Points into the caller's arguments, as key does, so those must stay unchanged during the
    // walk.
    const Json* value;
    std::string path;
    const std::string* key;  // set for an object member, judged when popped
  };
  std::vector<Item> stack;
  stack.push_back({&arguments, std::string(), nullptr});
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    // Judged by key alone, so a secret name is refused even when its value is null or empty. The
    // root and array elements have no key and are only walked.
    if (item.key != nullptr && names_secret(*item.key)) return std::move(item.path);
    const Json& value = *item.value;
    if (value.is_array()) {
      // Elements keep the array's own path without an index: in {"list":[{"token":1}]} the result
      // is "list.token". Pushing from the back makes the first element the next one popped.
      for (auto it = value.rbegin(); it != value.rend(); ++it) stack.push_back({&*it, item.path, nullptr});
    } else if (value.is_object()) {
      std::vector<Item> members;
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        members.push_back({&it.value(), item.path.empty() ? key : item.path + "." + key, &key});
      }
      // Reversed for the same reason, so members are visited in their written order. For
      // {"imap":{"password":"x"},"token":1} the answer is "imap.password", because the value of
      // "imap" is finished before "token" is judged.
      for (auto m = members.rbegin(); m != members.rend(); ++m) stack.push_back(std::move(*m));
    }
  }
  return std::nullopt;
}

core::AppError tool_args_secret_refusal(std::string_view path) {
  core::AppError error = core::app_error_new(
      "secret_not_accepted",
      "no tool takes a password, a key or a token: the person types them in the Pellacrest Hub window only");
  // Takes the text after the last dot, so "imap.password" gives "password", and a path without a
  // dot is used whole. Only names in the fixed list are returned as "field"; "accessToken" is
  // refused too, but without naming it.
  const std::size_t dot = path.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (std::find(kNamedFields.begin(), kNamedFields.end(), last) != kNamedFields.end()) {
    return core::command_failure_with_details(std::move(error), Json{{"field", last}});
  }
  return error;
}

std::expected<Json, core::AppError> tool_args_object(const Json& arguments) {
  // A call without arguments arrives as null and is treated like {}, so tools that need none still
  // run.
  if (arguments.is_null()) return Json::object();
  if (arguments.is_object()) return arguments;
  return std::unexpected(invalid("the arguments must be an object"));
}

std::expected<std::optional<std::string>, core::AppError> tool_args_optional_text(const Json& object,
                                                                                  std::string_view name,
                                                                                  std::size_t max) {
  // Absent, null and blank text all give an empty optional, so a caller cannot tell them apart. An
  // error is kept for a value that is present but of the wrong type, too long or holding control
  // characters.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(invalid(fmt::format("{} must be a string", name)));
  const std::string_view trimmed = core::trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The limit applies after trimming and counts Unicode scalars, not bytes, so surrounding spaces
  // cost nothing and an accented letter can take two bytes yet count once.
  if (core::scalar_count(trimmed) > max || core::has_control_scalar(trimmed)) {
    return std::unexpected(invalid(fmt::format("{} must be at most {} printable characters", name, max)));
  }
  return std::string(trimmed);
}

std::expected<std::string, core::AppError> tool_args_required_text(const Json& object, std::string_view name,
                                                                   std::size_t max) {
  auto text = tool_args_optional_text(object, name, max);
  if (!text) return std::unexpected(std::move(text.error()));
  // Blank text ends here too: an address of "   " is reported as "address is required", not as an
  // invalid one.
  if (!*text) return std::unexpected(invalid(fmt::format("{} is required", name)));
  return std::move(**text);
}

std::expected<std::string, core::AppError> tool_args_address(const Json& object) {
  auto address = tool_args_required_text(object, "address", kAddressMax);
  if (!address) return address;
  if (!connectors::is_valid_email_address(*address)) return std::unexpected(invalid("address is not a valid e-mail address"));
  return address;
}

std::expected<ProbeEndpoint, core::AppError> tool_args_endpoint(const Json& object, std::string_view name) {
  auto it = object.is_object() ? object.find(name) : object.end();
  if (it == object.end() || !it->is_object()) {
    return std::unexpected(invalid(fmt::format("{} is required: {{ host, port, security }}", name)));
  }
  const Json& endpoint = *it;
  // The outer check sees only the names "imap" and "smtp", so the members inside each endpoint
  // need their own.
  if (auto allowed = tool_args_allowed(endpoint, {"host", "port", "security"}); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  ProbeEndpoint out;
  // The host's own sentences begin with "host": only the validity check names the endpoint.
  auto host = tool_args_required_text(endpoint, "host", kHostMax);
  if (!host) return std::unexpected(std::move(host.error()));
  if (!connectors::is_valid_host(*host)) {
    return std::unexpected(invalid(fmt::format("{}.host is not a valid host name", name)));
  }
  out.host = std::move(*host);
  // A JSON integer only: 993.0 and "993" fail like 0 does.
  auto port = endpoint.find("port");
  bool port_ok = false;
  if (port != endpoint.end()) {
    // The unsigned test must come first, because is_number_integer is true for unsigned numbers as
    // well. Parsed positive numbers are unsigned and negative ones signed, so 993 passes here,
    // 65536 fails here and -1 fails in the second branch.
    if (port->is_number_unsigned()) {
      const auto n = port->get<std::uint64_t>();
      port_ok = n >= 1 && n <= 65535;
    } else if (port->is_number_integer()) {
      const auto n = port->get<std::int64_t>();
      port_ok = n >= 1 && n <= 65535;
    }
  }
  if (!port_ok) return std::unexpected(invalid(fmt::format("{}.port must be 1..65535", name)));
  // The value is known to lie in 1..65535 by now, so neither conversion can lose anything.
  out.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  auto security = endpoint.find("security");
  // There is no default: a missing security, another word, different case or a value that is not a
  // string all end in the error below.
  if (security != endpoint.end() && *security == "starttls") {
    out.starttls = true;
  } else if (security == endpoint.end() || *security != "tls") {
    return std::unexpected(invalid(fmt::format(R"({}.security must be "tls" or "starttls")", name)));
  }
  return out;
}

std::expected<std::optional<std::string>, core::AppError> tool_args_extra_ca_pem(const Json& object) {
  auto it = object.is_object() ? object.find("extraCaPem") : object.end();
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    const auto& pem = it->get_ref<const std::string&>();
    // Blank text counts as no certificate. Otherwise the text is returned as it was given,
    // untrimmed, and a value that is not a string falls through to the same error as a malformed
    // block.
    if (core::trim_white_space(pem).empty()) return std::nullopt;
    if (connectors::is_valid_ca_pem(pem)) return pem;
  }
  return std::unexpected(invalid("extraCaPem must be one or more PEM CERTIFICATE blocks (never a private key)"));
}

// Arguments are checked in a fixed order and the first failure is returned, so a caller with
// several mistakes learns of them one at a time.
std::expected<EmailTestPlan, core::AppError> setup_email_test_plan(const HubState& hub, const Json& object) {
  if (auto allowed = tool_args_allowed(object, {"address", "imap", "smtp", "extraCaPem"}); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  EmailTestPlan plan;
  auto address = tool_args_address(object);
  if (!address) return std::unexpected(std::move(address.error()));
  plan.address = std::move(*address);
  auto imap = tool_args_endpoint(object, "imap");
  if (!imap) return std::unexpected(std::move(imap.error()));
  plan.imap = std::move(*imap);
  auto smtp = tool_args_endpoint(object, "smtp");
  if (!smtp) return std::unexpected(std::move(smtp.error()));
  plan.smtp = std::move(*smtp);
  auto pem = tool_args_extra_ca_pem(object);
  if (!pem) return std::unexpected(std::move(pem.error()));
  // A PEM override set on the hub replaces the caller's certificate. The caller's was still
  // checked above, so a malformed one is refused even when it would not be used.
  plan.extra_ca_pem = hub.probe_overrides.pem ? hub.probe_overrides.pem : std::move(*pem);
  std::uint64_t step_ms = kStepTimeoutMs;
  if (hub.probe_overrides.step_ms) {
    // An override of 100 becomes 500 and one of 60000 becomes 15000; values in between are used as
    // they are.
    step_ms = std::clamp(*hub.probe_overrides.step_ms, kStepTimeoutMinMs, kStepTimeoutMaxMs);
  }
  plan.step_timeout = std::chrono::milliseconds(step_ms);
  return plan;
}

}  // namespace pellacrest::hub
