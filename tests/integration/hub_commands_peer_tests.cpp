// The hub window's account commands end to end against Dovecot (IMAP) and aiosmtpd (SMTP):
// the real dispatcher and bodies over a hub opened on a temporary data folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/tests/hub_command_rig.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using testing::HubCommandRig;
using testing::Json;

class HubCommandsPeers : public pellacrest::testing::DovecotSuite {
 protected:
  static void SetUpTestSuite() {
    have_smtpd_ = connectors::testing::run_command({"/usr/bin/python3", "-c", "import aiosmtpd"}) == 0;
    DovecotSuite::SetUpTestSuite();
  }

  void SetUp() override {
    DovecotSuite::SetUp();
    if (set_up_failed()) return;
    REQUIRE_PEER(have_smtpd_, "/usr/bin/python3 with aiosmtpd (package python3-aiosmtpd)");
    smtpd_ = std::make_unique<connectors::testing::PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py", "--record",
        rig_.home.file("smtp-rec"), "--tls", "starttls", "--cert", (dovecot_.dir / "server.pem").string(), "--key",
        (dovecot_.dir / "server.key").string(), "--user", "alice", "--password", "smtp-secret"});
    ASSERT_TRUE(smtpd_->ready());
    ASSERT_NO_FATAL_FAILURE(rig_.open());
  }

  Json account() const {
    Json settings{{"label", "Alice at Dovecot"},
                  {"senderAddress", "alice@example.org"},
                  {"imap", {{"host", "127.0.0.1"}, {"port", dovecot_.imaps_port}, {"security", "tls"},
                            {"folder", "INBOX"}, {"username", "alice"}}},
                  {"smtp", {{"host", "127.0.0.1"}, {"port", smtpd_->port()}, {"security", "starttls"}, {"username", "alice"}}},
                  {"extraCaPem", dovecot_.ca_pem}};
    Json secret{{"imapPassword", "secret"}, {"smtp", {{"mode", "password"}, {"password", "smtp-secret"}}}};
    return Json{{"settings", std::move(settings)}, {"secret", std::move(secret)}};
  }

  // Connects the account and answers its id.
  std::string connect() {
    auto out = rig_.hub("vadu_connect_email", account());
    EXPECT_TRUE(out.resolved && out.value["ok"] == true) << out.value.dump();
    return out.value.value("/channel/channelAccountId"_json_pointer, std::string());
  }

  static inline bool have_smtpd_ = false;
  HubCommandRig rig_;
  std::unique_ptr<connectors::testing::PeerProcess> smtpd_;
};

TEST_F(HubCommandsPeers, TestThenConnectListsTheAccount) {
  auto tested = rig_.hub("vadu_test_email", account());
  ASSERT_TRUE(tested.resolved);
  EXPECT_EQ(tested.value.dump(), R"({"ok":true,"imap":"ok","smtp":"ok"})");
  EXPECT_TRUE(hub_channels_read(*rig_.state)->empty()) << "a test keeps nothing";

  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  auto list = rig_.hub("vadu_list_channels");
  ASSERT_TRUE(list.resolved);
  ASSERT_EQ(list.value["channels"].size(), 1u);
  EXPECT_EQ(list.value["channels"][0]["channelAccountId"], id);
  EXPECT_EQ(list.value["channels"][0]["label"], "Alice at Dovecot");
  EXPECT_EQ(list.value["channels"][0]["health"], "ok");
}

TEST_F(HubCommandsPeers, HealthPassesThenFailsWithTheServerStopped) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  auto healthy = rig_.hub("vadu_health_check", Json{{"channelAccountId", id}});
  ASSERT_TRUE(healthy.resolved);
  EXPECT_EQ(healthy.value["ok"], true) << healthy.value.dump();
  EXPECT_TRUE(healthy.value["checkedAtMs"].is_number());
  auto states = rig_.emitted("vadu://channel-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["health"], "ok");

  dovecot_.halt();
  auto sick = rig_.hub("vadu_health_check", Json{{"channelAccountId", id}});
  const bool restarted = dovecot_.restart();
  ASSERT_TRUE(sick.resolved);
  EXPECT_EQ(sick.value["ok"], false);
  const std::string code = sick.value.value("error_code", "");
  EXPECT_FALSE(code.empty()) << sick.value.dump();
  EXPECT_TRUE(sick.value["message"].get<std::string>().starts_with("imap: ")) << sick.value.dump();
  states = rig_.emitted("vadu://channel-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["channelAccountId"], id);
  EXPECT_EQ(states.back()["health"], "error");
  EXPECT_EQ(states.back()["lastErrorCode"], code);
  auto list = rig_.hub("vadu_list_channels");
  EXPECT_EQ(list.value["channels"][0]["lastErrorCode"], code);
  ASSERT_TRUE(restarted) << "Dovecot did not come back for the next tests";
}

}  // namespace
}  // namespace pellacrest::app
