/*
 * Reads JSON-RPC messages line by line from one descriptor, posts them to the hub over fresh
 * loopback HTTP connections, and writes the answers as lines to another descriptor.
 * assistant_stdio_bridge is the loop: it parses a line, hands it to serve_one or serve_batch, and
 * flushes before reading on. For a message, exchange sends the request and replies_for turns the
 * answer, or its absence, into output lines. BridgeState carries the session, protocol version and
 * initialize text between messages, so they must be handled in order. With a token set, the
 * listener's owner is checked after connecting and before the first byte is written.
 */
#include "hub/assistant_link/stdio_bridge.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

#include "core/ascii.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "hub/assistant_link/mcp_jsonrpc.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kConnectWait{5000};
constexpr std::chrono::seconds kWriteWait{10};
constexpr std::string_view kInitializedNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice; a negative descriptor, from a failed socket call, is
// left alone.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<std::string> failed(std::string why) { return std::unexpected(std::move(why)); }

// Splits milliseconds into whole seconds and the remainder in microseconds: 1500 ms gives 1 s and
// 500000 us. As a socket timeout, a zero result means waiting without limit.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Connects to 127.0.0.1:port within the connect wait; the socket is blocking afterwards.
std::expected<void, std::string> connect_loopback(const Socket& socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is expected to be non-blocking, so EINPROGRESS is the usual start of a connect and
  // not a failure. The poll below then bounds the wait, which a blocking connect would leave to
  // the kernel.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return failed("connect failed");
    const auto deadline = std::chrono::steady_clock::now() + kConnectWait;
    for (;;) {
      // The time left is worked out anew on each pass, so a poll interrupted by a signal does not
      // restart the five seconds. Less than one millisecond left rounds down to 0 and counts as
      // timed out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return failed("connect timed out");
      pollfd p{socket.fd(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return failed("connect timed out");
      break;
    }
    // POLLOUT says only that the attempt has ended. Whether it succeeded is in SO_ERROR, so a
    // refused connection is noticed here and not at the first send.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return failed("connect failed");
    }
  }
  // Back to blocking mode, since the send and receive timeouts set later work on blocking calls.
  // Left non-blocking, recv would fail at once whenever the hub had not answered yet.
  const int flags = ::fcntl(socket.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed("socket mode");
  return {};
}

// The kernel picks this port during connect, so the call makes sense only afterwards. Together
// with the server port it singles out one loopback connection.
std::optional<std::uint16_t> local_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  return ntohs(address.sin_port);
}

