// The Linux layers of the receiver's system operations: the autostart entry read back by
// GLib, the file manager's ShowItems and logind's sleep inhibitor on private buses.
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/autostart/autostart.hpp"
#include "platform/keep_awake/keep_awake.hpp"
#include "platform/reveal/reveal.hpp"
#include "tests/support/dbusmock.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the earlier state back at its end. The name
// is kept as a bare pointer, so it must outlive the guard; the tests pass literals.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. A
    // variable that was unset leaves old_ empty, so the destructor removes it instead of setting
    // it to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Autostart, EntryStartsTheProgramHiddenWhateverItsPath) {
  const fs::path root = fs::temp_directory_path() / ("pellacrest-autostart-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The folder name holds the characters that Exec quoting must escape or double, with spaces
  // besides, so a slip in either escaping layer changes the path that gets started.
  const fs::path program = root / "my \"odd\" $dir `x` \\ 50%" / "pellacrest receiver";
  const fs::path out = root / "argv.txt";
  fs::create_directories(program.parent_path());
  {
    // The script writes its own path and then each argument on a line of its own. The block closes
    // the stream before the launch, since Linux can refuse to execute a file still open for
    // writing.
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" << out.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  autostart::XdgAutostart entry(root / "config");
  ASSERT_TRUE(entry.set(true, program));
  const fs::path file = root / "config" / "autostart" / "pellacrest-receiver.desktop";
  ASSERT_EQ(entry.entry_path(), file);

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  ASSERT_NE(info, nullptr) << slurp(file);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(info);
  // The launch does not wait for the script, so the test polls for about 5 s (100 times 50 ms).
  // The shell creates the file before printf fills it, hence the further 100 ms.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(slurp(out), program.string() + "\n--hidden\n");

  // Off removes the entry; off again still succeeds.
  EXPECT_TRUE(entry.set(false, program));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(entry.set(false, program));
  EXPECT_FALSE(autostart::XdgAutostart(std::nullopt).set(true, program));
  fs::remove_all(root);
}

TEST(FileReveal, ShowItemsAsksTheFileManagerForTheFile) {
  testing::DbusMock mock("filemanager");
  REQUIRE_PEER(mock.available(), "dbus-daemon and python3-dbusmock (packages dbus, python3-dbusmock)");
  EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", mock.address());
  const fs::path file = fs::temp_directory_path() / ("pellacrest reveal " + std::to_string(::getpid()) + ".txt");
  std::ofstream(file) << "x";
  reveal::DesktopFileReveal reveal;
  ASSERT_TRUE(reveal.show_in_folder(file));
  const std::string log = mock.call_log();
  // The spaces must arrive as %20; the search text stops just before the process id.
  EXPECT_NE(log.find("ShowItems [\"file://" + file.parent_path().string() + "/pellacrest%20reveal%20"),
            std::string::npos)
      << log;
  fs::remove(file);
}

TEST(KeepAwake, LogindHoldsOneSleepLockWhileOn) {
  testing::DbusMock mock("logind");
  REQUIRE_PEER(mock.available(), "dbus-daemon and python3-dbusmock (packages dbus, python3-dbusmock)");
  EnvGuard bus("DBUS_SYSTEM_BUS_ADDRESS", mock.address());
  const std::string held = "sleep:idle|Pellacrest Receiver|Receiving files|block\n";
  // Polls for about 1 s (50 times 20 ms), then reads once more, so a failed check prints what is
  // really held.
  auto wait_for = [&](const std::string& expected) {
    for (int i = 0; i < 50 && mock.logind_inhibitors() != expected; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return mock.logind_inhibitors();
  };
  {
    keep_awake::KeepAwakeThread thread(std::make_unique<keep_awake::LogindInhibitor>());
    thread.send(true);
    // A repeated on must not take a second lock: the expected text is a single line, which two
    // locks would not equal.
    thread.send(true);
    thread.drain();
    EXPECT_EQ(wait_for(held), held);
    thread.send(false);
    thread.drain();
    EXPECT_EQ(wait_for(""), "");
    thread.send(true);
    thread.drain();
    EXPECT_EQ(wait_for(held), held);
  }
  // Ending the thread releases a lock still held.
  EXPECT_EQ(wait_for(""), "");
}

TEST(KeepAwake, NoLogindLeavesTheMachineAlone) {
  // Nothing listens at this path, so no bus can be reached; on must then leave no lock held.
  EnvGuard bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/pellacrest-bus");
  keep_awake::LogindInhibitor inhibitor;
  inhibitor.set(true);
  EXPECT_FALSE(inhibitor.held());
  inhibitor.set(false);
}

}  // namespace
}  // namespace pellacrest::platform
