/*
 * Reduces a failed SMTP step to one outcome and lets that outcome travel inside a ConnectorError
 * as text. The SmtpFailure builders fix a failure's kind and description; classify_smtp_error
 * weighs these against the stage and picks an SmtpOutcome constructor.
 * smtp_outcome_to_connector_error then embeds the detail text where the error type has room for
 * it, and connector_error_smtp_outcome parses it back out. Writer and reader must agree on the
 * marker word, the code names and the key prefixes.
 */
#include "connectors/smtp/smtp_outcome.hpp"

#include "core/ascii.hpp"

#include <array>
#include <charconv>
#include <vector>

namespace pellacrest::connectors {

namespace {

// Indexed by the numeric value of SmtpStage, so the order must follow the enum: rcpt is 4 and
// finds "rcpt".
constexpr std::array<std::string_view, 7> kStageNames = {
    "connect", "starttls", "auth", "mail", "rcpt", "data", "message"};

// Same rule for SmtpOutcomeCode. smtp_outcome_from_detail compares against its own literals, so a
// name changed here must change there too or the outcome no longer reads back.
constexpr std::array<std::string_view, 11> kCodeNames = {
    "host_unreachable",   "tls_failed",      "smtp_auth_failed", "smtp_auth_disabled_by_admin",
    "session_refused",    "temporarily_refused", "sender_refused", "recipient_refused",
    "message_refused",    "connection_lost", "may_have_been_sent"};

bool digits_1_to_3(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits are checked first, so from_chars can then fail only on overflow: "550" gives 550, "70000"
// gives none, as do "+5" and the empty string.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view smtp_stage_name(SmtpStage stage) {
  return kStageNames[static_cast<std::size_t>(stage)];
}

std::optional<SmtpStage> smtp_stage_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStageNames.size(); ++i)
    if (kStageNames[i] == name) return static_cast<SmtpStage>(i);
  return std::nullopt;
}

std::string_view smtp_outcome_code_name(SmtpOutcomeCode code) {
  return kCodeNames[static_cast<std::size_t>(code)];
}

SmtpOutcome SmtpOutcome::host_unreachable(bool timed_out) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::host_unreachable;
  o.timed_out = timed_out;
  return o;
}
SmtpOutcome SmtpOutcome::tls_failed() {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::tls_failed;
  return o;
}
SmtpOutcome SmtpOutcome::smtp_auth_failed() {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::smtp_auth_failed;
  return o;
}
SmtpOutcome SmtpOutcome::smtp_auth_disabled_by_admin() {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::smtp_auth_disabled_by_admin;
  return o;
}
SmtpOutcome SmtpOutcome::session_refused(std::uint16_t status) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::session_refused;
  o.status = status;
  return o;
}
SmtpOutcome SmtpOutcome::temporarily_refused(SmtpStage stage, std::uint16_t status,
                                             std::optional<std::string> enhanced) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::temporarily_refused;
  o.stage = stage;
  o.status = status;
  o.enhanced = std::move(enhanced);
  return o;
}
SmtpOutcome SmtpOutcome::sender_refused(std::uint16_t status, std::optional<std::string> enhanced) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::sender_refused;
  o.status = status;
  o.enhanced = std::move(enhanced);
  return o;
}
SmtpOutcome SmtpOutcome::recipient_refused(std::string recipient, std::uint16_t status,
                                           std::optional<std::string> enhanced) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::recipient_refused;
  o.recipient = std::move(recipient);
  o.status = status;
  o.enhanced = std::move(enhanced);
  return o;
}
SmtpOutcome SmtpOutcome::message_refused(std::uint16_t status, std::optional<std::string> enhanced) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::message_refused;
  o.status = status;
  o.enhanced = std::move(enhanced);
  return o;
}
SmtpOutcome SmtpOutcome::connection_lost(SmtpStage stage) {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::connection_lost;
  o.stage = stage;
  return o;
}
SmtpOutcome SmtpOutcome::may_have_been_sent() {
  SmtpOutcome o;
  o.code = SmtpOutcomeCode::may_have_been_sent;
  return o;
}

