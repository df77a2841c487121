#include "connectors/imap/fetch.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Four header fields never need more than this.
constexpr std::uint64_t kHeaderFieldsAllowance = 1048576;

bool is_no_body(const ImapResult<FetchOutcome>& r) { return r && std::holds_alternative<FetchNoBody>(*r); }

bool is_transport(const ConnectorError& e) { return e.get_if<connector_errors::Transport>() != nullptr; }

void hand_off(FetchedBody body, std::uint32_t uid, const ImapConfig& config, FetchSink& sink) {
  const std::int64_t fetched_at = core::now_unix_ms();
  auto parsed = email_parser::email_parse_stage1(body.raw, config.channel_account_id, config.host);
  if (!parsed) {
    sink.skips.push_back({uid, "parse_failed"});
    return;
  }
  const bool unreadable = parsed->message.unreadable;
  // The message is still handed on; the skip tells the person it could not be read here.
  if (unreadable) sink.skips.push_back({uid, "unreadable_mime"});

  FetchedMessage m;
  m.received_at_ms = fetch_received_at_ms(body.internal_date_ms, uid, parsed->message.date_ms, core::now_unix_ms());
  m.channel_account_id = config.channel_account_id;
  m.message_id = email_parser::stage1_message_id(parsed->message, body.raw);
  m.thread_key = parsed->thread_key;
  if (parsed->message.from) {
    m.from = parsed->message.from->address;
    m.from_name = parsed->message.from->name;
  }
  if (!parsed->message.to.empty()) m.to = parsed->message.to.front().address;
  m.new_text = parsed->new_part.new_text;
  m.subject = parsed->message.subject;
  m.thread_ref = parsed->threading.ids.empty() ? parsed->threading.subject_participants_key
                                               : parsed->threading.ids.front();
  m.folder = config.folder;
  m.uid = uid;
  m.fetched_at_ms = fetched_at;
  m.parsed = std::move(*parsed);
  m.parsed_at_ms = core::now_unix_ms();
  if (unreadable) sink.delivered_keys[uid] = m.thread_key;
  sink.messages.push_back(std::move(m));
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

awaitable<std::uint64_t> imap_fetch_parse(std::vector<std::uint32_t> uids, ImapConnection& connection,
                                          const ImapConfig& config, FetchSink& sink) {
  const auto deadline = connection.deadline();
  // The UID is not at fault when the pass runs out of time: no retry marker, no skip.
  const auto timed_out = [&sink] {
    sink.pass_timed_out = true;
    sink.broken = true;
  };
  std::uint64_t handled = 0;
  for (std::uint32_t uid : uids) {
    if (sink.budget == 0 || sink.broken) break;
    if (sink.stop_fetching_at && std::chrono::steady_clock::now() >= *sink.stop_fetching_at) break;
    const bool second_try = sink.old_retry == uid;
    auto result = co_await imap_fetch_body(connection, uid);
    if (is_no_body(result) && !second_try) {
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
      hand_off(std::get<FetchedBody>(std::move(*result)), uid, config, sink);
    }
    ++handled;
    --sink.budget;
  }
  co_return handled;
}

}  // namespace pellacrest::connectors
