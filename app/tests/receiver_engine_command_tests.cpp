// The engine's boot and requests and the window's subscription through the headless
// dispatcher, with the shell's two channels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/app_shell.hpp"
#include "app/tests/dispatch_test_support.hpp"
#include "receiver/tests/receiver_rig.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::HeadlessApp;
using receiver::ReceiverState;

constexpr std::string_view kEngine = "receiver-engine";

// Keeps the order in which the object holds its keys, so comparing with a list checks the order of
// the members as well as their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The text form in which a page hands over a channel. The number in it is the one messages() later
// asks for.
std::string channel(int id) { return "__CHANNEL__:" + std::to_string(id); }

// Joins the receiver of the base class with a dispatcher and a real app shell. The receiver is not
// attached in SetUp, so tests can also see what the commands do without it.
class EngineCommandTest : public receiver::testing::ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    register_command_bodies(rig_.registry);
    // The shell is installed on the loop's thread. Waiting for it makes the member set before the
    // test body runs.
    rig_.app->run_and_wait([&] { shell = install_app_shell(*rig_.app); });
  }
  // The receiver reaches the pages through the app's shell, as in the program.
  void with_receiver() {
    rig_.app->manage<ReceiverState>(std::string(kReceiverStateKey), start());
    // start() on the line above also fills rx_, so the two lines cannot change places.
    receiver::receiver_set_shell(*rx_, shell);
  }
  // Channel messages are delivered on the loop's thread; one round trip lets them land.
  std::vector<Json> messages(std::string_view label, int id) {
    rig_.app->run_and_wait([] {});
    return rig_.app->channel_messages(label, static_cast<std::uint64_t>(id));
  }
  HeadlessApp::Outcome boot(int push) { return rig_.call(std::string(kEngine), "receiver_engine_boot", Json{{"push", channel(push)}}); }
  // Pairs the receiver by writing to its store directly: the token goes into the secrets, the rest
  // into the configuration. A second call replaces the first pairing. A failed ASSERT in here ends
  // the helper, not the test that called it.
  void pair_business(std::optional<std::string> claim_code) {
    auto inner = rx_->inner.lock();
    auto& store = (*inner)->store;
    ASSERT_TRUE(receiver::receiver_secrets_edit_a(store, "tok-123"));
    // Works on a copy of the current configuration, so the fields other than the pairing are
    // written back unchanged.
    receiver::DesktopConfig config = store.config;
    config.paired = receiver::PairedConfig{"business", "rcv_1", "bz_AbCdEfGhIjKlMnOpQrStUv", std::nullopt, claim_code};
    ASSERT_TRUE(receiver::receiver_config_write(store, config));
  }

  testing::DispatchRig rig_;
  std::shared_ptr<AppShell> shell;
};

// The first half pins the answer of an unpaired receiver, where business, personal and inbox are
// present but null. The second half follows the stored channel through a reload.
TEST_F(EngineCommandTest, BootStoresThePushChannelAndAnswersTheSixteenMembers) {
  with_receiver();
  auto out = boot(7);
  ASSERT_TRUE(out.resolved) << out.value;
  const Json& b = out.value;
  EXPECT_EQ(keys_of(b), (std::vector<std::string>{"v", "deviceId", "sigPk", "pf", "platform", "sealing", "env",
                                                  "apiBase", "relayUrl", "name", "business", "personal", "inbox",
                                                  "rooms", "onsite", "limits"}));
  EXPECT_EQ(b["v"], 1);
  EXPECT_EQ(b["platform"], "linux");
  EXPECT_EQ(b["env"], "live");
  EXPECT_EQ(keys_of(b["sealing"]), (std::vector<std::string>{"s", "publicKey", "secret"}));
  EXPECT_EQ(keys_of(b["sealing"]["secret"]), (std::vector<std::string>{"s", "x25519", "mlkem"}));
  EXPECT_TRUE(b["business"].is_null());
  EXPECT_TRUE(b["personal"].is_null());
  EXPECT_TRUE(b["inbox"].is_null());
  EXPECT_EQ(b["rooms"], Json::array());
  EXPECT_EQ(b["onsite"], false);
  // 17179869184 bytes are 16 GiB. The dump also fixes the order of the two limits.
  EXPECT_EQ(b["limits"].dump(), R"({"maxBytes":17179869184,"maxFiles":200})");

  shell->push_to_engine(Json{{"type", "pause"}, {"paused", true}});
  EXPECT_EQ(messages(kEngine, 7), (std::vector<Json>{{{"type", "pause"}, {"paused", true}}}));

  // A reloaded page boots again: only its channel gets pushes from then on.
  ASSERT_TRUE(boot(8).resolved);
  // The old channel still holds its one earlier message, so a count of 1 there means that this
  // push did not reach it.
  shell->push_to_engine(Json{{"type", "later"}});
  EXPECT_EQ(messages(kEngine, 7).size(), 1u);
  EXPECT_EQ(messages(kEngine, 8), (std::vector<Json>{{{"type", "later"}}}));
}

