// Connecting e-mail accounts against real servers: Dovecot for IMAP (alice/secret) and aiosmtpd
// for SMTP, serving Dovecot's certificate so that one extra CA covers both sides; a real vault
// and "channels.json" in a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/email/connect_account.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "core/json_read.hpp"
#include "core/sqlite.hpp"
#include "hub/store/message_store.hpp"
#include "hub/vault/vault.hpp"
#include "tests/support/dovecot_smtp_suite.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using pellacrest::testing::Dovecot;

// Gives each test a new hub state with an empty vault and no channel file. The helpers look at the
// outcome from several sides: vault rows through a second database connection, the channel file
// from disk, and the hub's registry and task table.
class ConnectAccountPeers : public pellacrest::testing::DovecotSmtpSuite {
 protected:
  void SetUp() override {
    DovecotSmtpSuite::SetUp();
    // A fatal failure in the base SetUp does not stop this one, so it has to be asked for.
    if (set_up_failed()) return;
    auto store = hub::hub_store_open_in_memory();
    ASSERT_TRUE(store);
    state_ = hub_runtime_build(runtime_, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
    // This only names the file; it appears with the first save. The tests of failed connects rely
    // on its absence.
    state_->channels_path = data_.path() / "channels.json";
    state_->data_dir = data_.path();
    auto vault = hub::vault_open(data_.path() / "vault.db", core::SecretBytes(core::Bytes(32, 5)));
    ASSERT_TRUE(vault);
    state_->vault.lock_ignoring_poison()->emplace(std::move(*vault));
    smtpd_ = smtpd();
    ASSERT_TRUE(smtpd_->ready());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp stopped early, when state_ may still be null.
    // Tasks of connected accounts are aborted before the vault they might use is taken away.
    if (state_) {
      hub::runtime_abort_all_tasks(*state_);
      state_->vault.lock_ignoring_poison()->reset();
    }
  }

  std::unique_ptr<connectors::testing::PeerProcess> smtpd() {
    // The counter gives each server its own record folder, so a second server in one test gets
    // smtp-rec-2 and does not share smtp-rec-1.
    return start_smtpd(data_.file("smtp-rec-" + std::to_string(++peers_)));
  }

  // Blocks until the connect has ended, and may be called from several threads at once, as the
  // concurrent test does.
  CommandResult connect(Json s, Json k) { return runtime_.block_on(connect_email_account(state_, std::move(s), std::move(k))); }

  // The vault's entry keys, read beside the hub's own connection.
  std::vector<std::string> vault_keys() {
    std::vector<std::string> keys;
    auto db = core::sqlite::Database::open((data_.path() / "vault.db").string());
    // The marker makes the list non-empty, so a test that expects no entries cannot pass just
    // because the database failed to open.
    if (!db) return {"<unreadable>"};
    auto st = db->prepare("SELECT entry_key FROM vault_entries ORDER BY entry_key");
    while (st && st->step().value_or(false)) keys.push_back(st->column_text(0));
    return keys;
  }
  Json channels_file() {
    auto text = connectors::testing::read_file((data_.path() / "channels.json").string());
    auto parsed = core::parse_json_text(text);
    // Text that does not parse comes back as a JSON string, so the is_object() checks fail and
    // print what the file held.
    return parsed ? *parsed : Json("<unreadable: " + text + ">");
  }
  std::size_t registry_size() { return hub::hub_channels_read(*state_)->size(); }
  bool task_running(const std::string& id) { return hub::hub_runtime_lock_tasks(*state_)->contains(id); }

  // state_ is built on runtime_ and has its files in data_, so it is declared after both and
  // destroyed before them.
  core::Runtime runtime_{core::Runtime::Options{2, 2}};
  test::TempDir data_{"pellacrest-connect"};
  HubStateHandle state_;
  std::unique_ptr<connectors::testing::PeerProcess> smtpd_;
  int peers_ = 0;
};

TEST_F(ConnectAccountPeers, ConnectStoresSecretRecordFileConnectorAndTask) {
  auto r = connect(account_settings(smtpd_->port()), account_secret());
  ASSERT_TRUE(r) << r.error().code << ": " << r.error().message;
  EXPECT_EQ((*r)["ok"], true);
  const Json& view = (*r)["channel"];
  const std::string id = view["channelAccountId"];
  EXPECT_TRUE(id.starts_with("ch_")) << id;
  // "ch_" plus 26 characters makes 29.
  EXPECT_EQ(id.size(), 29u);
  EXPECT_EQ(view["label"], "Alice at Dovecot");
  EXPECT_EQ(view["senderAddress"], "alice@example.org");
  EXPECT_EQ(view["health"], "ok");
  EXPECT_EQ(view["unreadCount"], 0);

  Json file = channels_file();
  ASSERT_TRUE(file.is_object()) << file.dump();
  ASSERT_EQ(file.size(), 1u);
  ASSERT_TRUE(file.contains(id));
  // ordered_json keeps members in the order they were written, so this checks their order as well
  // as their names, and an additional member fails it.
  std::vector<std::string> members;
  for (const auto& [k, v] : file[id].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"channelAccountId", "kind", "label", "senderAddress", "accessMode",
                                               "readOnly", "settings", "connectedAtMs"}));
  EXPECT_EQ(file[id]["kind"], "email_imap");
  EXPECT_EQ(file[id]["settings"]["imap"]["port"], dovecot_.imaps_port);
  // The search for "secret" also finds "smtp-secret", so one check covers both passwords. It needs
  // a file in which no member name contains that word.
  EXPECT_EQ(file.dump().find("secret"), std::string::npos) << "no password in the channel file";

  // One entry per account: the IMAP and the SMTP password are both read back from it below.
  EXPECT_EQ(vault_keys(), std::vector<std::string>{"channel:" + id});
  auto stored = hub::channel_secret_get(**state_->vault.lock_ignoring_poison(), id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->imap_password, "secret");
  EXPECT_EQ((*stored)->smtp.password, "smtp-secret");

  EXPECT_TRUE(hub::hub_connector_registered(*state_, id));
  EXPECT_TRUE(task_running(id));
  EXPECT_EQ(hub::hub_channel_status_read(*state_)->at(id), hub::ChannelSyncStatus{});

  // The same mailbox again: refused before any check.
  auto again = connect(account_settings(smtpd_->port()), account_secret());
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().code, "already_connected");
  EXPECT_EQ(registry_size(), 1u);
}

