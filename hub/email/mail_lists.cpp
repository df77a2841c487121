/*
 * Answers the list commands from the store and shapes the rows as JSON. Each command copies its
 * arguments into a closure that runs behind the store gate on the blocking pool, where the
 * arguments are checked before the store is read. The two paged lists ask for one row more than
 * the limit to learn whether another page follows, and build the next cursor from the last stored
 * row they keep. Rows that did not open are counted and marked on the way, so one bad row neither
 * fails a page nor stops the paging.
 */
#include "hub/email/mail_lists.hpp"

#include <algorithm>
#include <charconv>

#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/message_view.hpp"
#include "hub/orchestrator/ingest_batch.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/json_or_null.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "email-parser/stage1/stage1.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Takes digits only, so a sign, a blank or an empty text gives none, and so does a number too
// large for 64 bits: 18446744073709551615 is read, 18446744073709551616 is refused.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An absent or null member gives `fallback`; anything but a whole number in range is refused.
std::expected<std::uint64_t, core::AppError> arg_limit(const Json& args, std::uint64_t fallback, std::uint64_t max,
                                                       const char* message) {
  auto it = args.find("limit");
  if (it == args.end() || it->is_null()) return fallback;
  const std::optional<std::int64_t> n = core::json_opt_as_i64(&*it);
  // The lower bound is tested before the cast, which would turn a negative number into a huge one.
  if (!n || *n < 1 || static_cast<std::uint64_t>(*n) > max) return std::unexpected(app_error_invalid_request(message));
  return static_cast<std::uint64_t>(*n);
}

// The outer result tells a bad value from a good one; the inner optional is empty when no time
// bound was asked for.
std::expected<std::optional<std::uint64_t>, core::AppError> arg_before_ms(const Json& args) {
  auto it = args.find("beforeMs");
  if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>{};
  // Unsigned numbers are taken as they are, so a value above the signed 64-bit range is not
  // refused by the signed reading below.
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  const std::optional<std::int64_t> n = core::json_opt_as_i64(&*it);
  if (!n || *n < 0) return std::unexpected(app_error_invalid_request("beforeMs must be a whole number of milliseconds"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*n));
}

// Arguments that are not an object count as an empty one, so defaults apply and a required
// argument is reported as missing.
Json object_args(const Json& args) { return args.is_object() ? args : Json::object(); }

// Rows that did not open are left out of the page and asked for again by the next sync of
// their account; a failure to mark one only means it waits for the next list.
void mark_for_refetch(hub::SqliteHubStore& store, const std::vector<std::string>& ids) {
  // A clock set before 1970 gives a negative time, which is raised to 0 because the cast would
  // wrap it.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, core::now_unix_ms()));
  for (const std::string& id : ids) (void)hub::store_message_mark_refetch(store, id, hub::kSkippedMaxAttempts, now);
}

CommandResult folders_of(hub::SqliteHubStore& store, const std::optional<std::string>& account) {
  auto counts = hub::store_folder_counts(store, account);
  if (!counts) return std::unexpected(store_failure(counts.error()));
  return folder_counts_json(*counts);
}

