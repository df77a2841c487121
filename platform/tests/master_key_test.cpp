/*
 * Checks how the master key source decides between a key file, the key store and a new key, with a
 * fake store whose failures can be set. The fixture hands out sources that own their fake while
 * keeping a pointer to it, so a test builds the source first, then arranges store and files, then
 * loads. Two tables cover load_or_create and load_existing; further tests cover file modes,
 * removal and the configuration. A marker file beside the key file runs through all of it: it
 * records that a key was stored, so its absence or presence changes what a missing entry means.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/keystore/fake_key_store.hpp"
#include "platform/keystore/master_key.hpp"

namespace pellacrest::platform {
namespace {

namespace fs = std::filesystem;
using Kind = MasterKeyErrorKind;

// The two failures lead to different decisions. An unreachable store may permit the fallback to a
// key file, while a failed entry exists in some form and ends the load with an error.
const KeyStoreFailure unreachable{KeyStoreFailureKind::unreachable,
                                  "key store platform failure: no session bus"};
const KeyStoreFailure failed{KeyStoreFailureKind::failed, "more than one key store entry matches"};
constexpr std::string_view workspace = "bz_local";

core::Bytes bytes_of(std::size_t n, std::uint8_t fill) { return core::Bytes(n, fill); }

class MasterKeyTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pellacrest-master-key-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Sets mode 0700 whatever the umask is, so that a test about folder modes starts from a known
    // state.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    key_file_ = dir_ / "master.key";
    marker_ = dir_ / "master.key.in-os-keystore";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<MasterKeySource> source(bool fallback = false) {
    auto store = std::make_unique<FakeKeyStore>();
    // The pointer is taken before the source becomes the owner of the fake. It is valid as long as
    // that source lives and is replaced by the next call, so entries and failures have to be
    // arranged after source(). The key file path is also fixed at this call; a test that changes
    // it must do so before.
    store_ = store.get();
    auto made = master_key_source_config(workspace, key_file_, std::move(store), fallback);
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  // The stream is a temporary that closes at the end of the statement, so the content is on disk
  // when the source looks for it.
  void write_key_file(const core::Bytes& content) {
    std::ofstream(key_file_, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
  }
  core::Bytes read_key_file() const {
    std::ifstream in(key_file_, std::ios::binary);
    // The empty braces are the end-of-stream iterator. A file that cannot be opened gives empty
    // bytes, which differ from any 32-byte key.
    return core::Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put_entry(const core::Bytes& secret) { store_->put(master_key_service, workspace, secret); }
  // Writes the same text as the source does, which the first test below compares exactly.
  void touch_marker() { std::ofstream(marker_) << "os-keystore\n"; }

  fs::path dir_, key_file_, marker_;
  FakeKeyStore* store_ = nullptr;
};

TEST_F(MasterKeyTest, FreshInstallCreatesOneEntryAndTheMarkerThenReusesIt) {
  auto src = source();
  // Before a key is loaded the answer is true, so true does not prove that a key file exists. It
  // turns false once the key came from the key store.
  EXPECT_TRUE(master_key_from_file_in_use(*src));  // nothing handed out yet

  auto first = src->load_or_create();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 32u);
  const auto stored = store_->peek(master_key_service, workspace);
  ASSERT_TRUE(stored);
  // The key handed out has to be the one that was stored; otherwise the next start would load a
  // different key.
  EXPECT_EQ(*stored, core::Bytes(first->view().begin(), first->view().end()));
  EXPECT_EQ(src->key_source(), KeySource::OsKeyStore);
  EXPECT_FALSE(master_key_from_file_in_use(*src));
  EXPECT_FALSE(fs::exists(key_file_));
  std::ifstream marker(marker_, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(marker), {}), "os-keystore\n");

  auto second = src->load_or_create();
  ASSERT_TRUE(second);
  EXPECT_EQ(core::Bytes(second->view().begin(), second->view().end()), *stored);
  // One set over both calls shows that the second load read the entry instead of storing another
  // key.
  EXPECT_EQ(store_->calls().set, 1);
  EXPECT_EQ(store_->size(), 1u);
}

// One row of the load_or_create decision table.
struct CreateCase {
  const char* name;
  std::function<void(MasterKeyTest&, FakeKeyStore&)> arrange;
  bool fallback = false;
  // Expected outcome: a key source, or an error kind with its exact text.
  std::optional<KeySource> source;
  // Kind and text are compared only in rows without an expected source.
  Kind kind = {};
  std::string text = {};
  bool key_file_after = false;
  bool marker_after = false;
  // A count of 0 proves that the key store was not asked, and 2 that the key was read back after
  // storing.
  int gets = -1;  // -1: not checked
};

class LoadOrCreateTable : public MasterKeyTest {
 protected:
  // A failed ASSERT leaves this function but not the loop that calls it, so the remaining rows
  // still run.
  void run(const CreateCase& c) {
    SCOPED_TRACE(c.name);
    // The source comes first because it creates the fake that arrange receives.
    auto src = source(c.fallback);
    c.arrange(*this, *store_);
    auto key = src->load_or_create();
    if (c.source) {
      ASSERT_TRUE(key) << key.error();
      EXPECT_EQ(key->size(), 32u);
      EXPECT_EQ(src->key_source(), *c.source);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind, c.kind);
      EXPECT_EQ(key.error().text, c.text);
      // A failed load must not leave a source behind that claims to have a key.
      EXPECT_EQ(src->key_source(), KeySource::NotSet);
    }
    // Both files are checked in every row, so the rows that expect an error also prove that
    // nothing was written on the way.
    EXPECT_EQ(fs::exists(key_file_), c.key_file_after);
    EXPECT_EQ(fs::exists(marker_), c.marker_after);
    if (c.gets >= 0) {
      EXPECT_EQ(store_->calls().get, c.gets);
    }
  }
};

TEST_F(LoadOrCreateTable, EveryRowDecides) {
  const std::string kf = (dir_ / "master.key").string();
  // The rows follow the order of decisions. An existing key file ends the search, even when its
  // length is wrong. Then the entry is read; an entry of 32 bytes is used and gets its marker. If
  // there is no entry, a marker means key_lost, even with the fallback on. Without a marker a new
  // key is stored and read back. In the last row the first get finds nothing, the set seems to
  // succeed, and the second get finds nothing again, hence 2; no marker is written, or the next
  // start would report a lost key.
  const std::vector<CreateCase> cases{
      {"an existing key file wins without asking the key store",
       [](MasterKeyTest& t, FakeKeyStore&) { t.write_key_file(bytes_of(32, 7)); }, false,
       KeySource::KeyFile, {}, "", true, false, 0},
      {"a 31-byte key file",
       [](MasterKeyTest& t, FakeKeyStore&) { t.write_key_file(bytes_of(31, 7)); }, false,
       std::nullopt, Kind::vault,
       "master key file " + kf + " must contain exactly 32 bytes", true, false, 0},
      {"a 33-byte key file",
       [](MasterKeyTest& t, FakeKeyStore&) { t.write_key_file(bytes_of(33, 7)); }, false,
       std::nullopt, Kind::vault,
       "master key file " + kf + " must contain exactly 32 bytes", true, false, 0},
      {"unreachable, fallback off: the store's own text, nothing written",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_get(unreachable); }, false, std::nullopt,
       Kind::keystore_unavailable, "key store platform failure: no session bus",
       false, false},
      {"unreachable with the marker: never the key file",
       [](MasterKeyTest& t, FakeKeyStore& s) {
         // The fallback is on in this row and the marker overrules it. The marker says that a key
         // exists in the store, so a new key file would hold a different key from the one already
         // in use.
         s.fail_get(unreachable);
         t.touch_marker();
       },
       true, std::nullopt, Kind::keystore_unavailable,
       "the master key is kept in the OS key store, which cannot be reached "
       "now (key store platform failure: no session bus)",
       false, true},
      {"unreachable, fallback on, no marker: a new key file",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_get(unreachable); }, true, KeySource::KeyFile,
       {}, "", true, false},
      {"an entry that cannot be used",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_get(failed); }, false, std::nullopt,
       Kind::vault, "more than one key store entry matches", false, false},
      {"a 16-byte entry",
       [](MasterKeyTest& t, FakeKeyStore&) { t.put_entry(bytes_of(16, 1)); }, false, std::nullopt,
       Kind::vault, "key store entry for the hub master key must hold exactly 32 bytes",
       false, false},
      {"an entry without marker gets the marker",
       [](MasterKeyTest& t, FakeKeyStore&) { t.put_entry(bytes_of(32, 1)); }, false,
       KeySource::OsKeyStore, {}, "", false, true, 1},
      {"the entry is gone while the marker remains",
       [](MasterKeyTest& t, FakeKeyStore&) { t.touch_marker(); }, true, std::nullopt, Kind::key_lost,
       "", false, true},
      {"storing is unreachable, fallback off",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_set(unreachable); }, false, std::nullopt,
       Kind::keystore_unavailable, "key store platform failure: no session bus",
       false, false},
      {"storing is unreachable, fallback on",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_set(unreachable); }, true, KeySource::KeyFile,
       {}, "", true, false},
      {"storing fails", [](MasterKeyTest&, FakeKeyStore& s) { s.fail_set(failed); }, false,
       std::nullopt, Kind::vault, "more than one key store entry matches", false,
       false},
      {"the store accepts the key but does not return it",
       [](MasterKeyTest&, FakeKeyStore& s) { s.drop_writes(true); }, false, std::nullopt,
       Kind::keystore_unavailable,
       "the key store accepted the master key but does not return it", false,
       false, 2},
  };
  for (const auto& c : cases) {
    run(c);
    // A key file left by one row would win in the next, and a leftover marker would turn its
    // missing entry into key_lost, so every row starts from an empty folder.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(MasterKeyTest, TheKeyLostRefusalNeverCreatesAKey) {
  // The fallback is on, to show that it does not soften the refusal: it is for a store that cannot
  // be reached, not for one that answers without an entry.
  auto src = source(true);
  touch_marker();
  auto key = src->load_or_create();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, Kind::key_lost);
  EXPECT_EQ(store_->calls().set, 0);
  EXPECT_EQ(store_->size(), 0u);
  auto existing = src->load_existing();
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind, Kind::key_lost);
}

TEST_F(MasterKeyTest, AMarkerThatCannotBeWrittenLeavesTheStoredKeyForTheNextStart) {
  // Nothing can be created under /proc/self, not even by root: the marker write fails there.
  key_file_ = "/proc/self/pellacrest-master.key";
  // Only the expected message uses this path. The source derives its own marker path from the key
  // file, which is why both are changed before source() is called.
  marker_ = "/proc/self/pellacrest-master.key.in-os-keystore";
  auto src = source();
  auto key = src->load_or_create();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, Kind::vault);
  EXPECT_TRUE(key.error().text.starts_with("cannot write key store marker " +
                                                marker_.string() + ": "))
      << key.error();
  // The key was stored, but it was not handed out, so the source must not name the key store as
  // its origin.
  EXPECT_EQ(src->key_source(), KeySource::NotSet);
  // Nothing is rolled back: the stored key is found (not replaced) by the next start.
  const auto stored = store_->peek(master_key_service, workspace);
  ASSERT_TRUE(stored);
  // The second attempt finds the entry, skips the creation and fails at the marker again. The
  // count of sets therefore stays at 1 and the stored bytes are unchanged.
  auto retry = src->load_or_create();
  ASSERT_FALSE(retry);
  EXPECT_EQ(store_->calls().set, 1);
  EXPECT_EQ(store_->peek(master_key_service, workspace), stored);
}

TEST_F(MasterKeyTest, FallbackKeyFileIsPrivateExclusiveAndStable) {
  // Neither of the two folders exists yet, so creating the key file has to create them as well.
  key_file_ = dir_ / "nested" / "data" / "master.key";
  marker_ = key_file_;
  // The += operator appends to the file name itself; the / operator would turn the suffix into a
  // file below master.key.
  marker_ += ".in-os-keystore";
  auto src = source(true);
  store_->fail_get(unreachable);
  auto key = src->load_or_create();
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(master_key_from_file_in_use(*src));
  EXPECT_EQ(read_key_file(), core::Bytes(key->view().begin(), key->view().end()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the owner may read
  // and write, nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file_.parent_path().c_str(), &st), 0);
  // The folder that holds the key file must be closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The store is still set to fail, but the key file now exists and is used before the store is
  // asked.
  auto again = src->load_or_create();
  ASSERT_TRUE(again);
  EXPECT_EQ(core::Bytes(again->view().begin(), again->view().end()), read_key_file());
}

TEST_F(MasterKeyTest, KeyFileCreationTightensAWideFolder) {
  // Owner everything, group and others read and enter: mode 0755, which the creation of the key
  // file has to narrow to 0700.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                            fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::replace);
  auto key = master_key_file_load_or_create(key_file_);
  ASSERT_TRUE(key) << key.error();
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MasterKeyTest, KeyFileThatCannotBeReadOrWritten) {
  // A folder cannot be read as a file even by root, whereas a file without read permission would
  // still open for root and the test would depend on who runs it.
  fs::create_directories(key_file_);  // a folder where the key file should be
  auto unreadable = master_key_file_load_or_create(key_file_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text.starts_with(
      "cannot read master key file " + key_file_.string() + ": "));
  fs::remove_all(key_file_);

  // Not there, and nothing can be created there (not even by root).
  const fs::path uncreatable = "/proc/self/pellacrest-master.key";
  auto unwritable = master_key_file_load_or_create(uncreatable);
  ASSERT_FALSE(unwritable);
  // A missing file is not a read error: the function goes on to create it, so the message is about
  // writing.
  EXPECT_TRUE(unwritable.error().text.starts_with(
      "cannot write master key file " + uncreatable.string() + ": "))
      << unwritable.error();
}

// A row has one of three outcomes, tried in this order: a key from the given source, a success
// without a key, or an error. Kind and text count only when neither found nor none_answer is set.
struct ExistingCase {
  const char* name;
  std::function<void(MasterKeyTest&, FakeKeyStore&)> arrange;
  bool fallback = false;
  // found: a key from this source; none_answer: no key; else the error kind and text.
  std::optional<KeySource> found;
  bool none_answer = false;
  Kind kind = {};
  std::string text = {};
};

TEST_F(MasterKeyTest, LoadExistingDecisionTable) {
  const std::string kf = key_file_.string();
  // The rows differ from load_or_create where that would make a key. With nothing anywhere, or
  // with an unreachable store, no marker and the fallback on, the answer is a success without a
  // key. With the fallback off the unreachable store is an error, since nobody can tell whether an
  // entry exists.
  const std::vector<ExistingCase> cases{
      {"key file", [](MasterKeyTest& t, FakeKeyStore&) { t.write_key_file(bytes_of(32, 3)); },
       false, KeySource::KeyFile},
      {"key file of the wrong length",
       [](MasterKeyTest& t, FakeKeyStore&) { t.write_key_file(bytes_of(31, 3)); }, false,
       std::nullopt, false, Kind::vault,
       "master key file " + kf + " must contain exactly 32 bytes"},
      {"unreachable with marker",
       [](MasterKeyTest& t, FakeKeyStore& s) {
         // As with load_or_create, the marker outweighs the fallback: answering "no key" here
         // would hide a key that is merely out of reach.
         s.fail_get(unreachable);
         t.touch_marker();
       },
       true, std::nullopt, false, Kind::keystore_unavailable,
       "the master key is kept in the OS key store, which cannot be reached "
       "now (key store platform failure: no session bus)"},
      {"unreachable, no marker, fallback on",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_get(unreachable); }, true, std::nullopt, true},
      {"unreachable, no marker, fallback off",
       [](MasterKeyTest&, FakeKeyStore& s) { s.fail_get(unreachable); }, false, std::nullopt,
       false, Kind::keystore_unavailable,
       "key store platform failure: no session bus"},
      {"failed entry", [](MasterKeyTest&, FakeKeyStore& s) { s.fail_get(failed); }, false,
       std::nullopt, false, Kind::vault, "more than one key store entry matches"},
      {"no entry, marker", [](MasterKeyTest& t, FakeKeyStore&) { t.touch_marker(); }, false,
       std::nullopt, false, Kind::key_lost, ""},
      {"nothing anywhere", [](MasterKeyTest&, FakeKeyStore&) {}, false, std::nullopt, true},
      {"an entry", [](MasterKeyTest& t, FakeKeyStore&) { t.put_entry(bytes_of(32, 9)); }, false,
       KeySource::OsKeyStore},
      {"a short entry", [](MasterKeyTest& t, FakeKeyStore&) { t.put_entry(bytes_of(16, 9)); },
       false, std::nullopt, false, Kind::vault,
       "key store entry for the hub master key must hold exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source(c.fallback);
    c.arrange(*this, *store_);
    // Taken after arrange, because some rows put the marker there themselves.
    const bool marker_before = fs::exists(marker_);
    auto key = src->load_existing();
    if (c.found) {
      ASSERT_TRUE(key) << key.error();
      ASSERT_TRUE(key->has_value());
      EXPECT_EQ((*key)->size(), 32u);
      EXPECT_EQ(src->key_source(), *c.found);
    } else if (c.none_answer) {
      ASSERT_TRUE(key) << key.error();
      EXPECT_FALSE(key->has_value());
      // An answer without a key leaves the source unset, just as an error does in load_or_create.
      EXPECT_EQ(src->key_source(), KeySource::NotSet);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().kind, c.kind);
      EXPECT_EQ(key.error().text, c.text);
    }
    // load_existing never creates anything.
    EXPECT_EQ(fs::exists(marker_), marker_before);
    EXPECT_EQ(store_->calls().set, 0);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(MasterKeyTest, LoadExistingReportsAKeyFileItCannotRead) {
  auto src = source();
  fs::create_directories(key_file_);
  auto key = src->load_existing();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().text.starts_with("cannot read master key file " +
                                                key_file_.string() + ": "));
  // A key file that cannot be read ends the load. Going on to the key store as if there were no
  // file could return a different key.
  EXPECT_EQ(store_->calls().get, 0);
}

TEST_F(MasterKeyTest, DropFileRemovesWhatThereIs) {
  struct Case {
    const char* name;
    // Empty means that the delete in the key store succeeds.
    std::optional<KeyStoreFailure> delete_failure;
    bool files;
    std::optional<Kind> failure;  // none: success
  };
  const std::vector<Case> cases{
      {"nothing to remove", std::nullopt, false, std::nullopt},
      {"entry and both files", std::nullopt, true, std::nullopt},
      {"key store unreachable still removes the files", unreachable, true, std::nullopt},
      {"a failed entry is reported after the files are gone", failed, true, Kind::vault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source();
    if (c.files) {
      // The entry lands in the fake of the source built just above; each case has its own fake, so
      // nothing carries over.
      put_entry(bytes_of(32, 5));
      write_key_file(bytes_of(32, 5));
      touch_marker();
    }
    // Set in every case, with an empty value for a delete that should work.
    store_->fail_delete(c.delete_failure);
    auto dropped = src->drop_file();
    if (!c.failure) {
      EXPECT_TRUE(dropped) << dropped.error();
    } else {
      ASSERT_FALSE(dropped);
      EXPECT_EQ(dropped.error().kind, *c.failure);
      EXPECT_EQ(dropped.error().text, "more than one key store entry matches");
    }
    // Checked after failures too: the files go even when the key store refuses. A failed entry is
    // still reported afterwards, while an unreachable store counts as success.
    EXPECT_FALSE(fs::exists(key_file_));
    EXPECT_FALSE(fs::exists(marker_));
    // The entry is gone only if the delete went through. With an unreachable store it stays, so
    // the size is not checked then.
    if (!c.delete_failure) {
      EXPECT_EQ(store_->size(), 0u);
    }
  }
}

TEST_F(MasterKeyTest, DropFileAnswersTheFirstRemovalFailure) {
  auto src = source();
  // The content matters: an empty folder could be removed like a file, and the failure would not
  // occur.
  fs::create_directories(key_file_ / "inside");  // a non-empty folder cannot be unlinked
  touch_marker();
  auto dropped = src->drop_file();
  ASSERT_FALSE(dropped);
  // The message names the key file and not the marker. What became of the marker is not checked
  // here.
  EXPECT_TRUE(dropped.error().text.starts_with("cannot remove " +
                                                    key_file_.string() + ": "))
      << dropped.error();
}

TEST(MasterKeyConfig, WorkspaceIdsThatCannotNameAnEntry) {
  const fs::path key_file = "/nonexistent/master.key";
  // The two rows that begin with the byte c2 show why the text must be decoded before it is
  // judged. The bytes c2 85 give 2 * 64 + 5 = 133, which is U+0085 and refused; c2 a0 give 2 * 64
  // + 32 = 160, which is U+00A0 and accepted. Tab, newline and 0x7f are control characters in
  // plain ASCII.
  const std::vector<std::pair<std::string, bool>> cases{
      {"", false},
      {"bz\tlocal", false},
      {"bz_local\n", false},
      {"bz\x7f", false},
      {"bz\xc2\x85", false},     // U+0085, a C1 control
      {"bz\xc2\xa0x", true},     // U+00A0 is not a control character
      {"bz_\xe6\x97\xa5", true}, // any other text
      {"bz\xff", false},         // not UTF-8 at all
  };
  for (const auto& [id, accepted] : cases) {
    auto made = master_key_source_config(id, key_file, std::make_unique<FakeKeyStore>(), false);
    EXPECT_EQ(made.has_value(), accepted) << id;
    if (!made) {
      EXPECT_EQ(made.error().kind, Kind::invalid_config);
      EXPECT_EQ(made.error().text, "workspace id must be non-empty without control characters");
    } else {
      // The folder does not exist, yet the source is made: building it needs no file access, and
      // the marker path is the key file name plus the suffix.
      EXPECT_EQ((*made)->marker_file(), fs::path("/nonexistent/master.key.in-os-keystore"));
    }
  }
}

TEST(MasterKeyConfig, AHubResetCanNeverDeleteTheReceiversKey) {
  auto shared = std::make_shared<FakeKeyStore>();
  // A key store shared by both sources, as the OS store is.
  struct Shared final : KeyStore {
    // A source takes sole ownership of its store, so each one gets a wrapper of its own, and the
    // wrappers forward to one fake that outlives them.
    std::shared_ptr<FakeKeyStore> s;
    explicit Shared(std::shared_ptr<FakeKeyStore> p) : s(std::move(p)) {}
    std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(
        std::string_view a, std::string_view b) override { return s->get(a, b); }
    std::expected<void, KeyStoreFailure> set(std::string_view a, std::string_view b,
                                             core::ByteView c) override { return s->set(a, b, c); }
    std::expected<void, KeyStoreFailure> delete_entry(std::string_view a,
                                                      std::string_view b) override {
      return s->delete_entry(a, b);
    }
  };
  // A known key is planted under the receiver's account, so the load below can show that it was
  // found and not newly created.
  shared->put(master_key_service, receiver_key_account, bytes_of(32, 0x42));

  // The hub is refused this name in either letter case, so spelling it differently is no way
  // around the rule.
  for (const std::string id : {"receiver-v1", "Receiver-V1"}) {
    auto hub = master_key_config_default(id, "/tmp/none/master.key",
                                         std::make_unique<Shared>(shared));
    // The refusal comes when the source is built, before there is an object whose drop_file could
    // reach the entry.
    ASSERT_FALSE(hub) << id;
    EXPECT_EQ(hub.error().kind, Kind::invalid_config);
  }

  const auto dir = fs::temp_directory_path() / ("pellacrest-receiver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto receiver =
      master_key_config_receiver(dir / "receiver-master.key", std::make_unique<Shared>(shared));
  ASSERT_TRUE(receiver);
  EXPECT_EQ((*receiver)->workspace_id(), receiver_key_account);
  auto key = (*receiver)->load_or_create();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(core::Bytes(key->view().begin(), key->view().end()), bytes_of(32, 0x42));

  // An ordinary workspace id is accepted with the same store behind it, which puts both accounts
  // within reach of one backend.
  auto hub = master_key_config_default("bz_local", dir / "master.key",
                                       std::make_unique<Shared>(shared));
  ASSERT_TRUE(hub);
  ASSERT_TRUE((*hub)->drop_file());
  // The hub's reset deletes by its own account, so the receiver's entry in the shared store has to
  // survive.
  EXPECT_TRUE(shared->peek(master_key_service, receiver_key_account));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pellacrest::platform
