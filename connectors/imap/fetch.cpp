#include "connectors/imap/fetch.hpp"

#include <algorithm>
#include <deque>
#include <exception>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Body fetches written ahead of the reply being read: enough to cover a round trip to a distant
// server while bodies of a few dozen KB arrive.
constexpr std::size_t kFetchesInFlight = 32;

// Bodies handed to the parse and not yet handed on: enough to keep the parse busy
// while the replies are read.
constexpr std::size_t kParsesAhead = 4;

// Four header fields never need more than this.
constexpr std::uint64_t kHeaderFieldsAllowance = 1048576;

bool is_no_body(const ImapResult<FetchOutcome>& r) { return r && std::holds_alternative<FetchNoBody>(*r); }

bool is_transport(const ConnectorError& e) { return e.get_if<connector_errors::Transport>() != nullptr; }

// A body's stage-1 result before it lands in the sink; none when the parse refused it.
struct HandOff {
  std::uint32_t uid = 0;
  std::optional<FetchedMessage> message;
  bool unreadable = false;
};

// Touches nothing but its arguments, so it may run on another thread.
HandOff prepare_hand_off(FetchedBody body, std::uint32_t uid, const ImapConfig& config) {
  HandOff out;
  out.uid = uid;
  const std::int64_t fetched_at = core::now_unix_ms();
  auto parsed = email_parser::email_parse_stage1(body.raw, config.channel_account_id, config.host);
  if (!parsed) return out;
  out.unreadable = parsed->message.unreadable;

  const std::int64_t received_at =
      fetch_received_at_ms(body.internal_date_ms, uid, parsed->message.date_ms, core::now_unix_ms());
  FetchedMessage m = fetched_message_of(std::move(*parsed), body.raw, config.channel_account_id, config.folder, uid);
  m.received_at_ms = received_at;
  m.fetched_at_ms = fetched_at;
  m.parsed_at_ms = core::now_unix_ms();
  out.message = std::move(m);
  return out;
}

void apply_hand_off(HandOff h, FetchSink& sink) {
  if (!h.message) {
    sink.skips.push_back({h.uid, "parse_failed"});
    return;
  }
  // The message is still handed on; the skip tells the person it could not be read here.
  if (h.unreadable) {
    sink.skips.push_back({h.uid, "unreadable_mime"});
    sink.delivered_keys[h.uid] = h.message->thread_key;
  }
  sink.messages.push_back(std::move(*h.message));
}

// One body's parse on the pool's thread while the fetch reads on. Shared with the pool's job, so
// a fetch cancelled meanwhile leaves the job nothing dangling.
struct ParseJob {
  explicit ParseJob(const asio::any_io_executor& executor, std::size_t size) : done(executor, 1), bytes(size) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::size_t bytes = 0;  // of the body
  std::optional<HandOff> out;  // written by the job before it signals done
  std::exception_ptr error;
};

std::shared_ptr<ParseJob> start_parse(asio::thread_pool& pool, const asio::any_io_executor& executor, FetchedBody body,
                                      std::uint32_t uid, const ImapConfig& config) {
  auto job = std::make_shared<ParseJob>(executor, body.raw.size());
  asio::post(pool, [job, body = std::move(body), uid, &config]() mutable {
    try {
      job->out.emplace(prepare_hand_off(std::move(body), uid, config));
    } catch (...) {
      job->error = std::current_exception();
    }
    job->done.try_send(boost::system::error_code{});
  });
  return job;
}

awaitable<HandOff> finish_parse(std::shared_ptr<ParseJob> job) {
  co_await job->done.async_receive(asio::use_awaitable);
  if (job->error) std::rethrow_exception(job->error);
  co_return std::move(*job->out);
}

// The caller's parse threads, else one of the fetch's own.
asio::thread_pool& parser_for(asio::thread_pool*& parser, std::optional<asio::thread_pool>& own) {
  if (parser == nullptr) parser = &own.emplace(1);
  return *parser;
}

