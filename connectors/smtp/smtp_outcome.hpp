// SMTP failure classification: the eleven stable outcome codes of a failed submission, the
// short detail text that carries one out of the connectors, and reading that text back.
// Pure functions; the server's reply text never survives classification.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connector_error.hpp"

namespace pellacrest::connectors {

enum class SmtpStage : std::uint8_t { connect, starttls, auth, mail, rcpt, data, message };

std::string_view smtp_stage_name(SmtpStage stage);
std::optional<SmtpStage> smtp_stage_from_name(std::string_view name);

enum class SmtpOutcomeCode : std::uint8_t {
  host_unreachable,
  tls_failed,
  smtp_auth_failed,
  smtp_auth_disabled_by_admin,
  session_refused,
  temporarily_refused,
  sender_refused,
  recipient_refused,
  message_refused,
  connection_lost,
  may_have_been_sent,
};

std::string_view smtp_outcome_code_name(SmtpOutcomeCode code);

// One classified failure. Only the fields of its code are set; the named constructors keep the
// others at their defaults so that equal outcomes compare equal.
struct SmtpOutcome {
  SmtpOutcomeCode code = SmtpOutcomeCode::host_unreachable;
  bool timed_out = false;                 // host_unreachable
  std::optional<SmtpStage> stage;         // temporarily_refused, connection_lost
  std::uint16_t status = 0;               // session_refused .. message_refused
  std::optional<std::string> enhanced;    // temporarily_refused .. message_refused
  std::string recipient;                  // recipient_refused

  static SmtpOutcome host_unreachable(bool timed_out);
  static SmtpOutcome tls_failed();
  static SmtpOutcome smtp_auth_failed();
  static SmtpOutcome smtp_auth_disabled_by_admin();
  static SmtpOutcome session_refused(std::uint16_t status);
  static SmtpOutcome temporarily_refused(SmtpStage stage, std::uint16_t status,
                                         std::optional<std::string> enhanced);
  static SmtpOutcome sender_refused(std::uint16_t status, std::optional<std::string> enhanced);
  static SmtpOutcome recipient_refused(std::string recipient, std::uint16_t status,
                                       std::optional<std::string> enhanced);
  static SmtpOutcome message_refused(std::uint16_t status, std::optional<std::string> enhanced);
  static SmtpOutcome connection_lost(SmtpStage stage);
  static SmtpOutcome may_have_been_sent();

  bool operator==(const SmtpOutcome&) const = default;
};

// "smtp_failure <code>" followed by the outcome's pieces (timed_out, stage=, status=,
// enhanced=, recipient=), each after one space.
std::string smtp_outcome_detail(const SmtpOutcome& outcome);

// Reads the outcome written anywhere in `text` after the word "smtp_failure"; none when the
// code is unknown or a field its code needs is missing.
std::optional<SmtpOutcome> smtp_outcome_from_detail(std::string_view text);

// How the SMTP client reports one failed step.
enum class SmtpFailureKind : std::uint8_t {
  reply,           // the server answered 4xx or 5xx
  tls,             // the TLS layer failed
  client_refused,  // the client declined before sending (no common mechanism, ...)
  io,              // the connection broke or a read/write failed
  malformed,       // the server's answer could not be read or made no sense
};

struct SmtpFailure {
  SmtpFailureKind kind = SmtpFailureKind::io;
  std::uint16_t code = 0;   // reply only
  // For replies: "transient error (451): " or "permanent error (550): " and the reply text.
  std::string description;
  bool timed_out = false;   // io: a time-out was among the causes
  // The end-of-data line of the message text was never fully written, so the server cannot
  // have accepted the message.
  bool text_incomplete = false;

  static SmtpFailure from_reply(std::uint16_t code, std::string_view text);
  static SmtpFailure tls_error(std::string description);
  static SmtpFailure refused(std::string description);
  static SmtpFailure io_error(std::string description, bool timed_out = false);
  static SmtpFailure malformed_reply(std::string description);
};

// The enhanced status code (RFC 3463 form x.y.z, x in 2/4/5, y and z of 1 to 3 digits) that
// opens the reply text of a failure description, if any.
std::optional<std::string> smtp_enhanced_code(std::string_view description);

// `recipient` is used at stage rcpt only (empty when none was given).
SmtpOutcome classify_smtp_error(SmtpStage stage, const SmtpFailure& failure,
                                std::string_view recipient = {});

// The ConnectorError that carries an outcome out of the connectors: Transport for the
// connection-level outcomes, AuthFailed/RateLimited with provider "smtp", else Protocol.
ConnectorError smtp_outcome_to_connector_error(const SmtpOutcome& outcome);
// The outcome an error carries, if any (temporarily_refused, sent as RateLimited, has none).
std::optional<SmtpOutcome> connector_error_smtp_outcome(const ConnectorError& error);

}  // namespace pellacrest::connectors
