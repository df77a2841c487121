/*
 * Pins down the HTTP answers of the on-site server: the security header set, the host check behind
 * its connect sources, the builders that assemble answers, and the certificate pin. The builders
 * put the four security headers first and their own after them, so the tests reach headers by
 * position and a change of order fails here. Expected values are mostly whole strings, which also
 * fixes the order of policy directives and JSON keys.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/onsite/headers/headers.hpp"
#include "receiver/service_build_values.hpp"

namespace pellacrest::receiver {
namespace {

// Cuts the source list out of the policy, which must be the first header. The 12 is the length of
// "connect-src " with its space, and the list ends at the next semicolon.
std::string connect_src(const HeaderList& set) {
  const std::string& csp = set.at(0).second;
  const auto at = csp.find("connect-src ");
  return csp.substr(at + 12, csp.find(';', at) - at - 12);
}

TEST(OnsiteHeaders, SecuritySetAndItsConnectSources) {
  const std::string pay(build::kPaymentCheckoutOrigin);
  // A wss source for the host appears when TLS is on and the host is a plain name or IPv4 address
  // with an optional port. A bracketed IPv6 host gets none even though it is well formed, and a
  // malformed host is left out rather than failing the whole set.
  struct Case {
    std::optional<std::string> host;
    bool tls;
    std::string connect;
  } cases[] = {
      {std::nullopt, true, "'self' " + pay},
      {"192.168.1.20:8443", false, "'self' " + pay},
      {"192.168.1.20:8443", true, "'self' wss://192.168.1.20:8443 " + pay},
      {"desktop-1.local", true, "'self' wss://desktop-1.local " + pay},
      {"[fe80::1]:8443", true, "'self' " + pay},
      {"bad_host:8443", true, "'self' " + pay},
      {"pc:123456", true, "'self' " + pay},
  };
  for (const auto& c : cases) {
    const auto set = security_headers_for(c.host, c.tls);
    EXPECT_EQ(connect_src(set), c.connect) << c.host.value_or("(none)");
  }
  const auto set = security_headers_for("192.168.1.20:8443", true);
  ASSERT_EQ(set.size(), 4u);
  EXPECT_EQ(set[0].first, "Content-Security-Policy");
  EXPECT_EQ(set[0].second,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob:; media-src 'self' blob: mediastream:; font-src 'self'; worker-src 'self' blob:; "
            "connect-src 'self' wss://192.168.1.20:8443 " + pay + "; frame-src " + pay + " " +
                std::string(build::kVideoEmbedOrigin) +
                "; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(set[1], (std::pair<std::string, std::string>{"Referrer-Policy", "no-referrer"}));
  EXPECT_EQ(set[2], (std::pair<std::string, std::string>{"Permissions-Policy",
                                                          "camera=(self), microphone=(self), geolocation=()"}));
  EXPECT_EQ(set[3], (std::pair<std::string, std::string>{"Cross-Origin-Opener-Policy", "same-origin"}));
  // An extra source equal to one already listed is not repeated.
  EXPECT_EQ(connect_src(onsite_security_headers({"'self'", pay})), "'self' " + pay);
}

TEST(OnsiteHeaders, WellFormedHost) {
  // Labels may start or end with a hyphen but may not be empty, so "a..b" and "a." fail. A port is
  // one to five digits with no range check: 99999 passes and 123456 does not. The length limit is
  // 255 characters, and a single label may use all of it.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"192.168.1.20:8443", true}, {"desktop-1", true},    {"-a-.b", true},          {"pc:99999", true},
      {"[fe80::1]:8443", true},    {"[::ffff:1.2.3.4]", true}, {std::string(255, 'a'), true},
      {std::string(256, 'a'), false}, {"pc:123456", false}, {"pc:", false},          {"bad_host", false},
      {"a..b", false},             {"a.", false},          {":8443", false},         {"", false},
      {"[fe80::1", false},         {"[]:1", false},        {"[fe80::g]", false},     {"[::1]x", false},
      {"[::1]:", false},           {"pc:80a", false},      {"p c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_host(c.host), c.ok) << c.host;
}

TEST(OnsiteHeaders, AnswerBuilders) {
  const HeaderList security = onsite_security_headers({});
  {
    // Status 1000 is out of range and becomes 500. The name with a space and the value with a line
    // break are dropped, since either could break the header block. Both "x-one" entries stay in
    // their order, which gives 4 security headers + 2 = 6.
    const auto a = assemble_answer(1000, {{"x-one", "1"}, {"bad name", "v"}, {"x-two", "a\r\nb"}, {"x-one", "2"}},
                                   security, "body");
    EXPECT_EQ(a.status, 500);
    ASSERT_EQ(a.headers.size(), 6u);
    EXPECT_EQ(a.headers[0].first, "Content-Security-Policy");
    EXPECT_EQ(a.headers[4], (std::pair<std::string, std::string>{"x-one", "1"}));
    EXPECT_EQ(a.headers[5], (std::pair<std::string, std::string>{"x-one", "2"}));
    EXPECT_EQ(a.body, "body");
    // 99 and 999 mark the edges: below 100 turns into 500, while 999 is still passed through.
    EXPECT_EQ(assemble_answer(99, {}, {}, "").status, 500);
    EXPECT_EQ(assemble_answer(999, {}, {}, "").status, 999);
  }
  {
    const auto a = plain_answer(404, security, "Not here");
    EXPECT_EQ(a.headers.back(), (std::pair<std::string, std::string>{"content-type", "text/plain; charset=utf-8"}));
    EXPECT_EQ(a.body, "Not here");
  }
  {
    nlohmann::ordered_json v;
    v["ok"] = true;
    v["version"] = "0.0.0";
    const auto get = json_answer(false, security, v, "no-store");
    // The answer to a HEAD request has no body but keeps the content-length a GET would have, here
    // the 29 bytes of the JSON text above.
    const auto head = json_answer(true, security, v, "no-store");
    EXPECT_EQ(get.body, R"({"ok":true,"version":"0.0.0"})");
    EXPECT_TRUE(head.body.empty());
    // Skips the four security headers to leave the ones the builder added.
    const HeaderList own(head.headers.begin() + 4, head.headers.end());
    EXPECT_EQ(own, (HeaderList{{"content-type", "application/json; charset=utf-8"},
                               {"content-length", "29"},
                               {"cache-control", "no-store"}}));
  }
  {
    const auto a = empty_close_answer(403, {});
    EXPECT_EQ(a.headers, (HeaderList{{"connection", "close"}, {"content-length", "0"}}));
    EXPECT_TRUE(a.body.empty());
  }
  {
    // Without a message text the code stands in for it, so clients find both fields filled.
    const auto e = api_error_answer("POST", 400, "bad_request");
    EXPECT_EQ(e.body, R"({"error":{"code":"bad_request","message":"bad_request"}})");
    EXPECT_EQ(e.headers.at(2), (std::pair<std::string, std::string>{"cache-control", "no-store"}));
    std::string long_text;
    // The message is cut at 200 characters, not bytes: 150 two-byte characters give 300 bytes, and
    // 50 of the 100 x's fill the rest. Cutting by bytes could split a character and leave invalid
    // UTF-8 in the JSON.
    for (int i = 0; i < 150; ++i) long_text += "\xC3\xA9";  // 150 two-byte characters
    long_text += std::string(100, 'x');
    const auto cut = api_error_answer("HEAD", 429, "busy", long_text);
    EXPECT_TRUE(cut.body.empty());
    // HEAD leaves no body to measure, so the cut is read from content-length: the empty envelope
    // plus 300 + 50 bytes.
    EXPECT_EQ(cut.headers.at(1).second, std::to_string(std::string(R"({"error":{"code":"busy","message":""}})").size() +
                                                       300 + 50));
  }
}

TEST(OnsiteHeaders, CertificatePin) {
  EXPECT_EQ(certificate_pin({}), "sha256/47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  // The length does not depend on the input: 7 characters of "sha256/" and 44 of base64 for a
  // 32-byte digest.
  EXPECT_EQ(certificate_pin(core::as_bytes("x")).size(), 51u);
}

}  // namespace
}  // namespace pellacrest::receiver
