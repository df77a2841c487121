// Boots built from stores that each writer filled to its limits pass the engine's own bound
// check (the stub engine's module, run by Node), and the writers refuse what the engine would.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver/engine.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using testing::ReceiverRig;

// One answer per boot: "ok" or the first member the engine would refuse.
std::vector<std::string> engine_bound_check(const std::vector<Json>& boots, const fs::path& scratch) {
  const fs::path input = scratch / "boots.jsonl";
  std::string lines;
  // dump() escapes line breaks inside strings, so each boot stays on one line and the answers can
  // be matched to the boots by position.
  for (const Json& b : boots) lines += b.dump() + "\n";
  testing::spit(input, lines);
  const std::string script = std::string(PELLACREST_SOURCE_DIR) + "/tests/receiver/engine_stub/check_boots.js";
  std::vector<std::string> out;
  // If the pipe cannot be opened the result stays empty, which the caller's comparison with one
  // answer per boot turns into a failure.
  if (FILE* pipe = ::popen(fmt::format("node '{}' < '{}'", script, input.string()).c_str(), "r")) {
    char buf[256] = {};
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
      std::string line = buf;
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    ::pclose(pipe);
  }
  return out;
}

// Each boot is built from the store as it stands at that moment, so a test writes first and calls
// boot() afterwards.
class BootBoundsTest : public ReceiverRig {
 protected:
  Json boot() {
    auto data = receiver_engine_boot_data(*rx_);
    EXPECT_TRUE(data && data->has_value());
    return engine_boot_to_json(**data);
  }
};

TEST_F(BootBoundsTest, StoresFilledByEveryWriterBootTheEngine) {
  REQUIRE_PEER(std::system("node --version > /dev/null 2>&1") == 0, "Node.js (package nodejs) for the engine's bound check");
  start();
  std::vector<Json> boots{boot()};
  // 22 base64url characters carry 16 bytes; the final Q leaves the four spare bits zero.
  const std::string b64_22(22, 'Q');
  // Four-byte characters: 64 of them are 128 UTF-16 units but 64 characters.
  std::string astral_64;
  // The result is 256 bytes of UTF-8, so a limit of 64 counted in bytes would refuse it too.
  for (int i = 0; i < 64; ++i) astral_64 += "\xF0\x9F\x98\x80";

  {  // The configuration's device name and a business pairing at their limits.
    // The scope releases the lock before the engine request and boot() work on the same receiver.
    auto guard = rx_->inner.lock();
    ReceiverInner* inner = &guard->get();
    DesktopConfig config = inner->store.config;
    config.device_name = astral_64;
    config.paired = PairedConfig{"business", std::string(64, 'r'), "bz_" + b64_22, std::nullopt, std::string(16, 'C')};
    ASSERT_TRUE(receiver_config_write(inner->store, config));
  }
  // Uses the receiver id that was just written to the configuration, with a token of 512
  // characters, the longest that business_token_valid accepts.
  EXPECT_EQ(receiver_engine_request(*rx_, Json{{"op", "saveReceiver"}, {"receiverId", std::string(64, 'r')},
                                              {"token", std::string(512, 't')}}),
            (Json{{"ok", true}}));
  boots.push_back(boot());
  // Without this the bound check could pass on a boot that has no business part at all.
  ASSERT_TRUE(boots.back()["business"].is_object());

  // The inbox as the engine hands it over, then 32 rooms and a host pairing at their limits.
  const Json sealing = boots.front()["sealing"];
  EXPECT_EQ(receiver_engine_request(*rx_, Json{{"op", "saveInbox"}, {"inbox", {{"bz", "bz_" + b64_22}, {"gen", 7}, {"keys", sealing}}}}),
            (Json{{"ok", true}}));
  {
    auto guard = rx_->inner.lock();
    ReceiverInner* inner = &guard->get();
    std::vector<RoomRefDto> rooms;
    // 32 rooms is also the most that rooms_add allows. Each id is rm_ and 22 more characters.
    for (int i = 0; i < 32; ++i)
      rooms.push_back(RoomRefDto{"rm_" + std::string(21, 'a') + static_cast<char>('A' + i % 26), astral_64,
                                 SecretText(std::string(256, 's')), static_cast<std::uint64_t>(i), std::string(64, 'e')});
    ASSERT_TRUE(receiver_secrets_edit_e(inner->store, rooms));
    DesktopConfig config = inner->store.config;
    // The kind of pairing decides which part the next boot carries, so the store changes from
    // business to personal here.
    config.paired = PairedConfig{"personal", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(receiver_config_write(inner->store, config));
    // The secret is given as raw bytes, exactly 32 of them, while the pair record further down
    // takes its secret as text.
    ASSERT_TRUE(receiver_secrets_edit_f(inner->store, std::string(64, 'p'), core::as_bytes("thirty-two bytes of pair secret!"),
                                        astral_64));
  }
  boots.push_back(boot());
  ASSERT_TRUE(boots.back()["personal"].is_object());
  {
    auto guard = rx_->inner.lock();
    ReceiverInner* inner = &guard->get();
    // Replaces the pair just stored: the id now has 8 characters instead of 64, and the role is
    // host.
    StoredPairSecret pair{std::string(8, 'p'), SecretText(std::string(256, 'k')), std::nullopt, "host",
                          std::string(64, 'g'), std::string(2048, 'P'), std::string(256, 'I')};
    ASSERT_TRUE(receiver_secrets_set_pair_record(inner->store, pair));
  }
  boots.push_back(boot());
  EXPECT_EQ(boots.back()["personal"]["role"], "host");

  std::vector<std::string> want(boots.size(), "ok");
  // And the check does refuse: a room secret that is not base64url text.
  Json broken = boots.back();
  // The characters +, / and = belong to ordinary base64, not to the unpadded base64url alphabet.
  broken["rooms"][0]["secret"] = "a+b/c=";
  boots.push_back(broken);
  want.push_back("rooms");
  // Comparing whole lists also catches a missing, extra or misplaced answer.
  EXPECT_EQ(engine_bound_check(boots, root_), want);
}

TEST_F(BootBoundsTest, WritersRefuseSecretsTheEngineWouldRefuse) {
  start();
  // The guard lives to the end of the test because s refers into the locked state.
  auto guard = rx_->inner.lock();
  ReceiverStore& s = guard->get().store;
  const auto refused = std::unexpected(RxCode("invalid_secrets"));
  EXPECT_EQ(receiver_secrets_edit_a(s, ""), refused);
  // The room id has the accepted form, so only the secret can be the reason for the refusal.
  EXPECT_EQ(receiver_secrets_edit_e(s, {RoomRefDto{"rm_" + std::string(22, 'a'), {}, SecretText("a+b/c="), 1, {}}}), refused);
  EXPECT_EQ(receiver_secrets_edit_e(s, {RoomRefDto{"rm_" + std::string(22, 'a'), {}, SecretText(""), 1, {}}}), refused);
  EXPECT_EQ(receiver_secrets_edit_f(s, "pair-0001", {}, ""), refused);
  StoredPairSecret pair{"pair-0001", SecretText("not base64url!"), {}, {}, {}, {}, {}};
  EXPECT_EQ(receiver_secrets_set_pair_record(s, pair), refused);
  // A refused write must also leave the secrets in memory as they were, which here means empty.
  EXPECT_FALSE(s.secrets->device_token.has_value());
  EXPECT_TRUE(s.secrets->rooms.empty());
  EXPECT_FALSE(s.secrets->pair.has_value());
}

}  // namespace
}  // namespace pellacrest::receiver
