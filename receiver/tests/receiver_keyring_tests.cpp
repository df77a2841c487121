// Receiver start against a real Secret Service (gnome-keyring on a private bus) and against a
// session bus with none: the receiver's master key lands in the keyring, or the keys stay
// locked for the retry.
#include <gtest/gtest.h>

#include "receiver/tests/receiver_rig.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/tests/keystore_peer.hpp"

namespace pellacrest::receiver::testing {
namespace {

using pellacrest::testing_peer::Bus;
using pellacrest::testing_peer::expect_peer_passes;

class ReceiverKeyringPeer : public ReceiverRig {
 protected:
  ReceiverHandle start_on_session_bus() {
    ReceiverStartParams p;
    p.data_dir = data_dir();
    p.default_save_folder = save_dir().string();
    p.app_version = "1.2.3";
    p.service = ServiceConfig{"https://127.0.0.1:9/api", "wss://127.0.0.1:9/relay", "prod", std::nullopt, std::nullopt};
    p.seams.lan_addresses = [] { return std::vector<LanAddress>{}; };
    rx_ = receiver_start(std::move(p));  // no key store given: the Secret Service
    return rx_;
  }
};

TEST_F(ReceiverKeyringPeer, FreshStartKeepsItsKeyInTheKeyring) {
  ONLY_INSIDE_KEYRING_PEER();
  auto rx = start_on_session_bus();
  EXPECT_EQ(slurp(data_dir() / "receiver-secrets.bin").rfind("rsec1:", 0), 0u);
  EXPECT_FALSE(receiver_secrets_locked(*rx));
  EXPECT_EQ(receiver_desktop_state(*rx)->keyStorage, "sealed");
  platform::SecretServiceKeyStore keyring;
  auto entry = keyring.get(platform::master_key_service, platform::receiver_key_account);
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_TRUE(entry->has_value());
  // A second start opens the same secrets.
  const std::string device = *receiver_desktop_state(*rx)->deviceId;
  auto again = start_on_session_bus();
  EXPECT_EQ(receiver_desktop_state(*again)->deviceId, device);
}

TEST_F(ReceiverKeyringPeer, NoSecretServiceLocksTheKeys) {
  ONLY_INSIDE_KEYRING_PEER();
  auto rx = start_on_session_bus();
  receiver_log_flush(*rx, log_dir());
  EXPECT_EQ(log_events(), (std::vector<std::string>{"app.start", "keys.locked"}));
  EXPECT_EQ(receiver_desktop_state(*rx)->keys, "retrying");
}

TEST(ReceiverKeyring, StartWithGnomeKeyring) {
  expect_peer_passes(Bus::keyring, "ReceiverKeyringPeer.FreshStartKeepsItsKeyInTheKeyring");
}

TEST(ReceiverKeyring, StartWithoutSecretService) {
  expect_peer_passes(Bus::no_secret_service, "ReceiverKeyringPeer.NoSecretServiceLocksTheKeys");
}

}  // namespace
}  // namespace pellacrest::receiver::testing
