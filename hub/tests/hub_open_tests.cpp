// Hub open over a real data folder: the data lock, the pending erase, the master key (file key
// store here, gnome-keyring on a private bus in one test), "channels.json", the restored
// accounts, the repairs after a send killed mid-flight, and the AI settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hub/ai_state/ai_hub.hpp"
#include "hub/drafts/draft_send.hpp"
#include "hub/drafts/drafts.hpp"
#include "hub/email/local_reset.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_open.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/send_attempt_store.hpp"
#include "hub/store/settings_store.hpp"
#include "platform/keystore/file_key_store.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/tests/keystore_peer.hpp"
#include "tests/support/loopback_connect.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/small_fs.hpp"
#include "tests/support/spawn.hpp"
#include "hub/tests/store_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The key store files the master key under this word too, so a test that plants or reads a key
// entry directly has to use the same one.
constexpr const char* kWorkspace = "bz_open";
// Carries the parent's temporary root to the child process, which derives both the data folder and
// the key folder from it.
constexpr const char* kChildDirEnv = "PELLACREST_HUB_OPEN_CHILD_DIR";

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as empty text, so an empty result alone does not prove that
// the file exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The settings of a password account whose servers are on the loopback.
Json account_settings(std::uint16_t smtp_port = 2525) {
  // Only the killed-send test passes a port that something listens on. The other ports are plain
  // stored values, varied so that the accounts of one registry differ.
  return Json{{"label", "Work"},
              {"senderAddress", "alice@example.org"},
              {"imap", {{"host", "127.0.0.1"}, {"port", 1993}, {"security", "tls"}, {"username", "alice"}}},
              {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "tls"}, {"username", "alice"}}}};
}

Json microsoft_settings() {
  return Json{
      {"label", "Corp"},
      {"senderAddress", "ann@corp.example"},
      {"imap", {{"host", "outlook.office365.com"}, {"port", 993}, {"security", "tls"}, {"username", "ann@corp.example"}}},
      {"smtp", {{"host", "smtp.office365.com"}, {"port", 587}, {"security", "starttls"}, {"username", "ann@corp.example"}}}};
}

// The id doubles as the label, and the sender stays alice even when the settings name another
// address. Callers that need a different record overwrite members afterwards.
Json account_record(const std::string& id, Json settings) {
  return Json{{"channelAccountId", id}, {"kind", "email_imap"},       {"label", id},
              {"senderAddress", "alice@example.org"}, {"accessMode", "direct_key_sync"}, {"readOnly", false},
              {"settings", std::move(settings)},      {"connectedAtMs", 1000}};
}

// The vault entry that goes with account_settings(). An account with such settings but no entry
// comes back unserved, with "secret_missing".
const Json kPasswordSecret = {{"imapPassword", "s3cret-pw"}, {"smtp", {{"mode", "sameAsImap"}}}};

// "none" means only that there was no start failure. A start notice does not count, so a hub that
// set a damaged channel list aside still gives "none".
std::string code_of(const HubState& state) { return state.start_failure ? state.start_failure->code : "none"; }

// The member is looked up before it is read because indexing a const JSON object with an absent
// key is undefined. An error without extra data, or without the member, counts as not resettable.
bool resettable(const core::AppError& error) {
  return error.extra && error.extra->contains("resettable") && (*error.extra)["resettable"] == true;
}

// One data folder and its key store; each open() is a start of the program.
class HubOpenTest : public ::testing::Test {
 protected:
  // The data folder lies two levels below the root and neither level exists yet, so the first open
  // has to make both. The key store lies outside it, which lets a test lose the key while the data
  // stays, or the reverse.
  HubOpenTest() : data(root.path() / "profile" / "hub"), key_store_dir(root.path() / "keys") {}

  // Builds a new loader over the same folders at each call. It aborts on failure because it runs
  // in a member initialiser and returns a value, and a fatal gtest assertion works only in a
  // function returning void.
  std::unique_ptr<platform::MasterKeySource> key_source() {
    auto source = platform::master_key_source_config(
        kWorkspace, data / "master.key", std::make_unique<platform::FileKeyStore>(key_store_dir), false);
    if (!source) std::abort();
    return std::move(*source);
  }

  // The fixture's key source took its paths at construction. A test that reassigns data moves the
  // hub folder but leaves the key marker and the key store where they were.
  HubStateHandle open() { return open_with(*keys); }
  // Sync tasks are off so that no background work changes the files a test is about to check. The
  // returned handle keeps the folder locked while it lives, so a test must drop it before the next
  // open can succeed.
  HubStateHandle open_with(platform::MasterKeyLoader& loader) {
    HubStartParams params{kWorkspace, "dev-open", {}};
    params.sync.tasks_enabled = false;
    return hub_open(runtime, data, loader, params);
  }

  // The key the key store holds now; empty text when none.
  std::string stored_key() {
    // Uses load_existing, not load_or_create, so that looking for a key cannot make one. The
    // source is new, so the answer comes from the store and not from the fixture's loader. A load
    // error also reads as empty text.
    auto key = key_source()->load_existing();
    return key && *key ? core::hex_lower((**key).view()) : std::string();
  }

  // The vault slot is empty when the hub failed to start, hence the check before it is
  // dereferenced. A failed assertion here leaves only this helper, and the calling test goes on.
  void put_secret(HubState& state, const std::string& id, const Json& secret) {
    std::string text = core::json_write_compact(secret);
    auto vault = state.vault.lock_ignoring_poison();
    ASSERT_TRUE(vault->has_value());
    ASSERT_TRUE(hub::channel_secret_put_json(**vault, id, text));
  }

