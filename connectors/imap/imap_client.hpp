// Our IMAP client over one connection: connect (implicit TLS or STARTTLS), greeting, tagged
// command exchanges with continuations and literals under a per-command time-out, LOGIN or
// XOAUTH2, SELECT/EXAMINE, NOOP, UID SEARCH (also by descending UID windows), the UID FETCH of
// one body with BODY.PEEK (never sets \Seen), LOGOUT, and the account check.
//
// All operations are coroutines for the caller's task; pass the connection by reference and
// keep it alive until the operation completes. After a Transport error, or a Protocol error in
// the middle of a reply, drop the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connectors/connector_config.hpp"
#include "connectors/connector_error.hpp"
#include "connectors/imap/imap_protocol.hpp"
#include "connectors/net/mail_stream.hpp"

namespace pellacrest::connectors {

template <class T>
using ImapResult = std::expected<T, ConnectorError>;

// A body fetch written to the server whose reply is not all read yet, with what of it has been.
struct ImapPendingFetch {
  std::uint32_t uid = 0;
  ImapResult<std::string> tag;       // or why the command could not be written
  std::vector<ImapReplyItem> items;  // the untagged data of its UID read so far
  std::optional<ImapStatus> status;  // set once its tagged line came
  std::optional<std::string> code;
  std::uint64_t held = 0;  // literal bytes kept in items
  bool refetch = false;    // a record of it was dropped: written again once it is the head
};

// One open, greeted and secured IMAP connection.
class ImapConnection {
 public:
  ImapConnection(MailStream stream, std::chrono::milliseconds command_timeout, std::uint32_t first_tag);

  MailStream& stream() { return stream_; }
  std::chrono::milliseconds command_timeout() const { return command_timeout_; }
  std::uint64_t literal_limit() const { return kImapLiteralLimit; }
  std::uint32_t next_tag_number() const { return next_tag_; }
  bool preauthenticated() const { return preauthenticated_; }
  void set_preauthenticated(bool value) { preauthenticated_ = value; }
  // A bound over all following commands (a sync pass's); none by default.
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // "a<number>", then the number grows by one (wrapping).
  std::string take_tag();
  // Body fetches a pass wrote for the next pass over the same UIDs, in the order written. The
  // next fetch of those UIDs takes them over; any other command first reads their replies to
  // the end and drops them.
  std::deque<ImapPendingFetch>& fetches_ahead() { return fetches_ahead_; }

