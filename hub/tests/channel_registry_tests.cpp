// The channel registry in HubState: "channels.json" bytes and crash safety, channel ids, the
// connector tables with their pipeline rebuilds, the missing-channel failure and the notifier.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "hub/runtime/channel_registry.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using test::TempDir;

// Opened in binary so comparisons are byte for byte. A path that cannot be opened gives an empty
// string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lists one level, file names only. The iterator's order is unspecified, hence the sort: callers
// compare against a sorted list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The device id "dv_self" is read back from the rebuilt pipeline's config in the install test.
HubStateHandle make_state(core::Runtime& runtime) {
  auto store = hub::hub_store_open_in_memory();
  EXPECT_TRUE(store.has_value());
  return hub_runtime_build(runtime, "bz_local", "dv_self", hub::DeviceProfile::desktop_ac, std::move(*store));
}

// Both halves carry the same account id, the key under which the connector tables are looked up.
// Two connectors for one id are told apart by pointer.
std::shared_ptr<connectors::EmailConnector> email_connector(const std::string& id, const std::string& host) {
  connectors::ConnectorConfig config;
  config.imap.channel_account_id = id;
  config.imap.host = host;
  config.smtp.channel_account_id = id;
  config.smtp.host = host;
  return std::make_shared<connectors::EmailConnector>(std::move(config));
}

// ordered_json keeps insertion order, so the order of members here is the order expected in the
// exact-bytes test; moving one changes that text.
Json record(const std::string& id, const std::string& label) {
  return Json{{"channelAccountId", id},
              {"kind", "email_imap"},
              {"label", label},
              {"readOnly", false},
              {"settings", {{"imap", {{"host", "imap.example.org"}, {"port", 993}}}}},
              {"connectedAtMs", 1700000000000}};
}

TEST(ChannelsFile, ExactBytesEmptyRegistryAndNoPath) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  TempDir dir;
  HubStateHandle state = make_state(runtime);

  // Without a path nothing is written, and that is success.
  hub_channels_write(*state)->emplace("ch_B", record("ch_B", "b"));
  EXPECT_TRUE(channels_file_save(*state).has_value());
  EXPECT_TRUE(names_in(dir.path()).empty());

  state->channels_path = dir.path() / "data" / "hub" / "channels.json";
  hub_channels_write(*state)->clear();
  ASSERT_TRUE(channels_file_save(*state).has_value());
  EXPECT_EQ(read_text(*state->channels_path), "{}");

  {
    // The guard lives only in this block, so the registry's write lock is released before the save
    // below.
    auto registry = hub_channels_write(*state);
    // Insertion order, not name order; members in their stored order.
    registry->emplace("ch_Z", record("ch_Z", "Zed"));
    registry->emplace("ch_A", Json{{"label", "A \"q\""}, {"channelAccountId", "ch_A"}, {"sentCopyByProvider", true}});
  }
  ASSERT_TRUE(channels_file_save(*state).has_value());
  // Two-space indent, no final newline, inner quotes escaped. ch_A shows that a record is written
  // as stored, neither reordered nor filled in.
  EXPECT_EQ(read_text(*state->channels_path),
            "{\n"
            "  \"ch_Z\": {\n"
            "    \"channelAccountId\": \"ch_Z\",\n"
            "    \"kind\": \"email_imap\",\n"
            "    \"label\": \"Zed\",\n"
            "    \"readOnly\": false,\n"
            "    \"settings\": {\n"
            "      \"imap\": {\n"
            "        \"host\": \"imap.example.org\",\n"
            "        \"port\": 993\n"
            "      }\n"
            "    },\n"
            "    \"connectedAtMs\": 1700000000000\n"
            "  },\n"
            "  \"ch_A\": {\n"
            "    \"label\": \"A \\\"q\\\"\",\n"
            "    \"channelAccountId\": \"ch_A\",\n"
            "    \"sentCopyByProvider\": true\n"
            "  }\n"
            "}");
  // Private like the rest of the hub's data; only the file itself is left behind.
  EXPECT_EQ(fs::status(dir.path() / "data").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(*state->channels_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path() / "data" / "hub"), std::vector<std::string>{"channels.json"});
}

