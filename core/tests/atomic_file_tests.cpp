/*
 * Exercises atomic file writing, folder creation and renaming without replacement against a real
 * file system. Each test gets its own temporary folder from the fixture, writes through the
 * functions under test and reads the result back with plain streams. Failure cases check three
 * things together: the error code with its errno, the old content still in place, and no temporary
 * left behind. Some tests change process-wide state such as the umask, a resource limit or a
 * signal handler, and put it back before their first assertion on the results.
 */
#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellacrest::core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the pattern has to be a writable string, and dir_
    // is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "pellacrest-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing, and a failure to remove the folder does
    // not fail the test.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits: a regular file with st_mode 0100600 compares as 0600. Setuid,
    // setgid and sticky bits are kept, so an unexpected one shows up.
    return st.st_mode & 07777;
  }
  // Temporaries left anywhere below the test folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // Relies on temporaries having ".tmp-" in their name. If the writer's naming changes, this
      // must change too, or the list stays empty whatever is left behind.
      if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, CreatesMissingFoldersAndReplacesWholeFile) {
  const fs::path target = dir_ / "a" / "b" / "receiver-config.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\"v\":1}")).has_value());
  EXPECT_EQ(read(target), "{\"v\":1}");

  ASSERT_TRUE(write_file_atomic(target, as_bytes("x")).has_value());
  EXPECT_EQ(read(target), "x");  // shorter content leaves no tail of the old one

  ASSERT_TRUE(write_file_atomic(target, ByteView{}).has_value());
  EXPECT_EQ(read(target), "");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, FilesAre0600InA0700FolderWhateverTheUmask) {
  // A umask can only clear bits. With 0, a file requested as 0666 would stay 0666, and with 022 it
  // would become 0644, so neither mask can produce the expected 0600 by itself.
  const mode_t old_umask = ::umask(0);
  const fs::path secret = dir_ / "keys" / "receiver-secrets.bin";
  const fs::path plain = dir_ / "plain" / "channels.json";
  auto a = write_file_atomic(secret, as_bytes("sealed"), {.secret = true});
  ::umask(022);
  auto b = write_file_atomic(plain, as_bytes("{}"));
  ::umask(old_umask);
  // Checked only after the umask is restored, because a failing ASSERT returns at once and would
  // leave the changed mask to later tests.
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(secret.parent_path()), 0700u);
  // Plain files too: nothing the program writes is readable by other users.
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_EQ(mode_of(plain.parent_path()), 0700u);
}

TEST_F(AtomicFileTest, EnsureDirAcceptsExistingFolderRefusesFile) {
  EXPECT_TRUE(ensure_dir(dir_ / "x" / "y").has_value());
  EXPECT_TRUE(ensure_dir(dir_ / "x" / "y").has_value());
  // The trailing slash gives the path an empty last component, which must not count as another
  // folder to create.
  EXPECT_TRUE(ensure_dir(dir_ / "x" / "y/").has_value());
  put(dir_ / "file", "data");
  auto r = ensure_dir(dir_ / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().code, "create_dir_failed");
  EXPECT_EQ(r.error().os_error, ENOTDIR);
}

