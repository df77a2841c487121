/*
 * Checks the pure parts of the Microsoft OAuth sign-in: random values, the authorize address, the
 * form bodies for the token request, the query of the redirect, and the reading of token and error
 * answers. Inputs and results are strings, and the time is passed in, so nothing here needs a
 * network or a real clock. The pieces follow the order of a sign-in, with the verifier behind the
 * challenge sent again when the code is exchanged.
 */
#include <gtest/gtest.h>

#include <set>

#include "connectors/microsoft_oauth/ms_oauth.hpp"

namespace pellacrest::connectors {
namespace {

// A fixed pair from the standard is needed because the next test compares pkce_challenge with
// itself and would miss an error in the hash or the encoding.
TEST(Pkce, ChallengeMatchesRfc7636AppendixB) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshPairsAndStatesHaveTheirShapes) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto pair = pkce_pair();
    ASSERT_TRUE(pair);
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits in groups of
    // 6, rounded up. A SHA-256 hash has that size too. By the same sum, the 22 characters of the
    // state fit 16 bytes.
    EXPECT_EQ(pair->verifier.size(), 43u);
    EXPECT_EQ(pair->challenge.size(), 43u);
    EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
    auto state = oauth_random_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->size(), 22u);
    for (char c : *state + pair->verifier)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    // One set holds states and verifiers together, so a repeat within either kind or between them
    // makes insert return false.
    EXPECT_TRUE(seen.insert(*state).second);
    EXPECT_TRUE(seen.insert(pair->verifier).second);
  }
}

TEST(Pkce, ScopeIsTheHundredCharacterValue) {
  EXPECT_EQ(kMicrosoftScope.size(), 100u);
  EXPECT_TRUE(kMicrosoftScope.starts_with("offline_access "));
}

TEST(AuthorizeUrl, PairsInOrderFormEncoded) {
  const std::string url = microsoft_authorize_url("cid-1", "http://localhost:5000", "st ate", "CH", "  ann@example.org ");
  EXPECT_EQ(url,
            "https://login.microsoftonline.com/common/oauth2/v2.0/authorize?client_id=cid-1&response_type=code"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A5000&response_mode=query"
            "&scope=offline_access+https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All+"
            "https%3A%2F%2Foutlook.office.com%2FSMTP.Send&state=st+ate&code_challenge=CH"
            "&code_challenge_method=S256&prompt=select_account&login_hint=ann%40example.org");
  EXPECT_FALSE(microsoft_authorize_url("c", "r", "s", "x", "   ").contains("login_hint"));
  EXPECT_FALSE(microsoft_authorize_url("c", "r", "s", "x", "").contains("login_hint"));
  // Unicode white space (here a no-break space and an ideographic space) counts too.
  EXPECT_FALSE(microsoft_authorize_url("c", "r", "s", "x", "\u00a0\u3000").contains("login_hint"));
}