// Hands the parsed bodies on in the order they came until at most `keep` wait, holding no
// more than `bytes` of bodies.
awaitable<void> hand_off_parsed(std::deque<std::shared_ptr<ParseJob>>& parsing, FetchSink& sink, std::size_t keep,
                                std::uint64_t bytes) {
  const auto held = [&parsing] {
    std::uint64_t sum = 0;
    for (const auto& job : parsing) sum += job->bytes;
    return sum;
  };
  while (!parsing.empty() && (parsing.size() > keep || held() > bytes)) {
    std::shared_ptr<ParseJob> job = std::move(parsing.front());
    parsing.pop_front();
    HandOff parsed = co_await finish_parse(std::move(job));
    apply_hand_off(std::move(parsed), sink);
  }
}

// A body fetch on the way, with its place in the UID list.
struct InFlight : ImapPendingFetch {
  std::size_t index = 0;
};

std::uint64_t held_ahead(const std::deque<InFlight>& pending) {
  std::uint64_t sum = 0;
  for (const InFlight& p : pending) sum += p.held;
  return sum;
}

// A server may run pipelined fetches at once and send their data before an earlier tagged
// line: each FETCH record goes to the pending fetch of its UID. A record of no pending UID, or
// without one, goes to the head, as it would in the head's own reply.
void distribute(std::vector<ImapReplyItem> items, InFlight& head, std::deque<InFlight>& pending,
                const std::vector<std::uint32_t>& uids) {
  InFlight* current = &head;
  for (ImapReplyItem& item : items) {
    if (const auto* line = std::get_if<ImapLine>(&item); line != nullptr && line->text.starts_with('*')) {
      current = &head;
      if (is_fetch_line(line->text)) {
        if (auto uid = fetch_line_uid(line->text)) {
          for (InFlight& p : pending) {
            if (uids[p.index] == *uid) {
              current = &p;
              break;
            }
          }
        }
      }
    }
    current->items.push_back(std::move(item));
  }
  for (InFlight& p : pending) {
    if (p.refetch) p.items.clear();
  }
}

// Sorts each line as distribute will, before its literal is read: a record of a fetch read
// ahead is dropped, and that fetch marked to go out again, once keeping it would take the
// bodies held ahead past the limit. While the head itself is to go out again, its records go.
ImapLineFilter read_ahead_filter(InFlight& head, std::deque<InFlight>& pending, const std::vector<std::uint32_t>& uids,
                                 std::uint64_t limit) {
  return [&head, &pending, &uids, limit, current = &head](std::string_view line, std::uint64_t literal) mutable {
    if (line.starts_with('*')) {
      current = &head;
      if (is_fetch_line(line)) {
        if (auto uid = fetch_line_uid(line)) {
          for (InFlight& p : pending) {
            if (uids[p.index] == *uid) {
              current = &p;
              break;
            }
          }
        }
      }
    }
    if (current == &head) return !head.refetch;
    if (!current->refetch && held_ahead(pending) + literal <= limit) {
      current->held += literal;
      return true;
    }
    current->refetch = true;
    current->held = 0;
    return false;
  };
}

// The pending fetches whose tagged line has not come, after the head when it is one of them.
void incomplete(InFlight* head, std::deque<InFlight>& pending, std::vector<std::string>& tags,
                std::vector<InFlight*>& owners) {
  if (head != nullptr && head->tag && !head->status) {
    tags.push_back(*head->tag);
    owners.push_back(head);
  }
  for (InFlight& p : pending) {
    if (p.tag && !p.status) {
      tags.push_back(*p.tag);
      owners.push_back(&p);
    }
  }
}

// The head's reply as if it had been the only command on the way. Each read is bounded as one
// command is, and may cost what every fetch it may carry data of may cost.
// A head whose records were dropped is read to its tagged line, then written again; its new
// reply comes after those of the fetches still pending.
awaitable<ImapResult<ImapReply>> read_head(ImapConnection& connection, InFlight& head, std::deque<InFlight>& pending,
                                           const std::vector<std::uint32_t>& uids, std::uint64_t read_ahead_limit) {
  for (;;) {
    if (!head.tag) co_return std::unexpected(head.tag.error());
    while (!head.status) {
      std::vector<std::string> tags;
      std::vector<InFlight*> owners;
      incomplete(&head, pending, tags, owners);
      const ImapReplyShape shape{kImapLiteralLimit * tags.size(), ImapKeep::fetch};
      auto got = co_await imap_receive_any(connection, std::move(tags), shape,
                                           read_ahead_filter(head, pending, uids, read_ahead_limit));
      if (!got) co_return std::unexpected(got.error());
      distribute(std::move(got->reply.items), head, pending, uids);
      owners[got->which]->status = got->reply.status;
      owners[got->which]->code = std::move(got->reply.code);
    }
    if (!head.refetch) break;
    InFlight again;
    again.index = head.index;
    again.uid = head.uid;
    again.tag = co_await imap_send(connection, imap_fetch_body_command(uids[head.index]));
    head = std::move(again);
  }
  ImapReply reply;
  reply.status = *head.status;
  reply.code = std::move(head.code);
  reply.items = std::move(head.items);
  co_return reply;
}

