/*
 * Checks how files of a web folder are served over HTTP by calling the serving function directly,
 * with no socket involved. A fixture builds a fresh folder for each test, and its helper passes a
 * path, headers and method to the server function and hands back the status, headers and body.
 * Three fixture tests walk through routing and refusals, caching headers with conditional
 * requests, and byte ranges. The last test needs no folder and checks the pure helpers that
 * routing and headers rest on: client config, cache policy, content types and path decoding.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/onsite/static_files/static_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;

// Returns a copy of the first value stored under the name, or nullopt when it is absent, so tests
// can tell a missing header from an empty one. The comparison is case-sensitive, so responses are
// expected to carry lower-case names.
std::optional<std::string> header(const StaticResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// A small bundle: the top page, the phone app, a hashed asset, a folder with its own page, a
// 10-byte file, an empty one and a link that leaves the folder.
class OnsiteStatic : public ::testing::Test {
 protected:
  // The order matters. The first put creates root_ itself, which the link needs as its parent, and
  // ten.bin must be written and closed before its time is set, since a later write would move the
  // time again.
  void SetUp() override {
    root_ = dir_.path() / "web";
    put("index.html", "<h1>top</h1>");
    put("app/index.html", "<h1>app</h1>");
    put("app/sw.js", "self;");
    put("assets/app.1a2b.js", "js");
    put("docs/index.html", "docs");
    put("ten.bin", "0123456789");
    put("empty.txt", "");
    put("a+b.txt", "plus");
    // This file really exists on disk, so the 404 expected for it comes from a rule on the name
    // and not from a failed lookup.
    put("CON.txt", "device");
    // Sits beside root_, not inside it. A response containing "outside" would show that the link
    // had been followed out of the folder.
    std::ofstream(dir_.path() / "secret.txt") << "outside";
    fs::create_symlink(dir_.path() / "secret.txt", root_ / "leak.txt");
    // A fixed time: 2021-01-01T00:00:00.250Z.
    struct timespec times[2] = {{1609459200, 250000000}, {1609459200, 250000000}};
    ::utimensat(AT_FDCWD, (root_ / "ten.bin").c_str(), times, 0);
  }
  // Creates missing parent folders, then writes the text in binary mode so sizes match the string
  // exactly. The temporary stream closes at the end of the statement, so the file is complete when
  // the call returns.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }
  // Defaults to a plain GET without headers. The path goes in as the client sent it, still
  // percent-encoded, so decoding is under test too.
  StaticResponse get(std::string_view path, HeaderList headers = {}, std::string_view method = "GET") {
    return serve_static_file(root_, method, path, headers);
  }
  test::TempDir dir_;
  // Set in SetUp to a subfolder of dir_, which leaves room for a file outside the served folder
  // but inside the temporary one.
  fs::path root_;
};

// The table runs before 404.html exists, because that page would replace the "Not found" body that
// the plain misses expect.
TEST_F(OnsiteStatic, RoutesFallbacksAndRefusals) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    // Left out for answers that are not redirects; nullopt then demands that no location header is
    // sent at all.
    std::optional<std::string> location = std::nullopt;
  } cases[] = {
      {"/", 200, "<h1>top</h1>"},
      {"/app", 301, "", "/app/"},
      {"/app/", 200, "<h1>app</h1>"},
      {"/app/join", 200, "<h1>app</h1>"},        // the app's own routes
      {"/app/docs", 200, "<h1>app</h1>"},
      {"/docs", 301, "", "/docs/"},
      {"//docs", 301, "", "/docs/"},             // never "//docs/", another host
      {"/docs/", 200, "docs"},
      {"/missing.js", 404, "Not found"},
      {"/app/missing.js", 404, "Not found"},
      {"/%2e%2e/%2e%2e/ten.bin", 200, "0123456789"},  // ".." cannot climb above the folder
      {"/a+b.txt", 200, "plus"},
      {"/a%2Bb.txt", 200, "plus"},
      {"/x%5C..%5Cten.bin", 404, "Not found"},   // backslash
      {"/x%00", 404, "Not found"},
      {"/CON.txt", 404, "Not found"},
      {"/com1", 404, "Not found"},
      {"/ten.bin.", 404, "Not found"},
      {"/%zz", 404, "Not found"},
      {"/%C3%28", 404, "Not found"},             // not UTF-8
      {"/leak.txt", 404, "Not found"},           // a link out of the folder
  };
  // A path without an extension below /app/ gets the app's page, even /app/docs, whose last part
  // is also a folder at the top. One with an extension, such as /app/missing.js, stays a 404, so a
  // missing script is not answered with HTML.
  for (const auto& c : cases) {
    const auto r = get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(header(r, "location"), c.location) << c.path;
  }
  // With a not-found page: only a plain miss serves it; unsafe paths still get the plain answer.
  put("404.html", "<p>lost</p>");
  // The page changes the body but not the status, which must stay 404. It is sent as no-cache, so
  // a file added later is not hidden behind a stored miss.
  EXPECT_EQ(get("/missing.js").status, 404);
  EXPECT_EQ(get("/missing.js").body, "<p>lost</p>");
  EXPECT_EQ(header(get("/missing.js"), "cache-control"), "no-cache");
  EXPECT_EQ(get("/CON.txt").body, "Not found");
  EXPECT_EQ(get("/%zz").body, "Not found");

  // /app/ would answer a GET with 200, so the 405 here comes from the method alone.
  const auto post = get("/app/", {}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "Method not allowed");
  // No folder configured: even "/" is a plain 404 instead of an error.
  const auto none = serve_static_file(std::nullopt, "GET", "/", {});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "Not found");
}

TEST_F(OnsiteStatic, HeadersCachingAndConditionals) {
  const auto r = get("/ten.bin");
  ASSERT_EQ(r.status, 200);
  // Comparing the whole list fixes the order of the headers and rules out extra ones. The etag is
  // the size and the modification time in milliseconds, both in hex: 10 bytes gives a, and
  // 1609459200250 gives 176bb3e70fa. Last-Modified has whole seconds, so the 250 ms shows in the
  // etag alone.
  EXPECT_EQ(r.headers, (HeaderList{{"content-type", "application/octet-stream"},
                                   {"cache-control", "public, max-age=3600"},
                                   {"accept-ranges", "bytes"},
                                   {"etag", "W/\"a-176bb3e70fa\""},
                                   {"last-modified", "Fri, 01 Jan 2021 00:00:00 GMT"},
                                   {"content-length", "10"}}));
  // A 304 keeps the headers above except content-length, hence five of the six.
  const auto same = get("/ten.bin", {{"If-None-Match", "W/\"a-176bb3e70fa\""}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());
  EXPECT_FALSE(header(same, "content-length").has_value());
  EXPECT_EQ(same.headers.size(), 5u);
  // The header has to equal the etag as a whole. A list that contains it, or "*", counts as no
  // match and the file is sent in full.
  EXPECT_EQ(get("/ten.bin", {{"if-none-match", "W/\"x\", W/\"a-176bb3e70fa\""}}).status, 200);
  EXPECT_EQ(get("/ten.bin", {{"if-none-match", "*"}}).status, 200);

  // HEAD reports the length a GET would send, 12 for "<h1>app</h1>", but leaves the body empty.
  const auto head = get("/app/index.html", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "content-length"), "12");
  EXPECT_TRUE(head.body.empty());

  // Pages must be checked again on each use, also when /app/join falls back to one, while files
  // under /assets/ may be kept for a year.
  EXPECT_EQ(header(get("/"), "cache-control"), "no-cache");
  EXPECT_EQ(header(get("/"), "content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(get("/app/join"), "cache-control"), "no-cache");
  EXPECT_EQ(header(get("/app/sw.js"), "cache-control"), "no-cache");
  EXPECT_EQ(header(get("/assets/app.1a2b.js"), "cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(header(get("/assets/app.1a2b.js"), "content-type"), "text/javascript; charset=utf-8");
}

// The file holds 10 bytes, so valid offsets run from 0 to 9. An end past the file is cut to 9, and
// a suffix counts from the end: -4 starts at 10 - 4 = 6, and -20 starts at 0. A start at or past
// 10, an empty suffix or a reversed pair gives 416. Several ranges, another unit or a malformed
// value are ignored, and the whole file comes back with 200.
TEST_F(OnsiteStatic, SingleRanges) {
  struct Case {
    std::string path;
    std::string range;
    int status;
    std::string body;
    // Filled for 206 and 416. With nullopt the header must be absent, which shows that the range
    // was ignored.
    std::optional<std::string> content_range;
  } cases[] = {
      {"/ten.bin", "bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"/ten.bin", "bytes=-4", 206, "6789", "bytes 6-9/10"},
      {"/ten.bin", "bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"/ten.bin", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"/ten.bin", " bytes=-20 ", 206, "0123456789", "bytes 0-9/10"},
      {"/ten.bin", "bytes=10-", 416, "", "bytes */10"},
      {"/ten.bin", "bytes=-0", 416, "", "bytes */10"},
      {"/ten.bin", "bytes=5-3", 416, "", "bytes */10"},
      {"/ten.bin", "bytes=99999999999999999999-", 416, "", "bytes */10"},
      {"/ten.bin", "bytes=0-1,3-4", 200, "0123456789", std::nullopt},
      {"/ten.bin", "bytes= 0-1", 200, "0123456789", std::nullopt},
      {"/ten.bin", "bytes=-", 200, "0123456789", std::nullopt},
      {"/ten.bin", "items=0-1", 200, "0123456789", std::nullopt},
      {"/empty.txt", "bytes=0-", 416, "", "bytes */0"},
      {"/empty.txt", "bytes=-1", 416, "", "bytes */0"},
  };
  for (const auto& c : cases) {
    const auto r = get(c.path, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(header(r, "content-range"), c.content_range) << c.range;
    // With content-range already matched above, a count of one means a 416 carries nothing else,
    // not even a content type.
    if (c.status == 416) {
      EXPECT_EQ(r.headers.size(), 1u) << c.range;
    }
    // The length is that of the part sent, not of the file: 4 for "bytes=-4".
    if (c.status == 206) {
      EXPECT_EQ(header(r, "content-length"), std::to_string(c.body.size())) << c.range;
    }
  }
}