TEST_F(AtomicFileTest, FailuresGiveTheirCodeKeepTheOldContentAndLeaveNoTemporary) {
  put(dir_ / "file", "data");
  // The folder is not empty, so a rename cannot put a file in its place, and the file inside shows
  // that nothing was deleted to make room.
  fs::create_directories(dir_ / "occupied" / "inside");
  put(dir_ / "occupied" / "inside" / "keep", "k");
  put(dir_ / "existing.json", "old");

  struct Case {
    const char* name;
    fs::path target;
    AtomicWriteOptions options;
    const char* code;
    // 0 means that any nonzero errno will do; other values must match exactly.
    int os_error;
  };
  std::vector<Case> cases = {
      {"parent is a file", dir_ / "file" / "t.json", {}, "create_dir_failed", ENOTDIR},
      // A folder no file can be created in, even by root.
      {"folder refuses new files", "/proc/self/pellacrest-test.json", {}, "open_tmp_failed", 0},
      {"target is a folder", dir_ / "occupied", {}, "rename_failed", 0},
      {"target exists, no replace", dir_ / "existing.json", {.no_replace = true}, "rename_failed", EEXIST},
  };
  // Root bypasses permission bits and could write into this folder, so the case is added only for
  // other users.
  if (::geteuid() != 0) {
    fs::create_directory(dir_ / "readonly");
    fs::permissions(dir_ / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"read-only folder", dir_ / "readonly" / "t.json", {}, "open_tmp_failed", EACCES});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_file_atomic(c.target, as_bytes("new content"), c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_STREQ(r.error().code, c.code);
    EXPECT_NE(r.error().os_error, 0);
    if (c.os_error != 0) {
      EXPECT_EQ(r.error().os_error, c.os_error) << std::strerror(r.error().os_error);
    }
    EXPECT_TRUE(leftovers().empty());
  }
  // Read once after all the cases, so these files must have survived every failed write, not just
  // the one aimed at them.
  EXPECT_EQ(read(dir_ / "existing.json"), "old");
  EXPECT_EQ(read(dir_ / "occupied" / "inside" / "keep"), "k");
  EXPECT_EQ(read(dir_ / "file"), "data");
}

TEST_F(AtomicFileTest, ShortWriteIsWriteFailedAndTheTargetKeepsItsContent) {
  // A file size limit makes write() fail part way (EFBIG) without needing a full disk.
  const fs::path target = dir_ / "big.bin";
  put(target, "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default. With the signal ignored, the write returns EFBIG instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again. Of the 65536
  // bytes, 4096 fit under the limit, and writing beyond that fails.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big(64 * 1024, 'z');
  auto r = write_file_atomic(target, as_bytes(big));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler apply to the whole process, so both are restored before an assertion
  // can leave the test early.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().code, "write_failed");
  EXPECT_EQ(r.error().os_error, EFBIG);
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(AtomicFileTest, NoReplaceWritesWhenTheTargetIsAbsent) {
  // Counterpart of the EEXIST case above: the option refuses an existing target but must not get
  // in the way of a first write.
  const fs::path target = dir_ / "once.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("first"), {.no_replace = true}).has_value());
  EXPECT_EQ(read(target), "first");
}

TEST_F(AtomicFileTest, RenameNoReplaceMovesOnlyOntoNothing) {
  put(dir_ / "a", "A");
  put(dir_ / "b", "B");
  auto refused = rename_noreplace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_STREQ(refused.error().code, "rename_failed");
  EXPECT_EQ(refused.error().os_error, EEXIST);
  EXPECT_EQ(read(dir_ / "a"), "A");
  EXPECT_EQ(read(dir_ / "b"), "B");

  ASSERT_TRUE(rename_noreplace(dir_ / "a", dir_ / "c").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(read(dir_ / "c"), "A");

  // A missing source is told apart from an occupied destination by its errno, ENOENT rather than
  // EEXIST.
  auto missing = rename_noreplace(dir_ / "nothing", dir_ / "d");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverMixContent) {
  const fs::path target = dir_ / "shared.json";
  constexpr int kWriters = 6, kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer fills its 8192 bytes with its own letter, 'a' to 'f', so content from two
      // writers would show as a second letter. Together they make 6 × 40 = 240 writes to one
      // target.
      const std::string body(8192, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (!write_file_atomic(target, as_bytes(body))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = read(target);
  // Which writer finishes last is left open, so the content is compared with its own first byte.
  // The size check comes first because it also guarantees that this byte exists.
  ASSERT_EQ(final_content.size(), 8192u);
  EXPECT_EQ(final_content.find_first_not_of(final_content[0]), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace pellacrest::core