CommandResult list_threads_now(HubState& state, const Json& args) {
  std::optional<std::string> destination = arg_text(args, "destination");
  if (destination && std::find(std::begin(kDestinations), std::end(kDestinations), *destination) ==
                         std::end(kDestinations)) {
    return std::unexpected(app_error_invalid_request(
        "destination must be human_inbox, needs_review, folder_newsletter, folder_transactional or "
        "quarantine_spam"));
  }
  auto limit = arg_limit(args, 50, 100, "limit must be 1..100");
  if (!limit) return std::unexpected(std::move(limit.error()));
  const std::optional<std::string> account = arg_text(args, "channelAccountId");

  std::optional<hub::ThreadPageCursor> start;
  // A cursor wins over beforeMs, which is then not even checked. A cursor that cannot be read is
  // an error, since starting again at the first page would repeat rows.
  if (auto cursor = arg_text(args, "cursor")) {
    start = thread_cursor_parse(*cursor);
    if (!start) return std::unexpected(app_error_invalid_request("cursor is not a cursor of this list"));
  } else {
    auto before = arg_before_ms(args);
    if (!before) return std::unexpected(std::move(before.error()));
    // Sorts after every account id at that time, so only older threads follow.
    if (*before) start = hub::ThreadPageCursor{"\U0010FFFF", "", **before};
  }

  hub::SqliteHubStore& store = *state.store;
  // The extra row only shows that more follow. With a limit of 50 the store is asked for 51; if 51
  // come back, hasMore is true, the last is dropped, and the next page starts after the 50th.
  auto page = hub::store_threads_page(store, account, destination, start, *limit + 1);
  if (!page) return std::unexpected(store_failure(page.error()));
  const bool has_more = page->size() > *limit;
  if (has_more) page->resize(*limit);
  Json threads = Json::array();
  std::vector<std::string> unreadable;
  for (auto& summary : *page) {
    // Left out after the page was cut to size, so a page can hold fewer threads than the limit: 50
    // rows of which 2 did not open give 48 threads and "unreadable" 2.
    if (summary.unreadable) {
      unreadable.push_back(summary.latest.id);
      continue;
    }
    // Counted from what opens, as the thread's own list shows it.
    auto counts = hub::store_thread_counts_that_open(store, summary.channel_account_id, summary.thread_id);
    // A failed count ends the whole command, before any row of this page is marked.
    if (!counts) return std::unexpected(store_failure(counts.error()));
    summary.message_count = counts->messages;
    summary.unread_count = counts->unread;
    threads.push_back(thread_item_json(store, summary));
  }
  mark_for_refetch(store, unreadable);
  Json cursor = nullptr;
  if (has_more) {
    // Taken from the stored rows and not from the answer's threads, so an unreadable last row
    // still moves the cursor on. The page cannot be empty here, as the limit is at least 1 and
    // more rows than that came back.
    const hub::ThreadSummary& last = page->back();
    cursor = thread_cursor_text({last.channel_account_id, last.thread_index, last.last_at_ms});
  }
  // Counted with the account filter but without the destination, so the counts cover all five
  // folders whichever one is listed.
  auto folders = folders_of(store, account);
  if (!folders) return folders;
  Json answer{{"threads", std::move(threads)}, {"hasMore", has_more}, {"cursor", std::move(cursor)},
              {"folders", std::move(*folders)}};
  if (!unreadable.empty()) answer["unreadable"] = unreadable.size();
  return answer;
}

CommandResult list_messages_now(HubState& state, const Json& args) {
  auto limit = arg_limit(args, 100, 200, "limit must be 1..200");
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto thread_arg = args.find("threadId");
  std::optional<std::pair<std::string, std::string>> thread;
  // The key is used exactly as sent, without the trimming arg_text does. A missing or non-text
  // threadId leaves the pair empty and is refused with the same message as a malformed one.
  if (thread_arg != args.end() && thread_arg->is_string())
    thread = thread_key_split(thread_arg->get_ref<const std::string&>());
  if (!thread) return std::unexpected(app_error_invalid_request("threadId is not a thread of this hub"));

  std::optional<hub::MessagePageCursor> start;
  if (auto cursor = arg_text(args, "cursor")) {
    start = message_cursor_parse(*cursor);
    if (!start) return std::unexpected(app_error_invalid_request("cursor is not a cursor of this list"));
  } else {
    auto before = arg_before_ms(args);
    if (!before) return std::unexpected(std::move(before.error()));
    if (*before) start = hub::MessagePageCursor{"", **before};
  }

  hub::SqliteHubStore& store = *state.store;
  auto page = hub::store_thread_message_page(store, thread->first, thread->second, start, *limit + 1);
  if (!page) return std::unexpected(store_failure(page.error()));
  const bool has_more = page->size() > *limit;
  if (has_more) page->resize(*limit);
  // The cursor follows the rows as stored, so an unreadable one never stops the paging.
  Json cursor = nullptr;
  // Has to follow the cut, so that back() is the last row of this page and not the extra one.
  if (has_more) cursor = message_cursor_text({page->back().id, page->back().received_at_ms});
  std::vector<hub::CanonicalMessage> messages;
  std::vector<std::string> unreadable;
  // Walks the page backwards because the answer lists the oldest message first while the cursor
  // row, at the end of the page, is the oldest. The id comes from the row itself, so it is there
  // even when the message did not open.
  for (auto it = page->rbegin(); it != page->rend(); ++it) {
    if (it->message) {
      messages.push_back(std::move(*it->message));
    } else {
      unreadable.push_back(it->id);
    }
  }
  mark_for_refetch(store, unreadable);
  Json answer{{"messages", message_views_collect(store, messages)}, {"hasMore", has_more},
              {"cursor", std::move(cursor)}};
  if (!unreadable.empty()) answer["unreadable"] = unreadable.size();
  return answer;
}

