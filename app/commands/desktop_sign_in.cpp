/*
 * Runs a browser sign-in from address check to callback. The command body builds a request and a
 * host object, oauth_roundtrip moves the work onto a strand, and roundtrip_on_strand checks the
 * request, binds the loopback listeners, opens the browser and then races the callback loop
 * against the deadline. The order matters: nothing is bound or opened before the checks pass, and
 * the listeners exist before the browser starts. The outcome is a callback address, an empty
 * optional when time ran out, or an error text.
 */
#include "app/commands/desktop_sign_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "connectors/microsoft_oauth/callback_listener.hpp"
#include "connectors/microsoft_oauth/ms_oauth.hpp"
#include "core/ascii.hpp"
#include "core/asio_descriptors.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "platform/desktop/external_link.hpp"

namespace pellacrest::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion errors arrive as tuple values instead of exceptions, so a cancelled timer wait simply
// ends pause.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Serves both as the overall deadline and as the delay between accept retries. The wait's result
// is dropped, so expiry and cancellation look the same here.
core::Task<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kTuple);
}

// Port 14210 on one loopback address; reuse_address so connections of an earlier call that
// wait out TIME_WAIT do not keep the port (Linux still refuses a second listener on it).
std::expected<tcp::acceptor, boost::system::error_code> bind_callback(const asio::any_io_executor& ex, bool v6) {
  // One error code runs through all the steps; each later step is skipped once it is set, so the
  // first failure is the one returned.
  boost::system::error_code ec;
  tcp::acceptor listener(ex);
  core::open_close_on_exec(listener, v6 ? tcp::v6() : tcp::v4(), ec);
  // Limits the IPv6 socket to IPv6, as IPv4 has a listener of its own. This option and
  // reuse_address must be set before bind to have their effect.
  if (!ec && v6) listener.set_option(asio::ip::v6_only(true), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  const auto address = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                          : asio::ip::address(asio::ip::address_v4::loopback());
  if (!ec) listener.bind(tcp::endpoint(address, kOAuthCallbackPort), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return listener;
}

// Clearing the vector makes a second call harmless, and closing at once frees the port for the
// next sign-in.
void close_all(std::vector<tcp::acceptor>& listeners) {
  for (auto& l : listeners) {
    boost::system::error_code ignored;
    l.close(ignored);
  }
  listeners.clear();
}

// Answers each request in turn until the good callback; its target, or the accept failure.
core::Task<std::expected<std::string, std::string>> serve_callbacks(std::vector<tcp::acceptor>& listeners,
                                                                    const std::string& expected_state) {
  // A stray or broken request does not end the sign-in. The loop is left only by the good
  // callback, by an accept error that does not pass, or by cancellation when the deadline wins.
  while (true) {
    auto accepted = co_await connectors::oauth_wait_callback(listeners);
    if (!accepted) {
      if (connectors::accept_error_passes(accepted.error().code)) {
        // The pause keeps a lasting accept error from turning this loop into a busy spin.
        co_await pause(connectors::kAcceptRetryPause);  // the caller's deadline still holds
        continue;
      }
      co_return std::unexpected("oauth callback accept failed: " + accepted.error().text);
    }
    tcp::socket& socket = accepted->socket;
    auto head = co_await connectors::oauth_accept_callback(socket);
    boost::system::error_code ignored;
    // Without a request head there is nothing to judge, so the connection is dropped with no reply
    // and the wait goes on.
    if (!head) {
      socket.close(ignored);
      continue;
    }
    CallbackPage page = oauth_callback_page(*head, expected_state);
    co_await connectors::http_status_line_write(socket, page.status, page.extra_headers, page.body);
    socket.close(ignored);
    // Returned only after the page is written and the socket closed, so the browser has been
    // answered before the listeners go away.
    if (page.accepted_target) co_return std::move(*page.accepted_target);
  }
}

}  // namespace

bool dns_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Counts the characters of the current label and restarts at each dot.
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // A dot with no characters before it means a leading dot or an empty label, as in "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // Upper case is refused, so callers lower the name first, as oauth_url_check does.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  // Refuses a trailing dot: "example.com." ends with a count of 0.
  return label > 0;
}

std::optional<std::string> oauth_url_check(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  // Splitting at the first colon also refuses IPv6 literals: "[::1]" leaves ":1]" as the port,
  // which is not all digits.
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    host = authority.substr(0, colon);
  }
  std::string lowered = core::ascii_lower(host);
  if (!dns_name_valid(lowered)) return std::nullopt;
  return lowered;
}

std::string query_value_decode(std::string_view text) { return core::to_valid_utf8(connectors::form_urldecode(text)); }

std::optional<std::string> url_query_param(std::string_view target, std::string_view name) {
  auto value = connectors::query_parameter(target, name);
  if (!value) return std::nullopt;
  return core::to_valid_utf8(*value);
}