TEST_F(ConnectAccountPeers, FailedChecksStoreNothingAndShowNoPassword) {
  std::uint16_t closed_port = 0;
  {
    // The inner block ends this server again, which leaves a port number that was in use a moment
    // ago and has no listener now.
    auto gone = smtpd();
    closed_port = gone->port();
  }
  struct Case {
    const char* name;
    std::uint16_t smtp_port;
    Json secret;
    const char* code;
    const char* side;
  };
  // account_secret() without arguments gives the right passwords. The last two rows leave the IMAP
  // side right, so the failure has to come from SMTP.
  const Case cases[] = {
      {"wrong IMAP password", smtpd_->port(), account_secret("wrong-imap-pw"), "auth_failed", "imap"},
      {"wrong SMTP password", smtpd_->port(), account_secret("secret", "wrong-smtp-pw"), "smtp_auth_failed", "smtp"},
      {"nothing on the SMTP port", closed_port, account_secret(), "host_unreachable", "smtp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = connect(account_settings(c.smtp_port), c.secret);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code, c.code) << r.error().message;
    ASSERT_TRUE(r.error().extra);
    EXPECT_EQ((*r.error().extra)["side"], c.side);
    EXPECT_TRUE(r.error().message.starts_with(std::string(c.side) + ": ")) << r.error().message;
    const std::string answer = core::command_failure_json(r.error()).dump();
    for (const char* pw : {"wrong-imap-pw", "wrong-smtp-pw", "smtp-secret"}) {
      EXPECT_EQ(answer.find(pw), std::string::npos) << answer;
    }
    // The cases share one hub state, so whatever a failed connect left behind in the registry,
    // vault, file or task table would show here and in the next case.
    EXPECT_EQ(registry_size(), 0u);
    EXPECT_TRUE(vault_keys().empty());
    EXPECT_FALSE(fs::exists(data_.path() / "channels.json"));
    EXPECT_TRUE(hub::hub_runtime_lock_tasks(*state_)->empty());
  }
}

TEST_F(ConnectAccountPeers, UnwritableChannelFileUndoesTheAccount) {
  // A folder that is not empty takes the file's place, so it can be neither opened for writing nor
  // replaced by a file. Unlike permission bits, this also holds for a privileged user.
  fs::create_directories(data_.path() / "channels.json" / "in-the-way");
  auto r = connect(account_settings(smtpd_->port()), account_secret());
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().code, "storage_error");
  EXPECT_TRUE(r.error().message.starts_with("the channel list cannot be saved: ")) << r.error().message;
  // The logins were right and the failure came at the save, so whatever was set up for the account
  // by then must be taken back: registry entry, secret, connector, status and task.
  EXPECT_EQ(registry_size(), 0u);
  EXPECT_TRUE(vault_keys().empty());
  EXPECT_TRUE(hub::hub_connectors_read(*state_)->empty());
  EXPECT_TRUE(hub::hub_channel_status_read(*state_)->empty());
  EXPECT_TRUE(hub::hub_runtime_lock_tasks(*state_)->empty());
}