// Reads the pending fetches to their tagged lines and drops all they brought, so that the
// connection can carry the next command; none of them is handled. The first failure is answered.
awaitable<ImapResult<void>> drain(ImapConnection& connection, std::deque<InFlight>& pending) {
  std::vector<ImapPendingFetch*> open;
  for (InFlight& p : pending) open.push_back(&p);
  ImapResult<void> out = co_await imap_drain_fetches(connection, std::move(open));
  pending.clear();
  co_return out;
}

// The fetches an earlier pass wrote ahead are taken over when they are the first of the list
// and within the budget; others stay with the connection, which drains them before the next
// command it carries.
void take_fetches_ahead(ImapConnection& connection, const std::vector<std::uint32_t>& uids, std::uint64_t budget,
                        std::deque<InFlight>& pending) {
  std::deque<ImapPendingFetch>& ahead = connection.fetches_ahead();
  if (ahead.empty() || ahead.size() > std::min<std::uint64_t>(uids.size(), budget)) return;
  if (!std::equal(ahead.begin(), ahead.end(), uids.begin(),
                  [](const ImapPendingFetch& f, std::uint32_t uid) { return f.uid == uid; })) {
    return;
  }
  for (ImapPendingFetch& f : ahead) {
    InFlight entry;
    static_cast<ImapPendingFetch&>(entry) = std::move(f);
    entry.index = pending.size();
    pending.push_back(std::move(entry));
  }
  ahead.clear();
}

// The header literal of uid in a FETCH reply: the first literal announced at the end of a
// "* … FETCH" line for that UID (or without one) that names BODY[HEADER.FIELDS.
std::optional<core::Bytes> header_block(const ImapReply& reply, std::uint32_t uid) {
  bool announced = false;
  for (const auto& item : reply.items) {
    if (const auto* line = std::get_if<ImapLine>(&item)) {
      const std::string& t = line->text;
      announced = false;
      if (!t.starts_with('*') || !is_fetch_line(t) || !imap_literal_size(t)) continue;
      if (auto u = fetch_line_uid(t); u && *u != uid) continue;
      announced = core::icontains_ascii(t, "BODY[HEADER.FIELDS");
    } else if (announced) {
      return std::get<ImapLiteral>(item).bytes;
    }
  }
  return std::nullopt;
}

// The pass's connection is given up by now; a second one reads the header fields alone.
awaitable<void> envelope_fallback(std::uint32_t uid, const ImapConfig& config, FetchSink& sink,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  ImapConfig fresh_config = config;
  auto fresh = co_await imap_connect_and_login(std::move(fresh_config));
  if (!fresh) co_return;
  fresh->set_deadline(deadline);
  std::optional<core::Bytes> header;
  bool usable = true;
  auto selected = co_await imap_select_mailbox(*fresh, "EXAMINE", config.folder);
  if (!selected) {
    usable = !is_transport(selected.error());
  } else if (selected->uidvalidity == sink.expected_uidvalidity) {
    auto reply = co_await imap_command(
        *fresh, fmt::format("UID FETCH {} (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE MESSAGE-ID)])", uid),
        std::nullopt, ImapReplyShape{kHeaderFieldsAllowance, ImapKeep::fetch});
    if (!reply) {
      usable = false;
    } else if (reply->status == ImapStatus::ok) {
      header = header_block(*reply, uid);
    }
  }
  // After a failed exchange the connection's state is unknown: dropped without LOGOUT.
  if (usable) co_await imap_logout(*fresh);
  fresh->stream().close();
  if (!header) co_return;
  if (auto envelope = imap_header_summary(*header)) sink.envelopes[uid] = std::move(*envelope);
}

}  // namespace

