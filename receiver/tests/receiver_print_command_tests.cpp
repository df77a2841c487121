// The print-command backend with stub commands on PATH: argument lists, exit codes, the time
// limit and the temporary file's life.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/print/command_backend.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::receiver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TempDir = ::pellacrest::test::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stub lp/lpr first on PATH; XDG_RUNTIME_DIR points into the test folder.
class ReceiverPrintCommand : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so the old values are kept for TearDown. The old
  // PATH stays behind the stub folder because the stubs themselves need cat and sleep.
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime) old_runtime_ = runtime;
    fs::create_directories(bin());
    fs::create_directories(runtime_dir());
    ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // A variable that was unset before must be unset again; an empty value would not be the same
    // thing.
    if (old_runtime_) ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path runtime_dir() const { return dir_.path() / "run"; }
  fs::path log() const { return dir_.path() / "argv.log"; }
  // A stub that records its arguments and the last one's content, then runs `tail`.
  void stub(const std::string& name, const std::string& tail) {
    fs::path p = bin() / name;
    // The loop with no list walks the script's own arguments and leaves the last one, the
    // document's path, in "last". Its content is copied at once because a ticket's file is gone
    // after the print call. The stream is a temporary that closes at the end of this statement,
    // and that must happen before the stub runs, since Linux refuses to execute a file still open
    // for writing.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "printf '%s\\n' \"$@\" > '" << log().string() << "'\n"
                     << "for last; do :; done\n"
                     << "cat \"$last\" > '" << (dir_.path() / "doc").string() << "' 2>/dev/null\n"
                     << tail << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // There is one entry per argument, without the program name. The stub overwrites the log on each
  // run, so only the latest command is seen.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  std::string old_path_;
  std::optional<std::string> old_runtime_;
  PrintTarget front_{.printer = "Front", .silent = true};
};

// Arguments go in a list and not through a shell, so a path with a space needs no quoting. In the
// lp form "--" ends the options before the path, and in the lpr form a queue called "-Back" is the
// separate value after "-P".
TEST(ReceiverPrintCommandArgv, BothForms) {
  EXPECT_EQ(print_command_argv(PrintCommandForm::lp, "Front", "text/plain", "/run/a b.txt"),
            (std::vector<std::string>{"lp", "-d", "Front", "-o", "document-format=text/plain", "--", "/run/a b.txt"}));
  EXPECT_EQ(print_command_argv(PrintCommandForm::lpr, "-Back", "image/png", "/s/p.png"),
            (std::vector<std::string>{"lpr", "-P", "-Back", "-o", "document-format=image/png", "/s/p.png"}));
  // A byte that is not valid UTF-8 is replaced in the argument by U+FFFD.
  EXPECT_EQ(print_command_argv(PrintCommandForm::lp, "P", "T", fs::path("/s/\xFF.png")).back(), "/s/\uFFFD.png");
}

TEST_F(ReceiverPrintCommand, TicketThroughLpAndTheFileIsGone) {
  stub("lp", "exit 0");
  CommandPrintBackend backend(PrintCommandForm::lp, dir_.path() / "data");
  PrintJob ticket{.name = "test", .file = std::nullopt, .text = "ab", .kind = PrintKind::ticket};
  EXPECT_EQ(backend.print(ticket, front_), PrintOutcome::printed());
  auto argv = logged();
  // Six arguments are expected: two for the queue, two for the format, then "--" and the path. The
  // checks below index into them, so a wrong count must end the test here.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
            (std::vector<std::string>{"-d", "Front", "-o", "document-format=text/plain", "--"}));
  fs::path printed = argv[5];
  // A ticket has only text, so the backend writes it to a file in its own folder under
  // XDG_RUNTIME_DIR and passes that path on.
  EXPECT_EQ(printed.parent_path(), runtime_dir() / "pellacrest-print");
  EXPECT_EQ(read_all(dir_.path() / "doc"), "ab");
  EXPECT_FALSE(fs::exists(printed));
  // Only the file is removed after the job; the folder stays.
  EXPECT_TRUE(fs::is_empty(runtime_dir() / "pellacrest-print"));
}