TEST(ChannelsFile, RefusedRenameKeepsOldFileNoTempAndRegistry) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  TempDir dir;
  HubStateHandle state = make_state(runtime);
  state->channels_path = dir.path() / "channels.json";

  // A good save replaces the name, never the old file's bytes: a hard link keeps the old text.
  hub_channels_write(*state)->emplace("ch_1", record("ch_1", "one"));
  ASSERT_TRUE(channels_file_save(*state).has_value());
  const std::string first = read_text(*state->channels_path);
  fs::create_hard_link(*state->channels_path, dir.path() / "old-link");
  // A second channel makes the new text differ from the first; without it the comparisons below
  // could not tell a replaced file from an untouched one.
  hub_channels_write(*state)->emplace("ch_2", record("ch_2", "two"));
  ASSERT_TRUE(channels_file_save(*state).has_value());
  EXPECT_EQ(read_text(dir.path() / "old-link"), first);
  EXPECT_NE(read_text(*state->channels_path), first);

  // "channels.json" is now a folder with something in it: the rename cannot replace it.
  fs::remove(*state->channels_path);
  fs::create_directory(*state->channels_path);
  std::ofstream(*state->channels_path / "keep") << "x";
  const Json before = *hub_channels_read(*state);
  auto saved = channels_file_save(*state);
  ASSERT_FALSE(saved.has_value());
  EXPECT_STREQ(saved.error().code, "rename_failed");
  // The whole listing is compared, so a leftover temporary under any name fails.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"channels.json", "old-link"})) << "no temporary left";
  EXPECT_EQ(names_in(*state->channels_path), std::vector<std::string>{"keep"});
  EXPECT_EQ(*hub_channels_read(*state), before);
}

// The registry the saving child writes as its version n: sizes change with n, so a torn write
// could not pass for another version.
Json crash_version(int n) {
  // n = 7 gives 1 + 7 % 5 = 3 channels, padded with 259, 360 and 461 characters. The count is at
  // least one, so "ch_0" is present in each version and the parent can read the version number
  // from it.
  Json registry = Json::object();
  for (int i = 0; i < 1 + n % 5; ++i) {
    const std::string id = "ch_" + std::to_string(i);
    // The sum must stay within int: a negative value would turn into a huge size_t. The last round
    // starts at 19900001, and 37 times that is about 736 million, well under the limit.
    registry[id] = Json{{"channelAccountId", id}, {"version", n}, {"pad", std::string(static_cast<std::size_t>((n * 37 + i * 101) % 900), 'x')}};
  }
  return registry;
}

// Runs in the forked child and never returns into the test. _exit ends the process without the
// destructors or exit handlers copied from the parent; the parent sees code 3 as a child that was
// not signalled.
[[noreturn]] void save_forever(HubState& state, int start) {
  for (int n = start;; ++n) {
    *hub_channels_write(state) = crash_version(n);
    if (!channels_file_save(state)) ::_exit(3);
  }
}

TEST(ChannelsFile, SurvivesSigkillAtRandomMoments) {
  // No runtime here: the forked child must not inherit threads that might hold a lock.
  auto state = std::make_shared<HubState>();
  TempDir dir;
  state->channels_path = dir.path() / "channels.json";
  *hub_channels_write(*state) = crash_version(0);
  // A child killed before its first save must still leave a readable file, so version 0 is put
  // there first.
  ASSERT_TRUE(channels_file_save(*state).has_value());

  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> wait_us(0, 30000);
  std::set<int> versions_seen;
  for (int round = 0; round < 200; ++round) {
    const int start = 1 + round * 100000;  // each child writes versions of its own
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child works on its own copy of the state, so the parent's registry stays at version 0
    // and the file is what carries over from round to round.
    if (child == 0) save_forever(*state, start);
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
    // SIGKILL cannot be caught, so no cleanup runs in the child. The call also succeeds for a
    // child that has exited but was not reaped, which is why the wait status is checked
    // afterwards.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping comes before reading: once the child is gone it cannot replace the file between the
    // read and the checks.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;

    const std::string text = read_text(*state->channels_path);
    Json parsed = Json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << text.substr(0, 200);
    ASSERT_TRUE(parsed.is_object() && parsed.contains("ch_0")) << text.substr(0, 200);
    const int version = parsed["ch_0"]["version"].get<int>();
    // The version found in "ch_0" is rendered again and the full text compared, so a file that
    // parses but mixes two versions fails as well.
    ASSERT_EQ(text, channels_file_text(crash_version(version))) << "round " << round;
    // After round 0, a child that died before its first save leaves the previous version in place,
    // which adds nothing to the set.
    versions_seen.insert(version);
  }
  // The kills landed while the children were writing, not only before they began.
  EXPECT_GT(versions_seen.size(), 50u);
}