  // Replaces the whole registry, not one account. The write handle is a temporary that ends with
  // its statement, so it is already released when the file is saved.
  void save_registry(HubState& state, Json registry) {
    *hub_channels_write(state) = std::move(registry);
    ASSERT_TRUE(channels_file_save(state));
  }

  // Only asks for the erase: the key and the files go at the next open. It also works on a hub
  // that failed to start, provided that hub still knows its data folder.
  CommandResult reset(const HubStateHandle& state) {
    return runtime.block_on(reset_local_data(state, Json{{"confirm", kResetConfirmWord}}));
  }

  // Order matters here: the key source is initialised from the two paths, which come from the
  // root. Destruction runs backwards, so the runtime ends before the folder is deleted.
  test::TempDir root{"pellacrest-hub-open"};
  fs::path data;
  fs::path key_store_dir;
  std::unique_ptr<platform::MasterKeySource> keys = key_source();
  core::Runtime runtime{core::Runtime::Options{2, 4}};
};

TEST_F(HubOpenTest, FirstStartMakesAPrivateFolderAKeyAndAWorkingHub) {
  HubStateHandle hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving only the
  // permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(hub->data_dir, data);
  EXPECT_EQ(hub->channels_path, data / "channels.json");
  EXPECT_TRUE(hub->vault.lock_ignoring_poison()->has_value());
  EXPECT_TRUE(fs::exists(data / "pellacrest-hub.sqlite"));
  EXPECT_TRUE(fs::exists(data / "vault.db"));
  EXPECT_FALSE(stored_key().empty());
  EXPECT_TRUE(hub_channels_read(*hub)->empty());
  EXPECT_TRUE(hub_store_handles(*hub));
  EXPECT_EQ(*ai_settings_current(*hub), ai::ai_settings_default());
  // The defaults are in force without counting as a person's choice. The reopen test shows the
  // flag turning true once settings were stored with it.
  EXPECT_FALSE(hub_ai_state(*hub).set_by_user.load());

  // The orchestrator ingests with the heuristic engines, and keeps following the AI rebuilds.
  const auto engines = *hub_ai_read(*hub);
  ASSERT_NE(engines, nullptr);
  EXPECT_EQ(engines, *hub_ai_state(*hub).ingest_pipeline.read_ignoring_poison());
  // The comparisons around this call are between pointers, not contents: a rebuild must put a new
  // object in place, and the ingest pipeline must then hold that same object.
  ai_engines_rebuild(*hub);
  const auto rebuilt = *hub_ai_read(*hub);
  EXPECT_NE(rebuilt, engines);
  EXPECT_EQ(rebuilt, *hub_ai_state(*hub).ingest_pipeline.read_ignoring_poison());
}

TEST_F(HubOpenTest, ReopenKeepsAccountsAndAiSettingsAndSweepsSaveTemporaries) {
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    put_secret(*hub, "ch_A", kPasswordSecret);
    save_registry(*hub, Json{{"ch_A", account_record("ch_A", account_settings())}});
    // The second member is the "set by the user" flag. It is stored with the settings and must
    // come back at the next open along with the language.
    ai::StoredAi stored{ai::ai_settings_default(), true};
    stored.settings.user_preferred_lang = "de";
    ASSERT_TRUE(hub::hub_setting_put(*hub->store, hub::setting_key_ai, stored, 5));
  }
  // Of the three names only this one has twelve lower-case hex digits after "tmp-", and only it is
  // swept. Upper-case digits, or just five of them, mark a file that the hub leaves alone.
  write_text(data / "channels.json.tmp-0123456789ab", "{half");
  write_text(data / "channels.json.tmp-0123456789AB", "not ours");
  write_text(data / "channels.json.tmp-01234", "not ours");

  HubStateHandle hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  EXPECT_TRUE(hub_connector_registered(*hub, "ch_A"));
  EXPECT_EQ(ai_settings_current(*hub)->user_preferred_lang, "de");
  EXPECT_TRUE(hub_ai_state(*hub).set_by_user.load());
  EXPECT_FALSE(fs::exists(data / "channels.json.tmp-0123456789ab"));
  EXPECT_TRUE(fs::exists(data / "channels.json.tmp-0123456789AB"));
  EXPECT_TRUE(fs::exists(data / "channels.json.tmp-01234"));

  // Without the file the accounts are gone, the rest of the hub opens as before.
  hub.reset();
  // The vault still holds the secret of ch_A, so the checks below show that a secret without its
  // record does not bring an account back.
  fs::remove(data / "channels.json");
  hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  EXPECT_TRUE(hub_channels_read(*hub)->empty());
  EXPECT_FALSE(hub_connector_registered(*hub, "ch_A"));
  EXPECT_EQ(ai_settings_current(*hub)->user_preferred_lang, "de");
}

TEST_F(HubOpenTest, SecondOpenWhileTheFirstHoldsTheFolderIsHubInUse) {
  HubStateHandle first = open();
  ASSERT_EQ(code_of(*first), "none");
  // A pending erase shows that the second open touched nothing before the lock refused it.
  write_text(data / "reset-pending", "reset\n");
  // Taken while the first hub runs and compared twice: after the refused open, which must not have
  // dropped the key, and after the third start, which must reuse it.
  const std::string key = stored_key();

  HubStateHandle second = open();
  ASSERT_TRUE(second->start_failure);
  EXPECT_STREQ(second->start_failure->code, "hub_in_use");
  EXPECT_FALSE(resettable(*second->start_failure));
  // The gate in front of the store answers with the same code as the start failure, so a caller
  // that only asks for the store still learns why.
  EXPECT_STREQ(hub_store_handles(*second).error().code, "hub_in_use");
  EXPECT_FALSE(second->data_dir) << "a reset asked for here would erase the running copy's data";
  EXPECT_FALSE(second->channels_path);
  EXPECT_TRUE(fs::exists(data / "reset-pending"));
  EXPECT_TRUE(fs::exists(data / "pellacrest-hub.sqlite"));
  EXPECT_EQ(stored_key(), key);

  // The marker has to go before the third start. Left in place, it would make that start erase the
  // hub and create another key, and the last comparison would fail.
  fs::remove(data / "reset-pending");
  second.reset();
  // Dropping the first handle frees the folder. Dropping the second alone would not, since it
  // never got the lock.
  first.reset();
  HubStateHandle third = open();
  EXPECT_EQ(code_of(*third), "none");
  EXPECT_EQ(stored_key(), key);
}

