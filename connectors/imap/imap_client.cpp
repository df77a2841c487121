/*
 * Drives an IMAP session over one stream: connect, TLS, login, folder selection, search and fetch,
 * built from tagged commands and their replies. imap_command arms a time-out, writes the line and
 * lets read_tagged collect the answer, while imap_send and imap_receive_any split those halves so
 * that several fetches can be in flight. The connection carries the shared state: the stream, the
 * tag counter, the deadline and the fetches written ahead, whose replies are read off before
 * imap_command or imap_send writes. Login comes after the greeting and, unless TLS starts at once,
 * after STARTTLS.
 */
#include "connectors/imap/imap_client.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <boost/asio/this_coro.hpp>

#include "connectors/tls/tls_config.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr std::size_t kGreetingLines = 16;
constexpr ImapReplyShape kNoUntagged{0, ImapKeep::none};

ConnectorError imap_protocol_error(std::string message) { return ConnectorError::protocol("imap", std::move(message)); }

// Line reader failures as the protocol layer words them; the time-out text is the step's.
ConnectorError line_error(const StreamError& e, std::string_view timeout_text) {
  switch (e.kind) {
    case StreamErrorKind::timed_out:
      return ConnectorError::transport(std::string(timeout_text));
    case StreamErrorKind::closed:
      return ConnectorError::transport("IMAP server closed the connection");
    // A line cut short is reported like one past the limit; literal_error words truncation as a
    // closed connection instead, since a counted read that falls short means the bytes stopped
    // coming.
    case StreamErrorKind::overlong:
    case StreamErrorKind::truncated:
      return imap_protocol_error("overlong IMAP protocol line");
    default:
      return ConnectorError::transport(e.text);
  }
}

ConnectorError write_error(const StreamError& e, std::string_view timeout_text) {
  if (e.kind == StreamErrorKind::timed_out) return ConnectorError::transport(std::string(timeout_text));
  return ConnectorError::transport(e.text);
}

awaitable<ImapResult<std::string>> read_line_bounded(ImapConnection& c, std::string_view timeout_text) {
  auto raw = co_await c.stream().read_line(kImapMaxLine);
  if (!raw) co_return std::unexpected(line_error(raw.error(), timeout_text));
  co_return imap_line_text(*raw);
}

// PREAUTH and OK both end the wait, but only PREAUTH sets the flag that makes imap_authenticate
// skip the login and imap_connect turn down STARTTLS. Other lines are passed over, and BYE counts
// as a transport failure rather than a protocol one.
awaitable<ImapResult<void>> read_greeting(ImapConnection& c) {
  for (std::size_t i = 0; i < kGreetingLines; ++i) {
    auto line = co_await read_line_bounded(c, "imap greeting timed out");
    if (!line) co_return std::unexpected(line.error());
    if (line->starts_with("* PREAUTH")) {
      c.set_preauthenticated(true);
      co_return ImapResult<void>{};
    }
    if (line->starts_with("* OK")) co_return ImapResult<void>{};
    if (line->starts_with("* BYE")) {
      co_return std::unexpected(ConnectorError::transport("IMAP server refused the session (BYE)"));
    }
  }
  co_return std::unexpected(imap_protocol_error("missing IMAP greeting"));
}

awaitable<ImapResult<void>> tls_handshake(MailStream& stream, const ImapConfig& config,
                                          std::chrono::milliseconds timeout) {
  auto tls = tls_client_config(config.extra_ca_pem, config.host);
  if (!tls) co_return std::unexpected(tls.error());
  // Checked before any byte of the handshake, so a bad host name is reported as a configuration
  // error and not as a TLS failure; the invalid_name branch below gives the same answer if the
  // stream is the one to object.
  if (!is_tls_server_name(config.host)) {
    co_return std::unexpected(ConnectorError::invalid_config("invalid IMAP TLS host name `" + config.host + "`"));
  }
  stream.set_timeout(timeout);
  auto done = co_await stream.start_tls(*tls, config.host);
  if (!done) {
    const StreamError& e = done.error();
    if (e.kind == StreamErrorKind::timed_out) co_return std::unexpected(ConnectorError::transport("imap TLS handshake timed out"));
    if (e.kind == StreamErrorKind::invalid_name) {
      co_return std::unexpected(ConnectorError::invalid_config("invalid IMAP TLS host name `" + config.host + "`"));
    }
    co_return std::unexpected(ConnectorError::transport("imap TLS: " + e.text));
  }
  co_return ImapResult<void>{};
}