TEST(ChannelIds, LayoutTimeOrderAndAlphabet) {
  std::array<std::uint8_t, 16> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  // "ch_" is followed by 26 base-32 characters: ten for the time, then sixteen for 80 bits of
  // seed. The expected tail spells seed bytes 9 down to 0, five bits a character.
  EXPECT_EQ(channel_id_from(1700000000123, seed), "ch_01HF7YAT3V1440E1G50G1G4080");
  // Only the low 48 bits of the time are kept.
  EXPECT_EQ(channel_id_from((std::int64_t{1} << 48) + 5, seed), "ch_00000000051440E1G50G1G4080");

  static std::int64_t pinned = 1700000000123;
  core::set_clock_source_for_testing([] { return pinned; });
  const std::string a = new_channel_id();
  const std::string b = new_channel_id();
  pinned += 1;
  const std::string later = new_channel_id();
  // The pinned source is removed before the loop below, so neither it nor later tests run on a
  // frozen time.
  core::set_clock_source_for_testing(nullptr);

  EXPECT_EQ(a.substr(0, 13), "ch_01HF7YAT3V");
  EXPECT_EQ(a.substr(3, 10), b.substr(3, 10));
  EXPECT_NE(a, b);
  // Plain string order works because the time part comes first, has a fixed width, and uses an
  // alphabet that ascends in ASCII. One millisecond more outweighs whatever the tails hold.
  EXPECT_LT(a, later);
  EXPECT_LT(b, later);
  EXPECT_NE(later.substr(3, 10), a.substr(3, 10));

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_channel_id();
    ASSERT_EQ(id.size(), 29u);
    ASSERT_TRUE(id.starts_with("ch_"));
    ASSERT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ", 3), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_NE(channel_id_seed(), channel_id_seed());
}

TEST(ChannelConnectors, InstallReplaceUnregisterAndRebuilds) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  HubStateHandle state = make_state(runtime);
  // Old pipelines are kept in variables while they are compared: a freed one could give its
  // address to the next, and the inequality would then fail by chance.
  std::shared_ptr<hub::Hub> start = hub_pipeline(*state);

  auto first = email_connector("ch_1", "first.example");
  channel_connector_install(*state, first);
  std::shared_ptr<hub::Hub> after_first = hub_pipeline(*state);
  EXPECT_NE(after_first, start);
  auto second = email_connector("ch_1", "second.example");
  channel_connector_install(*state, second);
  std::shared_ptr<hub::Hub> after_second = hub_pipeline(*state);
  EXPECT_NE(after_second, after_first) << "each install rebuilds";

  EXPECT_EQ(hub_account_connectors_read(*state)->at("ch_1"), second);
  EXPECT_EQ(hub_connectors_read(*state)->at("ch_1"), second);
  EXPECT_EQ(hub_connectors_read(*state)->size(), 1u);
  // after_first has "first" in its connector table, so it must be let go before the use count can
  // fall to one.
  start.reset();
  after_first.reset();
  EXPECT_EQ(first.use_count(), 1) << "the replaced connector is dropped by both tables and the pipeline";
  ASSERT_EQ(after_second->connectors().size(), 1u);
  EXPECT_EQ(after_second->connectors().at("ch_1"), second);
  // The rebuild keeps the hub's repeated-subject table and its identity.
  EXPECT_EQ(after_second->subject_table(), state->subject_table);
  EXPECT_EQ(after_second->store(), state->store_port);
  EXPECT_EQ(after_second->config().device_id, "dv_self");
  EXPECT_TRUE(hub_connector_registered(*state, "ch_1"));
  EXPECT_TRUE(channel_known(*state, "ch_1"));

  EXPECT_FALSE(hub_unregister_channel(*state, "ch_unknown"));
  EXPECT_EQ(hub_pipeline(*state), after_second) << "nothing removed, no rebuild";

  EXPECT_TRUE(hub_unregister_channel(*state, "ch_1"));
  EXPECT_NE(hub_pipeline(*state), after_second);
  EXPECT_TRUE(hub_pipeline(*state)->connectors().empty());
  EXPECT_TRUE(hub_account_connectors_read(*state)->empty());
  EXPECT_FALSE(hub_connector_registered(*state, "ch_1"));
  EXPECT_EQ(second.use_count(), 2) << "only this test and the older pipeline it holds keep it";
  EXPECT_EQ(after_second->connectors().at("ch_1"), second) << "work on the old pipeline keeps its connector";
}