TEST(OnsiteStaticRules, ClientConfigCachePolicyAndTypes) {
  // The dump is compared as text, so the order of the keys is part of the expectation. The flag
  // true selects wss and https.
  EXPECT_EQ(onsite_client_config("192.168.1.20:8443", true, "onsite").dump(),
            R"({"v":1,"source":"desktop","entries":[{"id":"onsite","kind":"lan","ws":"wss://192.168.1.20:8443/rv",)"
            R"("api":"https://192.168.1.20:8443/api","weight":50}],"cognito":null,"ice":{"stun":[],"local":"none"},)"
            R"("webOrigin":"https://192.168.1.20:8443/app/"})");
  // With the flag false the scheme is ws, and a host without a port is used as it stands.
  EXPECT_EQ(onsite_client_config("pc", false, "x")["entries"][0]["ws"], "ws://pc/rv");

  // Matching is by exact case and full path: a.HTML misses the .html rule and gets an hour, and
  // sw.js is no-cache under /app/ but not at the top.
  for (const auto& [url, policy] : std::vector<std::pair<std::string, std::string>>{
           {"/index.html", "no-cache"},
           {"/app/sw.js", "no-cache"},
           {"/app/pellacrest-config.json", "no-cache"},
           {"/docs/a.html", "no-cache"},
           {"/docs/a.HTML", "public, max-age=3600"},
           {"/assets/x.css", "public, max-age=31536000, immutable"},
           {"/sw.js", "public, max-age=3600"}}) {
    EXPECT_EQ(static_cache_policy(url), policy) << url;
  }
  // Here, unlike in the cache policy, case does not matter. A name that is just a dot and letters,
  // such as .html, has no extension and gets the generic type, as does an unlisted one such as
  // .htm.
  for (const auto& [file, type] : std::vector<std::pair<std::string, std::string>>{
           {"a/INDEX.HTML", "text/html; charset=utf-8"},
           {"x.mjs", "text/javascript; charset=utf-8"},
           {"x.map", "application/json; charset=utf-8"},
           {"x.webmanifest", "application/manifest+json; charset=utf-8"},
           {"x.woff2", "font/woff2"},
           {"ca.crt", "application/x-x509-ca-cert"},
           {"x.htm", "application/octet-stream"},
           {".html", "application/octet-stream"},
           {"noext", "application/octet-stream"}}) {
    EXPECT_EQ(mime_for_extension(file), type) << file;
  }
  // A leading dot does not start an extension, but a trailing dot counts as one, so /app/x. does
  // not fall back to the app's page.
  EXPECT_TRUE(path_has_no_extension("/app/join"));
  EXPECT_TRUE(path_has_no_extension("/app/.well"));
  EXPECT_FALSE(path_has_no_extension("/app/x."));
  EXPECT_FALSE(path_has_no_extension("/app/a.js"));
  // An encoded slash becomes a real separator, and "+" stays a plus, since the form rule that
  // turns it into a space does not apply to paths.
  EXPECT_EQ(percent_decode_path("/a%2fb+c"), "/a/b+c");
  EXPECT_FALSE(percent_decode_path("/%FF").has_value());
}

}  // namespace
}  // namespace pellacrest::receiver