ConnectorError literal_error(const StreamError& e, std::string_view timeout_text) {
  if (e.kind == StreamErrorKind::closed || e.kind == StreamErrorKind::truncated) {
    return ConnectorError::transport("IMAP server closed the connection");
  }
  return line_error(e, timeout_text);
}

awaitable<ImapResult<std::string>> write_tagged(ImapConnection& c, const std::string& command,
                                                std::string_view timeout_text) {
  std::string tag = c.take_tag();
  std::string line = tag + " " + command + "\r\n";
  if (auto w = co_await c.stream().write_all(core::as_bytes(line)); !w) {
    co_return std::unexpected(write_error(w.error(), timeout_text));
  }
  co_return tag;
}

// Every byte read counts against the reply's budget, kept or dropped, so neither a flood of
// lines nor a run of literals can grow one reply without bound.
// Reads up to the tagged line of any of tags (which one is put in *which).
awaitable<ImapResult<ImapReply>> read_tagged(ImapConnection& c, std::span<const std::string> tags,
                                             std::optional<core::Bytes> payload, ImapReplyShape shape,
                                             std::string_view timeout_text, std::size_t* which = nullptr,
                                             const ImapLineFilter& keep_line = {}) {
  const std::uint64_t budget = shape.literal_allowance + kImapReplyLineBudget;
  const auto over_budget = [&] {
    return std::unexpected(imap_protocol_error("IMAP reply exceeds " + std::to_string(budget) + " bytes"));
  };
  // Only these shapes store a literal's bytes. Under the others the bytes are still read off the
  // stream and thrown away, because the next line starts right after them.
  const bool literals_follow_lines =
      shape.keep == ImapKeep::all || shape.keep == ImapKeep::list || shape.keep == ImapKeep::fetch;
  bool payload_sent = false;
  std::uint64_t used = 0;
  ImapReply reply;
  while (true) {
    auto raw = co_await c.stream().read_line(kImapMaxLine);
    if (!raw) co_return std::unexpected(line_error(raw.error(), timeout_text));
    used += raw->size();
    if (used > budget) co_return over_budget();
    std::string text = imap_line_text(*raw);
    if (text.starts_with('+')) {
      core::Bytes answer;
      // The first continuation request gets the payload, each later one an empty line. With
      // XOAUTH2 a server that refuses the token sends a further request holding the error, and
      // waits for that empty answer before it closes with its tagged NO.
      if (!payload_sent && payload) answer = *payload;
      payload_sent = true;
      answer.push_back('\r');
      answer.push_back('\n');
      if (auto w = co_await c.stream().write_all(answer); !w) {
        co_return std::unexpected(write_error(w.error(), timeout_text));
      }
      continue;
    }
    bool tagged = false;
    for (std::size_t i = 0; i < tags.size() && !tagged; ++i) {
      if (auto status = imap_tagged_status(text, tags[i])) {
        reply.status = *status;
        reply.code = imap_response_code(text, tags[i]);
        // The index refers to the tags argument, so a caller with several commands open can tell
        // whose reply ended; the untagged data kept until then is returned with it.
        if (which != nullptr) *which = i;
        tagged = true;
      }
    }
    if (tagged) co_return reply;
    auto size = imap_literal_size(text);
    bool keep = imap_keeps_line(shape.keep, text);
    bool refused = false;
    // The filter also sees lines the shape drops, and is told how many literal bytes keeping the
    // line would hold. Its refusal counts only for a line that would have been kept.
    if (keep_line) {
      const std::uint64_t kept_literal = keep && literals_follow_lines ? size.value_or(0) : 0;
      refused = !keep_line(text, kept_literal) && keep;
      keep = keep && !refused;
    }
    if (keep) {
      reply.items.emplace_back(ImapLine{std::move(text)});
    } else if (shape.keep == ImapKeep::fetch && !refused) {
      // To the FETCH readers another untagged line only closes the current record: one marker
      // stands for a whole run of them.
      const auto* last = reply.items.empty() ? nullptr : std::get_if<ImapLine>(&reply.items.back());
      if (last == nullptr || last->text != "*") reply.items.emplace_back(ImapLine{"*"});
    }
    if (!size) continue;
    // A literal the filter turned away is dropped unread and never held; whether it is too
    // large is for its own fetch to find when that one is read again.
    if (*size > c.literal_limit() && !refused) {
      co_return std::unexpected(imap_protocol_error("IMAP literal exceeds " + std::to_string(c.literal_limit()) + " bytes"));
    }
    // Checked before the bytes are read, so an announced size past the budget fails at once
    // instead of after a long transfer.
    if (used + *size > budget) co_return over_budget();
    used += *size;
    if (keep && literals_follow_lines) {
      auto bytes = co_await c.stream().read_exact(static_cast<std::size_t>(*size));
      if (!bytes) co_return std::unexpected(literal_error(bytes.error(), timeout_text));
      reply.items.emplace_back(ImapLiteral{std::move(*bytes)});
    } else {
      auto dropped = co_await c.stream().discard_exact(static_cast<std::size_t>(*size));
      if (!dropped) co_return std::unexpected(literal_error(dropped.error(), timeout_text));
    }
  }
}