CommandResult list_skipped_now(HubState& state, const Json& args) {
  auto account = arg_text(args, "channelAccountId");
  if (!account) return std::unexpected(app_error_invalid_request("channelAccountId is required"));
  // An unknown account gets an error of its own, as an empty list would look like a channel with
  // nothing skipped.
  if (!channel_known(state, *account))
    return std::unexpected(core::app_error_new("unknown_channel", "no channel " + *account));
  auto rows = hub::store_skipped_list(*state.store, *account);
  if (!rows) return std::unexpected(store_failure(rows.error()));
  Json skipped = Json::array();
  for (const auto& row : *rows) skipped.push_back(skipped_message_json(row));
  return Json{{"ok", true}, {"channelAccountId", *account}, {"skipped", std::move(skipped)}};
}

}  // namespace

// The account id comes last because the reader splits at the first three colons only and leaves
// any later ones in the last part.
std::string thread_cursor_text(const hub::ThreadPageCursor& c) {
  return "t1:" + std::to_string(c.last_at_ms) + ":" + c.thread_index + ":" + c.channel_account_id;
}

std::optional<hub::ThreadPageCursor> thread_cursor_parse(std::string_view text) {
  // "t1:1700:0a1b:ch_x:y" splits into "t1", "1700", "0a1b" and "ch_x:y". Fewer than four parts or
  // another prefix is refused, so an "m1" cursor is not taken for a thread cursor.
  const auto parts = core::str_splitn_colon(text, 4);
  if (parts.size() != 4 || parts[0] != "t1") return std::nullopt;
  auto last_at = parse_u64(parts[1]);
  // The stored key must be non-empty hex, which also means that it cannot hold a colon and shift
  // the parts.
  if (!last_at || parts[2].empty() || !std::all_of(parts[2].begin(), parts[2].end(), core::is_hex_digit) ||
      parts[3].empty()) {
    return std::nullopt;
  }
  // The members are in another order than the text: account id, stored key, time.
  return hub::ThreadPageCursor{std::string(parts[3]), std::string(parts[2]), *last_at};
}

std::string message_cursor_text(const hub::MessagePageCursor& c) {
  return "m1:" + std::to_string(c.received_at_ms) + ":" + c.id;
}

std::optional<hub::MessagePageCursor> message_cursor_parse(std::string_view text) {
  // "m1:1700:ab:cd" gives the time 1700 and the id "ab:cd".
  const auto parts = core::str_splitn_colon(text, 3);
  if (parts.size() != 3 || parts[0] != "m1" || parts[2].empty()) return std::nullopt;
  auto received = parse_u64(parts[1]);
  if (!received) return std::nullopt;
  return hub::MessagePageCursor{std::string(parts[2]), *received};
}

// Goes through the text one Unicode scalar at a time, building the joined words and counting their
// scalars as it goes, so the length limit does not depend on how many bytes a character takes.
std::optional<std::string> short_preview(const hub::CanonicalMessage& message) {
  if (message.original_text == email_parser::kUnreadablePlaceholder) return std::nullopt;
  std::string joined;
  bool gap = false;
  std::string_view rest = message.original_text;
  std::size_t scalars = 0;
  while (!rest.empty()) {
    auto d = core::decode_utf8(rest);
    std::string_view piece = rest.substr(0, d->length);
    rest.remove_prefix(d->length);
    if (core::is_white_space(d->scalar)) {
      // A run of white space is only remembered here and written as one blank when the next
      // visible character comes. Leading and trailing white space therefore vanish: "  a \n b "
      // becomes "a b" and counts 3 scalars.
      gap = !joined.empty();
      continue;
    }
    if (gap) {
      joined += ' ';
      ++scalars;
      gap = false;
    }
    joined.append(piece);
    ++scalars;
  }
  if (joined.empty()) return std::nullopt;
  // A text of exactly 160 is kept whole. One of 161 is cut to 159 and gets the ellipsis, so the
  // result never exceeds 160.
  if (scalars <= 160) return joined;
  std::string cut(core::take_scalars(joined, 159));
  cut += "\u2026";
  return cut;
}

