// What the on-site router reads of a request: the normalised path, header values as text, the
// Origin-against-Host rule, the API's view of a request and the WebSocket accept value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"
#include "receiver/onsite/headers/headers.hpp"

namespace pellacrest::receiver {

// What the API dispatcher receives.
struct ApiRequest {
  std::string method;
  std::string path;    // normalised, without query
  HeaderList headers;  // lower-case names; only values of tab and visible ASCII
  std::string body;    // empty unless POST
  std::string client;  // the client's IP address text
};

// The path of the target resolved against a fixed "http" base by the WHATWG rules (dot
// segments gone, backslashes as "/", escapes kept); none when it does not resolve.
std::optional<std::string> normalize_request_path(std::string_view target);

// The target resolved the same way, whole (the WebSocket credential reads its query).
std::optional<core::Url> resolve_request_target(std::string_view target);

// Tab and visible ASCII (0x20 to 0x7E) only.
bool is_visible_ascii_text(std::string_view value);

// The first value of the header (names compared ignoring ASCII case), none when absent or not
// visible ASCII.
std::optional<std::string> header_text(const HeaderList& headers, std::string_view name);
// The first pair's value whose name equals the given one ignoring ASCII case.
std::optional<std::string> header_lookup(const HeaderList& headers, std::string_view name);

// The origin's host (and a port other than the scheme's default) equals the Host byte for byte.
bool origin_matches_host(std::string_view origin, std::string_view host);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: the key trimmed, the fixed suffix appended,
// SHA-1, standard base64.
std::string websocket_accept_key(std::string_view key);

}  // namespace pellacrest::receiver
