/*
 * Derives a message's stored body, thread and ids from an IngestItem, which borrows the parse held
 * by the fetched message, so that message must outlive the item. Implausible or absent values are
 * left unset instead of failing, and a null parse gives an empty body. The digit shape is the key
 * under which triage looks up repeated subjects, and the answer comes back here as
 * repeated_subject for the reply rule. The last function serves the dispatch, where a doubtful
 * send counts as possibly delivered.
 */
#include "hub/orchestrator/ingest_steps.hpp"

#include <array>
#include <limits>

#include "connectors/imap/fetch.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "core/unicode.hpp"
#include "email-parser/threading/threading.hpp"

namespace pellacrest::hub {

namespace {

// 1990-01-01 00:00:00 UTC less one millisecond: older dates are taken as broken.
constexpr std::int64_t kOldestPlausibleDateMs = 631151999999;
constexpr std::uint64_t kDayMs = 86400000;

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The test subtracts instead of adding, so it cannot wrap itself. A sum past the maximum stays
// there, which keeps the date limit from wrapping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

IngestItem ingest_item_of(const connectors::FetchedMessage& message) {
  IngestItem item;
  item.parsed = &message.parsed;
  // A negative time becomes 0, because the cast would make it huge and let far-future dates pass.
  // With 0 the date limit is one day after 1970, below the oldest plausible date, so no date is
  // kept.
  item.received_at_ms = message.received_at_ms < 0 ? 0 : static_cast<std::uint64_t>(message.received_at_ms);
  return item;
}

ParsedBody ingest_envelope_from_parsed(const IngestItem& item) {
  ParsedBody body;
  if (item.parsed == nullptr) return body;
  const email_parser::ParsedStage1& p = *item.parsed;

  // The full text is kept only when something follows the new part: an end of 120 in 500 bytes
  // sets both members, 500 of 500 sets neither.
  if (p.new_part.new_part_end < p.new_part.full_text.size()) {
    body.new_part_end = p.new_part.new_part_end;
    body.full_text = p.new_part.full_text;
  }
  for (const auto& part : p.message.attachments) {
    if (part.calendar_inline) continue;
    body.attachments.push_back(AttachmentInfo{part.filename, part.mime_type, part.size_bytes, part.is_inline_image});
  }
  if (email_parser::canonical_reply_to_differs(p.message)) {
    if (auto mailbox = email_parser::canonical_reply_address(p.message)) {
      body.reply_to = mailbox->address;
      body.reply_to_name = mailbox->name;
    }
  }
  if (p.message.date_ms) {
    const std::int64_t date = *p.message.date_ms;
    // The lower bound is tested first and guarantees a positive date, so the cast cannot wrap.
    // 631152000000 is the first value it accepts.
    if (date > kOldestPlausibleDateMs &&
        static_cast<std::uint64_t>(date) <= saturating_add(item.received_at_ms, kDayMs)) {
      body.date_ms = static_cast<std::uint64_t>(date);
    }
  }
  body.sent_by_hub = false;
  return body;
}

std::string ingest_thread_id(const IngestItem& item) {
  if (item.parsed != nullptr) {
    const auto& threading = item.parsed->threading;
    return threading.ids.empty() ? threading.subject_participants_key : threading.ids.front();
  }
  if (item.thread_id && !item.thread_id->empty()) return std::string(*item.thread_id);
  std::string out(item.locator_first);
  out += ':';
  out += item.locator_second;
  return out;
}

std::string vadu_message_id(std::string_view key) {
  std::string out = "om_";
  out += core::take_scalars(key, 26);
  return out;
}

std::string ingest_key_hash(std::string_view a, std::string_view b) { return email_parser::thread_key_of(a, b); }

// "Order 1234 shipped" and " order 98 Shipped" from one sender give the same key, ending in "order
// # shipped". The sender is trimmed and lower-cased too, while the account is taken as it stands.
std::optional<std::string> ingest_digit_shape(std::string_view channel_account_id, std::string_view sender,
                                              std::optional<std::string_view> subject) {
  if (!subject) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*subject);
  bool has_digit = false;
  for (char c : trimmed) has_digit = has_digit || (c >= '0' && c <= '9');
  if (!has_digit) return std::nullopt;

