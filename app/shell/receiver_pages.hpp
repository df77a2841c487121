// The content security policies of the receiver's three pages, the engine policy built from the
// service endpoints and written into the engine page, the navigation guard that keeps every
// window on our own pages, and the one rule for links that may leave the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/desktop_app.hpp"

namespace pellacrest::app {

inline constexpr std::string_view kReceiverPagePath = "/receiver/index.html";
inline constexpr std::string_view kEnginePagePath = "/receiver/engine.html";
inline constexpr std::string_view kPrintPagePath = "/receiver/print/index.html";
// The engine page's meta element holds this until the page is served.
inline constexpr std::string_view kEngineCspPlaceholder = "__KESTO_ENGINE_CSP__";

// The service endpoints the receiver holds (its API base URL and its relay URL).
struct ReceiverEndpoints {
  std::string api_base;
  std::string relay_url;
};

// Policy of the receiver window's page; the page's meta element carries the same text.
std::string webview_csp_app();
// Policy of the print page (its meta element carries it without the last two directives).
std::string webview_csp_print();

// The engine policy: the command origin, then the origins of the two endpoints, each left out
// when it cannot be made or is already listed.
std::string build_webview_csp(std::string_view api_base, std::string_view relay_url);

// scheme "://" host [":" port] of an absolute URL, built from checked parts only (an ASCII host
// of DNS labels, IPv4 or bracketed IPv6, a port 1-65535), so no quote, "<", ">", ";", blank or
// line break can reach a policy; none otherwise.
std::optional<std::string> url_origin_text(std::string_view text);

// The page text with every placeholder replaced by the policy.
std::string fill_engine_csp(std::string_view body, std::string_view policy);

// A page's policy without any receiver state (the engine policy then lists only the command
// origin); none for other paths.
std::optional<std::string> receiver_page_csp(std::string_view path);

// The web-resource handler of "main" and "receiver-engine": sets the page's policy header and
// fills the engine page's placeholder. `endpoints` are those of the managed receiver state,
// none before it exists. Other paths pass unchanged.
void receiver_page_response(const std::optional<ReceiverEndpoints>& endpoints,
                            platform::desktop::ServedResponse& served);

// True when a top-level navigation may proceed: our own pages only, or the same origin as
// `base` when one is given (this program never gives one).
bool navigation_allowed(std::string_view url, std::optional<std::string_view> base);

// True when an address may be handed to the default browser: https, no user name or password,
// and the host is the service's web domain or its "www." form.
bool check_external_link(std::string_view text);

}  // namespace pellacrest::app
