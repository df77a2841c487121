// On-site mode on the real port 8443. The walk-up phone's road on 127.0.0.1:8443 with headless Chromium as the phone: the page and
// its configuration, the card, a link session, the doorbell and inbox over wss, the engine's
// legs meeting it as host, a relay each way, a second phone's peek, and switching the mode off;
// and another program holding the port.
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "receiver/bridge/ui_bridge.hpp"
#include "receiver/onsite/api/org_refresh.hpp"
#include "receiver/onsite/cert/cert.hpp"
#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/server/onsite_start.hpp"
#include "receiver/runners.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "tests/support/closed_port.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverRig;
namespace fs = std::filesystem;

// Fixture for tests that bind the real port 8443, so they cannot run at the same time as each
// other or beside another user of that port. A test calls prepare() first, then starts the mode
// with onsite_start() or the setOnsite operation.
class Onsite8443 : public ReceiverRig {
 protected:
  void TearDown() override {
    // onsite_stop() runs on runtime_, so it has to finish before the runtime stops. The check
    // covers a test that ended before a receiver existed.
    if (rx_) runtime_.block_on(onsite_stop(rx_));
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  // The engine's pushes for one leg, as parsed hub messages.
  std::vector<Json> leg_messages(std::uint64_t leg) {
    // Rescans the recorded pushes on each call, so a message that arrived before the wait began is
    // still found.
    std::vector<Json> out;
    for (const Json& p : shell_->data_of("push"))
      if (p.value("type", "") == "legFrame" && p.value("leg", 0u) == leg) out.push_back(Json::parse(p["text"].get<std::string>()));
    return out;
  }
  // An empty blob matches any message with that op.
  bool heard(std::uint64_t leg, const std::string& op, const std::string& blob = {}) {
    for (const Json& m : leg_messages(leg))
      if (m.value("op", "") == op && (blob.empty() || m.value("blob", "") == blob)) return true;
    return false;
  }
  // The ASSERT leaves only this helper; the calling test goes on after a failed send.
  void leg_send(std::uint64_t leg, const Json& message) {
    auto sent = onsite_leg_send_run(*rx_, leg, message.dump(), kEngineLabel);
    ASSERT_TRUE(sent && *sent) << message.dump();
  }

  // A business-paired receiver with a fresh cache and the fixture bundle.
  OrgCache prepare() {
    start();
    // The receiver keeps a plain pointer to the fixture's runtime, set before anything on-site
    // starts.
    rx_->runtime = &runtime_;
    OrgCache cache = *org_cache_from_card(Json{{"kind", "business"}, {"name", "Acme"}, {"vk", std::string(87, 'V')},
                                               {"pk", std::string(1623, 'P')}, {"gen", 3}, {"sig", "sig-1"}},
                                          "acme", core::now_unix_ms());
    // This guard is held until prepare() returns, so a caller can lock inner again only
    // afterwards.
    auto inner = rx_->inner.lock();
    (*inner)->web_bundle_index = fs::path(PELLACREST_SOURCE_DIR) / "tests/receiver/onsite_phone";
    DesktopConfig config = (*inner)->store.config;
    // The pairing carries the same bz as the cache written below, and the test derives the
    // doorbell room from that value too.
    config.paired = PairedConfig{"business", "rc_1", cache.bz, "acme", std::nullopt};
    config.onsite.enabled = true;
    EXPECT_TRUE(receiver_config_write((*inner)->store, std::move(config)));
    EXPECT_TRUE(receiver_org_cache_write(data_dir(), cache));
    return cache;
  }

  core::Runtime runtime_{core::Runtime::Options{2, 4}};
};

TEST_F(Onsite8443, APhoneMeetsTheEngineAndIsClosedWhenTheModeGoesOff) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty() && pellacrest::testing::node_package_installed("ws") &&
                   fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/certutil"),
               "node with ws, chromium and certutil (scripts/install-deps)");
  // Without this check the phone could end up talking to another program's server.
  ASSERT_FALSE(pellacrest::test::loopback_accepts(8443)) << "port 8443 is taken";
  const OrgCache cache = prepare();
  std::string device;
  {
    // The inner scope releases the lock before onsite_start() runs.
    auto inner = rx_->inner.lock();
    ASSERT_TRUE((*inner)->store.secrets);
    device = (*inner)->store.secrets->identity.device_id;
  }
  auto started = runtime_.block_on(onsite_start(rx_));
  ASSERT_TRUE(started) << started.error();

  // The engine opens leg 1 and joins the doorbell as its host.
  const std::string doorbell = doorbell_room_id(cache.bz);
  // The first leg opened after a start is numbered 1.
  auto leg1 = onsite_leg_open_run(*rx_, kEngineLabel);
  ASSERT_TRUE(leg1);
  EXPECT_EQ(*leg1, 1u);
  leg_send(*leg1, Json{{"op", "join"}, {"v", 1}, {"room", doorbell}, {"device", device}, {"role", "host"}, {"mode", "doorbell"}});
  // The host has to be in the doorbell before the phone starts, or there would be nobody there to
  // receive the knock.
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return heard(*leg1, "joined"); }, 5s));

  std::string output;
  // The script blocks its thread while this thread plays the engine. `output` is written by that
  // thread and may be read only after phone.join().
  std::thread phone([&] {
    output = pellacrest::testing::run_node_script(
        fs::path(PELLACREST_SOURCE_DIR) / "tests/receiver/onsite_phone/phone_road.mjs",
        {"https://127.0.0.1:8443", (data_dir() / "onsite" / "ca.crt").string(), (root_ / "phone").string(), "acme"},
        true);
  });

  // The phone's knock reaches the host; the engine then joins the phone's inbox.
  const bool knocked = pellacrest::testing::wait_until([&] { return heard(*leg1, "presence") && heard(*leg1, "relay", "knock"); }, 60s);
  std::optional<std::uint64_t> leg2;
  // A missed knock skips this block instead of leaving the test: returning with `phone` still
  // joinable would end the process through std::terminate. The failure is recorded after the
  // block, and switch-off and join still run.
  if (knocked) {
    auto sessions = shell_->data_of("ui onsite.session");
    EXPECT_EQ(sessions.size(), 1u);
    // The bridge must give the same room for the session id as the one pushed to the shell in the
    // onsite.session event.
    const Json room = request(Json{{"op", "onsiteSessionRoom"}, {"sessionId", sessions.at(0)["sessionId"]}});
    EXPECT_EQ(room, sessions.at(0)["room"]);
    auto opened = onsite_leg_open_run(*rx_, kEngineLabel);
    if (opened && room.is_string()) {
      leg2 = *opened;
      leg_send(*leg2, Json{{"op", "join"}, {"v", 1}, {"room", room}, {"device", device}, {"role", "host"}, {"mode", "inbox"}});
      // Waiting for hello-inbox proves the phone is in the inbox before a relay is addressed to
      // it; its "done" then confirms the exchange from the other side.
      EXPECT_TRUE(pellacrest::testing::wait_until([&] { return heard(*leg2, "relay", "hello-inbox"); }, 20s));
      leg_send(*leg2, Json{{"op", "relay"}, {"to", "dv_" + std::string(22, 'P')}, {"blob", "hi-phone"}});
      EXPECT_TRUE(pellacrest::testing::wait_until([&] { return heard(*leg2, "relay", "done"); }, 20s));
    }
  }
  EXPECT_TRUE(knocked);

  // Comes before the join because the script's last line reports how its sockets were closed, and
  // this switch is what closes them.
  const Json off = runtime_.block_on(receiver_ui_bridge(rx_, Json{{"op", "setOnsite"}, {"enabled", false}}));
  EXPECT_EQ(off, (Json{{"ok", true}}));
  phone.join();
  EXPECT_FALSE(pellacrest::test::loopback_accepts(8443));
  // The switch must also reach the config file, or the mode would come back on the next start.
  EXPECT_EQ(Json::parse(testing::slurp(data_dir() / "receiver-config.json"))["onsite"]["enabled"], false);
  // The last push tells the shell that the engine's leg is gone.
  EXPECT_EQ(shell_->data_of("push").back(), (Json{{"type", "onsite"}, {"leg", false}}));

  std::vector<Json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions turns a line that is not JSON into a discarded value, which is
    // skipped, so stray output does not break the count below.
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(parsed);
  }
  ASSERT_EQ(lines.size(), 3u) << output;
  EXPECT_EQ(lines[0]["loaded"], "https://127.0.0.1:8443/app/ phone") << output;
  const Json& steps = lines[1]["steps"];
  EXPECT_EQ(steps["card"]["name"], "Acme") << steps.dump();
  EXPECT_EQ(steps["session"]["doorbell"], doorbell) << steps.dump();
  EXPECT_EQ(steps["doorJoined"]["op"], "joined") << steps.dump();
  EXPECT_EQ(steps["inboxJoined"]["op"], "joined") << steps.dump();
  // The phone sees the sender in `from`: the host's device id, with no `to` field left in the
  // message.
  EXPECT_EQ(steps["relay"], (Json{{"op", "relay"}, {"from", device}, {"blob", "hi-phone"}})) << steps.dump();
  // The peek finds just the host, so the phone doing the peeking is not listed as a peer.
  ASSERT_EQ(steps["peek"]["peers"].size(), 1u) << steps.dump();
  EXPECT_EQ(steps["peek"]["peers"][0]["device"], device);
  EXPECT_EQ(steps["peek"]["peers"][0]["role"], "host");
  // 1001 is the WebSocket close code for an endpoint going away; both of the phone's sockets must
  // get it, not an abrupt drop.
  EXPECT_EQ(lines[2]["closes"]["door"], (Json{{"code", 1001}, {"reason", "going_away"}})) << output;
  EXPECT_EQ(lines[2]["closes"]["inbox"], (Json{{"code", 1001}, {"reason", "going_away"}})) << output;
}