// The owner of the socket that 127.0.0.1:client_port is connected to, asked of the kernel for
// that one socket (sock_diag); none when the kernel has no such lookup or no such socket.
// Reading /proc/net/tcp instead costs a table of every socket, closed ones included, per call.
std::optional<uid_t> diag_server_owner(std::uint16_t server_port, std::uint16_t client_port) {
  Socket diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.fd() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  // The lookup is for the server's end of the connection, so the source is the hub's port and the
  // destination is ours. Swapped, it would find our own socket, whose owner proves nothing about
  // the listener.
  ask.request.id.idiag_sport = htons(server_port);
  ask.request.id.idiag_dport = htons(client_port);
  ask.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  // No cookie is known for the socket, and this value tells the kernel to match on addresses and
  // ports alone.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  // Aligned because the bytes are read in place as an nlmsghdr below.
  alignas(nlmsghdr) char answer[8192];
  // One second at most for the kernel's answer. On expiry recv returns -1, which the length check
  // below turns into none, and the caller falls back to the table.
  const timeval wait = to_timeval(std::chrono::milliseconds(1000));
  ::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const ssize_t n = ::recv(diag.fd(), answer, sizeof answer, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  // A kernel refusal arrives as a message of another type, so it ends here as none as well. The
  // length test comes before the payload is read as an inet_diag_msg.
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // Only the very socket asked for counts.
  if (found->idiag_family != AF_INET || found->id.idiag_sport != htons(server_port) ||
      found->id.idiag_dport != htons(client_port) || found->id.idiag_src[0] != htonl(INADDR_LOOPBACK) ||
      found->id.idiag_dst[0] != htonl(INADDR_LOOPBACK)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(found->idiag_uid);
}

// The listening end must be this user's: anyone may listen on the port while the hub is
// closed, and the token must never reach them.
bool server_is_ours(const Socket& socket, std::uint16_t server_port) {
  const auto client_port = local_port(socket);
  if (!client_port) return false;
  // A found owner settles the matter either way: another user's uid returns false at once and the
  // table is not consulted.
  if (auto owner = diag_server_owner(server_port, *client_port)) return *owner == ::geteuid();
  // Without the kernel's lookup: the table, where the row is there once connect returns; a
  // retry only covers a slow table read.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::ifstream table("/proc/self/net/tcp");
    const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
    if (auto owner = loopback_server_owner(text, server_port, *client_port)) return *owner == ::geteuid();
    // After three reads without a matching row the result is false, so an owner that cannot be
    // determined is treated like a foreign one and the request is not sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// send may take only part of the bytes, so the view shrinks until nothing is left. MSG_NOSIGNAL
// makes a connection closed by the hub a plain failure instead of a SIGPIPE. The socket's send
// timeout applies to each call, not to the whole message.
bool send_all(const Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One "XXXXXXXX:PPPP" end of a /proc/net/tcp row: the address as the kernel's raw 32 bits.
std::optional<std::pair<std::uint32_t, std::uint16_t>> parse_end(std::string_view text) {
  // On a little-endian machine "0100007F:3783" becomes the pair 0x0100007F, which equals
  // htonl(INADDR_LOOPBACK) there, and port 14211. The port is printed in host order, so only the
  // address needs htonl for comparison.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  const auto a = text.substr(0, colon);
  const auto p = text.substr(colon + 1);
  // The end pointer must reach the end of the part, so a character that is no hex digit gives
  // none.
  if (std::from_chars(a.data(), a.data() + a.size(), address, 16).ptr != a.data() + a.size()) return std::nullopt;
  if (std::from_chars(p.data(), p.data() + p.size(), port, 16).ptr != p.data() + p.size()) return std::nullopt;
  return std::pair{address, port};
}

std::string_view trim_start(std::string_view text) {
  const std::string_view kept = core::trim_white_space(text);
  // Only the start is cut: "  ab " gives "ab ". Blank text is answered separately, so that no
  // pointer difference depends on where an empty view points.
  return kept.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(kept.data() - text.data()));
}

// Input with a buffer of its own.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd), buffer_(65536) {}

  // Up to and including the next newline, at most `limit` bytes; empty at the end of input.
  int read_line(std::string& line, std::size_t limit) {
    line.clear();
    while (line.size() < limit) {
      if (begin_ == end_) {
        if (int error = fill(); error != 0) return error;
        // Nothing after a refill means the input has ended. The line keeps what was gathered so
        // far, so a last line without a newline is still delivered.
        if (begin_ == end_) return 0;
      }
      // Never takes more than the limit leaves. Whatever lies beyond stays in the buffer, which
      // lets the caller look at the last byte and decide whether skip_line is needed.
      const std::size_t room = std::min(end_ - begin_, limit - line.size());
      const char* start = buffer_.data() + begin_;
      const void* newline = std::memchr(start, '\n', room);
      const std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : room;
      line.append(start, take);
      begin_ += take;
      if (newline) return 0;
    }
    return 0;
  }

  // Everything up to and including the next newline (or the end of input) is dropped.
  int skip_line() {
    for (;;) {
      if (begin_ == end_) {
        if (int error = fill(); error != 0) return error;
        if (begin_ == end_) return 0;
      }
      const char* start = buffer_.data() + begin_;
      const void* newline = std::memchr(start, '\n', end_ - begin_);
      if (newline) {
        begin_ += static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1;
        return 0;
      }
      begin_ = end_;
    }
  }

 private:
  // Overwrites the buffer from its start, so it may be called only when begin_ and end_ are equal;
  // unread bytes would be lost otherwise. A read of zero bytes leaves both at 0, which the callers
  // take as the end of input.
  int fill() {
    begin_ = end_ = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      end_ = static_cast<std::size_t>(n);
      return 0;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  // The unread bytes are those from begin_ up to, but not including, end_.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Output with a buffer of its own, written out at each flush.
class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}
  void put(const Json& value) {
    pending_ += core::json_write_compact(value);
    pending_ += '\n';
  }
  int flush() {
    // write may accept only part, so the view moves forward while pending_ stays whole. It is
    // cleared only once everything has gone out.
    std::string_view rest = pending_;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pending_.clear();
    return 0;
  }

 private:
  int fd_;
  std::string pending_;
};

// Lives as long as one run of the bridge. The session and version go out as headers on later
// requests, and initialize_line is kept so that exchange can open a new session by itself.
struct BridgeState {
  std::optional<std::string> session_id;
  std::optional<std::string> protocol_version;
  std::optional<std::string> initialize_line;
};

// What the bridge knows of one message before it goes out.
struct Incoming {
  std::optional<Json> id;  // present (maybe null) when the message has an "id" member
  bool initialize = false;
  // Everything but a notification and a response gets an answer line: without an id (a
  // message that is no object, or an object with neither method nor result) it carries null.
  bool needs_answer = false;
};

Incoming incoming_of(const Json& message) {
  Incoming in;
  if (!message.is_object()) {
    in.needs_answer = true;
    return in;
  }
  // A null id is kept as a present value, distinct from no id at all. replies_for depends on the
  // difference when it decides whether to pass on the hub's own error.
  if (auto it = message.find("id"); it != message.end()) in.id = *it;
  if (auto it = message.find("method"); it != message.end() && *it == "initialize") in.initialize = true;
  // Without an id, {"method":"x"} is a notification and gets no line, while {"foo":1} is neither
  // call nor response and is answered with a null id.
  in.needs_answer = in.id.has_value() || !(message.contains("method") || message.contains("result") ||
                                            message.contains("error"));
  return in;
}

Json reply_id(const Incoming& in) { return in.id ? *in.id : Json(nullptr); }

// The hub's own error body (id null) for what the bridge refuses without asking it.
Json link_error(std::int64_t code, std::string_view message, std::string_view error_code) {
  return jsonrpc_link_error(nullptr, code, message, error_code);
}

std::string status_text(std::uint16_t status) { return "the Hub answered HTTP " + std::to_string(status); }

// Steps 9 and 10 of one message: the lines the hub's answer (or its absence) gives.
std::vector<Json> replies_for(BridgeState& state, const Incoming& in,
                              const std::expected<McpHubAnswer, std::string>& answer) {
  std::vector<Json> out;
  if (!answer) {
    // The failure text from the exchange is dropped here; the assistant sees one fixed message
    // whatever went wrong with the connection.
    if (in.needs_answer) out.push_back(jsonrpc_error_envelope(reply_id(in), kStdioNotOpenMessage));
    return out;
  }
  auto payloads = mcp_sse_data_lines(*answer);
  if (answer->status >= 200 && answer->status <= 299) {
    // Assigned even when the header is absent, so a hub that gives no session leaves none stored.
    if (in.initialize && answer->status == 200) state.session_id = answer->session_id;
    bool replied = false;
    for (Json& payload : payloads) {
      if (in.initialize && payload.is_object()) {
        auto result = payload.find("result");
        if (result != payload.end() && result->is_object()) {
          auto version = result->find("protocolVersion");
          if (version != result->end() && version->is_string()) state.protocol_version = version->get<std::string>();
        }
      }
      if (payload.is_object()) {
        auto id = payload.find("id");
        // Other payloads in the stream, such as notifications sent ahead of the reply, are passed
        // on but do not count as the reply. For a message without an id, a payload with a null id
        // matches.
        if (id != payload.end() && *id == reply_id(in)) replied = true;
      }
      out.push_back(std::move(payload));
    }
    // Keeps an assistant from waiting forever: a request with id 7 answered by 202 and no payload
    // yields an error for id 7 saying "the Hub answered HTTP 202 without a reply".
    if (in.needs_answer && !replied) {
      out.push_back(jsonrpc_error_envelope(reply_id(in), status_text(answer->status) + " without a reply"));
    }
    return out;
  }
  if (!in.needs_answer) return out;
  // Points into payloads.front(), so that payload must not be moved while error is still needed.
  // It also stays null unless the front is an object.
  const Json* error = nullptr;
  if (!payloads.empty() && payloads.front().is_object()) {
    auto it = payloads.front().find("error");
    if (it != payloads.front().end() && it->is_object()) error = &*it;
  }
  // A message without an id gets the hub's own error as it came (-32600, -32700 ...): nothing
  // else could name what was wrong with it.
  if (!in.id && error != nullptr && payloads.front().value("id", Json()) == nullptr) {
    out.push_back(std::move(payloads.front()));
    return out;
  }
  // The status is only the fallback, such as "the Hub answered HTTP 401"; a string message in the
  // hub's error takes its place, under the id of the message sent.
  std::string message = status_text(answer->status);
  if (error != nullptr) {
    auto text = error->find("message");
    if (text != error->end() && text->is_string()) message = text->get<std::string>();
  }
  out.push_back(jsonrpc_error_envelope(reply_id(in), message));
  return out;
}

// Steps 5 to 7: the exchange, with one new session when the hub has forgotten ours.
std::expected<McpHubAnswer, std::string> exchange(const StdioBridgeConfig& config, BridgeState& state,
                                                  const Incoming& in, const std::string& text) {
  // The text is stored before the request goes out, and the old session is dropped so that
  // initialize travels without a session header.
  if (in.initialize) {
    state.initialize_line = text;
    state.session_id.reset();
  }
  auto answer = mcp_stdio_hub_request(config, text, state.session_id, state.protocol_version);
  // Only a 404 for a message that carried a session, with an initialize text at hand, leads to a
  // new session. Anything else is returned as it came, including a 404 to initialize itself.
  if (!answer || answer->status != 404 || in.initialize || !state.session_id || !state.initialize_line) return answer;
  state.session_id.reset();
  // The answer to this repeated initialize is not written out, because the assistant did not ask
  // for it. If the request fails, the original 404 is returned.
  auto opened = mcp_stdio_hub_request(config, *state.initialize_line, std::nullopt, std::nullopt);
  if (!opened) return answer;
  state.session_id = opened->session_id;
  (void)mcp_stdio_hub_request(config, kInitializedNotification, state.session_id, state.protocol_version);
  // The message is sent again once, and its answer is final: a second 404 is returned instead of
  // starting another round.
  return mcp_stdio_hub_request(config, text, state.session_id, state.protocol_version);
}

// One message forwarded and answered; its answer lines are appended to `replies`.
void serve_one(const StdioBridgeConfig& config, BridgeState& state, const Json& message, const std::string& text,
               std::vector<Json>& replies) {
  // message and text must be the same message: the parsed form decides which replies are due, the
  // text is what the hub receives.
  const Incoming incoming = incoming_of(message);
  for (Json& reply : replies_for(state, incoming, exchange(config, state, incoming, text))) {
    replies.push_back(std::move(reply));
  }
}

// A JSON array: under the one protocol version that has batches, each member goes to the hub
// on its own and their answers come back as one array; under the others, the hub's refusal.
void serve_batch(const StdioBridgeConfig& config, BridgeState& state, const Json& batch, LineOutput& out) {
  // Before an initialize has been answered the version is empty, which compares unequal, so early
  // batches are refused as well.
  if (state.protocol_version != kStdioBatchProtocolVersion) {
    out.put(link_error(-32600, "batches are not supported", "invalid_request"));
    return;
  }
  if (batch.empty()) {
    out.put(link_error(-32600, "invalid request", "invalid_request"));
    return;
  }
  std::vector<Json> replies;
  // Members go out one after another, and what one changes in the state holds for the next. Each
  // is written as JSON again because the hub is to get a single message, not the array's text.
  for (const Json& message : batch) serve_one(config, state, message, core::json_write_compact(message), replies);
  if (replies.empty()) return;  // notifications only
  Json all = Json::array();
  for (Json& reply : replies) all.push_back(std::move(reply));
  out.put(all);
}

}  // namespace

std::optional<std::string> stdio_bridge_token(const char* value) {
  // std::getenv gives null for an unset variable, so the null test must come before the text is
  // read.
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  const std::string_view token = core::trim_white_space(value);
  // A blank token counts as none, which leaves out both the Authorization header and the owner
  // check in mcp_stdio_hub_request.
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

StdioBridgeConfig stdio_bridge_config_from_environment() {
  StdioBridgeConfig config;
  // Only the token comes from the environment; port and read timeout keep their defaults, 14211
  // and two minutes.
  config.token = stdio_bridge_token(std::getenv("PELLACREST_HUB_TOKEN"));
  return config;
}

std::expected<McpHubAnswer, std::string> mcp_hub_answer_parse(std::string_view raw) {
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return failed("the Hub's answer has no head");
  const std::string head = core::to_valid_utf8(raw.substr(0, head_end));
  McpHubAnswer answer;
  answer.body = std::string(raw.substr(head_end + 4));

  std::string_view rest = head;
  // Cuts the next line off rest, which views head, so head must outlive these calls. Without a
  // further line break, find gives npos, substr takes all that remains and rest becomes empty.
  auto next_line = [&rest]() {
    const auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    return line;
  };
  const std::string_view status_line = next_line();
  const auto first_space = status_line.find(' ');
  bool has_status = false;
  if (first_space != std::string_view::npos) {
    // From "HTTP/1.1 200 OK" the first cut leaves "200 OK" and the second "200"; a status line
    // without a reason phrase works too. "20x" fails because digits must fill the part, and
    // "70000" because it does not fit 16 bits.
    std::string_view part = status_line.substr(first_space + 1);
    part = part.substr(0, part.find(' '));
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), answer.status);
    has_status = ec == std::errc() && end == part.data() + part.size() && !part.empty();
  }
  if (!has_status) return failed("the Hub's answer has no status");
  while (!rest.empty()) {
    const std::string_view line = next_line();
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = core::ascii_lower(core::trim_white_space(line.substr(0, colon)));
    const std::string_view value = core::trim_white_space(line.substr(colon + 1));
    // Lower-cased so that later comparison ignores case, while the session id below keeps its
    // exact spelling because it is sent back to the hub. If a header is repeated, the last one
    // counts.
    if (name == "content-type") answer.content_type = core::ascii_lower(value);
    if (name == "mcp-session-id") answer.session_id = std::string(value);
  }
  return answer;
}