TEST_F(HubOpenTest, PendingResetDropsTheKeyThenTheFilesThenTheMarker) {
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    put_secret(*hub, "ch_A", kPasswordSecret);
    save_registry(*hub, Json{{"ch_A", account_record("ch_A", account_settings())}});
    ASSERT_TRUE(reset(hub));
  }
  // The key is still there after the reset was accepted, because the erase is left to the next
  // start.
  const std::string old_key = stored_key();
  ASSERT_FALSE(old_key.empty());
  // This leftover without a random suffix is on the erase list after "channels.json", so it
  // survives the blocked attempt and goes in the complete one. The note below is not on the list
  // and survives both.
  write_text(data / "channels.json.tmp", "{}");
  write_text(data / "receiver-note.txt", "not the hub's");

  // "channels.json" as a folder cannot be removed: the files before it go, the rest and the
  // marker stay, so the next start erases again.
  fs::remove(data / "channels.json");
  // Removing a folder as if it were a file fails with "Is a directory" even for root, which makes
  // the failure certain, whereas a permission bit would not stop root.
  fs::create_directories(data / "channels.json" / "inner");
  HubStateHandle blocked = open();
  ASSERT_TRUE(blocked->start_failure);
  EXPECT_STREQ(blocked->start_failure->code, "reset_failed");
  EXPECT_EQ(blocked->start_failure->message, "a file of the hub could not be removed: Is a directory");
  EXPECT_FALSE(resettable(*blocked->start_failure));
  // Unlike a hub refused by the lock, this one keeps its data folder: it holds the lock, and the
  // folder is its own.
  EXPECT_EQ(blocked->data_dir, data);
  EXPECT_FALSE(fs::exists(data / "pellacrest-hub.sqlite"));
  EXPECT_FALSE(fs::exists(data / "vault.db"));
  EXPECT_TRUE(fs::exists(data / "channels.json.tmp"));
  EXPECT_TRUE(fs::exists(data / "reset-pending"));
  EXPECT_EQ(stored_key(), "") << "the key goes first";
  blocked.reset();

  // With the obstacle gone the second attempt runs to its end. By now there is no key left to
  // drop, so dropping a missing key must count as success or the hub could never leave this state.
  fs::remove_all(data / "channels.json");
  HubStateHandle hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  EXPECT_FALSE(fs::exists(data / "reset-pending"));
  EXPECT_FALSE(fs::exists(data / "channels.json.tmp"));
  EXPECT_TRUE(fs::exists(data / "receiver-note.txt"));
  // The lock file is outside the erase: the starting hub relies on it while the other files go.
  EXPECT_TRUE(fs::exists(data / "pellacrest-hub.lock"));
  EXPECT_TRUE(hub_channels_read(*hub)->empty());
  const std::string new_key = stored_key();
  EXPECT_FALSE(new_key.empty());
  EXPECT_NE(new_key, old_key);
  // Two results are nested here. The outer one says that the new vault could be read with the new
  // key, the inner one that it holds no entry for the account.
  auto secret = hub::channel_secret_get(**hub->vault.lock_ignoring_poison(), "ch_A");
  ASSERT_TRUE(secret);
  EXPECT_FALSE(secret->has_value());
}

// The real key source, except that forgetting the key fails.
class DropRefusingLoader final : public platform::MasterKeyLoader {
 public:
  // Keeps a reference and owns nothing, so the wrapped loader has to outlive it. The fixture's key
  // source does.
  explicit DropRefusingLoader(platform::MasterKeyLoader& inner) : inner_(inner) {}
  std::expected<core::SecretBytes, platform::MasterKeyError> load_or_create() override { return inner_.load_or_create(); }
  std::expected<std::optional<core::SecretBytes>, platform::MasterKeyError> load_existing() override {
    return inner_.load_existing();
  }
  // The error kind supplies the "vault error: " prefix and this text follows it, which gives the
  // full message that the reset test expects.
  std::expected<void, platform::MasterKeyError> drop_file() override {
    return std::unexpected(platform::MasterKeyError{platform::MasterKeyErrorKind::vault, "key file is busy"});
  }

 private:
  platform::MasterKeyLoader& inner_;
};

TEST_F(HubOpenTest, ResetWhoseKeyCannotBeDroppedLeavesEverything) {
  // The handle is a temporary that dies with this statement, so the folder is free again for the
  // next open. The result is compared as a copied string and does not depend on it.
  ASSERT_EQ(code_of(*open()), "none");
  write_text(data / "reset-pending", "reset\n");
  const std::string key = stored_key();
  DropRefusingLoader refusing(*keys);
  HubStateHandle hub = open_with(refusing);
  ASSERT_TRUE(hub->start_failure);
  EXPECT_STREQ(hub->start_failure->code, "reset_failed");
  EXPECT_EQ(hub->start_failure->message, "vault error: key file is busy");
  // The key is dropped before any file is touched, so a refusal at that step leaves store and key
  // matching. The marker stays as well, and the erase remains pending.
  EXPECT_TRUE(fs::exists(data / "reset-pending"));
  EXPECT_TRUE(fs::exists(data / "pellacrest-hub.sqlite"));
  EXPECT_EQ(stored_key(), key);
}

