// Printing through the system's print command, "lp" (cups-client) or "lpr" (cups-bsd). No
// dialog: silent printing to a named printer only. The receiver's default backend, and the
// only one when the desktop is headless.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/print/print_queue.hpp"

namespace pellacrest::receiver {

enum class PrintCommandForm { lp, lpr };

// lp: "lp" "-d" P "-o" "document-format=T" "--" F; lpr: "lpr" "-P" P "-o" "document-format=T" F.
std::vector<std::string> print_command_argv(PrintCommandForm form, std::string_view printer,
                                            std::string_view content_type, const std::filesystem::path& file);

// Runs the program found on PATH with the arguments, no shell, standard streams on /dev/null;
// polls every 15 ms. Printed on exit 0; "exit_<code>" (a signal counts 128 plus its number),
// "spawn_failed", "wait_failed", or "timeout" after the limit, when the child is killed and
// reaped; a set `stop` ends it the same way.
PrintOutcome run_print_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               const std::atomic<bool>* stop = nullptr);

class CommandPrintBackend final : public PrintBackend {
 public:
  // Text files go under print_temp_base(app_data_folder).
  CommandPrintBackend(PrintCommandForm form, std::filesystem::path app_data_folder);

  PrintOutcome print(const PrintJob& job, const PrintTarget& target) override;
  void cancel() override { cancelled_.store(true); }

  PrintCommandForm form() const { return form_; }
  // 60 s; shorter only in tests.
  void set_command_limit(std::chrono::milliseconds limit) { limit_ = limit; }

 private:
  PrintCommandForm form_;
  std::filesystem::path app_data_folder_;
  std::chrono::milliseconds limit_{std::chrono::seconds(60)};
  std::atomic<bool> cancelled_{false};
};

}  // namespace pellacrest::receiver