std::optional<uid_t> loopback_server_owner(std::string_view proc_net_tcp, std::uint16_t server_port,
                                           std::uint16_t client_port) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  std::istringstream rows{std::string(proc_net_tcp)};
  std::string row;
  std::getline(rows, row);  // the column titles
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    // Each queue pair and the timer are single fields joined by colons, which makes uid the
    // eighth. A row with fewer fields is skipped.
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    const auto here = parse_end(local);
    const auto there = parse_end(remote);
    if (!here || !there) continue;
    // A loopback connection has two rows with their ends swapped. Only the one whose local end is
    // the server port names the listener's side, and the other would give our own uid. The
    // listening row itself has no remote end and does not match.
    if (*here != std::pair{loopback, server_port} || *there != std::pair{loopback, client_port}) continue;
    uid_t owner = 0;
    if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ptr != uid.data() + uid.size()) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

std::expected<McpHubAnswer, std::string> mcp_stdio_hub_request(const StdioBridgeConfig& config, std::string_view body,
                                                               const std::optional<std::string>& session_id,
                                                               const std::optional<std::string>& protocol_version) {
  // Non-blocking from the start so that connect_loopback can limit its wait; it switches the mode
  // back before returning success.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return failed("no socket");
  if (auto connected = connect_loopback(socket, config.port); !connected) return std::unexpected(connected.error());
  const timeval read_wait = to_timeval(config.read_timeout);
  const timeval write_wait = to_timeval(kWriteWait);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &read_wait, sizeof read_wait);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &write_wait, sizeof write_wait);
  if (config.token && !server_is_ours(socket, config.port)) {
    return failed("the port's listener belongs to another user");
  }

  // Connection: close matters to the read loop below, which takes the end of the stream as the end
  // of the answer.
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(config.port) +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (config.token) request += "Authorization: Bearer " + *config.token + "\r\n";
  if (session_id) request += "Mcp-Session-Id: " + *session_id + "\r\n";
  if (protocol_version) request += "MCP-Protocol-Version: " + *protocol_version + "\r\n";
  request += "\r\n";
  if (!send_all(socket, request) || !send_all(socket, body)) return failed("write failed");

  std::string raw;
  std::vector<char> chunk(65536);
  while (raw.size() <= kStdioAnswerLimit) {
    // One byte beyond the limit may be read, which tells an answer of exactly 8388608 bytes,
    // accepted, from a longer one, refused, without holding more than that.
    const std::size_t room = std::min(chunk.size(), kStdioAnswerLimit + 1 - raw.size());
    const ssize_t n = ::recv(socket.fd(), chunk.data(), room, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired read timeout ends here too. It applies to each recv, so an answer arriving in
    // pieces may take longer in total than read_timeout.
    if (n < 0) return failed("read failed");
    if (n == 0) break;
    raw.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (raw.size() > kStdioAnswerLimit) return failed("the Hub's answer is too large");
  return mcp_hub_answer_parse(raw);
}

std::vector<Json> mcp_sse_data_lines(const McpHubAnswer& answer) {
  std::vector<Json> out;
  // A prefix test, since parameters such as "; charset=utf-8" may follow the type. A body that is
  // not JSON yields an empty list and not an error.
  if (!answer.content_type.starts_with("text/event-stream")) {
    if (auto value = core::parse_json_text(core::to_valid_utf8(answer.body))) out.push_back(std::move(*value));
    return out;
  }
  std::string text = core::to_valid_utf8(answer.body);
  std::string normal;
  normal.reserve(text.size());
  // Turns CRLF into LF, so "data: 1\r\n\r\n" becomes "data: 1\n\n" and the search for a blank line
  // finds the event's end. A lone carriage return stays.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normal += text[i];
  }
  std::string_view rest = normal;
  while (!rest.empty()) {
    const auto end = rest.find("\n\n");
    const std::string_view event = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    std::string data;
    bool any = false;
    std::string_view lines = event;
    while (!lines.empty()) {
      const auto line_end = lines.find('\n');
      const std::string_view line = lines.substr(0, line_end);
      lines = line_end == std::string_view::npos ? std::string_view() : lines.substr(line_end + 1);
      // Other event-stream fields, such as "event:" or "id:", and comment lines are passed over.
      if (!line.starts_with("data:")) continue;
      // Several data lines of one event form one text joined by newlines: "data: [1," and "data:
      // 2]" parse together as [1,2]. The flag is used instead of testing data for emptiness,
      // because an empty first data line counts too.
      if (any) data += '\n';
      data += trim_start(line.substr(5));
      any = true;
    }
    if (!any) continue;
    if (auto value = core::parse_json_text(data)) out.push_back(std::move(*value));
  }
  return out;
}