TEST_F(HubOpenTest, DataWithoutItsKeyIsKeyLostAndAResetClearsIt) {
  struct Case {
    const char* name;
    bool remove_marker;  // the key store also forgot that it held the key
  };
  // Both rounds use the same folders. The second can start from a working hub because the first
  // ends with a completed reset and a new key.
  for (const Case c : {Case{"entry gone", false}, Case{"entry and marker gone", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(code_of(*open()), "none");
    // Losing the key store folder stands for a lost entry. In the second case the marker beside
    // the data goes too, so only the hub's own files are left to show that a key once existed.
    fs::remove_all(key_store_dir);
    if (c.remove_marker) fs::remove(data / "master.key.in-os-keystore");

    HubStateHandle lost = open();
    ASSERT_TRUE(lost->start_failure);
    EXPECT_STREQ(lost->start_failure->code, "key_lost");
    EXPECT_EQ(lost->start_failure->message, "the hub data exists but the master key that opens it is gone");
    auto gate = hub_store_handles(*lost);
    ASSERT_FALSE(gate);
    EXPECT_STREQ(gate.error().code, "key_lost");
    EXPECT_TRUE(resettable(gate.error()));
    // The data folder is set so that a reset knows where to leave its marker, while the missing
    // channels path leaves no place to save a list.
    EXPECT_EQ(lost->data_dir, data);
    EXPECT_FALSE(lost->channels_path);
    EXPECT_FALSE(lost->vault.lock_ignoring_poison()->has_value());
    // Checked before the reset, since the later successful start makes this folder again.
    EXPECT_FALSE(fs::exists(key_store_dir)) << "no key is made over lost data";

    ASSERT_TRUE(reset(lost));
    lost.reset();
    HubStateHandle fresh = open();
    EXPECT_EQ(code_of(*fresh), "none");
    EXPECT_FALSE(stored_key().empty());
  }
}

TEST_F(HubOpenTest, FilesThatCannotBeOpenedGiveTheInMemoryHub) {
  // A key store holding another key: the store refuses it.
  ASSERT_EQ(code_of(*open()), "none");
  platform::FileKeyStore store(key_store_dir);
  // A well-formed key of 32 bytes that is simply not the one the store was made with. The start
  // must therefore report a wrong key and not a lost one.
  ASSERT_TRUE(store.set(platform::master_key_service, kWorkspace, core::Bytes(32, 9)));
  HubStateHandle wrong = open();
  ASSERT_TRUE(wrong->start_failure);
  EXPECT_STREQ(wrong->start_failure->code, "store_wrong_key");
  EXPECT_TRUE(resettable(*wrong->start_failure));
  EXPECT_EQ(wrong->data_dir, data);
  EXPECT_TRUE(hub_channels_read(*wrong)->empty());
  wrong.reset();

  // A data folder that cannot be made: nothing to lock, nothing to reset.
  write_text(root.path() / "plain-file", "x");
  // A path below a plain file cannot be created by anyone, root included, so the case does not
  // depend on who runs the tests.
  data = root.path() / "plain-file" / "hub";
  HubStateHandle nowhere = open();
  ASSERT_TRUE(nowhere->start_failure);
  EXPECT_STREQ(nowhere->start_failure->code, "data_dir_unavailable");
  EXPECT_TRUE(nowhere->start_failure->message.starts_with("the app data folder cannot be created: "))
      << nowhere->start_failure->message;
  // There is no hub data to erase here, so no reset is offered, although the path that was tried
  // is still reported.
  EXPECT_FALSE(resettable(*nowhere->start_failure));
  EXPECT_EQ(nowhere->data_dir, data);
  EXPECT_FALSE(nowhere->data_lock);
}

// A damaged list is kept aside and the intact store and vault open; a list that cannot be read
// at all is still a resettable start failure.
TEST_F(HubOpenTest, DamagedChannelListIsKeptAsideAndTheHubOpens) {
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    // The secret and the message stored here are looked up again after each damaged list, to show
    // that only the list was set aside.
    put_secret(*hub, "ch_A", kPasswordSecret);
    save_registry(*hub, Json{{"ch_A", account_record("ch_A", account_settings())}});
    hub::CanonicalMessage m;
    m.id = "kept";
    m.channel_account_id = "ch_A";
    m.idempotency_key = "idem-kept";
    m.thread_id = "t";
    ASSERT_TRUE(hub::store_message_insert(*hub->store, m));
  }
  // Valid JSON of the wrong type, no JSON at all, an empty file, a record that is not an object,
  // and a good object with text after it. The empty file counts as damage, whereas a missing file
  // just means no accounts.
  const char* damaged[] = {"[]", "not json", "", R"({"ch_A": 5})", R"({"ch_A": {}} trailing)"};
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    // Copies kept by earlier rounds are removed first, so that the comparison at the end can
    // demand exactly one copy holding this round's content.
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("channels.json.damaged-")) fs::remove(e.path());
    write_text(data / "channels.json", content);
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    ASSERT_TRUE(hub->start_notice);
    EXPECT_STREQ(hub->start_notice->code, "channels_unreadable");
    EXPECT_TRUE(hub->start_notice->message.starts_with("the saved channel list was damaged and is kept as \"channels.json.damaged-"))
        << hub->start_notice->message;
    EXPECT_TRUE(hub_channels_read(*hub)->empty());
    EXPECT_EQ(hub->channels_path, data / "channels.json");
    EXPECT_TRUE(hub::store_message_get(*hub->store, "kept").value().has_value());
    {
      // The block ends the vault lock before the remaining checks run.
      auto vault = hub->vault.lock_ignoring_poison();
      ASSERT_TRUE(vault->has_value());
      EXPECT_TRUE(hub::channel_secret_get(**vault, "ch_A").value().has_value());
    }
    // The damaged file was moved, not copied, and no empty list was written in its place: the file
    // appears again only once something is saved.
    EXPECT_FALSE(fs::exists(data / "channels.json"));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("channels.json.damaged-")) kept.push_back(read_text(e.path()));
    // Checks the number of copies and their bytes together. The damaged text has to survive
    // unchanged, so that something can still be recovered from it.
    EXPECT_EQ(kept, std::vector<std::string>{content});
  }

  fs::remove_all(data / "channels.json");
  // A folder under this name can be neither read nor parsed, so the hub has no content to set
  // aside and takes the start failure path.
  fs::create_directory(data / "channels.json");
  HubStateHandle failed = open();
  auto gate = hub_store_handles(*failed);
  ASSERT_FALSE(gate);
  EXPECT_STREQ(gate.error().code, "channels_unreadable");
  EXPECT_EQ(gate.error().message, "the saved channel list cannot be read: Is a directory");
  EXPECT_TRUE(resettable(gate.error()));
  EXPECT_EQ(failed->data_dir, data);
  EXPECT_FALSE(failed->channels_path) << "nothing may ever be saved over the unreadable file";

  // Through the gate's reset: the next start erases and opens an empty hub.
  fs::remove_all(data / "channels.json");
  // A plain file replaces the folder because the coming erase could not remove a folder and would
  // end in "reset_failed".
  write_text(data / "channels.json", "{}");
  ASSERT_TRUE(reset(failed));
  failed.reset();
  HubStateHandle hub = open();
  EXPECT_EQ(code_of(*hub), "none");
  EXPECT_FALSE(fs::exists(data / "channels.json"));
}