TEST(ChannelRegistry, MissingChannelKnownAndSyncLocks) {
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  HubStateHandle state = make_state(runtime);
  // Only the registry gets this channel, no connector, which is what separates not_connected from
  // unknown_channel.
  hub_channels_write(*state)->emplace("ch_SAVED", record("ch_SAVED", "saved"));

  struct Case {
    std::string id;
    std::string code;
    std::string message;
    bool known;
  } cases[] = {
      {"ch_SAVED", "not_connected", "channel ch_SAVED is saved but not connected (connect the account again)", true},
      {"ch_NEVER", "unknown_channel", "no channel ch_NEVER on this desktop hub", false},
  };
  for (const auto& c : cases) {
    core::AppError error = channel_missing_error(*state, c.id);
    EXPECT_EQ(std::string(error.code), c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_FALSE(error.extra.has_value());
    EXPECT_EQ(channel_known(*state, c.id), c.known);
  }

  auto lock_a = hub_channel_sync_lock(*state, "ch_A");
  EXPECT_EQ(hub_channel_sync_lock(*state, "ch_A"), lock_a);
  EXPECT_NE(hub_channel_sync_lock(*state, "ch_B"), lock_a);
  // The guard must stay alive until the last check, since dropping it would free the lock that the
  // second attempt has to find taken.
  auto held = lock_a->try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(hub_channel_sync_lock(*state, "ch_A")->try_lock().has_value()) << "one lock per account";
}

TEST(ChannelRegistry, EmitDiscardsUntilANotifierIsSet) {
  // Clears the slot from inside its own call, so it records one event per installation. The test
  // keeps its own shared_ptr, so the recorder outlives the slot's reference.
  struct Recorder final : HubNotifier {
    std::vector<std::pair<std::string, Json>> seen;
    HubState* state = nullptr;
    void send(std::string_view event, Json payload) override {
      // Called without the slot's lock: the notifier may use the hub itself.
      hub_set_notifier(*state, nullptr);
      seen.emplace_back(std::string(event), std::move(payload));
    }
  };
  core::Runtime runtime{core::Runtime::Options{1, 1}};
  HubStateHandle state = make_state(runtime);
  // No notifier is set yet. The event is dropped, not queued: it does not turn up once the
  // recorder is installed.
  hub_emit(*state, "vadu://early", Json{{"n", 1}});
  auto recorder = std::make_shared<Recorder>();
  recorder->state = state.get();
  hub_set_notifier(*state, recorder);
  hub_emit(*state, "vadu://channel-state", Json{{"n", 2}});
  hub_emit(*state, "vadu://after-reset", Json{{"n", 3}});
  ASSERT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(recorder->seen[0].first, "vadu://channel-state");
  EXPECT_EQ(recorder->seen[0].second, (Json{{"n", 2}}));
}

}  // namespace
}  // namespace pellacrest::hub
