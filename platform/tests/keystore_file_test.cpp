/*
 * Exercises the file-based key store on a real folder under the temporary directory, and the
 * parsing of the setting that chooses a backend. Each fixture test gets its own root, with the
 * store's folder one level below it, so that files written beside the folder can be noticed. The
 * tests write through the store, then look at the disk directly for modes, names and leftovers, or
 * plant links and folders there and check how the store refuses them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/keystore/file_key_store.hpp"

namespace pellacrest::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view service = "com.brightmantle.pellacrest.hub";

// Uses lstat so that a symlink is judged itself and not by its target. A missing path is reported
// as a failure and gives mode 0 from the zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class FileKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("pellacrest-filekeys-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the path is set here. The folder itself is not created, so tests can see when the store
    // makes it.
    folder_ = root_ / "keys";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Paths are relative to the root, so an entry reads as keys/ and its name, and a file that
  // landed beside the folder has no such prefix.
  std::set<std::string> everything_under_root() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      names.insert(fs::relative(e.path(), root_).string());
    }
    return names;
  }

  fs::path root_, folder_;
};

TEST_F(FileKeyStoreTest, RoundTripInAPrivateFolder) {
  FileKeyStore store(folder_);
  auto none = store.get(service, "bz_local");
  // The result has two levels: the outer one says whether the lookup worked, the inner one whether
  // there is an entry. A missing entry is a success without a value.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(folder_)) << "reading must not create the folder";

  core::Bytes key(32, 0);
  // With 31 zero bytes before the 9, a key handled as zero-terminated text would come back empty
  // or short.
  key[31] = 9;
  ASSERT_TRUE(store.set(service, "bz_local", key));
  EXPECT_EQ(mode_of(folder_), 0700u);
  const fs::path entry = folder_ / *FileKeyStore::entry_name(service, "bz_local");
  EXPECT_EQ(mode_of(entry), 0600u);
  auto found = store.get(service, "bz_local");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(core::Bytes((*found)->view().begin(), (*found)->view().end()), key);

  ASSERT_TRUE(store.set(service, "bz_local", core::Bytes(32, 7)));
  found = store.get(service, "bz_local");
  EXPECT_EQ(core::Bytes((*found)->view().begin(), (*found)->view().end()), core::Bytes(32, 7));
  // Atomic replacement leaves no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);

  ASSERT_TRUE(store.delete_entry(service, "bz_local"));
  EXPECT_FALSE(fs::exists(entry));
  // Deleting an entry that is already gone counts as success, so callers need not check first.
  EXPECT_TRUE(store.delete_entry(service, "bz_local"));
  none = store.get(service, "bz_local");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(FileKeyStoreTest, NoAccountCanNameAnotherPath) {
  FileKeyStore store(folder_);
  // Besides path tricks the list holds a line break, non-ASCII bytes, and two names that differ
  // only in case and must still get separate files.
  const std::vector<std::string> hostile{"../escape", "/etc/passwd", "a/b", "..", ".", "x\ny",
                                         "receiver-v1", "RECEIVER-V1", "\xc3\xa9t\xc3\xa9"};
  std::set<std::string> names;
  for (const auto& account : hostile) {
    // Each account stores its own name as the value, so two accounts sharing a file would show up
    // when they are read back below.
    ASSERT_TRUE(store.set(service, account, core::as_bytes(account))) << account;
    auto name = FileKeyStore::entry_name(service, account);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->find('/'), std::string::npos);
    names.insert(*name);
  }
  // The set drops duplicates, so its size equals the number of accounts only if no two names are
  // the same.
  EXPECT_EQ(names.size(), hostile.size()) << "distinct accounts must get distinct files";
  // Used as a plain path, ../escape would land directly under the root, where this walk would find
  // it.
  for (const auto& path : everything_under_root()) {
    EXPECT_TRUE(path == "keys" || path.starts_with("keys/")) << path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(hostile.size()));
  for (const auto& account : hostile) {
    auto found = store.get(service, account);
    ASSERT_TRUE(found && found->has_value()) << account;
    EXPECT_EQ(core::as_chars((*found)->view()), account);
  }
  // The service is part of the name too.
  auto elsewhere = store.get("another.service", "../escape");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value());
}

TEST_F(FileKeyStoreTest, NamesThatCannotBeEntries) {
  FileKeyStore store(folder_);
  struct Case {
    std::string service, account, text;
  };
  const std::vector<Case> cases{
      {std::string(service), "", "key store attribute invalid: account"},
      {"", "a", "key store attribute invalid: service"},
      {std::string(service), std::string(200, 'a'), "key store attribute too long: account"},
      {std::string(100, 's'), "a", "key store attribute too long: service"},
  };
  // Reading must refuse these names with the same text as writing. Otherwise an impossible name
  // would look like an entry that is merely absent.
  for (const auto& c : cases) {
    auto set = store.set(c.service, c.account, core::Bytes(32, 1));
    ASSERT_FALSE(set) << c.text;
    EXPECT_EQ(set.error().kind, KeyStoreFailureKind::failed);
    EXPECT_EQ(set.error().text, c.text);
    auto get = store.get(c.service, c.account);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().text, c.text);
  }
}

TEST_F(FileKeyStoreTest, FoldersThatAreNotPrivateOrNotOurs) {
  // A wide folder of ours is tightened before anything is written into it.
  fs::create_directories(folder_);
  // Mode 0777 is set explicitly, whatever the umask made of the new folder, so the 0700 seen later
  // must come from the store.
  fs::permissions(folder_, fs::perms::all, fs::perm_options::replace);
  FileKeyStore store(folder_);
  ASSERT_TRUE(store.set(service, "a", core::Bytes(32, 1)));
  EXPECT_EQ(mode_of(folder_), 0700u);

  // A symlink in place of the folder could point anywhere: refused as unreachable.
  const fs::path link = root_ / "link";
  // The link leads to the folder just tightened, which holds the entry "a", so the refusal can
  // only be due to the link itself.
  fs::create_directory_symlink(folder_, link);
  FileKeyStore through_link(link);
  auto got = through_link.get(service, "a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeyStoreFailureKind::unreachable);
  EXPECT_EQ(got.error().text, "key store not accessible: " + link.string() + " is not a private folder");

  // A plain file in place of the folder.
  std::ofstream(root_ / "file") << "x";
  FileKeyStore on_file(root_ / "file");
  auto set = on_file.set(service, "a", core::Bytes(32, 1));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, KeyStoreFailureKind::unreachable);
}

TEST_F(FileKeyStoreTest, EntriesThatCannotBeRead) {
  FileKeyStore store(folder_);
  // The link's target is a valid entry that the store can read, so the failure below comes from
  // the link and not from the content.
  ASSERT_TRUE(store.set(service, "real", core::Bytes(32, 1)));
  const fs::path target = folder_ / *FileKeyStore::entry_name(service, "real");
  // An entry replaced by a symlink is not followed.
  const fs::path planted = folder_ / *FileKeyStore::entry_name(service, "planted");
  fs::create_symlink(target, planted);
  auto via_link = store.get(service, "planted");
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().kind, KeyStoreFailureKind::failed);
  EXPECT_EQ(via_link.error().text, "key store entry is not readable");
  // A folder where an entry should be.
  fs::create_directories(folder_ / *FileKeyStore::entry_name(service, "dir"));
  // Something that exists but is no file must give an error, not the empty success of a missing
  // entry.
  auto dir = store.get(service, "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "key store entry is not readable");
}

TEST(KeyStoreChoice, OnlyNamedSettingsChooseABackend) {
  EXPECT_EQ(keystore_choice_from_setting("secret-service"), KeyStoreChoice::secret_service);
  EXPECT_EQ(keystore_choice_from_setting("file"), KeyStoreChoice::file_store);
  // The match is exact: other case, an added letter, a trailing space or an empty setting chooses
  // nothing.
  for (const auto* other : {"", "File", "files", "auto", "secret-service "}) {
    EXPECT_FALSE(keystore_choice_from_setting(other)) << other;
  }
}

}  // namespace
}  // namespace pellacrest::platform
