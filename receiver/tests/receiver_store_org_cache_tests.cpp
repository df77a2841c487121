/*
 * Checks the cached copy of an organisation's data that the receiver keeps as
 * receiver-org-cache.json. One valid JSON document is the base: written and read back it must
 * survive unchanged, and with one member spoiled it must be refused by the writer and count as
 * absent for the reader. Files are placed either through receiver_org_cache_write or, to get bad
 * content past its checks, directly with put.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "receiver/store/org_cache_file.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Returns a new document on each call, so a case can edit its own copy. The spaces around the link
// label are deliberate: they let the label lookup show its trimming.
ordered_json valid_cache_json() {
  return ordered_json::parse(R"({
    "v": 1, "handle": "acme", "bz": "bz_AAAAAAAAAAAAAAAAAAAAAA", "fetchedAt": 1700000000000,
    "org": {"name": "Acme", "avatarUrl": null, "vk": "vk", "pk": "pk", "gen": 3, "sig": "sig",
            "entry": "front", "accepts": {}, "hours": null, "hoursMode": "soft",
            "present": {"tagline": "We fix", "website": "https://acme.example/about"}},
    "policy": {"accepts": {}, "reach": "everyone", "pause": {"until": 5, "scope": "new"}},
    "links": [{"slug": "desk", "lk": "lk_BBBBBBBBBBBBBBBBBBBBBB", "label": "  Front desk ", "code": "ABCD2345"}]
  })");
}

class OrgCacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("rx-org-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes without validation and in compact form. The temporary stream closes at the end of the
  // statement, so a read on the next line sees the complete file.
  void put(const ordered_json& j) { std::ofstream(dir_ / "receiver-org-cache.json") << j.dump(); }
  fs::path dir_;
  static inline int counter_ = 0;
};

TEST_F(OrgCacheFileTest, AValidCacheIsWrittenIndentedWithALineFeedAndReadsBack) {
  auto cache = org_cache_from_json(valid_cache_json());
  ASSERT_TRUE(cache);
  ASSERT_TRUE(receiver_org_cache_write(dir_, *cache));
  std::ifstream in(dir_ / "receiver-org-cache.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), org_cache_serialize(*cache) + "\n");
  EXPECT_TRUE(ss.str().starts_with("{\n  \"v\": 1,\n"));
  auto back = receiver_org_cache_read(dir_);
  ASSERT_TRUE(back);
  EXPECT_EQ(org_cache_serialize(*back), org_cache_serialize(*cache));
  // The stored label is "  Front desk "; the lookup strips the outer spaces. A slug that is not in
  // the cache gives no label.
  EXPECT_EQ(org_cache_link_label(dir_, "desk"), "Front desk");
  EXPECT_FALSE(org_cache_link_label(dir_, "other"));
}

TEST_F(OrgCacheFileTest, CachesBreakingARuleAreRefusedOnWriteAndTreatedAsAbsentOnRead) {
  struct Case { const char* what; std::function<void(ordered_json&)> edit; };
  // Lengths are chosen next to accepted ones: bz has 21 characters after its prefix and lk has 23,
  // where the valid document has 22 in both. The last case adds 64 copies to the one link present,
  // making 65.
  const std::vector<Case> cases = {
      {"v 2", [](ordered_json& j) { j["v"] = 2; }},
      {"empty handle", [](ordered_json& j) { j["handle"] = ""; }},
      {"bz of 21", [](ordered_json& j) { j["bz"] = "bz_AAAAAAAAAAAAAAAAAAAAA"; }},
      {"org without hours", [](ordered_json& j) { j["org"].erase("hours"); }},
      {"org without avatarUrl", [](ordered_json& j) { j["org"].erase("avatarUrl"); }},
      {"null hoursMode", [](ordered_json& j) { j["org"]["hoursMode"] = nullptr; }},
      {"hoursMode other", [](ordered_json& j) { j["org"]["hoursMode"] = "firm"; }},
      {"null tagline", [](ordered_json& j) { j["org"]["present"]["tagline"] = nullptr; }},
      {"relative website", [](ordered_json& j) { j["org"]["present"]["website"] = "acme.example"; }},
      {"web address without host", [](ordered_json& j) { j["org"]["present"]["website"] = "https://"; }},
      {"gen 0", [](ordered_json& j) { j["org"]["gen"] = 0; }},
      {"name of 65", [](ordered_json& j) { j["org"]["name"] = std::string(65, 'n'); }},
      {"reach other", [](ordered_json& j) { j["policy"]["reach"] = "some"; }},
      {"null reach", [](ordered_json& j) { j["policy"]["reach"] = nullptr; }},
      {"pause without until", [](ordered_json& j) { j["policy"]["pause"] = {{"scope", "all"}}; }},
      {"pause scope other", [](ordered_json& j) { j["policy"]["pause"]["scope"] = "some"; }},
      {"code with 1", [](ordered_json& j) { j["links"][0]["code"] = "ABCD2341"; }},
      {"code with O", [](ordered_json& j) { j["links"][0]["code"] = "ABCD234O"; }},
      {"code of 7", [](ordered_json& j) { j["links"][0]["code"] = "ABCD234"; }},
      {"expectedCount 0", [](ordered_json& j) { j["links"][0]["expectedCount"] = 0; }},
      {"lk of 23", [](ordered_json& j) { j["links"][0]["lk"] = "lk_BBBBBBBBBBBBBBBBBBBBBBB"; }},
      {"label of 41", [](ordered_json& j) { j["links"][0]["label"] = std::string(41, 'l'); }},
      {"65 links", [](ordered_json& j) { for (int i = 0; i < 64; ++i) j["links"].push_back(j["links"][0]); }},
  };
  for (const Case& c : cases) {
    ordered_json j = valid_cache_json();
    c.edit(j);
    // The typed conversion may already refuse an edit, and then there is nothing to write. If it
    // lets the edit through, the writer must catch it. In both cases the raw file is tested below,
    // so the reader cannot lean on the writer's checks.
    if (auto cache = org_cache_from_json(j)) {
      auto w = receiver_org_cache_write(dir_, *cache);
      ASSERT_FALSE(w) << c.what;
      EXPECT_EQ(w.error(), "invalid_org_cache") << c.what;
    }
    put(j);
    EXPECT_FALSE(receiver_org_cache_read(dir_)) << c.what;
  }
  // Null members of a link make the file count as absent although the typed reading skips them.
  ordered_json j = valid_cache_json();
  j["links"][0]["code"] = nullptr;
  put(j);
  EXPECT_FALSE(receiver_org_cache_read(dir_));
  // A control: the unedited document is accepted from the same folder, so the refusals above come
  // from the edits.
  put(valid_cache_json());
  EXPECT_TRUE(receiver_org_cache_read(dir_));
  // The byte 0xff cannot occur in UTF-8. Such a file has to count as absent, not raise a parse
  // error.
  std::ofstream(dir_ / "receiver-org-cache.json") << "{\"v\":1,\xff}";
  EXPECT_FALSE(receiver_org_cache_read(dir_));
}

}  // namespace
}  // namespace pellacrest::receiver
