// The receiver window's operations that run whole on the blocking pool, the link operations and
// the passphrase answers, over a receiver on temporary folders and fake desktop layers.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "receiver/bridge/ui_action.hpp"
#include "receiver/pairing/links.hpp"
#include "receiver/tests/receiver_rig.hpp"

namespace pellacrest::receiver {
namespace {

using testing::ReceiverRig;

// 32 bytes take 43 base64url characters without padding. The text must survive decoding and
// encoding unchanged, because a later test compares the stored secret with it.
const std::string kKey = "q8Zr2X0k1mJ9vN4bT7cY3wE6uH5sL2aP0dF8gK1jM4k";  // 32 bytes
// Answers are compared whole with this, so an extra field in a plain success also fails.
const Json kOk = Json{{"ok", true}};

// The number is padded to two digits so that ids keep one length: 0 ends in "00" and 31 in "31".
std::string room_id(int n) { return fmt::format("rm_AbCdEfGhIjKlMnOpQrSt{:02d}", n); }

// Mode "g" with a room makes a room link, and mode "n" without one makes a personal pairing link.
// The results are dereferenced unchecked, so callers must pass parts the builder accepts.
std::string link_text(std::string mode, std::optional<std::string> room, std::string name = "Lobby") {
  PairLink l;
  l.mode = std::move(mode);
  l.secret = core::SecretBytes(*b64url_decode(kKey));
  l.pairId = "pair-id-1";
  l.device = "device-01";
  l.room = std::move(room);
  l.name = std::move(name);
  return *build_pairing_link("https://app.example/", "/r", l);
}

// Runs operations through the same entry point as the window and then looks at the store, the
// messages pushed to the shell and the fake reveal layer. The helpers that read the store hold its
// lock only until they return, so a test can call the next operation straight after.
class ReceiverUiAction : public ReceiverRig {
 protected:
  void SetUp() override {
    ReceiverRig::SetUp();
    start();
    reveal_ = std::make_shared<platform::reveal::FakeFileReveal>();
    // The desktop and the fixture share one fake, so tests can read the calls an operation made.
    desktop_.reveal = reveal_;
  }
  // The name goes in both as the argument and inside the call, and the call is taken by value so
  // the caller's object stays as it was.
  Json act(std::string_view op, Json call = Json::object()) {
    call["op"] = op;
    return receiver_ui_action(*rx_, op, call, desktop_);
  }
  DesktopConfig config() {
    auto inner = rx_->inner.lock();
    return (*inner)->store.config;
  }
  std::vector<std::string> room_ids() {
    auto inner = rx_->inner.lock();
    std::vector<std::string> ids;
    for (const auto& r : (*inner)->store.secrets->rooms) ids.push_back(r.id);
    return ids;
  }
  // Writes the pairing straight to the configuration, without running the pairing task. A failed
  // assertion here leaves only this helper, not the test that called it.
  void pair_business() {
    auto inner = rx_->inner.lock();
    DesktopConfig c = (*inner)->store.config;
    c.paired = PairedConfig{"business", "rc_1", "bz_org", "acme", "ABCD"};
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(c)));
  }
  // Use this only on refusals: it expects an error object with a text code.
  static std::string code(const Json& answer) { return answer["error"]["code"].get<std::string>(); }

  ReceiverDesktop desktop_;
  std::shared_ptr<platform::reveal::FakeFileReveal> reveal_;
};

TEST_F(ReceiverUiAction, SetLanguageTakesOnlyTheListedSettings) {
  EXPECT_EQ(act("setLanguage", {{"language", "pt-BR"}}), kOk);
  EXPECT_EQ(config().language, "pt-BR");
  EXPECT_EQ(code(act("setLanguage", {{"language", "pt"}})), "bad_request");
  EXPECT_EQ(code(act("setLanguage", Json::object())), "bad_request");
  // The two refused calls must leave the earlier choice in place.
  EXPECT_EQ(config().language, "pt-BR");
  EXPECT_EQ(act("setLanguage", {{"language", "auto"}}), kOk);
  EXPECT_EQ(config().language, "auto");
}

TEST_F(ReceiverUiAction, SetPausedTellsTheEngine) {
  EXPECT_EQ(act("setPaused", {{"paused", true}}), (Json{{"ok", true}, {"paused", true}}));
  EXPECT_TRUE(rx_->paused.load());
  // Comparing the whole list also proves that the engine was told once and got nothing else.
  EXPECT_EQ(shell_->data_of("push"), std::vector<Json>{(Json{{"type", "pause"}, {"paused", true}})});
}