FetchedMessage fetched_message_of(email_parser::ParsedStage1 parsed, core::ByteView raw,
                                  std::string channel_account_id, std::string folder, std::uint32_t uid) {
  FetchedMessage m;
  m.channel_account_id = std::move(channel_account_id);
  m.message_id = email_parser::stage1_message_id(parsed.message, raw);
  m.thread_key = parsed.thread_key;
  if (parsed.message.from) {
    m.from = parsed.message.from->address;
    m.from_name = parsed.message.from->name;
  }
  if (!parsed.message.to.empty()) m.to = parsed.message.to.front().address;
  m.new_text = std::move(parsed.new_part.new_text);
  m.subject = parsed.message.subject;
  m.thread_ref = parsed.threading.ids.empty() ? parsed.threading.subject_participants_key : parsed.threading.ids.front();
  m.folder = std::move(folder);
  m.uid = uid;
  m.parsed = std::move(parsed);
  // Nothing past the parse reads the whole text, the HTML forms or an uncut full text again
  // (new_text and a cut full text stand for them, the signals are taken), and a pass holds a
  // few chunks of messages at a time.
  std::string().swap(m.parsed.message.text);
  if (m.parsed.new_part.new_part_end >= m.parsed.new_part.full_text.size()) std::string().swap(m.parsed.new_part.full_text);
  m.parsed.message.html.reset();
  m.parsed.message.html_sanitized.reset();
  return m;
}