 private:
  MailStream stream_;
  std::chrono::milliseconds command_timeout_;
  std::uint32_t next_tag_;
  bool preauthenticated_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::deque<ImapPendingFetch> fetches_ahead_;
};

// The Transport text of a command refused or cut short by the connection's deadline.
inline constexpr std::string_view kImapPassTimedOut = "imap sync pass timed out";
bool imap_pass_timed_out(const ConnectorError& error);

// The time-out of a configuration; 0 counts as 1 ms.
std::chrono::milliseconds imap_timeout(const ImapConfig& config);

// Line level: all bytes then flush; one line without its line end (at most kImapMaxLine bytes).
boost::asio::awaitable<ImapResult<void>> imap_write_line(ImapConnection& connection, core::ByteView bytes);
boost::asio::awaitable<ImapResult<std::string>> imap_read_line(ImapConnection& connection);

// A greeted connection with TLS in place (preauthenticated when the greeting said PREAUTH).
boost::asio::awaitable<ImapResult<ImapConnection>> imap_connect(ImapConfig config);
// imap_connect, then imap_authenticate with the configured credentials.
boost::asio::awaitable<ImapResult<ImapConnection>> imap_connect_and_login(ImapConfig config);

// What one reply may cost and what of it is kept. Everything the exchange reads counts (lines
// with their line ends, continuations, literals kept or dropped) against literal_allowance +
// kImapReplyLineBudget; past it the command fails as a Protocol error in mid-reply.
struct ImapReplyShape {
  std::uint64_t literal_allowance = 0;
  ImapKeep keep = ImapKeep::all;
};
inline constexpr std::uint64_t kImapReplyLineBudget = 8388608;

// One tagged exchange bounded by the command time-out, and by the connection's deadline when that
// comes first (past it the command fails at once); NO and BAD are replies, not errors. The
// payload goes out (with CR LF) after the first "+" continuation; later ones get CR LF alone.
boost::asio::awaitable<ImapResult<ImapReply>> imap_command(ImapConnection& connection, std::string command,
                                                           std::optional<core::Bytes> payload = std::nullopt,
                                                           ImapReplyShape shape = {});
// The two halves of imap_command without a payload, for commands written ahead of the replies
// of those before them. Each half is bounded as one imap_command is. imap_send answers the
// command's tag; imap_receive_any reads up to the tagged line of any of the tags and answers
// which one with every untagged line and literal read on the way: a server may send the data
// of later commands before an earlier one's tagged line, so the caller sorts it out.
struct ImapTaggedReply {
  std::size_t which = 0;  // index into the tags
  ImapReply reply;
};
boost::asio::awaitable<ImapResult<std::string>> imap_send(ImapConnection& connection, std::string command);
// keep_line, when given, sees every untagged line as it is read (with the size of the literal
// it announces when the shape keeps the line); a kept line it refuses is dropped with its
// literal, so the caller can bound what it holds.
using ImapLineFilter = std::function<bool(std::string_view line, std::uint64_t kept_literal)>;
boost::asio::awaitable<ImapResult<ImapTaggedReply>> imap_receive_any(ImapConnection& connection,
                                                                    std::vector<std::string> tags,
                                                                    ImapReplyShape shape,
                                                                    ImapLineFilter keep_line = {});
// Reads each fetch to its tagged line, keeping nothing of its data, and sets its status; those
// with a status already are left as they are. A fetch that was never written answers its failure
// before anything is read. Each read is bounded as one command is, and may cost what every fetch
// still open may cost. The first failure is answered.
boost::asio::awaitable<ImapResult<void>> imap_drain_fetches(ImapConnection& connection,
                                                            std::vector<ImapPendingFetch*> fetches);
// LOGOUT; every outcome is ignored.
boost::asio::awaitable<void> imap_logout(ImapConnection& connection);

// Nothing is sent on a preauthenticated connection. NO: AuthFailed("imap").
boost::asio::awaitable<ImapResult<void>> imap_authenticate(ImapConnection& connection, MailCredentials credentials);
// verb is "SELECT" or "EXAMINE". NO: folder_not_found_error().
boost::asio::awaitable<ImapResult<SelectedMailbox>> imap_select_mailbox(ImapConnection& connection, std::string verb,
                                                                        std::string mailbox);
boost::asio::awaitable<ImapResult<void>> imap_noop(ImapConnection& connection);

// "UID SEARCH " + criteria; the UIDs as the server listed them.
boost::asio::awaitable<ImapResult<std::vector<std::uint32_t>>> imap_uid_search(ImapConnection& connection,
                                                                               std::string criteria);

struct WindowSearch {
  std::vector<std::uint32_t> uids;  // descending, no duplicates
  std::uint32_t covered_from = 0;   // every UID from here to the top has been examined
  bool operator==(const WindowSearch&) const = default;
};

// Searches floor..top in windows of 10000 UIDs from the top down until at least limit UIDs are
// found (the last window is kept whole), at most 400 searches. With a since date, a window with
// nothing since but something before it ends the search (covered_from = floor).
boost::asio::awaitable<ImapResult<WindowSearch>> imap_search_descending(ImapConnection& connection,
                                                                        std::uint32_t floor, std::uint32_t top,
                                                                        std::uint64_t limit,
                                                                        std::optional<std::string> since);

struct FetchNoBody {
  bool operator==(const FetchNoBody&) const = default;
};
struct FetchRejected {
  bool operator==(const FetchRejected&) const = default;
};
using FetchOutcome = std::variant<FetchedBody, FetchNoBody, FetchRejected>;

// "UID FETCH <uid> (UID BODY.PEEK[] INTERNALDATE)".
boost::asio::awaitable<ImapResult<FetchOutcome>> imap_fetch_body(ImapConnection& connection, std::uint32_t uid);
// Its command, the shape of its reply, and the reply read as an outcome (NO or BAD: rejected).
std::string imap_fetch_body_command(std::uint32_t uid);
inline constexpr ImapReplyShape kImapFetchBodyShape{kImapLiteralLimit, ImapKeep::fetch};
FetchOutcome imap_fetch_outcome(const ImapReply& reply, std::uint32_t uid);

struct CheckReport {
  bool ok = false;
  std::string detail;
  bool operator==(const CheckReport&) const = default;
};

// Log in, EXAMINE the folder, NOOP, LOGOUT: {true, "imap ok"} or the first error.
boost::asio::awaitable<ImapResult<CheckReport>> imap_check(ImapConfig config);

}  // namespace pellacrest::connectors