// Without a claim code the member is left out altogether and not sent as null.
TEST_F(EngineCommandTest, BusinessBootCarriesTheClaimCodeOnlyWhenStored) {
  with_receiver();
  pair_business(std::nullopt);
  auto out = boot(1);
  ASSERT_TRUE(out.resolved) << out.value;
  EXPECT_EQ(out.value["business"].dump(), R"({"receiverId":"rcv_1","token":"tok-123","org":"bz_AbCdEfGhIjKlMnOpQrStUv"})");
  EXPECT_TRUE(out.value["personal"].is_null());

  // The receiver keeps running between the two boots, so the new code shows that each boot reads
  // the stored pairing afresh.
  pair_business("K7Q2");
  out = boot(2);
  EXPECT_EQ(keys_of(out.value["business"]), (std::vector<std::string>{"receiverId", "token", "org", "claimCode"}));
  EXPECT_EQ(out.value["business"]["claimCode"], "K7Q2");
}

TEST_F(EngineCommandTest, BootWithoutIdentityIsNullAndKeepsTheNewChannel) {
  // The file has to be in place before with_receiver starts the receiver, which then comes up
  // without an identity.
  receiver::testing::spit(data_dir() / "receiver-secrets.bin", "ppk1:a.b.c");
  with_receiver();
  auto out = boot(3);
  EXPECT_TRUE(out.resolved);
  EXPECT_EQ(out.value, nullptr);
  // The null answer does not undo the boot: the channel was stored anyway, and the page still gets
  // pushes.
  shell->push_to_engine(Json{{"type", "x"}});
  EXPECT_EQ(messages(kEngine, 3).size(), 1u);
}

// A request the receiver turns down resolves with an error object. A call without the req key is
// refused by the argument check and does not get to the receiver.
TEST_F(EngineCommandTest, EngineCallsReachTheReceiverAndFailuresResolve) {
  with_receiver();
  // Null is a value for req, so the key counts as present and the receiver itself has to judge it.
  auto bad = rig_.call(std::string(kEngine), "receiver_engine_call", Json{{"req", nullptr}});
  ASSERT_TRUE(bad.resolved) << bad.value;
  EXPECT_EQ(bad.value["error"]["code"], "bad_request");

  auto booted = rig_.call(std::string(kEngine), "receiver_engine_call",
                          Json{{"req", {{"op", "event"}, {"event", "engine.booted"}, {"data", Json::object()}}}});
  ASSERT_TRUE(booted.resolved) << booted.value;
  EXPECT_EQ(booted.value, (Json{{"ok", true}}));
  // The flag shows that the event reached the receiver and was not merely acknowledged.
  EXPECT_TRUE(rx_->engine_alive.load());

  auto missing = rig_.call(std::string(kEngine), "receiver_engine_call", Json::object());
  EXPECT_EQ(missing.value,
            "invalid args `req` for command `receiver_engine_call`: command receiver_engine_call missing required key req");
}