// Bounds the next step by the command time-out, or by what is left of the connection's deadline
// when that is sooner; the time-out text to report. Past the deadline nothing may start.
ImapResult<std::string_view> arm_timeout(ImapConnection& connection) {
  // With a command time-out of 30000 ms and 1200 ms left to the deadline, the bound is 1200 ms and
  // a time-out is worded as the pass's own, which imap_pass_timed_out later recognises.
  std::chrono::milliseconds bound = connection.command_timeout();
  std::string_view timeout_text = "imap command timed out";
  if (auto deadline = connection.deadline()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return std::unexpected(ConnectorError::transport(std::string(kImapPassTimedOut)));
    // Rounded up, so that 0.4 ms left becomes 1 ms and not a zero time-out.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    if (left < bound) {
      bound = left;
      timeout_text = kImapPassTimedOut;
    }
  }
  connection.stream().set_timeout(bound);
  return timeout_text;
}

// Another command is about to go out: the replies of the fetches written ahead come first.
awaitable<ImapResult<void>> settle_fetches_ahead(ImapConnection& connection) {
  if (connection.fetches_ahead().empty()) co_return ImapResult<void>{};
  // Emptied before the wait, so the connection no longer lists these fetches even if draining
  // fails. The pointers below aim into this local deque, which lives until the drain is done. The
  // drain reads through imap_receive_any, which does not settle and so cannot come back here.
  std::deque<ImapPendingFetch> ahead = std::exchange(connection.fetches_ahead(), {});
  std::vector<ImapPendingFetch*> open;
  for (ImapPendingFetch& f : ahead) open.push_back(&f);
  co_return co_await imap_drain_fetches(connection, std::move(open));
}

std::string uid_range(std::uint32_t lo, std::uint32_t hi) {
  return "UID " + std::to_string(lo) + ":" + std::to_string(hi);
}

}  // namespace

ImapConnection::ImapConnection(MailStream stream, std::chrono::milliseconds command_timeout, std::uint32_t first_tag)
    : stream_(std::move(stream)), command_timeout_(command_timeout), next_tag_(first_tag) {}

