// The walk-up phone's road on 127.0.0.1:8443 with headless Chromium as the phone: the page and
// its configuration, the card, a link session, the doorbell and inbox over wss, the engine's
// legs meeting it as host, a relay each way, a second phone's peek, and switching the mode off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/server/onsite_start.hpp"
#include "receiver/runners.hpp"
#include "receiver/store/org_cache_file.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::receiver {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverRig;
namespace fs = std::filesystem;

bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

class OnsitePhoneRoad : public ReceiverRig {
 protected:
  void TearDown() override {
    if (rx_) runtime_.block_on(onsite_stop(rx_));
    runtime_.stop();
    ReceiverRig::TearDown();
  }

  // The engine's pushes for one leg, as parsed hub messages.
  std::vector<Json> leg_messages(std::uint64_t leg) {
    std::vector<Json> out;
    for (const Json& p : shell_->data_of("push"))
      if (p.value("type", "") == "legFrame" && p.value("leg", 0u) == leg) out.push_back(Json::parse(p["text"].get<std::string>()));
    return out;
  }
  bool heard(std::uint64_t leg, const std::string& op, const std::string& blob = {}) {
    for (const Json& m : leg_messages(leg))
      if (m.value("op", "") == op && (blob.empty() || m.value("blob", "") == blob)) return true;
    return false;
  }
  void leg_send(std::uint64_t leg, const Json& message) {
    auto sent = onsite_leg_send_run(*rx_, leg, message.dump(), kEngineLabel);
    ASSERT_TRUE(sent && *sent) << message.dump();
  }

  core::Runtime runtime_{core::Runtime::Options{2, 4}};
};

TEST_F(OnsitePhoneRoad, APhoneMeetsTheEngineAndIsClosedWhenTheModeGoesOff) {
  REQUIRE_PEER(!pellacrest::testing::find_node().empty() && pellacrest::testing::node_package_installed("ws") &&
                   fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/certutil"),
               "node with ws, chromium and certutil (scripts/install-deps)");
  ASSERT_TRUE(port_free(8443)) << "port 8443 is taken";
  start();
  rx_->runtime = &runtime_;
  std::string device;
  OrgCache cache;
  {
    auto inner = rx_->inner.lock();
    ASSERT_TRUE((*inner)->store.secrets);
    device = (*inner)->store.secrets->identity.device_id;
    cache = *org_cache_from_card(Json{{"kind", "business"}, {"name", "Acme"}, {"vk", std::string(87, 'V')},
                                      {"pk", std::string(1623, 'P')}, {"gen", 3}, {"sig", "sig-1"}},
                                 "acme", core::now_unix_ms());
    (*inner)->web_bundle_index = fs::path(PELLACREST_SOURCE_DIR) / "tests/receiver/onsite_phone";
    DesktopConfig config = (*inner)->store.config;
    config.paired = PairedConfig{"business", "rc_1", cache.bz, "acme", std::nullopt};
    config.onsite.enabled = true;
    ASSERT_TRUE(receiver_config_write((*inner)->store, std::move(config)));
  }
  ASSERT_TRUE(receiver_org_cache_write(data_dir(), cache));
  auto started = runtime_.block_on(onsite_start(rx_));
  ASSERT_TRUE(started) << started.error();

  // The engine opens leg 1 and joins the doorbell as its host.
  const std::string doorbell = doorbell_room_id(cache.bz);
  auto leg1 = onsite_leg_open_run(*rx_, kEngineLabel);
  ASSERT_TRUE(leg1);
  EXPECT_EQ(*leg1, 1u);
  leg_send(*leg1, Json{{"op", "join"}, {"v", 1}, {"room", doorbell}, {"device", device}, {"role", "host"}, {"mode", "doorbell"}});
  ASSERT_TRUE(pellacrest::testing::wait_until([&] { return heard(*leg1, "joined"); }, 5s));

  std::string output;
  std::thread phone([&] {
    output = pellacrest::testing::run_node_script(
        fs::path(PELLACREST_SOURCE_DIR) / "tests/receiver/onsite_phone/phone_road.mjs",
        {"https://127.0.0.1:8443", (data_dir() / "onsite" / "ca.crt").string(), (root_ / "phone").string(), "acme"},
        true);
  });

  // The phone's knock reaches the host; the engine then joins the phone's inbox.
  const bool knocked = pellacrest::testing::wait_until([&] { return heard(*leg1, "presence") && heard(*leg1, "relay", "knock"); }, 60s);
  std::optional<std::uint64_t> leg2;
  if (knocked) {
    auto sessions = shell_->data_of("ui onsite.session");
    EXPECT_EQ(sessions.size(), 1u);
    const Json room = request(Json{{"op", "onsiteSessionRoom"}, {"sessionId", sessions.at(0)["sessionId"]}});
    EXPECT_EQ(room, sessions.at(0)["room"]);
    auto opened = onsite_leg_open_run(*rx_, kEngineLabel);
    if (opened && room.is_string()) {
      leg2 = *opened;
      leg_send(*leg2, Json{{"op", "join"}, {"v", 1}, {"room", room}, {"device", device}, {"role", "host"}, {"mode", "inbox"}});
      EXPECT_TRUE(pellacrest::testing::wait_until([&] { return heard(*leg2, "relay", "hello-inbox"); }, 20s));
      leg_send(*leg2, Json{{"op", "relay"}, {"to", "dv_" + std::string(22, 'P')}, {"blob", "hi-phone"}});
      EXPECT_TRUE(pellacrest::testing::wait_until([&] { return heard(*leg2, "relay", "done"); }, 20s));
    }
  }
  EXPECT_TRUE(knocked);

  const Json off = runtime_.block_on(receiver_ui_bridge(rx_, Json{{"op", "setOnsite"}, {"enabled", false}}));
  EXPECT_EQ(off, (Json{{"ok", true}}));
  phone.join();
  EXPECT_TRUE(port_free(8443));
  EXPECT_EQ(Json::parse(testing::slurp(data_dir() / "receiver-config.json"))["onsite"]["enabled"], false);
  EXPECT_EQ(shell_->data_of("push").back(), (Json{{"type", "onsite"}, {"leg", false}}));

  std::vector<Json> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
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
  EXPECT_EQ(steps["relay"], (Json{{"op", "relay"}, {"from", device}, {"blob", "hi-phone"}})) << steps.dump();
  ASSERT_EQ(steps["peek"]["peers"].size(), 1u) << steps.dump();
  EXPECT_EQ(steps["peek"]["peers"][0]["device"], device);
  EXPECT_EQ(steps["peek"]["peers"][0]["role"], "host");
  EXPECT_EQ(lines[2]["closes"]["door"], (Json{{"code", 1001}, {"reason", "going_away"}})) << output;
  EXPECT_EQ(lines[2]["closes"]["inbox"], (Json{{"code", 1001}, {"reason", "going_away"}})) << output;
}

}  // namespace
}  // namespace pellacrest::receiver
