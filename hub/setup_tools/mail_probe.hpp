// The mail server probe of email_test_settings: connect, read the greeting, STARTTLS when the
// endpoint asks for it, the TLS handshake with the connectors' trust rules, and goodbye. It
// never logs in and sends nothing but the greeting commands; every failure is a word in the
// result, never a failure of the call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "connectors/net/mail_stream.hpp"
#include "core/runtime.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"

namespace pellacrest::hub {

enum class MailProtocol { imap, smtp };

struct MailProbeResult {
  std::string greeting = "none";        // "none", "ok"
  std::string tls = "not_reached";      // "not_reached", "ok", "failed"
  std::string certificate = "not_checked";
  std::optional<std::string> starttls;  // "ok", "not_offered"
  std::optional<std::string> error_code;
  bool reachable = false;
  bool operator==(const MailProbeResult&) const = default;
};

// One probe under an overall deadline of four steps; never fails.
core::Task<MailProbeResult> mail_server_probe(MailProtocol protocol, ProbeEndpoint endpoint,
                                              std::chrono::milliseconds step, std::optional<std::string> pem);

// host, port, security, reachable, greeting, tls, certificate, ok, then starttls and errorCode when set.
nlohmann::ordered_json probe_result_json(const MailProbeResult& result, const ProbeEndpoint& endpoint);

// (certificate word, error code) of a failed handshake, from its X509 verify result.
std::pair<std::string, std::string> probe_tls_error_code(const connectors::StreamError& error);

// Steps 6 to 8 of email_test_settings: a probe slot, both probes side by side, the answer.
core::Task<SetupResult> setup_email_test_settings(HubStateHandle hub, EmailTestPlan plan);

}  // namespace pellacrest::hub