std::expected<void, int> assistant_stdio_bridge(int input, int output, const StdioBridgeConfig& config) {
  LineInput in(input);
  LineOutput out(output);
  BridgeState state;
  std::string raw;
  for (;;) {
    // Reading one byte past the limit shows that a line is too long without gathering all of it.
    if (int error = in.read_line(raw, kStdioLineLimit + 1); error != 0) return std::unexpected(error);
    // Even a blank line holds its newline, so an empty result can only be the end of input.
    if (raw.empty()) return {};
    if (raw.size() > kStdioLineLimit) {
      // If the extra byte is the newline itself, the line is already consumed, and skipping would
      // swallow the next message.
      if (raw.back() != '\n') {
        if (int error = in.skip_line(); error != 0) return std::unexpected(error);
      }
      out.put(jsonrpc_error_envelope(nullptr, "the message is too large"));
      if (int error = out.flush(); error != 0) return std::unexpected(error);
      continue;
    }
    // Copied into a string of its own because the trimmed view refers to a temporary that is gone
    // after this statement.
    const std::string text(core::trim_white_space(core::to_valid_utf8(raw)));
    if (text.empty()) continue;
    auto parsed = core::parse_json_text(text);
    if (!parsed) {
      // Not JSON, or nested past the reading limit: the hub could say no more than this.
      out.put(link_error(-32700, "parse error", "parse_error"));
    } else if (parsed->is_array()) {
      serve_batch(config, state, *parsed, out);
    } else {
      std::vector<Json> replies;
      serve_one(config, state, *parsed, text, replies);
      for (const Json& reply : replies) out.put(reply);
    }
    // Flushed after each input line, since the assistant may wait for this answer before it sends
    // anything more.
    if (int error = out.flush(); error != 0) return std::unexpected(error);
  }
}

}  // namespace pellacrest::hub
