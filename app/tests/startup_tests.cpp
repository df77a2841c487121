#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "app/shell/identities.hpp"
#include "app/shell/process_entry.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/tests/single_instance_test_support.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::app {
namespace {

using namespace std::chrono_literals;
using platform::testing::Child;
using platform::testing::TempProfile;
namespace fs = std::filesystem;

constexpr std::string_view kIdentifier = "com.brightmantle.pellacrest.hub";
const std::string kValid = "dv_Abcdefghijklmnopqrs-_9";

TEST(StartupIdentities, WorkspaceAndDeviceIdForms) {
  EXPECT_EQ(workspace_id_from(nullptr), "bz_local");
  EXPECT_EQ(workspace_id_from("\xff"), "bz_local");
  EXPECT_EQ(workspace_id_from(" team a "), " team a ") << "used as set, blanks included";
  EXPECT_EQ(workspace_id_from(""), "");
  struct Ws {
    std::string id;
    bool valid;
  } workspaces[] = {{"bz_local", true}, {" x ", true}, {"équipe", true}, {"", false},
                    {"a\tb", false},    {"a\x7f", false}, {"a\xc2\x85", false}, {"a\xc2\xa0", true}};
  for (const auto& w : workspaces) EXPECT_EQ(workspace_id_valid(w.id), w.valid) << w.id;

  struct Dv {
    std::string text;
    bool valid;
  } devices[] = {
      {kValid, true},
      {"dv_" + std::string(21, 'a'), false},
      {"dv_" + std::string(23, 'a'), false},
      {"DV_" + std::string(22, 'a'), false},
      {"dv_" + std::string(21, 'a') + "+", false},
      {"dv_" + std::string(21, 'a') + "=", false},
      {" " + kValid, false},
      {"dv-" + std::string(22, 'a'), false},
  };
  for (const auto& d : devices) EXPECT_EQ(device_id_valid(d.text), d.valid) << d.text;

  // Every character of the URL-safe alphabet turns up, and nothing else.
  std::set<std::string> ids;
  std::set<char> chars;
  for (int i = 0; i < 300; ++i) {
    std::string id = device_id_new();
    ASSERT_TRUE(device_id_valid(id)) << id;
    ids.insert(id);
    chars.insert(id.begin() + 3, id.end());
  }
  EXPECT_EQ(ids.size(), 300u);
  EXPECT_EQ(chars.size(), 64u);
}

std::string slurp(const fs::path& p) { return Child::slurp(p); }

TEST(StartupIdentities, DeviceIdFileRules) {
  TempProfile profile;
  fs::path data = profile.data() / "app";
  fs::path file = data / "device-id.txt";

  EXPECT_EQ(resolve_device_id(("  " + kValid + "\n ").c_str(), data), kValid);
  EXPECT_FALSE(fs::exists(data)) << "the variable's id is never stored";

  std::string made = resolve_device_id("dv_short", data);
  EXPECT_TRUE(device_id_valid(made));
  EXPECT_EQ(slurp(file), made) << "25 bytes, no line break";
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(resolve_device_id(nullptr, data), made) << "the next start keeps it";

  struct Case {
    const char* what;
    std::string content;
    bool kept;
  } cases[] = {
      {"a line break after a valid id", kValid + "\r\n", true},
      {"a capital prefix", "DV_" + kValid.substr(3), false},
      {"23 characters", kValid + "x", false},
      {"torn", kValid.substr(0, 12), false},
      {"not UTF-8", kValid + "\xff", false},
      {"very long", std::string(100000, ' ') + kValid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content; }
    std::string id = resolve_device_id(nullptr, data);
    EXPECT_EQ(id == kValid, c.kept);
    EXPECT_EQ(slurp(file), c.kept ? c.content : id);
  }

  // The file is replaced, never written in place: another name of the old file keeps its bytes.
  fs::path planted = profile.root / "planted.txt";
  { std::ofstream(planted) << "not an id"; }
  fs::remove(file);
  fs::create_hard_link(planted, file);
  std::string fresh = resolve_device_id(nullptr, data);
  EXPECT_EQ(slurp(planted), "not an id");
  EXPECT_EQ(slurp(file), fresh);

  // A FIFO in its place is not waited on.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::string after_fifo = resolve_device_id(nullptr, data);
  EXPECT_EQ(slurp(file), after_fifo);

  // No data folder, or one that cannot be made: a new id each time, used all the same.
  EXPECT_NE(resolve_device_id(nullptr, std::nullopt), resolve_device_id(nullptr, std::nullopt));
  { std::ofstream(profile.root / "a-file") << "x"; }
  EXPECT_TRUE(device_id_valid(resolve_device_id(nullptr, profile.root / "a-file" / "app")));
}

// ---- the real program ----

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest"; }

Child start_program(const TempProfile& profile, std::vector<std::string> args, std::vector<std::string> extra = {}) {
  auto env = profile.env(kIdentifier);
  env.insert(env.end(), extra.begin(), extra.end());
  return Child::spawn(program(), std::move(args), env, {"DISPLAY", "WAYLAND_DISPLAY"});
}

using pellacrest::testing::wait_until;

// A quit is done within 1 s; half a second more for a loaded machine under the sanitizers.
constexpr auto kQuitBound = 1500ms;

// Whether a running copy takes later starts: its abstract socket listens.
bool listening(const platform::single_instance::Paths& paths) {
  return slurp("/proc/net/unix").find(" @" + paths.socket + "\n") != std::string::npos;
}
bool instance_listening(const TempProfile& profile) {
  return listening(platform::single_instance::instance_paths(kIdentifier, profile.getenv()));
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(StartupProcess, DeviceIdOfTheFirstStartIsKept) {
  TempProfile profile;
  fs::path data = profile.data() / kIdentifier;
  fs::path file = data / "device-id.txt";
  auto first = start_program(profile, {});
  ASSERT_TRUE(wait_until([&] { return fs::exists(file); }, 20s)) << first.finish(SIGTERM).err;
  EXPECT_EQ(first.finish(SIGTERM).code, 0);
  std::string id = slurp(file);
  EXPECT_EQ(id.size(), 25u);
  EXPECT_TRUE(id.starts_with("dv_")) << id;
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(data / "pellacrest-hub.lock")) << "the hub opened its data folder";

  // A planted invalid file behind a hard link is replaced; its other name keeps the bytes.
  fs::path planted = profile.root / "planted";
  { std::ofstream(planted) << "dv_bad"; }
  fs::remove(file);
  fs::create_hard_link(planted, file);
  auto second = start_program(profile, {});
  ASSERT_TRUE(wait_until([&] { return slurp(file).size() == 25; }, 20s)) << second.finish(SIGTERM).err;
  EXPECT_EQ(second.finish(SIGTERM).code, 0);
  EXPECT_EQ(slurp(planted), "dv_bad");

  TempProfile other;
  auto given = start_program(other, {}, {"KESTO_DEVICE_ID=  " + kValid + "  "});
  ASSERT_TRUE(wait_until([&] { return instance_listening(other); }, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(given.finish(SIGTERM).code, 0);
  EXPECT_FALSE(fs::exists(other.data() / kIdentifier / "device-id.txt"));
}

TEST(StartupProcess, AnEmptyWorkspaceIdKeepsTheHubOffTheDisk) {
  TempProfile profile;
  fs::path data = profile.data() / kIdentifier;
  auto run = start_program(profile, {}, {"KESTO_WORKSPACE_ID="});
  ASSERT_TRUE(wait_until([&] { return fs::exists(data / "logs" / "pellacrest-receiver.log"); }, 20s))
      << run.finish(SIGTERM).err;
  EXPECT_EQ(run.finish(SIGTERM).code, 0);
  EXPECT_TRUE(device_id_valid(slurp(data / "device-id.txt")));
  EXPECT_FALSE(fs::exists(data / "pellacrest-hub.lock")) << "the hub ran in memory";
}

TEST(StartupProcess, ALaterCopyForwardsAndExitsAndAKilledFirstCopyFreesTheLock) {
  TempProfile profile;
  auto first = start_program(profile, {"--hidden"});
  ASSERT_TRUE(wait_until([&] { return fs::exists(profile.data() / kIdentifier / "device-id.txt"); }, 20s))
      << first.finish(SIGTERM).err;
  ASSERT_TRUE(wait_until([&] { return instance_listening(profile); }, 20s));
  EXPECT_TRUE(fs::exists(profile.data() / kIdentifier / fmt::format("{}-sim.lock", kIdentifier)))
      << "the lock lives in the data folder itself";

  auto later = start_program(profile, {"pellacrest://pair?c=abc&s=1"});
  auto forwarded = later.wait();
  EXPECT_EQ(forwarded.code, 0);
  EXPECT_LT(forwarded.took, 1500ms);
  EXPECT_EQ(forwarded.err, "") << "a later copy opens no display and writes nothing";

  // The scheme is registered by the first copy.
  std::string entry = slurp(profile.data() / "applications" / fmt::format("{}.desktop", kIdentifier));
  EXPECT_NE(entry.find(fmt::format("Exec=\"{}\" %u\n", program().string())), std::string::npos) << entry;
  EXPECT_NE(slurp(profile.config() / "mimeapps.list")
                .find(fmt::format("x-scheme-handler/pellacrest={}.desktop;", kIdentifier)),
            std::string::npos);

  EXPECT_EQ(first.finish(SIGKILL).code, 128 + SIGKILL);
  auto next = start_program(profile, {});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(::waitpid(next.pid, nullptr, WNOHANG), 0) << "still running: it is the first copy now";
  auto ended = next.finish(SIGTERM);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(instance_listening(profile)) << "its socket goes at exit";
}

// A later start that reaches no running copy (the lock is held, nobody listens) says so and
// exits non-zero: its link went nowhere, and nothing of the program ran.
TEST(StartupProcess, ALaterStartThatReachesNobodySaysSo) {
  TempProfile profile;
  const auto paths = platform::single_instance::instance_paths(kIdentifier, profile.getenv());
  ASSERT_EQ(platform::single_instance::check_folder(paths), std::nullopt);
  const int lock = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto later = start_program(profile, {"pellacrest://pair?c=abc&s=1"}).wait();
  ::close(lock);
  EXPECT_EQ(later.code, kExitNotForwarded);
  EXPECT_NE(later.err.find("single_instance detected an existing instance mutex"), std::string::npos) << later.err;
  EXPECT_NE(later.err.find(std::string(kNotForwardedLine) + "\n"), std::string::npos) << later.err;
  EXPECT_EQ(later.err.find("headless backend"), std::string::npos) << later.err;
}

// Two starts whose runtime folders differ (two sessions, a changed XDG_RUNTIME_DIR) meet on the
// data folder's lock: one receiver runs, and the second start's link reaches it.
TEST(StartupProcess, TwoRuntimeFoldersOneReceiver) {
  TempProfile profile;
  fs::path log = profile.data() / kIdentifier / "logs" / "pellacrest-receiver.log";
  auto first = start_program(profile, {"--hidden"});
  ASSERT_TRUE(wait_until([&] { return instance_listening(profile) && count_of(slurp(log), "\"app.start\"") == 1; }, 20s))
      << first.finish(SIGTERM).err;

  fs::path other_run = profile.root / "run-other";
  fs::create_directory(other_run);
  fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
  auto env = profile.env(kIdentifier);
  for (auto& v : env)
    if (v.starts_with("XDG_RUNTIME_DIR=")) v = "XDG_RUNTIME_DIR=" + other_run.string();
  auto later = Child::spawn(program(), {"pellacrest://room?r=9"}, env, {"DISPLAY", "WAYLAND_DISPLAY"}).wait();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(later.err, "");
  std::this_thread::sleep_for(1000ms);
  auto ended = first.finish(SIGTERM);
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_EQ(count_of(slurp(log), "\"app.start\""), 1u) << slurp(log);
  EXPECT_TRUE(fs::is_empty(other_run)) << "nothing was made in the second runtime folder";
}

// A stop signal ends the program within 1 s, whatever it started with and however far its start
// has come: every task ends on its abort, no drain has to cut one, and no start step waits out
// its own limit first.
TEST(StartupProcess, QuitEndsEveryTaskInEveryStartState) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> extra;
    bool data = true;
    // Zero: once the start has settled.
    std::chrono::milliseconds stop_after{0};
  } cases[] = {
      {"a plain start", {}, {}},
      {"hidden, with a pair link", {"--hidden", "pellacrest://pair?c=abc&s=1"}, {}},
      {"the hub in memory", {"--hidden"}, {"KESTO_WORKSPACE_ID="}},
      {"on-site restore that fails", {"--hidden"}, {}},
      {"no data folder", {}, {}, false},
      {"stopped 0.3 s after the start", {}, {}, true, 300ms},
      {"stopped 1 s after the start", {}, {}, true, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempProfile profile;
    fs::path data = profile.data() / kIdentifier;
    auto env = profile.env(kIdentifier);
    if (std::string_view(c.what) == "on-site restore that fails") {
      // A first run writes the configuration; on-site mode is then switched on in it, so the
      // next start restores it (and fails: the receiver is not paired).
      auto once = Child::spawn(program(), {"--hidden"}, env, {"DISPLAY", "WAYLAND_DISPLAY"});
      ASSERT_TRUE(wait_until([&] { return fs::exists(data / "receiver-config.json"); }, 30s)) << once.finish(SIGTERM).err;
      EXPECT_EQ(once.finish(SIGTERM).code, 0);
      auto config = nlohmann::ordered_json::parse(slurp(data / "receiver-config.json"));
      config["onsite"]["enabled"] = true;
      std::ofstream(data / "receiver-config.json") << config.dump(2) << "\n";
    }
    env.insert(env.end(), c.extra.begin(), c.extra.end());
    std::vector<std::string> drop{"DISPLAY", "WAYLAND_DISPLAY"};
    if (!c.data) {
      std::erase_if(env, [](const std::string& v) { return v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME="); });
      drop.insert(drop.end(), {"HOME", "XDG_DATA_HOME"});
    }
    auto run = Child::spawn(program(), c.args, env, drop);
    if (c.stop_after > 0ms) {
      // Before the loader is done no handler can exist (0.3 s and more under the sanitizers).
      ASSERT_TRUE(wait_until([&] { return pellacrest::testing::catches_signal(run.pid, SIGTERM); }, 20s))
          << run.finish(SIGKILL).err;
      std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now(), run.started + c.stop_after));
    } else {
      // Settled: the later-start socket listens (a copy without a data folder has it too) and,
      // with a data folder, the receiver has logged its start.
      const std::string run_folder = profile.run().string();
      const auto paths = c.data ? platform::single_instance::instance_paths(kIdentifier, profile.getenv())
                                : platform::single_instance::instance_paths(kIdentifier, [&](const char* n) -> const char* {
                                    return std::string_view(n) == "XDG_RUNTIME_DIR" ? run_folder.c_str() : nullptr;
                                  });
      ASSERT_TRUE(wait_until([&] {
        const std::string app_start = c.data ? slurp(data / "logs" / "pellacrest-receiver.log") : "\"app.start\"";
        return listening(paths) && app_start.find("\"app.start\"") != std::string::npos;
      }, 30s)) << run.finish(SIGTERM).err;
      std::this_thread::sleep_for(1000ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto ended = run.finish(SIGTERM);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_EQ(ended.err.find("were cut"), std::string::npos) << ended.err;
    // Within 1 s, to the process's own end; the rest is for a loaded machine under the sanitizers.
    EXPECT_LT(took, kQuitBound);
  }
}

}  // namespace
}  // namespace pellacrest::app
