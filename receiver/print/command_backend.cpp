#include "receiver/print/command_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "receiver/print/print_text.hpp"
#include "core/unicode.hpp"

extern char** environ;

namespace pellacrest::receiver {

namespace {

constexpr std::chrono::milliseconds kPollInterval{15};

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool discard_stdio() {
    return ok_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The first bytes of the file, one read.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t count) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out(count, '\0');
  ssize_t n;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::vector<std::string> print_command_argv(PrintCommandForm form, std::string_view printer,
                                            std::string_view content_type, const std::filesystem::path& file) {
  std::string format = "document-format=" + std::string(content_type);
  std::string path = core::to_valid_utf8(file.native());
  if (form == PrintCommandForm::lp) return {"lp", "-d", std::string(printer), "-o", format, "--", path};
  return {"lpr", "-P", std::string(printer), "-o", format, path};
}

PrintOutcome run_print_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return PrintOutcome::failed("spawn_failed");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnActions actions;
  if (!actions.discard_stdio()) return PrintOutcome::failed("spawn_failed");
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ) != 0)
    return PrintOutcome::failed("spawn_failed");

  auto started = std::chrono::steady_clock::now();
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PrintOutcome::failed("wait_failed");
    if (r == pid) {
      int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (code == 0) return PrintOutcome::printed();
      return PrintOutcome::failed("exit_" + std::to_string(code));
    }
    if (std::chrono::steady_clock::now() - started >= limit) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return PrintOutcome::failed("timeout");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

CommandPrintBackend::CommandPrintBackend(PrintCommandForm form, std::filesystem::path app_data_folder)
    : form_(form), app_data_folder_(std::move(app_data_folder)) {}

PrintOutcome CommandPrintBackend::print(const PrintJob& job, const PrintTarget& target) {
  if (!target.silent) return PrintOutcome::failed("dialog_unavailable");
  if (!target.printer || target.printer->empty()) return PrintOutcome::failed("printer_required");
  auto file = PrintFile::prepare(job, print_temp_base(app_data_folder_));
  if (!file) return PrintOutcome::failed(file.error());
  auto head = read_head(file->path(), 16);
  if (!head) return PrintOutcome::failed("load_failed");
  std::string_view type = sniff_printable_type(job.kind, *head);
  return run_print_command(print_command_argv(form_, *target.printer, type, file->path()), limit_);
}

}  // namespace pellacrest::receiver
