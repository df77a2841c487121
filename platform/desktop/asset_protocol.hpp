// The embedded asset table and how the application protocol serves it: exact-key lookup with
// the page fallbacks, per-request Brotli decompression, a content type, and for HTML pages the
// response's content security policy with fresh nonces and the table's hash sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/encoding.hpp"

namespace pellacrest::platform::desktop {

// Placeholders that the table's build step writes into the nonce attributes of inline style
// and script elements; each response replaces them with a fresh number.
inline constexpr std::string_view kStyleNoncePlaceholder = "__PELLACREST_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__PELLACREST_SCRIPT_NONCE__";

struct AssetEntry {
  std::string_view key;  // "/index.html"
  const std::uint8_t* data = nullptr;  // one raw Brotli stream
  std::size_t size = 0;
};

struct PageHashes {
  std::string_view page;                       // "/index.html"
  std::span<const std::string_view> hashes;    // "'sha256-…'" of the page's inline scripts
};

struct AssetTable {
  std::span<const AssetEntry> entries;          // sorted by key
  std::span<const std::string_view> script_hashes;  // sorted "'sha256-…'" of every .js/.mjs
  std::span<const PageHashes> inline_script_hashes;
  std::span<const std::string_view> style_hashes;

  const AssetEntry* find(std::string_view key) const;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::map<std::string, std::string> headers;  // e.g. "Content-Security-Policy"
};

// Decompresses one raw Brotli stream; none when it is not a complete valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

// The content type for a key, by extension (HTML, scripts, CSS, fonts, pictures, JSON, wasm).
std::string content_type_for(std::string_view key);

// Serves one request path (the URL's path, still percent-encoded, without query). An empty
// path means "index.html"; a missing key tries key + ".html", key + "/index.html", then
// "/index.html"; a stream that does not decompress counts as missing. With main_csp set, an
// HTML page gets its nonces and the "Content-Security-Policy" header. None: nothing found.
std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view url_path,
                                         const std::optional<std::string>& main_csp);

// The policy of one HTML response: replaces every placeholder of each kind in `page` with
// one fresh decimal number per kind and adds 'self', the nonce and the hash sources to
// "script-src" and "style-src" as the page and the table require.
std::string page_policy(const AssetTable& table, std::string_view key, std::string& page,
                        std::string_view main_csp);

// Request paths and command names: a malformed escape or a NUL refuses the path.
inline constexpr core::PercentDecodeRules kRequestPathRules{.refuse_nul = true};

}  // namespace pellacrest::platform::desktop