std::string ImapConnection::take_tag() {
  // g++ 12 reports a write past the buffer and an overlap in this concatenation; neither can happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string tag = "a" + std::to_string(next_tag_);
#pragma GCC diagnostic pop
  next_tag_ += 1;  // unsigned: wraps
  return tag;
}

// The pass's time-out is told apart by its text alone, which arm_timeout picks when the deadline
// is the nearer bound or has gone by; the same error put in other words would no longer match.
bool imap_pass_timed_out(const ConnectorError& error) {
  const auto* transport = error.get_if<connector_errors::Transport>();
  return transport != nullptr && transport->text == kImapPassTimedOut;
}

std::chrono::milliseconds imap_timeout(const ImapConfig& config) {
  std::uint64_t ms = std::max<std::uint64_t>(config.timeout_ms, 1);
  // Far beyond any real time-out; keeps the deadline arithmetic from overflowing.
  ms = std::min<std::uint64_t>(ms, std::uint64_t{1} << 40);
  return std::chrono::milliseconds(ms);
}

// Neither settles the fetches ahead nor arms a time-out, so the stream's current setting applies
// and keeping commands in order is up to the caller.
awaitable<ImapResult<void>> imap_write_line(ImapConnection& connection, core::ByteView bytes) {
  auto w = co_await connection.stream().write_all(bytes);
  if (!w) co_return std::unexpected(write_error(w.error(), "imap command timed out"));
  co_return ImapResult<void>{};
}

awaitable<ImapResult<std::string>> imap_read_line(ImapConnection& connection) {
  co_return co_await read_line_bounded(connection, "imap command timed out");
}

awaitable<ImapResult<ImapConnection>> imap_connect(ImapConfig config) {
  const auto timeout = imap_timeout(config);
  MailStream stream(co_await asio::this_coro::executor);
  stream.set_timeout(timeout);
  if (auto connected = co_await stream.connect(config.host, config.port); !connected) {
    if (connected.error().kind == StreamErrorKind::timed_out) {
      co_return std::unexpected(ConnectorError::transport("imap connect timed out"));
    }
    co_return std::unexpected(ConnectorError::transport(connected.error().text));
  }

  if (config.security == ImapSecurity::implicit_tls) {
    // With TLS from the start the greeting itself arrives encrypted, so the handshake comes first.
    // With STARTTLS the greeting is read in the clear and none is awaited after the handshake.
    if (auto tls = co_await tls_handshake(stream, config, timeout); !tls) co_return std::unexpected(tls.error());
    ImapConnection connection(std::move(stream), timeout, 1);
    connection.stream().set_timeout(timeout);
    if (auto greeted = co_await read_greeting(connection); !greeted) co_return std::unexpected(greeted.error());
    co_return connection;
  }

  ImapConnection plain(std::move(stream), timeout, 1);
  plain.stream().set_timeout(timeout);
  if (auto greeted = co_await read_greeting(plain); !greeted) co_return std::unexpected(greeted.error());
  // STARTTLS is only allowed before authentication, so a session that is already logged in cannot
  // be moved to TLS and is given up rather than used in the clear.
  if (plain.preauthenticated()) {
    co_return std::unexpected(imap_protocol_error("IMAP server sent PREAUTH before STARTTLS"));
  }
  auto reply = co_await imap_command(plain, "STARTTLS", std::nullopt, kNoUntagged);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != ImapStatus::ok) co_return std::unexpected(imap_protocol_error("IMAP server refused STARTTLS"));
  // Whatever came with the reply was sent before the handshake and could have been injected.
  if (plain.stream().buffered() > 0) {
    co_return std::unexpected(imap_protocol_error("unexpected data after the STARTTLS reply"));
  }
  // The upgraded stream gets a new ImapConnection that goes on counting: STARTTLS went out as a1,
  // so the next command is a2 and no tag is used twice across the handshake.
  std::uint32_t next_tag = plain.next_tag_number();
  MailStream raw = std::move(plain.stream());
  if (auto tls = co_await tls_handshake(raw, config, timeout); !tls) co_return std::unexpected(tls.error());
  co_return ImapConnection(std::move(raw), timeout, next_tag);
}

