// Host-phone pairing through the window's operations and the engine's events: the pushes to the
// engine, the shown stage, the stored pair secret and the paired mode; the link refresh against a
// given clock; and the unfinished pairing a restart drops.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/bridge/ui_action.hpp"
#include "receiver/onsite/hubcore/host_pairing.hpp"
#include "receiver/tests/receiver_rig.hpp"

namespace pellacrest::receiver {
namespace {

using testing::ReceiverRig;

const std::string kGuest = "dv_" + std::string(22, 'G');
const std::string kOther = "dv_" + std::string(22, 'O');

// Runs a started receiver and looks at pairing from three sides: the messages pushed to the
// engine, the pairing state and the store. The state readers take the inner lock for their own
// body and return copies, so a value read earlier does not follow later changes. Pushes pile up
// over a test, which is why the tests index them from the first one.
class HostPairing : public ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    start();
  }
  // The operation name goes both into the call object and beside it; `call` is a copy, so the
  // caller's object stays as it was.
  Json act(std::string_view op, Json call = Json::object()) {
    call["op"] = op;
    return receiver_ui_action(*rx_, op, call, desktop_);
  }
  std::vector<Json> pushes() { return shell_->data_of("push"); }
  std::vector<std::string> push_types() {
    std::vector<std::string> out;
    for (const auto& p : pushes()) out.push_back(p["type"].get<std::string>());
    return out;
  }
  PairingState pairing() {
    auto inner = rx_->inner.lock();
    return (*inner)->pairing;
  }
  std::optional<StoredPairSecret> stored() {
    auto inner = rx_->inner.lock();
    return (*inner)->store.secrets->pair;
  }
  DesktopConfig config() {
    auto inner = rx_->inner.lock();
    return (*inner)->store.config;
  }
  // Writes the paired mode straight into the configuration, without going through a pairing. A
  // failed ASSERT here leaves just this helper, and the test goes on.
  void set_paired(std::string mode) {
    auto inner = rx_->inner.lock();
    DesktopConfig c = (*inner)->store.config;
    c.paired = PairedConfig{std::move(mode), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(c)));
  }
  // Sends a 20-digit code, longer than what is shown, so that the cut to 16 digits can be seen.
  void compare(const std::string& device) {
    event("hostpair.compare", Json{{"code", "12345678901234567890"}, {"name", "Ann's phone"}, {"device", device}});
  }
  void bound(const std::string& device) { event("hostpair.bound", Json{{"device", device}, {"pk", "pk-1"}, {"ipk", "ipk-1"}}); }

  ReceiverDesktop desktop_;
};

TEST_F(HostPairing, StartShowsTheLinkAndStoresTheHostSecret) {
  EXPECT_EQ(act("hostPhone"), (Json{{"ok", true}}));
  ASSERT_EQ(pushes().size(), 1u);
  const Json pair = pushes()[0];
  EXPECT_EQ(pair["type"], "hostPair");
  EXPECT_EQ(pair["pairId"].get<std::string>().size(), 22u);
  EXPECT_EQ(pair["secret"].get<std::string>().size(), 43u);
  const PairingState shown = pairing();
  EXPECT_EQ(shown.stage, "showing");
  ASSERT_TRUE(shown.link);
  EXPECT_NE(shown.link->find("/app/join?mine=1"), std::string::npos) << *shown.link;
  auto secret = stored();
  ASSERT_TRUE(secret);
  // The stored secret must be the one pushed to the engine, or the phone and the receiver would
  // work with different pairs.
  EXPECT_EQ(secret->pair_id, pair["pairId"]);
  EXPECT_EQ(secret->secret.str(), pair["secret"]);
  EXPECT_EQ(secret->role, "host");
  EXPECT_TRUE(secret->device && secret->device->starts_with("dv_"));
  // The guest fields stay empty until a bound event is accepted.
  EXPECT_FALSE(secret->guest);

  // Again: the first is cancelled before the new one is shown.
  EXPECT_EQ(act("hostPhone"), (Json{{"ok", true}}));
  EXPECT_EQ(push_types(), (std::vector<std::string>{"hostPair", "hostStop", "hostPair"}));
  EXPECT_NE(pushes()[2]["pairId"], pair["pairId"]);
  EXPECT_EQ(stored()->pair_id, pushes()[2]["pairId"]);

  // Cancelling stops the engine, drops the stored secret and returns to idle, so nothing of the
  // attempt is left to resume.
  EXPECT_EQ(act("cancelPairing"), (Json{{"ok", true}}));
  EXPECT_EQ(push_types().back(), "hostStop");
  EXPECT_FALSE(stored());
  EXPECT_EQ(pairing().stage, "idle");
}

TEST_F(HostPairing, APairedReceiverRefusesToStart) {
  // The two modes give different error codes. In both cases the refusal comes before any side
  // effect: nothing is pushed and no secret is stored.
  set_paired("business");
  EXPECT_EQ(act("hostPhone")["error"]["code"], "business_paired");
  set_paired("personal");
  EXPECT_EQ(act("hostPhone")["error"]["code"], "already_paired");
  EXPECT_TRUE(pushes().empty());
  EXPECT_FALSE(stored());
}