// The store gone while the vault or the accounts remain: a start error, never a new empty store
// that a sync would refill with only the newest mail.
TEST_F(HubOpenTest, MissingStoreBesideItsVaultOrAccountsIsAStartError) {
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    put_secret(*hub, "ch_A", kPasswordSecret);
    save_registry(*hub, Json{{"ch_A", account_record("ch_A", account_settings())}});
  }
  // Covers the store's database together with the side files SQLite keeps next to it. Those that
  // do not exist are passed over without an error.
  for (const fs::path& file : sqlite_file_paths(data, hub::hub_store_file_name)) fs::remove(file);
  HubStateHandle hub = open();
  ASSERT_TRUE(hub->start_failure);
  EXPECT_STREQ(hub->start_failure->code, "storage_error");
  EXPECT_NE(hub->start_failure->message.find("is missing"), std::string::npos) << hub->start_failure->message;
  EXPECT_TRUE(resettable(*hub->start_failure));
  // The refused start must not create the file. Otherwise the following start would find a store,
  // and the loss would go unnoticed.
  EXPECT_FALSE(fs::exists(data / hub::hub_store_file_name));
  hub.reset();

  // Only the secrets left: the same.
  fs::remove(data / "channels.json");
  // The vault still holds the secret of ch_A, and that alone is enough to refuse a new store.
  EXPECT_STREQ(open()->start_failure->code, "storage_error");

  // After the person's reset, and with a vault that holds nothing (a first start cut short
  // before the store was made), the store is made new.
  HubStateHandle failed = open();
  ASSERT_TRUE(reset(failed));
  failed.reset();
  ASSERT_EQ(code_of(*open()), "none");
  // This time the vault exists but has no entries and there is no channel list, so nothing shows
  // that mail was lost and the start may go ahead.
  for (const fs::path& file : sqlite_file_paths(data, hub::hub_store_file_name)) fs::remove(file);
  EXPECT_EQ(code_of(*open()), "none");
  EXPECT_TRUE(fs::exists(data / hub::hub_store_file_name));
}

