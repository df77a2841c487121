/*
 * Runs one raw message through MIME extraction, threading and quote cutting, and gathers the
 * results in a record that owns its data. Only a failed extraction refuses the message; one marked
 * unreadable still yields a record, with a fixed notice as its new part.
 */
#include "connectors/imap/fetch_stage1.hpp"

#include "email-parser/mime/digest.hpp"
#include "email-parser/mime/mime_extract.hpp"

namespace pellacrest::connectors {

namespace {
constexpr std::string_view kUnreadablePlaceholder =
    "This message could not be read here. Open it in your mail program to see it.";
}

std::string fetch_stage1_message_id(const email_parser::ParsedMime& message, core::ByteView raw) {
  if (message.message_id) return *message.message_id;
  // Identical bytes give the identical ID, so a message without a Message-ID keeps its ID when
  // fetched again.
  return "raw-sha256:" + email_parser::sha256_hex(email_parser::sha256_digest(raw));
}

std::expected<Stage1Record, Stage1Refused> fetch_stage1_parse(core::ByteView raw, std::string_view channel_account_id,
                                                              std::string_view /*imap_host*/) {
  auto mime = email_parser::mime_extract(raw);
  if (!mime) return std::unexpected(Stage1Refused{"input is not a valid RFC 5322 message"});
  Stage1Record record;
  record.threading = email_parser::threading_signals(*mime);
  record.new_part = mime->unreadable ? email_parser::quote_cut_whole(kUnreadablePlaceholder)
                                     : email_parser::quotes_cut(mime->text);
  std::string message_id = fetch_stage1_message_id(*mime, raw);
  std::optional<std::string_view> sender;
  // The sender is a view into mime, so the thread key must be derived before mime is moved into
  // the record below.
  if (mime->from) sender = mime->from->address;
  record.thread_key = email_parser::thread_key_derive(channel_account_id, message_id, sender, mime->date_ms);
  record.message = std::move(*mime);
  return record;
}

}  // namespace pellacrest::connectors
