/*
 * Tests the shell's start from inside and from outside. Two tests call functions directly, for the
 * refused environment variables and for the generated context with its content security policy.
 * The process tests start the built program through one helper, which gives it a private profile
 * and environment, redirects its standard streams, waits for its end and answers exit code and
 * texts. File and folder names come from this process's id, so runs must follow one another, and a
 * test can prepare the profile before its run.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/app_context.hpp"
#include "app/shell/process_entry.hpp"

extern char** environ;

namespace pellacrest::app {
namespace {

namespace fs = std::filesystem;

TEST(ShellEntry, RefusedVariablesInOrderEmptyPassesOver) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> refused;
  } cases[] = {
      {{}, std::nullopt},
      {{{"WEBVIEW2_USER_DATA_FOLDER", ""}}, std::nullopt},
      {{{"WEBVIEW2_USER_DATA_FOLDER", "x"}}, "WEBVIEW2_USER_DATA_FOLDER"},
      {{{"WEBVIEW2_USER_DATA_FOLDER", "x"}, {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "y"}},
       "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"},
      {{{"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", ""}, {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "/b"}},
       "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
  };
  for (const auto& c : cases) {
    // The lookup answers null for a variable that is not set and a pointer to "" for one set to
    // nothing; both must count as not refused. The pointer stays valid because the case's map
    // outlives the call.
    auto got = refused_environment_variable([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.refused);
  }
  // The sentence carries no line break here; the process test below expects the same wording
  // followed by one, so whoever prints it adds the break.
  EXPECT_EQ(format_webview2_env_refusal("WEBVIEW2_USER_DATA_FOLDER"),
            "Pellacrest Receiver: WEBVIEW2_USER_DATA_FOLDER is not allowed in a release build.");
}

TEST(ShellContext, MainPolicyAndFixedValues) {
  std::string csp = main_content_security_policy();
  EXPECT_NE(csp.find("script-src 'self' 'wasm-unsafe-eval' blob:;"), std::string::npos) << csp;
  EXPECT_NE(csp.find("worker-src 'self' blob:;"), std::string::npos);
  // The quotes matter in this search: 'wasm-unsafe-eval' contains unsafe-eval, but not with a
  // quote directly before it, so the allowed source does not trip the check.
  EXPECT_EQ(csp.find("'unsafe-eval'"), std::string::npos);
  EXPECT_EQ(csp.find("localhost:"), std::string::npos);
  EXPECT_EQ(csp.substr(0, 20), "default-src 'self' p");
  EXPECT_NE(csp.back(), ';');
  EXPECT_EQ(csp.find(".localhost"), std::string::npos) << "no loopback http forms";

  platform::desktop::AssetTable empty;
  AppContext context = generated_context(empty);
  EXPECT_EQ(context.identifier, "com.brightmantle.pellacrest.hub");
  EXPECT_EQ(context.version, "0.1.0");
  EXPECT_EQ(context.package.package_name, "kesto-desktop-hub");
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"pellacrest"});
  auto config = context.framework_config();
  EXPECT_EQ(config.access.grants.size(), 62u);
  EXPECT_EQ(config.main_csp, csp);
}

// Runs the built program with extra environment; answers the exit code, standard output and
// standard error.
struct Run {
  // -1 stands for no exit code: the spawn failed or a signal ended the program.
  int code = -1;
  std::string out;
  std::string err;
};

// Standard input: the text (none: /dev/null); standard output: a pipe nobody reads when closed.
struct RunIo {
  std::optional<std::string> input;
  bool output_closed = false;
};

// A file that is not there reads as an empty string, which run_program relies on when standard
// output went to a pipe and no out file was written.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Run run_program(std::vector<std::string> args, std::vector<std::string> env_extra,
                std::optional<std::chrono::milliseconds> terminate_after = std::nullopt,
                bool drop_display = false, const RunIo& io = {}) {
  fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "pellacrest";
  fs::path err_file = fs::temp_directory_path() / fmt::format("pellacrest-shell-{}.err", getpid());
  fs::path out_file = fs::temp_directory_path() / fmt::format("pellacrest-shell-{}.out", getpid());
  fs::path in_file = fs::temp_directory_path() / fmt::format("pellacrest-shell-{}.in", getpid());
  if (io.input) std::ofstream(in_file, std::ios::binary) << *io.input;
  args.insert(args.begin(), exe.string());
  // argv points into the strings of args, so the program's path had to be inserted first; a later
  // insert could move the strings and leave dangling pointers.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // A private profile: the program takes a lock and registers its scheme under these folders.
  std::string profile = (fs::temp_directory_path() / fmt::format("pellacrest-shell-{}.profile", getpid())).string();
  // Folders that exist already are kept with their content, so a test may put something into the
  // profile before the run.
  fs::create_directories(profile + "/run");
  fs::permissions(profile + "/run", fs::perms::owner_all);
  for (auto var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
    env_extra.push_back(fmt::format("{}={}/{}", var, profile, std::string_view(var) == "XDG_RUNTIME_DIR" ? "run" : var));
  }
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    // Inherited entries with these names are dropped: a second HOME= would leave two values for
    // one name, and a WEBVIEW2_ variable from the tester's shell could make the program refuse to
    // start.
    if (v.starts_with("WEBVIEW2_") || v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
    if (drop_display && (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY="))) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Error output goes to a file and not a pipe, so the program cannot block on a full pipe while
  // the parent sits in waitpid.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, io.input ? in_file.c_str() : "/dev/null", O_RDONLY, 0);
  int unread[2] = {-1, -1};
  if (io.output_closed && ::pipe2(unread, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_adddup2(&actions, unread[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (unread[0] >= 0) ::close(unread[0]);  // no reader: a write fails with EPIPE
  pid_t pid = 0;
  Run run;
  const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (unread[1] >= 0) ::close(unread[1]);
  if (spawned != 0) return run;
  if (terminate_after) {
    std::this_thread::sleep_for(*terminate_after);
    // A child that ended before this stays a zombie until waitpid below, so its pid cannot have
    // passed to another process.
    kill(pid, SIGTERM);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An end by signal gives -1, so a 0 after terminate_after means the program exited by itself and
  // was not killed by SIGTERM.
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = file_text(err_file);
  run.out = file_text(out_file);
  fs::remove(err_file);
  fs::remove(out_file);
  fs::remove(in_file);
  fs::remove_all(profile);
  return run;
}

TEST(ShellProcess, EarlyExitsAndAHeadlessStartThatStopsCleanly) {
  auto refused = run_program({}, {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=x", "WEBVIEW2_USER_DATA_FOLDER=y"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.err, "Pellacrest Receiver: WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS is not allowed in a release build.\n");

  // The bridge mode comes first, whatever the environment.
  // The bridge mode comes before the variables are looked at: empty input ends it at once.
  auto bridge = run_program({"mcp-stdio"}, {"WEBVIEW2_USER_DATA_FOLDER=y"});
  EXPECT_EQ(bridge.code, 0) << bridge.err;
  EXPECT_EQ(bridge.out, "");
  EXPECT_EQ(bridge.err, "");
  // A line it answers by itself (too large), with nobody reading its output.
  RunIo closed{std::string(1048577, 'x') + "\n", true};
  auto broken = run_program({"mcp-stdio"}, {}, std::nullopt, false, closed);
  // Code 1 and not -1 means the failed write was handled as an error; SIGPIPE did not kill the
  // program.
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "pellacrest mcp-stdio: broken pipe\n") << "the program names itself";

  // Only argument 1, exactly as written, selects it.
  for (std::vector<std::string> args : {std::vector<std::string>{"MCP-STDIO"}, {"--hidden", "mcp-stdio"}}) {
    // The refused variable serves as a marker: code 2 proves that the desktop start was taken,
    // where bridge mode with the same variable gave 0.
    auto desktop = run_program(args, {"WEBVIEW2_USER_DATA_FOLDER=y"});
    EXPECT_EQ(desktop.code, 2) << args[0];
  }

  auto headless = run_program({}, {}, std::chrono::milliseconds(1500), /*drop_display=*/true);
  EXPECT_EQ(headless.code, 0) << headless.err;
  EXPECT_NE(headless.err.find("headless backend"), std::string::npos) << headless.err;
}

// A lock folder that is not this user's own could hide a running copy: the program does not
// start rather than run a second receiver and hub on the same data folder.
TEST(ShellProcess, ARefusedInstanceLockStopsTheStart) {
  // The lock's folder is the data folder; one that others may write to is refused.
  const fs::path folder = fs::temp_directory_path() / fmt::format("pellacrest-shell-{}.profile", getpid()) /
                          "XDG_DATA_HOME" / "com.brightmantle.pellacrest.hub";
  // This must come before run_program and spell the same path: the helper's create_directories
  // keeps the folder, and perms::all (0777) lets others write to it.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  auto run = run_program({}, {}, std::chrono::milliseconds(3000), /*drop_display=*/true);
  EXPECT_EQ(run.code, kExitFatal) << run.err;
  EXPECT_NE(run.err.find("is not a private folder of this user; another copy may be running, so this one does not start"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("headless backend"), std::string::npos) << "nothing of the program ran";
}

}  // namespace
}  // namespace pellacrest::app
