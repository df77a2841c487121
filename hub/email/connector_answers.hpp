// How a mail connector's failure reaches the person: one stable code per side, the error text
// with every form of the account's secrets blanked out, and the check of both sides of an
// account. Everything but connection_test is a pure function.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_config.hpp"
#include "connectors/connector_error.hpp"
#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "hub/error.hpp"

namespace pellacrest::hub {

inline constexpr std::string_view kRedactedMark = "[redacted]";

enum class ConnectorSide : std::uint8_t { imap, smtp };

// "imap" or "smtp".
std::string_view connector_side_name(ConnectorSide side);

// The text with every occurrence of each non-empty secret replaced by "[redacted]": the secret
// as it is, in its IMAP quoted-string form (\ and " escaped) and in base64. Longer forms are
// matched first and a replaced stretch is never matched again, so a secret that is part of
// another cannot leave half of the longer one behind. Exact, case-sensitive matching.
std::string redact_secrets(std::string_view text, std::span<const std::string> secrets);

// The IMAP and the SMTP sign-in secret (password or access token), in that order, then the
// base64 SASL strings each side's user name makes of its secret (PLAIN for a password, XOAUTH2
// for a token), so an echoed AUTH line is caught too. Empty secrets give empty entries.
std::vector<std::string> credential_secret_strings(const connectors::ConnectorConfig& config);

// The stable code of a connector failure on that side; SMTP-side errors that carry an SMTP
// outcome answer the outcome's code.
const char* connector_failure_code(const connectors::ConnectorError& error, bool smtp_side);

// {code, "<side>: " + the redacted display text, {"side", and on the SMTP side with an outcome
// "smtpStatus", "enhancedStatus", "recipient" as known}}.
core::AppError connector_failure_reply(const connectors::ConnectorError& error, ConnectorSide side,
                                       std::span<const std::string> secrets);

// connector_failure_reply for a connector failure that reached us inside a HubError, as its
// display text and command code (the same code and text the error itself gives).
core::AppError connector_failure_reply_nested(const hub::NestedFailure& failure, ConnectorSide side,
                                              std::span<const std::string> secrets);

// The IMAP check, then (only when it passed) the SMTP check. A check that ran but did not pass
// answers "connector_error" with "<side>: " + the redacted report.
core::Task<std::expected<void, core::AppError>> connection_test(connectors::ConnectorConfig config,
                                                                std::vector<std::string> secrets);

}  // namespace pellacrest::hub