TEST(TokenForms, FieldsInOrder) {
  // The ampersand in the code has to become %26, or the rest of the code would be read as a new
  // form field.
  EXPECT_EQ(ms_code_exchange_form("cid", "c&d", "ver", "http://localhost:1"),
            "client_id=cid&grant_type=authorization_code&code=c%26d&code_verifier=ver"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A1&scope=" + form_urlencode(kMicrosoftScope));
  EXPECT_EQ(ms_refresh_form("cid", "r/t"),
            "client_id=cid&grant_type=refresh_token&refresh_token=r%2Ft&scope=" + form_urlencode(kMicrosoftScope));
}

TEST(QueryParameter, DecodesPercentAndPlus) {
  EXPECT_EQ(query_parameter("/?code=a%2Fb+c&state=x", "code"), "a/b c");
  EXPECT_EQ(query_parameter("/?code=1&state=", "state"), "");
  EXPECT_EQ(query_parameter("/?code=1", "state"), std::nullopt);
  EXPECT_EQ(query_parameter("/", "state"), std::nullopt);
  // Names are decoded before they are compared, so st%61te finds state. An escape that is not
  // valid hex stays in the value as it was written.
  EXPECT_EQ(query_parameter("/?st%61te=q", "state"), "q");
  EXPECT_EQ(query_parameter("/?state=%zz", "state"), "%zz");
}

TEST(TokenAnswer, ExpiryRules) {
  constexpr std::int64_t now = 1'000'000;
  struct Case {
    const char* expires_member;  // JSON text of expires_in, or nullptr when absent
    std::uint64_t seconds;
  };
  // Text and number forms are both read. What does not read as a whole, non-negative number falls
  // back to 3600 seconds, and larger lifetimes are cut to 86400. The long digit string does not
  // fit in 64 bits, so it gets the fallback and not the cap. With now at 1000000 ms, "7200"
  // expires at 1000000 + 7200 * 1000 = 8200000.
  const Case cases[] = {
      {"\"7200\"", 7200}, {"\"+60\"", 60},   {"\"-5\"", 3600},     {"1.5", 3600},    {nullptr, 3600},
      {"999999", 86400},  {"3599", 3599},    {"-1", 3600},         {"\"+\"", 3600},  {"\"\"", 3600},
      {"\"12a\"", 3600},  {"true", 3600},    {"\"99999999999999999999\"", 3600},   {"0", 0},
  };
  for (const auto& c : cases) {
    std::string body = R"({"access_token":"at","refresh_token":"rt")";
    if (c.expires_member) body += std::string(R"(,"expires_in":)") + c.expires_member;
    body += "}";
    auto read = ms_token_answer_read(body, now);
    ASSERT_TRUE(read) << body;
    EXPECT_EQ(read->expires_at_ms, now + c.seconds * 1000) << body;
  }
}

TEST(TokenAnswer, AccessTokenRequiredRefreshOptional) {
  auto full = ms_token_answer_read(R"({"token_type":"Bearer","access_token":"at","refresh_token":"rt","x":1})", 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "at");
  EXPECT_EQ(full->refresh_token, "rt");
  // An empty refresh token reads as absent, while an empty access token makes the whole answer
  // fail.
  auto no_refresh = ms_token_answer_read(R"({"access_token":"at","refresh_token":""})", 0);
  ASSERT_TRUE(no_refresh);
  EXPECT_EQ(no_refresh->refresh_token, std::nullopt);
  EXPECT_FALSE(ms_token_answer_read(R"({"access_token":""})", 0));
  EXPECT_FALSE(ms_token_answer_read(R"({"access_token":null})", 0));
  EXPECT_FALSE(ms_token_answer_read(R"({"access_token":5})", 0));
  EXPECT_FALSE(ms_token_answer_read(R"(["at"])", 0));
  EXPECT_FALSE(ms_token_answer_read("not json", 0));
  // Nesting past the reading rules' budget, up to the client's 16 MiB cap, does not read.
  for (std::size_t levels : {128u, 120000u, 8000000u}) {
    // The token stands before the nested part and is valid by itself, yet the answer is still
    // refused as a whole. 8000000 levels make 16000000 brackets, just under 16 MiB.
    const std::string deep = R"({"access_token":"at","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    EXPECT_FALSE(ms_token_answer_read(deep, 0)) << levels;
    EXPECT_EQ(ms_oauth_error_code(R"({"error":"invalid_grant","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}"), "unknown");
  }
  // Before 1970 the clock counts as 0.
  auto early = ms_token_answer_read(R"({"access_token":"a","expires_in":10})", -5000);
  // The time of -5000 is raised to 0 before the 10 seconds are added, which gives 10000 and not
  // 5000.
  ASSERT_TRUE(early);
  EXPECT_EQ(early->expires_at_ms, 10000u);
}

TEST(OAuthErrorCode, KeepsSafeCharactersOnly) {
  struct Case {
    std::string body;
    std::string code;
  };
  // Unwanted characters are removed first, then the length is held to 80. If nothing is left, or
  // error is not a string in an object, the code is "unknown".
  const Case cases[] = {
      {R"({"error":"invalid_grant","error_description":"AADSTS70008"})", "invalid_grant"},
      {R"({"error":"bad thing! <script>"})", "badthingscript"},
      {"{\"error\":\"" + std::string(100, 'a') + "\"}", std::string(80, 'a')},
      {R"({"error":"!!!"})", "unknown"},
      {R"({"error":42})", "unknown"},
      {"<html>502</html>", "unknown"},
      {R"(["error"])", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_oauth_error_code(c.body), c.code) << c.body;
}

}  // namespace
}  // namespace pellacrest::connectors
