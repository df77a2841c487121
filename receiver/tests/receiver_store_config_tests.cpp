/*
 * Pins down the JSON configuration half of the receiver's store: its exact text form, the rules a
 * file must meet, and what loading does with a file that is missing, broken or unreadable. The
 * plain tests call desktop_config_serialize and desktop_config_read on text alone, mostly through
 * with_member, which changes one member of a valid file. The ConfigFileTest cases work in a
 * temporary folder and go through receiver_store_load and receiver_config_write, comparing the
 * bytes on disk with the configuration in memory. A fixed clock makes the names of files moved
 * aside predictable.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "receiver/store/receiver_store.hpp"
#include "core/clock.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;

// Names of files moved aside end in this number, for example
// receiver-config.json.bad-1700000000123, so two loads in one test compete for the same name.
constexpr std::int64_t pinned_ms = 1700000000123;
std::int64_t pinned_clock() { return pinned_ms; }

// Binary mode keeps line ends as stored, which the byte comparisons need. A file that cannot be
// opened gives an empty string, so a missing file shows up as a mismatch rather than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the old content and closes the stream on return, so the next load sees the whole text.
// It does not create folders; a test must make dir_ before calling it.
void spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // Only chooses and clears the folder; it is not created, so that a first start can be tested on
  // a missing one. The clock source lives outside the fixture object, which is why TearDown has to
  // reset it.
  void SetUp() override {
    // The process id keeps parallel runs apart, and the growing counter gives each test of one
    // process its own folder.
    dir_ = fs::temp_directory_path() /
           fmt::format("rx-config-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->random_seed() + counter_++);
    fs::remove_all(dir_);
    core::set_clock_source_for_testing(&pinned_clock);
  }
  void TearDown() override {
    core::set_clock_source_for_testing(nullptr);
    fs::remove_all(dir_);
  }
  // The configuration half alone: no key source, so the secrets simply wait for a passphrase.
  ReceiverStore load() { return receiver_store_load(dir_, "/home/ada/Pellacrest", nullptr); }
  fs::path config() const { return dir_ / "receiver-config.json"; }
  fs::path dir_;
  static inline int counter_ = 0;
};

// Serves both as the expected bytes of a first start and as the valid base that with_member edits.
// The closing line feed belongs to the file only: desktop_config_serialize returns its text
// without one.
constexpr std::string_view default_file =
    "{\n"
    "  \"v\": 1,\n"
    "  \"deviceName\": \"Pellacrest Receiver\",\n"
    "  \"saveFolder\": \"/home/ada/Pellacrest\",\n"
    "  \"paired\": null,\n"
    "  \"onsite\": {\n"
    "    \"enabled\": false,\n"
    "    \"links\": []\n"
    "  },\n"
    "  \"update\": {\n"
    "    \"lastCheckAt\": 0\n"
    "  },\n"
    "  \"autostart\": false,\n"
    "  \"print\": {\n"
    "    \"enabled\": false,\n"
    "    \"silent\": false,\n"
    "    \"printer\": null\n"
    "  },\n"
    "  \"language\": \"auto\"\n"
    "}\n";

TEST_F(ConfigFileTest, FirstStartWritesTheDefaultInTheIndentedFormByteForByte) {
  ReceiverStore store = load();
  EXPECT_EQ(slurp(config()), default_file);
  EXPECT_EQ(store.config, desktop_config_default("/home/ada/Pellacrest"));
  // Masking with perms::all drops the set-id and sticky bits, leaving nine permission bits that
  // must be exactly 0700: full access for the owner, none for group and others.
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DesktopConfigForm, EverySetMemberIsWrittenInOrderAndReadsBack) {
  // The folder carries quotes and a backslash, and the printer name below a tab, to exercise
  // escaping. The dash and the accented letter in the device name must come out as plain UTF-8
  // bytes, not as numeric escapes.
  DesktopConfig c = desktop_config_default("C:/Users/\"q\"\\files");
  c.device_name = "Front desk \xe2\x80\x94 \xc3\xa9";
  c.paired = PairedConfig{"business", "rcv_1", "org_2", "acme", "ABCD-2345"};
  c.onsite.enabled = true;
  // The second link has no label, so that key must be missing from the text. Writing null instead
  // would yield a file that desktop_config_read refuses.
  c.onsite.links = {{"walk-in", "Walk in"}, {"plain", std::nullopt}};
  c.onsite.address = "192.168.1.20";
  c.update.last_check_at = 1700000000000;
  c.update.dismissed_version = "1.4.2";
  c.autostart = true;
  c.print = {true, true, "HP\tLaser"};
  c.language = "pt-BR";
  const std::string text = desktop_config_serialize(c);
  EXPECT_EQ(text,
            "{\n"
            "  \"v\": 1,\n"
            "  \"deviceName\": \"Front desk \xe2\x80\x94 \xc3\xa9\",\n"
            "  \"saveFolder\": \"C:/Users/\\\"q\\\"\\\\files\",\n"
            "  \"paired\": {\n"
            "    \"mode\": \"business\",\n"
            "    \"receiverId\": \"rcv_1\",\n"
            "    \"org\": \"org_2\",\n"
            "    \"handle\": \"acme\",\n"
            "    \"claimCode\": \"ABCD-2345\"\n"
            "  },\n"
            "  \"onsite\": {\n"
            "    \"enabled\": true,\n"
            "    \"links\": [\n"
            "      {\n"
            "        \"slug\": \"walk-in\",\n"
            "        \"label\": \"Walk in\"\n"
            "      },\n"
            "      {\n"
            "        \"slug\": \"plain\"\n"
            "      }\n"
            "    ],\n"
            "    \"address\": \"192.168.1.20\"\n"
            "  },\n"
            "  \"update\": {\n"
            "    \"lastCheckAt\": 1700000000000,\n"
            "    \"dismissedVersion\": \"1.4.2\"\n"
            "  },\n"
            "  \"autostart\": true,\n"
            "  \"print\": {\n"
            "    \"enabled\": true,\n"
            "    \"silent\": true,\n"
            "    \"printer\": \"HP\\tLaser\"\n"
            "  },\n"
            "  \"language\": \"pt-BR\"\n"
            "}");
  auto back = desktop_config_read(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // With only the mode given, the other four members of paired must be left out. The searched text
  // puts the closing brace straight after mode, so a further member would break the match.
  DesktopConfig only_mode = c;
  only_mode.paired = PairedConfig{"personal", {}, {}, {}, {}};
  EXPECT_NE(desktop_config_serialize(only_mode).find("\"paired\": {\n    \"mode\": \"personal\"\n  },"),
            std::string::npos);
}

// A valid file with one member replaced (or removed when `value` is empty) at a JSON path.
std::string with_member(std::string_view path, std::string_view value) {
  // Parsed afresh on each call, so an edit cannot leak into the next case. The paired object and
  // one link are added because the default has neither, and paths such as paired.org or
  // onsite.links.0.slug need a parent to act on.
  auto j = nlohmann::ordered_json::parse(default_file);
  j["paired"] = {{"mode", "business"}};
  j["onsite"]["links"] = nlohmann::ordered_json::array({{{"slug", "a"}}});
  nlohmann::ordered_json* node = &j;
  std::string key;
  std::string p(path);
  // Walks down to the parent of the last path part. For onsite.links.0.label, node moves to
  // onsite, then links, then the first link, and the loop breaks with key set to label. The only
  // index it understands is 0.
  for (std::size_t start = 0;;) {
    const auto dot = p.find('.', start);
    key = p.substr(start, dot - start);
    if (dot == std::string::npos) break;
    node = key == "0" ? &(*node)[0] : &(*node)[key];
    start = dot + 1;
  }
  // An empty value means removal, so an empty JSON string has to be passed as two quote
  // characters. If the parent is an array, as for onsite.links.0, element 0 is replaced, because a
  // text key cannot index an array.
  if (value.empty()) {
    node->erase(key);
  } else if (node->is_array()) {
    (*node)[0] = nlohmann::ordered_json::parse(value);
  } else {
    (*node)[key] = nlohmann::ordered_json::parse(value);
  }
  return j.dump();
}

TEST(DesktopConfigForm, FilesBreakingARuleAreRefused) {
  struct Case { std::string_view path; std::string value; };
  // Each entry changes one member of a valid file, so a refusal can be traced to it. The
  // 65-character deviceName is one over the limit, since the accepted table below lets 64 through.
  // In the same way 9223372036854775809 is 2^63 + 1, while 2^63 itself still passes there.
  const std::vector<Case> refused = {
      {"v", "2"},
      {"v", ""},
      {"v", "\"1\""},
      {"saveFolder", ""},
      {"saveFolder", "\"\""},
      {"deviceName", "\"\""},
      {"deviceName", "null"},
      {"deviceName", fmt::format("\"{}\"", std::string(65, 'n'))},
      {"paired.mode", "\"Business\""},
      {"paired.mode", ""},
      {"paired.receiverId", "null"},
      {"paired.org", "null"},
      {"paired.handle", "7"},
      {"paired.claimCode", "\"ABCDEFGHJKMNPQRST\""},
      {"paired", "\"business\""},
      {"onsite", "[]"},
      {"onsite.links", "{}"},
      {"onsite.links.0.label", "null"},
      {"onsite.links.0.slug", "\"\""},
      {"onsite.links.0", "\"a\""},
      {"onsite.enabled", "\"yes\""},
      {"onsite.address", "null"},
      {"update", "0"},
      {"update.lastCheckAt", "1.5"},
      {"update.lastCheckAt", "-1"},
      {"update.lastCheckAt", "9223372036854775809"},
      {"update.lastCheckAt", "\"0\""},
      {"update.dismissedVersion", "null"},
      {"print.printer", fmt::format("\"{}\"", std::string(257, 'p'))},
      {"print.printer", "false"},
      {"print.silent", "null"},
      {"autostart", "1"},
  };
  for (const Case& c : refused) {
    auto r = desktop_config_read(with_member(c.path, c.value));
    // Stops here on success, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(r) << c.path << " = " << c.value;
    EXPECT_EQ(r.error(), "invalid_config");
  }
  std::string links = "[";
  // Builds 33 links with distinct slugs s0 to s32, so the refusal comes from their number and not
  // from a repeated slug.
  for (int i = 0; i < 33; ++i) links += fmt::format("{}{{\"slug\":\"s{}\"}}", i ? "," : "", i);
  EXPECT_FALSE(desktop_config_read(with_member("onsite.links", links + "]")));
  for (std::string_view text : {"", "[]", "null", "{\"v\":1,", "\"v\""}) EXPECT_FALSE(desktop_config_read(text)) << text;
}

TEST(DesktopConfigForm, LenientMembersReadWithTheirDefaults) {
  struct Case {
    std::string_view path;
    std::string value;
    // A predicate, since the cases look at different members of the parsed result.
    std::function<bool(const DesktopConfig&)> holds;
  };
  // Removing one of these members gives its default, and an unsupported or mistyped language falls
  // back to auto instead of failing the file. For lastCheckAt, 2.0 counts as the whole number 2,
  // and 9223372036854775808, one more than a signed 64-bit integer holds, is read as
  // 9223372036854775807. Unknown members are ignored.
  const std::vector<Case> accepted = {
      {"language", "\"xx\"", [](const DesktopConfig& c) { return c.language == "auto"; }},
      {"language", "3", [](const DesktopConfig& c) { return c.language == "auto"; }},
      {"language", "\"zh\"", [](const DesktopConfig& c) { return c.language == "zh"; }},
      {"deviceName", "", [](const DesktopConfig& c) { return c.device_name == "Pellacrest Receiver"; }},
      // 64 characters of two bytes each: the limit counts characters.
      {"deviceName", fmt::format("\"{}\"", [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xc3\xa9"; return s; }()),
       [](const DesktopConfig& c) { return c.device_name.size() == 128; }},
      {"paired", "null", [](const DesktopConfig& c) { return !c.paired; }},
      {"paired", "", [](const DesktopConfig& c) { return !c.paired; }},
      {"print.printer", "null", [](const DesktopConfig& c) { return !c.print.printer; }},
      {"print.printer", "", [](const DesktopConfig& c) { return !c.print.printer; }},
      {"print", "", [](const DesktopConfig& c) { return c.print == PrintConfig{}; }},
      {"onsite", "", [](const DesktopConfig& c) { return c.onsite == OnsiteConfig{}; }},
      {"update", "", [](const DesktopConfig& c) { return c.update.last_check_at == 0; }},
      {"autostart", "", [](const DesktopConfig& c) { return !c.autostart; }},
      {"update.lastCheckAt", "0", [](const DesktopConfig& c) { return c.update.last_check_at == 0; }},
      {"update.lastCheckAt", "2.0", [](const DesktopConfig& c) { return c.update.last_check_at == 2; }},
      {"update.lastCheckAt", "9223372036854775808",
       [](const DesktopConfig& c) { return c.update.last_check_at == 9223372036854775807ull; }},
      {"extra", "{\"x\": [1]}", [](const DesktopConfig& c) { return c.v == 1; }},
  };
  for (const Case& c : accepted) {
    auto r = desktop_config_read(with_member(c.path, c.value));
    ASSERT_TRUE(r) << c.path << " = " << c.value;
    EXPECT_TRUE(c.holds(*r)) << c.path << " = " << c.value;
  }
}

TEST_F(ConfigFileTest, ABrokenFileIsMovedAsideAndTheDefaultWrittenInItsPlace) {
  fs::create_directories(dir_);
  // Well-formed JSON that fails on its version: a breach of a rule is handled like text that does
  // not parse, which the second half of the test covers.
  const std::string broken = "{\"v\": 2, \"saveFolder\": \"/x\"}";
  spit(config(), broken);
  ReceiverStore store = load();
  const fs::path aside = dir_ / fmt::format("receiver-config.json.bad-{}", pinned_ms);
  EXPECT_EQ(slurp(aside), broken);
  EXPECT_EQ(slurp(config()), default_file);
  // The folder comes from the argument to load, not from the /x in the refused file.
  EXPECT_EQ(store.config.save_folder, "/home/ada/Pellacrest");

  // The next broken file finds that name taken and takes "-2", leaving the first one alone.
  spit(config(), "not json");
  load();
  EXPECT_EQ(slurp(aside), broken);
  EXPECT_EQ(slurp(fs::path(aside.string() + "-2")), "not json");
}

TEST_F(ConfigFileTest, WhenEveryAsideNameIsTakenTheBrokenFileStaysAndNothingIsReplaced) {
  fs::create_directories(dir_);
  const std::string base = (dir_ / fmt::format("receiver-config.json.bad-{}", pinned_ms)).string();
  spit(base, "first");
  // Together with the bare name this occupies 999 names. The last ends in -999, which is as far as
  // the search for a free one goes.
  for (int n = 2; n <= 999; ++n) spit(fmt::format("{}-{}", base, n), "older");
  spit(config(), "[broken");
  ReceiverStore store = load();
  EXPECT_EQ(slurp(config()), "[broken");
  EXPECT_EQ(slurp(base + "-999"), "older");
  EXPECT_EQ(slurp(base), "first");
  EXPECT_EQ(store.config, desktop_config_default("/home/ada/Pellacrest"));
}

TEST_F(ConfigFileTest, AFileThatCannotBeReadIsLeftUntouchedAndTheDefaultUsedInMemory) {
  // A folder under the file's name makes reading fail whatever rights the user has, and its child
  // would reveal a removal or replacement.
  fs::create_directories(config() / "inner");
  ReceiverStore store = load();
  EXPECT_TRUE(fs::is_directory(config() / "inner"));
  EXPECT_EQ(store.config, desktop_config_default("/home/ada/Pellacrest"));
}

TEST_F(ConfigFileTest, AValidFileLoadsAndAnInvalidWriteKeepsFileAndMemory) {
  fs::create_directories(dir_);
  DesktopConfig c = desktop_config_default("/srv/in");
  c.language = "de";
  // The line feed matches what a write produces, so the later comparisons hold byte for byte. The
  // folder /srv/in differs from the one load passes, which shows that a valid file wins over the
  // argument.
  spit(config(), desktop_config_serialize(c) + "\n");
  ReceiverStore store = load();
  EXPECT_EQ(store.config, c);

  DesktopConfig bad = c;
  // An empty save folder is refused on writing as it is on reading. The check has to come before
  // the file or store.config is touched, since both must still equal c afterwards.
  bad.save_folder.clear();
  auto r = receiver_config_write(store, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_config");
  EXPECT_EQ(store.config, c);
  EXPECT_EQ(slurp(config()), desktop_config_serialize(c) + "\n");

  DesktopConfig next = c;
  // The same store accepts a valid write after the refusal, and memory and file then move to the
  // new value together.
  next.autostart = true;
  ASSERT_TRUE(receiver_config_write(store, next));
  EXPECT_EQ(store.config, next);
  EXPECT_EQ(slurp(config()), desktop_config_serialize(next) + "\n");
}

}  // namespace
}  // namespace pellacrest::receiver