// Joins the thread's own numbers with details of its newest message. lastAtMs is the time the
// cursor pages by, while lastDateMs is the date held in the message body and null when there is
// none. Finding lastDirection can read the store, so this costs lookups for each thread.
Json thread_item_json(hub::SqliteHubStore& store, const hub::ThreadSummary& s) {
  const hub::CanonicalMessage& m = s.latest;
  return Json{{"threadId", join_with_colon(s.channel_account_id, s.thread_id)},
              {"channelAccountId", s.channel_account_id},
              {"subject", core::json_or_null(m.subject)},
              {"lastSenderName", core::json_or_null(m.sender_name)},
              {"lastSenderHandle", m.sender_handle},
              {"lastAtMs", s.last_at_ms},
              {"messageCount", s.message_count},
              {"unreadCount", s.unread_count},
              {"destination", s.place},
              {"preview", core::json_or_null(short_preview(m))},
              {"lastDirection", vadu_message_filtered_out(store, m) ? "out" : "in"},
              {"lastDateMs", m.body.date_ms ? Json(*m.body.date_ms) : Json(nullptr)}};
}

// Goes by the fixed list of places and not by the counts, so a folder without a count still
// appears with zeros and a count for any other place is left out.
Json folder_counts_json(const std::vector<hub::FolderCount>& counts) {
  Json out = Json::object();
  for (std::string_view place : kDestinations) {
    Json entry{{"threads", 0}, {"unread", 0}};
    for (const auto& c : counts) {
      if (c.place == place) entry = Json{{"threads", c.threads}, {"unread", c.unread}};
    }
    out[std::string(place)] = std::move(entry);
  }
  return out;
}

Json skipped_message_json(const hub::SkippedRow& row) {
  Json out{{"id", row.provider_id},      {"reason", row.reason},     {"firstAtMs", row.first_at_ms},
           {"lastAtMs", row.last_at_ms}, {"attempts", row.attempts}, {"final", row.final}};
  // Envelope members that are not known are left out altogether, where a thread item would give
  // null.
  if (row.envelope) {
    const hub::SkipEnvelope& e = *row.envelope;
    if (e.from) out["from"] = *e.from;
    if (e.from_name) out["fromName"] = *e.from_name;
    if (e.subject) out["subject"] = *e.subject;
    if (e.date_ms) out["dateMs"] = *e.date_ms;
  }
  return out;
}

core::Task<CommandResult> list_threads(HubStateHandle state, Json args) {
  // The closure owns its copy of the handle and of the arguments, because this function returns
  // the task before the work has run and its own parameters are gone by then. The other list
  // commands do the same.
  auto work = [state, args = object_args(args)] { return list_threads_now(*state, args); };
  return run_gated(state, std::move(work));
}

core::Task<CommandResult> list_messages(HubStateHandle state, Json args) {
  auto work = [state, args = object_args(args)] { return list_messages_now(*state, args); };
  return run_gated(state, std::move(work));
}

core::Task<CommandResult> folder_counts(HubStateHandle state, Json args) {
  // The return type is written out because the two returns differ: one passes on the failed
  // result, the other gives plain JSON.
  auto work = [state, args = object_args(args)]() -> CommandResult {
    auto folders = folders_of(*state->store, arg_text(args, "channelAccountId"));
    if (!folders) return folders;
    return Json{{"ok", true}, {"folders", std::move(*folders)}};
  };
  return run_gated(state, std::move(work));
}

core::Task<CommandResult> list_skipped_messages(HubStateHandle state, Json args) {
  auto work = [state, args = object_args(args)] { return list_skipped_now(*state, args); };
  return run_gated(state, std::move(work));
}

}  // namespace pellacrest::hub
