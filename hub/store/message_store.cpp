/*
 * Turns CanonicalMessage and MessageMeta records into the JSON texts and plain columns that the
 * rows layer stores, and turns opened rows back into records. On the way in, a message is split
 * into a head and its long texts, and the searchable columns are copied from the same record. On
 * the way out, message_opened decodes the joined payload and holds it against the row's clear
 * columns, so the two directions must stay in step. List reads either fail on the first bad row or
 * mark it and go on, with message_row_unreadable deciding which errors may be passed over. The
 * functions ending in _held work on a connection the caller already holds, which lets several
 * steps run as one.
 */
#include "hub/store/message_store.hpp"

#include <array>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/bytes.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "hub/store/held_rows.hpp"
#include "hub/store/store_util.hpp"

namespace pellacrest::hub {

using namespace store_detail;

namespace {

// Keeps three outcomes apart: a failed read stays an error, a missing row becomes an empty
// optional, and a found row must also pass message_opened, so a row whose columns disagree with
// its payload comes back as an error and not as absent.
std::expected<std::optional<CanonicalMessage>, HubError> decode_opt(const SqliteHubStore& store,
                                                                    rows::Opened opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<CanonicalMessage>{};
  HUB_LET(message, message_opened(store, **opened));
  return std::optional<CanonicalMessage>(std::move(*message));
}

// One row that fails message_opened fails the whole list, so a caller never gets a list with a
// silent gap. store_thread_message_page is the variant that keeps going.
std::expected<std::vector<CanonicalMessage>, HubError> decode_all(
    const SqliteHubStore& store, std::expected<std::vector<rows::OpenedMessage>, HubError> opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<CanonicalMessage> out;
  out.reserve(opened->size());
  for (const auto& row : *opened) {
    HUB_LET(message, message_opened(store, row));
    out.push_back(std::move(*message));
  }
  return out;
}

// Counts from 0 to 4 how many of the optional results a message carries. The upsert compares two
// of these counts, and only the number matters: a copy with just a language and one with just a
// triage both score 1 and neither replaces the other.
int enrichment(const CanonicalMessage& m) {
  return int(m.detected_lang.has_value()) + int(m.translated_text.has_value()) +
         int(m.route.has_value()) + int(m.triage.has_value());
}

// The members the texts row keeps: the long ones, which triage never changes.
constexpr std::array<const char*, 2> kTextMembers{"original_text", "full_text"};

// Serializes the whole message and takes the long members out. With `texts` given they are moved
// there; with null they are dropped, which suits a caller that rewrites only the head.
nlohmann::ordered_json head_json(const CanonicalMessage& m, nlohmann::ordered_json* texts) {
  nlohmann::ordered_json head = canonical_message_serialize(m);
  for (const char* name : kTextMembers) {
    auto it = head.find(name);
    // An optional text may be absent from the serialized form; it is then absent from both
    // objects.
    if (it == head.end()) continue;
    // The value is moved out before the erase, since the erase destroys the member and ends the
    // iterator's use.
    if (texts) (*texts)[name] = std::move(*it);
    head.erase(it);
  }
  return head;
}

}  // namespace

// Every member lands in exactly one of the two objects, so joining them on a read gives back the
// full message.
rows::MessagePayload message_payload_of(const CanonicalMessage& m) {
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  const nlohmann::ordered_json head = head_json(m, &texts);
  return rows::MessagePayload{core::json_write_compact(head), core::json_write_compact(texts)};
}

// Goes through the same split as message_payload_of, so a head written later on its own has the
// same shape as the one first stored beside the texts.
std::string message_head_of(const CanonicalMessage& m) { return core::json_write_compact(head_json(m, nullptr)); }

namespace {

// What the clear columns of a message row say again.
struct ColumnFacts {
  // The views point into a decoded message, so a ColumnFacts must not outlive the message it was
  // made from.
  std::string_view channel_account_id;
  std::uint64_t received_at_ms = 0;
  std::string_view thread_id;
  std::string_view idempotency_key;
  std::string_view external_message_id;
};

// The columns sort, page and group the lists without the key; where the payload holds the same
// value, an edited column must not move the message.
bool columns_agree(const SqliteHubStore& store, const ColumnFacts& f, const rows::ClearColumns& c) {
  // Account and time are stored in clear and compared directly; the other three are stored as
  // blind indexes, so the payload's values are hashed under the same labels first. The time is
  // cast because the column keeps the u64 bit pattern in a signed integer: 18446744073709551615 is
  // stored as -1 and still compares equal.
  return f.channel_account_id == c.channel_account_id &&
         static_cast<std::int64_t>(f.received_at_ms) == c.received_at_ms &&
         store.blind(blind_label::thread_id, f.thread_id) == c.thread_index &&
         store.blind(blind_label::idempotency_key, f.idempotency_key) == c.idempotency_index &&
         store.blind(blind_label::external_message_id, f.external_message_id) == c.external_index;
}

// Reads a head's top-level facts as they stream past and checks each against its row's columns,
// the way columns_agree does, without building the document or keeping a copy of the texts. A
// member named twice counts by its last value, as a parsed document keeps it.
class HeadFactsCheck {
 public:
  using Json = nlohmann::ordered_json;