TEST_F(ReceiverUiAction, RoomsJoinReplaceAndFill) {
  EXPECT_EQ(act("joinRoom", {{"link", link_text("g", room_id(0))}}), kOk);
  EXPECT_EQ(act("joinRoom", {{"link", link_text("g", room_id(1))}}), kOk);
  // The same room again replaces it and moves it to the end.
  EXPECT_EQ(act("joinRoom", {{"link", link_text("g", room_id(0), "Hall")}}), kOk);
  EXPECT_EQ(room_ids(), (std::vector<std::string>{room_id(1), room_id(0)}));
  // Replacing a room is pushed as a join too, so three calls give three messages, and the last
  // carries the new name.
  const auto joins = shell_->data_of("push");
  ASSERT_EQ(joins.size(), 3u);
  EXPECT_EQ(joins[2]["type"], "joinRoom");
  EXPECT_EQ(joins[2]["room"]["name"], "Hall");
  EXPECT_EQ(joins[2]["room"]["generation"], 1);

  // Rooms 0 and 1 are already in; 2 to 31 add thirty more and fill the list at 32.
  for (int n = 2; n < 32; ++n) ASSERT_EQ(act("joinRoom", {{"link", link_text("g", room_id(n))}}), kOk) << n;
  EXPECT_EQ(code(act("joinRoom", {{"link", link_text("g", room_id(40))}})), "rooms_full");
  // Room 5 is already in the full list, so joining it again replaces an entry and needs no free
  // place. Testing for a full list before looking for the same id would refuse it.
  EXPECT_EQ(act("joinRoom", {{"link", link_text("g", room_id(5))}}), kOk);
  EXPECT_EQ(room_ids().size(), 32u);

  EXPECT_EQ(act("leaveRoom", {{"roomId", room_id(5)}}), kOk);
  EXPECT_EQ(room_ids().size(), 31u);
  EXPECT_EQ(shell_->data_of("push").back(), (Json{{"type", "leaveRoom"}, {"roomId", room_id(5)}}));
}

TEST_F(ReceiverUiAction, LinksAgainstTheirKindAndTheBusinessPairing) {
  // The kind of link must match the operation: a pairing link cannot join a room, and a room link
  // cannot pair.
  EXPECT_EQ(code(act("joinRoom", {{"link", link_text("n", std::nullopt)}})), "bad_link");
  EXPECT_EQ(code(act("joinRoom", {{"link", "https://app.example/r#v=9"}})), "bad_link");
  EXPECT_EQ(code(act("pairLink", {{"link", link_text("g", room_id(1))}})), "bad_link");

  pair_business();
  // A business pairing is not overwritten by a personal link, but rooms can still be joined beside
  // it, and the mode stays as it was.
  const Json refused = act("pairLink", {{"link", link_text("n", std::nullopt)}});
  EXPECT_EQ(code(refused), "business_paired");
  EXPECT_TRUE(refused["error"].contains("message"));
  EXPECT_EQ(act("joinRoom", {{"link", link_text("g", room_id(1))}}), kOk);
  EXPECT_EQ(config().paired->mode, "business");
}

