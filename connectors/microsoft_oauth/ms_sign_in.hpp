// Microsoft sign-in over the system browser: loopback listeners on IPv4 and IPv6, the
// authorize address with state and PKCE, the callback checks and pages, and the exchange of
// the code for tokens. Answers the tokens or one of the outcome codes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "connectors/microsoft_oauth/ms_oauth.hpp"
#include "core/http_client.hpp"

namespace pellacrest::connectors {

// What the flow needs of the desktop.
class SignInHost {
 public:
  virtual ~SignInHost() = default;
  // Opens the address in the system's default browser; false when that failed.
  virtual bool open_browser(const std::string& url) = 0;
  // Shows the receiver window and gives it the focus; failures are ignored.
  virtual void focus_main_window() = 0;
};

inline constexpr std::string_view kSignInTimeout = "timeout";
inline constexpr std::string_view kSignInDenied = "denied";
inline constexpr std::string_view kSignInRefused = "refused";

// The page for a callback whose state is wrong or missing, and the page for the accepted one.
inline constexpr std::string_view kSignInWrongStatePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Pellacrest Hub</title></head><body><p>This "
    "sign-in link is not the one Pellacrest Hub is waiting for. Start the sign-in again from the "
    "app.</p></body></html>";
inline constexpr std::string_view kSignInDonePage =
    "<!doctype html><meta charset=\"utf-8\"><p>You can close this tab and return to Pellacrest.</p>";

// The token endpoint and the limit of each token request.
struct MsTokenClient {
  std::string token_url;
  std::int64_t timeout_ms = 20000;

  // A POST of the form with the form content type.
  core::HttpRequest request(std::string form) const;
};
MsTokenClient ms_token_client(std::string_view token_url = kMicrosoftTokenUrl);

// Sends one token request; the default runs it on a small pool of its own so that no I/O
// thread blocks. Callers with a runtime pass its blocking pool instead.
using HttpPost = std::function<boost::asio::awaitable<std::expected<core::HttpResponse, core::HttpError>>(
    core::HttpRequest)>;
boost::asio::awaitable<std::expected<core::HttpResponse, core::HttpError>> ms_http_post_default(
    core::HttpRequest request);

// The result of a code exchange: tokens for a 2xx answer with both tokens, else "refused".
std::expected<MicrosoftTokens, std::string> ms_code_exchange_result(
    const std::expected<core::HttpResponse, core::HttpError>& answer, std::int64_t now_unix_ms);

struct MsSignInOptions {
  std::string authorize_endpoint{kMicrosoftAuthorizeUrl};
  std::string token_endpoint{kMicrosoftTokenUrl};
  std::chrono::milliseconds callback_wait{180000};
  HttpPost http_post;  // empty: ms_http_post_default
};

boost::asio::awaitable<std::expected<MicrosoftTokens, std::string>> ms_sign_in_flow(
    std::string client_id, std::string login_hint, SignInHost& host, MsSignInOptions options = {});

}  // namespace pellacrest::connectors