  std::string shape;
  shape.reserve(trimmed.size());
  bool previous_digit = false;
  std::string_view rest = trimmed;
  while (auto decoded = core::decode_utf8(rest)) {
    const std::string_view one = rest.substr(0, decoded->length);
    rest.remove_prefix(decoded->length);
    const bool digit = decoded->valid && is_ascii_digit(decoded->scalar);
    if (digit) {
      // Only the first digit of a run writes the mark, so the length of a number does not matter:
      // "10:45" becomes "#:#".
      if (!previous_digit) shape += '#';
    } else if (one.size() == 1 && static_cast<unsigned char>(one[0]) < 0x80) {
      shape += (one[0] >= 'A' && one[0] <= 'Z') ? static_cast<char>(one[0] + 32) : one[0];
    } else {
      // One character at a time: no context rule (a final sigma) may reach across characters.
      shape += core::to_lower_full(one);
    }
    previous_digit = digit;
  }

  std::string out(channel_account_id);
  out += '\x1f';
  out += core::to_lower_full(core::trim_white_space(sender));
  out += '\x1f';
  out += shape;
  return out;
}

void triage_auto_sender_rule(ai::TriageRecord& triage, bool unreadable, bool repeated_subject) {
  if (!triage.replyExpected) return;
  bool marker = false;
  bool answers_user = false;
  bool unreadable_code = false;
  for (const auto& code : triage.reasonCodes) {
    marker = marker || code == "auto_submitted" || code == "auto_response_suppress" || code == "list_unsubscribe" ||
             code == "list_id" || code.starts_with("precedence_");
    answers_user = answers_user || code == "answers_user_message";
    unreadable_code = unreadable_code || code == "unreadable_mime";
  }
  // Only readable mail judged human can keep its flag, and a bulk marker or a repeated subject
  // clears it unless the mail answers the user. So human mail with list_id loses the flag, but
  // keeps it when answers_user_message is there as well.
  const bool keeps = triage.verdict == ai::TriageVerdict::human && !unreadable && !unreadable_code &&
                     ((!marker && !repeated_subject) || answers_user);
  if (!keeps) triage.replyExpected = false;
}

std::pair<ai::TriageRecord, ai::RouteDecision> triage_record_dsn() {
  ai::TriageRecord t;
  t.verdict = ai::TriageVerdict::transactional;
  t.confidence = 0.9;
  t.urgency = 2;
  t.replyExpected = false;
  t.startsNewTopic = false;
  t.engine = ai::TriageEngine::heuristic;
  t.reasonCodes = {"delivery_status_notification"};
  ai::RouteDecision r;
  r.destination = ai::RouteDestination::folder_transactional;
  r.skipGenerativeLlm = true;
  return {std::move(t), r};
}

DeliveryTraceEntry delivery_trace_entry_new(DeliveryTraceStep step, std::uint64_t at_ms, std::string_view device_id) {
  DeliveryTraceEntry e;
  e.version = 2;
  e.step = step;
  e.at = at_ms;
  e.deviceId = std::string(core::take_scalars(device_id, 64));
  return e;
}

DeliveryTraceEntry delivery_trace_entry_with_facts(DeliveryTraceEntry entry, DeliveryTraceFacts facts) {
  entry.facts = std::move(facts);
  return entry;
}

bool send_may_have_reached_server(const connectors::ConnectorError& error) {
  namespace ce = connectors::connector_errors;
  if (auto outcome = connectors::connector_error_smtp_outcome(error)) {
    return outcome->code == connectors::SmtpOutcomeCode::may_have_been_sent;
  }
  // Only a 4xx status counts as a refusal: 404 gives false, while 503 or 302 gives true, as the
  // server may have acted before it answered.
  if (const auto* http = error.get_if<ce::UpstreamHttp>()) return http->status < 400 || http->status > 499;
  const auto* transport = error.get_if<ce::Transport>();
  if (transport == nullptr) return false;
  // Failures that happen before any byte of a message could leave.
  static constexpr std::array<std::string_view, 12> kBeforeSending{
      "connection refused", "connect timed out", "failed to connect", "could not connect",
      "unreachable",        "no route to host",  "resolve",           "dns",
      "lookup",             "tls",               "certificate",       "handshake"};
  // Lower-casing lets mixed-case text match the phrases. "Connection reset by peer" holds none of
  // them and so gives true, since the break may have come after data left.
  const std::string text = core::to_lower_full(transport->text);
  for (std::string_view phrase : kBeforeSending) {
    if (text.find(phrase) != std::string::npos) return false;
  }
  return true;
}

}  // namespace pellacrest::hub