// The code decides which pieces are written, so a field set on an outcome it does not belong to is
// left out. A 451 with 4.7.1 at stage rcpt becomes "smtp_failure temporarily_refused stage=rcpt
// status=451 enhanced=4.7.1".
std::string smtp_outcome_detail(const SmtpOutcome& o) {
  using C = SmtpOutcomeCode;
  std::string out = "smtp_failure ";
  out += smtp_outcome_code_name(o.code);
  if (o.code == C::host_unreachable && o.timed_out) out += " timed_out";
  if ((o.code == C::temporarily_refused || o.code == C::connection_lost) && o.stage) {
    out += " stage=";
    out += smtp_stage_name(*o.stage);
  }
  // The status is written even when it is 0, because the reader rejects these five codes without
  // one.
  const bool has_status = o.code == C::session_refused || o.code == C::temporarily_refused ||
                          o.code == C::sender_refused || o.code == C::recipient_refused ||
                          o.code == C::message_refused;
  if (has_status) {
    out += " status=";
    out += std::to_string(o.status);
  }
  const bool may_enhance = o.code == C::temporarily_refused || o.code == C::sender_refused ||
                           o.code == C::recipient_refused || o.code == C::message_refused;
  if (may_enhance && o.enhanced) {
    out += " enhanced=";
    out += *o.enhanced;
  }
  if (o.code == C::recipient_refused) {
    out += " recipient=";
    out += o.recipient;
  }
  return out;
}

// The marker may stand behind other wording, and its first occurrence counts. The word after it is
// the code; the pieces that follow may come in any order, words of no known form are skipped, and
// a repeated piece overrides the earlier one.
std::optional<SmtpOutcome> smtp_outcome_from_detail(std::string_view text) {
  constexpr std::string_view kMarker = "smtp_failure";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = core::split_ascii_white_space(text.substr(at + kMarker.size()));
  if (words.empty()) return std::nullopt;

  bool timed_out = false;
  std::optional<SmtpStage> stage;
  std::optional<std::uint16_t> status;
  std::optional<std::string> enhanced;
  std::optional<std::string> recipient;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "timed_out") {
      timed_out = true;
    } else if (w.starts_with("stage=")) {
      // An unknown stage name or an unreadable status leaves its optional empty, even if an
      // earlier piece had set it; the checks below then reject codes that need it.
      stage = smtp_stage_from_name(w.substr(6));
    } else if (w.starts_with("status=")) {
      status = parse_u16(w.substr(7));
    } else if (w.starts_with("enhanced=")) {
      enhanced = std::string(w.substr(9));
    } else if (w.starts_with("recipient=")) {
      recipient = std::string(w.substr(10));
    }
  }

  const std::string_view code = words[0];
  // Codes without required fields come first, then connection_lost with its stage. Everything
  // after the status check may dereference status.
  if (code == "host_unreachable") return SmtpOutcome::host_unreachable(timed_out);
  if (code == "tls_failed") return SmtpOutcome::tls_failed();
  if (code == "smtp_auth_failed") return SmtpOutcome::smtp_auth_failed();
  if (code == "smtp_auth_disabled_by_admin") return SmtpOutcome::smtp_auth_disabled_by_admin();
  if (code == "may_have_been_sent") return SmtpOutcome::may_have_been_sent();
  if (code == "connection_lost") {
    if (!stage) return std::nullopt;
    return SmtpOutcome::connection_lost(*stage);
  }
  if (!status) return std::nullopt;
  if (code == "session_refused") return SmtpOutcome::session_refused(*status);
  if (code == "sender_refused") return SmtpOutcome::sender_refused(*status, enhanced);
  // A missing recipient is tolerated and becomes empty.
  if (code == "recipient_refused")
    return SmtpOutcome::recipient_refused(recipient.value_or(std::string{}), *status, enhanced);
  if (code == "message_refused") return SmtpOutcome::message_refused(*status, enhanced);
  if (code == "temporarily_refused") {
    if (!stage) return std::nullopt;
    return SmtpOutcome::temporarily_refused(*stage, *status, enhanced);
  }
  return std::nullopt;
}

