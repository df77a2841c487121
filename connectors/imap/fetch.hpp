// Fetching the messages a sync pass chose, one UID per command with several commands on the
// way, and handing each body to the stage-1 parse (on a thread of its own, while the next body
// arrives): the records a pass answers (FetchedMessage, SkippedMessage), the sink the pass
// and the fetch share, the received-at rule, and the envelope of a message whose body failed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/connector_config.hpp"
#include "connectors/imap/imap_client.hpp"
#include "email-parser/stage1/stage1.hpp"

namespace boost::asio {
class thread_pool;
}

namespace pellacrest::connectors {

struct FetchedMessage {
  email_parser::ParsedStage1 parsed;
  std::string channel_account_id;
  std::string message_id;
  std::string thread_key;
  std::optional<std::string> from;
  std::optional<std::string> from_name;
  std::string to;  // first To address, or empty
  std::string new_text;
  std::optional<std::string> subject;
  std::string thread_ref;  // first threading id, else the subject-participants key
  std::string folder;
  std::uint32_t uid = 0;
  std::int64_t fetched_at_ms = 0;
  std::int64_t parsed_at_ms = 0;
  std::int64_t received_at_ms = 0;
};

// The message handed on for a stage-1 parse of `raw`, found in `folder` at `uid`; its fetch,
// parse and receive times are the caller's to set.
FetchedMessage fetched_message_of(email_parser::ParsedStage1 parsed, core::ByteView raw,
                                  std::string channel_account_id, std::string folder, std::uint32_t uid);

struct SkippedEnvelope {
  std::optional<std::string> from;
  std::optional<std::string> from_name;
  std::optional<std::string> subject;
  std::optional<std::int64_t> date_ms;
  std::optional<std::string> message_id;
  bool operator==(const SkippedEnvelope&) const = default;
};

struct SkippedMessage {
  std::string id;      // the UID in decimal
  std::string reason;  // "too_large", "unparsable" or "fetch_failed"
  std::optional<SkippedEnvelope> envelope;
  std::optional<std::string> delivered_key;  // thread key of a message handed on despite the skip
  bool operator==(const SkippedMessage&) const = default;
};

struct FetchSkip {
  std::uint32_t uid = 0;
  std::string code;  // "parse_failed", "unreadable_mime", "fetch_rejected", "fetch_failed_twice",
                     // "malformed_or_too_large"
  bool operator==(const FetchSkip&) const = default;
};

// Shared by the pass and its fetch calls for one pass.
struct FetchSink {
  std::vector<FetchedMessage> messages;
  std::vector<FetchSkip> skips;
  std::map<std::uint32_t, SkippedEnvelope> envelopes;
  std::map<std::uint32_t, std::string> delivered_keys;
  std::uint64_t budget = 0;
  std::optional<std::uint32_t> old_retry;
  std::optional<std::uint32_t> new_retry;
  std::uint32_t expected_uidvalidity = 0;
  bool broken = false;        // the pass's connection must not be used again
  bool no_body_stop = false;  // a message gave no body even after the waits
  // No new UID is started from here on (the pass's deadline less what one fetch may take).
  std::optional<std::chrono::steady_clock::time_point> stop_fetching_at;
  bool pass_timed_out = false;  // the pass's deadline cut a fetch short: the pass fails
  // Bodies read ahead of the one being handled are held up to this many bytes in all; a record
  // past it is dropped and its UID fetched again in its turn.
  std::uint64_t read_ahead_limit = kImapLiteralLimit;
  // The next pass goes on with the rest of the UID list: once this pass's fetches are all out,
  // up to a budget's worth of that pass's go out too and stay with the connection.
  bool write_ahead = false;
  // Where the bodies are parsed; none: a thread of the fetch's own. It must outlive the fetch
  // and whatever the fetch's configuration refers to.
  boost::asio::thread_pool* parser = nullptr;
};

// "too_large", "unparsable" or "fetch_failed" for a skip code.
std::string_view skip_code_reason(std::string_view code);

// INTERNALDATE (with the UID modulo 1000 as milliseconds when it is a whole second), else the
// message's Date when not negative, else now.
std::int64_t fetch_received_at_ms(std::optional<std::int64_t> internal_date_ms, std::uint32_t uid,
                                  std::optional<std::int64_t> date_ms, std::int64_t now_ms);

// From, its name, Subject, Date and Message-ID of a header block; absent when it has none.
std::optional<SkippedEnvelope> imap_header_summary(core::ByteView header);

// One SkippedMessage per skip entry, in order, with the envelope and delivered key of its UID.
std::vector<SkippedMessage> skipped_messages_build(const FetchSink& sink);

// Fetches the UIDs in order while budget remains, the connection is usable and stop_fetching_at
// has not come; every outcome lands in the sink, in list order. Answers how many UIDs were
// handled (a UID left for retry, or cut short by the connection's deadline, is not). Fetches
// written ahead of a stop are never handed on; when their replies are left unread the sink is
// marked broken. Fetches an earlier pass wrote ahead (ImapConnection::fetches_ahead) are taken
// over when they lead the list.
// The connection must be logged in with the folder selected.
boost::asio::awaitable<std::uint64_t> imap_fetch_parse(std::vector<std::uint32_t> uids, ImapConnection& connection,
                                                       const ImapConfig& config, FetchSink& sink);

}  // namespace pellacrest::connectors