TEST_F(ReceiverUiAction, PairLinkStoresThePersonalPairingAndReloads) {
  EXPECT_EQ(act("pairLink", {{"link", link_text("n", std::nullopt)}}), kOk);
  // A personal pairing stores only its mode in the configuration; the id and the secret go to the
  // secrets store, checked below.
  EXPECT_EQ(config().paired, (PairedConfig{"personal", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  {
    auto inner = rx_->inner.lock();
    ASSERT_TRUE((*inner)->store.secrets->pair);
    EXPECT_EQ((*inner)->store.secrets->pair->pair_id, "pair-id-1");
    EXPECT_EQ((*inner)->store.secrets->pair->secret.str(), kKey);
  }
  EXPECT_EQ(shell_->calls_matching("reload").size(), 1u);
}

// Handling a link only parks it. Nothing is joined or paired until the window answers, and a
// refusal discards the link without touching the rooms.
TEST_F(ReceiverUiAction, PendingLinksWaitForTheWindowsAnswer) {
  receiver_handle_link(*rx_, link_text("g", room_id(3)));
  {
    auto inner = rx_->inner.lock();
    ASSERT_TRUE((*inner)->pending_link);
    EXPECT_EQ((*inner)->pending_link->kind, "room");
    EXPECT_EQ((*inner)->pending_link->name, "Lobby");
  }
  EXPECT_EQ(act("confirmLink", {{"accept", false}}), kOk);
  EXPECT_TRUE(room_ids().empty());
  {
    auto inner = rx_->inner.lock();
    EXPECT_FALSE((*inner)->pending_link);
  }

  pair_business();
  // The link is still parked under a business pairing, but marked so the window can tell.
  // Accepting it is then refused just as a direct pairing call is.
  receiver_handle_link(*rx_, link_text("n", std::nullopt));
  {
    auto inner = rx_->inner.lock();
    EXPECT_TRUE((*inner)->pending_link->replaces_business);
  }
  EXPECT_EQ(code(act("confirmLink", {{"accept", true}})), "business_paired");

  // Neither unreadable text nor a room link without a room leaves anything waiting for an answer.
  receiver_handle_link(*rx_, "not a link");
  receiver_handle_link(*rx_, link_text("g", std::nullopt));
  auto inner = rx_->inner.lock();
  EXPECT_FALSE((*inner)->pending_link);
}

TEST_F(ReceiverUiAction, OpenReceivedOnlyInsideTheSaveFolder) {
  const auto inside = save_dir() / "2026-03" / "scan.pdf";
  testing::spit(inside, "x");
  EXPECT_EQ(act("openReceived", {{"path", inside.string()}}), kOk);
  EXPECT_EQ(reveal_->calls, std::vector<std::string>{"show " + inside.string()});
  EXPECT_EQ(code(act("openReceived", {{"path", (root_ / "other.pdf").string()}})), "outside_folder");
  // This path begins with the save folder as text but leads out of it through "..", so comparing
  // prefixes alone would let it pass.
  EXPECT_EQ(code(act("openReceived", {{"path", (save_dir() / ".." / "other.pdf").string()}})), "outside_folder");
  EXPECT_EQ(code(act("openReceived")), "bad_request");
}

TEST_F(ReceiverUiAction, PairingRefusalsAndTheUnstartableTask) {
  // The rig gives no runtime: the task cannot start and the state says so.
  const std::string long_name(65, 'n');
  // The 65-character name is not stored and does not stop the attempt; the answer comes from the
  // task that cannot start.
  EXPECT_EQ(code(act("pairBusiness", {{"name", long_name}, {"handle", "acme"}})), "internal");
  EXPECT_EQ(config().device_name, "Pellacrest Receiver");
  {
    auto inner = rx_->inner.lock();
    EXPECT_EQ((*inner)->pairing.stage, "error");
    // The cancel flag marks a running pairing, so a failed start must clear it or later attempts
    // would be refused as already running. The test then sets one by hand to get that refusal.
    EXPECT_FALSE((*inner)->pairing_cancel);
    (*inner)->pairing_cancel = std::make_shared<std::atomic<bool>>(false);
  }
  EXPECT_EQ(code(act("pairBusiness", {{"name", "Desk"}, {"handle", "acme"}})), "pairing_running");
  EXPECT_EQ(code(act("hostPhone")), "pairing_running");

  // Cancelling clears the field, so a copy of the pointer is taken first to see that the flag was
  // really raised. The lambda returns before the operation runs, which frees the lock it needs.
  auto cancel = [&] {
    auto inner = rx_->inner.lock();
    return (*inner)->pairing_cancel;
  }();
  EXPECT_EQ(act("cancelPairing"), kOk);
  EXPECT_TRUE(cancel->load());
  auto inner = rx_->inner.lock();
  EXPECT_EQ((*inner)->pairing.stage, "idle");
  EXPECT_FALSE((*inner)->pairing_cancel);
}

TEST_F(ReceiverUiAction, PassphraseAnswers) {
  // Open secrets with the key store in use: no passphrase may be set.
  EXPECT_EQ(code(receiver_set_passphrase(*rx_, "long enough 1", "long enough 1")), "bad_state");
  EXPECT_EQ(code(receiver_secrets_unlock(*rx_, "long enough 1")), "bad_state");
  {
    // Setting the lock reason by hand brings the store into the state where a passphrase may be
    // chosen, so the calls below reach the checks on the text itself.
    auto inner = rx_->inner.lock();
    (*inner)->store.lock_reason = LockReason::set;
  }
  EXPECT_EQ(code(receiver_set_passphrase(*rx_, "long enough 1", "long enough 2")), "mismatch");
  // Both entries agree here, so only the length can be the reason for the refusal.
  const Json short_one = receiver_set_passphrase(*rx_, "short", "short");
  EXPECT_EQ(code(short_one), "bad_passphrase");
  EXPECT_TRUE(short_one["error"].contains("message"));
}

TEST_F(ReceiverUiAction, DiagnosticsAndPoisonedLockAnswers) {
  const Json diagnostics = act("copyDiagnostics");
  EXPECT_EQ(diagnostics["ok"], true);
  EXPECT_FALSE(diagnostics["text"].get<std::string>().empty());
  EXPECT_EQ(code(act("nope")), "bad_request");

  // From here on the state cannot be read, and operations that need it must answer with an error
  // instead of failing. The fixture's store helpers use the lock result unchecked, so they are not
  // called after this.
  poison(rx_->inner);
  for (std::string op : {"getState", "copyDiagnostics", "dismissUpdate", "openAdminPage", "cancelPairing", "keysRetry",
                         "keysStartOver", "hostPhone", "answerCompare"}) {
    Json call = Json::object();
    // This operation gets its version so that the call is complete and the lock decides the
    // answer.
    if (op == "dismissUpdate") call["version"] = "9.9.9";
    EXPECT_EQ(code(act(op, call)), "internal") << op;
  }
  // These skip their locked step and still answer.
  EXPECT_EQ(act("setOnsiteAddress", {{"address", "10.0.0.5"}}), kOk);
  EXPECT_EQ(act("confirmLink", {{"accept", true}}), kOk);
}

}  // namespace
}  // namespace pellacrest::receiver
