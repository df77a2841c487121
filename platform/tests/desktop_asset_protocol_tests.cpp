
/*
 * Checks how requested paths turn into responses: the lookup with its fallbacks, the
 * Content-Security-Policy built for a page, and the brotli decoding. The tests build in-memory
 * tables and pass them straight to serve_asset or page_policy, so no window or web engine takes
 * part. A table may carry script hashes, and a page may carry a nonce placeholder; the policy
 * tests follow both into the header and back out of the served body. Expected policies are
 * compared as whole strings, so source order counts.
 */
#include <gtest/gtest.h>

#include "platform/desktop/asset_protocol.hpp"
#include "desktop_test_support.hpp"
#include "tests/support/find_nonce.hpp"

namespace pellacrest::platform::desktop {
namespace {

using testing::OwnedTable;
using Files = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const AssetResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// The table most tests here share. It has an index page for the fallbacks, a nested folder with
// its own index, a key with a literal space for the percent-decoding case, and an entry that
// cannot be decoded.
OwnedTable site() {
  return OwnedTable({
      {"/assets/app-1.js", "console.log(1)"},
      {"/broken.js", "!corrupt"},
      {"/index.html", "<html><style nonce=\"__PELLACREST_STYLE_NONCE__\">a{}</style>hub</html>"},
      {"/receiver/index.html", "receiver page"},
      {"/receiver/styles.css", "body{}"},
      {"/sp ace.txt", "spaced"},
  });
}

TEST(DesktopAssetProtocol, LookupAndFallbacks) {
  auto owned = site();
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  } cases[] = {
      {"", "hub", "text/html"},                           // empty path is the hub page
      {"/", "hub", "text/html"},
      {"/receiver/styles.css", "body{}", "text/css"},
      {"/receiver/", "receiver page", "text/html"},       // key + "/index.html"
      {"/receiver", "receiver page", "text/html"},
      {"/receiver/index", "receiver page", "text/html"},  // key + ".html"
      {"/vadu/settings/ai", "hub", "text/html"},          // client-side route
      {"/assets/missing.js", "hub", "text/html"},         // a missing script too
      {"/broken.js", "hub", "text/html"},                 // undecodable counts as missing
      {"/assets/app-1.js", "console.log(1)", "text/javascript"},
      {"/sp%20ace.txt", "spaced", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = serve_asset(owned.table, c.path, std::nullopt);
    ASSERT_TRUE(r.has_value());
    // A substring is enough because the hub page has markup around the word.
    EXPECT_NE(text_of(*r).find(c.body), std::string::npos) << text_of(*r);
    EXPECT_EQ(r->content_type, c.type);
  }
}

TEST(DesktopAssetProtocol, NothingFoundWithoutIndexOrOnBadEscapes) {
  // With no /index.html in the table, the last fallback has nothing to serve, so the result is
  // empty instead of the hub page.
  OwnedTable owned(Files{{"/a.js", "x"}});
  EXPECT_FALSE(serve_asset(owned.table, "/missing", std::nullopt).has_value());
  auto with_index = site();
  // Not hexadecimal, cut short, and an encoded NUL. This table does have an index page, so a
  // malformed path must be refused before the fallback could answer it.
  for (const char* bad : {"/%zz", "/%4", "/a%00b"}) {
    EXPECT_FALSE(serve_asset(with_index.table, bad, std::nullopt).has_value()) << bad;
  }
}

TEST(DesktopAssetProtocol, HtmlPolicyCarriesFreshStyleNonceAndScriptHashes) {
  std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  OwnedTable owned(Files{{"/index.html", "<style nonce=\"__PELLACREST_STYLE_NONCE__\"></style>"}}, hashes);
  const std::optional<std::string> csp =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' blob:; style-src 'self' 'unsafe-inline'";
  auto first = serve_asset(owned.table, "/index.html", csp);
  auto second = serve_asset(owned.table, "/index.html", csp);
  ASSERT_TRUE(first && second);

  std::string body = text_of(*first);
  auto found = pellacrest::testing::find_nonce(body);
  ASSERT_TRUE(found) << body;
  std::string nonce = *found;
  const std::string& policy = first->headers.at("Content-Security-Policy");
  // Hashes go after the sources script-src already lists, and the nonce ends style-src. 'self' is
  // already present in script-src and is not added twice.
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' blob: 'sha256-AAA=' "
            "'sha256-BBB='; style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'");
  EXPECT_EQ(policy.find("__PELLACREST"), std::string::npos);
  EXPECT_NE(text_of(*second), body) << "each response gets its own nonce";
}

TEST(DesktopAssetProtocol, PolicyAddsSelfAndMissingDirectiveOnlyWhenNeeded) {
  std::vector<std::string_view> hashes{"'sha256-H='"};
  OwnedTable owned(Files{{"/index.html", "x"}}, hashes);
  std::string page = "<script nonce=\"__PELLACREST_SCRIPT_NONCE__\"></script>";
  // page_policy also rewrites the page in place: the placeholder becomes the nonce that find_nonce
  // reads back below.
  std::string policy = page_policy(owned.table, "/index.html", page, "default-src 'none'; script-src blob:");
  auto nonce = pellacrest::testing::find_nonce(page);
  ASSERT_TRUE(nonce) << page;
  // script-src had only blob:, so 'self' is put first, then come blob:, the nonce and the hash.
  // default-src stays as given.
  EXPECT_EQ(policy, "default-src 'none'; script-src 'self' blob: 'nonce-" + *nonce +
                        "' 'sha256-H='");
  // No style placeholder and no style hashes: style-src is not invented.
  EXPECT_EQ(policy.find("style-src"), std::string::npos);

  // Neither hashes nor placeholders, so the policy comes back unchanged and gains no script-src.
  OwnedTable plain(Files{{"/index.html", "x"}});
  std::string none = "no placeholders";
  EXPECT_EQ(page_policy(plain.table, "/index.html", none, "img-src data:"), "img-src data:");
}

TEST(DesktopAssetProtocol, BrotliRejectsTruncatedAndTrailingBytes) {
  auto good = testing::brotli("hello brotli");
  ASSERT_EQ(brotli_decompress(good).value(), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o', ' ', 'b', 'r', 'o', 't', 'l', 'i'}));
  auto truncated = good;
  // One byte short, the stream never reaches its end, and the partial output must not be returned.
  truncated.pop_back();
  EXPECT_FALSE(brotli_decompress(truncated).has_value());
  auto trailing = good;
  // The stream itself is complete here, so only a check for leftover input can refuse it.
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing).has_value());
}

}  // namespace
}  // namespace pellacrest::platform::desktop