TEST_F(HostPairing, ARefusedCompareStartsAnew) {
  ASSERT_EQ(act("hostPhone"), (Json{{"ok", true}}));
  compare(kGuest);
  const PairingState comparing = pairing();
  EXPECT_EQ(comparing.stage, "compare");
  // The first 16 of the 20 digits are what the person compares.
  EXPECT_EQ(comparing.verify, "1234567890123456");
  EXPECT_EQ(comparing.guestDevice, kGuest);
  EXPECT_EQ(comparing.guestName, "Ann's phone");
  EXPECT_EQ(act("answerCompare", Json{{"matches", false}}), (Json{{"ok", true}}));
  // A "no" is sent to the engine, the pair is stopped and a new one with another id is shown, so
  // the refused phone cannot go on with the old link.
  EXPECT_EQ(push_types(), (std::vector<std::string>{"hostPair", "hostAnswer", "hostStop", "hostPair"}));
  EXPECT_EQ(pushes()[1], (Json{{"type", "hostAnswer"}, {"accept", false}, {"device", kGuest}}));
  EXPECT_NE(pushes()[3]["pairId"], pushes()[0]["pairId"]);
  EXPECT_EQ(pairing().stage, "showing");
}

TEST_F(HostPairing, BoundCountsOnlyAfterTheYesAndForTheComparedDevice) {
  ASSERT_EQ(act("hostPhone"), (Json{{"ok", true}}));
  compare(kGuest);
  bound(kGuest);  // before the person answered
  EXPECT_EQ(pairing().stage, "compare");
  EXPECT_FALSE(config().paired);

  EXPECT_EQ(act("answerCompare", Json{{"matches", true}}), (Json{{"ok", true}}));
  EXPECT_EQ(pushes().back(), (Json{{"type", "hostAnswer"}, {"accept", true}, {"device", kGuest}}));
  // After a yes, a bound event for another device or with an empty device changes nothing; it must
  // name the device that was compared.
  bound(kOther);
  bound("");
  EXPECT_EQ(pairing().stage, "compare");
  EXPECT_FALSE(stored()->guest);

  bound(kGuest);
  EXPECT_EQ(pairing().stage, "done");
  ASSERT_TRUE(config().paired);
  EXPECT_EQ(config().paired->mode, "personal");
  auto secret = stored();
  EXPECT_EQ(secret->guest, kGuest);
  EXPECT_EQ(secret->guest_pk, "pk-1");
  EXPECT_EQ(secret->guest_ipk, "ipk-1");

  // A new compare after a yes needs a new yes.
  {
    // A paired receiver refuses to start, so the mode is cleared in memory first. The braces
    // release the lock before the next operation, which needs the receiver's state.
    auto inner = rx_->inner.lock();
    (*inner)->store.config.paired.reset();
  }
  ASSERT_EQ(act("hostPhone"), (Json{{"ok", true}}));
  compare(kGuest);
  ASSERT_EQ(act("answerCompare", Json{{"matches", true}}), (Json{{"ok", true}}));
  // The second compare comes from the same device, yet it withdraws the earlier yes, so the bound
  // event after it leaves the stage at compare.
  compare(kGuest);
  bound(kGuest);
  EXPECT_EQ(pairing().stage, "compare");
}

TEST_F(HostPairing, ExpiryClearsTheSecretAndEventsWithoutAPairingAreIgnored) {
  // With no pairing under way, a compare event is dropped and the stage stays idle.
  compare(kGuest);
  EXPECT_EQ(pairing().stage, "idle");
  ASSERT_EQ(act("hostPhone"), (Json{{"ok", true}}));
  event("hostpair.expired");
  EXPECT_EQ(pairing().stage, "phoneExpired");
  EXPECT_FALSE(stored());
}

TEST_F(HostPairing, TheLinkIsRebuiltInItsLastMinute) {
  // The lock is held to the end, so the fixture's readers, which take it too, are not used here. A
  // separate controller works on the store and gets the time as an argument, with no waiting.
  auto inner = rx_->inner.lock();
  ReceiverInner& in = **inner;
  HostPairController controller;
  const StoredIdentity identity = in.store.secrets->identity;
  const std::int64_t t0 = 1742814000000;
  auto started = controller.start(in.store, identity, "https://svc.test", t0);
  ASSERT_TRUE(started) << started.error();
  const std::string link = *controller.pairing().link;
  const std::string pair_id = (*started)[0].pair_id;
  // The pairing lives 900000 ms, 15 minutes from the start.
  const std::int64_t expiry = t0 + 900000;

  // With 61 s left the link stays as it is, and resuming gives the engine the same pair again.
  auto resumed = controller.resume(in.store, identity, "https://svc.test", expiry - 61000);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*controller.pairing().link, link);
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ((*resumed)[0].pair_id, pair_id);

  // With 59 s left a new link is built, but the pair id is kept, so the engine's side of the
  // pairing carries on.
  ASSERT_TRUE(controller.resume(in.store, identity, "https://svc.test", expiry - 59000));
  EXPECT_NE(*controller.pairing().link, link);
  EXPECT_EQ(in.store.secrets->pair->pair_id, pair_id);

  // A restart of the program drops the unfinished host secret.
  HostPairController after_restart;
  after_restart.load(in.store);
  EXPECT_FALSE(in.store.secrets->pair);
}

}  // namespace
}  // namespace pellacrest::receiver
