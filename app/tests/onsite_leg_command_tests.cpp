// The engine's on-site leg commands through the headless dispatcher, as the page
// "receiver-engine" calls them, over a receiver whose running server has a real room hub.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/dispatch_test_support.hpp"
#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/hubcore/hub_core.hpp"
#include "receiver/onsite/ws/ws_frames.hpp"
#include "receiver/tests/receiver_rig.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::HeadlessApp;
using receiver::ReceiverState;

constexpr std::string_view kEngine = "receiver-engine";

// A running server that is only its hub core.
class HubOnlyServer final : public receiver::OnsiteServer {
 public:
  // Shares ownership of the core, so the hub lives as long as the receiver keeps this server.
  explicit HubOnlyServer(std::shared_ptr<receiver::HubCore> core) : core_(std::move(core)) {}
  std::shared_ptr<receiver::HubCore> hub_core() override { return core_; }
  // There is no listener or thread to stop here, so the body is empty.
  void shutdown() override {}

 private:
  std::shared_ptr<receiver::HubCore> core_;
};

// The base class supplies the receiver and its recording shell, and the member rig supplies the
// dispatcher. They meet when a test manages the receiver as app state, so a test can also run
// without one.
class LegCommandTest : public receiver::testing::ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    register_command_bodies(rig_.registry);
  }
  HeadlessApp::Outcome call(std::string command, Json args) { return rig_.call(std::string(kEngine), command, args); }
  // The receiver with a server whose hub admits the desktop's device through the legs.
  std::string run_hub() {
    auto rx = start();
    rig_.app->manage<ReceiverState>(std::string(kReceiverStateKey), rx);
    // The lock is held until the helper returns, so the server is in place before a command can
    // look for it. Commands must be called after the helper, not from inside it.
    auto inner = rx->inner.lock();
    // The credential check compares against the receiver's own device id, and the caller needs the
    // same id for its join frame, hence the return value.
    const std::string device = (*inner)->store.secrets->identity.device_id;
    receiver::OnsiteHubConfig config;
    config.clock = [] { return std::int64_t{1000}; };
    // The device id is copied because it is a local of this helper. The token and the session
    // registry are reached through the fixture, which must outlive the hub.
    config.credential_check = [this, device](std::string_view target) {
      return receiver::ws_credential_from_target(target, receiver::WsCredentialInputs{kToken, device, "bz_1", &registry_});
    };
    // The core gets the same token as the credential check above. With two different tokens the
    // legs it opens would not be admitted.
    auto hub = std::make_shared<core::PoisonMutex<receiver::OnsiteHub>>(receiver::hub_state_new(std::move(config)));
    (*inner)->onsite_server = std::make_shared<HubOnlyServer>(std::make_shared<receiver::LoopbackHubCore>(kToken, hub, nullptr));
    return device;
  }
  // Picks the frames pushed to one leg, oldest first. The frame travels as a string inside the
  // push, so it is parsed a second time before tests look into it.
  std::vector<Json> frames(std::uint64_t leg) {
    std::vector<Json> out;
    for (const Json& p : shell_->data_of("push"))
      if (p.value("type", "") == "legFrame" && p.value("leg", 0u) == leg) out.push_back(Json::parse(p["text"].get<std::string>()));
    return out;
  }

  const std::string kToken = std::string(43, 'T');
  receiver::OnsiteSessionRegistry registry_{[] { return std::int64_t{1000}; }};
  testing::DispatchRig rig_;
};

// The same calls run twice to separate two refusals: "unavailable" while no receiver is managed,
// "onsite_off" once there is one without a server. No leg is open in either pass, so this check
// precedes the search for the leg.
TEST_F(LegCommandTest, WithoutAReceiverOrAServerTheCommandsRefuse) {
  const std::vector<std::pair<std::string, Json>> calls = {
      {"onsite_leg_open", Json::object()},
      {"onsite_leg_send", Json{{"leg", 1}, {"text", "{}"}}},
      {"onsite_leg_send_binary", Json{{"leg", 1}}},
      {"onsite_leg_close", Json{{"leg", 1}}},
  };
  for (const auto& [command, args] : calls) {
    auto out = call(command, args);
    EXPECT_FALSE(out.resolved) << command;
    EXPECT_EQ(out.value, "unavailable") << command;
  }
  rig_.app->manage<ReceiverState>(std::string(kReceiverStateKey), start());
  for (const auto& [command, args] : calls) {
    auto out = call(command, args);
    EXPECT_FALSE(out.resolved) << command;
    EXPECT_EQ(out.value, "onsite_off") << command;
  }
}

// The steps share one hub and build on each other: leg 1 has to join first, is then closed by the
// oversized text, and leg 2 shows that numbers go on counting.
TEST_F(LegCommandTest, ALegJoinsSendsAndCloses) {
  const std::string device = run_hub();
  auto opened = call("onsite_leg_open", Json::object());
  ASSERT_TRUE(opened.resolved) << opened.value;
  EXPECT_EQ(opened.value, 1);
  // The room is derived from bz_1, the business the credential check was given.
  const Json join = {{"op", "join"},       {"v", 1},         {"room", receiver::doorbell_room_id("bz_1")},
                     {"device", device},   {"role", "host"}, {"mode", "doorbell"}};
  auto sent = call("onsite_leg_send", Json{{"leg", 1}, {"text", join.dump()}});
  EXPECT_TRUE(sent.resolved && sent.value == true) << sent.value;
  ASSERT_EQ(frames(1).size(), 1u);
  EXPECT_EQ(frames(1)[0]["op"], "joined");

  // The command carries no data, just the fact that a binary frame came. The hub answers with an
  // error frame and the leg stays open, so the result is still true.
  auto binary = call("onsite_leg_send_binary", Json{{"leg", 1}});
  EXPECT_TRUE(binary.resolved && binary.value == true) << binary.value;
  ASSERT_EQ(frames(1).size(), 2u);
  EXPECT_EQ(frames(1)[1]["code"], "bad_request");
  EXPECT_EQ(frames(1)[1]["message"], "binary frames are not supported");

  // 262145 is one byte more than 256 KiB. The call resolves with false, and the page learns the
  // reason from a legClose push with 1009, the WebSocket code for a message that is too big.
  auto big = call("onsite_leg_send", Json{{"leg", 1}, {"text", std::string(262145, ' ')}});
  EXPECT_TRUE(big.resolved && big.value == false) << big.value;
  EXPECT_EQ(shell_->data_of("push").back(),
            (Json{{"type", "legClose"}, {"leg", 1}, {"code", 1009}, {"reason", "message_too_big"}}));
  auto after = call("onsite_leg_send", Json{{"leg", 1}, {"text", "{}"}});
  EXPECT_TRUE(after.resolved && after.value == false);

  // Leg 1 is closed by now, yet the new leg gets 2: a number is not reused.
  auto second = call("onsite_leg_open", Json::object());
  EXPECT_EQ(second.value, 2);
  auto closed = call("onsite_leg_close", Json{{"leg", 2}});
  EXPECT_TRUE(closed.resolved && closed.value.is_null()) << closed.value;
  // Closing a leg that does not exist answers null just like a real close, so a page may close
  // twice without handling an error.
  auto unknown = call("onsite_leg_close", Json{{"leg", 9}});
  EXPECT_TRUE(unknown.resolved && unknown.value.is_null());
  EXPECT_EQ(call("onsite_leg_send_binary", Json{{"leg", 2}}).value, false);
}

}  // namespace
}  // namespace pellacrest::app
