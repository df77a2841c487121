/*
 * Turns connector errors into replies with a stable code, a side and redacted text. Typed errors
 * and nested ones, which bring only a code and a display text, take separate ways to a code but
 * meet in side_failure, where the text is redacted and the side is added. connection_test runs the
 * two server checks and answers through the same helpers. The secrets it is given should include
 * those from credential_secret_strings, or encoded sign-in strings would go unnoticed.
 */
#include "hub/email/connector_answers.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "connectors/imap/imap_client.hpp"
#include "connectors/imap/imap_protocol.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "connectors/smtp/smtp_session.hpp"
#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace pellacrest::hub {
namespace {

namespace ce = connectors::connector_errors;
using connectors::SmtpOutcomeCode;

// Each form a secret may take in a server's answer.
std::vector<std::string> redaction_forms(std::span<const std::string> secrets) {
  std::vector<std::string> forms;
  auto add = [&forms](std::string form) {
    // Empty forms must stay out, since an empty form matches at every position and redact_secrets
    // would never move on. Duplicates are common: a secret with nothing to escape has the same
    // plain and quoted form.
    if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    add(secret);
    const std::string quoted = connectors::imap_quote(secret);
    // The surrounding quotes are cut off so the form also matches inside a longer quoted text. For
    // the secret a"b the quoted form has 6 characters, and the 4 from index 1 are a\"b.
    add(quoted.substr(1, quoted.size() - 2));
    add(core::base64_encode(core::as_bytes(secret)));
  }
  std::stable_sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return forms;
}

const char* transport_code(std::string_view text) {
  // The search words are all lower case, so the text is lowered once for all of them.
  const std::string lower = core::to_lower_full(text);
  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order decides when several words occur: "TLS handshake timed out" gives "timeout", not
  // "tls_failed". Text that matches nothing counts as an unreachable host.
  if (has("timed out") || has("timeout") || has("deadline")) return "timeout";
  if (has("tls") || has("certificate") || has("handshake")) return "tls_failed";
  return "host_unreachable";
}

const char* outcome_code(const connectors::SmtpOutcome& outcome) {
  if (outcome.code == SmtpOutcomeCode::host_unreachable && outcome.timed_out) return "timeout";
  // The names are string literals, so their data is terminated.
  return connectors::smtp_outcome_code_name(outcome.code).data();
}

core::AppError side_failure(const char* code, ConnectorSide side, std::string_view text,
                            std::span<const std::string> secrets) {
  const std::string side_name(connector_side_name(side));
  core::AppError error = core::app_error_new(code, side_name + ": " + redact_secrets(text, secrets));
  // The extra object is always set here, which lets connector_failure_reply add members to it
  // without a check.
  error.extra = nlohmann::ordered_json{{"side", side_name}};
  return error;
}

}  // namespace

std::string_view connector_side_name(ConnectorSide side) { return side == ConnectorSide::smtp ? "smtp" : "imap"; }

std::string redact_secrets(std::string_view text, std::span<const std::string> secrets) {
  const std::vector<std::string> forms = redaction_forms(secrets);
  if (forms.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // The first hit is the longest because the forms are sorted by length. With the secrets abc
    // and abcdef, the text abcdef becomes one mark; trying abc first would leave def readable.
    auto hit = std::find_if(forms.begin(), forms.end(),
                            [&](const std::string& form) { return text.substr(at).starts_with(form); });
    if (hit == forms.end()) {
      out += text[at++];
      continue;
    }
    // The mark goes to the output and the position moves past the match in the input, so the mark
    // itself is not searched.
    out += kRedactedMark;
    at += hit->size();
  }
  return out;
}

std::vector<std::string> credential_secret_strings(const connectors::ConnectorConfig& config) {
  const connectors::MailCredentials* sides[] = {&config.imap.credentials, &config.smtp.credentials};
  std::vector<std::string> out;
  for (const auto* credentials : sides) out.push_back(credentials->secret);
  for (const auto* credentials : sides) {
    if (credentials->secret.empty()) continue;
    if (credentials->kind == connectors::MailCredentials::Kind::xoauth2) {
      out.push_back(connectors::xoauth2_initial_response(credentials->username, credentials->secret));
    } else {
      // PLAIN joins a zero byte, the user name, a zero byte and the secret before encoding. User u
      // with secret p gives 4 bytes and the text AHUAcA==. The base64 of the secret alone need not
      // occur in such a string, because the grouping shifts with the length of the user name.
      std::string plain;
      plain += '\0';
      plain += credentials->username;
      plain += '\0';
      plain += credentials->secret;
      out.push_back(core::base64_encode(core::as_bytes(plain)));
      std::fill(plain.begin(), plain.end(), '\0');
    }
  }
  return out;
}