// The "): " written here is the separator smtp_enhanced_code looks for, so the two must change
// together. Any code outside 400 to 499 is worded as permanent; 535 with "5.7.139 denied" gives
// "permanent error (535): 5.7.139 denied".
SmtpFailure SmtpFailure::from_reply(std::uint16_t code, std::string_view text) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::reply;
  f.code = code;
  f.description = (code >= 400 && code < 500) ? "transient error (" : "permanent error (";
  f.description += std::to_string(code);
  f.description += "): ";
  f.description += text;
  return f;
}
SmtpFailure SmtpFailure::tls_error(std::string description) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::tls;
  f.description = std::move(description);
  return f;
}
SmtpFailure SmtpFailure::refused(std::string description) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::client_refused;
  f.description = std::move(description);
  return f;
}
// timed_out reaches an outcome only at stage connect, as host_unreachable. text_incomplete stays
// false in these builders, so the code that sends the message has to set it.
SmtpFailure SmtpFailure::io_error(std::string description, bool timed_out) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::io;
  f.description = std::move(description);
  f.timed_out = timed_out;
  return f;
}
SmtpFailure SmtpFailure::malformed_reply(std::string description) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::malformed;
  f.description = std::move(description);
  return f;
}

// Takes the first word after the first "): ", or of the whole description when that separator is
// absent. From "permanent error (550): 5.1.1 No such user" it returns "5.1.1".
std::optional<std::string> smtp_enhanced_code(std::string_view description) {
  std::string_view rest = description;
  if (auto at = description.find("): "); at != std::string_view::npos)
    rest = description.substr(at + 3);
  const auto words = core::split_ascii_white_space(rest);
  if (words.empty()) return std::nullopt;
  const std::string_view word = words[0];
  const auto d1 = word.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = word.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (word.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view first = word.substr(0, d1);
  if (first != "2" && first != "4" && first != "5") return std::nullopt;
  if (!digits_1_to_3(word.substr(d1 + 1, d2 - d1 - 1)) || !digits_1_to_3(word.substr(d2 + 1)))
    return std::nullopt;
  return std::string(word);
}

// The order of the checks carries the result. A server reply wins over everything, even
// text_incomplete; then stage message is settled; then TLS failures; and what remains is decided
// by stage.
SmtpOutcome classify_smtp_error(SmtpStage stage, const SmtpFailure& failure,
                                std::string_view recipient) {
  if (failure.kind == SmtpFailureKind::reply) {
    const std::uint16_t code = failure.code;
    auto enhanced = smtp_enhanced_code(failure.description);
    // Tested before the stage, so a 454 during auth is temporary and not read as wrong
    // credentials.
    if (code >= 400 && code <= 499) return SmtpOutcome::temporarily_refused(stage, code, enhanced);
    switch (stage) {
      case SmtpStage::connect:
      case SmtpStage::starttls:
        return SmtpOutcome::session_refused(code);
      case SmtpStage::auth:
        // Both the code and the enhanced code must match; an absent enhanced code compares
        // unequal, so a bare 535 falls through to smtp_auth_failed.
        if (code == 535 && enhanced == std::optional<std::string>("5.7.139"))
          return SmtpOutcome::smtp_auth_disabled_by_admin();
        return SmtpOutcome::smtp_auth_failed();
      case SmtpStage::mail:
        return SmtpOutcome::sender_refused(code, enhanced);
      case SmtpStage::rcpt:
        return SmtpOutcome::recipient_refused(std::string(recipient), code, enhanced);
      case SmtpStage::data:
      case SmtpStage::message:
        return SmtpOutcome::message_refused(code, enhanced);
    }
  }
  // Before the final "." was written the server cannot have taken the message.
  if (stage == SmtpStage::message && failure.text_incomplete) return SmtpOutcome::connection_lost(stage);
  // Once the message text has gone out, no failure without a reply proves it was not taken:
  // a broken TLS session then must not read as "not sent", or a retry could send it twice.
  if (stage == SmtpStage::message) return SmtpOutcome::may_have_been_sent();
  // A TLS break at mail, rcpt or data also ends up here and not as connection_lost.
  if (failure.kind == SmtpFailureKind::tls) return SmtpOutcome::tls_failed();
  if (stage == SmtpStage::connect || stage == SmtpStage::starttls) {
    // During session setup the wording of other failure kinds is searched for signs of TLS too.
    // This runs before the malformed check below, so a malformed failure that mentions "tls"
    // becomes tls_failed.
    if (core::icontains_ascii(failure.description, "certificate") || core::icontains_ascii(failure.description, "tls") ||
        core::icontains_ascii(failure.description, "handshake"))
      return SmtpOutcome::tls_failed();
  }
  // A greeting or EHLO answer that cannot be read (over the size caps, garbled, of the wrong
  // class) came from a host that was reached: the server failed, not the network.
  if (stage == SmtpStage::connect && failure.kind == SmtpFailureKind::malformed)
    return SmtpOutcome::connection_lost(stage);
  // Left here are io, malformed and client_refused failures. A refusal means the client itself
  // declined, so at starttls and auth it names that step's failure instead of a lost connection.
  const bool refused = failure.kind == SmtpFailureKind::client_refused;
  switch (stage) {
    case SmtpStage::connect:
      return SmtpOutcome::host_unreachable(failure.timed_out);
    case SmtpStage::starttls:
      return refused ? SmtpOutcome::tls_failed() : SmtpOutcome::connection_lost(stage);
    case SmtpStage::auth:
      return refused ? SmtpOutcome::smtp_auth_failed() : SmtpOutcome::connection_lost(stage);
    case SmtpStage::message:
      return SmtpOutcome::may_have_been_sent();
    case SmtpStage::mail:
    case SmtpStage::rcpt:
    case SmtpStage::data:
      return SmtpOutcome::connection_lost(stage);
  }
  return SmtpOutcome::connection_lost(stage);
}

// AuthFailed and RateLimited are given no detail, so only the provider name goes into them. The
// fixed wording ahead of the detail must not contain "smtp_failure", since the reader stops at the
// first one. A timed-out connect gives "smtp: could not connect (timed out); smtp_failure
// host_unreachable timed_out".
ConnectorError smtp_outcome_to_connector_error(const SmtpOutcome& outcome) {
  const std::string detail = smtp_outcome_detail(outcome);
  switch (outcome.code) {
    case SmtpOutcomeCode::host_unreachable:
      return ConnectorError::transport(std::string("smtp: could not connect (") +
                                       (outcome.timed_out ? "timed out" : "no greeting") + "); " + detail);
    case SmtpOutcomeCode::tls_failed:
      return ConnectorError::transport("smtp TLS: certificate or handshake failed; " + detail);
    case SmtpOutcomeCode::smtp_auth_failed:
      return ConnectorError::auth_failed("smtp");
    case SmtpOutcomeCode::temporarily_refused:
      return ConnectorError::rate_limited("smtp", std::nullopt);
    case SmtpOutcomeCode::may_have_been_sent:
      return ConnectorError::transport(
          "smtp: the connection ended after the message text was sent, before the server's answer; " + detail);
    // Covers the other refusals and connection_lost, and also smtp_auth_disabled_by_admin, which
    // as AuthFailed would read back as plain smtp_auth_failed.
    default:
      return ConnectorError::protocol("smtp", detail);
  }
}

// AuthFailed and Protocol count only with provider "smtp". Transport is not checked for a
// provider, so there the marker in the text decides.
std::optional<SmtpOutcome> connector_error_smtp_outcome(const ConnectorError& error) {
  if (const auto* auth = error.get_if<connector_errors::AuthFailed>())
    return auth->provider == "smtp" ? std::optional(SmtpOutcome::smtp_auth_failed()) : std::nullopt;
  if (const auto* protocol = error.get_if<connector_errors::Protocol>())
    return protocol->provider == "smtp" ? smtp_outcome_from_detail(protocol->message) : std::nullopt;
  if (const auto* transport = error.get_if<connector_errors::Transport>())
    return smtp_outcome_from_detail(transport->text);
  return std::nullopt;
}

}  // namespace pellacrest::connectors
