// Organisation cache file, its typed readings, the on-site views and the pairing request bodies.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "receiver/types/org_cache.hpp"
#include "core/json_read.hpp"

namespace pellacrest::receiver {
namespace {

using nlohmann::ordered_json;

// Checks how the organisation cache is written and read back, and how stricter typed readers
// interpret the JSON it carries. The cache keeps org and policy as raw JSON, so a test first reads
// the cache and then passes those members to the profile or policy reader. The on-site views go
// the other way: they are filled from sparse input, written out, and must satisfy the same
// readers. Failures are compared by their exact sentence. The fixture is read in binary mode
// because one test compares it byte for byte, and the last test covers the pairing request bodies.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(PELLACREST_TEST_DATA) + "/receiver/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses with the program's own reader instead of nlohmann's. A syntax error marks the test as
// failed but does not stop it: the caller carries on with a null value.
ordered_json parse(std::string_view text) {
  auto v = core::parse_json_text(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  return v ? *v : ordered_json();
}

// Reading and writing must restore the fixture exactly, including member order, indentation and
// the extreme numbers UINT64_MAX and INT64_MIN, which a detour through double would alter.
TEST(ReceiverOrgCache, FileRoundTripsByteForByte) {
  const std::string text = read_fixture("org_cache_full.json");
  auto cache = org_cache_from_json(parse(text));
  ASSERT_TRUE(cache) << cache.error().text();
  ASSERT_EQ(cache->links.size(), 2u);
  EXPECT_FALSE(cache->links[0].label);
  EXPECT_EQ(cache->links[1].expectedCount, UINT64_MAX);
  EXPECT_EQ(cache->links[1].expiresAt, INT64_MIN);
  // The serializer ends without a line break while the file has one, so it is added for the
  // comparison.
  EXPECT_EQ(org_cache_serialize(*cache) + "\n", text);

  // The typed readings the cache check makes of the same file.
  auto profile = org_profile_from_json(cache->org);
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_FALSE(profile->avatarUrl);
  ASSERT_TRUE(profile->present);
  EXPECT_EQ(profile->present->website, "https://bakery.example");
  EXPECT_FALSE(profile->present->about);
  auto policy = org_policy_from_json(cache->policy);
  ASSERT_TRUE(policy) << policy.error().text();
  ASSERT_TRUE(policy->pause);
  EXPECT_EQ(policy->pause->until, -1);
  EXPECT_FALSE(policy->hours);
}

// org and policy may hold any JSON here: null and a plain string survive the round trip. A missing
// links member reads as an empty list, yet an empty list is still written as [].
TEST(ReceiverOrgCache, LinksMemberForms) {
  OrgCache c;
  c.handle = "h";
  c.bz = "bz_x";
  c.org = nullptr;
  c.policy = "text";
  const std::string written = org_cache_serialize(c);
  // v was not set, so the 1 comes from the struct's default, as does the 0 in fetchedAt.
  EXPECT_EQ(written,
            "{\n  \"v\": 1,\n  \"handle\": \"h\",\n  \"bz\": \"bz_x\",\n  \"fetchedAt\": 0,\n"
            "  \"org\": null,\n  \"policy\": \"text\",\n  \"links\": []\n}");
  auto back = org_cache_from_json(parse(written));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->links.empty());
  EXPECT_TRUE(back->org.is_null());
  EXPECT_EQ(back->policy, "text");

  auto no_links = org_cache_from_json(parse(R"({"v":1,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{}})"));
  ASSERT_TRUE(no_links);
  EXPECT_TRUE(no_links->links.empty());
  // The array form: `links` may be left off the end.
  EXPECT_TRUE(org_cache_from_json(parse(R"([1,"h","b",1,{},{}])")));
}

// An input with the exact error sentence it must produce. Two tables share this shape, one for the
// cache and one for the opening hours.
struct Refusal {
  const char* what;
  const char* json;
  const char* sentence;
};

// A number of the right kind but out of range is an invalid value, as with 256 for a u8, while
// another kind, such as 1.5, is an invalid type. When several members are missing, the first in
// declared order is named: without bz, fetchedAt and policy the answer is bz.
TEST(ReceiverOrgCache, ReadingRefusals) {
  const Refusal cases[] = {
      {"links null", R"({"v":1,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{},"links":null})",
       "invalid type: null, expected a sequence"},
      {"v 256", R"({"v":256,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{}})",
       "invalid value: integer `256`, expected u8"},
      {"v -1", R"({"v":-1,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{}})",
       "invalid value: integer `-1`, expected u8"},
      {"v 1.5", R"({"v":1.5,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{}})",
       "invalid type: floating point `1.5`, expected u8"},
      {"fetchedAt -1", R"({"v":1,"handle":"h","bz":"b","fetchedAt":-1,"org":{},"policy":{}})",
       "invalid value: integer `-1`, expected u64"},
      {"first missing is bz", R"({"v":1,"handle":"h","org":{}})", "missing field `bz`"},
      {"org missing", R"({"v":1,"handle":"h","bz":"b","fetchedAt":1,"policy":{}})", "missing field `org`"},
      {"expiresAt above i64",
       R"({"v":1,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{},"links":[{"slug":"s","lk":"l","expiresAt":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"link without lk", R"({"v":1,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{},"links":[{"slug":"s"}]})",
       "missing field `lk`"},
      {"short array", R"([1,"h","b",1,{}])", "invalid length 5, expected struct OrgCache with 7 elements"},
      {"not a record", R"("cache")", "invalid type: string \"cache\", expected struct OrgCache"},
  };
  for (const auto& c : cases) {
    auto r = org_cache_from_json(parse(c.json));
    // ASSERT stops here on an unexpected success, because the next line asks for an error that
    // would not exist.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.sentence) << c.what;
  }
  // v 2 reads; only the cache check refuses it.
  EXPECT_TRUE(org_cache_from_json(parse(R"({"v":2,"handle":"h","bz":"b","fetchedAt":1,"org":{},"policy":{}})")));
  // A member given twice is refused from text, also after a null.
  auto twice = core::read_json_text<OrgCache>(
      R"({"v":1,"handle":"h","bz":"b","fetchedAt":1,"org":null,"org":{},"policy":{}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `org`");
}

TEST(ReceiverOrgCache, ProfileAndPolicyReadings) {
  // The object is left open on purpose; the lambda below appends further members and the closing
  // brace.
  const char* base = R"({"name":"n","vk":"v","pk":"p","gen":1,"sig":"s","entry":"e","accepts":{"b":1,"a":2})";
  auto with = [&](const char* rest) { return parse(std::string(base) + rest + "}"); };

  // A null hours counts as given and is kept as null, while a null present reads as absent. The
  // unknown member extra is skipped.
  auto p = org_profile_from_json(with(R"(,"hours":null,"present":null,"extra":[[1]])"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->hours.is_null());
  EXPECT_FALSE(p->present);
  // b stays before a, so the order of members in accepts is preserved.
  EXPECT_EQ(p->accepts.value.dump(), R"({"b":1,"a":2})");

  // Unlike the null above, leaving hours out altogether is refused.
  EXPECT_EQ(org_profile_from_json(with("")).error().text(), "missing field `hours`");
  auto accepts_null = org_profile_from_json(parse(
      R"({"name":"n","vk":"v","pk":"p","gen":1,"sig":"s","entry":"e","accepts":null,"hours":1})"));
  EXPECT_EQ(accepts_null.error().text(), "invalid type: null, expected a map");
  EXPECT_EQ(org_profile_from_json(with(R"(,"hours":1,"present":{"phone":5})")).error().text(),
            "invalid type: integer `5`, expected a string");

  // Positions: the last two members may be left off; the nine before them may not.
  EXPECT_TRUE(org_profile_from_json(parse(R"(["n",null,"v","p",1,"s","e",{},null])")));
  // Eight elements end at accepts, so hours, the ninth, is missing. The line above supplies it as
  // null and passes.
  EXPECT_EQ(org_profile_from_json(parse(R"(["n",null,"v","p",1,"s","e",{}])")).error().text(),
            "invalid length 8, expected struct OrgProfile with 11 elements");

  EXPECT_EQ(org_policy_from_json(parse("{}")).error().text(), "missing field `accepts`");
  // The pause inside a policy needs scope as well as until.
  EXPECT_EQ(org_policy_from_json(parse(R"({"accepts":{},"pause":{"until":1}})")).error().text(),
            "missing field `scope`");
  EXPECT_TRUE(org_policy_from_json(parse(R"([{}])")));
}

// The on-site reader fills gaps with defaults, so {} is enough for it, whereas the cache's profile
// reader insists on several members. The writer must therefore supply those members itself.
TEST(ReceiverOrgCache, OnsiteViewsWriteWhatTheCacheCheckAccepts) {
  auto org = onsite_org_from_json(parse("{}"));
  ASSERT_TRUE(org);
  EXPECT_EQ(org->gen, 0u);
  // Absent hours mode and presentation are left out, never null; avatarUrl and hours exist.
  ordered_json written = onsite_org_serialize(*org);
  EXPECT_EQ(written.dump(),
            R"({"name":"","avatarUrl":null,"vk":"","pk":"","gen":0,"sig":"","entry":"","accepts":{},"hours":null})");
  // Passes because hours is written as null; had it been left out, the profile reader would report
  // a missing field.
  EXPECT_TRUE(org_profile_from_json(written));

  org->hoursMode = "hard";
  org->present = ordered_json{{"about", "x"}};
  org->avatarUrl = "https://a";
  EXPECT_EQ(onsite_org_serialize(*org).dump(),
            R"({"name":"","avatarUrl":"https://a","vk":"","pk":"","gen":0,"sig":"","entry":"","accepts":{},"hours":null,"hoursMode":"hard","present":{"about":"x"}})");

  // For these four members null means the same as absent. The next checks show that name and
  // accepts do not allow it.
  auto back = onsite_org_from_json(parse(R"({"avatarUrl":null,"hours":null,"hoursMode":null,"present":null})"));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->avatarUrl || back->hours || back->hoursMode || back->present);
  EXPECT_FALSE(onsite_org_from_json(parse(R"({"name":null})")));
  EXPECT_FALSE(onsite_org_from_json(parse(R"({"accepts":null})")));

  auto policy = onsite_policy_cache_from_json(parse("{}"));
  ASSERT_TRUE(policy);
  // hours and pause are written as null when unset, but hoursMode and reach are left out until
  // they have a value.
  EXPECT_EQ(onsite_policy_cache_serialize(*policy).dump(), R"({"accepts":{},"hours":null,"pause":null})");
  EXPECT_FALSE(onsite_policy_cache_from_json(parse(R"({"accepts":null})")));
  policy->reach = "nobody";
  policy->hoursMode = "soft";
  EXPECT_EQ(onsite_policy_cache_serialize(*policy).dump(),
            R"({"accepts":{},"hours":null,"hoursMode":"soft","pause":null,"reach":"nobody"})");

  // A cache built from both views reads back whole.
  OrgCache cache;
  cache.handle = "h";
  cache.bz = "bz_x";
  cache.org = onsite_org_serialize(*org);
  cache.policy = onsite_policy_cache_serialize(*policy);
  auto again = org_cache_from_json(parse(org_cache_serialize(cache)));
  ASSERT_TRUE(again);
  // Member order counts in this comparison, because ordered_json stores an object as a sequence.
  EXPECT_EQ(again->org, cache.org);
  EXPECT_TRUE(org_policy_from_json(again->policy));
}

// This brief reading requires no member of the policy itself: reach and hoursMode become empty
// text when absent. Inside hours the rules tighten, and a range without to is refused.
TEST(ReceiverOrgCache, OpeningHoursReading) {
  // The time "9:00" passes as plain text, and a pause with just until is enough here, although the
  // full policy reader also asks for scope.
  auto p = org_policy_brief_from_json(parse(
      R"({"reach":"accepted","hours":{"zone":"UTC","ranges":[{"days":[0,6],"from":"9:00","to":"12:00"}]},"pause":{"until":5},"x":1})"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->reach, "accepted");
  EXPECT_EQ(p->hoursMode, "");
  ASSERT_TRUE(p->hours);
  EXPECT_EQ(p->hours->ranges[0].days, (std::vector<std::uint8_t>{0, 6}));

  const Refusal cases[] = {
      {"reach null", R"({"reach":null})", "invalid type: null, expected a string"},
      {"ranges null", R"({"hours":{"zone":"UTC","ranges":null}})", "invalid type: null, expected a sequence"},
      {"range without to", R"({"hours":{"zone":"UTC","ranges":[{"days":[],"from":"1"}]}})", "missing field `to`"},
      {"day 256", R"({"hours":{"zone":"UTC","ranges":[{"days":[256],"from":"1","to":"2"}]}})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    auto r = org_policy_brief_from_json(parse(c.json));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.sentence) << c.what;
  }
  // The array form may be empty because each member can be left off. Pause has one required
  // member, so its empty array fails below.
  EXPECT_TRUE(org_policy_brief_from_json(parse("[]")));
  EXPECT_TRUE(org_policy_brief_from_json(parse(R"({"pause":null,"hours":null})")));
  EXPECT_EQ(pause_from_json(parse("[]")).error().text(), "invalid length 0, expected struct Pause with 1 element");
}

// Both bodies are compact JSON in a fixed member order. The form "desktop" appears although the
// test does not set it, and quotes inside the name are escaped.
TEST(ReceiverOrgCache, PairingRequestBodies) {
  RegisterReceiverRequest reg;
  reg.name = "Front \"desk\"";
  reg.sigPk = "sig";
  reg.pk = "pk";
  reg.s = 2;
  EXPECT_EQ(register_receiver_request_serialize(reg),
            R"({"form":"desktop","name":"Front \"desk\"","sigPk":"sig","pk":"pk","s":2})");
  // With no code set, the member is left out instead of being written as null; once set, it comes
  // last.
  PollReceiverRequest poll{"rcv_1", "pk", "sg", std::nullopt};
  EXPECT_EQ(poll_receiver_request_serialize(poll), R"({"receiverId":"rcv_1","pk":"pk","signature":"sg"})");
  poll.code = "ABCD";
  EXPECT_EQ(poll_receiver_request_serialize(poll),
            R"({"receiverId":"rcv_1","pk":"pk","signature":"sg","code":"ABCD"})");
}

}  // namespace
}  // namespace pellacrest::receiver