const char* connector_failure_code(const connectors::ConnectorError& error, bool smtp_side) {
  // An SMTP outcome is more exact than the error's type, so it is asked first; an SMTP-side error
  // without one goes through the same tests as an IMAP error.
  if (smtp_side) {
    if (auto outcome = connectors::connector_error_smtp_outcome(error)) return outcome_code(*outcome);
  }
  if (error.get_if<ce::InvalidConfig>()) return "connector_config";
  if (error.get_if<ce::AuthFailed>()) return smtp_side ? "smtp_auth_failed" : "auth_failed";
  if (error.get_if<ce::RateLimited>()) return "rate_limited";
  if (error.get_if<ce::WindowExpired>()) return "window_expired";
  if (error.get_if<ce::UpstreamHttp>()) return "upstream_http";
  // A missing folder arrives as a protocol error, so it has to be told apart inside this case.
  if (error.get_if<ce::Protocol>()) {
    return connectors::connector_error_is_folder_not_found(error) ? "folder_not_found" : "protocol_error";
  }
  if (const auto* transport = error.get_if<ce::Transport>()) return transport_code(transport->text);
  return "connector_error";
}

core::AppError connector_failure_reply(const connectors::ConnectorError& error, ConnectorSide side,
                                       std::span<const std::string> secrets) {
  const bool smtp = side == ConnectorSide::smtp;
  core::AppError reply = side_failure(connector_failure_code(error, smtp), side, error.display(), secrets);
  if (!smtp) return reply;
  auto outcome = connectors::connector_error_smtp_outcome(error);
  if (!outcome) return reply;
  // A status of 0 is left out rather than shown as a reply code. The recipient is added only when
  // the refusal was about that recipient and its address is known.
  if (outcome->status != 0) (*reply.extra)["smtpStatus"] = outcome->status;
  if (outcome->enhanced) (*reply.extra)["enhancedStatus"] = *outcome->enhanced;
  if (outcome->code == SmtpOutcomeCode::recipient_refused && !outcome->recipient.empty()) {
    (*reply.extra)["recipient"] = outcome->recipient;
  }
  return reply;
}

core::AppError connector_failure_reply_nested(const hub::NestedFailure& failure, ConnectorSide side,
                                              std::span<const std::string> secrets) {
  const bool smtp = side == ConnectorSide::smtp;
  const std::string& code = failure.code;
  const char* answer = "connector_error";
  if (code == "transport_error") {
    answer = transport_code(failure.display);
  } else if (code == "protocol_error") {
    // Only the text is left of a nested error, so a missing folder is recognized by comparing with
    // the text of a freshly made one. The match must be exact; other text stays "protocol_error".
    const std::string not_found = connectors::folder_not_found_error().display();
    answer = failure.display == not_found ? "folder_not_found" : "protocol_error";
  } else if (code == "auth_failed") {
    answer = smtp ? "smtp_auth_failed" : "auth_failed";
  } else {
    // These codes pass through unchanged, and a code outside the list stays "connector_error". The
    // pointer is set to the literal, so it does not depend on the failure's string.
    for (const char* same : {"connector_config", "rate_limited", "window_expired", "upstream_http"})
      if (code == same) answer = same;
  }
  return side_failure(answer, side, failure.display, secrets);
}

// Both parameters are taken by value, so the coroutine owns them across its waits.
core::Task<std::expected<void, core::AppError>> connection_test(connectors::ConnectorConfig config,
                                                                std::vector<std::string> secrets) {
  auto imap = co_await connectors::imap_check(config.imap);
  if (!imap) co_return std::unexpected(connector_failure_reply(imap.error(), ConnectorSide::imap, secrets));
  // A check can fail in two ways: as an error with a type to derive a code from, or as a finished
  // check that reports not ok and has only its detail text.
  if (!imap->ok) co_return std::unexpected(side_failure("connector_error", ConnectorSide::imap, imap->detail, secrets));
  auto smtp = co_await connectors::smtp_check(config.smtp);
  if (!smtp) co_return std::unexpected(connector_failure_reply(smtp.error(), ConnectorSide::smtp, secrets));
  if (!smtp->ok) co_return std::unexpected(side_failure("connector_error", ConnectorSide::smtp, smtp->detail, secrets));
  co_return std::expected<void, core::AppError>{};
}

}  // namespace pellacrest::hub
