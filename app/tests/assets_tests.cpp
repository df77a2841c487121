
/*
 * Checks the embedded asset table and the answers serve_asset builds from it. Pages are taken from
 * the table by key, decompressed and searched for their titles and references, and the script
 * hashes are recomputed from the entries and compared with the table's list. The last test goes
 * through the serving function, where a route has to be mapped to a page and one nonce has to
 * reach both the body and the policy.
 */
#include <gtest/gtest.h>

#include "app/assets/embedded_assets.hpp"
#include "app/shell/app_context.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "tests/support/find_nonce.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::brotli_decompress;
using platform::desktop::serve_asset;

// An unknown key and a failed decompression both give an empty string, so a check for an absent
// text proves nothing until the page is known to be non-empty.
std::string page(std::string_view key) {
  const auto* entry = embedded_asset_table().find(key);
  if (entry == nullptr) return {};
  auto bytes = brotli_decompress({entry->data, entry->size});
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(AssetsTable, PageContractOfTheFourPages) {
  struct Case {
    std::string key;
    std::string title;
    std::vector<std::string> in_order;
  } cases[] = {
      {"/index.html", "<title>Pellacrest Hub</title>", {"nonce=\"__PELLACREST_STYLE_NONCE__\"", "type=\"module\" src=\"./assets/"}},
      {"/receiver/index.html", "<title>Pellacrest</title>",
       {"content=\"default-src 'self'; script-src 'self' 'unsafe-eval'", "styles.css", "bridge.js", "app.js"}},
      {"/receiver/engine.html", "<title>pellacrest-receiver-engine</title>",
       {"content=\"__KESTO_ENGINE_CSP__\"", "engine-bridge.js", "engine.js"}},
      {"/receiver/print/index.html", "<title>", {"default-src 'none'", "print.js"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string html = page(c.key);
    ASSERT_FALSE(html.empty());
    EXPECT_NE(html.find(c.title), std::string::npos);
    std::size_t at = 0;
    for (const auto& part : c.in_order) {
      // The search starts behind the previous match, so the parts must come in the listed order. A
      // missing part leaves the position alone and the rest are still checked.
      std::size_t found = html.find(part, at);
      EXPECT_NE(found, std::string::npos) << part;
      if (found != std::string::npos) at = found + part.size();
    }
  }
  // An empty page would pass this too, but the loop above has already stopped the test if
  // "/index.html" came back empty.
  EXPECT_EQ(page("/index.html").find("http-equiv"), std::string::npos) << "the hub page has no meta policy";
}

TEST(AssetsTable, SortedKeysAndOneHashPerScript) {
  const auto& table = embedded_asset_table();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& e = table.entries[i];
    // Strictly less, so a duplicate key fails like one out of order.
    if (i > 0) {
      EXPECT_LT(table.entries[i - 1].key, e.key);
    }
    EXPECT_EQ(e.key.front(), '/');
    if (e.key.ends_with(".js") || e.key.ends_with(".mjs")) {
      auto bytes = brotli_decompress({e.data, e.size});
      ASSERT_TRUE(bytes);
      auto digest = core::sha256(*bytes);
      expected.push_back("'sha256-" + core::base64_encode(digest) + "'");
    }
  }
  // The digests were gathered in key order. The table's list is compared as it stands, so it must
  // be sorted, and two scripts with equal bytes would need their hash listed twice.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_EQ(listed, expected);
  EXPECT_GE(listed.size(), 6u);
  for (const auto& p : table.inline_script_hashes) EXPECT_TRUE(p.hashes.empty()) << p.page;
}

TEST(AssetsServing, HubRouteGetsTheHubPageWithAMatchingNonce) {
  const std::optional<std::string> csp = main_content_security_policy();
  auto served = serve_asset(embedded_asset_table(), "/vadu/settings/ai", csp);
  ASSERT_TRUE(served);
  std::string body(served->body.begin(), served->body.end());
  auto nonce = pellacrest::testing::find_nonce(body, "<style nonce=\"");
  ASSERT_TRUE(nonce) << body;
  const std::string& policy = served->headers.at("Content-Security-Policy");
  // The nonce is read from the served body, so this fails if body and header were given different
  // ones.
  EXPECT_NE(policy.find("'nonce-" + *nonce + "'"), std::string::npos) << policy;
  EXPECT_NE(policy.find(std::string(embedded_asset_table().script_hashes.front())), std::string::npos);

  auto receiver = serve_asset(embedded_asset_table(), "/receiver/", csp);
  ASSERT_TRUE(receiver);
  EXPECT_NE(std::string(receiver->body.begin(), receiver->body.end()).find("bridge.js"), std::string::npos);
}

}  // namespace
}  // namespace pellacrest::app