CallbackPage oauth_callback_page(std::string_view head, std::string_view expected_state) {
  // Only the request line is judged; header lines after it have no influence.
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::vector<std::string_view> words = core::split_ascii_white_space(line);
  // Missing words become empty views, so an empty request line falls into the 405 answer instead
  // of reading past the vector.
  const std::string_view method = words.empty() ? std::string_view{} : words[0];
  const std::string_view target = words.size() < 2 ? std::string_view{} : words[1];
  if (method != "GET") return {"405 Method Not Allowed", "Allow: GET\r\n", "", std::nullopt};
  // The path must end there or continue with "?", so "/app/auth/callbacks" gets 404. The bare path
  // passes this test but then fails for want of a state.
  const bool on_path =
      target == kOAuthCallbackPath || (target.starts_with(kOAuthCallbackPath) && target.substr(kOAuthCallbackPath.size()).starts_with("?"));
  if (!on_path) return {"404 Not Found", "", "", std::nullopt};
  const auto state = url_query_param(target, "state");
  if (!state || *state != expected_state) return {"400 Bad Request", "", connectors::kSignInWrongStatePage, std::nullopt};
  // The target is copied because the view points into the caller's head buffer.
  return {"200 OK", "", kSignInSuccessPage, std::string(target)};
}

std::optional<std::string> AppSignInHost::open_in_browser(const std::string& url) {
  return platform::desktop::launch_default_for_uri(url);
}

void AppSignInHost::focus_main_window() {
  if (app_ == nullptr) return;
  // The posted function captures the application pointer, not this: the host object lives in the
  // command's coroutine and may be gone before the main loop runs the function.
  platform::desktop::App* app = app_;
  app->post([app] {
    if (!app->has_window("main")) return;
    (void)app->unminimize_window("main");
    (void)app->focus_window("main");
  });
}

namespace {

core::Task<std::expected<std::optional<std::string>, std::string>> roundtrip_on_strand(OAuthRoundtripRequest request,
                                                                                       DesktopSignInHost& host,
                                                                                       OAuthRoundtripOptions options) {
  using Fail = std::unexpected<std::string>;
  // Worked out first but reported only after the request's own address has been checked.
  std::optional<std::string> sign_in_host = oauth_url_check(options.sign_in_url);
  if (request.url.size() > kOAuthUrlLimit) co_return Fail("oauth url is too long");
  const auto url_host = oauth_url_check(request.url);
  if (!url_host) co_return Fail("oauth url must be a plain https:// URL");
  if (!sign_in_host) co_return Fail("this build has no sign-in host configured");
  // Host names must match exactly, so a subdomain of the sign-in host is refused; ports are not
  // compared.
  if (*url_host != *sign_in_host) co_return Fail("oauth url host " + *url_host + " is not the sign-in host");
  // Without a state any local program or page could hand the port a code of its choosing.
  if (!request.expected_state || request.expected_state->empty()) co_return Fail("oauth expectedState is required");

  const auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::acceptor> listeners;
  // IPv4 is required and its failure ends the call. The IPv6 listener below is optional, so a
  // machine without IPv6 can still sign in.
  auto v4 = bind_callback(ex, false);
  if (!v4) {
    co_return Fail("failed to bind local OAuth callback port " + std::to_string(kOAuthCallbackPort) + ": " +
                   v4.error().message());
  }
  listeners.push_back(std::move(*v4));
  if (auto v6 = bind_callback(ex, true)) listeners.push_back(std::move(*v6));

  // The listeners are already bound at this point, so even a very quick callback finds the port
  // open.
  if (auto failed = host.open_in_browser(request.url)) {
    close_all(listeners);
    co_return Fail("failed to open system browser: " + *failed);
  }

  std::string base(kOAuthDefaultRedirectBase);
  if (request.redirect_uri) {
    if (auto at = request.redirect_uri->find(kOAuthCallbackPath); at != std::string::npos)
      base = request.redirect_uri->substr(0, at);
  }

  // Whichever side finishes first cancels the other. Index 1 is the deadline, reported as an empty
  // optional and not as a failure.
  auto waited = co_await (serve_callbacks(listeners, *request.expected_state) || pause(options.wait));
  close_all(listeners);
  if (waited.index() == 1) co_return std::optional<std::string>();
  auto target = std::get<0>(std::move(waited));
  if (!target) co_return Fail(std::move(target.error()));
  host.focus_main_window();
  co_return std::optional<std::string>(base + *target);
}

}  // namespace

core::Task<std::expected<std::optional<std::string>, std::string>> oauth_roundtrip(OAuthRoundtripRequest request,
                                                                                   DesktopSignInHost& host,
                                                                                   OAuthRoundtripOptions options) {
  // The accept and read waits race the deadline; on the runtime's several threads their
  // completions must not run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // host is passed by reference, so it must outlive this awaited trip.
  auto trip = roundtrip_on_strand(std::move(request), host, std::move(options));
  co_return co_await core::await_on(strand, std::move(trip));
}

// The returned lambda is itself a coroutine and reads options from the lambda object, so the
// HubDirectBody must stay alive until each call it started has finished.
HubDirectBody desktop_oauth_roundtrip_command(OAuthRoundtripOptions options) {
  return [options](HubCall call) -> core::Task<Answer> {
    // A missing url becomes an empty string, which the https check then refuses.
    OAuthRoundtripRequest request{call.args.text("url").value_or(""), call.args.text("redirectUri"),
                                  call.args.text("expectedState")};
    // signInHost is read by the argument reader and never used: the build's host decides.
    AppSignInHost host(call.app);
    auto result = co_await oauth_roundtrip(std::move(request), host, options);
    // Three outcomes reach the page: an error string, null for an expired wait, or the callback
    // address.
    if (!result) co_return std::unexpected(Json(std::move(result.error())));
    if (!*result) co_return Json(nullptr);
    co_return Json(std::move(**result));
  };
}

}  // namespace pellacrest::app