TEST_F(ReceiverPrintCommand, FailuresBeforeAndAfterTheCommand) {
  stub("lp", "exit 1");
  stub("lpr", "exit 3");
  fs::path png = dir_.path() / "p.png";
  // These first eight bytes are the PNG signature. The other file has the same extension but not
  // the signature, which shows that the content and not the name chooses the format.
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1A\nrest";
  fs::path odd = dir_.path() / "odd.png";
  std::ofstream(odd, std::ios::binary) << "not a picture";
  PrintJob picture{.name = "p.png", .file = png, .kind = PrintKind::image};
  CommandPrintBackend lp(PrintCommandForm::lp, dir_.path() / "data");
  CommandPrintBackend lpr(PrintCommandForm::lpr, dir_.path() / "data");

  // The target and the job are checked before a command starts, each with its own code. The stub
  // would have answered "exit_1", so a different code already means that it was not the one to
  // fail.
  EXPECT_EQ(lp.print(picture, PrintTarget{.printer = "Front", .silent = false}), PrintOutcome::failed("dialog_unavailable"));
  EXPECT_EQ(lp.print(picture, PrintTarget{.printer = "", .silent = true}), PrintOutcome::failed("printer_required"));
  EXPECT_EQ(lp.print(PrintJob{.name = "x", .kind = PrintKind::pdf}, front_), PrintOutcome::failed("no_file"));
  EXPECT_EQ(lp.print(PrintJob{.name = "x", .file = dir_.path() / "gone.png", .kind = PrintKind::image}, front_),
            PrintOutcome::failed("load_failed"));
  EXPECT_FALSE(fs::exists(log()));  // nothing ran so far

  EXPECT_EQ(lp.print(picture, front_), PrintOutcome::failed("exit_1"));
  EXPECT_EQ(logged()[3], "document-format=image/png");
  EXPECT_EQ(lpr.print(PrintJob{.name = "odd.png", .file = odd, .kind = PrintKind::image}, front_),
            PrintOutcome::failed("exit_3"));
  // An image is printed from its own path with no temporary copy, and content that is not
  // recognised is sent as image/bmp.
  EXPECT_EQ(logged(), (std::vector<std::string>{"-P", "Front", "-o", "document-format=image/bmp", odd.string()}));
}

TEST_F(ReceiverPrintCommand, RunCommandCodes) {
  // An empty argument list and a program that is not found give the same code, so callers cannot
  // tell them apart.
  EXPECT_EQ(run_print_command({}, 1s), PrintOutcome::failed("spawn_failed"));
  EXPECT_EQ(run_print_command({"pellacrest-no-such-program"}, 1s), PrintOutcome::failed("spawn_failed"));
  EXPECT_EQ(run_print_command({"sh", "-c", "exit 0"}, 1s), PrintOutcome::printed());
  EXPECT_EQ(run_print_command({"sh", "-c", "exit 42"}, 1s), PrintOutcome::failed("exit_42"));
  // A command ended by a signal is reported as a shell would do it, as 128 plus the signal number:
  // SIGTERM is 15, so the code is 143.
  EXPECT_EQ(run_print_command({"sh", "-c", "kill -TERM $$"}, 1s), PrintOutcome::failed("exit_143"));
  // Standard input is /dev/null, so a command that reads it ends at once.
  EXPECT_EQ(run_print_command({"sh", "-c", "read x; exit 5"}, 5s), PrintOutcome::failed("exit_5"));
}

TEST_F(ReceiverPrintCommand, SlowCommandIsKilledAndReaped) {
  fs::path pid_file = dir_.path() / "pid";
  // With exec, sleep takes over the shell's process, so the number in the file is that of the
  // process the backend has to kill. Without it, the sleep could outlive the killed shell.
  stub("lp", "echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  CommandPrintBackend backend(PrintCommandForm::lp, dir_.path() / "data");
  // The limit is far below the 30 seconds of sleep, and the 5 seconds allowed further down leave
  // room for a slow machine.
  backend.set_command_limit(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.print(PrintJob{.name = "test", .text = "ab", .kind = PrintKind::ticket}, front_),
            PrintOutcome::failed("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pid_t pid = std::stoi(read_all(pid_file));
  // Signal 0 only asks whether the process exists. A killed child that nobody waited for would
  // still answer, so ESRCH proves that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped, not a zombie
  EXPECT_EQ(errno, ESRCH);
  // The ticket's file must also go when the command was killed, not only after a normal end.
  EXPECT_TRUE(fs::is_empty(runtime_dir() / "pellacrest-print"));
}

}  // namespace
}  // namespace pellacrest::receiver
