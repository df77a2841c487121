// Receiver start: what a fresh, a key-store-locked and a passphrase-locked start leave in the
// state, the files and the log; the shell slot and the log's waiting entries.
#include <gtest/gtest.h>

#include "receiver/tests/receiver_rig.hpp"

namespace pellacrest::receiver::testing {
namespace {

using StartTest = ReceiverRig;

platform::KeyStoreFailure unreachable() { return platform::keystore_platform_failure("no Secret Service"); }

TEST_F(StartTest, FreshStartSealsNewSecretsAndLogsTheStartOnceTheFolderIsKnown) {
  auto rx = start();
  const std::string sealed = slurp(data_dir() / "receiver-secrets.bin");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; on failure just the first 16 characters of the file are printed.
  EXPECT_EQ(sealed.rfind("rsec1:", 0), 0u) << sealed.substr(0, 16);
  EXPECT_FALSE(receiver_secrets_locked(*rx));
  EXPECT_FALSE(fs::exists(log_dir()));  // the entry waits in memory

  // The first flush names the folder, and only then does the waiting start entry reach a file.
  // Reading the lines before this call would find nothing.
  receiver_log_flush(*rx, log_dir());
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["event"], "app.start");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["version"], "1.2.3");
  EXPECT_EQ(lines[0]["platform"], "linux");

  auto state = receiver_desktop_state(*rx);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->version, "1.2.3");
  EXPECT_TRUE(state->deviceId.has_value());
  EXPECT_EQ(state->saveFolder, save_dir().string());
  EXPECT_FALSE(state->keys.has_value());
  EXPECT_EQ(state->onsite.addresses, (std::vector<std::string>{"192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(state->onsite.selected, "192.168.1.20");
  EXPECT_EQ(receiver_endpoints(*rx).api, "https://127.0.0.1:9/api");

  auto boot = receiver_engine_boot_data(*rx);
  // The result has two layers: the outer one says the state could be read, the inner one that
  // there is boot data. A locked start fills the outer layer and leaves the inner one empty.
  ASSERT_TRUE(boot && boot->has_value());
  const Json j = engine_boot_to_json(**boot);
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_EQ(j["apiBase"], "https://127.0.0.1:9/api");
  EXPECT_EQ(j["relayUrl"], "wss://127.0.0.1:9/relay");
  EXPECT_TRUE(j["business"].is_null());
  EXPECT_TRUE(j["inbox"].is_null());
  // 16 * 1024^3 bytes, which does not fit in 32 bits, hence the ULL suffix.
  EXPECT_EQ(j["limits"]["maxBytes"], 17179869184ULL);
}

TEST_F(StartTest, UnreachableKeyStoreLocksTheKeysAndTheRetryEndsUnavailable) {
  auto keys = std::make_unique<platform::FakeKeyStore>();
  // Reads and writes both fail, so the store can neither return a key nor take a new one, during
  // start or during the retry below.
  keys->fail_get(unreachable());
  keys->fail_set(unreachable());
  auto rx = start(std::move(keys));
  receiver_log_flush(*rx, log_dir());
  EXPECT_EQ(log_events(), (std::vector<std::string>{"app.start", "keys.locked"}));
  EXPECT_TRUE(receiver_secrets_locked(*rx));

  auto state = receiver_desktop_state(*rx);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->keys, "retrying");
  EXPECT_TRUE(state->canRetry);
  EXPECT_TRUE(state->canStartOver);
  EXPECT_FALSE(state->deviceId.has_value());
  auto boot = receiver_engine_boot_data(*rx);
  ASSERT_TRUE(boot);
  EXPECT_FALSE(boot->has_value());

  std::jthread retry = receiver_keystore_retry(receiver_keystore_retry_host(*rx), RetryPause{0, 1000000}, 2);
  ASSERT_TRUE(retry.joinable());
  // Joining waits for the retry thread to finish, so the state and log read next are its final
  // result and no longer "retrying".
  retry.join();
  state = receiver_desktop_state(*rx);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->keys, "unavailable");
  // The second "keys.locked" comes from the retry. It is in the file without another flush,
  // because the earlier one already set the folder.
  EXPECT_EQ(log_events(), (std::vector<std::string>{"app.start", "keys.locked", "keys.locked"}));
  EXPECT_GE(shell_->state_changes, 1);
}

TEST_F(StartTest, PassphraseSecretsWaitForThePassphraseWithNoBootData) {
  // The file has to be in place before start(), which picks the passphrase path from what it finds
  // there.
  spit(data_dir() / "receiver-secrets.bin", "ppk1:a.b.c");
  auto rx = start();
  receiver_log_flush(*rx, log_dir());
  EXPECT_EQ(log_events(), (std::vector<std::string>{"app.start", "secrets.passphrase_needed"}));
  EXPECT_TRUE(receiver_secrets_locked(*rx));
  auto boot = receiver_engine_boot_data(*rx);
  ASSERT_TRUE(boot);
  EXPECT_FALSE(boot->has_value());
  auto state = receiver_desktop_state(*rx);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->secretsLocked, "unlock");
  EXPECT_FALSE(state->keys.has_value());
  EXPECT_FALSE(state->receiving);
  EXPECT_TRUE(state->rooms.empty());
  // Not a retryable reason: no retry thread.
  EXPECT_FALSE(receiver_keystore_retry(receiver_keystore_retry_host(*rx), RetryPause{0, 1}, 1).joinable());
}

TEST_F(StartTest, ShellSlotPrintHooksAndPendingLogLimit) {
  auto rx = start();
  // Before start-up installs one, the no-op shell.
  receiver_set_shell(*rx, nullptr);
  // Passing null does not leave the slot empty: callers still get a shell they can call.
  EXPECT_NE(receiver_shell(*rx), nullptr);
  receiver_set_shell(*rx, shell_);
  receiver_allow_save_folder(*rx);
  EXPECT_EQ(shell_->calls_matching("allow"), (std::vector<std::string>{"allow " + save_dir().string()}));

  // The start entry plus 250 events makes 251 waiting entries, of which 200 are kept. The oldest
  // win: app.start, then e0 to e198, while e199 to e249 are dropped.
  for (int i = 0; i < 250; ++i) receiver_log_event(*rx, "info", fmt::format("e{}", i), Json::object());
  receiver_log_flush(*rx, log_dir());
  auto events = log_events();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events[0], "app.start");
  EXPECT_EQ(events[1], "e0");
  EXPECT_EQ(events[199], "e198");
  // With the folder known, the entry goes straight to the file, past the 200 that the waiting list
  // was held to.
  receiver_log_event(*rx, "info", "after", Json::object());
  EXPECT_EQ(log_events().back(), "after");

  EXPECT_EQ(receiver_print_hooks_save_folder(*rx), save_dir());
  // From here on the state cannot be read, and each call must return its fallback instead of
  // throwing. This has to stay last, since the checks above need readable state.
  poison(rx->inner);
  EXPECT_TRUE(receiver_print_hooks_save_folder(*rx).empty());
  EXPECT_FALSE(receiver_print_hooks_print_settings(*rx).has_value());  // printing off
  // False is the fallback here, so it does not show that the secrets were opened.
  EXPECT_FALSE(receiver_secrets_locked(*rx));
  EXPECT_EQ(receiver_endpoints(*rx).api, service_config_builtin().api_base);
  EXPECT_FALSE(receiver_desktop_state(*rx));
  receiver_push_state(*rx);
  // A push without readable state sends nothing to the shell.
  EXPECT_TRUE(shell_->calls_matching("ui state").empty());
}

}  // namespace
}  // namespace pellacrest::receiver::testing