awaitable<ImapResult<ImapConnection>> imap_connect_and_login(ImapConfig config) {
  // Copied out first, since config is moved into the connect call and the login happens only after
  // it.
  MailCredentials credentials = config.credentials;
  auto connection = co_await imap_connect(std::move(config));
  if (!connection) co_return std::unexpected(connection.error());
  if (auto auth = co_await imap_authenticate(*connection, std::move(credentials)); !auth) {
    connection->stream().close();
    co_return std::unexpected(auth.error());
  }
  co_return std::move(*connection);
}

awaitable<ImapResult<ImapReply>> imap_command(ImapConnection& connection, std::string command,
                                              std::optional<core::Bytes> payload, ImapReplyShape shape) {
  // Settling comes before arming because each drained reply arms and clears the stream's time-out
  // itself; the other way round, this command's own time-out would be gone before it was written.
  if (auto settled = co_await settle_fetches_ahead(connection); !settled) co_return std::unexpected(settled.error());
  auto armed = arm_timeout(connection);
  if (!armed) co_return std::unexpected(armed.error());
  ImapResult<ImapReply> reply;
  auto tag = co_await write_tagged(connection, command, *armed);
  if (tag) {
    reply = co_await read_tagged(connection, std::span<const std::string>(&*tag, 1), std::move(payload), shape, *armed);
  } else {
    reply = std::unexpected(tag.error());
  }
  connection.stream().clear_deadline();
  co_return reply;
}

// Returns once the command is written. The caller keeps the tag and hands it to imap_receive_any,
// which is how several commands can be open at once.
awaitable<ImapResult<std::string>> imap_send(ImapConnection& connection, std::string command) {
  if (auto settled = co_await settle_fetches_ahead(connection); !settled) co_return std::unexpected(settled.error());
  auto armed = arm_timeout(connection);
  if (!armed) co_return std::unexpected(armed.error());
  auto tag = co_await write_tagged(connection, command, *armed);
  connection.stream().clear_deadline();
  co_return tag;
}

// Each call ends at one tagged line, so a caller with three commands open calls three times,
// leaving out the tags already answered. It does not settle fetches written ahead, because it is
// the call that reads their replies.
awaitable<ImapResult<ImapTaggedReply>> imap_receive_any(ImapConnection& connection, std::vector<std::string> tags,
                                                        ImapReplyShape shape, ImapLineFilter keep_line) {
  auto armed = arm_timeout(connection);
  if (!armed) co_return std::unexpected(armed.error());
  std::size_t which = 0;
  auto reply = co_await read_tagged(connection, tags, std::nullopt, shape, *armed, &which, keep_line);
  connection.stream().clear_deadline();
  if (!reply) co_return std::unexpected(reply.error());
  co_return ImapTaggedReply{which, std::move(*reply)};
}

awaitable<ImapResult<void>> imap_drain_fetches(ImapConnection& connection, std::vector<ImapPendingFetch*> fetches) {
  // A fetch whose command failed to go out has no tag to wait for, so its error ends the drain
  // before anything is read.
  for (const ImapPendingFetch* f : fetches) {
    if (!f->tag) co_return std::unexpected(f->tag.error());
  }
  for (;;) {
    std::vector<std::string> tags;
    std::vector<ImapPendingFetch*> owners;
    for (ImapPendingFetch* f : fetches) {
      if (!f->status) {
        tags.push_back(*f->tag);
        owners.push_back(f);
      }
    }
    if (tags.empty()) co_return ImapResult<void>{};
    // Dropped bodies still count against the reply budget, so the allowance covers one full
    // literal per open fetch: three open give three times the limit, and two times once the first
    // is answered. The count is taken here, before tags is moved away.
    const ImapReplyShape shape{kImapLiteralLimit * tags.size(), ImapKeep::none};
    auto got = co_await imap_receive_any(connection, std::move(tags), shape);
    if (!got) co_return std::unexpected(got.error());
    owners[got->which]->status = got->reply.status;
  }
}