// Several body fetches are on the way at once and a few bodies are parsed while the next replies
// arrive, yet every UID is handled in list order exactly as one command at a time would: the
// bodies are handed on in order and before any other outcome, the waits for a missing body come after
// the replies read ahead were dropped (those UIDs are fetched again afterwards), and nothing
// read past a stop is handed on.
awaitable<std::uint64_t> imap_fetch_parse(std::vector<std::uint32_t> uids, ImapConnection& connection,
                                          const ImapConfig& config, FetchSink& sink) {
  const auto deadline = connection.deadline();
  const auto executor = co_await asio::this_coro::executor;
  // The UID is not at fault when the pass runs out of time: no retry marker, no skip.
  const auto timed_out = [&sink] {
    sink.pass_timed_out = true;
    sink.broken = true;
  };
  const auto past_stop = [&sink] {
    return sink.stop_fetching_at && std::chrono::steady_clock::now() >= *sink.stop_fetching_at;
  };
  std::uint64_t handled = 0;
  std::size_t next = 0;          // the next UID to write a fetch for
  std::deque<InFlight> pending;  // written, reply not read, in the order written
  std::optional<asio::thread_pool> own_parser;
  asio::thread_pool* parser = sink.parser;
  std::deque<std::shared_ptr<ParseJob>> parsing;  // bodies in the parse, in list order
  const auto parse = [&](FetchedBody body, std::uint32_t uid) {
    parsing.push_back(start_parse(parser_for(parser, own_parser), executor, std::move(body), uid, config));
  };
  take_fetches_ahead(connection, uids, sink.budget, pending);
  next = pending.size();
  // Past the budget, fetches for the pass that goes on from the rest of the list, at most what
  // that pass may take.
  const std::uint64_t ahead_allowed = sink.write_ahead ? sink.budget : 0;
  bool write_failed = false;

  for (;;) {
    if (sink.budget == 0 || sink.broken) break;
    // Never more on the way than the budget may still take (each reply costs at most one unit)
    // and those written ahead for the next pass. Nor while the bodies held ahead take half the
    // read-ahead limit: more would likely be dropped and fetched twice.
    while (!write_failed && next < uids.size() &&
           pending.size() < std::min<std::uint64_t>(kFetchesInFlight, sink.budget + ahead_allowed) &&
           (pending.empty() || held_ahead(pending) < sink.read_ahead_limit / 2) && !past_stop()) {
      auto tag = co_await imap_send(connection, imap_fetch_body_command(uids[next]));
      // The failure becomes that UID's outcome in its turn; nothing more goes out (a write on a
      // broken stream may hang until the time-out).
      write_failed = !tag.has_value();
      InFlight entry;
      entry.index = next;
      entry.uid = uids[next];
      entry.tag = std::move(tag);
      pending.push_back(std::move(entry));
      ++next;
    }
    if (pending.empty()) break;
    // No UID is handled once too little time is left for one fetch. Replies still on the way are
    // left unread, so the connection cannot carry another command.
    if (past_stop()) {
      sink.broken = true;
      break;
    }
    InFlight head = std::move(pending.front());
    pending.pop_front();
    const std::uint32_t uid = uids[head.index];
    const bool second_try = sink.old_retry == uid;

    ImapResult<ImapReply> reply = co_await read_head(connection, head, pending, uids, sink.read_ahead_limit);
    ImapResult<FetchOutcome> result;
    if (reply) {
      result = imap_fetch_outcome(*reply, uid);
    } else {
      result = std::unexpected(reply.error());
    }
    // A body goes to the parse while the next replies are read; any other outcome waits for
    // the bodies before it to be handed on.
    if (result && std::holds_alternative<FetchedBody>(*result)) {
      parse(std::get<FetchedBody>(std::move(*result)), uid);
      co_await hand_off_parsed(parsing, sink, kParsesAhead, sink.read_ahead_limit);
      ++handled;
      --sink.budget;
      continue;
    }
    co_await hand_off_parsed(parsing, sink, 0, 0);

    if (!pending.empty() && is_no_body(result) && !second_try) {
      next = head.index + 1;
      auto drained = co_await drain(connection, pending);
      if (!drained) {
        if (imap_pass_timed_out(drained.error())) {
          timed_out();
          co_return handled;
        }
        // As a failed NOOP during the waits would: the connection is given up.
        sink.broken = true;
      }
    }

    if (is_no_body(result) && !second_try && !sink.broken) {
      // A body can lag behind the search on some servers: wait, keep the session alive, retry.
      for (std::uint64_t wait : config.fetch_retry_waits_ms) {
        if (deadline && std::chrono::steady_clock::now() + std::chrono::milliseconds(wait) > *deadline) {
          timed_out();
          co_return handled;
        }
        co_await core::sleep_for(std::chrono::milliseconds(wait));
        auto noop = co_await imap_noop(connection);
        if (!noop) {
          if (imap_pass_timed_out(noop.error())) {
            timed_out();
            co_return handled;
          }
          if (is_transport(noop.error())) sink.broken = true;
          break;
        }
        result = co_await imap_fetch_body(connection, uid);
        if (!is_no_body(result)) break;
      }
    }
    if (!result && imap_pass_timed_out(result.error())) {
      timed_out();
      co_return handled;
    }

    if (is_no_body(result)) {
      if (!second_try) {
        sink.new_retry = uid;
        sink.no_body_stop = true;
        co_return handled;
      }
      // Missing in two passes in a row: reported, so it is seen and can be fetched again later.
      sink.skips.push_back({uid, "fetch_failed_twice"});
    } else if (!result) {
      if (is_transport(result.error())) {
        sink.broken = true;
        if (!second_try) {
          sink.new_retry = uid;
          co_return handled;
        }
        sink.skips.push_back({uid, "fetch_failed_twice"});
      } else {
        sink.broken = true;
        // Given up before the second connection: the server may still be sending the body.
        connection.stream().close();
        sink.skips.push_back({uid, "malformed_or_too_large"});
        co_await envelope_fallback(uid, config, sink, deadline);
      }
    } else if (std::holds_alternative<FetchRejected>(*result)) {
      sink.skips.push_back({uid, "fetch_rejected"});
    } else {
      parse(std::get<FetchedBody>(std::move(*result)), uid);  // a body that came after the waits
    }
    ++handled;
    --sink.budget;
  }
  co_await hand_off_parsed(parsing, sink, 0, 0);
  // Left on the way with the budget used up: the next pass's, kept with the connection. One that
  // could not be written leaves the connection unusable.
  if (!sink.broken && !pending.empty()) {
    if (std::any_of(pending.begin(), pending.end(), [](const InFlight& p) { return !p.tag; })) {
      sink.broken = true;
    } else {
      for (InFlight& p : pending) connection.fetches_ahead().push_back(std::move(static_cast<ImapPendingFetch&>(p)));
    }
  }
  co_return handled;
}

}  // namespace pellacrest::connectors
