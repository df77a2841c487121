// desktop_oauth_roundtrip: signing in to the hosted sign-in service through the system browser.
// The address is checked against the build's sign-in host, a one-shot listener on loopback
// port 14210 waits for the browser's callback with the expected state, and the callback
// address goes back to the page. Nothing is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/command_registry.hpp"
#include "app/sign_in_build_values.hpp"
#include "connectors/microsoft_oauth/ms_sign_in.hpp"

namespace pellacrest::app {

inline constexpr std::uint16_t kOAuthCallbackPort = 14210;
inline constexpr std::string_view kOAuthCallbackPath = "/app/auth/callback";
inline constexpr std::string_view kOAuthDefaultRedirectBase = "http://localhost:14210";
inline constexpr std::size_t kOAuthUrlLimit = 8192;

// The page the browser shows after a good callback; it closes itself after 1200 ms.
inline constexpr std::string_view kSignInSuccessPage =
    "<!doctype html><html><meta charset=\"utf-8\"><title>Pellacrest Hub</title><style>body{font-family:system-ui,"
    "sans-serif;display:grid;place-items:center;min-height:100vh;margin:0;background:#0c110a;color:#eaf2de;"
    "text-align:center}main{max-width:420px;padding:24px}</style><body><main><h1>Signed in to Pellacrest Hub</h1>"
    "<p>You can close this tab and return to the Pellacrest Hub app.</p></main><script>addEventListener(\"load\","
    "()=>setTimeout(()=>close(),1200))</script></body></html>";

// The lower-cased host of a plain "https://" address (no user part, digits only in the port),
// or none.
std::optional<std::string> oauth_url_check(std::string_view url);
// 1 to 253 characters of dot-separated labels, each 1 to 63 of a-z, 0-9 and "-".
bool dns_name_valid(std::string_view name);
// The first query parameter of that name in a request target, decoded; none without it.
std::optional<std::string> url_query_param(std::string_view target, std::string_view name);
// "+" as a space, %XX as its byte, other bytes as they are; invalid UTF-8 becomes U+FFFD.
std::string query_value_decode(std::string_view text);

// What the desktop does for a sign-in: open an address in the default browser (the error
// text on failure) and bring the receiver window forward. Also serves the Microsoft flow.
class DesktopSignInHost : public connectors::SignInHost {
 public:
  virtual std::optional<std::string> open_in_browser(const std::string& url) = 0;
  bool open_browser(const std::string& url) override { return !open_in_browser(url).has_value(); }
};

// The desktop's default handler for the address, and "main" unminimised and focused on the
// application's main loop.
class AppSignInHost final : public DesktopSignInHost {
 public:
  explicit AppSignInHost(platform::desktop::App* app) : app_(app) {}
  std::optional<std::string> open_in_browser(const std::string& url) override;
  void focus_main_window() override;

 private:
  platform::desktop::App* app_;
};

struct OAuthRoundtripRequest {
  std::string url;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> expected_state;
};

struct OAuthRoundtripOptions {
  std::chrono::milliseconds wait{180000};
  // The configured sign-in service; its host is the only one accepted.
  std::string sign_in_url{build::kSignInUrl};
};

// What one callback request gets: the page to write and, for the good callback, its target.
struct CallbackPage {
  std::string_view status;
  std::string_view extra_headers;
  std::string_view body;
  std::optional<std::string> accepted_target;
};
// Judges a request head: 405 for any method but GET, 404 off the callback path, 400 with the
// mismatch page when the first "state" is not the expected one, else 200 with the success page.
CallbackPage oauth_callback_page(std::string_view head, std::string_view expected_state);

// The whole round trip: the callback address, none when the wait ran out, or the failure text.
core::Task<std::expected<std::optional<std::string>, std::string>> oauth_roundtrip(OAuthRoundtripRequest request,
                                                                                   DesktopSignInHost& host,
                                                                                   OAuthRoundtripOptions options = {});

// The command body over the app's own host (url, redirectUri, expectedState, signInHost).
HubDirectBody desktop_oauth_roundtrip_command(OAuthRoundtripOptions options = {});

}  // namespace pellacrest::app