awaitable<void> imap_logout(ImapConnection& connection) {
  auto ignored = co_await imap_command(connection, "LOGOUT", std::nullopt, kNoUntagged);
  (void)ignored;
}

awaitable<ImapResult<void>> imap_authenticate(ImapConnection& connection, MailCredentials credentials) {
  if (connection.preauthenticated()) co_return ImapResult<void>{};
  ImapResult<ImapReply> reply;
  if (credentials.kind == MailCredentials::Kind::password) {
    reply = co_await imap_command(connection,
                                  "LOGIN " + imap_quote(credentials.username) + " " + imap_quote(credentials.secret),
                                  std::nullopt, kNoUntagged);
  } else {
    std::string initial = xoauth2_initial_response(credentials.username, credentials.secret);
    core::Bytes payload(initial.begin(), initial.end());
    reply = co_await imap_command(connection, "AUTHENTICATE XOAUTH2", std::move(payload), kNoUntagged);
  }
  std::fill(credentials.secret.begin(), credentials.secret.end(), '\0');
  if (!reply) co_return std::unexpected(reply.error());
  // NO means the server turned the login down, BAD that it did not accept the command itself; only
  // the first is reported as an authentication failure.
  switch (reply->status) {
    case ImapStatus::ok:
      co_return ImapResult<void>{};
    case ImapStatus::no:
      co_return std::unexpected(ConnectorError::auth_failed("imap"));
    case ImapStatus::bad:
      break;
  }
  co_return std::unexpected(imap_protocol_error("IMAP authentication command rejected (BAD)"));
}

awaitable<ImapResult<SelectedMailbox>> imap_select_mailbox(ImapConnection& connection, std::string verb,
                                                           std::string mailbox) {
  auto reply = co_await imap_command(connection, verb + " " + imap_quote(imap_mailbox_name(mailbox)), std::nullopt,
                                     ImapReplyShape{0, ImapKeep::select});
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status == ImapStatus::bad) co_return std::unexpected(imap_protocol_error("mailbox cannot be selected (BAD)"));
  if (reply->status == ImapStatus::no) co_return std::unexpected(folder_not_found_error());
  co_return imap_parse_select(*reply);
}

awaitable<ImapResult<void>> imap_noop(ImapConnection& connection) {
  auto reply = co_await imap_command(connection, "NOOP", std::nullopt, kNoUntagged);
  if (!reply) co_return std::unexpected(reply.error());
  co_return imap_check_status(*reply);
}

awaitable<ImapResult<std::vector<std::uint32_t>>> imap_uid_search(ImapConnection& connection, std::string criteria) {
  auto reply = co_await imap_command(connection, "UID SEARCH " + criteria, std::nullopt,
                                     ImapReplyShape{0, ImapKeep::search});
  if (!reply) co_return std::unexpected(reply.error());
  if (auto ok = imap_check_status(*reply); !ok) co_return std::unexpected(ok.error());
  co_return imap_search_uids(*reply);
}

