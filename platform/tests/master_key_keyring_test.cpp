// The master key against a real Secret Service (gnome-keyring on a private session bus) and
// against a session with no Secret Service at all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/keystore/master_key.hpp"
#include "platform/keystore/key_store.hpp"
#include "platform/tests/keystore_peer.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::platform {
namespace {

namespace fs = std::filesystem;
using testing_peer::Bus;

// Error text is mixed into the output and the exit status is lost, so the tests confirm the effect
// of a command by counting items.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::array<char, 1024> buffer{};
  while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    out += buffer.data();
  }
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

// Both attributes are part of the search, so the hub's entry and the receiver's, which share the
// service, are counted apart. No match gives 0.
int items_for(std::string_view account) {
  const std::string out = run("secret-tool search --all service " + std::string(master_key_service) +
                              " account " + std::string(account));
  int n = 0;
  for (std::size_t at = out.find("[/"); at != std::string::npos; at = out.find("[/", at + 1)) ++n;
  return n;
}

// Copies the key out into plain bytes, so that keys from different loads can be compared by
// content.
core::Bytes bytes(const core::SecretBytes& key) {
  return core::Bytes(key.view().begin(), key.view().end());
}

class DataDir {
 public:
  DataDir() {
    path_ = fs::temp_directory_path() /
            ("pellacrest-hubkey-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an aborted run with the same process id could include a marker, and the first
    // start would then answer key_lost instead of creating a key.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~DataDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path key_file() const { return path_ / "master.key"; }
  // Has to match the name the source derives from the key file, which is the whole file name with
  // this suffix appended.
  fs::path marker() const { return path_ / "master.key.in-os-keystore"; }

 private:
  fs::path path_;
};

// Each call builds a new source and so stands for a new program start: what carries over is what
// lies in the folder and in the key store. Without a backend the source uses the session's own key
// store.
std::unique_ptr<MasterKeySource> hub_source(const DataDir& dir,
                                            std::unique_ptr<KeyStore> backend = nullptr) {
  auto made = master_key_config_default("bz_local", dir.key_file(), std::move(backend));
  EXPECT_TRUE(made);
  return std::move(*made);
}

TEST(HubKeyringPeer, FirstStartThenALostEntryThenAReset) {
  ONLY_INSIDE_KEYRING_PEER();
  DataDir dir;
  // The source is gone after this statement while the key lives on in created, to be compared with
  // later loads.
  auto created = hub_source(dir)->load_or_create();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(items_for("bz_local"), 1);
  EXPECT_TRUE(fs::exists(dir.marker()));
  EXPECT_FALSE(fs::exists(dir.key_file()));

  // The next start finds the same key and stores nothing new.
  auto source = hub_source(dir);
  auto again = source->load_existing();
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(bytes(**again), bytes(*created));
  // Where the key came from is remembered by the source that loaded it, so this has to ask the
  // same object and not a new one.
  EXPECT_FALSE(master_key_from_file_in_use(*source));
  EXPECT_EQ(items_for("bz_local"), 1);

  // Someone deletes the item: the marker turns "no entry" into key_lost, never a new key.
  run("secret-tool clear service " + std::string(master_key_service) + " account bz_local");
  // Confirms that the clear worked; otherwise the key_lost checks below would run against an entry
  // that is still there.
  ASSERT_EQ(items_for("bz_local"), 0);
  auto lost = hub_source(dir)->load_existing();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, MasterKeyErrorKind::key_lost);
  auto lost_too = hub_source(dir)->load_or_create();
  ASSERT_FALSE(lost_too);
  EXPECT_EQ(lost_too.error().kind, MasterKeyErrorKind::key_lost);
  // load_or_create had the chance to store a new key and must not have used it, since data sealed
  // with the lost key would then be met with a wrong one.
  EXPECT_EQ(items_for("bz_local"), 0);

  // A reset clears the marker; the start after it creates a fresh key.
  ASSERT_TRUE(hub_source(dir)->drop_file());
  EXPECT_FALSE(fs::exists(dir.marker()));
  auto fresh = hub_source(dir)->load_or_create();
  ASSERT_TRUE(fresh) << fresh.error();
  // The reset does not bring the old key back: what is created afterwards is a different key.
  EXPECT_NE(bytes(*fresh), bytes(*created));
  EXPECT_EQ(items_for("bz_local"), 1);
}

TEST(HubKeyringPeer, AHubResetLeavesTheReceiversKeyAlone) {
  ONLY_INSIDE_KEYRING_PEER();
  DataDir dir;
  auto receiver = master_key_config_receiver(dir.path() / "receiver-master.key");
  ASSERT_TRUE(receiver);
  auto receiver_key = (*receiver)->load_or_create();
  ASSERT_TRUE(receiver_key) << receiver_key.error();
  // Hub and receiver now have one entry each under the same service, told apart by the account
  // alone.
  ASSERT_TRUE(hub_source(dir)->load_or_create());
  ASSERT_EQ(items_for(receiver_key_account), 1);

  ASSERT_TRUE(hub_source(dir)->drop_file());
  EXPECT_EQ(items_for("bz_local"), 0);
  EXPECT_EQ(items_for(receiver_key_account), 1);
  // The receiver's source reads the store again here, so a deleted or overwritten entry would
  // show.
  auto still = (*receiver)->load_existing();
  ASSERT_TRUE(still && still->has_value());
  EXPECT_EQ(bytes(**still), bytes(*receiver_key));
}

TEST(HubKeyringPeerWithoutService, UnavailableAndNoKeyFileUnlessTheFileStoreIsChosen) {
  ONLY_INSIDE_KEYRING_PEER();
  DataDir dir;
  auto key = hub_source(dir)->load_or_create();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, MasterKeyErrorKind::keystore_unavailable);
  EXPECT_TRUE(key.error().text.starts_with("key store platform failure: ")) << key.error();
  // An empty folder rules out both a key file and a marker. A marker left by a failed start would
  // make a later start report a lost key.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing may be written when the key store is away";