  // `thread_id` is the thread the row was found under: its index is the row's, so a head naming
  // it needs no keyed hash of its own.
  HeadFactsCheck(const SqliteHubStore& store, const rows::ClearColumns& clear, std::string_view thread_id)
      : store_(store), clear_(clear), thread_id_(thread_id) {}

  // Needs all five facts to have agreed. They start out false, so a head that lacks one of the
  // members fails just as one with a wrong value does.
  bool agrees() const {
    for (bool ok : agree_)
      if (!ok) return false;
    return true;
  }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  // The parser reports non-negative integers here, and this is the only callback that can mark the
  // time as agreeing. A negative, fractional or quoted time leaves it false.
  bool number_unsigned(Json::number_unsigned_t value) {
    if (depth_ == 1 && member_ == kReceived)
      agree_[kReceived] = static_cast<std::int64_t>(value) == clear_.received_at_ms;
    return scalar();
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool string(Json::string_t& value) {
    // The comparison comes before scalar(), which forgets the current member. A string given for
    // received_at_ms reaches the default case of text_agrees and counts as a mismatch.
    if (depth_ == 1 && member_ != kNone) agree_[member_] = text_agrees(member_, value);
    return scalar();
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Keys inside nested objects arrive with depth_ above 1 and are passed over, so an inner
  // "thread_id" can't stand in for the top-level one.
  bool key(Json::string_t& name) {
    member_ = kNone;
    if (depth_ != 1) return true;
    for (int i = 0; i < kFacts; ++i) {
      if (name == kNames[i]) {
        member_ = i;
        // Clearing the flag on each sighting is what makes the last value count. For
        // {"thread_id":"a","thread_id":5} the first value may set it true, the second key sets it
        // back to false, and the number leaves it there.
        agree_[i] = false;
      }
    }
    return true;
  }
  // Returning false ends the parse, so malformed JSON makes sax_parse fail and the head is not
  // counted.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The facts index both kNames and agree_, so their order must match the names below. kFacts
  // comes last and therefore equals their number, 5; a new fact goes before it, with its name at
  // the same place in the list.
  enum : int { kNone = -1, kAccount, kReceived, kThread, kKey, kExternal, kFacts };
  static constexpr const char* kNames[kFacts] = {"channel_account_id", "received_at_ms", "thread_id",
                                                 "idempotency_key", "external_message_id"};

  bool text_agrees(int member, std::string_view value) const {
    switch (member) {
      case kAccount: return value == clear_.channel_account_id;
      case kThread:
        // The plain comparison comes first to spare a keyed hash per row in the usual case. It is
        // valid only because the rows were looked up by this thread's index; a different text
        // still gets the full check.
        return value == thread_id_ || store_.blind(blind_label::thread_id, value) == clear_.thread_index;
      case kKey: return store_.blind(blind_label::idempotency_key, value) == clear_.idempotency_index;
      case kExternal: return store_.blind(blind_label::external_message_id, value) == clear_.external_index;
      default: return false;
    }
  }
  // Shared end of every plain value. At depth 1 the value belonged to the last key, so that key is
  // now used up; deeper values leave the state alone.
  bool scalar() {
    if (depth_ == 0) return false;  // the head is an object
    if (depth_ == 1) member_ = kNone;
    return true;
  }
  // A container as the value of a top-level member clears that member, so strings inside it are
  // not taken for the fact: {"thread_id":["a"]} leaves the thread flag false.
  bool open(bool object) {
    if (depth_ == 0 && !object) return false;
    if (depth_ == 1) member_ = kNone;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const SqliteHubStore& store_;
  // Held by reference, like the store, and thread_id_ is a view: the row and the thread id must
  // outlive the check, as they do in head_agrees.
  const rows::ClearColumns& clear_;
  std::string_view thread_id_;
  // 0 before the root object opens, 1 among its members, higher inside nested values.
  int depth_ = 0;
  int member_ = kNone;
  bool agree_[kFacts] = {};
};

// A head opened without its long texts agrees with its row's columns; its facts are all in it.
bool head_agrees(const SqliteHubStore& store, const rows::OpenedMessage& head, std::string_view thread_id) {
  const std::string_view text = core::as_chars(head.json.view());
  HeadFactsCheck check(store, head.clear, thread_id);
  // Both parts are needed: a parse can succeed on a head with wrong or missing facts, and the
  // flags could all be true before the text breaks off.
  return nlohmann::ordered_json::sax_parse(text.data(), text.data() + text.size(), &check) && check.agrees();
}

}  // namespace

std::expected<CanonicalMessage, HubError> message_opened(const SqliteHubStore& store,
                                                         const rows::OpenedMessage& row) {
  // The columns can only be compared after decoding, because the trusted values are those inside
  // the sealed payload.
  HUB_LET(message, decode_plain(row.json, canonical_message_decode));
  const ColumnFacts facts{message->channel_account_id, message->received_at_ms, message->thread_id,
                          message->idempotency_key, message->external_message_id};
  if (!columns_agree(store, facts, row.clear))
    return std::unexpected(HubError::store_tampered("a stored row does not match its sealed payload"));
  return std::move(*message);
}

// Names the failures that concern one row's content. Callers pass over or replace such a row,
// while other kinds, which may mean the store itself is failing, are handed up. A column mismatch
// from message_opened is StoreTampered and so belongs here.
bool message_row_unreadable(const HubError& error) {
  return error.kind() == HubErrorKind::StoreTampered || error.kind() == HubErrorKind::Serialization ||
         error.kind() == HubErrorKind::Crypto;
}

// Gives the store below a way to learn a message's place facts from JSON without knowing the
// record type. It captures nothing, so the returned reader can be kept for as long as the store
// lives.
MessagePlaceReader canonical_message_place_reader() {
  return [](std::string_view json) -> std::expected<MessagePlaceFacts, HubError> {
    auto message = canonical_message_decode(json);
    if (!message) return std::unexpected(HubError::serialization(message.error().text()));
    MessagePlaceFacts facts{message->body.sent_by_hub, message->channel_account_id,
                            message->external_message_id, std::nullopt};
    // A route place is worked out only for messages the hub did not send; for its own, route_place
    // stays empty and the flag says why.
    if (!facts.sent_by_hub) facts.route_place = message_place_for(*message);
    return facts;
  };
}

std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open(const std::string& path,
                                                                        KeyView store_key,
                                                                        const StoreOpenOptions& options) {
  return hub_store_open(path, store_key, canonical_message_place_reader(), options);
}

std::expected<std::shared_ptr<SqliteHubStore>, HubError> hub_store_open_in_memory() {
  return hub_store_open_in_memory(canonical_message_place_reader());
}

// Columns and payload come from the same record, which is what lets message_opened find them in
// agreement later. False means the id or the idempotency key was already stored, and the existing
// row is left as it is.
std::expected<bool, HubError> store_message_insert(SqliteHubStore& store,
                                                   const CanonicalMessage& m) {
  rows::MessageColumns columns{m.id,        m.channel_account_id, m.external_message_id,
                               m.idempotency_key, m.thread_id,    m.received_at_ms,
                               message_place_for(m)};
  rows::MessagePayload payload = message_payload_of(m);
  return rows::message_insert(store, columns, payload);
}

std::expected<std::optional<CanonicalMessage>, HubError> store_message_get(
    SqliteHubStore& store, std::string_view message_id) {
  return decode_opt(store, rows::message_get(store, message_id));
}

std::expected<std::optional<CanonicalMessage>, HubError> store_message_by_external_id(
    SqliteHubStore& store, std::string_view channel_account_id,
    std::string_view external_message_id) {
  return decode_opt(store, rows::message_by_external_id(store, channel_account_id, external_message_id));
}

std::expected<std::optional<CanonicalMessage>, HubError> store_message_by_idempotency(
    SqliteHubStore& store, std::string_view idempotency_key) {
  return decode_opt(store, rows::message_by_idempotency(store, idempotency_key));
}

std::expected<bool, HubError> store_message_in_place(SqliteHubStore& store,
                                                     std::string_view message_id) {
  return rows::message_in_place(store, message_id);
}

std::expected<bool, HubError> store_message_delete(SqliteHubStore& store,
                                                   std::string_view channel_account_id,
                                                   std::string_view message_id) {
  return rows::message_delete(store, channel_account_id, message_id);
}

std::expected<std::vector<CanonicalMessage>, HubError> store_thread_messages(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit) {
  return decode_all(store, rows::thread_messages(store, channel_account_id, thread_id, cursor, limit));
}

std::expected<std::vector<CanonicalMessage>, HubError> store_thread_messages_opt(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> before_ms, std::uint64_t limit) {
  return decode_all(
      store, rows::thread_messages_opt(store, channel_account_id, thread_id, before_ms, limit));
}

// Counts only rows that open and whose head agrees with its columns. Of three rows, two of them
// unread, where one unread row does not open, the answer is 2 messages and 1 unread. Working from
// heads alone avoids opening the long texts.
std::expected<ThreadCounts, HubError> store_thread_counts_that_open(SqliteHubStore& store,
                                                                  std::string_view channel_account_id,
                                                                  std::string_view thread_id) {
  HUB_LET(heads, rows::thread_heads(store, channel_account_id, thread_id));
  ThreadCounts counts;
  for (const rows::ThreadHead& row : *heads) {
    if (!row.opened) {
      // Only an unreadable row may be left out of the counts; for other errors a smaller number
      // would look like a true answer, so the call fails.
      if (!message_row_unreadable(row.opened.error())) return std::unexpected(row.opened.error());
      continue;
    }
    if (!head_agrees(store, *row.opened, thread_id)) continue;
    ++counts.messages;
    if (row.unread) ++counts.unread;
  }
  return counts;
}

std::expected<std::vector<ThreadSummary>, HubError> store_threads_page(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id,
    const std::optional<std::string>& place, const std::optional<ThreadPageCursor>& cursor,
    std::uint64_t limit) {
  HUB_LET(page, rows::threads_page(store, channel_account_id, place, cursor, limit));
  std::vector<ThreadSummary> out;
  out.reserve(page->size());
  for (auto& row : *page) {
    std::expected<CanonicalMessage, HubError> latest =
        row.latest ? message_opened(store, *row.latest) : std::unexpected(std::move(row.latest.error()));
    if (!latest && !message_row_unreadable(latest.error())) return std::unexpected(std::move(latest.error()));
    // The thread id starts empty because the row has only its blind index; the real id is known
    // once the newest message opens. The last value marks a thread whose newest message could not
    // be read.
    ThreadSummary summary{CanonicalMessage{}, std::move(row.channel_account_id), "", std::move(row.thread_index),
                          std::move(row.place), row.last_at_ms, row.message_count, row.unread_count, !latest};
    if (latest) {
      summary.thread_id = latest->thread_id;
      summary.latest = std::move(*latest);
    } else {
      // Without a readable message its row id is all that is filled in of `latest`, so the caller
      // can still name the message.
      summary.latest.id = std::move(row.latest_id);
    }
    out.push_back(std::move(summary));
  }
  return out;
}

std::expected<std::vector<ThreadPageMessage>, HubError> store_thread_message_page(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    const std::optional<MessagePageCursor>& cursor, std::uint64_t limit) {
  HUB_LET(rows, rows::thread_message_rows(store, channel_account_id, thread_id, cursor, limit));
  std::vector<ThreadPageMessage> out;
  out.reserve(rows->size());
  for (rows::PageMessage& row : *rows) {
    std::expected<CanonicalMessage, HubError> message =
        row.opened ? message_opened(store, *row.opened) : std::unexpected(std::move(row.opened.error()));
    if (!message && !message_row_unreadable(message.error())) return std::unexpected(std::move(message.error()));
    // Id and time come from the row, not the payload, so an unreadable message keeps its position
    // and can still serve as the cursor for the next page.
    ThreadPageMessage item{std::move(row.id), row.received_at_ms, std::nullopt};
    if (message) item.message = std::move(*message);
    out.push_back(std::move(item));
  }
  return out;
}

// Records a stored message that no longer reads as skipped, under the uid it was fetched with.
// False when there is nothing to go by (no row, no readable meta, no uid) or when a skipped record
// already exists.
std::expected<bool, HubError> store_message_mark_refetch(SqliteHubStore& store, std::string_view message_id,
                                                         std::uint32_t max_attempts, std::uint64_t now_ms) {
  std::string account;
  {
    // The block limits this hold of the connection to the lookup, so it has ended before the meta
    // read below goes through the store. The account is copied into a string that outlives the
    // statement.
    auto db = store.exec();
    HUB_LET(st, db->cached("SELECT channel_account_id FROM messages WHERE id = ?1"));
    HUB_TRY(bind_all(**st, message_id));
    HUB_LET(row, (*st)->step());
    if (!*row) return false;
    account = (*st)->column_text(0);
  }
  // The meta row is sealed on its own, so it usually still opens when the message does not.
  auto meta = store_message_meta_get(store, message_id);
  // A meta row that fails to open is treated like a missing one: without it there is no uid, so
  // the answer is false and not an error.
  if (!meta || !*meta) return false;
  std::optional<std::uint32_t> uid;
  // The last fetched entry with a uid wins: after fetches with uids 40 and 57 the provider id is
  // "57". A later entry without a uid does not clear it.
  for (const DeliveryTraceEntry& entry : (*meta)->delivery_trace)
    if (entry.step == DeliveryTraceStep::fetched && entry.facts && entry.facts->uid) uid = entry.facts->uid;
  if (!uid) return false;
  const std::string provider_id = std::to_string(*uid);

  auto db = store.exec();
  {
    HUB_LET(st, db->cached("SELECT 1 FROM skipped_messages WHERE channel_account_id = ?1 AND provider_id = ?2"));
    HUB_TRY(bind_all(**st, std::string_view(account), std::string_view(provider_id)));
    HUB_LET(row, (*st)->step());
    // An existing record is left untouched. The check and the write below share one hold of the
    // connection, so no other user of it can add the record in between.
    if (*row) return false;
  }
  HUB_TRY(store_skipped_record_held(store, *db, account, provider_id, "store_tampered", true, max_attempts, now_ms));
  return true;
}

std::expected<std::vector<FolderCount>, HubError> store_folder_counts(
    SqliteHubStore& store, const std::optional<std::string>& channel_account_id) {
  return rows::folder_counts(store, channel_account_id);
}

std::expected<std::uint64_t, HubError> store_thread_unread_count(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id) {
  return rows::thread_unread_count(store, channel_account_id, thread_id);
}

std::expected<std::uint64_t, HubError> store_channel_unread_count(
    SqliteHubStore& store, std::string_view channel_account_id) {
  return rows::channel_unread_count(store, channel_account_id);
}

std::expected<std::vector<std::string>, HubError> store_thread_unread_ids(
    SqliteHubStore& store, std::string_view channel_account_id, std::string_view thread_id,
    std::optional<std::uint64_t> up_to_ms) {
  return rows::thread_unread_ids(store, channel_account_id, thread_id, up_to_ms);
}

std::expected<std::optional<MessageMeta>, HubError> meta_decoded(const std::optional<core::SecretBytes>& plain) {
  if (!plain) return std::optional<MessageMeta>{};
  HUB_LET(meta, decode_plain(*plain, message_meta_decode));
  return std::optional<MessageMeta>(std::move(*meta));
}

// The columns repeat values that are also in the encoded JSON, so both must be made from the same
// MessageMeta. Without a send state the column stays empty, and a search by state won't find the
// row.
rows::MetaColumns meta_columns_of(const MessageMeta& meta) {
  rows::MetaColumns columns;
  if (meta.send_state) columns.send_state = std::string(send_state_text(*meta.send_state));
  columns.updated_at_ms = meta.updated_at_ms;
  columns.unread = meta.unread;
  return columns;
}

std::expected<std::optional<MessageMeta>, HubError> store_message_meta_get(
    SqliteHubStore& store, std::string_view message_id) {
  HUB_LET(plain, rows::meta_get(store, message_id));
  return meta_decoded(*plain);
}

std::expected<void, HubError> store_message_meta_put(SqliteHubStore& store,
                                                     std::string_view message_id,
                                                     std::string_view channel_account_id,
                                                     const MessageMeta& meta) {
  std::string json = message_meta_encode(meta);
  return rows::meta_put(store, message_id, channel_account_id, meta_columns_of(meta), json);
}

namespace {

// Wraps a change on records as one on sealed JSON. It keeps a reference to `change`, so the result
// must be used while that lives; both callers pass it straight into the call.
rows::MetaChange raw_meta_change(const MessageMetaChange& change) {
  return [&change](const std::optional<core::SecretBytes>& plain)
      -> std::expected<std::optional<rows::MetaWrite>, HubError> {
    // A payload that doesn't decode ends here, before `change` is called, so the change never
    // mistakes a broken row for a missing one.
    HUB_LET(stored, meta_decoded(plain));
    std::optional<MessageMeta> next = change(std::move(*stored));
    if (!next) return std::optional<rows::MetaWrite>{};
    rows::MetaWrite write;
    write.columns = meta_columns_of(*next);
    write.json = message_meta_encode(*next);
    return std::optional<rows::MetaWrite>(std::move(write));
  };
}

}  // namespace

std::expected<bool, HubError> store_message_meta_modify(SqliteHubStore& store, std::string_view message_id,
                                                        std::string_view channel_account_id,
                                                        const MessageMetaChange& change) {
  return rows::meta_modify(store, message_id, channel_account_id, raw_meta_change(change));
}

std::expected<bool, HubError> store_message_meta_modify_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                             std::string_view message_id,
                                                             std::string_view channel_account_id,
                                                             const MessageMetaChange& change) {
  return rows::meta_modify_held(store, db, message_id, channel_account_id, raw_meta_change(change));
}

std::expected<bool, HubError> store_message_set_unread(SqliteHubStore& store,
                                                       std::string_view message_id,
                                                       std::string_view channel_account_id,
                                                       bool unread, std::uint64_t now_ms) {
  return store_message_meta_modify(store, message_id, channel_account_id, unread_change(unread, now_ms));
}

// Captures both values by copy, so the returned change may outlive this call. It keeps the other
// members of a stored meta and starts from a default one when no row exists.
MessageMetaChange unread_change(bool unread, std::uint64_t now_ms) {
  return [unread, now_ms](std::optional<MessageMeta> stored) -> std::optional<MessageMeta> {
    // No row counts as read. Marking read with no row, or setting the value already stored,
    // returns none, so nothing is written and updated_at_ms stays; marking unread with no row
    // creates one.
    if (stored ? stored->unread == unread : !unread) return std::nullopt;
    MessageMeta meta = stored ? std::move(*stored) : MessageMeta{};
    meta.unread = unread;
    meta.updated_at_ms = now_ms;
    return meta;
  };
}

std::expected<bool, HubError> store_message_meta_delete(SqliteHubStore& store,
                                                        std::string_view message_id) {
  return rows::meta_delete(store, message_id);
}

std::expected<std::vector<std::pair<std::string, std::string>>, HubError>
store_message_meta_ids_by_state(SqliteHubStore& store, SendState state) {
  return rows::meta_ids_by_state(store, send_state_text(state));
}

std::expected<bool, HubError> store_message_already_sent(SqliteHubStore& store,
                                                         std::string_view channel_account_id,
                                                         std::string_view external_message_id) {
  return rows::message_already_sent(store, channel_account_id, external_message_id);
}

// The field compared is the sender handle, by the rule in message_sender_is. A key with no stored
// message gives false.
std::expected<bool, HubError> store_message_field_matches(SqliteHubStore& store,
                                                          std::string_view idempotency_key,
                                                          std::string_view sender) {
  HUB_LET(message, store_message_by_idempotency(store, idempotency_key));
  return message_sender_is(*message, sender);
}

std::expected<bool, HubError> store_message_awaits_triage(SqliteHubStore& store,
                                                          std::string_view idempotency_key) {
  HUB_LET(message, store_message_by_idempotency(store, idempotency_key));
  return message_awaits_triage(*message);
}

// Outer white space and ASCII case are ignored, so " Desk " matches "desk"; letters outside ASCII
// must match exactly. No message never matches.
bool message_sender_is(const std::optional<CanonicalMessage>& message, std::string_view sender) {
  return message &&
         core::iequals_ascii(core::trim_white_space(message->sender_handle), core::trim_white_space(sender));
}

// False for a missing message, for one already triaged and for one the hub sent itself.
bool message_awaits_triage(const std::optional<CanonicalMessage>& message) {
  return message && !message->triage && !message->body.sent_by_hub;
}

std::expected<bool, HubError> store_message_upsert(SqliteHubStore& store,
                                                   const CanonicalMessage& message) {
  // One hold covers the insert, the look at the stored copy and the replacement, so the comparison
  // is made against the row that is then rewritten.
  auto db = store.exec();
  return store_message_upsert_held(store, *db, message);
}

namespace {

// The richer record under the identity the stored row's columns hold.
CanonicalMessage with_stored_identity(CanonicalMessage richer, const CanonicalMessage& stored) {
  // The replacement rewrites payload and place but keeps the row's id, time and indexes. A payload
  // with its own values for these would fail columns_agree on the next read, so the stored ones
  // are copied over.
  richer.id = stored.id;
  richer.channel_account_id = stored.channel_account_id;
  richer.external_message_id = stored.external_message_id;
  richer.idempotency_key = stored.idempotency_key;
  richer.thread_id = stored.thread_id;
  richer.received_at_ms = stored.received_at_ms;
  return richer;
}

// Drops the row stored under the key (its meta stays: it belongs to the message, not the copy).
std::expected<void, HubError> drop_by_idempotency_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                       std::string_view idempotency_key) {
  HUB_LET(st, db.cached("DELETE FROM messages WHERE idempotency_key = ?1"));
  // The column holds the blind index, not the key itself, so the key is hashed under the same
  // label before it can match.
  HUB_TRY(bind_all(**st, store.blind(blind_label::idempotency_key, idempotency_key)));
  HUB_TRY((*st)->execute());
  return {};
}

}  // namespace

// Tries a plain insert first and looks at the stored copy only when that is ignored. An unreadable
// copy is dropped and replaced; a readable one gives way only to a message with more enrichment.
// True means a row was written. `tag` is passed to the inserts only, not to the replacement.
std::expected<bool, HubError> store_message_upsert_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                        const CanonicalMessage& m, rows::HeadTag* tag) {
  rows::MessageColumns columns{m.id,        m.channel_account_id, m.external_message_id,
                               m.idempotency_key, m.thread_id,    m.received_at_ms,
                               message_place_for(m)};
  rows::MessagePayload payload = message_payload_of(m);
  HUB_LET(inserted, rows::message_insert_held(store, db, columns, payload, tag));
  if (*inserted) return true;
  auto stored = decode_opt(store, rows::message_by_idempotency_held(store, db, m.idempotency_key));
  if (!stored) {
    if (!message_row_unreadable(stored.error())) return std::unexpected(std::move(stored.error()));
    // A copy that no longer opens is replaced by the one just fetched.
    HUB_TRY(drop_by_idempotency_held(store, db, m.idempotency_key));
    // The first insert wiped the texts of its payload even though it stored nothing, so they are
    // built again from the message.
    rows::MessagePayload fresh = message_payload_of(m);
    return rows::message_insert_held(store, db, columns, fresh, tag);
  }
  // The insert was ignored but no row has this idempotency key, so the clash was on the id, which
  // belongs to another message. That row is not touched.
  if (!*stored) return false;
  // Must be strictly more: a stored copy with language and triage scores 2, so a new one scoring 2
  // changes nothing and one scoring 3 replaces it. Fetching the same message again therefore
  // writes nothing.
  if (enrichment(m) <= enrichment(**stored)) return false;
  rows::MessagePayload richer = message_payload_of(with_stored_identity(m, **stored));
  return rows::message_replace_by_idempotency_held(store, db, m.idempotency_key, message_place_for(m), richer);
}

std::expected<bool, HubError> store_message_head_update_held(SqliteHubStore& store, core::sqlite::Database& db,
                                                             const CanonicalMessage& m, const rows::HeadTag& tag) {
  // An empty nonce means no head is known to swap against, so the ordinary rule below is used at
  // once.
  if (!tag.nonce.empty()) {
    std::string head = message_head_of(m);
    HUB_LET(swapped, rows::message_head_swap_held(store, db, m.id, message_place_for(m), head, tag));
    if (*swapped) return true;
  }
  // Someone else wrote the row since, or it was there before: the ordinary rule decides.
  HUB_LET(stored, decode_opt(store, rows::message_by_idempotency_held(store, db, m.idempotency_key)));
  // The row has gone in the meantime, so nothing is written: an update must not bring a deleted
  // message back.
  if (!*stored) return false;
  // `m` may come without its long texts, since the swap above writes only the head. The ordinary
  // rule may rewrite the whole payload, so the texts are taken from the stored copy first;
  // otherwise a replacement could lose them.
  CanonicalMessage whole = m;
  whole.original_text = std::move((*stored)->original_text);
  whole.body.full_text = std::move((*stored)->body.full_text);
  return store_message_upsert_held(store, db, whole);
}

}  // namespace pellacrest::hub
