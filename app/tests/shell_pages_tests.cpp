// Receiver page policies, the engine policy from endpoints, the navigation guard and the rule
// for links that leave the program.
#include <gtest/gtest.h>

#include "app/shell/receiver_pages.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::ServedResponse;

// The command origin comes first in the connect list of each engine policy expected below, with or
// without endpoints.
const std::string kCommand = "pellacrest-ipc://localhost";
// Starts with its own separator, so it can follow a connect list directly. Its three semicolons
// also feed the count in HostileEndpointsNeverReachThePolicy.
const std::string kEnd = "; object-src 'none'; base-uri 'none'; form-action 'none'";

// Builds the expected text independently of build_webview_csp, so the tests compare whole policies
// and notice a changed order or space. `connect` is the finished source list, with origins
// separated by single spaces.
std::string engine_policy(const std::string& connect) {
  return "default-src 'self'; script-src 'self'; connect-src " + connect + kEnd;
}

TEST(ShellPages, FixedPolicies) {
  EXPECT_EQ(webview_csp_app(),
            "default-src 'self'; script-src 'self' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; connect-src pellacrest-ipc://localhost" + kEnd);
  // Written out in full because kEnd does not fit here: this policy lets object-src load from the
  // asset origin instead of 'none'.
  EXPECT_EQ(webview_csp_print(),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src pellacrest-asset://localhost; "
            "object-src pellacrest-asset://localhost; connect-src pellacrest-asset://localhost; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_EQ(receiver_page_csp("/receiver/index.html"), webview_csp_app());
  // With no endpoints to draw on, the engine page's policy lists the command origin alone.
  EXPECT_EQ(receiver_page_csp("/receiver/engine.html"), engine_policy(kCommand));
  EXPECT_EQ(receiver_page_csp("/receiver/print/index.html"), webview_csp_print());
  // Paths match exactly, including case and a trailing slash. Anything else gives nullopt, which
  // means no policy for that path, not an empty one.
  for (const char* other : {"/RECEIVER/index.html", "/receiver/", "/index.html", "", "/receiver/index.html/"}) {
    EXPECT_EQ(receiver_page_csp(other), std::nullopt) << other;
  }
}

TEST(ShellPages, OriginsFromCheckedPartsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://API.Example.com/api", "https://api.example.com"},
      {"wss://relay.example.com/socket?x=1", "wss://relay.example.com"},
      {"https://a.example:443/", "https://a.example"},
      {"https://a.example:8443/api", "https://a.example:8443"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://[::1]:9443/", "https://[::1]:9443"},
      {"https://a.example:0/", std::nullopt},
      {"https://a\"b.example/", std::nullopt},
      {"https://a;b.example/", std::nullopt},
      {"https://a'b.example/", std::nullopt},
      {"https://a*b.example/", std::nullopt},
      {"ftp://a.example/", std::nullopt},
      {"relay.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, origin] : cases) EXPECT_EQ(url_origin_text(text), origin) << text;
}

TEST(ShellPages, EnginePolicyFromEndpoints) {
  struct Case {
    std::string api;
    std::string relay;
    std::string connect;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com/api", "wss://api.example.com/relay",
       kCommand + " https://api.example.com wss://api.example.com"},
      {"https://a.example/x", "https://a.example/y", kCommand + " https://a.example"},
      {"https://a.example:8443/api", "", kCommand + " https://a.example:8443"},
      {"", "", kCommand},
      {"not a url", "wss://r.example", kCommand + " wss://r.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_webview_csp(c.api, c.relay), engine_policy(c.connect)) << c.api;
}

TEST(ShellPages, HostileEndpointsNeverReachThePolicy) {
  const std::vector<std::string> hostile = {
      "https://a.example\"/", "https://a>b.example/", "https://a<b.example/", "https://a.example;script-src*/",
      "https://a.example:0/", "wss://a b.example/", "https://a.example\r\nX-Evil: 1/", "https://a.example/\"';<>",
      "https://exämple.com/", "javascript:alert(1)//", "https://a.example:99999/",
  };
  for (const auto& endpoint : hostile) {
    SCOPED_TRACE(endpoint);
    // The same text goes in as API and relay, so both positions are tried. The expected policy has
    // five semicolons, three from kEnd and two before connect-src; a sixth would mean that
    // endpoint text had started a directive of its own.
    std::string policy = build_webview_csp(endpoint, endpoint);
    // Only the fixed directives' separators, no quote, angle bracket, line break or non-ASCII.
    EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), std::count(kEnd.begin(), kEnd.end(), ';') + 2);
    EXPECT_EQ(policy.find('"'), std::string::npos);
    EXPECT_EQ(policy.find_first_of("<>\r\n"), std::string::npos);
    // Bytes of a UTF-8 sequence fail this range whether char is signed (negative) or unsigned
    // (above 0x7f).
    EXPECT_TRUE(std::all_of(policy.begin(), policy.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    EXPECT_EQ(policy.find("evil"), std::string::npos);
  }
  // A non-ASCII host appears only in its ASCII (punycode) form.
  EXPECT_EQ(url_origin_text("https://exämple.com/"), "https://xn--exmple-cua.com");
}

TEST(ShellPages, EnginePageGetsItsPolicyInBodyAndHeader) {
  ServedResponse served;
  served.path = "/receiver/engine.html";
  // The placeholder stands in the meta element and again in the text, so both must be filled. The
  // lone \xff is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  std::string page = "<meta http-equiv=\"Content-Security-Policy\" content=\"__KESTO_ENGINE_CSP__\">\xff<p>"
                     "__KESTO_ENGINE_CSP__";
  served.response.body.assign(page.begin(), page.end());
  // The lower-case name checks that an existing policy header is replaced whatever its case; in
  // this case-sensitive map it would otherwise remain beside the new one. The old length no longer
  // fits once the body has been filled.
  served.response.headers = {{"content-security-policy", "default-src *"}, {"Content-Length", "99"}};
  receiver_page_response(ReceiverEndpoints{"https://api.example.com/api", "wss://relay.example.com"}, served);

  const std::string policy = engine_policy(kCommand + " https://api.example.com wss://relay.example.com");
  std::string body(served.response.body.begin(), served.response.body.end());
  EXPECT_EQ(body, "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">\xEF\xBF\xBD<p>" + policy);
  // Comparing the whole map also proves that the old policy and Content-Length are gone.
  EXPECT_EQ(served.response.headers, (std::map<std::string, std::string>{{"Content-Security-Policy", policy}}));

  // Before the receiver state exists only the command origin is listed.
  ServedResponse early;
  early.path = "/receiver/engine.html";
  receiver_page_response(std::nullopt, early);
  EXPECT_EQ(early.response.headers.at("Content-Security-Policy"), engine_policy(kCommand));
}

// Only the engine page has its body rewritten. Here the placeholder stays in the text and the
// length of 27 remains correct, even with endpoints given.
TEST(ShellPages, OtherPagesKeepTheirResponse) {
  for (const char* path : {"/receiver/index.html", "/receiver/print/index.html", "/index.html", "/RECEIVER/index.html"}) {
    SCOPED_TRACE(path);
    ServedResponse served;
    served.path = path;
    std::string page = "<p>__KESTO_ENGINE_CSP__</p>";
    served.response.body.assign(page.begin(), page.end());
    served.response.headers = {{"Content-Security-Policy", "main"}, {"Content-Length", "27"}};
    receiver_page_response(ReceiverEndpoints{"https://api.example.com", ""}, served);
    EXPECT_EQ(std::string(served.response.body.begin(), served.response.body.end()), page);
    EXPECT_EQ(served.response.headers.at("Content-Length"), "27");
    auto csp = receiver_page_csp(path);
    // The two receiver pages get their fixed policy in place of "main"; the paths without one keep
    // the header they came with.
    EXPECT_EQ(served.response.headers.at("Content-Security-Policy"), csp.value_or("main"));
  }
  EXPECT_EQ(fill_engine_csp("a__KESTO_ENGINE_CSP__b__KESTO_ENGINE_CSP__", "P"), "aPbP");
}

TEST(ShellPages, NavigationStaysOnOurPages) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, bool>> cases = {
      {"pellacrest-app://localhost/receiver/index.html?x=1#y", std::nullopt, true},
      {"pellacrest-app://localhost", std::nullopt, true},
      {"pellacrest-app://localhost.evil/", std::nullopt, false},
      {"pellacrest-app://user@localhost/", std::nullopt, false},
      {"pellacrest-asset://localhost/etc/passwd", std::nullopt, false},
      {"pellacrest-ipc://localhost/hub_status", std::nullopt, false},
      {"https://example.com/", std::nullopt, false},
      {"http://localhost/index.html", std::nullopt, false},
      {"about:blank", std::nullopt, false},
      {"https://a.example/page", "https://a.example", true},
      {"https://a.example:8443/", "https://a.example", false},
      {"http://a.example/", "https://a.example", false},
      {"https://b.example/", "https://a.example", false},
  };
  for (const auto& [url, base, allowed] : cases) {
    EXPECT_EQ(navigation_allowed(url, base), allowed) << url;
  }
}

TEST(ShellPages, ExternalLinksOnlyToTheWebDomain) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://pellacrest.app/", true},
      {"https://www.pellacrest.app/help?q=1#top", true},
      {"https://PELLACREST.app:8443/x", true},
      {"http://pellacrest.app/", false},
      {"https://user@pellacrest.app/", false},
      {"https://:secret@pellacrest.app/", false},
      {"https://pellacrest.app.evil.example/", false},
      {"https://pellacrest.application/", false},
      {"https://evilpellacrest.app/", false},
      {"https://sub.pellacrest.app/", false},
      {"https://www.www.pellacrest.app/", false},
      {"pellacrest-app://localhost/", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(check_external_link(url), ok) << url;
}

}  // namespace
}  // namespace pellacrest::app