TEST_F(ConnectAccountPeers, ConcurrentConnectsOfOneMailboxKeepOneAccount) {
  // Each slot starts as the error "unset", so a connect that never delivered its result would show
  // up among the codes.
  std::vector<hub::CommandResult> results(3, std::unexpected(core::app_error_new("unset", "")));
  std::vector<std::thread> threads;
  // Each thread writes to its own element. The vector has its full size from the start, so the
  // captured references stay valid until the joins.
  for (auto& slot : results) threads.emplace_back([&] { slot = connect(account_settings(smtpd_->port()), account_secret()); });
  for (auto& t : threads) t.join();
  // Which of the three wins is open, so the codes are counted without regard to their order: one
  // "ok" and two "already_connected".
  std::multiset<std::string> codes;
  std::string id;
  for (const auto& r : results) {
    codes.insert(r ? "ok" : r.error().code);
    if (r) id = (*r)["channel"]["channelAccountId"];
  }
  EXPECT_EQ(codes, (std::multiset<std::string>{"already_connected", "already_connected", "ok"}));
  EXPECT_EQ(registry_size(), 1u);
  Json file = channels_file();
  ASSERT_TRUE(file.is_object()) << file.dump();
  EXPECT_EQ(file.size(), 1u);
  EXPECT_TRUE(file.contains(id));
  EXPECT_EQ(vault_keys(), std::vector<std::string>{"channel:" + id}) << "the refused connects' secrets are deleted";
  EXPECT_EQ(hub::hub_connectors_read(*state_)->size(), 1u);
}

TEST_F(ConnectAccountPeers, TestChecksBothSidesAndKeepsNothing) {
  auto ok = runtime_.block_on(hub::email_test(state_, account_settings(smtpd_->port()), account_secret()));
  ASSERT_TRUE(ok) << ok.error().code << ": " << ok.error().message;
  // Compares the whole text, so an additional member or another order would fail.
  EXPECT_EQ(ok->dump(), R"({"ok":true,"imap":"ok","smtp":"ok"})");
  auto bad = runtime_.block_on(email_test(state_, account_settings(smtpd_->port()), account_secret("secret", "wrong-smtp-pw")));
  ASSERT_FALSE(bad);
  EXPECT_STREQ(bad.error().code, "smtp_auth_failed");
  // Checked after one passing and one failing test, so neither outcome may leave an account, a
  // secret, a file or a connector.
  EXPECT_EQ(registry_size(), 0u);
  EXPECT_TRUE(vault_keys().empty());
  EXPECT_FALSE(fs::exists(data_.path() / "channels.json"));
  EXPECT_TRUE(hub::hub_connectors_read(*state_)->empty());
}

}  // namespace
}  // namespace pellacrest::hub