// Under umask 000 every file the hub makes is still 0600 and every folder 0700.
TEST_F(HubOpenTest, FilesArePrivateWhateverTheUmask) {
  // With no umask the mode given at creation is the mode the file gets, so a file made with
  // default permissions would show up as readable by others. The umask belongs to the whole
  // process and is put back below.
  const mode_t old = ::umask(0);
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    put_secret(*hub, "ch_A", kPasswordSecret);
    save_registry(*hub, Json{{"ch_A", account_record("ch_A", account_settings())}});
    // Checked while the hub is open, because SQLite normally deletes the "-wal" file when the last
    // connection closes.
    for (const char* name : {"pellacrest-hub.sqlite", "pellacrest-hub.sqlite-wal", "vault.db", "channels.json"}) {
      struct stat st {};
      ASSERT_EQ(::stat((data / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  ::umask(old);
  // The parent is checked too: the first open had to create both levels.
  for (const fs::path& folder : {data, data.parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

// A full disk at start is said to be one, not shown as a vault or I/O failure.
TEST_F(HubOpenTest, FullDiskAtStartIsReportedAsSuch) {
  // Four megabytes hold a new hub and can be filled quickly.
  pellacrest::testing::SmallTmpfs disk(4 * 1024 * 1024);
  REQUIRE_PEER(disk.ok(), "a tmpfs mount (run as root)");
  // Only the hub folder moves to the small disk. The key source keeps its earlier paths, so
  // loading the key is not affected by the lack of space.
  data = disk.dir() / "hub";
  // The first start has to succeed while there is room, so the later failure comes from opening
  // existing data and not from creating it.
  ASSERT_EQ(code_of(*open()), "none");
  ASSERT_TRUE(disk.fill());
  HubStateHandle full = open();
  ASSERT_TRUE(full->start_failure);
  EXPECT_STREQ(full->start_failure->code, "storage_error");
  EXPECT_TRUE(full->start_failure->message.starts_with("the disk is full: ")) << full->start_failure->message;
  full.reset();
  disk.drain();
  // The same files open normally once space is back, so the failed start has not harmed them.
  EXPECT_EQ(code_of(*open()), "none");
}

// The whole-file check runs beside the first pages: the hub opens at once, and a damaged block is
// still reported within seconds, before any write lands on it.
TEST_F(HubOpenTest, DamagedBlockIsReportedByTheCheckBesideTheFirstPages) {
  {
    // The block closes the hub before its file is overwritten, so the damage lands on a store at
    // rest.
    HubStateHandle state = open();
    ASSERT_EQ(code_of(*state), "none");
    store_test::fill_for_damage(*state->store, "ch_A");
    EXPECT_TRUE(hub_store_handles(*state));
  }
  store_test::garbage_block_in_the_middle((data / std::string(hub::hub_store_file_name)).string());

  HubStateHandle state = open();
  ASSERT_EQ(code_of(*state), "none");
  // Waits for the background check to finish. Without this the gate might still be open when it is
  // asked, and the test would depend on timing. From here on the gate, the start error and the
  // insert must all reflect the damage.
  state->store->check_join();
  auto gate = hub_store_handles(*state);
  ASSERT_FALSE(gate);
  EXPECT_STREQ(gate.error().code, "storage_error");
  EXPECT_NE(gate.error().message.find("the hub store is damaged"), std::string::npos) << gate.error().message;
  EXPECT_TRUE(resettable(gate.error()));
  // The status reports it as the start-up error, as it would a damage found at open.
  auto start_error = hub_start_error(*state);
  ASSERT_TRUE(start_error);
  EXPECT_STREQ(start_error->code, gate.error().code);
  EXPECT_EQ(start_error->message, gate.error().message);
  // Nothing is written over the damage.
  EXPECT_FALSE(hub::store_message_insert(*state->store, store_test::message("late", "ch_A", "t1", 5)));
}

TEST_F(HubOpenTest, AccountsComeBackWithConnectorsOrWithTheReasonTheyCannot) {
  struct Account {
    std::string id;
    Json settings;
    std::optional<Json> secret;  // none: no vault entry
    Json extra;                  // more record members
    bool served;
    ChannelSyncStatus status;    // the health "-" means no status at all
  };
  Json broken = account_settings();
  // Only the port is wrong and the secret is good, so the expected reason can come from nothing
  // but the settings.
  broken["smtp"]["port"] = 0;
  const Json ms_secret = {{"oauth", {{"provider", "microsoft"}, {"refreshToken", "rt-corp"}, {"username", "ann@corp.example"}}}};
  // Expected results follow the record: sync times 1234, 99 and 42 come back, while -5 and the
  // text "7" are dropped as if absent. ch_LASTERR shows that an old error keeps the health at
  // "error" although the account is served. ch_BAD keeps its sync time although it has no
  // connector.
  const std::vector<Account> accounts = {
      {"ch_OK", account_settings(), kPasswordSecret, Json{{"lastSyncAtMs", 1234}}, true, {1234, std::nullopt, "ok"}},
      {"ch_LASTERR", account_settings(2526), kPasswordSecret,
       Json{{"lastSyncAtMs", 99}, {"lastErrorCode", "auth_failed"}}, true, {99, "auth_failed", "error"}},
      {"ch_MS", microsoft_settings(), ms_secret, Json::object(), true, {std::nullopt, std::nullopt, "ok"}},
      {"ch_NOSECRET", account_settings(2527), std::nullopt, Json{{"lastSyncAtMs", -5}}, false,
       {std::nullopt, "secret_missing", "error"}},
      {"ch_JUNK", account_settings(2528), Json{{"unexpected", 1}}, Json{{"lastSyncAtMs", "7"}}, false,
       {std::nullopt, "serialization_error", "error"}},
      {"ch_BAD", broken, kPasswordSecret, Json{{"lastSyncAtMs", 42}}, false, {42, "settings_invalid", "error"}},
      {"ch_SMS", account_settings(2529), kPasswordSecret, Json{{"kind", "sms"}}, false, {std::nullopt, std::nullopt, "-"}},
  };
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    Json registry = Json::object();
    for (const Account& a : accounts) {
      Json record = account_record(a.id, a.settings);
      // Extra members are assigned last and replace the defaults. That is how ch_SMS turns from
      // "email_imap" into "sms" and ends up with neither a connector nor a status.
      for (const auto& [k, v] : a.extra.items()) record[k] = v;
      registry[a.id] = std::move(record);
      if (a.secret) put_secret(*hub, a.id, *a.secret);
    }
    // One record without settings: kept, never served.
    registry["ch_NOSETTINGS"] = Json{{"channelAccountId", "ch_NOSETTINGS"}, {"kind", "email_imap"}};
    save_registry(*hub, std::move(registry));
  }
  // The exact bytes on disk before the reopen, compared at the end to show that opening did not
  // rewrite the file.
  const std::string saved = read_text(data / "channels.json");

  HubStateHandle hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  for (const Account& a : accounts) {
    SCOPED_TRACE(a.id);
    // The registration test and the connector map are two views of the same fact and must agree,
    // for served and unserved accounts alike.
    EXPECT_EQ(hub_connector_registered(*hub, a.id), a.served);
    EXPECT_EQ(hub_account_connectors_read(*hub)->contains(a.id), a.served);
    auto statuses = hub_channel_status_read(*hub);
    auto it = statuses->find(a.id);
    if (a.status.health == "-") {
      EXPECT_EQ(it, statuses->end());
    } else {
      ASSERT_NE(it, statuses->end());
      EXPECT_EQ(it->second, a.status);
    }
  }
  EXPECT_FALSE(hub_connector_registered(*hub, "ch_NOSETTINGS"));
  EXPECT_FALSE(hub_channel_status_read(*hub)->contains("ch_NOSETTINGS"));
  // The seven accounts and the record without settings are all still listed: an account that
  // cannot be served is kept, not removed.
  EXPECT_EQ(hub_channels_read(*hub)->size(), accounts.size() + 1);

  // The Microsoft account refreshes its token on first use; its record is marked, the file not yet.
  EXPECT_EQ(ms_token_cache_get(*hub, "ch_MS"), (OAuthTokenEntry{"", "rt-corp", 0}));
  // The saved record had no such member, so the mark was added in memory while the hub opened. The
  // password account, by contrast, gets no token entry.
  EXPECT_EQ((*hub_channels_read(*hub))["ch_MS"]["signIn"], "microsoft");
  EXPECT_FALSE(ms_token_cache_get(*hub, "ch_OK"));
  EXPECT_EQ(read_text(data / "channels.json"), saved);
}

// --- a send killed while the server has the connection -------------------------------------

constexpr const char* kSendAccount = "ch_SEND";

// Without a last attempt the draft counts as never sent. With one, the id leads to the message
// meta whose send state decides what the next open does with the draft.
hub::StoredDraft draft_of(std::string id, std::optional<std::string> last_attempt) {
  hub::StoredDraft d;
  d.draft_id = std::move(id);
  d.channel_account_id = kSendAccount;
  d.to = "bob@example.net";
  d.subject = "Re: the quote";
  d.parts = {hub::DraftPart{{}, "Thanks, the quote is fine.", 0}};
  d.created_at_ms = d.updated_at_ms = 1000;
  d.last_attempt_message_id = std::move(last_attempt);
  return d;
}

// Run by the child process: opens the hub the parent prepared and sends the draft, whose SMTP
// server accepts the connection and never answers.
// Disabled, so that only the parent test runs it.
TEST(HubOpenKilledSendChild, DISABLED_SendsIntoTheStall) {
  const char* dir = std::getenv(kChildDirEnv);
  ASSERT_NE(dir, nullptr) << "runs only as the child of HubOpenTest.SendKilledMidFlightIsRepairedAtTheNextOpen";
  core::Runtime runtime{core::Runtime::Options{2, 4}};
  // This path, the key folder and the workspace must match what the parent's fixture uses.
  // Otherwise the child would open an empty hub with its own key and find no draft to send.
  const fs::path data = fs::path(dir) / "profile" / "hub";
  auto keys = platform::master_key_source_config(
      kWorkspace, data / "master.key", std::make_unique<platform::FileKeyStore>(fs::path(dir) / "keys"), false);
  ASSERT_TRUE(keys);
  HubStartParams params{kWorkspace, "dev-open", {}};
  params.sync.tasks_enabled = false;
  HubStateHandle hub = hub_open(runtime, data, **keys, params);
  ASSERT_EQ(code_of(*hub), "none");
  auto sent = runtime.block_on(draft_send(hub, Json{{"draftId", "dr_killed"}, {"dispatchLock", "lock.killed.1"}}));
  // Reached only if the send returns. In the intended run the process is killed while it waits in
  // the call above.
  FAIL() << "the send ended before it was killed: " << (sent ? sent->dump() : sent.error().message);
}

TEST_F(HubOpenTest, SendKilledMidFlightIsRepairedAtTheNextOpen) {
  // Port 0 lets the kernel pick a free port. Listening starts before the child exists, so its
  // connection is queued even if the parent has not accepted it yet.
  const int listener = pellacrest::testing::loopback_listen(0);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = pellacrest::testing::local_port_of(listener);
  ASSERT_NE(port, 0);

  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    put_secret(*hub, kSendAccount, kPasswordSecret);
    save_registry(*hub, Json{{kSendAccount, account_record(kSendAccount, account_settings(port))}});
    hub::SqliteHubStore& store = *hub->store;
    ASSERT_TRUE(draft_save(store, draft_of("dr_killed", std::nullopt)));
    // An attempt that went out just before the last run ended, its draft still there.
    hub::MessageMeta sent;
    // This attempt is recorded as sent but its draft is still stored, the state left by a stop
    // between the two steps. The next open is expected to finish the job by deleting the draft.
    sent.send_state = hub::SendState::sent;
    ASSERT_TRUE(hub::store_message_meta_put(store, "om_went_out", kSendAccount, sent));
    hub::StoredDraft went_out = draft_of("dr_went_out", "om_went_out");
    went_out.to = "carol@example.net";  // one draft per account, thread and recipient
    ASSERT_TRUE(draft_save(store, went_out));
  }

  // The child is this same test binary, found through /proc, so it runs the same hub code as the
  // parent.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter selects the child test alone, and the second flag is needed because disabled tests
  // are otherwise skipped.
  const pid_t child = pellacrest::testing::spawn_program(
      {self, "--gtest_filter=HubOpenKilledSendChild.DISABLED_SendsIntoTheStall", "--gtest_also_run_disabled_tests"},
      {std::string(kChildDirEnv) + "=" + root.path().string()});
  ASSERT_GT(child, 0);
  pollfd waiting{listener, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting. The limit is 60 seconds, and
  // the outcome is only remembered here, so that a failure cannot leave the child running.
  const bool connected = ::poll(&waiting, 1, 60000) == 1;
  const int connection = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;

  // While the child runs it holds the folder.
  HubStateHandle while_running = open();
  // Copied out so that the handle can be dropped at once. It is judged only after the child has
  // been killed and cleaned up.
  const std::string running_code = code_of(*while_running);
  while_running.reset();

  ::kill(child, SIGKILL);
  // Waiting makes sure that the child is really gone, and its hold on the folder with it, before
  // the hub is opened again.
  pellacrest::testing::wait_program(child);
  // Closed only after the child is dead. Closing earlier would let it see the connection end and
  // record an ordinary send error instead of being cut off.
  if (connection >= 0) ::close(connection);
  ::close(listener);
  ASSERT_TRUE(connected) << "the child never reached the SMTP server";
  EXPECT_EQ(running_code, "hub_in_use");

  HubStateHandle hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  hub::SqliteHubStore& store = *hub->store;
  auto killed = draft_load(store, "dr_killed");
  ASSERT_TRUE(killed);
  // The draft was saved without an attempt, so this id was written by the child before it was
  // killed. Without it, the next open could not connect the draft with the unfinished send.
  ASSERT_TRUE(killed->last_attempt_message_id);
  auto meta = hub::store_message_meta_get(store, *killed->last_attempt_message_id);
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->send_state, hub::SendState::failed);
  EXPECT_EQ((*meta)->error_code, "interrupted");
  EXPECT_TRUE((*meta)->lock_kept);
  // The comparison with true covers both questions: that the lookup succeeded and that the lock is
  // there. The name is the one the child sent with.
  EXPECT_EQ(hub::store_dispatch_lock_exists(store, "lock.killed.1"), true);
  auto went_out = hub::store_draft_get(store, "dr_went_out");
  ASSERT_TRUE(went_out);
  EXPECT_FALSE(went_out->has_value());

  // The mail may have gone out: sending again asks first.
  auto again = runtime.block_on(draft_send(hub, Json{{"draftId", "dr_killed"}, {"dispatchLock", "lock.killed.2"}}));
  // A new dispatch lock is used on purpose, so the refusal comes from the interrupted attempt and
  // not from a lock that is already taken.
  ASSERT_FALSE(again);
  EXPECT_STREQ(again.error().code, "resend_needs_confirmation");
  EXPECT_EQ((*again.error().extra)["lastErrorCode"], "interrupted");
}

// --- the master key in gnome-keyring -------------------------------------------------------

using testing_peer::Bus;

// Does the same as the file key store tests, but through the platform's default key source. Each
// open builds a new source, so a key that survives has to come from the keyring.
class HubOpenKeyringPeer : public ::testing::Test {
 protected:
  HubStateHandle open() {
    auto source = platform::master_key_config_default(kWorkspace, data / "master.key");
    if (!source) std::abort();
    HubStartParams params{kWorkspace, "dev-open", {}};
    params.sync.tasks_enabled = false;
    return hub_open(runtime, data, **source, params);
  }
  // Reads the entry straight from the Secret Service, past the hub's own key loader, to show where
  // the key really is. An error and a missing entry both give empty text.
  std::string keyring_key() {
    platform::SecretServiceKeyStore keyring;
    auto entry = keyring.get(platform::master_key_service, kWorkspace);
    return entry && *entry ? core::hex_lower((**entry).view()) : std::string();
  }

  test::TempDir root{"pellacrest-hub-open-keyring"};
  fs::path data = root.path() / "hub";
  core::Runtime runtime{core::Runtime::Options{2, 4}};
};

TEST_F(HubOpenKeyringPeer, MasterKeyLivesInTheKeyringAcrossStartsAndResets) {
  // The body needs the private bus and its keyring, which the HubOpenKeyring test below provides.
  ONLY_INSIDE_KEYRING_PEER();
  std::string first_key;
  {
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    first_key = keyring_key();
    ASSERT_FALSE(first_key.empty());
    // The data folder holds a marker saying that the key is elsewhere, and no key file.
    EXPECT_TRUE(fs::exists(data / "master.key.in-os-keystore"));
    EXPECT_FALSE(fs::exists(data / "master.key"));
    std::string text = core::json_write_compact(kPasswordSecret);
    ASSERT_TRUE(hub::channel_secret_put_json(**hub->vault.lock_ignoring_poison(), "ch_A", text));
    *hub_channels_write(*hub) = Json{{"ch_A", account_record("ch_A", account_settings())}};
    ASSERT_TRUE(channels_file_save(*hub));
  }
  {
    // The key from the keyring opens the vault again.
    HubStateHandle hub = open();
    ASSERT_EQ(code_of(*hub), "none");
    EXPECT_TRUE(hub_connector_registered(*hub, "ch_A"));
    // The second start must use the stored key. A newly made one could not open the vault written
    // by the first.
    EXPECT_EQ(keyring_key(), first_key);
    // The reset is asked for while the hub is open and the erase happens at the next start, which
    // drops the keyring entry and makes another.
    ASSERT_TRUE(runtime.block_on(reset_local_data(hub, Json{{"confirm", kResetConfirmWord}})));
  }
  HubStateHandle hub = open();
  ASSERT_EQ(code_of(*hub), "none");
  EXPECT_TRUE(hub_channels_read(*hub)->empty());
  const std::string new_key = keyring_key();
  EXPECT_FALSE(new_key.empty());
  EXPECT_NE(new_key, first_key);
}

// The entry point for an ordinary run: it starts the keyring peer and passes when the tests in it
// do. The pattern has to match the fixture's name, so the two must be renamed together.
TEST(HubOpenKeyring, MasterKeyInGnomeKeyring) {
  testing_peer::expect_peer_passes(Bus::keyring, "HubOpenKeyringPeer.*");
}

}  // namespace
}  // namespace pellacrest::hub
