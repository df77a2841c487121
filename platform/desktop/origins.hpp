// The URL forms under which the framework serves pages and takes calls. Pages live under the
// application scheme, calls go to the command scheme, local files granted at run time come
// through the asset scheme. These are the only origins the framework itself serves.
#pragma once

#include <string>
#include <string_view>

namespace pellacrest::platform::desktop {

inline constexpr std::string_view kAppScheme = "pellacrest-app";      // the asset table
inline constexpr std::string_view kCommandScheme = "pellacrest-ipc";  // invocations
inline constexpr std::string_view kAssetScheme = "pellacrest-asset";  // granted local files
inline constexpr std::string_view kHost = "localhost";

// "pellacrest-app://localhost" and so on: the origins written into content security policies.
std::string app_origin();
std::string command_origin();
std::string asset_origin();

// The URL of an application path ("index.html", "/receiver/") for a webview to load.
std::string app_url(std::string_view page);

// True when a URL is one of the application protocol's own pages: scheme kAppScheme, host
// exactly kHost, no user info. Nothing else (no http(s) loopback forms) counts.
bool is_app_url(std::string_view url);

}  // namespace pellacrest::platform::desktop
