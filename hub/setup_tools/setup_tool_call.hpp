// The one entry of the setup tools, shared by the in-app setup chat and the assistant link:
// the checks every call passes (name, no secret keys, object arguments, the store gate), the
// routing to the tool bodies, and the argument readers the bodies share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

// A tool body's answer: its own object, or the failure the caller turns into CommandFailure.
using SetupResult = std::expected<nlohmann::ordered_json, core::AppError>;

// A paired assistant program, as it paired.
struct SetupClient {
  std::string client_id;
  std::string name;
  bool operator==(const SetupClient&) const = default;
};

// Who calls a tool: the in-app setup chat (no client) or a paired program. The dispatcher only
// hands it on; the bodies record it as a proposal's source.
struct SetupCaller {
  std::optional<SetupClient> client;

  static SetupCaller chat() { return {}; }
  static SetupCaller paired(std::string client_id, std::string name) {
    return SetupCaller{SetupClient{std::move(client_id), std::move(name)}};
  }
  // "assistant", or "client:" + the client id.
  std::string source() const;
  // "assistant", or the program's name.
  std::string source_name() const;
  bool operator==(const SetupCaller&) const = default;
};

// Runs one tool call and answers the tool's object or its CommandFailure form; a refused call
// changes nothing. A throw from a body reaches the caller, which owns the task's failure answer.
core::Task<nlohmann::ordered_json> setup_tool_call(HubStateHandle hub, SetupCaller caller, std::string tool,
                                                   nlohmann::ordered_json arguments);

// ---- argument readers; every failure is "invalid_request" unless said ----

// The first key of `object` not in `allowed` fails with the list of what the tool takes.
std::expected<void, core::AppError> tool_args_allowed(const nlohmann::ordered_json& object,
                                                      std::initializer_list<std::string_view> allowed);
// The dotted path of the first key, at any depth, that names a secret; values are not read.
std::optional<std::string> tool_args_find_secret_field(const nlohmann::ordered_json& arguments);
// "secret_not_accepted" for a path the walk found, with "field" for the well-known names.
core::AppError tool_args_secret_refusal(std::string_view path);
// Null gives {}, an object itself; anything else fails.
std::expected<nlohmann::ordered_json, core::AppError> tool_args_object(const nlohmann::ordered_json& arguments);
// None for absent, null or blank; else the trimmed text of at most `max` characters (Unicode
// scalar values) without control characters.
std::expected<std::optional<std::string>, core::AppError> tool_args_optional_text(const nlohmann::ordered_json& object,
                                                                                  std::string_view name,
                                                                                  std::size_t max);
// As tool_args_optional_text; none fails "<name> is required".
std::expected<std::string, core::AppError> tool_args_required_text(const nlohmann::ordered_json& object,
                                                                   std::string_view name, std::size_t max);
// "address": at most 254 characters, a valid e-mail address; answered trimmed.
std::expected<std::string, core::AppError> tool_args_address(const nlohmann::ordered_json& object);

// One mail server as email_test_settings probes it.
struct ProbeEndpoint {
  std::string host;        // at most 253 characters, a valid host name
  std::uint16_t port = 0;  // 1..65535
  bool starttls = false;   // false: TLS from the first byte
  bool operator==(const ProbeEndpoint&) const = default;
};
// The member `name` ("imap" or "smtp") as {host, port, security}.
std::expected<ProbeEndpoint, core::AppError> tool_args_endpoint(const nlohmann::ordered_json& object,
                                                                std::string_view name);
// "extraCaPem": none when absent, null or blank, else the untrimmed PEM of certificates only.
std::expected<std::optional<std::string>, core::AppError> tool_args_extra_ca_pem(const nlohmann::ordered_json& object);

// What email_test_settings probes, read from its arguments and the hub's probe overrides.
struct EmailTestPlan {
  std::string address;  // checked only; the probes do not use it
  ProbeEndpoint imap;
  ProbeEndpoint smtp;
  std::optional<std::string> extra_ca_pem;  // the override PEM when one is set
  std::chrono::milliseconds step_timeout{10000};
};
std::expected<EmailTestPlan, core::AppError> setup_email_test_plan(const HubState& hub,
                                                                   const nlohmann::ordered_json& object);

}  // namespace pellacrest::hub
