/*
 * Prints a job by running lp or lpr as a child process and turning the way the child ended into a
 * PrintOutcome. A print() call first refuses what the command cannot serve, then readies the file,
 * sniffs its first bytes for the document format and waits for the child. The cancelled_ flag is
 * shared between threads: cancel() sets it while the wait for the child watches it, and nothing
 * here clears it, so a cancelled backend stays cancelled.
 */
#include "receiver/print/command_backend.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "receiver/print/print_text.hpp"
#include "receiver/system/child_run.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace {

constexpr std::chrono::milliseconds kPollInterval{15};

// The first bytes of the file, one read.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t count) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from blocking the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string out(count, '\0');
  ssize_t n;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  // A file shorter than count gives a shorter string, and an empty file an empty one rather than a
  // failure.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::vector<std::string> print_command_argv(PrintCommandForm form, std::string_view printer,
                                            std::string_view content_type, const std::filesystem::path& file) {
  std::string format = "document-format=" + std::string(content_type);
  std::string path = core::to_valid_utf8(file.native());
  // The "--" ends the options, so a path that begins with a dash is still taken as a file.
  if (form == PrintCommandForm::lp) return {"lp", "-d", std::string(printer), "-o", format, "--", path};
  return {"lpr", "-P", std::string(printer), "-o", format, path};
}

PrintOutcome run_print_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               const std::atomic<bool>* stop) {
  ChildRun run = run_child(argv, limit, false, kPollInterval, stop);
  switch (run.end) {
    case ChildRun::End::exited:
      if (run.code == 0) return PrintOutcome::printed();
      return PrintOutcome::failed("exit_" + std::to_string(run.code));
    case ChildRun::End::timeout: return PrintOutcome::failed("timeout");
    case ChildRun::End::wait_failed: return PrintOutcome::failed("wait_failed");
    case ChildRun::End::spawn_failed: break;
  }
  return PrintOutcome::failed("spawn_failed");
}

CommandPrintBackend::CommandPrintBackend(PrintCommandForm form, std::filesystem::path app_data_folder)
    : form_(form), app_data_folder_(std::move(app_data_folder)) {}

PrintOutcome CommandPrintBackend::print(const PrintJob& job, const PrintTarget& target) {
  if (cancelled_.load()) return PrintOutcome::cancelled();
  if (!target.silent) return PrintOutcome::failed("dialog_unavailable");
  if (!target.printer || target.printer->empty()) return PrintOutcome::failed("printer_required");
  // Must live until the command has ended: for text and tickets its destructor deletes the file
  // being printed.
  auto file = PrintFile::prepare(job, print_temp_base(app_data_folder_));
  if (!file) return PrintOutcome::failed(file.error());
  auto head = read_head(file->path(), 16);
  if (!head) return PrintOutcome::failed("load_failed");
  std::string_view type = sniff_printable_type(job.kind, *head);
  PrintOutcome outcome = run_print_command(print_command_argv(form_, *target.printer, type, file->path()), limit_,
                                           &cancelled_);
  // A child ended by the stop comes back as some failure code, so the flag decides what is
  // reported.
  return cancelled_.load() ? PrintOutcome::cancelled() : outcome;
}

}  // namespace pellacrest::receiver
