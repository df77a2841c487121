// The small steps the ingest and the dispatch take message by message: the body members of a
// stored message from its stage-1 parse, its thread id and hub id, the key hash, the subject
// shape of senders that repeat themselves, the triage corrections for automated mail and
// delivery notifications, delivery trace entries, and whether a failed send may still have
// reached the server. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/triage/triage_record.hpp"
#include "connectors/connector_error.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/records/mail_forms.hpp"
#include "hub/records/message_records.hpp"

namespace pellacrest::connectors {
struct FetchedMessage;
}

namespace pellacrest::hub {

// What the steps read of one fetched message. The views point into the fetch's own record.
struct IngestItem {
  const email_parser::ParsedStage1* parsed = nullptr;  // null: the fetch carried no parse
  std::uint64_t received_at_ms = 0;
  // Only for an item without a parse: the thread id it carries, and its two locator texts.
  std::optional<std::string_view> thread_id;
  std::string_view locator_first;
  std::string_view locator_second;
};

IngestItem ingest_item_of(const connectors::FetchedMessage& message);

ParsedBody ingest_envelope_from_parsed(const IngestItem& item);
// The first threading id, else the subject-and-participants key; never the per-message key.
std::string ingest_thread_id(const IngestItem& item);
// "om_" and the first 26 characters of key.
std::string vadu_message_id(std::string_view key);
// Lower-case hex SHA-256 of a, "|", b.
std::string ingest_key_hash(std::string_view a, std::string_view b);
// account U+001F sender U+001F subject shape (digit runs as one "#", the rest lower-cased);
// none without a subject or without an ASCII digit in it.
std::optional<std::string> ingest_digit_shape(std::string_view channel_account_id, std::string_view sender,
                                              std::optional<std::string_view> subject);

// Clears replyExpected for mail that is not plainly a person writing to us.
void triage_auto_sender_rule(ai::TriageRecord& triage, bool unreadable, bool repeated_subject);
std::pair<ai::TriageRecord, ai::RouteDecision> triage_record_dsn();

DeliveryTraceEntry delivery_trace_entry_new(DeliveryTraceStep step, std::uint64_t at_ms, std::string_view device_id);
DeliveryTraceEntry delivery_trace_entry_with_facts(DeliveryTraceEntry entry, DeliveryTraceFacts facts);

// True keeps the dispatch lock: the SMTP outcome decides when the error carries one, then the
// error's case; only a transport error without an outcome is judged by its text.
bool send_may_have_reached_server(const connectors::ConnectorError& error);

}  // namespace pellacrest::hub
