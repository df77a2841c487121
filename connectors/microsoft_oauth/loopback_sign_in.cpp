/*
 * Signs a user in through the system browser: it listens on loopback, sends the browser to the
 * authorize address and trades the code that comes back for tokens. ms_sign_in_flow moves the work
 * onto a strand, where sign_in_on_strand binds the listeners, makes the state and PKCE pair, opens
 * the browser and races wait_for_callback against the overall deadline. The listeners must be
 * bound before the browser opens, because their port is part of the redirect address.
 * wait_for_callback takes one connection at a time and turns away requests that do not carry the
 * expected state.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <optional>
#include <vector>

#include "connectors/microsoft_oauth/callback_listener.hpp"
#include "connectors/microsoft_oauth/ms_sign_in.hpp"
#include "core/asio_descriptors.hpp"
#include "core/clock.hpp"
#include "core/random.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Waits that use this token hand their error code back as a value, so a failed or cancelled wait
// is a branch in the caller and not an exception.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kBindAttempts = 16;

awaitable<std::expected<AcceptedCallback, CallbackAcceptError>> accept_on(tcp::acceptor& listener) {
  tcp::endpoint peer;
  auto [ec, socket] = co_await core::accept_close_on_exec(listener, &peer);
  if (ec) co_return std::unexpected(CallbackAcceptError{ec, ec.message()});
  co_return AcceptedCallback{std::move(socket), peer};
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kTuple);
}

// A peer that ends the connection after sending something still has its partial head answered,
// while any other read error discards what had arrived.
awaitable<std::optional<std::string>> read_head(tcp::socket& connection) {
  std::string head;
  char chunk[kCallbackReadChunk];
  while (true) {
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(chunk), kTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) {
      if (head.empty()) co_return std::nullopt;
      break;
    }
    if (ec) co_return std::nullopt;
    head.append(chunk, n);
    // The whole head is searched after each piece, so a blank line split over two reads is still
    // found. The size is tested after the append: 8191 bytes held plus a piece of 1024 gives 9215
    // at most.
    if (head.find("\r\n\r\n") != std::string::npos || head.size() >= kCallbackHeadLimit) break;
  }
  co_return core::to_valid_utf8(head);
}

struct Listeners {
  std::vector<tcp::acceptor> acceptors;
  std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a free port and [::1] on the same one; a port taken on IPv6 is retried,
// a host without IPv6 keeps the IPv4 listener alone.
std::optional<Listeners> bind_loopback(const asio::any_io_executor& ex) {
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    boost::system::error_code ec;
    tcp::acceptor v4(ex);
    core::open_close_on_exec(v4, tcp::v4(), ec);
    // Port 0 lets the system choose a free port; it is read back below so that the IPv6 listener
    // can ask for the same number.
    if (!ec) v4.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) v4.listen(asio::socket_base::max_listen_connections, ec);
    // An IPv4 failure gives up at once; the loop goes round again only for a port clash on IPv6.
    if (ec) return std::nullopt;
    const std::uint16_t port = v4.local_endpoint(ec).port();
    if (ec) return std::nullopt;

    tcp::acceptor v6(ex);
    boost::system::error_code ec6;
    core::open_close_on_exec(v6, tcp::v6(), ec6);
    if (!ec6) v6.set_option(asio::ip::v6_only(true), ec6);
    if (!ec6) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), port), ec6);
    if (!ec6) v6.listen(asio::socket_base::max_listen_connections, ec6);
    Listeners out;
    out.port = port;
    if (!ec6) {
      out.acceptors.push_back(std::move(v4));
      out.acceptors.push_back(std::move(v6));
      return out;
    }
    if (ec6 == asio::error::address_in_use) continue;  // v4 closes with this scope
    out.acceptors.push_back(std::move(v4));
    return out;
  }
  return std::nullopt;
}

// What the accepted callback carried. Both members may be empty, and sign_in_on_strand looks at
// the error before the code.
struct Callback {
  std::optional<std::string> code;
  std::optional<std::string> error;
};

// Answers every request on the listeners until one carries the expected state.
awaitable<std::expected<Callback, std::string>> wait_for_callback(std::vector<tcp::acceptor>& listeners,
                                                                  const std::string& state) {
  // This loop has no time limit of its own; the caller's race against a timer ends it. A stray or
  // malformed request is answered or dropped and the wait goes on, so it cannot use up the
  // sign-in.
  while (true) {
    auto accepted = co_await oauth_wait_callback(listeners);
    if (!accepted && accept_error_passes(accepted.error().code)) {
      co_await sleep_for(kAcceptRetryPause);  // the caller's deadline still holds
      continue;
    }
    if (!accepted) co_return std::unexpected(std::string(kSignInRefused));
    tcp::socket& socket = accepted->socket;
    auto head = co_await oauth_accept_callback(socket);
    if (!head) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The request line, the words and the target are views into head, which therefore has to stay
    // alive until the parameters are copied out at the end of the round.
    std::string_view request_line = *head;
    if (auto eol = request_line.find_first_of("\r\n"); eol != std::string_view::npos)
      request_line = request_line.substr(0, eol);
    std::vector<std::string_view> words;
    // Splits on runs of spaces and tabs: "GET /?code=a&state=b HTTP/1.1" gives three words, of
    // which the method and target are used. A missing word becomes an empty view and fails the
    // checks below.
    for (std::size_t p = 0; p < request_line.size();) {
      while (p < request_line.size() && (request_line[p] == ' ' || request_line[p] == '\t')) ++p;
      std::size_t s = p;
      while (p < request_line.size() && request_line[p] != ' ' && request_line[p] != '\t') ++p;
      if (p > s) words.push_back(request_line.substr(s, p - s));
    }
    const std::string_view method = words.size() > 0 ? words[0] : std::string_view{};
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view{};
    boost::system::error_code ignored;
    if (method != "GET") {
      co_await http_status_line_write(socket, "405 Method Not Allowed", "Allow: GET\r\n", "");
      socket.close(ignored);
      continue;
    }
    // Browsers may ask for other paths such as "/favicon.ico"; those get a 404 and the listeners
    // keep waiting for the real callback.
    if (target != "/" && !target.starts_with("/?")) {
      co_await http_status_line_write(socket, "404 Not Found", "", "");
      socket.close(ignored);
      continue;
    }
    const auto got_state = query_parameter(target, "state");
    if (!got_state || *got_state != state) {
      co_await http_status_line_write(socket, "400 Bad Request", "", kSignInWrongStatePage);
      socket.close(ignored);
      continue;
    }
    // The page goes out before the code is exchanged, so the browser does not wait for the token
    // request.
    co_await http_status_line_write(socket, "200 OK", "", kSignInDonePage);
    socket.close(ignored);
    co_return Callback{query_parameter(target, "code"), query_parameter(target, "error")};
  }
}

// Made on first use and shared by all default token requests; its two threads let two blocking
// requests run at once, and a third queues.
asio::thread_pool& token_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace

// The errno numbers mean something only in the system category, so other categories are refused
// first. The empty code of "no callback listener" has value 0, matches none of them and ends the
// wait.
bool accept_error_passes(const boost::system::error_code& code) {
  if (code.category() != boost::system::system_category()) return false;
  const int v = code.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

awaitable<std::expected<AcceptedCallback, CallbackAcceptError>> oauth_wait_callback(std::span<tcp::acceptor> listeners) {
  if (listeners.empty()) co_return std::unexpected(CallbackAcceptError{{}, "no callback listener"});
  if (listeners.size() == 1) co_return co_await accept_on(listeners[0]);
  std::uint8_t coin = 0;
  core::random_fill(std::span(&coin, 1));
  // The low bit of the random byte picks the order: a coin of 7 gives 7 & 1 = 1, so listeners[1]
  // goes first and listeners[0] second.
  tcp::acceptor& first = listeners[coin & 1];
  tcp::acceptor& second = listeners[(coin & 1) ^ 1];
  // accept_on returns its failures as values, so an accept error also counts as a finished side
  // and wins the race. The other accept is then cancelled.
  auto result = co_await (accept_on(first) || accept_on(second));
  co_return std::visit([](auto& r) { return std::move(r); }, result);
}

awaitable<std::optional<std::string>> oauth_accept_callback(tcp::socket& connection) {
  // If the timer wins, the pending read is cancelled and any partial head is dropped; closing the
  // socket stays with the caller.
  auto result = co_await (read_head(connection) || sleep_for(kCallbackHeadTime));
  if (result.index() == 0) co_return std::get<0>(std::move(result));
  co_return std::nullopt;
}

// The extra headers are inserted as given, so each must bring its own CR LF; a missing one would
// run into Content-Length. The length counts the body's bytes, not its characters.
std::string http_status_answer(std::string_view status, std::string_view extra_headers, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n";
  out += extra_headers;
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

awaitable<void> http_status_line_write(tcp::socket& connection, std::string_view status,
                                       std::string_view extra_headers, std::string_view body) {
  // The bytes must live in this frame until the write completes, because the buffer only refers to
  // them.
  const std::string bytes = http_status_answer(status, extra_headers, body);
  (void)co_await asio::async_write(connection, asio::buffer(bytes), kTuple);
  boost::system::error_code ignored;
  connection.shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<std::expected<core::HttpResponse, core::HttpError>> ms_http_post_default(core::HttpRequest request) {
  // The request lives in this frame until the pool's task is done with it.
  auto send = [](const core::HttpRequest* req) -> awaitable<std::expected<core::HttpResponse, core::HttpError>> {
    // This call blocks its thread until the answer is there, which is why the coroutine runs on
    // the token pool. The lambda captures nothing and takes a pointer, so its frame does not
    // depend on the lambda object.
    co_return core::http_send(*req);
  };
  co_return co_await core::await_on(token_pool().get_executor(), send(&request));
}

namespace {

awaitable<std::expected<MicrosoftTokens, std::string>> sign_in_on_strand(std::string client_id, std::string login_hint,
                                                                        SignInHost& host, MsSignInOptions options) {
  const std::string refused(kSignInRefused);
  auto bound = bind_loopback(co_await asio::this_coro::executor);
  if (!bound) co_return std::unexpected(refused);
  const std::string redirect_uri = "http://localhost:" + std::to_string(bound->port);

  auto state = oauth_random_state();
  auto pkce = pkce_pair();
  if (!state || !pkce) co_return std::unexpected(refused);

  const std::string url = microsoft_authorize_url(client_id, redirect_uri, *state, pkce->challenge, login_hint,
                                                  options.authorize_endpoint);
  if (!host.open_browser(url)) co_return std::unexpected(refused);

  auto waited = co_await (wait_for_callback(bound->acceptors, *state) || sleep_for(options.callback_wait));
  // Clearing is possible only now, since wait_for_callback works on these acceptors by reference
  // until the race is over.
  bound->acceptors.clear();  // the listeners close as soon as the wait is over
  host.focus_main_window();
  if (waited.index() == 1) co_return std::unexpected(std::string(kSignInTimeout));
  auto callback = std::get<0>(std::move(waited));
  if (!callback) co_return std::unexpected(callback.error());

  // An error wins over a code in the same callback. Only "access_denied" is reported as denied;
  // other error texts are not passed on and become "refused".
  if (callback->error) co_return std::unexpected(*callback->error == "access_denied" ? std::string(kSignInDenied) : refused);
  if (!callback->code) co_return std::unexpected(refused);

  const MsTokenClient client = ms_token_client(options.token_endpoint);
  auto request = client.request(ms_code_exchange_form(client_id, *callback->code, pkce->verifier, redirect_uri));
  // Plain statements: g++ 12 mishandles temporaries of co_await inside a conditional expression.
  std::expected<core::HttpResponse, core::HttpError> answer;
  if (options.http_post) {
    answer = co_await options.http_post(std::move(request));
  } else {
    answer = co_await ms_http_post_default(std::move(request));
  }
  // The clock is read after the answer has arrived, so the token lifetime counts from then and not
  // from the start of the sign-in.
  co_return ms_code_exchange_result(answer, core::now_unix_ms());
}

}  // namespace

awaitable<std::expected<MicrosoftTokens, std::string>> ms_sign_in_flow(std::string client_id, std::string login_hint,
                                                                      SignInHost& host, MsSignInOptions options) {
  // The waits race each other (accept against accept, reads and the deadline against timers);
  // on a runtime with several threads their completions must not run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Calling the coroutine does not start it; its body first runs when awaited on the strand, so
  // the acceptors and timers it creates take the strand as their executor.
  auto flow = sign_in_on_strand(std::move(client_id), std::move(login_hint), host, std::move(options));
  co_return co_await core::await_on(strand, std::move(flow));
}

}  // namespace pellacrest::connectors
