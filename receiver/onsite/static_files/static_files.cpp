/*
 * Answers GET and HEAD requests from a folder on disk and builds the JSON configuration for
 * clients. A request path is decoded, split into checked segments and joined to the folder; the
 * lookup then confirms that the real location is inside the folder and is a regular file. The
 * resulting StaticFile carries the size, time, status and URL from which the headers, conditional
 * reply and byte range are worked out. File contents are read last, and not at all for HEAD.
 * Nothing is cached between requests, so a changed file shows on the next one.
 */
#include "receiver/onsite/static_files/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;

namespace {

StaticResponse plain_not_found() {
  return {404, {{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-cache"}}, "Not found"};
}

// Returns the first match as a view into the list, so the list must outlive the result.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (core::iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Lower case without leading zeros, so 255 gives "ff". A 64-bit value needs at most 16 digits,
// which the buffer holds; to_chars writes no terminator, hence the explicit end.
std::string hex(std::uint64_t v) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  return std::string(buf, r.ptr);
}

// Day and month names come from fixed tables because HTTP dates are English whatever the locale.
// Milliseconds are dropped. A time past the bound, or one gmtime_r refuses, becomes the epoch:
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(std::uint64_t ms) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (ms / 1000 > static_cast<std::uint64_t>(253402300799) || ::gmtime_r(&secs, &tm) == nullptr) {
    secs = 0;
    ::gmtime_r(&secs, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The whole text must be a number that fits. Empty text, trailing characters and overflow all give
// none, so 18446744073709551616, one past the maximum, is refused.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  std::uint64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// True for empty text, which the range parser relies on to accept "500-" and "-500".
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The extension as the file system path sees it: after the last "." of the name, except for
// a name that only begins with one.
std::string extension_of(std::string_view name) {
  if (name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Builds the headers shared by the 200, 206, 304 and 404 page replies, then picks the reply. The
// tag is made from size and modification time, so no content is read for it: 1024 bytes modified
// at 1000 ms give W/"400-3e8". It is weak because two edits that keep both values would share it.
StaticResponse serve_found(const StaticFile& file, std::string_view method, const HeaderList& headers) {
  const bool head = method == "HEAD";
  const std::string etag = "W/\"" + hex(file.size) + "-" + hex(file.modified_ms) + "\"";
  HeaderList base = {{"content-type", mime_for_extension(file.path)},
                     {"cache-control", static_cache_policy(file.url)},
                     {"accept-ranges", "bytes"},
                     {"etag", etag},
                     {"last-modified", http_date(file.modified_ms)}};
  // Tested before the range, so a client whose copy is current gets 304 even when it also asks for
  // part of the file.
  if (auto inm = find_header(headers, "if-none-match"); inm && *inm == etag) return {304, base, {}};

  if (auto range = find_header(headers, "range")) {
    std::string_view v = core::ascii_trim(*range);
    if (v.starts_with("bytes=")) {
      v.remove_prefix(6);
      const auto dash = v.find('-');
      // One range with exactly one dash is handled. Anything else, such as "bytes=0-1,5-6", falls
      // through to the full reply.
      if (dash != std::string_view::npos && v.find('-', dash + 1) == std::string_view::npos) {
        const std::string_view a = v.substr(0, dash), b = v.substr(dash + 1);
        if (!(a.empty() && b.empty()) && all_digits(a) && all_digits(b)) {
          const std::uint64_t size = file.size;
          // Avoids wrapping below zero for an empty file. Any range on such a file then fails the
          // start test and gets 416.
          const std::uint64_t last = size == 0 ? 0 : size - 1;
          std::optional<std::uint64_t> start, end;
          bool overflow = false;
          if (!a.empty()) {
            start = parse_u64(a);
            if (!start) overflow = true;
            if (b.empty()) {
              end = last;
            } else if (auto e = parse_u64(b)) {
              // An end past the file is cut to its last byte: for 1000 bytes, "900-2000" becomes
              // 900-999, length 100.
              end = std::min(*e, last);
            } else {
              overflow = true;
            }
          } else if (auto n = parse_u64(b)) {
            // With no start, the number counts bytes from the end. For 1000 bytes, "-500" gives
            // 500-999, "-2000" gives the whole file, and "-0" gives start 1000, which is refused
            // below.
            start = *n > size ? 0 : size - *n;
            end = last;
          } else {
            overflow = true;
          }
          // The overflow test must come first: start and end may be unset when it is true, and are
          // both set otherwise.
          if (overflow || *start >= size || *end < *start) {
            return {416, {{"content-range", "bytes */" + std::to_string(size)}}, {}};
          }
          const std::uint64_t length = *end - *start + 1;
          HeaderList h = base;
          h.emplace_back("content-range", "bytes " + std::to_string(*start) + "-" + std::to_string(*end) + "/" +
                                              std::to_string(size));
          h.emplace_back("content-length", std::to_string(length));
          // HEAD gets the same headers as GET, including the length, but the file is not opened.
          return {206, std::move(h), head ? std::string() : read_file_range(file.path, *start, length)};
        }
      }
    }
  }
  HeaderList h = base;
  h.emplace_back("content-length", std::to_string(file.size));
  return {file.status, std::move(h), head ? std::string() : read_file_range(file.path, 0, file.size)};
}

}  // namespace

// Tries in order: the file itself, or index.html for a path ending in "/"; the app page for app
// routes; a redirect to a folder that has an index; the folder's 404.html; and a plain text 404.
// Each step runs only if the earlier ones found nothing, so moving one changes which answer wins.
StaticResponse serve_static_file(const std::optional<fs::path>& folder, std::string_view method, std::string_view path,
                                 const HeaderList& headers) {
  if (method != "GET" && method != "HEAD") {
    return {405, {{"allow", "GET, HEAD"}, {"content-type", "text/plain; charset=utf-8"}}, "Method not allowed"};
  }
  if (!folder) return plain_not_found();
  // Answered before any lookup, so the redirect works even if the folder has no "app" directory.
  if (path == "/app") return {301, {{"location", "/app/"}, {"cache-control", "no-cache"}}, {}};
  const auto resolved = resolve_static_path(*folder, path);
  if (!resolved) return plain_not_found();

  std::optional<StaticFile> found;
  if (path.ends_with("/")) {
    found = static_file_lookup(*folder, *resolved / "index.html", std::string(path) + "index.html", 200);
  } else {
    found = static_file_lookup(*folder, *resolved, std::string(path), 200);
  }
  if (!found) {
    // Routes the app handles itself have no file: "/app/room/7" gets the app page with status 200.
    // A path with an extension, such as "/app/x.js", is left out, so a missing script is not
    // answered with HTML.
    if (path.starts_with("/app/") && path_has_no_extension(path)) {
      found = static_file_lookup(*folder, *folder / "app" / "index.html", "/app/index.html", 200);
    }
  }
  // This lookup only tests for an index page; its result is dropped. "/docs" is sent to "/docs/"
  // so that relative links in the page resolve inside the folder. The location reuses the
  // undecoded path, so its escapes survive.
  if (!found && path_has_no_extension(path) && !path.ends_with("/") &&
      static_file_lookup(*folder, *resolved / "index.html", {}, 200)) {
    // Leading slashes collapse: "//x/" would name another host.
    std::string_view rest = path;
    while (rest.starts_with("/")) rest.remove_prefix(1);
    return {301, {{"location", "/" + std::string(rest) + "/"}, {"cache-control", "no-cache"}}, {}};
  }
  if (!found) found = static_file_lookup(*folder, *folder / "404.html", "/404.html", 404);
  if (!found) return plain_not_found();
  return serve_found(*found, method, headers);
}

// The ordered JSON type keeps keys in the order they are set here. The host is used as given,
// including a port if it has one, and the secure flag switches both schemes together.
nlohmann::ordered_json onsite_client_config(std::string_view host, bool secure, std::string_view id) {
  const std::string ws = secure ? "wss" : "ws";
  const std::string http = secure ? "https" : "http";
  const std::string h(host);
  nlohmann::ordered_json entry;
  entry["id"] = std::string(id);
  entry["kind"] = "lan";
  entry["ws"] = ws + "://" + h + "/rv";
  entry["api"] = http + "://" + h + "/api";
  entry["weight"] = 50;
  nlohmann::ordered_json out;
  out["v"] = 1;
  out["source"] = "desktop";
  out["entries"] = nlohmann::ordered_json::array({entry});
  out["cognito"] = nullptr;
  nlohmann::ordered_json ice;
  ice["stun"] = nlohmann::ordered_json::array();
  ice["local"] = "none";
  out["ice"] = std::move(ice);
  out["webOrigin"] = http + "://" + h + "/app/";
  return out;
}

// The first matching rule wins, so "/assets/a.html" is "no-cache" despite its folder. Files under
// "/assets/" may be kept for a year without asking again, so changed content there needs a new
// name. The URL is that of the file found, not the one requested: an app route answered with the
// app page gets that page's policy.
std::string static_cache_policy(std::string_view url) {
  if (url == "/index.html" || url == "/app/index.html" || url == "/app/sw.js") return "no-cache";
  if (url == "/pellacrest-config.json" || url == "/app/pellacrest-config.json") return "no-cache";
  if (url.ends_with(".html")) return "no-cache";
  if (url.starts_with("/assets/")) return "public, max-age=31536000, immutable";
  return "public, max-age=3600";
}

std::string mime_for_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const std::string raw = extension_of(name);
  // An extension that is not valid UTF-8 becomes empty, matches no row and ends as the generic
  // binary type. Lowering the case lets "PNG" match "png".
  const std::string ext = core::is_valid_utf8(raw) ? core::ascii_lower(raw) : std::string();
  static const std::vector<std::pair<std::vector<std::string_view>, std::string_view>> kTable = {
      {{"html"}, "text/html; charset=utf-8"},
      {{"js", "mjs"}, "text/javascript; charset=utf-8"},
      {{"css"}, "text/css; charset=utf-8"},
      {{"json", "map"}, "application/json; charset=utf-8"},
      {{"webmanifest"}, "application/manifest+json; charset=utf-8"},
      {{"txt"}, "text/plain; charset=utf-8"},
      {{"svg"}, "image/svg+xml"},
      {{"png"}, "image/png"},
      {{"jpg", "jpeg"}, "image/jpeg"},
      {{"gif"}, "image/gif"},
      {{"webp"}, "image/webp"},
      {{"avif"}, "image/avif"},
      {{"ico"}, "image/x-icon"},
      {{"woff"}, "font/woff"},
      {{"woff2"}, "font/woff2"},
      {{"ttf"}, "font/ttf"},
      {{"otf"}, "font/otf"},
      {{"wasm"}, "application/wasm"},
      {{"mp3"}, "audio/mpeg"},
      {{"ogg"}, "audio/ogg"},
      {{"wav"}, "audio/wav"},
      {{"m4a"}, "audio/mp4"},
      {{"mp4"}, "video/mp4"},
      {{"webm"}, "video/webm"},
      {{"pdf"}, "application/pdf"},
      {{"crt"}, "application/x-x509-ca-cert"},
  };
  for (const auto& [exts, type] : kTable) {
    if (std::find(exts.begin(), exts.end(), ext) != exts.end()) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<std::string> percent_decode_path(std::string_view path) {
  return core::percent_decode(path, {.invalid_escape = core::InvalidEscape::refuse, .require_utf8 = true});
}

// A ".." at the top is ignored instead of climbing out: "/a/./b/../c" gives a, c and "/../x" gives
// x. Decoding has already happened, so "%2e%2e" and "%2F" are treated as ".." and "/". An empty
// list means the folder itself.
std::optional<std::vector<std::string>> static_path_segments(std::string_view decoded) {
  if (decoded.find('\0') != std::string_view::npos || decoded.find('\\') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last segment sets start to one past the size, which ends the loop; start equal to the size
  // only yields an empty segment, which is skipped.
  while (start <= decoded.size()) {
    std::size_t slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    const std::string_view seg = decoded.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    if (!is_safe_path_segment(seg)) return std::nullopt;
    out.emplace_back(seg);
  }
  return out;
}

// Applies Windows naming rules on every platform: no trailing dot or space, no reserved characters
// and no device names. It also refuses control characters and invalid UTF-8.
bool is_safe_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.ends_with(".") || segment.ends_with(" "))
    return false;
  for (std::size_t i = 0; i < segment.size();) {
    const auto decoded = core::decode_utf8(segment.substr(i));
    if (!decoded || !decoded->valid) return false;
    const char32_t c = decoded->scalar;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
    i += decoded->length;
  }
  // Windows reserves device names whatever follows the first dot, and ignores spaces before it, so
  // "con.txt" and "com1 .log" are both refused. "COM10" has five characters and passes.
  std::string_view stem = segment.substr(0, segment.find('.'));
  while (stem.ends_with(" ")) stem.remove_suffix(1);
  const std::string upper = core::ascii_upper(stem);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return false;
  }
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
      upper[3] <= '9')
    return false;
  return true;
}

std::optional<fs::path> resolve_static_path(const fs::path& folder, std::string_view path) {
  const auto decoded = percent_decode_path(path);
  if (!decoded) return std::nullopt;
  const auto segments = static_path_segments(*decoded);
  if (!segments) return std::nullopt;
  fs::path out = folder;
  for (const auto& s : *segments) out /= s;
  std::error_code ec;
  // Catches symbolic links that lead outside. A missing path is still returned, because the caller
  // goes on to try its fallbacks with it.
  if (fs::exists(out, ec) && !path_within_root(folder, out)) return std::nullopt;
  return out;
}

// Both paths are resolved through symbolic links and compared by whole component, so "/web-old" is
// not inside "/web" as a text prefix would suggest. The root counts as inside itself. A path that
// does not exist cannot be resolved and gives false.
bool path_within_root(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path p = fs::canonical(path, ec);
  if (ec) return false;
  auto ri = r.begin(), pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *ri != *pi) return false;
  }
  return true;
}

std::optional<StaticFile> static_file_lookup(const fs::path& folder, const fs::path& file, std::string url,
                                             std::uint16_t status) {
  if (!path_within_root(folder, file)) return std::nullopt;
  struct stat st {};
  // Folders and special files are refused. So are times before 1970, which would turn into huge
  // values in the unsigned conversion below; 5 s and 250000000 ns become 5250 ms.
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return std::nullopt;
  const std::uint64_t ms =
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  return StaticFile{file, std::move(url), static_cast<std::uint64_t>(st.st_size), ms, status};
}

// Looks at the last segment from its second character, so a leading dot does not count: "/app/.x"
// and "/app/" have no extension, "/app/v1.2" has one.
bool path_has_no_extension(std::string_view url_path) {
  const auto slash = url_path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
  return last.find('.', 1) == std::string_view::npos;
}

// Returns at most length bytes, fewer if the file ends or a read fails, and nothing if it cannot
// be opened or positioned. The caller gets no error to tell these apart.
std::string read_file_range(const fs::path& path, std::uint64_t start, std::uint64_t length) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    ::close(fd);
    return out;
  }
  char buf[65536];
  while (out.size() < length) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, length - out.size()));
    const ssize_t got = ::read(fd, buf, want);
    // A signal interrupted the read before any data arrived; it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

}  // namespace pellacrest::receiver