// Walks down from top in windows of 10000 UIDs, so that no single SEARCH has to cover a whole
// large mailbox. For top 25000 and floor 0 the ranges are 15001:25000, 5001:15000 and 1:5000. A
// window is added whole, so the answer can hold more than limit UIDs; the limit only decides
// whether another window is started.
awaitable<ImapResult<WindowSearch>> imap_search_descending(ImapConnection& connection, std::uint32_t floor,
                                                           std::uint32_t top, std::uint64_t limit,
                                                           std::optional<std::string> since) {
  const std::uint32_t low = floor == 0 ? 1 : floor;
  if (top < low) co_return WindowSearch{{}, low};
  // Before the first window nothing is covered, hence one past top; at the largest UID that sum
  // would wrap to 0, so top itself stands.
  WindowSearch result{{}, top == UINT32_MAX ? top : top + 1};
  std::uint32_t hi = top;
  unsigned windows = 0;
  while (result.uids.size() < limit && windows < 400) {
    std::uint32_t lo = hi < 9999 ? 0 : hi - 9999;
    lo = std::max(lo, low);
    std::string criteria = uid_range(lo, hi);
    if (since) criteria += " SINCE " + *since;
    auto uids = co_await imap_uid_search(connection, criteria);
    if (!uids) co_return std::unexpected(uids.error());
    ++windows;
    // A server may list its matches in any order, so they are sorted here, and UIDs outside the
    // window are dropped. With duplicates gone too, the windows join into one strictly descending
    // list.
    std::vector<std::uint32_t> in_window;
    std::copy_if(uids->begin(), uids->end(), std::back_inserter(in_window),
                 [&](std::uint32_t u) { return u >= lo && u <= hi; });
    std::sort(in_window.begin(), in_window.end(), std::greater<>());
    in_window.erase(std::unique(in_window.begin(), in_window.end()), in_window.end());
    result.uids.insert(result.uids.end(), in_window.begin(), in_window.end());
    result.covered_from = lo;
    // An empty window may be a gap in the UIDs or the point where the mail is older than the since
    // date. A second search tells them apart: any older message in the window ends the walk, with
    // everything down to low counted as covered.
    if (in_window.empty() && since) {
      auto older = co_await imap_uid_search(connection, uid_range(lo, hi) + " BEFORE " + *since);
      if (!older) co_return std::unexpected(older.error());
      ++windows;
      if (std::any_of(older->begin(), older->end(), [&](std::uint32_t u) { return u >= lo && u <= hi; })) {
        result.covered_from = low;
        break;
      }
    }
    if (lo == low) break;
    hi = lo - 1;
  }
  co_return result;
}

// PEEK reads the body without setting the message's Seen flag, and the UID in the answer lets it
// be matched to the message asked for.
std::string imap_fetch_body_command(std::uint32_t uid) {
  return "UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[] INTERNALDATE)";
}

// An OK reply with no body for this UID stays FetchNoBody, as when the message has been expunged.
// NO and BAD both become FetchRejected, whatever data came before them.
FetchOutcome imap_fetch_outcome(const ImapReply& reply, std::uint32_t uid) {
  FetchOutcome outcome{FetchNoBody{}};
  if (reply.status != ImapStatus::ok) {
    outcome = FetchRejected{};
  } else if (auto body = imap_fetch_reply_body(reply, uid)) {
    outcome = std::move(*body);
  }
  return outcome;
}

awaitable<ImapResult<FetchOutcome>> imap_fetch_body(ImapConnection& connection, std::uint32_t uid) {
  auto reply = co_await imap_command(connection, imap_fetch_body_command(uid), std::nullopt, kImapFetchBodyShape);
  if (!reply) co_return std::unexpected(reply.error());
  // Named before co_return: g++ 12 mishandles brace-initialised temporaries there.
  FetchOutcome outcome = imap_fetch_outcome(*reply, uid);
  co_return outcome;
}

// EXAMINE opens the folder read-only, so the check leaves its messages as they were. Failures come
// back as errors, so a report is made only once login, folder and NOOP have all succeeded; a
// failed LOGOUT does not spoil it.
awaitable<ImapResult<CheckReport>> imap_check(ImapConfig config) {
  std::string folder = config.folder;
  auto connection = co_await imap_connect_and_login(std::move(config));
  if (!connection) co_return std::unexpected(connection.error());
  if (auto selected = co_await imap_select_mailbox(*connection, "EXAMINE", folder); !selected) {
    co_return std::unexpected(selected.error());
  }
  if (auto noop = co_await imap_noop(*connection); !noop) co_return std::unexpected(noop.error());
  co_await imap_logout(*connection);
  co_return CheckReport{true, "imap ok"};
}

}  // namespace pellacrest::connectors
