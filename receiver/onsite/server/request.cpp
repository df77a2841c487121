/*
 * Turns raw request targets and header values into the checked forms that routing and the
 * WebSocket upgrade rely on. Failures come back as an empty optional or false, so callers need no
 * exception handling.
 */
#include "receiver/onsite/server/request.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/url.hpp"

namespace pellacrest::receiver {

namespace {

// Any host does; only the resolved path is kept.
const core::Url& request_base() {
  // Parsed once, on first use; the constant is known to parse, so the result is dereferenced
  // directly.
  static const core::Url base = *core::parse_url("http://onsite.invalid/");
  return base;
}

}  // namespace

// For example, "/a/../b?x=1" gives "/b".
std::optional<std::string> normalize_request_path(std::string_view target) {
  auto url = resolve_request_target(target);
  if (!url) return std::nullopt;
  return std::string(url->path());
}

std::optional<core::Url> resolve_request_target(std::string_view target) {
  auto url = core::parse_url(target, request_base());
  if (!url) return std::nullopt;
  return std::move(*url);
}

bool is_visible_ascii_text(std::string_view value) {
  // Bytes above 0x7E fail whether char is signed or not. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::string> header_text(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (core::iequals_ascii(n, name)) {
      // The first match decides: if it is unfit, a later header of the same name is not tried.
      if (!is_visible_ascii_text(v)) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<std::string> header_lookup(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (core::iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

bool origin_matches_host(std::string_view origin, std::string_view host) {
  auto url = core::parse_url(origin);
  if (!url) return false;
  std::string expected(url->host());
  if (url->port()) expected += ":" + std::to_string(*url->port());
  return expected == host;
}

std::string websocket_accept_key(std::string_view key) {
  const std::string joined = std::string(core::ascii_trim(key)) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return core::base64_encode(core::sha1(core::as_bytes(joined)));
}

}  // namespace pellacrest::receiver
