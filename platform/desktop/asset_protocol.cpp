/*
 * Answers page requests from a sorted in-memory table of Brotli-compressed files. serve_asset
 * decodes the path, tries a list of keys and decompresses the first usable entry. For HTML with a
 * configured policy, page_policy then rewrites the page text and builds the matching header in one
 * pass, so body and header must come from the same call. The functions keep no state between
 * requests; the table's views must stay valid while a request is served.
 */
#include "platform/desktop/asset_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/random.hpp"

namespace pellacrest::platform::desktop {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits a policy at semicolons into directives, taking the first word of each part as the name
// and the rest as sources. Only a space separates words. Empty parts are dropped, so "script-src
// 'self' a; ;" gives one directive with two sources.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The bound is inclusive so that an end position equal to the size is still handled; start then
  // becomes size + 1 and the loop ends.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      std::size_t j = part.find(' ', i);
      if (j == std::string_view::npos) j = part.size();
      if (j > i) {
        std::string word(part.substr(i, j - i));
        if (d.name.empty()) d.name = std::move(word);
        else d.sources.push_back(std::move(word));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::uint64_t fresh_nonce() {
  std::array<std::uint8_t, 8> bytes{};
  core::random_fill(bytes);
  std::uint64_t value = 0;
  // Folds the bytes in with the first one most significant: six zero bytes followed by 1 and 2
  // give 258.
  for (auto b : bytes) value = (value << 8) | b;
  return value;
}

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty one matches at every position
// and the loop would not end.
std::size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++count;
  }
  return count;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  // Binary search, so the entries must be in the byte order of string_view comparison; an unsorted
  // table would make existing keys look missing. lower_bound yields the first key not less than
  // the wanted one, hence the equality check afterwards.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 65536> buffer{};
  const std::uint8_t* next_in = data.data();
  std::size_t avail_in = data.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // All input is offered at once, so only a full output buffer justifies another round. A request
  // for more input means the stream is cut short; it ends the loop and is reported as none, as is
  // empty data.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    // next_out has moved past the bytes produced in this round, so only those are copied.
    out.insert(out.end(), buffer.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after a finished stream make it invalid too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view key) {
  // The array size must equal the number of rows. Spare rows would hold an empty extension, which
  // every key ends with, and unknown keys would get an empty type instead of the default below.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".bin", "application/octet-stream"},
      {".traineddata", "application/octet-stream"},
      {".pdf", "application/pdf"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string page_policy(const AssetTable& table, std::string_view key, std::string& page,
                        std::string_view main_csp) {
  // With the policy "default-src 'self'", a page holding the script placeholder, a drawn nonce of
  // 42 and no hashes, the result is "default-src 'self'; script-src 'self' 'nonce-42'".
  auto directives = parse_policy(main_csp);
  struct Kind {
    std::string_view directive;
    std::string_view placeholder;
  };
  for (const Kind kind : {Kind{"script-src", kScriptNoncePlaceholder},
                          Kind{"style-src", kStyleNoncePlaceholder}}) {
    std::optional<std::uint64_t> nonce;
    if (page.find(kind.placeholder) != std::string::npos) {
      nonce = fresh_nonce();
      replace_all(page, kind.placeholder, fmt::format("{}", *nonce));
    }
    std::vector<std::string_view> hashes;
    if (kind.directive == "script-src") {
      hashes.assign(table.script_hashes.begin(), table.script_hashes.end());
      // Inline hashes are added only for the page being served, while the script file hashes go
      // into every page's policy.
      for (const auto& p : table.inline_script_hashes) {
        if (p.page == key) hashes.insert(hashes.end(), p.hashes.begin(), p.hashes.end());
      }
    } else {
      hashes.assign(table.style_hashes.begin(), table.style_hashes.end());
    }
    // With neither a nonce nor hashes to add, the directive stays exactly as configured, and an
    // absent one is not created.
    if (!nonce && hashes.empty()) continue;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == kind.directive; });
    if (it == directives.end()) {
      directives.push_back(Directive{std::string(kind.directive), {}});
      // push_back may move the vector's storage, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    if (nonce) it->sources.push_back(fmt::format("'nonce-{}'", *nonce));
    for (auto h : hashes) it->sources.emplace_back(h);
  }
  return write_policy(directives);
}

std::optional<AssetResponse> serve_asset(const AssetTable& table, std::string_view url_path,
                                         const std::optional<std::string>& main_csp) {
  std::string_view raw = url_path;
  // One trailing slash is dropped: "/about/" becomes "/about", and "/" becomes empty and so the
  // index page.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  auto decoded = core::percent_decode(raw, kRequestPathRules);
  if (!decoded) return std::nullopt;
  std::string path = decoded->empty() ? std::string("index.html") : *decoded;
  if (path.front() != '/') path.insert(path.begin(), '/');

  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". The
  // last one lets unknown paths load the start page, with status 200.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                               std::string("/index.html")};
  for (const auto& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (entry == nullptr) continue;
    auto bytes = brotli_decompress({entry->data, entry->size});
    if (!bytes) continue;
    AssetResponse response;
    response.content_type = content_type_for(key);
    if (ends_with(key, ".html")) {
      response.content_type = "text/html";
      if (main_csp) {
        std::string page(bytes->begin(), bytes->end());
        // The key passed is the candidate that matched, not the requested path, so the inline
        // hashes belong to the page really sent.
        response.headers["Content-Security-Policy"] = page_policy(table, key, page, *main_csp);
        // The body is taken back from the rewritten page; the original bytes still hold
        // placeholders that would not match the nonces in the header.
        bytes->assign(page.begin(), page.end());
      }
    }
    response.body = std::move(*bytes);
    return response;
  }
  return std::nullopt;
}

}  // namespace pellacrest::platform::desktop
