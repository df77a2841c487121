/*
 * Runs the on-site API's cards, code lookups, session creation and routing in memory against one
 * cached organisation. The ApiRig fixture gives the API lambdas that read its own fields, so a
 * test that changes the view, the clock or the paused flag changes what the next call sees. API
 * and registry read the same clock, which is how the tests step past limits and expiry without
 * sleeping. Most expected bodies are compared as dumped text, and ordered_json keeps insertion
 * order, so member order is part of what is checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "receiver/onsite/api/onsite_api.hpp"
#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/router/router.hpp"

namespace pellacrest::receiver {
namespace {

using Json = nlohmann::ordered_json;

const std::string kBz = "bz_AbCdEfGhIjKlMnOpQrStUv";
// 87 base64url characters carry 65 bytes. The card test swaps in 43 characters, enough for 32
// bytes, and expects a refusal.
const std::string kVk(87, 'V');
// 1623 characters is the unpadded base64url length of a 1217-byte bundle: 405 groups of 3 bytes
// give 1620, and the last 2 bytes give 3 more.
const std::string kPk(1623, 'P');
// 2025-03-24 12:00 Europe/Berlin, a Monday.
constexpr std::int64_t kNoon = 1742814000000;

// A fresh copy on each call, so a test may damage one member without affecting the next. The
// organisation carries a `present` member that must not reach a card, and the two links differ in
// expiry: one live, one already over.
OrgCache fixture_cache() {
  OrgCache cache;
  cache.handle = "acme";
  cache.bz = kBz;
  cache.fetchedAt = 1;
  cache.org = Json{{"name", "Acme"}, {"avatarUrl", nullptr}, {"vk", kVk}, {"pk", kPk}, {"gen", 3}, {"sig", "sig-1"},
                   {"entry", "front desk"}, {"accepts", Json::object()}, {"hours", nullptr},
                   {"present", {{"tagline", "hidden"}}}};
  // Names one known kind and one unknown one. The cards show the result of merging: text, files
  // and rooms stay true by default, voice is false and `extra` is passed through.
  cache.policy = Json{{"accepts", {{"voice", false}, {"extra", 1}}}, {"hours", nullptr}, {"pause", nullptr}};
  OrgCacheLink desk;
  desk.slug = "desk";
  desk.lk = "lk_1";
  desk.label = "Desk";
  desk.template_ = "booking";
  desk.code = "K7Q29XPM";
  // One hour after noon, 1742817600000, the `expiresAt` written out in the expected card.
  desk.expiresAt = kNoon + 3600000;
  OrgCacheLink old;
  old.slug = "old";
  old.lk = "lk_2";
  old.code = "ABCDEFGH";
  // One millisecond before the rig's clock, the closest a link can be to live and still count as
  // expired.
  old.expiresAt = kNoon - 1;
  cache.links = {desk, old};
  return cache;
}

// gtest builds a new rig for each test, so sessions, notices and clock changes do not carry over.
// The callbacks capture `this`, so the API and registry must not be used after the rig is gone.
struct ApiRig : ::testing::Test {
  std::optional<OnsiteOrgView> view = org_view_from_cache(fixture_cache());
  std::int64_t now = kNoon;
  bool paused = false;
  std::vector<LinkSession> notices;
  std::shared_ptr<OnsiteApi> api;
  OnsiteSessionRegistry registry{[this] { return now; }};
  ApiRig() {
    OnsiteApiOps ops;
    ops.org_view = [this] { return view; };
    ops.receiver_paused = [this] { return paused; };
    ops.hosts_online = [] { return true; };
    ops.now = [this] { return now; };
    // Fixed bytes make session ids and tokens predictable, so a test can compute the expected text
    // itself.
    ops.random = [](std::size_t n) { return core::Bytes(n, 0x5A); };
    ops.on_session = [this](const LinkSession& s) { notices.push_back(s); };
    api = onsite_api_new(std::move(ops));
  }
  // The smallest body the API accepts: `entry` may be left out, the other three members have exact
  // lengths.
  Json body(std::string room = std::string(22, 'r')) {
    return Json{{"room", room}, {"device", "dv_" + std::string(22, 'd')}, {"pk", kPk}};
  }
  // The client address is what attempts are counted against. Calls that keep the default share one
  // allowance, so a test making many sessions must pass its own addresses.
  ApiOutcome session(const Json& b, const std::string& slug = "desk", const std::string& client = "192.168.1.7") {
    return create_link_session(*api, registry, slug, b.dump(), client);
  }
  // Replaces the whole policy rather than merging into the fixture's, so its `voice` and `extra`
  // entries are gone unless the caller repeats them.
  void set_policy(Json policy) {
    OrgCache c = fixture_cache();
    c.policy = std::move(policy);
    view = org_view_from_cache(c);
  }
};

TEST_F(ApiRig, LinkCardIsExactAndNeverShowsPresent) {
  ApiOutcome card = public_card(*api, "acme", "desk");
  ASSERT_EQ(card.status, 200);
  EXPECT_EQ(card.body.dump(),
            R"({"kind":"business","name":"Acme","avatarUrl":null,"s":1,"entry":"onsite","accepts":{"text":true,"files":true,)"
            R"("voice":false,"audioCalls":false,"videoCalls":false,"rooms":true,"extra":1},"receiving":{"now":true},)"
            R"("template":"booking","label":"Desk","link":"lk_1","verified":"server","pk":")" + kPk +
                R"(","gen":3,"sig":"sig-1","vk":")" + kVk + R"(","expiresAt":1742817600000})");
  // An expired link's card is still served.
  EXPECT_EQ(public_card(*api, "acme", "old").body["expiresAt"], kNoon - 1);
  // The card says "onsite" although the organisation's own `entry` is "front desk"; the stored
  // text is not copied.
  EXPECT_EQ(public_card(*api, "acme", std::nullopt).body["entry"], "onsite");
  // Handles are matched case-sensitively.
  EXPECT_EQ(public_card(*api, "Acme", std::nullopt).status, 404);
  EXPECT_EQ(public_card(*api, "acme", "nope").status, 404);

  struct Bad {
    const char* name;
    Json org_change;
  };
  const Bad bads[] = {{"vk of 43", {{"vk", std::string(43, 'v')}}},
                      {"name of 65 bytes", {{"name", std::string(65, 'n')}}},
                      {"bad avatar", {{"avatarUrl", "not a url"}}}};
  for (const Bad& b : bads) {
    // Starts from an undamaged cache each time, so a failure can be traced to the one changed
    // member.
    OrgCache c = fixture_cache();
    for (auto& [k, v] : b.org_change.items()) c.org[k] = v;
    view = org_view_from_cache(c);
    EXPECT_EQ(public_card(*api, "acme", std::nullopt).code, "internal") << b.name;
  }
  // A link with an unknown template fails as a server error, not as a missing link: the slug was
  // found but its card cannot be built.
  OrgCache c = fixture_cache();
  c.links[0].template_ = "bogus";
  view = org_view_from_cache(c);
  EXPECT_EQ(public_card(*api, "acme", "desk").status, 500);
  // With no organisation loaded the answer is the same 404 as for an unknown handle.
  view.reset();
  EXPECT_EQ(public_card(*api, "acme", std::nullopt).status, 404);
}

TEST_F(ApiRig, CodeLookupsNormaliseAndFailuresAreLimited) {
  EXPECT_EQ(normalize_link_code("k7q2-9xpm"), "K7Q29XPM");
  EXPECT_EQ(normalize_link_code(" k7q2 9xpm "), "K7Q29XPM");
  // Both "1" and "i" are read as L, giving LL2345678, and the ninth character is then cut off. The
  // letter O and the digit 0 below are refused instead of being mapped.
  EXPECT_EQ(normalize_link_code("1i2345678"), "LL234567");
  EXPECT_EQ(normalize_link_code("K7Q29XPO"), std::nullopt);
  EXPECT_EQ(normalize_link_code("K7Q29XP0"), std::nullopt);
  EXPECT_EQ(normalize_link_code("K7Q2\xC4\xB1XPM"), std::nullopt);  // dotless i is no code letter

  EXPECT_EQ(link_code_lookup(*api, "k7q2-9xpm", "a").body.dump(), R"({"handle":"acme","linkSlug":"desk"})");
  EXPECT_EQ(link_code_lookup(*api, "ABCDEFGH", "a").status, 404);  // expired link
  for (int i = 0; i < 20; ++i) EXPECT_EQ(link_code_lookup(*api, "K7Q29XPM", "ok").status, 200);  // successes are free
  // The expired code above was already failure one for client "a", so counting starts at 2 and the
  // tenth failure still gets 404. The next attempt is the first 429.
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(link_code_lookup(*api, "ZZZZZZZZ", "a").status, 404) << i;
  EXPECT_EQ(link_code_lookup(*api, "ZZZZZZZZ", "a").status, 429);
  // Once a client is limited even a correct code is refused, while client "b" is unaffected.
  EXPECT_EQ(link_code_lookup(*api, "K7Q29XPM", "a").status, 429);
  EXPECT_EQ(link_code_lookup(*api, "K7Q29XPM", "b").status, 200);
  now += 60001;
  EXPECT_EQ(link_code_lookup(*api, "K7Q29XPM", "a").status, 200);
}

TEST_F(ApiRig, SessionRefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // Changes one member of an otherwise valid body, so the refusal can come from that member alone.
  auto with = [&](const char* key, Json value) {
    Json b = body();
    b[key] = std::move(value);
    return b.dump();
  };
  // Sizes sit one step outside what is accepted, such as 21 and 23 around a 22-character room. The
  // non-ASCII room is 20 letters plus a two-byte character: its byte length is right, so the
  // character set must be what refuses it. The ten cases share one client and stay below the 30
  // attempts that would turn the answer into 429.
  const Case cases[] = {
      {"16385 bytes", std::string(16385, ' ')},
      {"not JSON", "{"},
      {"array", "[]"},
      {"room 21", with("room", std::string(21, 'r'))},
      {"room 23", with("room", std::string(23, 'r'))},
      {"room with !", with("room", std::string(21, 'r') + "!")},
      {"room non-ASCII", with("room", std::string(20, 'r') + "\xC3\xA9")},
      {"device short", with("device", "dv_" + std::string(21, 'd'))},
      {"pk 1622", with("pk", std::string(1622, 'p'))},
      {"entry 33", with("entry", std::string(33, 'e'))},
  };
  for (const Case& c : cases) {
    ApiOutcome out = create_link_session(*api, registry, "desk", c.raw, "10.1.1.1");
    EXPECT_EQ(out.status, 400) << c.name;
    EXPECT_EQ(out.code, "bad_request") << c.name;
  }
  // A refused body must leave no session, no registry entry and no notice.
  EXPECT_EQ(onsite_session_count(*api), 0u);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(ApiRig, SessionAnswerRegistryAndNotice) {
  ApiOutcome out = session(body());
  ASSERT_EQ(out.status, 200) << out.code;
  // 16 bytes take 22 base64url characters. The token is this id, a dot and 32 more random bytes in
  // base64url.
  const std::string id = "ss_" + core::base64url_encode(core::Bytes(16, 0x5A)).substr(0, 22);
  const std::string token = id + "." + core::base64url_encode(core::Bytes(32, 0x5A));
  const std::string doorbell = doorbell_room_id(kBz);
  EXPECT_EQ(out.body.dump(), R"({"sessionId":")" + id + R"(","sessionToken":")" + token + R"(","room":"b:)" +
                                 std::string(22, 'r') + R"(","doorbell":")" + doorbell +
                                 R"(","hostsOnline":1,"limits":{"maxPeers":2,"maxBlobBytes":24576,"msgsPer10s":80},)"
                                 R"("policy":{"accepts":{"text":true,"files":true,"voice":false,"audioCalls":false,)"
                                 R"("videoCalls":false,"rooms":true,"extra":1}},"receiving":{"now":true},"state":"knocked"})");
  auto entry = registry.find(token);
  ASSERT_TRUE(entry);
  // The token opens two rooms, the doorbell first and then the requested room with its "b:"
  // prefix.
  EXPECT_EQ(entry->rooms, (std::vector<std::string>{doorbell, "b:" + std::string(22, 'r')}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(onsite_session_room(*api, id), "b:" + std::string(22, 'r'));
  // The organisation itself is a slug too; unknown and expired links are not.
  EXPECT_EQ(session(body(), "acme").status, 200);
  EXPECT_EQ(session(body(), "nope").status, 404);
  EXPECT_EQ(session(body(), "old").status, 404);

  // The session was made at kNoon and lives 24 hours: a sweep one millisecond earlier keeps it, a
  // sweep at exactly 86400000 ms removes it.
  onsite_api_sweep(*api, kNoon + 86400000 - 1);
  EXPECT_TRUE(onsite_session_room(*api, id));
  onsite_api_sweep(*api, kNoon + 86400000);
  EXPECT_FALSE(onsite_session_room(*api, id));
}

TEST_F(ApiRig, SessionPolicyAndAvailabilityTable) {
  // Days 6 and 7 are Saturday and Sunday, so the rig's Monday noon is outside these hours.
  const Json weekend_only = {{"zone", "Europe/Berlin"}, {"ranges", Json::array({{{"days", {6, 7}}, {"from", "09:00"}, {"to", "17:00"}}})}};
  struct Case {
    const char* name;
    Json policy;
    bool receiver_paused;
    int status;
    std::string code;
  };
  // A restricted `reach` answers 404, as if the link did not exist, whereas pause, hard hours and
  // accepting nothing are told apart by a 403 code. The last case is refused although `rooms`
  // keeps its default of true.
  const Case cases[] = {
      {"paused receiver", Json::object(), true, 403, "paused"},
      {"policy paused", {{"pause", Json::object()}}, false, 403, "paused"},
      {"reach nobody", {{"reach", "nobody"}}, false, 404, "not_found"},
      {"reach accepted", {{"reach", "accepted"}}, false, 404, "not_found"},
      {"hard hours", {{"hours", weekend_only}, {"hoursMode", "hard"}}, false, 403, "not_receiving"},
      {"soft hours", {{"hours", weekend_only}, {"hoursMode", "soft"}}, false, 200, ""},
      {"accepts nothing", {{"accepts", {{"files", false}, {"text", false}, {"voice", false}}}}, false, 403, "not_accepting"},
  };
  for (const Case& c : cases) {
    set_policy(c.policy);
    paused = c.receiver_paused;
    // A client name per case keeps the attempt limit out of the results.
    ApiOutcome out = session(body(), "desk", std::string("c-") + c.name);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
    // Soft hours let the session through but report that nobody is receiving now and when that
    // changes.
    if (std::string(c.name) == "soft hours") {
      EXPECT_EQ(out.body["receiving"]["now"], false);
      EXPECT_TRUE(out.body["receiving"].contains("next"));
    }
  }
}

TEST_F(ApiRig, SessionLimitsCountEveryAttempt) {
  paused = true;  // the first 30 are refused for another reason
  for (int i = 0; i < 30; ++i) EXPECT_EQ(session(body()).code, "paused");
  paused = false;
  EXPECT_EQ(session(body()).status, 429);
  now += 60001;
  EXPECT_EQ(session(body()).status, 200);
  // 4096 tracked addresses: a new one is refused while all are fresh.
  for (int i = 0; i < 4095; ++i) session(body(), "desk", "10.0." + std::to_string(i));
  EXPECT_EQ(session(body(), "desk", "10.9.9.9").status, 429);
  now += 60001;
  EXPECT_EQ(session(body(), "desk", "10.9.9.9").status, 200);
}

TEST_F(ApiRig, RouteTable) {
  auto route = [&](std::string method, std::string path, HeaderList headers = {}, std::string body = {}) {
    ApiRequest request{std::move(method), std::move(path), std::move(headers), std::move(body), "192.168.1.9"};
    return onsite_route(request, *api, registry);
  };
  // Shortens an answer to its status and error code, so the table can tell a path with no route
  // ("unavailable") from a route that found nothing ("not_found").
  auto code_of = [](const ApiAnswer& a) {
    if (a.body.empty()) return std::to_string(a.status) + " -";  // HEAD: no body
    auto parsed = nlohmann::ordered_json::parse(a.body, nullptr, false);
    return std::to_string(a.status) + " " + (parsed.contains("error") ? parsed["error"]["code"].get<std::string>() : "ok");
  };
  struct Case {
    std::string method;
    std::string path;
    std::string want;
  };
  // Trailing slashes, extra segments, broken escapes and a lower-case method match no route. %6D
  // decodes to "m", so that path reaches acme, and the POST gets as far as the body check, where
  // its empty body is refused.
  const Case cases[] = {
      {"GET", "/api", "404 unavailable"},
      {"GET", "/api/", "404 unavailable"},
      {"HEAD", "/api/p/b/acme", "404 -"},
      {"GET", "/api/p/b/acme/", "404 unavailable"},
      {"GET", "/api/p/c/", "404 unavailable"},
      {"GET", "/api/p/b/%zz", "404 unavailable"},
      {"GET", "/api/p/b/acme/desk/x", "404 unavailable"},
      {"get", "/api/p/b/acme", "404 unavailable"},
      {"GET", "/api/p/b/acme", "200 ok"},
      {"GET", "/api/p/b/ac%6De/desk", "200 ok"},
      {"GET", "/api/p/b/other", "404 not_found"},
      {"GET", "/api/p/c/k7q2-9xpm", "200 ok"},
      {"POST", "/api/links/desk/sessions", "400 bad_request"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(route(c.method, c.path)), c.want) << c.method << " " << c.path;

  ApiAnswer card = route("GET", "/api/p/b/acme");
  bool json_type = false, no_store = false;
  for (const auto& [name, value] : card.headers) {
    json_type |= name == "content-type" && value == "application/json; charset=utf-8";
    no_store |= name == "cache-control" && value == "no-store";
  }
  EXPECT_TRUE(json_type && no_store);

  const std::string good = body().dump();
  // An Origin has to agree with the Host header, and is refused when there is no Host to compare.
  // A request without Origin is accepted.
  EXPECT_EQ(code_of(route("POST", "/api/links/desk/sessions", {{"origin", "https://evil.example"}, {"host", "192.168.1.20:8443"}}, good)),
            "403 forbidden");
  EXPECT_EQ(code_of(route("POST", "/api/links/desk/sessions", {{"origin", "https://192.168.1.20:8443"}}, good)), "403 forbidden");
  EXPECT_EQ(code_of(route("POST", "/api/links/desk/sessions",
                          {{"origin", "https://192.168.1.20:8443"}, {"host", "192.168.1.20:8443"}}, good)),
            "200 ok");
  EXPECT_EQ(code_of(route("POST", "/api/links/desk/sessions", {}, good)), "200 ok");
}

TEST(OnsiteOrgView, CacheRoundTripAndDamagedParts) {
  OrgCache cache = fixture_cache();
  OnsiteOrgView view = org_view_from_cache(cache);
  EXPECT_EQ(view.org.name, "Acme");
  EXPECT_EQ(view.links.size(), 2u);
  auto back = org_cache_from_view(view);
  ASSERT_TRUE(back);
  EXPECT_EQ(org_view_from_cache(*back).org.vk, kVk);
  // Parts of the wrong JSON type become empty ones, while intact members such as the handle are
  // kept.
  cache.org = "damaged";
  cache.policy = Json::array();
  OnsiteOrgView empty = org_view_from_cache(cache);
  EXPECT_TRUE(empty.org.name.empty());
  EXPECT_FALSE(empty.policy.reach);
  EXPECT_EQ(empty.handle, "acme");
}

}  // namespace
}  // namespace pellacrest::receiver