// Another program's TLS server on 8443: the switch answers "port_in_use" with its text and
// nothing runs.
TEST_F(Onsite8443, AnotherProgramOnThePortIsReported) {
  REQUIRE_PEER(fs::exists("/usr/bin/openssl"), "openssl (scripts/install-deps)");
  ASSERT_FALSE(pellacrest::test::loopback_accepts(8443)) << "port 8443 is taken";
  prepare();
  // These certificates serve only the openssl process, which needs a certificate and key file to
  // listen with TLS.
  auto certs = onsite_ephemeral_certificates({}, {}, core::now_unix_ms()).value();
  testing::spit(root_ / "s.crt", certs.server_cert_pem);
  testing::spit(root_ / "s.key", std::string(reinterpret_cast<const char*>(certs.server_key_pem.view().data()),
                                             certs.server_key_pem.view().size()));
  const pid_t server = pellacrest::testing::spawn_program(
      {"openssl", "s_server", "-quiet", "-accept", "8443", "-cert", (root_ / "s.crt").string(), "-key",
       (root_ / "s.key").string()});
  ASSERT_GT(server, 0);
  // The other server must be listening before the switch is tried, otherwise the receiver could
  // take the port first.
  EXPECT_TRUE(pellacrest::testing::wait_until([] { return pellacrest::test::loopback_accepts(8443); }, 10s));
  const Json answer = runtime_.block_on(receiver_ui_bridge(rx_, Json{{"op", "setOnsite"}, {"enabled", true}}));
  ::kill(server, SIGTERM);
  // Reaps the process before the checks, so a failing one leaves no server holding 8443 for a
  // later test.
  pellacrest::testing::wait_program(server);
  // The expected text comes from the receiver's own lookup, so the test ties the answer and the
  // stored error to that code without fixing the wording.
  const std::string text = onsite_status_text(*rx_, "port_in_use");
  EXPECT_EQ(answer, (Json{{"error", {{"code", "port_in_use"}, {"message", text}}}}));
  auto inner = rx_->inner.lock();
  // A failed start must leave no server object behind, while the error text stays in the state for
  // later display.
  EXPECT_FALSE((*inner)->onsite_server);
  EXPECT_FALSE((*inner)->onsite.running);
  EXPECT_EQ((*inner)->onsite.error, text);
}

}  // namespace
}  // namespace pellacrest::receiver