  auto existing = hub_source(dir)->load_existing();
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind, MasterKeyErrorKind::keystore_unavailable);

  // With the file store chosen by its setting, the key lives there, not in a key file.
  const auto choice = platform::keystore_choice_from_setting("file");
  ASSERT_TRUE(choice);
  const fs::path store_folder = dir.path() / "keystore";
  auto source = hub_source(dir, platform::keystore_open(*choice, store_folder));
  auto stored = source->load_or_create();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_FALSE(fs::exists(dir.key_file()));
  // The marker is written for the file store too: it says that the key lives in a key store,
  // whichever backend that is.
  EXPECT_TRUE(fs::exists(dir.marker()));
  // Counts the files in the store's folder: one stored key makes one file.
  EXPECT_EQ(std::distance(fs::directory_iterator(store_folder), fs::directory_iterator()), 1);
  // Opens a second store over the same folder, so the key must come from disk and not from the
  // memory of the first.
  auto reread = hub_source(dir, platform::keystore_open(*choice, store_folder))->load_existing();
  ASSERT_TRUE(reread && reread->has_value());
  EXPECT_EQ(bytes(**reread), bytes(*stored));
}

TEST(MasterKeyKeyring, AgainstGnomeKeyring) {
  REQUIRE_PEER(!run("command -v secret-tool").empty(), "secret-tool (package libsecret-tools)");
  testing_peer::expect_peer_passes(Bus::keyring, "HubKeyringPeer.*");
}

TEST(MasterKeyKeyring, WithoutASecretService) {
  testing_peer::expect_peer_passes(Bus::no_secret_service, "HubKeyringPeerWithoutService.*");
}

TEST(MasterKeyKeyring, WithoutASessionBus) {
  // The same inner test as above, now without a bus: both situations have to end as
  // keystore_unavailable.
  testing_peer::expect_peer_passes(Bus::no_bus, "HubKeyringPeerWithoutService.*");
}

}  // namespace
}  // namespace pellacrest::platform