TEST_F(EngineCommandTest, WindowCallsGoThroughTheBridgeToTheEngine) {
  // With no receiver the window gets a resolved error object, unlike the engine's commands, which
  // answer the bare string "unavailable".
  auto none = rig_.call("main", "receiver_ui_call", Json{{"req", {{"op", "getState"}}}});
  EXPECT_TRUE(none.resolved);
  EXPECT_EQ(none.value, (Json{{"error", {{"code", "unavailable"}}}}));

  with_receiver();
  // The engine must have booted first, because the pause travels over the channel that boot
  // stored.
  ASSERT_TRUE(boot(4).resolved);
  auto paused = rig_.call("main", "receiver_ui_call", Json{{"req", {{"op", "setPaused"}, {"paused", true}}}});
  ASSERT_TRUE(paused.resolved) << paused.value;
  const auto pushes = messages(kEngine, 4);
  // Searches the pushes instead of comparing the whole list, so other messages to the engine do
  // not break the test.
  EXPECT_NE(std::find(pushes.begin(), pushes.end(), Json{{"type", "pause"}, {"paused", true}}), pushes.end())
      << Json(pushes).dump();
}

// The second subscription replaces the first, so the window has one receiver of events at a time.
TEST_F(EngineCommandTest, OnlyTheLatestSubscriptionGetsEvents) {
  auto first = rig_.call("main", "receiver_ui_subscribe", Json{{"events", channel(1)}});
  EXPECT_TRUE(first.resolved);
  EXPECT_EQ(first.value, nullptr) << "no receiver state is needed";
  ASSERT_TRUE(rig_.call("main", "receiver_ui_subscribe", Json{{"events", channel(2)}}).resolved);
  // The shell wraps the event for the page: the name becomes kind and the payload becomes data.
  shell->emit_ui_event("state", Json{{"n", 1}});
  EXPECT_TRUE(messages("main", 1).empty());
  EXPECT_EQ(messages("main", 2), (std::vector<Json>{{{"kind", "state"}, {"data", {{"n", 1}}}}}));
}

// Both commands granted to the other page here, to get past the access table.
TEST_F(EngineCommandTest, WrongCallersLeaveTheStoredChannelsAlone) {
  // The grants are changed in a copy, and a rig of its own is built from it, because the fixture's
  // rig keeps the normal access table. The calls now reach the bodies, whose own check of the
  // caller answers "forbidden".
  auto access = resolved_grants();
  access.grants["receiver_engine_boot"] = "main";
  access.grants["receiver_engine_call"] = "main";
  access.grants["receiver_ui_subscribe"] = std::string(kEngine);
  testing::DispatchRig rig(access);
  register_command_bodies(rig.registry);
  std::shared_ptr<AppShell> other;
  rig.app->run_and_wait([&] { other = install_app_shell(*rig.app); });
  // With a receiver managed, "forbidden" cannot be mistaken for the answer given when there is
  // none.
  rig.app->manage<ReceiverState>(std::string(kReceiverStateKey), start());

  EXPECT_EQ(rig.call("main", "receiver_engine_boot", Json{{"push", channel(5)}}).value, "forbidden");
  EXPECT_EQ(rig.call("main", "receiver_engine_call", Json{{"req", nullptr}}).value, "forbidden");
  // The same wrong caller gets a type error here, so the channel argument is read before the
  // caller is checked.
  EXPECT_EQ(rig.call("main", "receiver_engine_boot", Json{{"push", 5}}).value,
            "invalid args `push` for command `receiver_engine_boot`: invalid type: integer `5`, expected a channel");
  EXPECT_EQ(rig.call(std::string(kEngine), "receiver_ui_subscribe", Json{{"events", channel(6)}}).value, "forbidden");
  // Checked after all the refused calls. A channel stored before the caller check would show up
  // here.
  EXPECT_FALSE(other->engine_channel.lock_ignoring_poison()->has_value());
  EXPECT_FALSE(other->ui_channel.lock_ignoring_poison()->has_value());
}

// A null req also gives "unavailable", so the search for the receiver comes before the request is
// judged.
TEST_F(EngineCommandTest, WithoutReceiverStateEngineCommandsAreUnavailable) {
  EXPECT_EQ(boot(1).value, "unavailable");
  EXPECT_EQ(rig_.call(std::string(kEngine), "receiver_engine_call", Json{{"req", nullptr}}).value, "unavailable");
  // This differs from a boot without an identity, which keeps the channel: here there is no
  // receiver at all, and nothing is stored.
  EXPECT_FALSE(shell->engine_channel.lock_ignoring_poison()->has_value()) << "the channel is dropped";
}

}  // namespace
}  // namespace pellacrest::app
